// The checksums are the plain sums in index order, one per array, even
// though the three are accumulated side by side.
#include <gtest/gtest.h>

#include <cstdint>

#include "bench/kernels.h"

namespace {

double index_order_sum(const double* x, int32_t n) {
    double sum = 0.0;
    for (int32_t j = 0; j < n; ++j) sum += x[j];
    return sum;
}

TEST(Checksums, AreIndexOrderSumsOfEachArray) {
    // Values whose sums depend on the order of the additions: next to 1e16
    // a 1 is below half the spacing of doubles, a 3 is not.
    constexpr int32_t n = 7;
    const double a[n] = {1.0, 1.0, 1.0, 1.0e16, 1.0, 1.0, -1.0e16};
    const double b[n] = {1.0e16, 1.0, 1.0, 1.0, 1.0, -1.0e16, 3.0};
    const double c[n] = {0.5, 0.25, 1.0e300, -1.0e300, 0.125, 2.0, 1.0};
    double sums[3] = {-1.0, -1.0, -1.0};
    kernel_checksums(a, b, c, n, sums);
    EXPECT_EQ(sums[0], index_order_sum(a, n));
    EXPECT_EQ(sums[1], index_order_sum(b, n));
    EXPECT_EQ(sums[2], index_order_sum(c, n));
    EXPECT_EQ(sums[0], 4.0);  // in reverse order 3
    EXPECT_EQ(sums[1], 3.0);  // in reverse order 4

    kernel_checksums(a, b, c, 0, sums);
    EXPECT_EQ(sums[0], 0.0);
    EXPECT_EQ(sums[1], 0.0);
    EXPECT_EQ(sums[2], 0.0);
}

}  // namespace
