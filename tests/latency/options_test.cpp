// membw-latency's command line against a fixed machine: a 32 MiB
// last-level cache, 7 processing units for the load and 16 GiB of free
// memory; the summary's sizes those of 48 KiB, 1 MiB and 32 MiB caches.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernels/table.h"
#include "latency/options.h"

namespace {

constexpr int64_t KIB = 1024;
constexpr int64_t MIB = 1024 * KIB;
constexpr int64_t GIB = 1024 * MIB;
// Every vector width this build has loops for.
const LatencyLimits MACHINE = {32 * MIB, 7, 16 * GIB, {24 * KIB, 512 * KIB, 16 * MIB, 256 * MIB},
                               kernel_isas_supported(~UINT32_C(0))};

OptionsOutcome parse(std::vector<const char*> arguments, LatencyOptions* options, std::string* text,
                     const LatencyLimits& limits = MACHINE) {
    arguments.insert(arguments.begin(), "membw-latency");
    return parse_latency_options(static_cast<int>(arguments.size()), arguments.data(), limits, options, text);
}

TEST(LatencyOptions, SizeSteps) {
    EXPECT_EQ(size_steps(4 * KIB, 32 * KIB),
              std::vector<int64_t>({4 * KIB, 6 * KIB, 8 * KIB, 12 * KIB, 16 * KIB, 24 * KIB, 32 * KIB}));
    EXPECT_EQ(size_steps(64, 64), std::vector<int64_t>({64}));
    EXPECT_EQ(size_steps(64, 200), std::vector<int64_t>({64, 128, 192, 200}));  // 96: not whole lines
    EXPECT_EQ(size_steps(1 * MIB, 3 * MIB), std::vector<int64_t>({1 * MIB, 3 * MIB / 2, 2 * MIB, 3 * MIB}));
    EXPECT_EQ(memory_chain_bytes(32 * MIB), 256 * MIB);
}

TEST(LatencyOptions, Defaults) {
    LatencyOptions options;
    std::string text;
    ASSERT_EQ(parse({}, &options, &text), OPTIONS_RUN) << text;
    EXPECT_EQ(options.mode, LATENCY_IDLE);
    EXPECT_FALSE(options.large_pages);
    EXPECT_EQ(options.chain_bytes.front(), 4 * KIB);
    EXPECT_EQ(options.chain_bytes.back(), GIB);
    // Doubling with the steps between is 37 sizes; the summary adds 24 KiB
    // and 16 MiB... which are steps already, and 512 KiB and 256 MiB too.
    EXPECT_EQ(options.chain_bytes, size_steps(4 * KIB, GIB));

    ASSERT_EQ(parse({"--loaded"}, &options, &text), OPTIONS_RUN) << text;
    EXPECT_EQ(options.mode, LATENCY_LOADED);
    EXPECT_EQ(options.load_threads, 7);
    EXPECT_EQ(KERNEL_TABLE[options.load_kernel].id, std::string("read"));
    EXPECT_EQ(options.isa, widest_isa(MACHINE.isas));
    EXPECT_EQ(options.stores, STORES_PLAIN);
    EXPECT_EQ(options.delays, default_delays());
    EXPECT_GE(options.delays.size(), 15u);
    EXPECT_EQ(options.delays.front(), 0);
    EXPECT_EQ(options.chain_bytes, std::vector<int64_t>({256 * MIB}));
    EXPECT_EQ(options.load_bytes, default_array_bytes(32 * MIB));
}

TEST(LatencyOptions, GoodArguments) {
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
    EXPECT_EQ(options.delays, std::vector<int64_t>({0, 5, 5, 100}));
    EXPECT_EQ(options.stores, STORES_NT);
    EXPECT_TRUE(options.large_pages);
    EXPECT_EQ(KERNEL_TABLE[options.load_kernel].id, std::string("triad"));

    // Every kernel of the table is a load, at each width the machine has.
    for (const KernelEntry& kernel : KERNEL_TABLE) {
        ASSERT_EQ(parse({"--loaded", "--load", kernel.id}, &options, &text), OPTIONS_RUN) << text;
        EXPECT_EQ(KERNEL_TABLE[options.load_kernel].id, std::string(kernel.id));
    }
    for (int isa = 0; isa < KERNEL_ISAS; ++isa) {
        if ((MACHINE.isas >> isa & 1) == 0) continue;
        ASSERT_EQ(parse({"--loaded", "--load", "update", "--stores", "nt", "--isa", KERNEL_ISA_TABLE[isa].name},
                        &options, &text),
                  OPTIONS_RUN)
            << text;
        EXPECT_EQ(options.isa, isa);
    }
}

TEST(LatencyOptions, BadArgumentsSayWhyInOneLine) {
    const LatencyLimits one_core = {32 * MIB, 0, 16 * GIB, {}, MACHINE.isas};
    LatencyLimits narrow = MACHINE;
    narrow.isas = 1u << widest_isa(MACHINE.isas) ^ MACHINE.isas;  // all but the widest
    // "copy, scale, ... or update": the table's ids.
    std::string every_kernel;
    for (int kernel = 0; kernel < SWEEP_KERNELS; ++kernel)
        every_kernel += std::string(kernel == 0 ? "" : kernel + 1 == SWEEP_KERNELS ? " or " : ", ") + KERNEL_TABLE[kernel].id;
    const struct {
        std::vector<const char*> arguments;
        std::string complaint;
        const LatencyLimits* limits;
    } cases[] = {
        {{"--bogus"}, "--bogus", &MACHINE},
        {{"--sizes", "32:1K"}, "--sizes 32: below one cache line (64 bytes)", &MACHINE},
        {{"--sizes", "4K"}, "is not FROM:TO", &MACHINE},
        {{"--sizes", "8K:4K"}, "FROM is larger than TO", &MACHINE},
        {{"--sizes", "4K:1Q"}, "'1Q' is not a size", &MACHINE},
        {{"--sizes", "4K:32G"}, "the largest chain needs 32 GiB, more than the 16 GiB of free memory", &MACHINE},
        {{"--matrix", "-s", "17G"}, "--size 17G: the chain needs 17 GiB", &MACHINE},
        {{"--loaded", "--load-size", "6G"}, "--load-size 6G: the chain and the load's three arrays need", &MACHINE},
        {{"--loaded", "--load-size", "1T"}, "--load-size 1T: the chain and the load's three arrays need", &MACHINE},
        {{"--loaded", "-s", "1G", "--load-size", "6G"},
         "--size 1G and --load-size 6G: the chain and the load's three arrays need 19 GiB, more than the 16 GiB", &MACHINE},
        {{"--loaded", "-s", "17G"}, "--size 17G: the chain and the load's three arrays need", &MACHINE},
        {{"--pages", "1g"}, "'1g' is not 4k or 2m", &MACHINE},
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
        {{"--pages", "1g"}, "'1g' is not 4k or 2m (see membw-latency --help)", &MACHINE},
    };
    for (const auto& c : cases) {
        LatencyOptions options;
        std::string text;
        EXPECT_EQ(parse(c.arguments, &options, &text, *c.limits), OPTIONS_BAD) << c.complaint;
        EXPECT_NE(text.find(c.complaint), std::string::npos) << "wanted '" << c.complaint << "' in '" << text << "'";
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
    EXPECT_NE(text.find("\"--load-size\""), std::string::npos) << text;
    EXPECT_EQ(text.find("\"--kernels\""), std::string::npos) << text;  // membw-sweep's, not this one's
    ASSERT_EQ(parse({"--list", "kernels"}, &options, &text), OPTIONS_ANSWERED);
    EXPECT_EQ(text.front(), '[');
    ASSERT_EQ(parse({"-V"}, &options, &text), OPTIONS_ANSWERED);
    EXPECT_EQ(text, "membw-latency 1.0\n");
}

}  // namespace
