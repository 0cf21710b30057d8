/*
 * Tests the store through its process-wide singleton, and the bucket function and aggregators
 * directly. As the store outlives each test, the fixture empties the global values first; values
 * left in a stream would survive that, so a test that writes to a stream also collects or removes
 * it. The usual pattern is to raise values, collect once and inspect the report, since a
 * collection takes what it returns.
 */
#include "nuvela_base/statistics/status_center.h"

#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace nuvela {
namespace {

// Each test starts from an empty centre: a collection empties the global map.
class StatusCenterTest : public ::testing::Test {
 protected:
  // Collecting any stream takes the global values too. Values held by other streams are not
  // cleared.
  void SetUp() override { center_->CollectStatus(-1); }
  StatusCenter* center_ = StatusCenter::GetInstance();
};

TEST_F(StatusCenterTest, FlagStaysOneAndIntCounts) {
  for (int i = 0; i < 3; ++i) {
    SetStatusFlag(37007);
    SetStatusInt(11015, 1);
  }
  StatusReport report = center_->CollectStatus(0);
  EXPECT_EQ(1, report.counts[37007]);
  EXPECT_EQ(3, report.counts[11015]);
  EXPECT_TRUE(report.distributions.empty());
}

TEST_F(StatusCenterTest, SecondCollectionIsEmpty) {
  SetStatusInt(11016, 1);
  // Exactly one entry also shows that nothing was left over from an earlier test.
  EXPECT_EQ(1u, center_->CollectStatus(0).counts.size());
  StatusReport again = center_->CollectStatus(0);
  EXPECT_TRUE(again.counts.empty());
  EXPECT_TRUE(again.distributions.empty());
}

TEST_F(StatusCenterTest, KindIsFixedUntilTheNextCollection) {
  SetStatusFlag(1);
  SetStatusInt(1, 5);  // folded into the counter, which stays at 1
  EXPECT_EQ(1, center_->CollectStatus(0).counts[1]);
  SetStatusInt(1, 5);  // a fresh aggregator: now a sum
  SetStatusInt(1, 5);
  EXPECT_EQ(10, center_->CollectStatus(0).counts[1]);
}

TEST_F(StatusCenterTest, StreamCountOverridesGlobalCount) {
  InstanceTag tag(1);
  SetStatusInt(11030, 1);
  // The same key in both scopes: the stream's 4 replaces the global 1, where adding them would
  // give 5.
  tag.SetStatusInt(11030, 4);
  tag.SetStatusFlag(11918);
  StatusReport report = center_->CollectStatus(tag.sequence());
  EXPECT_EQ(4, report.counts[11030]);
  EXPECT_EQ(1, report.counts[11918]);
  // The stream was erased by the collection.
  EXPECT_TRUE(center_->CollectStatus(tag.sequence()).counts.empty());
}

TEST_F(StatusCenterTest, GlobalDistributionIsKeptOverStreamOne) {
  // With step 10, the global 15 falls in bucket 20 and the stream's 95 in bucket 100, so the point
  // in the report tells which one was kept.
  center_->SetStatus(9, {kStatusMaxBucket, false, 15, 10});
  center_->SetStreamStatus(7, 9, {kStatusMaxBucket, false, 95, 10});
  StatusReport report = center_->CollectStatus(7);
  ASSERT_EQ(1u, report.distributions.count(9));
  EXPECT_EQ((StatusDistribution{{20, 1}}), report.distributions[9]);
}

TEST_F(StatusCenterTest, OtherStreamsAreLeftAlone) {
  center_->SetStreamStatus(100, 5, {kStatusSum, false, 2, 0});
  center_->SetStreamStatus(101, 5, {kStatusSum, false, 3, 0});
  EXPECT_EQ(2, center_->CollectStatus(100).counts[5]);
  // Stream 101 was not touched by collecting 100, so the empty report that follows is the work of
  // RemoveStream.
  center_->RemoveStream(101);
  EXPECT_TRUE(center_->CollectStatus(101).counts.empty());
}

// The 25 distinct points exceed the limit of 20, so the five rarest, 1 to 5, are dropped.
TEST_F(StatusCenterTest, LongDistributionKeepsTheTwentyMostFrequent) {
  // Values 1..25, value v raised v times: 6..25 are the most frequent.
  for (int v = 1; v <= 25; ++v)
    for (int i = 0; i < v; ++i)
      center_->SetStatus(3, {kStatusHistogram, false, v, 0});
  StatusReport report = center_->CollectStatus(0);
  const StatusDistribution& points = report.distributions[3];
  ASSERT_EQ(kMaxDistributionPoints, points.size());
  for (const auto& point : points) {
    EXPECT_GE(point.first, 6);
    // Value v was raised v times, so each kept point must equal its own count.
    EXPECT_EQ(static_cast<uint32_t>(point.first), point.second);
  }
  // The most frequent point leads the list.
  EXPECT_EQ(25, points.front().first);
}

// 9 and 0 lie just outside the valid kinds, so no aggregator can be made for them.
TEST_F(StatusCenterTest, UnknownKindMakesNoEntry) {
  center_->SetStatus(4, {9, false, 1, 0});
  center_->SetStatus(4, {0, false, 1, 0});
  StatusReport report = center_->CollectStatus(0);
  EXPECT_EQ(0u, report.counts.count(4));
  EXPECT_EQ(0u, report.distributions.count(4));
}

TEST_F(StatusCenterTest, ReportGroupsByVersionAndLow32Bits) {
  InstanceTag tag(2);
  // With nothing raised, the report has no version group at all, not an empty one.
  EXPECT_TRUE(tag.CollectStatusReport().empty());
  tag.SetStatusInt(17018, 1);
  // The upper half of this key is 1 and the lower half 77. It shares a group with the plain key
  // 17018 and is found there as 77. The histogram records -3 by its magnitude, as point 3.
  center_->SetStatus((uint64_t{1} << 32) | 77,
                     {kStatusHistogram, false, -3, 0});
  StatusReportByVersion grouped = tag.CollectStatusReport();
  ASSERT_EQ(1u, grouped.size());
  EXPECT_EQ(224395507u, grouped.begin()->first);
  const StatusGroup& group = grouped.begin()->second;
  EXPECT_EQ(1, group.counts.at(17018));
  EXPECT_EQ((StatusDistribution{{3, 1}}), group.distributions.at(77));
}

// Below the cap the edge is (x / step + 1) * step: 85 with step 10 gives 90, and 90, lying on an
// edge, moves up to 100. From 9 steps on the result stays at 10 steps, so 500 gives 100. Step 0
// acts as 1, so 3 gives 4 and 12 gives 10. A negative value takes the first bucket, and an edge
// too large for int32_t is held at INT32_MAX.
TEST(StatusBucketTest, UpperEdges) {
  struct Case {
    int32_t x, step, bucket;
  } cases[] = {
      {0, 10, 10},    {85, 10, 90},
      {89, 10, 90},   {90, 10, 100},
      {500, 10, 100}, {3, 0, 4},
      {3, 1, 4},      {12, 0, 10},
      {-5, 10, 10},   {INT32_MAX, INT32_MAX, INT32_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << " step " << c.step);
    EXPECT_EQ(c.bucket, StatusBucket(c.x, c.step));
  }
}

// With the option set, a histogram counts each point once and a counter stays at 1. A counter
// ignores the values: two updates of 9 give 2. A mean of -30 is bucketed by magnitude, giving 10
// with step 1, but a maximum of -3 is not and lands in the first bucket. The summed 30 and 25 make
// 55, hence bucket 60.
TEST(StatusAggregatorTest, KindsFoldAsDescribed) {
  struct Case {
    int32_t kind;
    bool option;
    std::vector<std::pair<int32_t, int32_t>> updates;  // value, step
    // Counters and sums fill only the value; the other kinds fill only the distribution.
    StatusResult expected;
  } cases[] = {
      {kStatusHistogram,
       false,
       {{2, 0}, {-2, 0}, {5, 0}},
       {0, {{2, 2}, {5, 1}}}},
      {kStatusHistogram,
       true,
       {{2, 0}, {-2, 0}, {5, 0}},
       {0, {{2, 1}, {5, 1}}}},
      {kStatusCounter, false, {{9, 0}, {9, 0}}, {2, {}}},
      {kStatusCounter, true, {{9, 0}, {9, 0}}, {1, {}}},
      {kStatusSum, false, {{4, 0}, {-1, 0}}, {3, {}}},
      // Mean 14.5 rounds half up to 15: bucket 20 with step 10.
      {kStatusMeanBucket, false, {{10, 10}, {19, 10}}, {0, {{20, 1}}}},
      {kStatusMeanBucket, false, {{-30, 1}}, {0, {{10, 1}}}},
      {kStatusMaxBucket, false, {{3, 10}, {41, 10}, {7, 10}}, {0, {{50, 1}}}},
      {kStatusMaxBucket, false, {{-3, 0}}, {0, {{1, 1}}}},
      {kStatusMinBucket, false, {{33, 10}, {12, 10}}, {0, {{20, 1}}}},
      // sqrt((9 + 16) / 2) = 3.54 -> 4.
      {kStatusRmsBucket, false, {{3, 1}, {-4, 1}}, {0, {{5, 1}}}},
      {kStatusSumBucket, false, {{30, 10}, {25, 10}}, {0, {{60, 1}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "kind " << c.kind << " option " << c.option);
    std::unique_ptr<StatusAggregator> aggregator =
        CreateStatusAggregator(c.kind);
    ASSERT_TRUE(aggregator);
    // Set before the first update, as the store does when it makes an aggregator.
    aggregator->SetOption(c.option);
    for (const auto& update : c.updates)
      aggregator->Update(update.first, update.second);
    StatusResult result = aggregator->GetResult();
    EXPECT_EQ(c.expected.value, result.value);
    EXPECT_EQ(c.expected.distribution, result.distribution);
  }
  EXPECT_FALSE(CreateStatusAggregator(0));
  EXPECT_FALSE(CreateStatusAggregator(9));
}

// All threads add to global key 500, which must reach 6 * 2000 = 12000. Key 501 is kept apart by
// giving each thread its own stream.
TEST_F(StatusCenterTest, ConcurrentRaisersLoseNothing) {
  constexpr int kThreads = 6;
  constexpr int kRaises = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kRaises; ++i) {
        SetStatusInt(500, 1);
        StatusCenter::GetInstance()->SetStreamStatus(t, 501,
                                                     {kStatusSum, false, 1, 0});
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  // This also takes the values of stream 0, which is why the loop below starts at 1.
  EXPECT_EQ(kThreads * kRaises, center_->CollectStatus(0).counts[500]);
  for (int t = 1; t < kThreads; ++t)
    EXPECT_EQ(kRaises, center_->CollectStatus(t).counts[501]);
}

}  // namespace
}  // namespace nuvela
