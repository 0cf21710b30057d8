/*
 * Recomputes the band table in double precision and compares it with the bank's, then checks
 * folding and spreading against sums written out from that table. The tolerances cover the gap
 * between the bank's single-precision steps and the double reference.
 */
#include "src/echo_support/bark_filter_bank.h"

#include <math.h>

#include <vector>

#include <gtest/gtest.h>

namespace {

double BarkInDouble(double f) {
  return 13.1 * atan(0.00074 * f) + 2.24 * atan(1.85e-8 * f * f) + 0.0001 * f;
}

// Derives the band pair and weights anew for each bin, over several band counts, rates and bin
// counts.
TEST(BarkFilterBankTest, MappingFollowsTheBarkScale) {
  struct Case {
    int bands, rate, bins;
  };
  const Case cases[] = {{2, 16000, 257}, {16, 16000, 257}, {24, 48000, 513},
                        {18, 32000, 513}, {8, 8000, 129}, {32, 44100, 513}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bands << " bands, " << c.rate << " Hz, " << c.bins << " bins");
    VekBarkFilterBank* bank = VekBarkFilterBank_Create(c.bands, c.rate, c.bins);
    ASSERT_NE(nullptr, bank);
    const double zmax = BarkInDouble(c.rate / 2);
    const double interval = zmax / (c.bands - 1);
    // Integer division, as in the bank: 44100 / 1026 gives 42 Hz, not 42.98. A fractional spacing
    // would drift away from the bank's bins as i grows.
    const int df = c.rate / (2 * c.bins);
    for (int i = 0; i < c.bins; ++i) {
      const double z = BarkInDouble(static_cast<double>(i) * df);
      ASSERT_LE(z, zmax + 1e-4) << "bin " << i;  // every bin is mapped here
      int id = static_cast<int>(floor(z / interval));
      double v = z / interval - id;
      if (id > c.bands - 2) {
        id = c.bands - 2;
        v = 1.0;
      }
      // Rounding can put the same bin at 0.00001 into band 3 or at 0.99999 into band 2. Both share
      // the power almost identically, yet the indices differ, so such bins are left out; bin 0,
      // with v = 0, is always one of them.
      if (fabs(v) < 1e-4 || fabs(v - 1) < 1e-4)
        continue;  // at a band edge either neighbour is right
      ASSERT_EQ(id, bank->left_band[i]) << "bin " << i;
      ASSERT_EQ(id + 1, bank->right_band[i]);
      ASSERT_NEAR(v, bank->right_weight[i], 1e-4) << "bin " << i;
      ASSERT_NEAR(1.0 - v, bank->left_weight[i], 1e-4) << "bin " << i;
    }
    VekBarkFilterBank_Free(bank);
  }
}

// With two bands the interval is the whole range, so all bins share the pair 0 and 1 and the right
// weight is simply the Bark value over zmax.
TEST(BarkFilterBankTest, TwoBandsWeighByBarkOverItsMaximum) {
  VekBarkFilterBank* bank = VekBarkFilterBank_Create(2, 16000, 257);
  ASSERT_NE(nullptr, bank);
  const double zmax = BarkInDouble(8000);
  for (int i = 0; i < 257; ++i) {
    EXPECT_EQ(0, bank->left_band[i]);
    EXPECT_EQ(1, bank->right_band[i]);
    EXPECT_NEAR(BarkInDouble(31.0 * i) / zmax, bank->right_weight[i], 1e-5);
  }
  // 31 Hz spacing: the top bin is 7936 Hz, short of 8 kHz.
  EXPECT_LT(bank->right_weight[256], 1.0f);
  EXPECT_GT(bank->right_weight[256], 0.99f);
  VekBarkFilterBank_Free(bank);
}

// The first half folds a sloping spectrum and compares it with sums kept in double; the second
// folds a flat one and spreads it back.
TEST(BarkFilterBankTest, FoldAndSpreadUseTheSameWeights) {
  VekBarkFilterBank* bank = VekBarkFilterBank_Create(12, 16000, 257);
  ASSERT_NE(nullptr, bank);
  std::vector<float> bins(257), bands(12), back(257);
  for (int i = 0; i < 257; ++i)
    bins[i] = 1.0f + 0.01f * i;
  VekBarkFilterBank_BinsToBands(bank, bins.data(), bands.data());
  std::vector<double> want(12, 0.0);
  for (int i = 0; i < 257; ++i) {
    want[bank->left_band[i]] += bank->left_weight[i] * bins[i];
    want[bank->right_band[i]] += bank->right_weight[i] * bins[i];
  }
  for (int b = 0; b < 12; ++b)
    EXPECT_NEAR(want[b], bands[b], 1e-3 * want[b]);

  std::vector<float> flat(257, 1.0f);
  VekBarkFilterBank_BinsToBands(bank, flat.data(), bands.data());
  VekBarkFilterBank_BandsToBins(bank, bands.data(), back.data());
  float low = back[0], high = back[0];
  for (int i = 0; i < 257; ++i) {
    EXPECT_NEAR(bank->left_weight[i] * bands[bank->left_band[i]] +
                    bank->right_weight[i] * bands[bank->right_band[i]],
                back[i], 1e-4);
    low = std::min(low, back[i]);
    high = std::max(high, back[i]);
    if (i > 0) {
      // The largest value so far is updated just above, so the allowed step between neighbours
      // grows with the curve.
      EXPECT_LT(fabs(back[i] - back[i - 1]), 0.1f * high + 1.0f);  // smooth
    }
  }
  // Bands of equal Bark width span more Hz at high frequencies, so the upper ones gather more bins
  // and a flat input comes back higher there.
  EXPECT_GT(high, 2.0f * low);  // not normalised: not flat
  VekBarkFilterBank_Free(bank);
}

TEST(BarkFilterBankTest, BadArgumentsAreRefused) {
  EXPECT_EQ(nullptr, VekBarkFilterBank_Create(1, 16000, 257));
  EXPECT_EQ(nullptr, VekBarkFilterBank_Create(16, 0, 257));
  EXPECT_EQ(nullptr, VekBarkFilterBank_Create(16, 16000, 0));
  float x[4] = {1, 2, 3, 4};
  VekBarkFilterBank_BinsToBands(nullptr, x, x);
  VekBarkFilterBank_BandsToBins(nullptr, x, x);
  VekBarkFilterBank_Free(nullptr);
  // The array served as both input and output, so an unchanged first element shows that the calls
  // without a bank wrote nothing to it.
  EXPECT_EQ(1.0f, x[0]);
}

}  // namespace
