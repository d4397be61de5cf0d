// The command line against a fixed machine: 8 cores with 16 processing
// units, a 32 MiB last-level cache, 16 GiB of free memory, and the SSE2 and
// AVX2 loops but not the AVX-512 ones.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

#include "core/options.h"
#include "core/results.h"

namespace {

// Runs the option parser on literal command lines against machine limits set by hand, so the
// results don't depend on the computer running the tests. The parse helper puts the program name
// in front and hands back one of three outcomes: options ready to run, an answer such as the help,
// or a one-line complaint. Most tests walk a table of rows, giving each row fresh options and
// text, and then compare the parsed fields or the message. The listing test also holds the JSON
// answers to the kernel, width and pattern tables, so table and listing have to change together.
constexpr int64_t KIB = 1024;
constexpr int64_t MIB = 1024 * KIB;
constexpr int64_t GIB = 1024 * MIB;
// The fields not given here keep their defaults. One of them is memory_bound, which the tests
// below expect to come out as PLATFORM_MEMORY_FREE when it isn't set.
const MachineLimits MACHINE = {8, 16, 32 * MIB, 16 * GIB, 1u << ISA_SSE2 | 1u << ISA_AVX2};
// Four times the 32 MiB cache is only 128 MiB, so the 1 GiB minimum decides.
constexpr int64_t DEFAULT_BYTES = GIB;  // above 4 x 32 MiB

// The vector is taken by value because the program name is inserted into it. The array handed on
// has no null pointer at its end, unlike the argv of main, so the parser has to go by the count.
OptionsOutcome parse(std::vector<const char*> arguments, SweepOptions* options, std::string* text,
                     const MachineLimits& limits = MACHINE) {
    arguments.insert(arguments.begin(), "membw-sweep");
    return parse_sweep_options(static_cast<int>(arguments.size()), arguments.data(), limits, options, text);
}

// Every kernel of the table, in its order.
std::vector<SweepKernel> all_kernels() {
    std::vector<SweepKernel> kernels;
    for (int kernel = 0; kernel < SWEEP_KERNELS; ++kernel) kernels.push_back(static_cast<SweepKernel>(kernel));
    return kernels;
}

TEST(Options, Defaults) {
    SweepOptions options;
    std::string text;
    ASSERT_EQ(parse({}, &options, &text), OPTIONS_RUN) << text;
    // Doubling stops at the 8 cores; the 16 processing units are used only when asked for.
    EXPECT_EQ(options.thread_counts, std::vector<int>({1, 2, 4, 8}));
    EXPECT_EQ(options.array_bytes, std::vector<int64_t>({DEFAULT_BYTES}));
    EXPECT_FALSE(options.size_sweep);
    EXPECT_EQ(options.bind, BIND_SPREAD);
    EXPECT_EQ(options.reps, 10);
    EXPECT_EQ(options.stores, std::vector<StoreKind>({STORES_PLAIN}));
    for (const std::string& path : options.results.path) EXPECT_EQ(path, "");
    EXPECT_EQ(options.kernels, std::vector<SweepKernel>({KERNEL_COPY, KERNEL_SCALE, KERNEL_ADD, KERNEL_TRIAD}));
    // The machine has no AVX-512 bit, so the widest is AVX2 whatever the computer running the test
    // offers.
    EXPECT_EQ(options.isa, ISA_AVX2);  // the widest the machine has
    EXPECT_FALSE(options.size_cut_to_memory);
}

TEST(Options, DefaultsFollowTheMachine) {
    // The counts double from 1 and the core count itself closes the list. With 16 cores the last
    // doubling already is the core count, and it must not appear twice.
    EXPECT_EQ(default_thread_counts(15), std::vector<int>({1, 2, 4, 8, 15}));
    EXPECT_EQ(default_thread_counts(16), std::vector<int>({1, 2, 4, 8, 16}));
    EXPECT_EQ(default_thread_counts(1), std::vector<int>({1}));
    // At least 1 GiB, at least 4 times the cache; less only where free
    // memory requires it (0: unknown), never below the cache's floor.
    const struct {
        // The cache sets the floor. With 256 MiB, four times the cache is exactly the 1 GiB
        // minimum; with 300 MiB and 3 bytes it is 1200 MiB and 12 bytes, which rounds up to 16
        // because a size is a multiple of 8.
        int64_t cache;
        // Free memory can only lower the size. From 2 GiB, nine tenths shared by three arrays is
        // 614.4 MiB, cut to 614. From 400 MiB the share would be 120 MiB, below both 128 MiB and
        // the 151209872 bytes of 18901234 doubles, so the larger of those two is used.
        uint64_t free;
        int64_t bytes;
        // True only when the result is below what would have been chosen without a memory limit.
        // In the last row the floor of 2 GiB is itself the wanted size, so nothing was cut
        // although three such arrays don't fit.
        bool cut;
    } cases[] = {
        {32 * MIB, 0, GIB, false},
        {32 * MIB, 16 * GIB, GIB, false},
        {256 * MIB, 16 * GIB, GIB, false},
        {300 * MIB + 3, 16 * GIB, 4 * 300 * MIB + 16, false},  // 4 x 3 bytes, up to whole doubles
        {32 * MIB, 2 * GIB, 614 * MIB, true},                  // 0.9 of 2 GiB over three arrays, whole MiB
        {32 * MIB, 400 * MIB, 18901234 * 8, true},             // not below membw's own size
        {64 * MIB, 600 * MIB, 256 * MIB, true},                // nor below 4 times the cache
        {512 * MIB, 2 * GIB, 2 * GIB, false},                  // the floor above 1 GiB: the check says no
    };
    for (const auto& c : cases) {
        // Starting from the opposite value shows that the function writes the flag in both cases
        // instead of only setting it to true.
        bool cut = !c.cut;
        EXPECT_EQ(default_array_bytes(c.cache, c.free, &cut), c.bytes) << c.cache << " " << c.free;
        EXPECT_EQ(cut, c.cut) << c.cache << " " << c.free;
    }
    SweepOptions options;
    std::string text;
    MachineLimits small = MACHINE;
    // The same 2 GiB as in the table, now through the parser, which must pass on both the 614 MiB
    // and the news that the size was cut.
    small.available_memory_bytes = 2 * GIB;
    ASSERT_EQ(parse({}, &options, &text, small), OPTIONS_RUN) << text;
    EXPECT_EQ(options.array_bytes, std::vector<int64_t>({614 * MIB}));
    EXPECT_TRUE(options.size_cut_to_memory);
    EXPECT_EQ(options.memory_bound, PLATFORM_MEMORY_FREE);
    // A limit other than the free memory: the same room, named as that.
    small.memory_bound = PLATFORM_MEMORY_CGROUP;
    // The limit is the total and appears only in messages here. The room is still the 2 GiB
    // available, so the size stays at 614 MiB.
    small.memory_limit_bytes = 3 * GIB;
    ASSERT_EQ(parse({}, &options, &text, small), OPTIONS_RUN) << text;
    EXPECT_EQ(options.array_bytes, std::vector<int64_t>({614 * MIB}));
    EXPECT_EQ(options.memory_bound, PLATFORM_MEMORY_CGROUP);
    // Three arrays of 1 GiB need 3 GiB, more than the 2 GiB left. An explicit size is refused,
    // while a default one is cut.
    ASSERT_EQ(parse({"-s", "1G"}, &options, &text, small), OPTIONS_BAD);
    EXPECT_NE(text.find("more than the 2 GiB left under the memory cgroup's limit of 3 GiB"), std::string::npos) << text;
    small.memory_bound = PLATFORM_MEMORY_ADDRESS_SPACE;
    ASSERT_EQ(parse({"-s", "1G"}, &options, &text, small), OPTIONS_BAD);
    EXPECT_NE(text.find("more than the 2 GiB of address space left under RLIMIT_AS (3 GiB)"), std::string::npos) << text;
}

TEST(Options, Patterns) {
    const struct {
        std::vector<const char*> arguments;
        // The order given on the command line is kept. Patterns without a step carry stride 1,
        // words are matched whatever their case, and both ends of the stride range, 1 and
        // 16777216, are accepted.
        std::vector<std::pair<SweepPattern, int64_t>> patterns;
    } good[] = {
        {{}, {{PATTERN_FORWARD, 1}}},
        {{"--pattern", "reverse"}, {{PATTERN_REVERSE, 1}}},
        {{"--pattern", "Stride:16"}, {{PATTERN_STRIDE, 16}}},
        {{"--pattern", "random,forward,stride:1,stride:16777216"},
         {{PATTERN_RANDOM, 1}, {PATTERN_FORWARD, 1}, {PATTERN_STRIDE, 1}, {PATTERN_STRIDE, 16777216}}},
    };
    for (const auto& c : good) {
        SweepOptions options;
        std::string text;
        ASSERT_EQ(parse(c.arguments, &options, &text), OPTIONS_RUN) << text;
        std::vector<std::pair<SweepPattern, int64_t>> got;
        for (const AccessPattern& pattern : options.patterns) got.emplace_back(pattern.kind, pattern.stride);
        // The default row has no arguments, so reading arguments[1] there would run past the end
        // of the vector.
        EXPECT_EQ(got, c.patterns) << (c.arguments.empty() ? "default" : c.arguments[1]);
    }
    const std::string stride_range = ": N of stride:N is the elements from one access to the next, a whole number "
                                     "from 1 to 16777216";
    // Every pattern as --pattern takes it, from the table: a new one joins.
    std::string words;
    // The first name gets no separator, the last one " or " and those between a comma: three names
    // p, q and r become "p, q or r".
    for (int pattern = 0; pattern < SWEEP_PATTERNS; ++pattern)
        words += (pattern == 0 ? "" : pattern + 1 == SWEEP_PATTERNS ? " or " : ", ") +
                 std::string(PATTERN_TABLE[pattern].name) + (PATTERN_TABLE[pattern].steps ? ":N" : "");
    // It begins with the closing quote because each row supplies the opening one and the rejected
    // word. For "random," the rejected word is the empty item after the comma, so the two quotes
    // meet.
    const std::string not_a_pattern = "' is not a pattern (" + words + ")";
    const struct {
        std::vector<const char*> arguments;
        std::string complaint;
    } bad[] = {
        {{"--pattern", "stride:0"}, "--pattern 'stride:0'" + stride_range},
        {{"--pattern", "stride:-1"}, "--pattern 'stride:-1'" + stride_range},
        {{"--pattern", "stride:"}, "--pattern 'stride:'" + stride_range},
        {{"--pattern", "stride:4x"}, "--pattern 'stride:4x'" + stride_range},
        {{"--pattern", "stride:16777217"}, "--pattern 'stride:16777217'" + stride_range},
        {{"--pattern", "stride"}, "--pattern 'stride" + not_a_pattern},
        {{"--pattern", "zigzag"}, "--pattern 'zigzag" + not_a_pattern},
        {{"--pattern", "random,"}, "--pattern '" + not_a_pattern},
        {{"--pattern", "stride:8,stride:8"}, "--pattern 'stride:8,stride:8' names stride:8 twice"},
        {{"--pattern", ""}, "--pattern: no value given"},
        {{"--matrix", "--pattern", "random"}, "--matrix walks the arrays forward: it takes no --pattern"},
    };
    for (const auto& c : bad) {
        SweepOptions options;
        std::string text;
        EXPECT_EQ(parse(c.arguments, &options, &text), OPTIONS_BAD) << c.arguments[1];
        // The whole text is compared, so a change of wording in the parser has to be made here as
        // well.
        EXPECT_EQ(text, c.complaint + " (see membw-sweep --help)");
    }
}

TEST(Options, KernelsAndVectorWidth) {
    const struct {
        std::vector<const char*> arguments;
        // Kernels stay in the order they were named, unlike thread counts, which are sorted, and
        // stores, which take a fixed order.
        std::vector<SweepKernel> kernels;
        KernelIsa isa;
        // "auto" and "widest" both report AVX2 on this machine; this flag alone tells them apart.
        // Naming a width turns it off as well.
        bool narrower_if_faster;  // auto, the default, may run a narrower width where faster
    } good[] = {
        {{"--kernels", "read"}, {KERNEL_READ}, ISA_AVX2, true},
        {{"-k", "Triad,copy,UPDATE"}, {KERNEL_TRIAD, KERNEL_COPY, KERNEL_UPDATE}, ISA_AVX2, true},
        {{"-k", "write,read", "--isa", "sse2"}, {KERNEL_WRITE, KERNEL_READ}, ISA_SSE2, false},
        {{"--kernels", "all", "--isa", "auto"}, all_kernels(), ISA_AVX2, true},
        {{"--kernels", "all", "--isa", "Widest"}, all_kernels(), ISA_AVX2, false},
        // A mix by its name or by the table's id.
        {{"-k", "mix:3:1,MIX:0:1,mix_1_0"}, {KERNEL_MIX_3_1, KERNEL_MIX_0_1, KERNEL_MIX_1_0}, ISA_AVX2, true},
        {{"--isa", "AVX2"}, {KERNEL_COPY, KERNEL_SCALE, KERNEL_ADD, KERNEL_TRIAD}, ISA_AVX2, false},
    };
    for (const auto& c : good) {
        SweepOptions options;
        std::string text;
        ASSERT_EQ(parse(c.arguments, &options, &text), OPTIONS_RUN) << c.arguments[1] << ": " << text;
        EXPECT_EQ(options.kernels, c.kernels) << c.arguments[1];
        EXPECT_EQ(options.isa, c.isa) << c.arguments[1];
        EXPECT_EQ(options.narrower_if_faster, c.narrower_if_faster) << c.arguments[1];
    }
    const struct {
        std::vector<const char*> arguments;
        // An unknown or empty item is quoted by itself, while a repeated one is shown with the
        // whole list and then by its usual name. So "copy,Copy" names copy twice, and
        // "mix:3:1,mix_3_1" counts as one mix under two spellings.
        std::string complaint;  // the whole line, before the advice to see --help
    } bad[] = {
        {{"-k", "copy,fma"}, "--kernels 'fma' is not a kernel (copy, scale, add, triad, read, write, update, mix:1:0, mix:3:1, "
                              "mix:2:1, mix:1:1, mix:0:1, or all)"},
        {{"-k", ""}, "--kernels: no value given"},
        {{"-k", "copy,,add"}, "--kernels '' is not a kernel (copy, scale, add, triad, read, write, update, mix:1:0, mix:3:1, "
                               "mix:2:1, mix:1:1, mix:0:1, or all)"},
        {{"-k", "copy,Copy"}, "--kernels 'copy,Copy' names copy twice"},
        // all is every kernel: with others it would name some twice.
        {{"-k", "all,copy"}, "--kernels 'all,copy': all names every kernel and stands alone (list the kernels to run "
                             "without it)"},
        {{"-k", "read,ALL"}, "--kernels 'read,ALL': all names every kernel and stands alone (list the kernels to run "
                             "without it)"},
        {{"-k", "mix:0:0"}, "--kernels 'mix:0:0' is not a mix of the table (mix:R:W, R arrays read and W written: "
                            "mix:1:0, mix:3:1, mix:2:1, mix:1:1 or mix:0:1)"},
        {{"-k", "mix:2:2"}, "--kernels 'mix:2:2' is not a mix of the table (mix:R:W, R arrays read and W written: "
                            "mix:1:0, mix:3:1, mix:2:1, mix:1:1 or mix:0:1)"},
        {{"-k", "mix:3:1,mix_3_1"}, "--kernels 'mix:3:1,mix_3_1' names mix:3:1 twice"},
        {{"--isa", "avx512"}, "--isa avx512: this processor has only sse2, avx2"},
        {{"--isa", "neon"}, "--isa 'neon' is not auto|widest|sse2|avx2|avx512"},
        {{"--isa", "mmx"}, "--isa 'mmx' is not auto|widest|sse2|avx2|avx512"},
        {{"--isa", ""}, "--isa: no value given"},
    };
    for (const auto& c : bad) {
        SweepOptions options;
        std::string text;
        EXPECT_EQ(parse(c.arguments, &options, &text), OPTIONS_BAD) << c.arguments[1];
        EXPECT_EQ(text, c.complaint + " (see membw-sweep --help)");
    }
    // A machine with no width of the loops: auto has nothing to choose.
    SweepOptions options;
    std::string text;
    MachineLimits bare = MACHINE;
    // With no bit set there is no width to store in options.isa, so even an empty command line has
    // to be refused.
    bare.isas = 0;
    EXPECT_EQ(parse({}, &options, &text, bare), OPTIONS_BAD);
    EXPECT_EQ(text, "this processor runs none of the loops' vector widths (see membw-sweep --help)");
}

TEST(Options, GoodArguments) {
    const struct {
        std::vector<const char*> arguments;
        // Lists come out sorted and without repeats: "8,1,2,2" gives 1, 2, 8. "all" means the 8
        // cores, while an explicit count may go up to the 16 processing units, or past them with
        // "-b none". A size sweep without -t runs on 8 threads only, not on the default list.
        std::vector<int> threads;
        // Sizes are rounded down to a multiple of 8. A sweep doubles from FROM and ends on TO even
        // when that is no doubling: 48K, 96K, 192K, 200K. For 1000:2049 the next doubling, 4000,
        // is too large, so TO rounded to 2048 closes the list. Points that become equal by
        // rounding, such as 1001 and 1002, are kept once.
        std::vector<int64_t> sizes;
    } cases[] = {
        {{"-t", "1,2,8"}, {1, 2, 8}, {DEFAULT_BYTES}},
        {{"--threads", "8,1,2,2"}, {1, 2, 8}, {DEFAULT_BYTES}},
        {{"--threads=1-4,6"}, {1, 2, 3, 4, 6}, {DEFAULT_BYTES}},
        {{"-t", "all"}, {8}, {DEFAULT_BYTES}},
        {{"-t", "16"}, {16}, {DEFAULT_BYTES}},  // second hardware threads
        {{"-s", "512M"}, {1, 2, 4, 8}, {512 * MIB}},
        {{"--size", "1G", "-t", "2"}, {2}, {GIB}},
        {{"--size", "64KiB", "-t", "1"}, {1}, {64 * KIB}},
        {{"--size", "1001", "-t", "1"}, {1}, {1000}},  // whole doubles
        {{"--sizes", "32K:256K"}, {8}, {32 * KIB, 64 * KIB, 128 * KIB, 256 * KIB}},
        {{"--sizes", "48k:200k", "-t", "2"}, {2}, {48 * KIB, 96 * KIB, 192 * KIB, 200 * KIB}},
        {{"--sizes", "1M:1M", "-t", "1"}, {1}, {MIB}},
        {{"-b", "none", "-t", "64"}, {64}, {DEFAULT_BYTES}},
        {{"-s", "4096B", "-t", "1"}, {1}, {4096}},
        {{"--sizes", "1001:1002", "-t", "1"}, {1}, {1000}},  // one point once rounded
        {{"--sizes", "1000:2049", "-t", "1"}, {1}, {1000, 2000, 2048}},
    };
    for (const auto& c : cases) {
        SweepOptions options;
        std::string text;
        const std::string shown = c.arguments.front() + std::string(c.arguments.size() > 1 ? " ..." : "");
        ASSERT_EQ(parse(c.arguments, &options, &text), OPTIONS_RUN) << shown << ": " << text;
        EXPECT_EQ(options.thread_counts, c.threads) << shown;
        EXPECT_EQ(options.array_bytes, c.sizes) << shown;
    }

    SweepOptions options;
    std::string text;
    ASSERT_EQ(parse({"-b", "compact", "-r", "3", "--stores", "nt,plain", "--json", "-", "--csv", "out.csv",
                     "--markdown", "out.md"},
                    &options, &text),
              OPTIONS_RUN)
        << text;
    EXPECT_EQ(options.bind, BIND_COMPACT);
    EXPECT_EQ(options.reps, 3);
    // Given as "nt,plain", yet plain comes first: the stores have an order of their own.
    EXPECT_EQ(options.stores, std::vector<StoreKind>({STORES_PLAIN, STORES_NT}));
    EXPECT_EQ(options.results.path[FORMAT_JSON], "-");
    EXPECT_EQ(options.results.path[FORMAT_CSV], "out.csv");
    EXPECT_EQ(options.results.path[FORMAT_MARKDOWN], "out.md");
    // The same options object is used again, so the new stores list must replace the earlier one
    // and not add to it.
    ASSERT_EQ(parse({"--stores", "nt", "--sizes", "1K:2K", "-t", "1"}, &options, &text), OPTIONS_RUN) << text;
    EXPECT_EQ(options.stores, std::vector<StoreKind>({STORES_NT}));
    EXPECT_TRUE(options.size_sweep);
}

TEST(Options, BadArgumentsAreOneLineEach) {
    const struct {
        std::vector<const char*> arguments;
        // A complaint names the long form of an option even when the short one was typed, which is
        // why "-t" without a value looks for "--threads". The limits depend on other options: "-t
        // 1-32 -b compact" is judged by a binding that comes after it. "--size=" has an empty
        // value and must not take the next argument as its value.
        const char* complaint;  // part of the line
    } cases[] = {
        {{"--frobnicate"}, "--frobnicate"},
        {{"stray"}, "stray"},
        {{"-t"}, "--threads"},
        {{"-t", "0"}, "start at 1"},
        {{"-t", "4-2"}, "ranges go upwards"},
        {{"-t", "1,,2"}, "not a thread list"},
        {{"-t", "two"}, "not a thread list"},
        {{"-t", "-3"}, "not a thread list"},
        {{"-t", "17"}, "more than the 16 processing units"},
        {{"-t", "1-32", "-b", "compact"}, "16 processing units"},
        {{"-b", "none", "-t", "5000"}, "at most 1024 threads"},
        {{"-b", "wide"}, "--bind"},
        {{"-s", "12X"}, "not a size"},
        {{"-s", "0"}, "not a size"},
        {{"-s", "-5M"}, "not a size"},
        {{"-s", "1.5G"}, "not a size"},
        {{"-s", "99999999999T"}, "not a size"},
        {{"-s", "8G"}, "more than the 16 GiB of free memory"},
        {{"--sizes", "1M:8G", "-t", "1"}, "more than the 16 GiB of free memory"},
        {{"-s", "256", "-t", "8"}, "too small for 8 threads"},
        {{"--sizes", "1G"}, "not FROM:TO"},
        {{"--sizes", "2M:1M"}, "FROM is larger than TO"},
        {{"--sizes", "1M:2M", "-t", "1,2"}, "one thread count"},
        {{"--sizes", "1M:2M", "-s", "1M"}, "excludes"},
        {{"-r", "0"}, "--reps"},
        {{"-r", "201"}, "--reps"},
        {{"-r", "many"}, "--reps"},
        {{"--stores", "fast"}, "--stores"},
        {{"--json", ""}, "--json needs a file name"},
        {{"--markdown", ""}, "--markdown needs a file name"},
        {{"-s", "8", "-t", "1"}, "too small for 1 thread ("},
        {{"--size", ""}, "--size: no value given"},
        {{"--sizes", "", "-t", "1"}, "--sizes: no value given"},
        {{"-s", "", "-t", "1"}, "--size: no value given"},
        {{"--size=", "--reps", "2"}, "--size: no value given"},
        {{"--threads=", "-r", "2"}, "--threads: no value given"},
        {{"--reps", ""}, "--reps"},
    };
    for (const auto& c : cases) {
        SweepOptions options;
        std::string text;
        std::string shown;
        // The whole command line is put together for the failure message, because a few rows have
        // just one argument and the first word alone would not tell many others apart.
        for (const char* argument : c.arguments) shown += std::string(argument) + " ";
        EXPECT_EQ(parse(c.arguments, &options, &text), OPTIONS_BAD) << shown;
        EXPECT_NE(text.find(c.complaint), std::string::npos) << shown << "-> " << text;
        // The advice has to end the same line, so a line break anywhere in the text counts as a
        // failure.
        EXPECT_EQ(text.find('\n'), std::string::npos) << shown << "-> " << text;
        const std::string advice = " (see membw-sweep --help)";
        // The length is compared first because the sizes are unsigned: for a shorter text the
        // subtraction would wrap round to a huge position.
        EXPECT_TRUE(text.size() > advice.size() && text.compare(text.size() - advice.size(), advice.size(), advice) == 0)
            << shown << "-> " << text;
    }
}

TEST(Options, ThreadCountsPastALimitAreNamedByIt) {
    // However many its digits, a thread count is a number: one past a limit
    // is told that limit, as the largest of six digits is.
    const struct {
        std::vector<const char*> arguments;
        // The 20-digit number doesn't fit in 64 bits, yet it must give the same complaint as
        // 1000000, and as the start of a range it must still count as larger than 2. "1-1000000"
        // is refused for its number of counts, before any single count is held against the 16
        // processing units.
        const char* complaint;  // the whole line, before the advice to see --help
    } bad[] = {
        {{"-t", "999999"}, "--threads 999999: more than the 16 processing units threads can be pinned to here "
                           "(--bind none runs more, unpinned)"},
        {{"-t", "1000000"}, "--threads 1000000: more than the 16 processing units threads can be pinned to here "
                            "(--bind none runs more, unpinned)"},
        {{"-b", "none", "-t", "999999"}, "--threads 999999: at most 1024 threads"},
        {{"-b", "none", "-t", "1000000"}, "--threads 1000000: at most 1024 threads"},
        {{"-b", "none", "-t", "2,99999999999999999999"}, "--threads 2,99999999999999999999: at most 1024 threads"},
        {{"-t", "1-1000000"}, "--threads '1-1000000': too many thread counts"},
        {{"-t", "99999999999999999999-2"}, "--threads '99999999999999999999-2': thread counts start at 1 and ranges go upwards"},
    };
    for (const auto& c : bad) {
        SweepOptions options;
        std::string text;
        EXPECT_EQ(parse(c.arguments, &options, &text), OPTIONS_BAD) << c.complaint;
        EXPECT_EQ(text, std::string(c.complaint) + " (see membw-sweep --help)");
    }
    SweepOptions options;
    std::string text;
    // Leading zeros add digits but no value, so the length of the text can't decide whether a
    // number is too large.
    ASSERT_EQ(parse({"-t", "00000000000002,0000000004"}, &options, &text), OPTIONS_RUN) << text;
    EXPECT_EQ(options.thread_counts, std::vector<int>({2, 4}));
}

TEST(Options, DecimalNumbers) {
    // The numbers with a fraction (membw-sweep-mpi's --node-timeout and
    // --slow-below): digits, a point and an exponent, nothing else.
    const struct {
        const char* text;
        // The rejected rows include forms that strtod accepts, such as leading blanks, a sign,
        // hexadecimal, inf and nan. A parser that hands the text straight to it would fail here.
        bool number;
        double value;
    } cases[] = {
        {"60", true, 60.0},        {"0.5", true, 0.5},       {"1e3", true, 1000.0},   {"2.5E-1", true, 0.25},
        {".5", true, 0.5},         {"5.", true, 5.0},        {"1e+2", true, 100.0},   {"0x10", false, 0},
        {"0x1p4", false, 0},       {" 5", false, 0},         {"5 ", false, 0},        {"\t5", false, 0},
        {"+5", false, 0},          {"-5", false, 0},         {"inf", false, 0},       {"nan", false, 0},
        {"", false, 0},            {".", false, 0},          {"1e", false, 0},        {"e5", false, 0},
        {"1.2.3", false, 0},       {"1,5", false, 0},        {"5s", false, 0},        {"1e5e5", false, 0},
    };
    for (const auto& c : cases) {
        // No accepted row has the value -1, so a parser that returns true without storing a number
        // is noticed.
        double value = -1.0;
        EXPECT_EQ(parse_decimal(c.text, &value), c.number) << "'" << c.text << "'";
        if (c.number) {
            // Exact comparison works because each accepted value, such as 0.25 or 1000, has an
            // exact binary form.
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

TEST(Options, HelpAndVersionAnswer) {
    SweepOptions options;
    std::string text;
    ASSERT_EQ(parse({"--help"}, &options, &text), OPTIONS_ANSWERED);
    for (const char* option : {"--threads", "--bind", "--size", "--sizes", "--reps", "--stores", "--kernels",
                               "--isa", "--json", "--csv", "--version"})
        EXPECT_NE(text.find(option), std::string::npos) << option;
    // 99 threads would be refused on this machine, but a request for help wins even when it comes
    // after the bad value.
    ASSERT_EQ(parse({"-t", "99", "-h"}, &options, &text), OPTIONS_ANSWERED);
    ASSERT_EQ(parse({"-V"}, &options, &text), OPTIONS_ANSWERED);
    EXPECT_EQ(text, "membw-sweep 1.0\n");
}

// The list of a --list document, after its head: the schema version every
// document of the program carries, the program and its version, then the
// list under the word asked for, alone.
nlohmann::json listed_under(const std::string& text, const std::string& what) {
    // The ordered type keeps the keys as they stand in the text. Plain json would sort them, and
    // the check of their order below would mean nothing.
    const nlohmann::ordered_json document = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& item : document.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "program", "version", what}));
    // A missing key yields the default given here, so the comparison fails with a message instead
    // of an exception.
    EXPECT_EQ(document.value("schema_version", 0), RESULTS_SCHEMA_VERSION);
    EXPECT_EQ(document.value("program", ""), "membw-sweep");
    EXPECT_EQ(document.value("version", ""), "1.0");
    // Indexing a const document by a missing key is undefined, so an empty array is returned
    // instead. The caller's check of the size then ends the test.
    return document.contains(what) ? nlohmann::json(document[what]) : nlohmann::json::array();
}

TEST(Options, ListsTheBuildsFacts) {
    SweepOptions options;
    std::string text;
    ASSERT_EQ(parse({"--list", "kernels"}, &options, &text), OPTIONS_ANSWERED) << text;
    const nlohmann::json kernels = listed_under(text, "kernels");
    // This has to stop the test on a mismatch, since the loop below indexes the list by kernel
    // number.
    ASSERT_EQ(kernels.size(), static_cast<size_t>(SWEEP_KERNELS));
    for (int kernel = 0; kernel < SWEEP_KERNELS; ++kernel) {
        const KernelEntry& entry = KERNEL_TABLE[kernel];
        EXPECT_EQ(kernels[kernel]["id"], entry.id);
        EXPECT_EQ(kernels[kernel]["name"], entry.name);
        EXPECT_EQ(kernels[kernel]["formula"], entry.formula);
        EXPECT_EQ(kernels[kernel]["bytes_per_element"], entry.bytes_per_element);
        EXPECT_EQ(kernels[kernel]["kind"], entry.kind == KIND_SUMS ? "sums" : "stores");
    }
    EXPECT_EQ(kernels[KERNEL_ADD]["reads"], nlohmann::json({"a", "b"}));
    EXPECT_EQ(kernels[KERNEL_ADD]["writes"], nlohmann::json({"c"}));
    // A kernel without writes must list an empty array, not null and not a missing key.
    EXPECT_EQ(kernels[KERNEL_READ]["writes"], nlohmann::json::array());

    // Every width of the table: those with loops in this build, those this
    // machine (SSE2 and AVX2) runs.
    ASSERT_EQ(parse({"--list", "widths"}, &options, &text), OPTIONS_ANSWERED) << text;
    const nlohmann::json widths = listed_under(text, "widths");
    ASSERT_EQ(widths.size(), static_cast<size_t>(KERNEL_ISAS));
    // With every feature bit set the processor rules out nothing, so what remains are the widths
    // this build has loops for.
    const uint32_t built = kernel_isas_supported(~UINT32_C(0));
    for (int isa = 0; isa < KERNEL_ISAS; ++isa) {
        EXPECT_EQ(widths[isa]["name"], KERNEL_ISA_TABLE[isa].name);
        EXPECT_EQ(widths[isa]["vector_bytes"], KERNEL_ISA_TABLE[isa].vector_bytes);
        EXPECT_EQ(widths[isa]["built"], (built >> isa & 1) != 0);
        // A width runs only if it is both built and in the mask of the machine passed to the
        // parser. AVX-512 therefore shows false here even on a computer that has it.
        EXPECT_EQ(widths[isa]["runs"], ((built & MACHINE.isas) >> isa & 1) != 0);
    }

    // Every pattern of the table, in its order, as --pattern takes it.
    ASSERT_EQ(parse({"--list", "patterns"}, &options, &text), OPTIONS_ANSWERED) << text;
    const nlohmann::json patterns = listed_under(text, "patterns");
    ASSERT_EQ(patterns.size(), static_cast<size_t>(SWEEP_PATTERNS));
    for (int pattern = 0; pattern < SWEEP_PATTERNS; ++pattern) {
        const PatternEntry& entry = PATTERN_TABLE[pattern];
        EXPECT_EQ(patterns[pattern]["name"], entry.name);
        EXPECT_EQ(patterns[pattern]["word"], std::string(entry.name) + (entry.steps ? ":N" : ""));
        EXPECT_EQ(patterns[pattern]["steps"], entry.steps);
        // The listing turns the table's flag round: a pattern has no walks entry exactly when the
        // kernel's own loops serve it.
        EXPECT_EQ(patterns[pattern]["own_loops"], !entry.walks);
        EXPECT_EQ(patterns[pattern]["description"], entry.description);
        // What the list says of a pattern, --pattern takes.
        const std::string word = std::string(entry.name) + (entry.steps ? ":3" : "");
        // This overwrites text, which does no harm because the listing was already parsed into
        // patterns. The options are reused as well, so each parse must replace the pattern before
        // it for front() to be the new one.
        ASSERT_EQ(parse({"--pattern", word.c_str()}, &options, &text), OPTIONS_RUN) << word << ": " << text;
        EXPECT_EQ(options.patterns.front().kind, pattern) << word;
    }
    EXPECT_EQ(patterns[PATTERN_STRIDE]["word"], "stride:N");

    // The options as --help shows them: each of its names there, a value's
    // name for those that take one.
    ASSERT_EQ(parse({"--help"}, &options, &text), OPTIONS_ANSWERED);
    // The help is copied because the next parse writes its answer into the same string.
    const std::string help = text;
    ASSERT_EQ(parse({"--list", "options"}, &options, &text), OPTIONS_ANSWERED) << text;
    const nlohmann::json listed = listed_under(text, "options");
    std::vector<std::string> names;
    for (const nlohmann::json& option : listed)
        for (const std::string name : option["names"]) {
            names.push_back(name);
            const bool long_name = name.compare(0, 2, "--") == 0;
            // A null value marks an option that takes none. For the others a long name must appear
            // in the help followed by a space and the value's name, while a short name is looked
            // for alone.
            const std::string value = option["value"].is_null() ? "" : " " + option["value"].get<std::string>();
            EXPECT_NE(help.find(long_name ? name + value : name), std::string::npos) << name;
        }
    // The loop above proves only that listed names are in the help and would pass with an empty
    // list, so some names are required outright.
    for (const char* name : {"-t", "--threads", "--matrix", "--list", "-h", "--help", "--version"})
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;

    ASSERT_EQ(parse({"--list", "everything"}, &options, &text), OPTIONS_BAD);
    EXPECT_EQ(text, "--list: 'everything' is not kernels, widths, patterns or options (see membw-sweep --help)");
}

TEST(Options, UnknownFreeMemoryIsNotChecked) {
    SweepOptions options;
    std::string text;
    MachineLimits unknown = MACHINE;
    // Zero stands for an unknown amount, not for none. Three arrays of 8 GiB are refused against
    // the 16 GiB of MACHINE, so passing here shows that the check was left out.
    unknown.available_memory_bytes = 0;
    EXPECT_EQ(parse({"-s", "8G"}, &options, &text, unknown), OPTIONS_RUN) << text;
}

}  // namespace
