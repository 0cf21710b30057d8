#include "kivora/layer/mat_vec.h"

#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace kivora {
namespace {

constexpr float kSentinel = 1234.5f;

// Every block size of the kernel, one below, exactly, one above and several
// of them, with and without a wider stride; integer-valued data makes the
// sums exact, so the result must equal the plain reference bit for bit.
TEST(MatVecAccumulateTest, MatchesReferenceOverEveryBlockShape) {
  const int kRows[] = {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33,
                       63, 64, 65, 127, 128, 129, 200, 256, 768};
  const int kCols[] = {0, 1, 5, 70, 256};
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> small(-8, 8);
  for (int rows : kRows) {
    for (int cols : kCols) {
      for (int extra_stride : {0, 3}) {
        const int stride = rows + extra_stride;
        SCOPED_TRACE(testing::Message() << "rows " << rows << " cols " << cols
                                        << " stride " << stride);
        std::vector<float> w(static_cast<size_t>(cols) * stride + 1);
        std::vector<float> x(cols + 1);
        std::vector<float> out(rows + 1);
        for (float& v : w) v = static_cast<float>(small(rng));
        for (float& v : x) v = static_cast<float>(small(rng));
        for (int i = 0; i < rows; ++i) out[i] = static_cast<float>(small(rng));
        out[rows] = kSentinel;
        std::vector<double> expected(out.begin(), out.begin() + rows);
        for (int i = 0; i < rows; ++i)
          for (int j = 0; j < cols; ++j)
            expected[i] += static_cast<double>(w[j * stride + i]) * x[j];

        MatVecAccumulate(out.data(), x.data(), w.data(), rows, cols, stride);
        for (int i = 0; i < rows; ++i)
          ASSERT_EQ(static_cast<float>(expected[i]), out[i]) << "output " << i;
        ASSERT_EQ(kSentinel, out[rows]);
      }
    }
  }
}

TEST(MatVecAccumulateTest, NegativeColumnsAddNothing) {
  std::vector<float> out = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
  const std::vector<float> w(20, 1.0f), x(4, 1.0f);
  MatVecAccumulate(out.data(), x.data(), w.data(), 5, -3, 5);
  EXPECT_EQ((std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f, 5.0f}), out);
}

}  // namespace
}  // namespace kivora
