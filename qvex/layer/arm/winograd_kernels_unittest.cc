#include "qvex/layer/arm/winograd_kernels.h"

#include "gtest/gtest.h"

namespace qvex {
namespace {
TEST(WinogradPlaceholder, Builds) { EXPECT_EQ(1, 1); }
}  // namespace
}  // namespace qvex
