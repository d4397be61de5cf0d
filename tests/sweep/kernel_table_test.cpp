// The kernel table's loops against its scalar model, element for element:
// every kernel, every vector width this processor runs, plain and
// non-temporal, starting off any vector's alignment and with lengths that
// leave every kind of tail.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kernels/table.h"
#include "platform/sweep_services.h"

namespace {

TEST(KernelTable, EveryLoopComputesWhatTheModelSays) {
    const uint32_t isas = kernel_isas_supported(platform_processor_features());
    ASSERT_NE(isas, 0u) << "this processor runs none of the loops";
    constexpr int64_t MOST = 8 * 8 * 4 + 8 + 7;  // four vectors of the widest, one more, and a tail
    for (int isa = 0; isa < KERNEL_ISAS; ++isa) {
        if ((isas >> isa & 1) == 0) continue;
        for (int kernel = 0; kernel < SWEEP_KERNELS; ++kernel) {
            const KernelEntry& entry = KERNEL_TABLE[kernel];
            for (int stores = 0; stores < 2; ++stores) {
                for (int64_t offset : {0, 1, 3, 7}) {
                    for (int64_t n : {INT64_C(0), INT64_C(1), INT64_C(5), INT64_C(64), MOST}) {
                        SCOPED_TRACE(std::string(KERNEL_ISA_TABLE[isa].name) + " " + entry.id +
                                     (stores == KERNEL_NT_STORES ? " nt" : " plain") + " offset " +
                                     std::to_string(offset) + " n " + std::to_string(n));
                        alignas(64) double a[MOST + 16], b[MOST + 16], c[MOST + 16];
                        double model_sum = 0.0;
                        std::vector<double> want_a(MOST + 16), want_b(MOST + 16), want_c(MOST + 16);
                        for (int64_t j = 0; j < MOST + 16; ++j) {
                            a[j] = want_a[j] = 1.0 + static_cast<double>(j);
                            b[j] = want_b[j] = 0.5 * static_cast<double>(j) - 3.0;
                            c[j] = want_c[j] = 0.25 + static_cast<double>(j % 7);
                        }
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

TEST(KernelTable, BytesFollowTheArraysTouched) {
    for (int kernel = 0; kernel < SWEEP_KERNELS; ++kernel) {
        const KernelEntry& entry = KERNEL_TABLE[kernel];
        const auto arrays = [](unsigned set) { return (set & 1) + (set >> 1 & 1) + (set >> 2 & 1); };
        EXPECT_EQ(entry.bytes_per_element, 8 * static_cast<int>(arrays(entry.reads) + arrays(entry.writes))) << entry.id;
        EXPECT_EQ(entry.kind == KIND_SUMS, entry.writes == 0) << entry.id;
    }
}

TEST(KernelTable, TheWidestWidthIsChosen) {
    EXPECT_EQ(widest_isa(0), KERNEL_ISAS);
    EXPECT_EQ(widest_isa(1u << ISA_SSE2), ISA_SSE2);
    EXPECT_EQ(widest_isa(1u << ISA_SSE2 | 1u << ISA_AVX2), ISA_AVX2);
    EXPECT_EQ(widest_isa(1u << ISA_SSE2 | 1u << ISA_AVX2 | 1u << ISA_AVX512), ISA_AVX512);
    EXPECT_EQ(widest_isa(1u << ISA_SSE2 | 1u << ISA_AVX512), ISA_AVX512);
}

}  // namespace
