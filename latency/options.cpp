#include "latency/options.h"

#include <CLI/CLI.hpp>

#include <algorithm>

#include "kernels/table.h"
#include "core/texts.h"

namespace {

// "a, b or c".
std::string word_list(const std::vector<std::string>& words, const char* last) {
    std::string text;
    for (size_t i = 0; i < words.size(); ++i)
        text += (i == 0 ? "" : i + 1 == words.size() ? std::string(" ") + last + " " : std::string(", ")) + words[i];
    return text;
}

constexpr int64_t MOST_DELAY = 1000000000;
constexpr int64_t MOST_DELAYS = 1000;

// "0,100,2000": whole numbers from 0 to MOST_DELAY, in the order given.
bool parse_delays(const std::string& text, std::vector<int64_t>* delays, std::string* complaint) {
    delays->clear();
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (item.empty() || item.size() > 10 || item.find_first_not_of("0123456789") != std::string::npos ||
            std::stoll(item) > MOST_DELAY) {
            *complaint = "--delays '" + text + "': '" + item + "' is not a whole number from 0 to " +
                         std::to_string(MOST_DELAY) + " (for example 0,100,1000)";
            return false;
        }
        delays->push_back(std::stoll(item));
        if (static_cast<int64_t>(delays->size()) > MOST_DELAYS) {
            *complaint = "--delays '" + text + "': more than " + std::to_string(MOST_DELAYS) + " delays";
            return false;
        }
        if (comma == std::string::npos) return true;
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
    if (*bytes < LATENCY_LINE_BYTES) {
        *complaint = std::string(option) + " " + value + ": below one cache line (" +
                     std::to_string(LATENCY_LINE_BYTES) + " bytes)";
        return false;
    }
    *bytes -= *bytes % LATENCY_LINE_BYTES;
    return true;
}

}  // namespace

std::vector<int64_t> default_delays() {
    return {0, 10, 20, 50, 100, 150, 200, 300, 400, 500, 700, 1000, 1500, 2000, 3000, 5000, 7000, 10000, 15000, 20000};
}

std::vector<int64_t> size_steps(int64_t from, int64_t to) {
    std::vector<int64_t> sizes;
    for (int64_t bytes = from; bytes < to; bytes *= 2) {
        sizes.push_back(bytes);
        const int64_t between = (bytes + bytes / 2) / LATENCY_LINE_BYTES * LATENCY_LINE_BYTES;
        if (between > bytes && between < to && between < 2 * bytes) sizes.push_back(between);
    }
    sizes.push_back(to);
    return sizes;
}

int64_t memory_chain_bytes(int64_t last_level_cache_bytes) {
    const int64_t bytes = 8 * std::max<int64_t>(last_level_cache_bytes, INT64_C(1) << 20);
    return bytes / LATENCY_LINE_BYTES * LATENCY_LINE_BYTES;
}

namespace {

// The whole check.
OptionsOutcome parse_checked(int argc, const char* const argv[], const LatencyLimits& limits,
                             LatencyOptions* options, std::string* text) {
    CLI::App app{"membw-latency measures the memory's load-to-use latency: one pinned thread follows a "
                 "random chain through every cache line of a buffer, against the buffer's size (idle), "
                 "while the other cores load the memory at a chosen rate (--loaded), or from each memory "
                 "domain's cores to each domain's memory (--matrix).",
                 LATENCY_PROGRAM};
    std::string sizes_arg = "4K:1G";
    std::string size_arg;
    std::string pages_text = "4k";
    bool loaded = false;
    bool matrix = false;
    std::string threads_text;
    std::string load_text = "read";
    std::string stores_text = "plain";
    std::string delays_text;
    std::string load_size_arg;
    std::string json_path;
    std::string csv_path;
    std::string list_text;

    app.set_help_flag("-h,--help", "Print this help and exit");
    app.set_version_flag("-V,--version", std::string(LATENCY_PROGRAM) + " " + LATENCY_VERSION);
    CLI::Option* sizes = app.add_option("--sizes", sizes_arg,
                                        "Chain sizes from FROM to TO, doubling with a step half way between "
                                        "(default 4K:1G, and each cache level's half and 8 times the last-level "
                                        "cache for the summary)")
                             ->type_name("FROM:TO");
    CLI::Option* size = app.add_option("-s,--size", size_arg,
                                       "The chain's size under --loaded and --matrix (default 8 times the "
                                       "last-level cache)")
                            ->type_name("BYTES");
    app.add_option("--pages", pages_text,
                   "4k: small pages, the address translation's share included; 2m: large pages advised "
                   "(default 4k)")
        ->type_name("SIZE")
        ->check(one_of({"4k", "2m", "4K", "2M"}, "is not 4k or 2m"));
    CLI::Option* loaded_flag =
        app.add_flag("--loaded", loaded, "Latency while the other cores load the memory, at each --delays");
    CLI::Option* matrix_flag = app.add_flag(
        "--matrix", matrix, "Latency from one core of each memory domain to memory bound to each domain");
    CLI::Option* threads_option =
        app.add_option("-t,--threads", threads_text,
                       "Load threads under --loaded, on cores apart from the latency thread's, placed as "
                       "membw-sweep spreads them (default every other core)")
            ->type_name("N");
    std::vector<std::string> names;
    for (const KernelEntry& kernel : KERNEL_TABLE) names.push_back(kernel.id);
    CLI::Option* load_option =
        app.add_option("--load", load_text,
                       "The load threads' kernel, one of membw-sweep's: " + word_list(names, "or") + " (default read)")
            ->type_name("KERNEL")
            ->check(one_of(names, "is not a load kernel (" + word_list(names, "or") + ")"));
    CLI::Option* stores_option =
        app.add_option("--stores", stores_text, "plain | nt: the load kernel's stores, nt around the caches (default plain)")
            ->type_name("KIND")
            ->check(one_of({"plain", "nt"}, "is not plain or nt"));
    std::string isa_text = "auto";
    CLI::Option* isa_option = add_isa_option(&app, limits.isas, &isa_text);
    CLI::Option* delays_option =
        app.add_option("--delays", delays_text,
                       "Turns of an empty loop per cache line a load thread moves, one measurement each "
                       "(default 0,10,20,50,...,20000: from full load to almost none)")
            ->type_name("LIST");
    CLI::Option* load_size_option =
        app.add_option("--load-size", load_size_arg,
                       "Bytes of each of the load's arrays, all load threads together (default as membw-sweep's: "
                       "1 GiB, or 4 times the last-level cache if more; less only where free memory requires it)")
            ->type_name("BYTES");
    app.add_option("--json", json_path, "Write the results as JSON to FILE ('-': standard output)")->type_name("FILE");
    app.add_option("--csv", csv_path, "Write the results as CSV to FILE ('-': standard output)")->type_name("FILE");
    add_list_option(&app, &list_text);
    app.footer("Exit status: 0 success; 1 run-time failure (memory, a page off its domain, a result file); "
               "2 bad command line.");
    loaded_flag->excludes(matrix_flag);
    sizes->excludes(size);
    sizes->excludes(loaded_flag);
    sizes->excludes(matrix_flag);
    for (CLI::Option* option : {threads_option, load_option, stores_option, isa_option, delays_option, load_size_option})
        option->needs(loaded_flag);

    const OptionsOutcome parsed_outcome = parse_command_line(&app, argc, argv, LATENCY_VERSION, text);
    if (parsed_outcome != OPTIONS_RUN) return parsed_outcome;
    if (list_answer(app, list_text, limits.isas, text)) return OPTIONS_ANSWERED;
    if (!no_empty_value(app, text)) return OPTIONS_BAD;

    LatencyOptions parsed;
    parsed.mode = loaded ? LATENCY_LOADED : matrix ? LATENCY_MATRIX : LATENCY_IDLE;
    parsed.large_pages = pages_text == "2m" || pages_text == "2M";
    parsed.load_kernel = static_cast<SweepKernel>(std::find(names.begin(), names.end(), load_text) - names.begin());
    parsed.isa = KERNEL_ISAS;
    parsed.stores = stores_text == "nt" ? STORES_NT : STORES_PLAIN;
    parsed.json_path = json_path;
    parsed.csv_path = csv_path;
    parsed.load_threads = 0;
    parsed.load_bytes = 0;
    if (json_path == "-" && csv_path == "-") {
        *text = "--json - and --csv -: only one result can go to standard output";
        return OPTIONS_BAD;
    }
    if ((app.count("--json") > 0 && json_path.empty()) || (app.count("--csv") > 0 && csv_path.empty())) {
        *text = "--json and --csv need a file name ('-' for standard output)";
        return OPTIONS_BAD;
    }

    std::string complaint;
    uint64_t needed = 0;
    if (parsed.mode == LATENCY_IDLE) {
        const size_t colon = sizes_arg.find(':');
        int64_t from;
        int64_t to;
        if (colon == std::string::npos) {
            *text = "--sizes '" + sizes_arg + "' is not FROM:TO with sizes such as 4K:1G";
            return OPTIONS_BAD;
        }
        if (!chain_size("--sizes", sizes_arg.substr(0, colon), &from, &complaint) ||
            !chain_size("--sizes", sizes_arg.substr(colon + 1), &to, &complaint)) {
            *text = complaint;
            return OPTIONS_BAD;
        }
        if (from > to) {
            *text = "--sizes " + sizes_arg + ": FROM is larger than TO";
            return OPTIONS_BAD;
        }
        parsed.chain_bytes = size_steps(from, to);
        // The summary's sizes: inside the range asked for, and every one of
        // them in the default run.
        for (int64_t bytes : limits.summary_bytes) {
            const int64_t lines = bytes / LATENCY_LINE_BYTES * LATENCY_LINE_BYTES;
            if (lines < LATENCY_LINE_BYTES) continue;
            if (app.count("--sizes") > 0 && (lines < from || lines > to)) continue;
            parsed.chain_bytes.push_back(lines);
        }
        std::sort(parsed.chain_bytes.begin(), parsed.chain_bytes.end());
        parsed.chain_bytes.erase(std::unique(parsed.chain_bytes.begin(), parsed.chain_bytes.end()),
                                 parsed.chain_bytes.end());
        needed = static_cast<uint64_t>(parsed.chain_bytes.back());
    } else {
        int64_t bytes = memory_chain_bytes(limits.last_level_cache_bytes);
        if (!size_arg.empty() && !chain_size("--size", size_arg, &bytes, &complaint)) {
            *text = complaint;
            return OPTIONS_BAD;
        }
        parsed.chain_bytes.push_back(bytes);
        needed = static_cast<uint64_t>(bytes);
    }

    if (parsed.mode == LATENCY_LOADED) {
        if (limits.most_load_threads < 1) {
            *text = "--loaded needs a core for the load apart from the latency thread's; this process has one";
            return OPTIONS_BAD;
        }
        parsed.load_threads = limits.most_load_threads;
        if (app.count("--threads") > 0) {
            const bool digits = !threads_text.empty() && threads_text.size() <= 6 &&
                                threads_text.find_first_not_of("0123456789") == std::string::npos;
            parsed.load_threads = digits ? std::stoi(threads_text) : -1;
        }
        if (parsed.load_threads < 1 || parsed.load_threads > limits.most_load_threads) {
            *text = "--threads " + threads_text + ": not a whole number from 1 to the " +
                    std::to_string(limits.most_load_threads) +
                    " processing units apart from the latency thread's core";
            return OPTIONS_BAD;
        }
        if (parsed.stores == STORES_NT && KERNEL_TABLE[parsed.load_kernel].kind == KIND_SUMS) {
            std::vector<std::string> storing;
            for (const KernelEntry& kernel : KERNEL_TABLE)
                if (kernel.kind == KIND_STORES) storing.push_back(kernel.id);
            *text = "--stores nt: the " + load_text + " load stores nothing (nt goes with " +
                    word_list(storing, "or") + ")";
            return OPTIONS_BAD;
        }
        if (!parse_isa(isa_text, limits.isas, &parsed.isa, text)) return OPTIONS_BAD;
        if (app.count("--delays") > 0) {
            if (!parse_delays(delays_text, &parsed.delays, &complaint)) {
                *text = complaint;
                return OPTIONS_BAD;
            }
        } else {
            parsed.delays = default_delays();
        }
        // As membw-sweep's default, cut to the memory the chain leaves free.
        const uint64_t left = limits.available_memory_bytes > needed ? limits.available_memory_bytes - needed
                                                                     : limits.available_memory_bytes;
        parsed.load_bytes = default_array_bytes(limits.last_level_cache_bytes, left);
        if (!load_size_arg.empty() && !chain_size("--load-size", load_size_arg, &parsed.load_bytes, &complaint)) {
            *text = complaint;
            return OPTIONS_BAD;
        }
        if (parsed.load_bytes < LATENCY_LINE_BYTES * parsed.load_threads) {
            *text = "--load-size " + load_size_arg + ": too small for " + std::to_string(parsed.load_threads) +
                    " load threads (each needs a cache line of every array)";
            return OPTIONS_BAD;
        }
        needed += 3 * static_cast<uint64_t>(parsed.load_bytes);
    }
    if (limits.available_memory_bytes > 0 && needed > limits.available_memory_bytes) {
        // The sizes given, the load's too under --loaded, else the default.
        std::string given = parsed.mode == LATENCY_IDLE ? "--sizes " + sizes_arg
                            : !size_arg.empty()         ? "--size " + size_arg
                                                        : "";
        if (parsed.mode == LATENCY_LOADED && !load_size_arg.empty())
            given += (given.empty() ? "" : " and ") + ("--load-size " + load_size_arg);
        if (given.empty()) given = "the default size";
        *text = given + ": " +
                (parsed.mode == LATENCY_LOADED ? "the chain and the load's three arrays need "
                 : parsed.mode == LATENCY_IDLE ? "the largest chain needs "
                                               : "the chain needs ") +
                size_text(needed) + ", more than the " + size_text(limits.available_memory_bytes) +
                " of free memory";
        return OPTIONS_BAD;
    }
    *options = parsed;
    return OPTIONS_RUN;
}

}  // namespace

OptionsOutcome parse_latency_options(int argc, const char* const argv[], const LatencyLimits& limits,
                                     LatencyOptions* options, std::string* text) {
    const OptionsOutcome outcome = parse_checked(argc, argv, limits, options, text);
    if (outcome == OPTIONS_BAD) *text += std::string(" (see ") + LATENCY_PROGRAM + " --help)";
    return outcome;
}
