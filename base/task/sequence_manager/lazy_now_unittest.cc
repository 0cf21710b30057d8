/*
 * Checks that LazyNow reads its clock at most once, using a fake clock that counts its reads and
 * moves forward on each.
 */
#include "base/task/sequence_manager/lazy_now.h"

#include <utility>

#include "base/time/tick_clock.h"
#include "gtest/gtest.h"

namespace base {
namespace sequence_manager {
namespace {

class CountingClock : public TickClock {
 public:
  // Each read returns a time 10 us later, so a second read shows up as a changed value as well as
  // a higher count.
  TimeTicks NowTicks() const override {
    ++reads;
    now += TimeDelta::FromMicroseconds(10);
    return now;
  }
  int64_t NowMilliseconds() const override {
    return NowTicks().ToInternalValue() / 1000;
  }
  mutable int reads = 0;
  mutable TimeTicks now;
};

TEST(LazyNowTest, ReadsItsClockOnceAtFirstUse) {
  CountingClock clock;
  LazyNow lazy_now(&clock);
  EXPECT_EQ(0, clock.reads);
  EXPECT_FALSE(lazy_now.has_value());
  const TimeTicks first = lazy_now.Now();
  EXPECT_EQ(first, lazy_now.Now());
  EXPECT_EQ(1, clock.reads);
  EXPECT_TRUE(lazy_now.has_value());
}

TEST(LazyNowTest, KnownTimeNeedsNoClock) {
  const TimeTicks t = TimeTicks() + TimeDelta::FromSeconds(3);
  LazyNow lazy_now(t);
  EXPECT_TRUE(lazy_now.has_value());
  EXPECT_EQ(t, lazy_now.Now());
}

TEST(LazyNowTest, MoveKeepsTheReadingOrTheClock) {
  CountingClock clock;
  LazyNow unread(&clock);
  LazyNow moved_unread(std::move(unread));
  const TimeTicks t = moved_unread.Now();
  EXPECT_EQ(1, clock.reads);

  // The clock stands at 10 us here; a move that lost the cached reading would read it again and
  // give 20 us.
  LazyNow moved_read(std::move(moved_unread));
  EXPECT_EQ(t, moved_read.Now());
  EXPECT_EQ(1, clock.reads);
}

}  // namespace
}  // namespace sequence_manager
}  // namespace base
