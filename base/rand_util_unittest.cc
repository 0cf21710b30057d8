/*
 * Checks the random integer code exactly where its output is determined and loosely where it is
 * not. The engine is compared word by word with std::mt19937. Several RandIntFromEngine tests keep
 * a twin engine with the same seed, which shows what each draw should give and would fall out of
 * step if a word more or less were used. RandInt takes no seed, so its tests look only at range,
 * variety and the failed check.
 */
#include "base/rand_util.h"

#include <stdint.h>

#include <limits>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

constexpr int kIntMin = std::numeric_limits<int>::min();
constexpr int kIntMax = std::numeric_limits<int>::max();

// std::mt19937 is an independent implementation of the same standard engine.
TEST(Mt19937Test, MatchesTheStandardEngineAcrossSeveralTwists) {
  for (uint32_t seed : {0u, 1u, 5489u, 12345u, 0xffffffffu}) {
    SCOPED_TRACE(seed);
    internal::Mt19937 engine(seed);
    std::mt19937 reference(seed);
    // Three full states plus 5 words, so the run also enters a fourth block of output.
    for (int i = 0; i < 3 * internal::Mt19937::kStateSize + 5; ++i)
      ASSERT_EQ(reference(), engine.Next()) << "output " << i;
  }
}

TEST(Mt19937Test, TenThousandthOutputOfTheDefaultSeed) {
  internal::Mt19937 engine(5489u);
  uint32_t value = 0;
  for (int i = 0; i < 10000; ++i)
    value = engine.Next();
  EXPECT_EQ(4123659995u, value);
}

TEST(RandIntFromEngineTest, EqualBoundsDoNotTouchTheEngine) {
  internal::Mt19937 engine(7);
  internal::Mt19937 twin(7);
  EXPECT_EQ(5, internal::RandIntFromEngine(&engine, 5, 5));
  EXPECT_EQ(kIntMin, internal::RandIntFromEngine(&engine, kIntMin, kIntMin));
  // Had either call above drawn a word, engine would be one word ahead of the twin here.
  EXPECT_EQ(twin.Next(), engine.Next());
}

TEST(RandIntFromEngineTest, FullRangeReturnsRawEngineWords) {
  internal::Mt19937 engine(99);
  internal::Mt19937 twin(99);
  for (int i = 0; i < 100; ++i) {
    // The word is used as it is, without adding min: a word of 0 must give 0, not kIntMin.
    EXPECT_EQ(static_cast<int>(twin.Next()),
              internal::RandIntFromEngine(&engine, kIntMin, kIntMax));
  }
}

// A range of 2^k needs exactly k bits, so no draw is ever rejected and each
// result is min plus the low k bits of one word.
TEST(RandIntFromEngineTest, PowerOfTwoRangesUseOneMaskedWordPerDraw) {
  const struct {
    int min;
    int max;
  } kCases[] = {
      {0, 1},          {0, 255},     {-128, 127},
      {10, 10 + 1023}, {0, kIntMax}, {kIntMin, -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.min << ".." << c.max);
    // Unsigned arithmetic wraps, so a negative min works: for -128..127 this is 0x7f - 0xffffff80
    // = 0xff, and a masked word of 200 gives -128 + 200 = 72.
    uint32_t mask = static_cast<uint32_t>(c.max) - static_cast<uint32_t>(c.min);
    internal::Mt19937 engine(2024);
    internal::Mt19937 twin(2024);
    for (int i = 0; i < 50; ++i) {
      int expected =
          static_cast<int>(static_cast<uint32_t>(c.min) + (twin.Next() & mask));
      ASSERT_EQ(expected, internal::RandIntFromEngine(&engine, c.min, c.max));
    }
  }
}

TEST(RandIntFromEngineTest, OtherRangesStayInBoundsAndCoverEveryValue) {
  const struct {
    int min;
    int max;
  } kCases[] = {{0, 2}, {0, 62}, {-5, 5}, {1000, 1100}, {kIntMax - 4, kIntMax}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.min << ".." << c.max);
    const int values = c.max - c.min + 1;
    const int draws = values * 200;
    std::vector<int> counts(values, 0);
    internal::Mt19937 engine(31337);
    for (int i = 0; i < draws; ++i) {
      int value = internal::RandIntFromEngine(&engine, c.min, c.max);
      ASSERT_GE(value, c.min);
      ASSERT_LE(value, c.max);
      // The fatal assertions above keep this index inside counts.
      ++counts[value - c.min];
    }
    // The seed is fixed, so this loose uniformity bound cannot flake.
    for (int i = 0; i < values; ++i) {
      // Each value is expected 200 times; 101 to 299 pass.
      EXPECT_GT(counts[i], 200 / 2) << "value " << c.min + i;
      EXPECT_LT(counts[i], 200 * 3 / 2) << "value " << c.min + i;
    }
  }
}

TEST(RandIntTest, EqualBoundsReturnThatValue) {
  EXPECT_EQ(5, RandInt(5, 5));
  EXPECT_EQ(-3, RandInt(-3, -3));
}

TEST(RandIntTest, ZeroToOneYieldsBothValues) {
  bool seen[2] = {false, false};
  for (int i = 0; i < 1000 && !(seen[0] && seen[1]); ++i) {
    int value = RandInt(0, 1);
    // Fatal, because value indexes seen on the next line.
    ASSERT_TRUE(value == 0 || value == 1) << value;
    seen[value] = true;
  }
  EXPECT_TRUE(seen[0]);
  EXPECT_TRUE(seen[1]);
}

TEST(RandIntTest, FullRangeVaries) {
  int first = RandInt(kIntMin, kIntMax);
  bool varied = false;
  // Stops at the first different value; failure would take 100 further draws equal to the first.
  for (int i = 0; i < 100 && !varied; ++i)
    varied = RandInt(kIntMin, kIntMax) != first;
  EXPECT_TRUE(varied);
}

TEST(RandIntTest, ConcurrentCallersStayInRange) {
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed; the elements are read after the joins.
  std::vector<int> out_of_range(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&out_of_range, t]() {
      for (int i = 0; i < 5000; ++i) {
        int value = RandInt(0, 62);
        if (value < 0 || value > 62)
          ++out_of_range[t];
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(std::vector<int>(4, 0), out_of_range);
}

TEST(RandIntDeathTest, MinAboveMaxStopsTheProcess) {
  EXPECT_DEATH(RandInt(2, 1), "Check failed");
}

}  // namespace
}  // namespace base
