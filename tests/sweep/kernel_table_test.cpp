// The kernel table's loops against its scalar model, element for element:
// every kernel, every vector width this processor runs, plain and
// non-temporal, starting off any vector's alignment and with lengths that
// leave every kind of tail.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "kernels/table.h"
#include "platform/sweep_services.h"

namespace {

// Holds each loop of the kernel table to the scalar model that its table entry carries. The two
// walking tests fill arrays and vectors with the same data, run the loop on the arrays and the
// model on the vectors one element at a time, then compare all three arrays and the returned sum.
// The arrays are longer than the slice worked on, so a store outside the slice shows up too. The
// remaining tests run no kernel loops: they pin down the stride checker, the table's byte counts
// and the choice of width.
TEST(KernelTable, EveryLoopComputesWhatTheModelSays) {
    const uint32_t isas = kernel_isas_supported(platform_processor_features());
    // With an empty mask every width below would be skipped, and the test would pass without
    // comparing anything.
    ASSERT_NE(isas, 0u) << "this processor runs none of the loops";
    constexpr int64_t MOST = 8 * 8 * 4 + 8 + 7;  // four vectors of the widest, one more, and a tail
    for (int isa = 0; isa < KERNEL_ISAS; ++isa) {
        // A loop built for a width that the processor lacks can end the whole test program with an
        // illegal instruction, so the bit is tested before the table is used.
        if ((isas >> isa & 1) == 0) continue;
        for (int kernel = 0; kernel < SWEEP_KERNELS; ++kernel) {
            const KernelEntry& entry = KERNEL_TABLE[kernel];
            for (int stores = 0; stores < 2; ++stores) {
                for (int64_t offset : {0, 1, 3, 7}) {
                    for (int64_t n : {INT64_C(0), INT64_C(1), INT64_C(5), INT64_C(64), MOST}) {
                        SCOPED_TRACE(std::string(KERNEL_ISA_TABLE[isa].name) + " " + entry.id +
                                     (stores == KERNEL_NT_STORES ? " nt" : " plain") + " offset " +
                                     std::to_string(offset) + " n " + std::to_string(n));
                        // MOST is 271, so each array has 287 elements. The furthest slice, offset
                        // 7 with n 271, ends before element 278 and leaves nine behind it that
                        // must keep their values. Aligning the arrays to 64 bytes lets the offset
                        // alone decide a slice's alignment: offset 1 starts 8 bytes past a
                        // boundary.
                        alignas(64) double a[MOST + 16], b[MOST + 16], c[MOST + 16];
                        double model_sum = 0.0;
                        std::vector<double> want_a(MOST + 16), want_b(MOST + 16), want_c(MOST + 16);
                        for (int64_t j = 0; j < MOST + 16; ++j) {
                            a[j] = want_a[j] = 1.0 + static_cast<double>(j);
                            b[j] = want_b[j] = 0.5 * static_cast<double>(j) - 3.0;
                            c[j] = want_c[j] = 0.25 + static_cast<double>(j % 7);
                        }
                        // The model works through the pointers it gets, so the want vectors become
                        // the expected result in place. They must still hold the starting data
                        // here, and elements outside the slice keep it.
                        for (int64_t j = offset; j < offset + n; ++j)
                            model_sum += entry.model(&want_a[j], &want_b[j], &want_c[j], 3.0);
                        const double sum = entry.loops[isa][stores](a + offset, b + offset, c + offset, 3.0, n);
                        int64_t wrong = 0;
                        for (int64_t j = 0; j < MOST + 16; ++j)
                            wrong += (a[j] != want_a[j]) + (b[j] != want_b[j]) + (c[j] != want_c[j]);
                        EXPECT_EQ(wrong, 0);
                        if (entry.kind == KIND_SUMS)
                            EXPECT_EQ(sum, model_sum);  // small whole and half numbers: exact in any order
                        else
                            EXPECT_EQ(sum, 0.0);
                    }
                }
            }
        }
    }
}

// The other patterns' loops against the model on the elements each visits:
// every stride-th (from the first), every one backward, or the lines in the
// order of an index (then the rest); the others untouched.
TEST(KernelTable, EveryPatternVisitsItsElementsAsTheModelSays) {
    const uint32_t isas = kernel_isas_supported(platform_processor_features());
    // This makes 783 elements: 97 whole lines of eight and seven left over. Offset 8 plus 783 is
    // 791, within the 799 that each array holds.
    constexpr int64_t MOST = 8 * 8 * 4 * 3 + 8 + 7;
    for (int isa = 0; isa < KERNEL_ISAS; ++isa) {
        if ((isas >> isa & 1) == 0) continue;
        for (int kernel = 0; kernel < SWEEP_KERNELS; ++kernel) {
            const KernelEntry& entry = KERNEL_TABLE[kernel];
            for (int pattern = 0; pattern < SWEEP_PATTERNS; ++pattern) {
                const PatternEntry& walk = PATTERN_TABLE[pattern];
                if (!walk.walks) {
                    // A null entry tells callers to take entry.loops instead, so a pattern without
                    // walks of its own must not be called through this table.
                    EXPECT_EQ(entry.walks[pattern][isa][0], nullptr);  // the kernel's own loops walk it
                    continue;
                }
                // Stride 1000 is longer than the longest slice, so only the first element is
                // visited. Patterns that take no step run once, with stride 1.
                const std::vector<int64_t> strides =
                    walk.steps ? std::vector<int64_t>{1, 2, 3, 8, 13, 1000} : std::vector<int64_t>{1};
                // RANDOM visits whole lines: its slices start on one.
                const std::vector<int64_t> offsets =
                    pattern == PATTERN_RANDOM ? std::vector<int64_t>{0, 8} : std::vector<int64_t>{0, 1, 3, 7};
                for (int stores = 0; stores < 2; ++stores)
                    for (int64_t stride : strides)
                        for (int64_t offset : offsets)
                            for (int64_t n : {INT64_C(0), INT64_C(1), INT64_C(5), INT64_C(64), INT64_C(71), MOST}) {
                                SCOPED_TRACE(std::string(KERNEL_ISA_TABLE[isa].name) + " " + entry.id + " " +
                                             walk.name + " stride " + std::to_string(stride) +
                                             (stores == KERNEL_NT_STORES ? " nt" : " plain") + " offset " +
                                             std::to_string(offset) + " n " + std::to_string(n));
                                alignas(64) double a[MOST + 16], b[MOST + 16], c[MOST + 16];
                                std::vector<double> want_a(MOST + 16), want_b(MOST + 16), want_c(MOST + 16);
                                for (int64_t j = 0; j < MOST + 16; ++j) {
                                    a[j] = want_a[j] = 1.0 + static_cast<double>(j);
                                    b[j] = want_b[j] = 0.5 * static_cast<double>(j) - 3.0;
                                    c[j] = want_c[j] = 0.25 + static_cast<double>(j % 7);
                                }
                                // The lines in an order far from forward and backward.
                                std::vector<uint32_t> lines(static_cast<size_t>(n / 8));
                                // Multiplying by 7 gives each line once as long as the count has
                                // no factor 7. The counts here are 0, 8 and 97, so that holds; 8
                                // lines come out as 3, 2, 1, 0, 7, 6, 5, 4. A new n must keep to
                                // this, or the check below stops the test.
                                for (size_t i = 0; i < lines.size(); ++i)
                                    lines[i] = static_cast<uint32_t>((i * 7 + 3) % lines.size());
                                std::vector<uint32_t> seen(lines);
                                std::sort(seen.begin(), seen.end());
                                ASSERT_TRUE(std::unique(seen.begin(), seen.end()) == seen.end());
                                double model_sum = 0.0;
                                const int64_t step = walk.steps ? stride : 1;
                                // n is the span of the slice, not the number of visits: n 64 with
                                // stride 3 touches 22 elements, the last at 63. The model goes
                                // forward for every pattern, since each element is worked on by
                                // itself and the sums are exact in any order.
                                for (int64_t j = offset; j < offset + n; j += step)
                                    model_sum += entry.model(&want_a[j], &want_b[j], &want_c[j], 3.0);
                                const double sum = entry.walks[pattern][isa][stores](
                                    a + offset, b + offset, c + offset, 3.0, n, stride, lines.data());
                                int64_t wrong = 0;
                                for (int64_t j = 0; j < MOST + 16; ++j)
                                    wrong += (a[j] != want_a[j]) + (b[j] != want_b[j]) + (c[j] != want_c[j]);
                                EXPECT_EQ(wrong, 0);
                                if (entry.kind == KIND_SUMS)
                                    EXPECT_EQ(sum, model_sum);
                                else
                                    EXPECT_EQ(sum, 0.0);
                            }
            }
        }
    }
}

// The checker takes the touched value, the untouched value, the length and the stride, in that
// order. Index 0 and each multiple of the stride count as touched.
TEST(KernelTable, TheStrideCheckCountsEveryWrongElement) {
    // Touched elements 0, 3, 6, 9 of ten: 7.0; the others 2.0.
    double x[10] = {7, 2, 2, 7, 2, 2, 7, 2, 2, 7};
    EXPECT_EQ(kernel_count_stride_mismatches(x, 7.0, 2.0, 10, 3), 0);
    x[1] = 7.0;  // an untouched one that looks touched
    x[6] = 2.0;  // a touched one that looks untouched
    x[9] = 5.0;  // a touched one that is neither
    EXPECT_EQ(kernel_count_stride_mismatches(x, 7.0, 2.0, 10, 3), 3);
    // Where touched and untouched agree, only other values count.
    double same[4] = {2, 2, 1, 2};
    EXPECT_EQ(kernel_count_stride_mismatches(same, 2.0, 2.0, 4, 2), 1);
}

TEST(KernelTable, BytesFollowTheArraysTouched) {
    for (int kernel = 0; kernel < SWEEP_KERNELS; ++kernel) {
        const KernelEntry& entry = KERNEL_TABLE[kernel];
        const auto arrays = [](unsigned set) { return (set & 1) + (set >> 1 & 1) + (set >> 2 & 1); };
        // Each element is a double of 8 bytes, and an array both read and written counts twice.
        // Add reads a and b and writes c, which gives 24.
        EXPECT_EQ(entry.bytes_per_element, 8 * static_cast<int>(arrays(entry.reads) + arrays(entry.writes))) << entry.id;
        // A kernel that writes nothing has only its sum to be checked by, so the two properties
        // must go together.
        EXPECT_EQ(entry.kind == KIND_SUMS, entry.writes == 0) << entry.id;
    }
}

TEST(KernelTable, TheWidestWidthIsChosen) {
    // No width at all is reported as KERNEL_ISAS, one past the last row, so a caller has to test
    // for it before indexing a table.
    EXPECT_EQ(widest_isa(0), KERNEL_ISAS);
    EXPECT_EQ(widest_isa(1u << ISA_SSE2), ISA_SSE2);
    EXPECT_EQ(widest_isa(1u << ISA_SSE2 | 1u << ISA_AVX2), ISA_AVX2);
    EXPECT_EQ(widest_isa(1u << ISA_SSE2 | 1u << ISA_AVX2 | 1u << ISA_AVX512), ISA_AVX512);
    // A gap in the mask must not end the search: AVX-512 is chosen even where AVX2 is absent.
    EXPECT_EQ(widest_isa(1u << ISA_SSE2 | 1u << ISA_AVX512), ISA_AVX512);
}

}  // namespace
