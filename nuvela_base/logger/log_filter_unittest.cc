/*
 * Exercises the decision whether a repeated log line prints, mostly through a registry that keeps
 * state per site and group, and in places through a single filter. A call hands in fresh
 * descriptions of the line's current values, and the answer depends on the state earlier calls
 * left, so the order of calls within a test is part of what it checks. The throttle tests that
 * need time use a manual clock, so the results do not depend on how fast the machine runs.
 */
#include "nuvela_base/logger/log_filter.h"

#include <stdint.h>

#include <string>
#include <thread>
#include <vector>

#include "base/task/sequence_manager/test/manual_tick_clock.h"
#include "base/time/time.h"
#include "gtest/gtest.h"

namespace nuvela {
namespace {

using base::sequence_manager::ManualTickClock;

// One description per number, in order, so the length of the list also says how many values the
// line carries.
LogFilterDescriptions Values(std::vector<uint64_t> values) {
  LogFilterDescriptions d;
  for (uint64_t v : values)
    d.push_back(MakeValueDescription(v));
  return d;
}

TEST(LogFilterRegistryTest, ValueSequencesPrintOnChange) {
  struct Case {
    const char* name;
    std::vector<std::vector<uint64_t>> lines;
    std::vector<bool> printed;
  } cases[] = {
      {"5 5 6 6 5",
       {{5}, {5}, {6}, {6}, {5}},
       {true, false, true, false, true}},
      {"either of two changes",
       {{1, 2}, {1, 2}, {1, 3}, {4, 3}, {4, 3}},
       {true, false, true, true, false}},
      {"count of values changes",
       {{1}, {1}, {1, 1}, {1, 1}, {1}},
       {true, false, true, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the name "site", so each gets a new registry; otherwise the first line of a
    // case would be judged against the last line of the one before.
    LogFilterRegistry registry;
    for (size_t i = 0; i < c.lines.size(); ++i) {
      SCOPED_TRACE(i);
      // The comparison is with the previous line, not with all values seen: in "5 5 6 6 5" the
      // last 5 prints again because a 6 came before it. With two values one change is enough, as
      // from {1, 3} to {4, 3}.
      EXPECT_EQ(c.printed[i],
                registry.UpdateAndShouldPrint("site", "", Values(c.lines[i])));
    }
  }
}

TEST(LogFilterRegistryTest, SeparateUpdateAndAsk) {
  LogFilterRegistry registry;
  registry.UpdateFilters("a", "", Values({7}));
  // The answer refers to the update just made, so the two calls go in pairs: the first 7 is new
  // and prints, the second 7 is a repeat and does not.
  EXPECT_TRUE(registry.ShouldPrint("a", ""));
  registry.UpdateFilters("a", "", Values({7}));
  EXPECT_FALSE(registry.ShouldPrint("a", ""));
  // Another site and another group keep their own state.
  EXPECT_TRUE(registry.UpdateAndShouldPrint("b", "", Values({7})));
  EXPECT_TRUE(registry.UpdateAndShouldPrint("a", "g", Values({7})));
  // No descriptions: nothing to filter on.
  EXPECT_TRUE(registry.UpdateAndShouldPrint("c", "", {}));
  // Asked twice because a first call would print anyway; only the repeat shows that an empty list
  // does not suppress.
  EXPECT_TRUE(registry.UpdateAndShouldPrint("c", "", {}));
}

// A step of 5e-10 counts as unchanged and one of about 1e-8 as a change, so the tolerance has to
// lie between them. Both are far above the spacing of doubles near 2.5 (about 4e-16), so the
// values really differ.
TEST(LogFilterRegistryTest, DoublesWithinToleranceAreUnchanged) {
  LogFilterRegistry registry;
  auto line = [&](double v) {
    return registry.UpdateAndShouldPrint("d", "", {MakeValueDescription(v)});
  };
  EXPECT_TRUE(line(2.5));
  EXPECT_FALSE(line(2.5 + 0.0000000005));
  EXPECT_TRUE(line(2.5 + 0.00000001));
}

TEST(LogFilterRegistryTest, EvictedSitePrintsAfresh) {
  LogFilterRegistry registry;
  EXPECT_TRUE(registry.UpdateAndShouldPrint("site0", "", Values({1})));
  // Starts at 1 because site0 already holds a place: with 2000 places, site1 to site1999 fill the
  // registry exactly and evict nothing.
  for (size_t i = 1; i < LogFilterRegistry::kSiteCapacity; ++i)
    registry.UpdateAndShouldPrint("site" + std::to_string(i), "", Values({1}));
  // 2000 sites fit: site0 still remembers its value.
  EXPECT_FALSE(registry.UpdateAndShouldPrint("site0", "", Values({1})));
  // site0 is now the most recent; the 2001st site evicts site1.
  registry.UpdateAndShouldPrint("new", "", Values({1}));
  EXPECT_FALSE(registry.UpdateAndShouldPrint("site0", "", Values({1})));
  // The value is the same 1 as before, so this prints only because the site's state was lost.
  EXPECT_TRUE(registry.UpdateAndShouldPrint("site1", "", Values({1})));
}

TEST(LogFilterRegistryTest, ForgottenSitesPrintAfresh) {
  // Stays where it is for the whole test, so no interval can run out and only forgetting lets the
  // throttled line print again.
  ManualTickClock clock;
  LogFilterRegistry registry;
  // The description is built anew on every call; what the throttle remembers between calls has to
  // live in the registry.
  auto throttled = [&] {
    return registry.UpdateAndShouldPrint(
        "t", "g", {std::make_shared<ThrotterFilterDescription>(1000, &clock)});
  };
  EXPECT_TRUE(registry.UpdateAndShouldPrint("v", "", Values({1})));
  EXPECT_TRUE(throttled());
  EXPECT_FALSE(registry.UpdateAndShouldPrint("v", "", Values({1})));
  EXPECT_FALSE(throttled());
  registry.ForgetAllSitesForTesting();
  EXPECT_TRUE(registry.UpdateAndShouldPrint("v", "", Values({1})));
  EXPECT_TRUE(throttled());
  // Forgetting is a one-time reset: the site starts remembering again with its next line.
  EXPECT_FALSE(registry.UpdateAndShouldPrint("v", "", Values({1})));
}

TEST(LogFilterRegistryTest, ThrottlePrintsOncePerInterval) {
  ManualTickClock clock;
  LogFilterRegistry registry;
  auto line = [&] {
    return registry.UpdateAndShouldPrint(
        "t", "", {std::make_shared<ThrotterFilterDescription>(1000, &clock)});
  };
  int printed = 0;
  for (int i = 0; i < 300; ++i) {  // 3 s of calls every 10 ms
    // Asked before the clock moves, so the calls fall at 0, 10, ... 2990 ms.
    printed += line();
    clock.Advance(base::TimeDelta::FromMilliseconds(10));
  }
  // More than 1000 ms must pass since the last printed line, which gives prints at 0, 1010 and
  // 2020 ms; the next would be at 3030. Suppressed calls must not restart the interval, or calls
  // 10 ms apart would print just once.
  EXPECT_EQ(3, printed);
  clock.Advance(base::TimeDelta::FromMilliseconds(5000));
  // The clock is at 8000 ms here, and this print starts a new interval that the two checks below
  // measure from.
  EXPECT_TRUE(line());
  // Exactly the interval is not more than the interval.
  clock.Advance(base::TimeDelta::FromMilliseconds(1000));
  EXPECT_FALSE(line());
  clock.Advance(base::TimeDelta::FromMilliseconds(1));
  EXPECT_TRUE(line());
}

TEST(ValueRangeChangedFilterTest, BoundariesWithHysteresis) {
  // Ranges: <=10, (10,20], >20, with a margin of 2 around each boundary.
  std::set<uint64_t> bounds = {10, 20};
  struct Step {
    uint64_t value;
    bool printed;
  } steps[] = {
      {5, true},    // first line
      {9, false},   // same range
      {11, false},  // above 10 but within the margin
      {13, true},   // past 10 + 2: range (10,20]
      {9, false},   // not at or below 10 - 2
      {8, true},    // back below
      {25, true},   // jumps to >20
      {0, true},
  };
  // One filter runs through all the steps, since the range it holds decides the next answer: 9 is
  // quiet the first time because it lies in <=10, and the second time because the filter still
  // holds (10,20] and leaves it only at 8 or below.
  ValueRangeChangedFilter<uint64_t> filter;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.value);
    filter.Update(
        ValueRangeChangedFilterDescription<uint64_t>(s.value, bounds, 2));
    EXPECT_EQ(s.printed, filter.ShouldPrint());
  }
}

TEST(ValueRangeChangedFilterTest, LowerLimitBelowZeroDoesNotWrap) {
  // 1 - 5 would wrap around for an unsigned value and make every value
  // "leave" its range.
  std::set<uint64_t> bounds = {1, 100};
  ValueRangeChangedFilter<uint64_t> filter;
  filter.Update(ValueRangeChangedFilterDescription<uint64_t>(50, bounds, 5));
  EXPECT_TRUE(filter.ShouldPrint());
  // Both 50 and 40 lie in (1,100]. A wrapped 1 - 5 would be 18446744073709551612, and 40, being
  // below that, would seem to have left the range.
  filter.Update(ValueRangeChangedFilterDescription<uint64_t>(40, bounds, 5));
  EXPECT_FALSE(filter.ShouldPrint());
  // The lower limit still has to be reachable: 0 counts as leaving the range although 1 minus the
  // margin is below anything an unsigned value can hold.
  filter.Update(ValueRangeChangedFilterDescription<uint64_t>(0, bounds, 5));
  EXPECT_TRUE(filter.ShouldPrint());
}

TEST(LogFilterTest, WrongKindOfDescriptionIsIgnored) {
  ThrotterFilter throttle;
  throttle.Update(ValueRangeChangedFilterDescription<uint64_t>(1));
  // No description it understands has arrived, so there is nothing to print for.
  EXPECT_FALSE(throttle.ShouldPrint());
  ValueRangeChangedFilter<uint64_t> value;
  value.Update(ValueRangeChangedFilterDescription<uint64_t>(1));
  value.Update(ThrotterFilterDescription(10));
  // The same template with another value type is a different kind too, and must not be read as a
  // uint64_t.
  value.Update(ValueRangeChangedFilterDescription<double>(3.0));
  EXPECT_TRUE(value.ShouldPrint());  // still its first line
}

TEST(LogFilterRegistryTest, ConcurrentSitesStayConsistent) {
  LogFilterRegistry registry;
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  // One slot per thread, so the counts need no lock; they are read only after the joins. The
  // element type is int because vector<bool> packs neighbouring slots into shared words.
  std::vector<int> printed(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // |t| is captured by value, as the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        // The shared site sees the same value from everyone: it prints once.
        printed[t] += registry.UpdateAndShouldPrint("shared", "", Values({42}));
        // Sites of their own, with a new value each time, make the threads change the registry
        // while others look up the shared site.
        registry.UpdateAndShouldPrint("own" + std::to_string(t), "",
                                      Values({static_cast<uint64_t>(i)}));
      }
    });
  }
  for (auto& th : threads)
    th.join();
  int total = 0;
  for (int p : printed)
    total += p;
  // Which thread prints the shared line is up to scheduling, so only the sum is fixed.
  EXPECT_EQ(1, total);
}

}  // namespace
}  // namespace nuvela
