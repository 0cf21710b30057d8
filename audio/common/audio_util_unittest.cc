/*
 * Exercises the sample helpers and the scope timer with fixed tables, full sweeps of the 16-bit
 * range and a plain reference scan. The meter is tested first on one thread, then with a reader
 * thread that takes turns with the writer through an atomic counter. The timer test swaps in a
 * manual clock and captures the log, so it needs no real waiting.
 */
#include "audio/common/audio_util.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "audio/common/scoped_duration_calculator.h"
#include "base/task/sequence_manager/test/manual_tick_clock.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/test/log_capture.h"

namespace nuvela {
namespace {

TEST(AudioLevelToVolumeTest, Table) {
  // A peak of 4500 falls in step 4, which spans 4000 to 6000, so it gives 40 + 500 * 10 / 2000 =
  // 42 in integer arithmetic. Peaks outside 0..32767 are clamped first, which is why 40000 gives
  // 100.
  struct Case {
    int32_t peak;
    int16_t volume;
  } cases[] = {{0, 0},      {999, 9},     {1000, 10},   {2000, 20},
               {4500, 42},  {5000, 45},   {15000, 70},  {22000, 90},
               {32767, 100}, {-5, 0},     {40000, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peak);
    EXPECT_EQ(c.volume, AudioLevelToVolume(c.peak));
  }
}

TEST(AudioLevelToVolumeTest, IsMonotone) {
  int16_t previous = 0;
  // Tries each peak so that no step boundary is missed; 5999 gives 49 and 6000 gives 50, for
  // example.
  for (int32_t peak = 0; peak <= 32767; ++peak) {
    int16_t volume = AudioLevelToVolume(peak);
    ASSERT_GE(volume, previous) << peak;
    ASSERT_LE(volume, 100) << peak;
    previous = volume;
  }
}

TEST(AudioLevelMeterTest, PeakAndReset) {
  AudioLevelMeter meter;
  EXPECT_EQ(0, meter.Update(nullptr, 4));
  int16_t samples[] = {10, -300, 200, 7};
  EXPECT_EQ(0, meter.Update(samples, 0));
  EXPECT_EQ(300, meter.Update(samples, sizeof(samples)));
  // Only the first 3 bytes: one whole sample.
  EXPECT_EQ(10, meter.Update(samples, 3));
  // The magnitude of -32768 does not fit in 16 bits, so it is reported as 32767.
  int16_t loudest[] = {1, -32768};
  EXPECT_EQ(32767, meter.Update(loudest, sizeof(loudest)));
  // The quieter blocks before did not lower the running peak. Taking it resets it to 0, which lets
  // the later 300 register.
  EXPECT_EQ(32767, meter.GetAndReset());
  EXPECT_EQ(0, meter.GetAndReset());
  EXPECT_EQ(300, meter.Update(samples, sizeof(samples)));
  EXPECT_EQ(300, meter.GetAndReset());
}

// Long buffers of every length around the vector widths, with the extreme
// placed first, inside and in the tail, against a plain scan.
TEST(PeakMagnitudeTest, MatchesPlainScanAtEveryLengthAndPlace) {
  // The fixed seed makes the noise the same on every run, and the unsigned arithmetic wraps by
  // definition. Samples stay within -1000..1000, so each planted extreme outranks them.
  uint32_t seed = 12345;
  std::vector<int16_t> samples(300);
  for (int16_t& s : samples) {
    seed = seed * 1103515245u + 12345u;
    s = static_cast<int16_t>(static_cast<int32_t>((seed >> 16) % 2001) - 1000);
  }
  const int16_t extremes[] = {32767, -32768, -32767, 1500, -1500};
  for (size_t count = 0; count <= samples.size(); ++count) {
    for (int16_t extreme : extremes) {
      // For a count of 0 all three places are index 0, and the write below is skipped because the
      // buffer is empty.
      for (size_t at : {size_t{0}, count / 2, count > 0 ? count - 1 : 0}) {
        std::vector<int16_t> buffer(samples.begin(), samples.begin() + count);
        if (count > 0)
          buffer[at] = extreme;
        // The reference works in 32 bits so that -32768 can be negated, and is limited to 32767
        // only at the end.
        int32_t expected = 0;
        for (int16_t s : buffer)
          expected = std::max(expected, s < 0 ? -int32_t{s} : int32_t{s});
        expected = std::min(expected, 32767);
        ASSERT_EQ(expected, PeakMagnitude(buffer.data(), buffer.size()))
            << "count " << count << " extreme " << extreme << " at " << at;
      }
    }
  }
}

// A reader on another thread takes each peak exactly once: the writer
// raises the peak to a new value once the reader has taken the last one.
TEST(AudioLevelMeterTest, ReaderOnAnotherThreadTakesEveryPeakOnce) {
  AudioLevelMeter meter;
  // Stays below 30000, so each round has its own value. The + 1 below keeps 0 out, since the
  // reader takes 0 to mean that nothing new has arrived.
  constexpr int kRounds = 2000;
  std::atomic<int> taken{0};
  std::thread reader([&] {
    int seen = 0;
    while (seen < kRounds) {
      int16_t peak = meter.GetAndReset();
      if (peak != 0) {
        EXPECT_EQ(seen % 30000 + 1, peak);
        ++seen;
        taken.store(seen, std::memory_order_release);
      }
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    int16_t sample = static_cast<int16_t>(i % 30000 + 1);
    meter.Update(&sample, 2);
    // Waits until peak i has been taken. Without this the next, larger sample could replace it
    // before the reader saw it. The acquire load pairs with the reader's release store.
    while (taken.load(std::memory_order_acquire) <= i)
      std::this_thread::yield();
  }
  reader.join();
  EXPECT_EQ(0, meter.GetAndReset());
}

TEST(SampleHelpersTest, MixAddSaturate) {
  int16_t source[] = {30000, -30000, 5, 1};
  int16_t destination[] = {10000, -10000, -7, 99};
  MixAddSaturate(source, 6, destination);  // three samples
  // 30000 + 10000 = 40000 is limited to 32767 instead of wrapping to a negative sample.
  EXPECT_EQ(32767, destination[0]);
  EXPECT_EQ(-32768, destination[1]);
  EXPECT_EQ(-2, destination[2]);
  EXPECT_EQ(99, destination[3]);
  MixAddSaturate(nullptr, 8, destination);
  MixAddSaturate(source, 8, nullptr);
  MixAddSaturate(source, 0, destination);
  EXPECT_EQ(32767, destination[0]);
}

TEST(SampleHelpersTest, FloatConversions) {
  struct Case {
    float v;
    // 0.5 / 32768 scales to exactly 0.5 and rounds away from zero to 1, while 0.4 rounds to 0. A
    // value of 1.0 scales to 32768, one above the range, and is limited.
    int16_t s;
  } cases[] = {{0.5f / 32768, 1},   {-0.5f / 32768, -1}, {-1.5f, -32768},
               {1.5f, 32767},       {1.0f, 32767},       {-1.0f, -32768},
               {0.25f, 8192},       {0.4f / 32768, 0},   {0.0f, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    // Starts at a value no case expects, so a missing write shows up even where 0 is expected.
    int16_t out = 12345;
    FloatToS16(&c.v, 1, &out);
    EXPECT_EQ(c.s, out);
  }
  int16_t samples[] = {-32768, 0, 16384};
  float floats[3];
  S16ToFloat(samples, 3, floats);
  EXPECT_EQ(-1.0f, floats[0]);
  EXPECT_EQ(0.0f, floats[1]);
  EXPECT_EQ(0.5f, floats[2]);
  // The round trip of every 16-bit value is exact.
  for (int32_t s = -32768; s <= 32767; ++s) {
    // The loop counter is 32-bit because a 16-bit one could never pass 32767 to end the loop.
    int16_t in = static_cast<int16_t>(s);
    float f;
    int16_t back;
    S16ToFloat(&in, 1, &f);
    FloatToS16(&f, 1, &back);
    ASSERT_EQ(in, back);
  }
}

TEST(ScopedDurationCalculatorTest, LogsAtOrAboveThreshold) {
  struct Case {
    int64_t elapsed_ms;
    bool logged;
  } cases[] = {{19, false}, {20, true}, {35, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.elapsed_ms);
    test::LogCapture log;
    base::sequence_manager::ManualTickClock clock;
    {
      // The inner scope destroys the timer, and so writes any log line, before the count below;
      // the clock outlives it.
      ScopedDurationCalculator timer("Session.Begin", 20, &clock);
      clock.Advance(base::TimeDelta::FromMilliseconds(c.elapsed_ms));
    }
    std::string line =
        "Session.Begin cost " + std::to_string(c.elapsed_ms) + "ms";
    EXPECT_EQ(c.logged ? 1 : 0, log.Count(line));
  }
}

}  // namespace
}  // namespace nuvela
