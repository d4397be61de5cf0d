// membw-latency's command line against a fixed machine: a 32 MiB
// last-level cache, 7 processing units for the load and 16 GiB of free
// memory; the summary's sizes those of 48 KiB, 1 MiB and 32 MiB caches.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "config.h"
#include "kernels/table.h"
#include "latency/options.h"

namespace {

// The type is 64-bit so that products such as 16 * GIB, which is 2^34, do not overflow a 32-bit
// int.
constexpr int64_t KIB = 1024;
constexpr int64_t MIB = 1024 * KIB;
constexpr int64_t GIB = 1024 * MIB;
// Every vector width this build has loops for.
const LatencyLimits MACHINE = {32 * MIB, 7, 16 * GIB, {24 * KIB, 512 * KIB, 16 * MIB, 256 * MIB},
                               kernel_isas_supported(~UINT32_C(0))};

// The vector is taken by value, so putting the program's name in front as argv[0] changes only
// this copy, and the table cases can still print their own arguments. Tests call this repeatedly
// with the same options and text, so they also rely on the parser overwriting what an earlier call
// left there.
OptionsOutcome parse(std::vector<const char*> arguments, LatencyOptions* options, std::string* text,
                     const LatencyLimits& limits = MACHINE) {
    arguments.insert(arguments.begin(), "membw-latency");
    return parse_latency_options(static_cast<int>(arguments.size()), arguments.data(), limits, options, text);
}

// The steps are the doublings of the first size with one halfway step, one and a half times the
// last doubling, between each pair.
TEST(LatencyOptions, SizeSteps) {
    EXPECT_EQ(size_steps(4 * KIB, 32 * KIB),
              std::vector<int64_t>({4 * KIB, 6 * KIB, 8 * KIB, 12 * KIB, 16 * KIB, 24 * KIB, 32 * KIB}));
    EXPECT_EQ(size_steps(64, 64), std::vector<int64_t>({64}));
    // The upper end is kept exactly as given: after 192 the next doubling, 256, would pass 200, so
    // 200 closes the list although it is not a multiple of 64. Cutting sizes to whole lines is
    // seen only through the parser, where 100:100 becomes 64.
    EXPECT_EQ(size_steps(64, 200), std::vector<int64_t>({64, 128, 192, 200}));  // 96: not whole lines
    // Here the upper end is itself a halfway step, 2 MiB * 3 / 2, and must appear once, not twice.
    EXPECT_EQ(size_steps(1 * MIB, 3 * MIB), std::vector<int64_t>({1 * MIB, 3 * MIB / 2, 2 * MIB, 3 * MIB}));
    // The 32 MiB cache of MACHINE gives this 256 MiB, which is also its largest summary size and
    // the chain that the loaded and matrix modes use when no size is given.
    EXPECT_EQ(memory_chain_bytes(32 * MIB), 256 * MIB);
}

TEST(LatencyOptions, Defaults) {
    LatencyOptions options;
    std::string text;
    ASSERT_EQ(parse({}, &options, &text), OPTIONS_RUN) << text;
    EXPECT_EQ(options.mode, LATENCY_IDLE);
    EXPECT_EQ(options.pages, std::vector<int64_t>({LATENCY_SMALL_PAGE}));
    EXPECT_EQ(options.stride_bytes, 64);
    // From 4 KiB (2^12) to 1 GiB (2^30) is 18 doublings, each with a halfway step, so 2 * 18 + 1 =
    // 37 sizes.
    EXPECT_EQ(options.chain_bytes.front(), 4 * KIB);
    EXPECT_EQ(options.chain_bytes.back(), GIB);
    // Doubling with the steps between is 37 sizes; the summary adds 24 KiB
    // and 16 MiB... which are steps already, and 512 KiB and 256 MiB too.
    EXPECT_EQ(options.chain_bytes, size_steps(4 * KIB, GIB));

    // The same options object goes through a second parse, so the idle mode and the long list of
    // sizes from the first must both be replaced.
    ASSERT_EQ(parse({"--loaded"}, &options, &text), OPTIONS_RUN) << text;
    EXPECT_EQ(options.mode, LATENCY_LOADED);
    // Without --threads the load takes all the processing units that the limits allow it.
    EXPECT_EQ(options.load_threads, 7);
    // load_kernel is an index into KERNEL_TABLE. Making a std::string of the expected name
    // compares the characters, where two plain C strings would compare as pointers.
    EXPECT_EQ(KERNEL_TABLE[options.load_kernel].id, std::string("read"));
    EXPECT_EQ(options.isa, widest_isa(MACHINE.isas));
    EXPECT_EQ(options.stores, STORES_PLAIN);
    EXPECT_EQ(options.delays, default_delays());  // the coarse pass, then delays placed at the knee
    EXPECT_GE(options.delays.size(), 10u);
    EXPECT_EQ(options.delays.front(), 0);
    EXPECT_EQ(options.knee_points, MEMBW_LATENCY_KNEE_POINTS);
    EXPECT_EQ(options.chain_bytes, std::vector<int64_t>({256 * MIB}));
    EXPECT_EQ(options.load_bytes, default_array_bytes(32 * MIB));
}

// The default sizes, and the load's default arrays, stop where the room
// for memory does, and say so; sizes asked for are never cut.
TEST(LatencyOptions, DefaultSizesFitTheMemoryThereIsRoomFor) {
    LatencyLimits cgroup = MACHINE;
    // 600 MiB is what is left and 700 MiB is the limit itself. Sizes are held against the first;
    // the limit is there for the wording of a refusal.
    cgroup.available_memory_bytes = 600 * MIB;
    cgroup.memory_bound = PLATFORM_MEMORY_CGROUP;
    cgroup.memory_limit_bytes = 700 * MIB;
    LatencyOptions options;
    std::string text;
    ASSERT_EQ(parse({}, &options, &text, cgroup), OPTIONS_RUN) << text;
    // 512 MiB is the last default step that fits; the next one, 768 MiB, is over the 600 MiB left.
    EXPECT_EQ(options.chain_bytes.back(), 512 * MIB);
    EXPECT_TRUE(options.sizes_cut_to_memory);
    EXPECT_EQ(options.memory_bound, PLATFORM_MEMORY_CGROUP);
    // The chain is given and the load's arrays are not, so only the arrays may shrink. With 64 MiB
    // for the chain, 536 MiB remain for three arrays, a little under 179 MiB each.
    ASSERT_EQ(parse({"--loaded", "-s", "64M"}, &options, &text, cgroup), OPTIONS_RUN) << text;
    EXPECT_TRUE(options.load_cut_to_memory);
    EXPECT_LE(64 * MIB + 3 * options.load_bytes, 600 * MIB);
    // An explicit load size takes 64 + 3 * 100 = 364 MiB, which fits, so the flag set by the parse
    // before must be false again.
    ASSERT_EQ(parse({"--loaded", "-s", "64M", "--load-size", "100M"}, &options, &text, cgroup), OPTIONS_RUN) << text;
    EXPECT_FALSE(options.load_cut_to_memory);
    // The roomy machine with the same options object: the cut flag from the first parse must not
    // survive.
    ASSERT_EQ(parse({}, &options, &text), OPTIONS_RUN) << text;
    EXPECT_FALSE(options.sizes_cut_to_memory);
    EXPECT_EQ(options.chain_bytes.back(), GIB);
    // The same 1 GiB that was quietly cut as a default is refused when it is asked for by name.
    EXPECT_EQ(parse({"--sizes", "4K:1G"}, &options, &text, cgroup), OPTIONS_BAD);
}

// Page sizes in one run, ascending for the size sweep; the stride cuts the
// chains to whole strides and leaves out those shorter than one.
TEST(LatencyOptions, PagesAndStride) {
    LatencyLimits huge = MACHINE;
    // One free huge page is just enough, because the largest chain below is 1 GiB.
    huge.free_huge_pages = 1;
    LatencyOptions options;
    std::string text;
    // The page sizes are given out of order and in mixed case; the parser must accept both cases
    // and sort the list.
    ASSERT_EQ(parse({"--sizes", "4K:1G", "--pages", "2M,1g,4k"}, &options, &text, huge), OPTIONS_RUN) << text;
    EXPECT_EQ(options.pages, std::vector<int64_t>({LATENCY_SMALL_PAGE, LATENCY_LARGE_PAGE, LATENCY_HUGE_PAGE}));
    // The 4 KiB step is shorter than one 6 KiB stride and is dropped, so the list starts at 6 KiB.
    // The top, 1024 KiB, holds 170 whole strides, which makes 1020 KiB.
    ASSERT_EQ(parse({"--sizes", "4K:1M", "--stride", "6K"}, &options, &text), OPTIONS_RUN) << text;
    EXPECT_EQ(options.stride_bytes, 6 * KIB);
    EXPECT_EQ(options.chain_bytes.front(), 6 * KIB);
    for (int64_t bytes : options.chain_bytes) EXPECT_EQ(bytes % (6 * KIB), 0) << bytes;
    EXPECT_EQ(options.chain_bytes.back(), 1020 * KIB);
}

TEST(LatencyOptions, GoodArguments) {
    // For the size sweep the expected list is the steps plus those summary sizes that lie inside
    // the range: 500K:600K gains 512 KiB but not 24 KiB or 16 MiB. The loaded and matrix modes
    // have a single chain, so their list has one entry.
    const struct {
        std::vector<const char*> arguments;
        LatencyMode mode;
        std::vector<int64_t> sizes;
    } cases[] = {
        {{"--sizes", "4K:8K"}, LATENCY_IDLE, {4 * KIB, 6 * KIB, 8 * KIB}},
        {{"--sizes", "16K:32K"}, LATENCY_IDLE, {16 * KIB, 24 * KIB, 32 * KIB}},  // the summary's 24 KiB is a step
        {{"--sizes", "500K:600K"}, LATENCY_IDLE, {500 * KIB, 512 * KIB, 600 * KIB}},  // 512 KiB for the summary
        {{"--sizes", "100:100"}, LATENCY_IDLE, {64}},  // whole cache lines
        {{"--sizes", "1M:1M", "--pages", "2m"}, LATENCY_IDLE, {MIB}},
        {{"--sizes", "1M:1M", "--pages", "2M"}, LATENCY_IDLE, {MIB}},
        {{"--loaded", "-s", "1M", "-t", "1", "--load-size", "1M"}, LATENCY_LOADED, {MIB}},
        {{"--loaded", "--load", "triad", "--stores", "nt", "--delays", "0,5,5,100"}, LATENCY_LOADED, {256 * MIB}},
        {{"--matrix"}, LATENCY_MATRIX, {256 * MIB}},
        {{"--matrix", "--size", "64M", "--json", "-"}, LATENCY_MATRIX, {64 * MIB}},
    };
    for (const auto& c : cases) {
        // Fresh options for each case, so a value left by the case before cannot make this one
        // pass.
        LatencyOptions options;
        std::string text;
        ASSERT_EQ(parse(c.arguments, &options, &text), OPTIONS_RUN) << c.arguments[0] << " " << c.arguments[1] << ": "
                                                                    << text;
        EXPECT_EQ(options.mode, c.mode) << c.arguments[1];
        EXPECT_EQ(options.chain_bytes, c.sizes) << c.arguments[1];
    }
    LatencyOptions options;
    std::string text;
    ASSERT_EQ(parse({"--loaded", "--load", "triad", "--stores", "nt", "--delays", "0,5,5,100", "--pages", "2m"},
                    &options, &text),
              OPTIONS_RUN);
    // Delays keep their order and their repeats, unlike page sizes, where naming one twice is an
    // error.
    EXPECT_EQ(options.delays, std::vector<int64_t>({0, 5, 5, 100}));
    EXPECT_EQ(options.knee_points, 0);  // delays given are measured as given
    EXPECT_EQ(options.stores, STORES_NT);
    EXPECT_EQ(options.pages, std::vector<int64_t>({LATENCY_LARGE_PAGE}));
    EXPECT_EQ(KERNEL_TABLE[options.load_kernel].id, std::string("triad"));

    // Every kernel of the table is a load, at each width the machine has.
    for (const KernelEntry& kernel : KERNEL_TABLE) {
        // Each id must lead back to its own entry, so a table entry that the option does not
        // accept fails here without a change to the test.
        ASSERT_EQ(parse({"--loaded", "--load", kernel.id}, &options, &text), OPTIONS_RUN) << text;
        EXPECT_EQ(KERNEL_TABLE[options.load_kernel].id, std::string(kernel.id));
    }
    for (int isa = 0; isa < KERNEL_ISAS; ++isa) {
        // The shift binds tighter than the &, so this tests bit isa of the mask. With a mask of
        // binary 101, isa 1 gives 10 & 1 = 0 and is skipped, as this build or machine has no such
        // width.
        if ((MACHINE.isas >> isa & 1) == 0) continue;
        ASSERT_EQ(parse({"--loaded", "--load", "update", "--stores", "nt", "--isa", KERNEL_ISA_TABLE[isa].name},
                        &options, &text),
                  OPTIONS_RUN)
            << text;
        EXPECT_EQ(options.isa, isa);
    }
}

TEST(LatencyOptions, BadArgumentsSayWhyInOneLine) {
    // Zero processing units for the load, where MACHINE has 7: even a bare --loaded must then be
    // refused.
    const LatencyLimits one_core = {32 * MIB, 0, 16 * GIB, {}, MACHINE.isas};
    LatencyLimits narrow = MACHINE;
    // The shift is done before the XOR, which clears the bit only because the widest width is in
    // the mask. If that is bit 2 of binary 111, the result is 100 ^ 111 = 011.
    narrow.isas = 1u << widest_isa(MACHINE.isas) ^ MACHINE.isas;  // all but the widest
    // "copy, scale, ... or update": the table's ids.
    std::string every_kernel;
    // The test for the first kernel comes before the test for the last, so a table of one would
    // get no separator. Three ids a, b and c join as "a, b or c".
    for (int kernel = 0; kernel < SWEEP_KERNELS; ++kernel)
        every_kernel += std::string(kernel == 0 ? "" : kernel + 1 == SWEEP_KERNELS ? " or " : ", ") + KERNEL_TABLE[kernel].id;
    LatencyLimits cgroup = MACHINE;  // 2 GiB left of a 3 GiB limit
    cgroup.available_memory_bytes = 2 * GIB;
    cgroup.memory_bound = PLATFORM_MEMORY_CGROUP;
    cgroup.memory_limit_bytes = 3 * GIB;
    LatencyLimits huge = MACHINE;
    // A 3 GiB chain needs three pages of 1 GiB, one more than this pool. It would fit the 16 GiB
    // of free memory, so the pool is what refuses it.
    huge.free_huge_pages = 2;
    // Copied after the cgroup's numbers are set, so both have 2 GiB left of 3 GiB and differ only
    // in the kind of bound, which must change the wording of the complaint.
    LatencyLimits address_space = cgroup;
    address_space.memory_bound = PLATFORM_MEMORY_ADDRESS_SPACE;
    const struct {
        std::vector<const char*> arguments;
        // A part of the expected message, not all of it. The sums behind some: 1 GiB of chain and
        // three arrays of 6 GiB make 19 GiB, and a load size of 128 bytes is two cache lines, too
        // few for 4 threads.
        std::string complaint;
        // Points at the limits declared above, which must outlive the table.
        const LatencyLimits* limits;
    } cases[] = {
        {{"--bogus"}, "--bogus", &MACHINE},
        {{"--sizes", "32:1K"}, "--sizes 32: below one cache line (64 bytes)", &MACHINE},
        {{"--sizes", "4K"}, "is not FROM:TO", &MACHINE},
        {{"--sizes", "8K:4K"}, "FROM is larger than TO", &MACHINE},
        {{"--sizes", "4K:1Q"}, "'1Q' is not a size", &MACHINE},
        {{"--sizes", "4K:32G"}, "the largest chain needs 32 GiB, more than the 16 GiB of free memory", &MACHINE},
        {{"--matrix", "-s", "17G"}, "--size 17G: the chain needs 17 GiB", &MACHINE},
        {{"--sizes", "4K:3G"}, "needs 3 GiB, more than the 2 GiB left under the memory cgroup's limit of 3 GiB", &cgroup},
        {{"--matrix", "-s", "3G"}, "more than the 2 GiB of address space left under RLIMIT_AS (3 GiB)", &address_space},
        {{"--loaded", "--load-size", "6G"}, "--load-size 6G: the chain and the load's three arrays need", &MACHINE},
        {{"--loaded", "--load-size", "1T"}, "--load-size 1T: the chain and the load's three arrays need", &MACHINE},
        {{"--loaded", "-s", "1G", "--load-size", "6G"},
         "--size 1G and --load-size 6G: the chain and the load's three arrays need 19 GiB, more than the 16 GiB", &MACHINE},
        {{"--loaded", "-s", "17G"}, "--size 17G: the chain and the load's three arrays need", &MACHINE},
        {{"--pages", "1g"}, "--pages 1g: the largest chain needs 1 huge page of 1 GiB, and the system's pool", &MACHINE},
        {{"--pages", "4k,1g", "--sizes", "4K:3G"}, "needs 3 huge pages of 1 GiB", &huge},
        {{"--pages", "8k"}, "--pages '8k': '8k' is not 4k, 2m or 1g", &MACHINE},
        {{"--pages", "4k,2m,4K"}, "'4k' is named twice", &MACHINE},
        {{"--pages", "4k,"}, "'' is not 4k, 2m or 1g", &MACHINE},
        {{"--loaded", "--pages", "4k,2m"}, "--loaded and --matrix take one page size", &MACHINE},
        {{"--stride", "100"}, "--stride '100' is not a whole number of cache lines", &MACHINE},
        {{"--stride", "0"}, "is not a whole number of cache lines", &MACHINE},
        {{"--stride", "-64"}, "is not a whole number of cache lines", &MACHINE},
        {{"--sizes", "4K:8K", "--stride", "16K"}, "--stride 16K: longer than every chain", &MACHINE},
        {{"--loaded", "--load", "scan"}, "'scan' is not a load kernel", &MACHINE},
        {{"--loaded", "--delays", "0,1.5"}, "'1.5' is not a whole number", &MACHINE},
        {{"--loaded", "--delays", "-1"}, "is not a whole number", &MACHINE},
        {{"--loaded", "--delays", "0,,3"}, "'' is not a whole number", &MACHINE},
        {{"--loaded", "--delays", "99999999999"}, "is not a whole number", &MACHINE},
        {{"--loaded", "--matrix"}, "--loaded excludes --matrix", &MACHINE},
        {{"--loaded", "--sizes", "4K:8K"}, "excludes", &MACHINE},
        {{"--delays", "0,10"}, "--delays requires --loaded", &MACHINE},
        {{"--threads", "2"}, "--threads requires --loaded", &MACHINE},
        {{"--loaded", "-t", "8"}, "--threads 8: not a whole number from 1 to the 7 processing units", &MACHINE},
        {{"--loaded", "-t", "0"}, "--threads 0: not a whole number", &MACHINE},
        {{"--loaded", "-t", "x"}, "--threads x: not a whole number", &MACHINE},
        {{"--loaded", "-t", "2.5"}, "--threads 2.5: not a whole number", &MACHINE},
        {{"--loaded", "--stores", "nt"}, "the read load stores nothing (nt goes with copy, scale", &MACHINE},
        {{"--loaded", "--load", "Copy"}, "'Copy' is not a load kernel (" + every_kernel + ")", &MACHINE},
        {{"--isa", "sse2"}, "--isa requires --loaded", &MACHINE},
        {{"--loaded", "--isa", "avx9"}, "--isa 'avx9' is not auto|", &MACHINE},
        {{"--loaded", "--isa", KERNEL_ISA_TABLE[widest_isa(MACHINE.isas)].name}, "this processor has only", &narrow},
        {{"--loaded", "--stores", "streaming"}, "is not plain or nt", &MACHINE},
        {{"--loaded", "-t", "4", "--load-size", "128"}, "too small for 4 load threads", &MACHINE},
        {{"--loaded"}, "--loaded needs a core for the load", &one_core},
        {{"--json="}, "--json", &MACHINE},
        // An empty value, or "--name=" before another option, is no value:
        // never the default, never the next argument taken for it.
        {{"--json=", "--sizes", "4K:8K"}, "--json: no value given", &MACHINE},
        {{"--loaded", "--delays=", "-t", "2"}, "--delays: no value given", &MACHINE},
        {{"--csv", ""}, "--csv: no value given", &MACHINE},
        {{"--pages", "2g"}, "'2g' is not 4k, 2m or 1g (see membw-latency --help)", &MACHINE},
    };
    for (const auto& c : cases) {
        LatencyOptions options;
        std::string text;
        EXPECT_EQ(parse(c.arguments, &options, &text, *c.limits), OPTIONS_BAD) << c.complaint;
        EXPECT_NE(text.find(c.complaint), std::string::npos) << "wanted '" << c.complaint << "' in '" << text << "'";
        // No line feed at all is allowed, not even at the end, whereas the version answer below
        // ends with one.
        EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    }
}

TEST(LatencyOptions, HelpAndVersionAnswer) {
    LatencyOptions options;
    std::string text;
    ASSERT_EQ(parse({"--help"}, &options, &text), OPTIONS_ANSWERED);
    for (const char* option : {"--sizes", "--pages", "--loaded", "--threads", "--load", "--isa", "--delays", "--matrix", "--json",
                               "--csv", "Exit status"})
        EXPECT_NE(text.find(option), std::string::npos) << option;
    ASSERT_EQ(parse({"--list", "options"}, &options, &text), OPTIONS_ANSWERED) << text;
    // The quotes belong to the search: they match the whole name as a JSON string, not a longer
    // option that starts with it.
    EXPECT_NE(text.find("\"--load-size\""), std::string::npos) << text;
    EXPECT_EQ(text.find("\"--kernels\""), std::string::npos) << text;  // membw-sweep's, not this one's
    // Each list a document of its own, with its schema version; no
    // patterns here, which only membw-sweep walks.
    for (const char* what : {"kernels", "widths", "options"}) {
        ASSERT_EQ(parse({"--list", what}, &options, &text), OPTIONS_ANSWERED) << what;
        // The ordered type keeps the keys as they stand in the text. Plain nlohmann::json would
        // sort them, and the comparison of the key order below would fail.
        const nlohmann::ordered_json document = nlohmann::ordered_json::parse(text);
        std::vector<std::string> keys;
        for (const auto& item : document.items()) keys.push_back(item.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "program", "version", what}));
        // With a default, a missing key gives 0 and a failed check instead of an exception.
        EXPECT_EQ(document.value("schema_version", 0), 1);
        EXPECT_EQ(document.value("program", ""), "membw-latency");
        // The order matters: the document is const, and indexing a const document by an absent key
        // is not allowed, so contains must come first.
        EXPECT_TRUE(document.contains(what) && document[what].is_array()) << what;
    }
    EXPECT_EQ(parse({"--list", "patterns"}, &options, &text), OPTIONS_BAD);
    // The whole text is compared, so the parser must replace the list left in it by the loop, not
    // append to it.
    EXPECT_EQ(text, "--list: 'patterns' is not kernels, widths or options (see membw-latency --help)");
    ASSERT_EQ(parse({"-V"}, &options, &text), OPTIONS_ANSWERED);
    EXPECT_EQ(text, "membw-latency 1.0\n");
}

}  // namespace
