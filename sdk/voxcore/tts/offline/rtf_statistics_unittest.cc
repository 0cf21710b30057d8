/*
 * Tests for the rtf statistics of offline synthesis, where rtf is synthesis time divided by audio
 * time. Slice() makes the input, RecordSlice() returns a record for that one slice, and Snapshot()
 * returns the sums, histogram, average, 99th percentile and levels so far. The histogram is
 * weighted by microseconds of audio rather than by slices, which is why bucket expectations are in
 * the millions. Two tests cover the level names and the log throttle instead, and the last one
 * records from several threads while another takes snapshots.
 */
#include "sdk/voxcore/tts/offline/rtf_statistics.h"

#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace voxcore {
namespace offline {
namespace {

// A slice of |seconds| of 16 kHz mono audio that took |rtf| times as long.
OfflineTtsTimings Slice(double seconds, double rtf) {
  OfflineTtsTimings t;
  t.samples = static_cast<int64_t>(seconds * 16000);
  // Adding 0.5 before the cast rounds to the nearest microsecond; plain truncation could lose one
  // when the product comes out slightly low.
  t.total_us = static_cast<int64_t>(seconds * rtf * 1e6 + 0.5);
  // Fixed and distinct stage times, so that a sum shows which stage it came from.
  t.frontend_us = 10;
  t.inference_us = 20;
  t.network_us = 30;
  return t;
}

// Buckets are 0.01 wide and indexed by rtf times 100, rounded down, so 9.999 lands in 999. From 10
// upwards all values share bucket 1000.
TEST(RtfStatisticsTest, BucketsAtTheEdges) {
  struct Case {
    double rtf;
    int bucket;
  } cases[] = {{0, 0},         {0.005, 0},     {0.5, 50},      {9.995, 999},
               {9.999, 999},   {10, 1000},     {250, 1000},    {1.0, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rtf);
    RtfStatistics stats;
    RtfSliceRecord r = stats.RecordSlice(Slice(1, c.rtf), 16000, 1);
    ASSERT_TRUE(r.valid);
    EXPECT_EQ(1000000, r.audio_us);
    RtfSnapshot s = stats.Snapshot();
    // One second of audio puts 1000000 into its bucket; the sum over all buckets then shows that
    // nothing was counted twice.
    EXPECT_EQ(1000000, s.buckets[c.bucket]);
    int64_t sum = 0;
    for (int64_t b : s.buckets)
      sum += b;
    EXPECT_EQ(1000000, sum);
  }
}

// The last bucket has no upper end, so its centre would say nothing about 250 or 12, and the
// percentile falls back to the maximum. Both slices last one second, which makes the average (250
// + 12) / 2 = 131.
TEST(RtfStatisticsTest, P99InTheLastBucketIsTheMaximum) {
  RtfStatistics stats;
  stats.RecordSlice(Slice(1, 250), 16000, 1);
  stats.RecordSlice(Slice(1, 12), 16000, 1);
  RtfSnapshot s = stats.Snapshot();
  EXPECT_DOUBLE_EQ(250, s.max_rtf);
  EXPECT_DOUBLE_EQ(250, s.p99_rtf);
  EXPECT_EQ(kRtfLevelVeryPoor, s.p99_level);
  EXPECT_DOUBLE_EQ(131, s.avg_rtf);
}

TEST(RtfStatisticsTest, OneSliceAverageAndP99) {
  RtfStatistics stats;
  stats.RecordSlice(Slice(1, 0.5), 16000, 1);
  RtfSnapshot s = stats.Snapshot();
  EXPECT_DOUBLE_EQ(0.5, s.avg_rtf);
  EXPECT_DOUBLE_EQ(0.5, s.p99_rtf);  // min(max 0.5, bucket centre 0.505)
  EXPECT_EQ(kRtfLevelGood, s.avg_level);
  EXPECT_EQ(kRtfLevelGood, s.p99_level);
  EXPECT_EQ(10, s.frontend_us);
  EXPECT_EQ(20, s.inference_us);
  EXPECT_EQ(30, s.network_us);
}

TEST(RtfStatisticsTest, P99SkipsTheSlowestPercent) {
  RtfStatistics stats;
  // 99 s fast, 1 s very slow: the percentile stays with the fast audio.
  stats.RecordSlice(Slice(99, 0.2), 16000, 1);
  // Of 100 s in total, the 99 s in bucket 20 already reach the 99% mark, so p99 is that bucket's
  // centre, 0.205, and not the maximum of 5.
  stats.RecordSlice(Slice(1, 5), 16000, 1);
  RtfSnapshot s = stats.Snapshot();
  EXPECT_NEAR(0.205, s.p99_rtf, 1e-12);
  EXPECT_DOUBLE_EQ(5, s.max_rtf);
  EXPECT_EQ(1u, s.rtf_over_1_count);
  EXPECT_EQ(1000000, s.rtf_over_1_audio_us);
}

TEST(RtfStatisticsTest, SlicesWithoutAudioCountOnlyAsSlices) {
  struct Case {
    int64_t samples;
    int32_t rate;
    int32_t channels;
  } cases[] = {{0, 16000, 1}, {-5, 16000, 1}, {16000, 0, 1},
               {16000, -1, 1}, {16000, 16000, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.samples << " " << c.rate << " "
                                    << c.channels);
    RtfStatistics stats;
    // The times stay positive here, so the zero sums below show that RecordSlice() drops them
    // along with the missing audio.
    OfflineTtsTimings t = Slice(1, 0.5);
    t.samples = c.samples;
    RtfSliceRecord r = stats.RecordSlice(t, c.rate, c.channels);
    EXPECT_FALSE(r.valid);
    EXPECT_FALSE(r.slow);
    RtfSnapshot s = stats.Snapshot();
    EXPECT_EQ(1u, s.slices);
    EXPECT_EQ(0, s.audio_us);
    EXPECT_EQ(0, s.total_us);
    EXPECT_EQ(0, s.frontend_us);
    EXPECT_EQ(0, s.avg_level);
    EXPECT_STREQ("unknown", RtfLevelName(s.avg_level));
  }
}

// A failed slice counts in both slices and failed. Without any audio the level is unknown,
// although an rtf of 0 taken by itself would rate as good.
TEST(RtfStatisticsTest, FailedSlicesAndRequests) {
  RtfStatistics stats;
  stats.CountRequest();
  stats.CountFailedSlice();
  stats.CountFailedSlice();
  RtfSnapshot s = stats.Snapshot();
  EXPECT_EQ(1u, s.requests);
  EXPECT_EQ(2u, s.slices);
  EXPECT_EQ(2u, s.failed);
  EXPECT_EQ(0, s.audio_us);
  EXPECT_EQ(0, s.avg_rtf);
  EXPECT_EQ(0, s.p99_rtf);
  EXPECT_EQ(kRtfLevelUnknown, s.p99_level);
}

// Slow means strictly above 1.0. Negative times count as 0, so the second slice is valid with rtf
// 0 and the sums keep the first slice's 1000000 and 10.
TEST(RtfStatisticsTest, SlownessAndNegativeTimes) {
  RtfStatistics stats;
  RtfSliceRecord exact = stats.RecordSlice(Slice(1, 1.0), 16000, 1);
  EXPECT_TRUE(exact.valid);
  EXPECT_FALSE(exact.slow);
  OfflineTtsTimings negative = Slice(1, 0.5);
  negative.total_us = -7;
  negative.frontend_us = -1;
  RtfSliceRecord r = stats.RecordSlice(negative, 16000, 1);
  EXPECT_TRUE(r.valid);
  EXPECT_EQ(0, r.rtf);
  RtfSnapshot s = stats.Snapshot();
  EXPECT_EQ(0u, s.rtf_over_1_count);
  EXPECT_EQ(1000000, s.total_us);
  EXPECT_EQ(10, s.frontend_us);
}

TEST(RtfStatisticsTest, AudioDurationRoundsHalfAwayAndIsAtLeastOne) {
  RtfStatistics stats;
  OfflineTtsTimings t;
  t.samples = 1;
  t.total_us = 3;
  // 1 sample at 2 MHz stereo is 0.25 µs: at least 1.
  EXPECT_EQ(1, stats.RecordSlice(t, 2000000, 2).audio_us);
  // 1 sample at 400 kHz is 2.5 µs: rounds to 3.
  EXPECT_EQ(3, stats.RecordSlice(t, 400000, 1).audio_us);
  // Stereo halves the duration.
  t.samples = 32000;
  EXPECT_EQ(1000000, stats.RecordSlice(t, 16000, 2).audio_us);
}

// A level includes its lower bound: 0.9 is already medium, 1.0 poor and 1.3 very poor.
TEST(RtfStatisticsTest, LevelsAndNames) {
  struct Case {
    double rtf;
    int32_t level;
    const char* name;
  } cases[] = {{0, 1, "good"},      {0.899, 1, "good"},  {0.9, 2, "medium"},
               {0.999, 2, "medium"}, {1.0, 3, "poor"},    {1.299, 3, "poor"},
               {1.3, 4, "very_poor"}, {40, 4, "very_poor"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rtf);
    EXPECT_EQ(c.level, RtfLevelFor(c.rtf));
    EXPECT_STREQ(c.name, RtfLevelName(RtfLevelFor(c.rtf)));
  }
  EXPECT_STREQ("unknown", RtfLevelName(0));
  EXPECT_STREQ("unknown", RtfLevelName(5));
  EXPECT_STREQ("unknown", RtfLevelName(-1));
}

// Allows a log line for a slow slice if there was none before or ten full seconds have passed
// since the last one. Refused calls leave |last| alone, so a steady run of slow slices cannot keep
// pushing the next line back.
TEST(RtfStatisticsTest, SlowLogThrottle) {
  // Must not be zero: a zero TimeTicks is null and would read as no earlier log line.
  const base::TimeTicks t0 = base::TimeTicks::FromInternalValue(50000000);
  base::TimeTicks last;
  EXPECT_FALSE(SlowLogThrottle(&last, false, t0));
  EXPECT_TRUE(last.is_null());
  EXPECT_TRUE(SlowLogThrottle(&last, true, t0));
  EXPECT_EQ(t0, last);
  base::TimeTicks at5 = t0 + base::TimeDelta::FromSeconds(5);
  EXPECT_FALSE(SlowLogThrottle(&last, true, at5));
  EXPECT_EQ(t0, last);
  base::TimeTicks just_before =
      t0 + base::TimeDelta::FromMicroseconds(9999999);
  EXPECT_FALSE(SlowLogThrottle(&last, true, just_before));
  base::TimeTicks at10 = t0 + base::TimeDelta::FromSeconds(10);
  EXPECT_TRUE(SlowLogThrottle(&last, true, at10));
  EXPECT_EQ(at10, last);
}

TEST(RtfStatisticsTest, ConcurrentRecordsAndSnapshotsAreConsistent) {
  RtfStatistics stats;
  constexpr int kThreads = 4;
  constexpr int kSlices = 500;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&stats] {
      for (int j = 0; j < kSlices; ++j) {
        stats.CountRequest();
        stats.RecordSlice(Slice(1, 0.5), 16000, 1);
      }
    });
  }
  // The reader compares values that one RecordSlice() call changes together. It leaves requests
  // out, because CountRequest() is a separate call and may run ahead of the slices.
  threads.emplace_back([&stats] {
    for (int j = 0; j < kSlices; ++j) {
      RtfSnapshot s = stats.Snapshot();
      // Every slice is 1 s at rtf 0.5: a torn copy would break these.
      ASSERT_EQ(s.audio_us, static_cast<int64_t>(s.slices) * 1000000);
      ASSERT_EQ(s.total_us * 2, s.audio_us);
    }
  });
  for (std::thread& t : threads)
    t.join();
  // Taken after the joins, so the counts are final: 4 threads with 500 slices give 2000.
  RtfSnapshot s = stats.Snapshot();
  EXPECT_EQ(uint64_t{kThreads * kSlices}, s.requests);
  EXPECT_EQ(uint64_t{kThreads * kSlices}, s.slices);
  EXPECT_EQ(int64_t{kThreads * kSlices} * 1000000, s.buckets[50]);
}

}  // namespace
}  // namespace offline
}  // namespace voxcore
