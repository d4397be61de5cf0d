/*
 * Turns a membw-latency command line into a LatencyOptions, or into the text of an answer or a
 * complaint. CLI11 first stores the values, mostly as raw strings, and refuses options that do not
 * go together. The mode is then fixed, and the checks run in an order that matters: pages and
 * stride, chain sizes, the cut to whole strides, the load's options, and the memory total last.
 * Each check fills one shared set of parsed options and reads what earlier ones left there, such
 * as the mode, the stride and the sorted chain sizes. The first check to fail writes its complaint
 * and ends the parse.
 */
#include "latency/options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>

#include "config.h"
#include "kernels/table.h"
#include "core/texts.h"

namespace {

// "a, b or c".
std::string word_list(const std::vector<std::string>& words, const char* last) {
    // A separator goes before each word but the first, and the last word's is the one passed in:
    // three words a, b, c with "or" give "a, b or c", two give "a or b". A single word stands
    // alone, since i == 0 is tested before the last position, and an empty list gives an empty
    // text.
    std::string text;
    for (size_t i = 0; i < words.size(); ++i)
        text += (i == 0 ? "" : i + 1 == words.size() ? std::string(" ") + last + " " : std::string(", ")) + words[i];
    return text;
}

// Ten digits long, which is why parse_delays turns away longer items before converting them.
constexpr int64_t MOST_DELAY = 1000000000;
constexpr int64_t MOST_DELAYS = 1000;

// "0,100,2000": whole numbers from 0 to MOST_DELAY, in the order given.
bool parse_delays(const std::string& text, std::vector<int64_t>* delays, std::string* complaint) {
    // Starts from an empty list, so nothing from an earlier call stays. After a failure the list
    // still holds the items read before the bad one, and callers must not use it.
    delays->clear();
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // The tests run left to right, so std::stoll sees only 1 to 10 digits and cannot throw:
        // the largest such number, 9999999999, fits 64 bits and is then refused as above
        // MOST_DELAY. A sign, a space or an empty item is refused too, so "0,,5" and a trailing
        // comma as in "0,100," both fail.
        if (item.empty() || item.size() > 10 || item.find_first_not_of("0123456789") != std::string::npos ||
            std::stoll(item) > MOST_DELAY) {
            *complaint = "--delays '" + text + "': '" + item + "' is not a whole number from 0 to " +
                         std::to_string(MOST_DELAY) + " (for example 0,100,1000)";
            return false;
        }
        delays->push_back(std::stoll(item));
        // Tested after the append, so 1000 delays pass and the 1001st is refused. A delay named
        // twice is kept twice.
        if (static_cast<int64_t>(delays->size()) > MOST_DELAYS) {
            *complaint = "--delays '" + text + "': more than " + std::to_string(MOST_DELAYS) + " delays";
            return false;
        }
        if (comma == std::string::npos) return true;
        // After a trailing comma start equals the text's length, where substr still gives an empty
        // string instead of throwing; the next turn then refuses that empty item.
        start = comma + 1;
    }
}

// A size option's value in whole cache lines, or a complaint.
bool chain_size(const char* option, const std::string& value, int64_t* bytes, std::string* complaint) {
    if (!parse_size(value, bytes)) {
        *complaint = std::string(option) + " '" + value +
                     "' is not a size (bytes, or a number with K, M, G or T, powers of 1024)";
        return false;
    }
    // Tested before the cut to whole lines, so the result is at least one line and never 0. With
    // 64-byte lines, 100 becomes 64, while 63 is refused instead of becoming 0.
    if (*bytes < LATENCY_LINE_BYTES) {
        *complaint = std::string(option) + " " + value + ": below one cache line (" +
                     std::to_string(LATENCY_LINE_BYTES) + " bytes)";
        return false;
    }
    *bytes -= *bytes % LATENCY_LINE_BYTES;
    return true;
}

// The command line's values as given, before they are checked.
struct LatencyArguments {
    // The default is a real value, so this string cannot show whether --sizes was given;
    // parse_checked asks the parser's count for that.
    std::string sizes = "4K:1G";
    // Empty stands for "not given" here, as it does for stride and load_size, and the checks then
    // take their own defaults.
    std::string size;
    std::string pages = "4k";
    std::string stride;
    bool loaded = false;
    bool matrix = false;
    // Kept as text, so that check_load can answer a bad number with a complaint that names the
    // range allowed.
    std::string threads;
    std::string load = "read";
    std::string stores = "plain";
    std::string isa = "auto";
    std::string delays;
    std::string load_size;
    ResultPaths results;
    std::string list;
};

// The kernel table's ids, the load's choices.
std::vector<std::string> load_names() {
    // Table order is kept because parse_checked uses a name's position in this list as the
    // SweepKernel value, and check_load uses that value to index KERNEL_TABLE. Sorting or
    // filtering the names here would select the wrong kernel.
    std::vector<std::string> names;
    for (const KernelEntry& kernel : KERNEL_TABLE) names.push_back(kernel.id);
    return names;
}

// The options of --loaded alone, which need it.
void declare_load_options(CLI::App* app, uint32_t isas, CLI::Option* loaded, LatencyArguments* given) {
    const std::vector<std::string> names = load_names();
    // The pointers are gathered in one array so that the loop at the end ties each of them to
    // --loaded. An option declared outside the array would be accepted without --loaded and then
    // have no effect.
    CLI::Option* options[] = {
        app->add_option("-t,--threads", given->threads,
                        "Load threads under --loaded, on cores apart from the latency thread's, placed as "
                        "membw-sweep spreads them (default every other core)")
            ->type_name("N"),
        app->add_option("--load", given->load,
                        "The load threads' kernel, one of membw-sweep's: " + word_list(names, "or") + " (default read)")
            ->type_name("KERNEL")
            ->check(one_of(names, "is not a load kernel (" + word_list(names, "or") + ")")),
        app->add_option("--stores", given->stores, "plain | nt: the load kernel's stores, nt around the caches (default plain)")
            ->type_name("KIND")
            ->check(one_of({"plain", "nt"}, "is not plain or nt")),
        add_isa_option(app, isas, &given->isa, false),
        app->add_option("--delays", given->delays,
                        "Turns of an empty loop per cache line a load thread moves, one measurement each, in "
                        "the order given (default a coarse pass 0,10,20,50,...,20000, from full load to almost "
                        "none, then delays placed where the bandwidth falls from its peak to half of it)")
            ->type_name("LIST"),
        app->add_option("--load-size", given->load_size,
                        "Bytes of each of the load's arrays, all load threads together (default as membw-sweep's: "
                        "1 GiB, or 4 times the last-level cache if more; less only where the memory there is room "
                        "for requires it)")
            ->type_name("BYTES"),
    };
    // CLI11 then fails the parse if one of these is given without --loaded, so the checks for the
    // other modes need not look at them.
    for (CLI::Option* option : options) option->needs(loaded);
}

// The options into app, their values into *given.
void declare_latency_options(CLI::App* app, uint32_t isas, LatencyArguments* given) {
    // The options keep pointers to the fields of *given and write to them during the parse, so
    // *given must outlive the parsing of app.
    app->set_help_flag("-h,--help", "Print this help and exit");
    app->set_version_flag("-V,--version", std::string(LATENCY_PROGRAM) + " " + LATENCY_VERSION);
    CLI::Option* sizes = app->add_option("--sizes", given->sizes,
                                         "Chain sizes from FROM to TO, doubling with a step half way between "
                                         "(default 4K:1G, and each cache level's half and 8 times the last-level "
                                         "cache for the summary)")
                             ->type_name("FROM:TO");
    CLI::Option* size = app->add_option("-s,--size", given->size,
                                        "The chain's size under --loaded and --matrix (default 8 times the "
                                        "last-level cache)")
                            ->type_name("BYTES");
    app->add_option("--pages", given->pages,
                    "The chain's pages, one run of the sizes each: 4k small pages, the address translation's "
                    "share included; 2m large pages (transparent huge pages, checked); 1g huge pages from the "
                    "system's pool (hugetlbfs); a list such as 4k,2m gives what the page walks add (default 4k)")
        ->type_name("LIST");
    app->add_option("--stride", given->stride,
                    "Bytes between two loads of the chase, whole cache lines (default 64: every line; 4K: one "
                    "load per page, which exposes the TLB)")
        ->type_name("BYTES");
    CLI::Option* loaded =
        app->add_flag("--loaded", given->loaded, "Latency while the other cores load the memory, at each --delays");
    CLI::Option* matrix = app->add_flag(
        "--matrix", given->matrix, "Latency from one core of each memory domain to memory bound to each domain");
    declare_load_options(app, isas, loaded, given);
    add_format_options(app, EVERY_FORMAT, &given->results);
    add_list_option(app, LIST_KERNELS | LIST_WIDTHS | LIST_OPTIONS, &given->list);
    app->footer("Exit status: 0 success; 1 run-time failure (memory, a page off its domain, a result file); "
                "2 bad command line.");
    // CLI11 applies an exclusion in both directions, so one call per pair is enough. This one lets
    // parse_checked pick the mode from the two flags without caring which it tests first.
    loaded->excludes(matrix);
    sizes->excludes(size);
    // A range of sizes belongs to the idle run alone; the other two modes measure one chain, whose
    // size comes from --size.
    sizes->excludes(loaded);
    sizes->excludes(matrix);
}

// The idle run's chain sizes into parsed->chain_bytes, with the summary's
// inside the range asked for (all of them in the default run).
bool check_idle_sizes(bool sizes_given, const LatencyArguments& given, const LatencyLimits& limits,
                      LatencyOptions* parsed, std::string* text) {
    const size_t colon = given.sizes.find(':');
    int64_t from;
    int64_t to;
    if (colon == std::string::npos) {
        *text = "--sizes '" + given.sizes + "' is not FROM:TO with sizes such as 4K:1G";
        return false;
    }
    // Both ends come back cut to whole lines, so the comparison below and the range test for the
    // summary's sizes work on cut values.
    if (!chain_size("--sizes", given.sizes.substr(0, colon), &from, text) ||
        !chain_size("--sizes", given.sizes.substr(colon + 1), &to, text))
        return false;
    if (from > to) {
        *text = "--sizes " + given.sizes + ": FROM is larger than TO";
        return false;
    }
    parsed->chain_bytes = size_steps(from, to);
    for (int64_t bytes : limits.summary_bytes) {
        // Cut to whole lines as chain_size does: 100000 bytes become 99968, which is 1562 lines of
        // 64. An entry below one line, 0 included, comes out as 0 and is skipped by the next test.
        const int64_t lines = bytes / LATENCY_LINE_BYTES * LATENCY_LINE_BYTES;
        if (lines < LATENCY_LINE_BYTES) continue;
        // A range the user gave is a promise about what gets measured, so summary sizes outside it
        // are dropped; the default run takes them even above 1G.
        if (sizes_given && (lines < from || lines > to)) continue;
        parsed->chain_bytes.push_back(lines);
    }
    // A summary size can equal one of the steps, and std::unique removes only neighbours, so the
    // sort has to come first. The ascending order is also relied on later, where back() is taken
    // as the largest chain.
    std::sort(parsed->chain_bytes.begin(), parsed->chain_bytes.end());
    parsed->chain_bytes.erase(std::unique(parsed->chain_bytes.begin(), parsed->chain_bytes.end()),
                              parsed->chain_bytes.end());
    // The default sizes stop where the room for memory does (a share of
    // it), as membw-sweep's default size.
    const double room = DEFAULT_MEMORY_SHARE * static_cast<double>(limits.available_memory_bytes);
    // Only default sizes are shortened; a range the user gave is left whole, and fits_in_memory
    // refuses it if it is too large. An available_memory_bytes of 0 sets no limit here, as in
    // fits_in_memory.
    if (!sizes_given && limits.available_memory_bytes > 0 && static_cast<double>(parsed->chain_bytes.back()) > room) {
        // Drops from the large end and keeps at least one size, so back() stays valid even when
        // the smallest chain is above the room.
        while (parsed->chain_bytes.size() > 1 && static_cast<double>(parsed->chain_bytes.back()) > room)
            parsed->chain_bytes.pop_back();
        parsed->sizes_cut_to_memory = true;
    }
    return true;
}

// --pages and --stride into *parsed: page sizes ascending for the size
// sweep, one under --loaded and --matrix.
bool check_pages(const LatencyArguments& given, LatencyOptions* parsed, std::string* text) {
    // The mode must already be set in *parsed, as it decides below between a sorted list and a
    // single page size.
    parsed->pages.clear();
    for (size_t start = 0;;) {
        const size_t comma = given.pages.find(',', start);
        std::string item = given.pages.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // Case is folded, so "2M" and "2m" are the same page size, and "4k,4K" is refused as named
        // twice. The cast to unsigned char is needed because std::tolower is undefined for
        // negative char values.
        for (char& letter : item) letter = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
        const int64_t page = item == "4k"   ? LATENCY_SMALL_PAGE
                             : item == "2m" ? LATENCY_LARGE_PAGE
                             : item == "1g" ? LATENCY_HUGE_PAGE
                                            : 0;
        // A page of 0 marks a word that is none of the three, including the empty item of "4k,". A
        // repeated size is refused here instead of being merged.
        if (page == 0 || std::find(parsed->pages.begin(), parsed->pages.end(), page) != parsed->pages.end()) {
            *text = "--pages '" + given.pages + "': '" + item + "' is " + (page == 0 ? "not 4k, 2m or 1g" : "named twice");
            return false;
        }
        parsed->pages.push_back(page);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // The order given is not kept: "1g,4k" runs as 4k, then 1g.
    if (parsed->mode == LATENCY_IDLE) std::sort(parsed->pages.begin(), parsed->pages.end());
    if (parsed->mode != LATENCY_IDLE && parsed->pages.size() > 1) {
        *text = "--pages " + given.pages + ": --loaded and --matrix take one page size";
        return false;
    }
    parsed->stride_bytes = LATENCY_LINE_BYTES;
    if (!given.stride.empty()) {
        int64_t stride = 0;
        // Unlike a chain size, a stride is refused instead of rounded: 100 fails, 128 passes. The
        // lower bound also catches 0, which the remainder test alone would let through.
        if (!parse_size(given.stride, &stride) || stride < LATENCY_LINE_BYTES || stride % LATENCY_LINE_BYTES != 0) {
            *text = "--stride '" + given.stride + "' is not a whole number of cache lines (" +
                    std::to_string(LATENCY_LINE_BYTES) + " bytes, 4K, ...)";
            return false;
        }
        parsed->stride_bytes = stride;
    }
    return true;
}

// The chains cut to whole strides (those shorter than one left out), and
// the huge page pool checked for 1 GiB pages.
bool check_strides_and_pool(const LatencyArguments& given, const LatencyLimits& limits, LatencyOptions* parsed,
                            std::string* text) {
    std::vector<int64_t>& chains = parsed->chain_bytes;
    // Chains shorter than a stride must go before the cut below, which would turn them into 0
    // bytes.
    chains.erase(std::remove_if(chains.begin(), chains.end(), [&](int64_t bytes) { return bytes < parsed->stride_bytes; }),
                 chains.end());
    if (chains.empty()) {
        *text = "--stride " + given.stride + ": longer than every chain";
        return false;
    }
    // Cutting can make neighbours equal: with a stride of 4096, chains of 4096, 6144 and 8192
    // become 4096, 4096 and 8192, and the second 4096 is then removed. Rounding down keeps the
    // ascending order, so no new sort is needed before std::unique.
    for (int64_t& bytes : chains) bytes -= bytes % parsed->stride_bytes;
    chains.erase(std::unique(chains.begin(), chains.end()), chains.end());
    if (std::find(parsed->pages.begin(), parsed->pages.end(), LATENCY_HUGE_PAGE) == parsed->pages.end()) return true;
    // Rounded up to whole pages, so a chain of 1.5 GiB wants 2. The last chain is the largest, and
    // a pool that holds it holds the others one at a time.
    const uint64_t wanted = static_cast<uint64_t>((chains.back() + LATENCY_HUGE_PAGE - 1) / LATENCY_HUGE_PAGE);
    if (limits.free_huge_pages >= wanted) return true;
    *text = "--pages 1g: the largest chain needs " + std::to_string(wanted) + (wanted == 1 ? " huge page" : " huge pages") +
            " of 1 GiB, and the system's pool (hugetlbfs, /sys/kernel/mm/hugepages/hugepages-1048576kB) has " +
            std::to_string(limits.free_huge_pages) + " free";
    return false;
}

// --loaded's options into *parsed, its arrays' bytes added to *needed.
bool check_load(const CLI::App& app, const LatencyArguments& given, const LatencyLimits& limits,
                LatencyOptions* parsed, uint64_t* needed, std::string* text) {
    // Tested first because the default thread count below is this limit, and a range from 1 to 0
    // would leave no valid answer to suggest.
    if (limits.most_load_threads < 1) {
        *text = "--loaded needs a core for the load apart from the latency thread's; this process has one";
        return false;
    }
    parsed->load_threads = limits.most_load_threads;
    if (app.count("--threads") > 0) {
        const bool digits = !given.threads.empty() && given.threads.size() <= 6 &&
                            given.threads.find_first_not_of("0123456789") == std::string::npos;
        // At most six digits reach std::stoi, so it cannot overflow. Text that is no such number
        // becomes -1 and meets the same complaint as 0 or a count above the limit.
        parsed->load_threads = digits ? std::stoi(given.threads) : -1;
    }
    if (parsed->load_threads < 1 || parsed->load_threads > limits.most_load_threads) {
        *text = "--threads " + given.threads + ": not a whole number from 1 to the " +
                std::to_string(limits.most_load_threads) + " processing units apart from the latency thread's core";
        return false;
    }
    // Relies on load_kernel and stores, which parse_checked sets before this call. The kernels
    // that do store are collected from the table, so the complaint stays right when a kernel is
    // added.
    if (parsed->stores == STORES_NT && KERNEL_TABLE[parsed->load_kernel].kind == KIND_SUMS) {
        std::vector<std::string> storing;
        for (const KernelEntry& kernel : KERNEL_TABLE)
            if (kernel.kind == KIND_STORES) storing.push_back(kernel.id);
        *text = "--stores nt: the " + given.load + " load stores nothing (nt goes with " + word_list(storing, "or") + ")";
        return false;
    }
    if (!parse_isa(given.isa, limits.isas, &parsed->isa, nullptr, text)) return false;
    // The default delays are a coarse pass, after which delays are placed
    // at the knee; delays given are measured as given.
    parsed->knee_points = 0;
    // Asks the parser's count because the two cases differ in more than the list: only the default
    // delays turn on the extra points at the knee, and delays from the user leave knee_points at
    // 0.
    if (app.count("--delays") == 0) {
        parsed->delays = default_delays();
        parsed->knee_points = MEMBW_LATENCY_KNEE_POINTS;
    } else if (!parse_delays(given.delays, &parsed->delays, text)) {
        return false;
    }
    // As membw-sweep's default, cut to the memory the chain leaves free.
    const uint64_t left = limits.available_memory_bytes > *needed ? limits.available_memory_bytes - *needed
                                                                  : limits.available_memory_bytes;
    // On entry *needed holds the chain's bytes. When they reach or exceed the available memory,
    // the unsigned subtraction above is avoided and the full amount is used; the arrays added
    // afterwards then push the total over the limit, and fits_in_memory refuses the run. With 0
    // available, 0 is passed on.
    parsed->load_bytes = default_array_bytes(limits.last_level_cache_bytes, left, &parsed->load_cut_to_memory);
    if (!given.load_size.empty()) {
        // The flag was set for the default size just computed, which the user's size replaces.
        parsed->load_cut_to_memory = false;
        if (!chain_size("--load-size", given.load_size, &parsed->load_bytes, text)) return false;
    }
    // The size is shared by the threads, and each must get at least one line of every array. With
    // 4 threads and 64-byte lines the least is 256 bytes, so --load-size 200, already cut to 192,
    // is refused.
    if (parsed->load_bytes < LATENCY_LINE_BYTES * parsed->load_threads) {
        *text = "--load-size " + given.load_size + ": too small for " + std::to_string(parsed->load_threads) +
                " load threads (each needs a cache line of every array)";
        return false;
    }
    *needed += 3 * static_cast<uint64_t>(parsed->load_bytes);
    // Three arrays are counted whichever kernel runs, so the total does not depend on --load.
    return true;
}

// Whether the needed bytes of a run in mode fit in the memory there is room
// for (free memory, the memory cgroup, RLIMIT_AS); else
// the complaint in *text, naming the size that asks for them.
bool fits_in_memory(const LatencyArguments& given, const LatencyLimits& limits, LatencyMode mode, uint64_t needed,
                    std::string* text) {
    // An available amount of 0 means there is no figure to compare with, so the run is let
    // through.
    if (limits.available_memory_bytes == 0 || needed <= limits.available_memory_bytes) return true;
    // The sizes given, the load's too under --loaded, else the default.
    std::string named = mode == LATENCY_IDLE   ? "--sizes " + given.sizes
                        : !given.size.empty() ? "--size " + given.size
                                              : "";
    // The default load size is never named, as the user did not ask for it. With both sizes given
    // the text reads "--size 1G and --load-size 2G"; with the load's alone, the "and" is left out.
    if (mode == LATENCY_LOADED && !given.load_size.empty())
        named += (named.empty() ? "" : " and ") + ("--load-size " + given.load_size);
    // Reached only under --loaded or --matrix with no size given, as an idle run names its --sizes
    // even when they are the default.
    if (named.empty()) named = "the default size";
    *text = named + ": " +
            (mode == LATENCY_LOADED ? "the chain and the load's three arrays need "
             : mode == LATENCY_IDLE ? "the largest chain needs "
                                    : "the chain needs ") +
            size_text(needed) + ", more than the " + size_text(limits.available_memory_bytes) +
            memory_room_text(limits.memory_bound, limits.memory_limit_bytes);
    return false;
}

// The whole check.
OptionsOutcome parse_checked(int argc, const char* const argv[], const LatencyLimits& limits,
                             LatencyOptions* options, std::string* text) {
    CLI::App app{"membw-latency measures the memory's load-to-use latency: one pinned thread follows a "
                 "random chain through every cache line of a buffer, against the buffer's size (idle), "
                 "while the other cores load the memory at a chosen rate (--loaded), or from each memory "
                 "domain's cores to each domain's memory (--matrix).",
                 LATENCY_PROGRAM};
    // Lives as long as app in this function, which the pointers held by the options require.
    LatencyArguments given;
    declare_latency_options(&app, limits.isas, &given);
    const OptionsOutcome parsed_outcome = parse_command_line(&app, argc, argv, LATENCY_VERSION, text);
    if (parsed_outcome != OPTIONS_RUN) return parsed_outcome;
    // A list is answered before the values are checked, so it does not depend on sizes or memory
    // that would fail a measurement.
    if (list_answer(app, given.list, limits.isas, text)) return OPTIONS_ANSWERED;
    // Comes before the checks that read an empty string as an option not given, so that an option
    // given with an empty value is not taken for its default.
    if (!no_empty_value(app, text)) return OPTIONS_BAD;

    const std::vector<std::string> names = load_names();
    // Filled locally and copied to *options only after the last check, so the caller's options
    // stay untouched on every other outcome.
    LatencyOptions parsed;
    parsed.mode = given.loaded ? LATENCY_LOADED : given.matrix ? LATENCY_MATRIX : LATENCY_IDLE;
    // The parser has already held --load to these same names, so the search finds one and its
    // position is a valid table index.
    parsed.load_kernel = static_cast<SweepKernel>(std::find(names.begin(), names.end(), given.load) - names.begin());
    // KERNEL_ISAS stands for no instruction set chosen; check_load replaces it, along with the
    // zero load threads and bytes below, under --loaded only.
    parsed.isa = KERNEL_ISAS;
    parsed.stores = given.stores == "nt" ? STORES_NT : STORES_PLAIN;
    parsed.results = given.results;
    parsed.load_threads = 0;
    parsed.load_bytes = 0;
    parsed.memory_bound = limits.memory_bound;
    if (!format_paths_given(app, given.results, text) || !check_pages(given, &parsed, text)) return OPTIONS_BAD;

    uint64_t needed = 0;
    if (parsed.mode == LATENCY_IDLE) {
        if (!check_idle_sizes(app.count("--sizes") > 0, given, limits, &parsed, text)) return OPTIONS_BAD;
        // Taken before the chains are cut to whole strides, so it may exceed the largest chain by
        // less than one stride but never falls short of it. Chains are counted singly, not summed.
        needed = static_cast<uint64_t>(parsed.chain_bytes.back());
    } else {
        int64_t bytes = memory_chain_bytes(limits.last_level_cache_bytes);
        if (!given.size.empty() && !chain_size("--size", given.size, &bytes, text)) return OPTIONS_BAD;
        parsed.chain_bytes.push_back(bytes);
        needed = static_cast<uint64_t>(bytes);
    }
    // Needs the stride and pages from check_pages and the ascending chain list built just above,
    // so it cannot move before either.
    if (!check_strides_and_pool(given, limits, &parsed, text)) return OPTIONS_BAD;
    // Adds the load's arrays to needed, so the memory test must come after it to see the whole
    // run.
    if (parsed.mode == LATENCY_LOADED && !check_load(app, given, limits, &parsed, &needed, text)) return OPTIONS_BAD;
    if (!fits_in_memory(given, limits, parsed.mode, needed, text)) return OPTIONS_BAD;
    *options = parsed;
    return OPTIONS_RUN;
}

}  // namespace

// Wraps parse_checked to add the pointer to --help in one place, so the single complaints need not
// carry it. Only OPTIONS_BAD gets it; the text of other outcomes, such as an answered list, is
// passed on unchanged.
OptionsOutcome parse_latency_options(int argc, const char* const argv[], const LatencyLimits& limits,
                                     LatencyOptions* options, std::string* text) {
    const OptionsOutcome outcome = parse_checked(argc, argv, limits, options, text);
    if (outcome == OPTIONS_BAD) *text += std::string(" (see ") + LATENCY_PROGRAM + " --help)";
    return outcome;
}
