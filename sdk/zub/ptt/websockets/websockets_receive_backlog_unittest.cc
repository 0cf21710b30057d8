#include "sdk/zub/ptt/websockets/websockets_receive_backlog.h"

#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "base/time/time.h"
#include "gtest/gtest.h"

namespace nuvela {
namespace {

constexpr size_t kOverhead = WebsocketsReceiveBacklog::kMessageOverheadBytes;

// Charges of |sizes| taken in order, then given back in order: where the
// reader must wait, and how often it is told that room is free again.
TEST(WebsocketsReceiveBacklogTest, WaitsAboveTheLimitAndSaysWhenRoomIsBack) {
  struct Case {
    const char* name;
    size_t limit;
    std::vector<size_t> sizes;
    std::vector<bool> over_after_add;  // after each charge
    int room_calls;                    // while all are given back
  };
  const Case cases[] = {
      {"never above", 4096, {1000, 1000}, {false, false}, 0},
      {"exactly at the limit", 2 * (1000 + kOverhead), {1000, 1000},
       {false, false}, 0},
      {"one byte above", 2 * (1000 + kOverhead) - 1, {1000, 1000},
       {false, true}, 1},
      {"a message larger than the limit", 100, {1000}, {true}, 1},
      {"three of two", 2 * (1000 + kOverhead), {1000, 1000, 1000},
       {false, false, true}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto backlog = std::make_shared<WebsocketsReceiveBacklog>(c.limit);
    int room_calls = 0;
    backlog->SetRoomCallback([&] { ++room_calls; });
    std::vector<WebsocketsReceiveBacklog::Charge> charges;
    size_t total = 0;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      charges.emplace_back(backlog, c.sizes[i]);
      total += c.sizes[i] + kOverhead;
      EXPECT_EQ(total, backlog->held());
      EXPECT_EQ(c.over_after_add[i], backlog->over_limit()) << i;
    }
    EXPECT_EQ(total, backlog->peak());
    for (auto& charge : charges)
      charge = WebsocketsReceiveBacklog::Charge();
    EXPECT_EQ(0u, backlog->held());
    EXPECT_FALSE(backlog->over_limit());
    EXPECT_EQ(c.room_calls, room_calls);
    EXPECT_EQ(total, backlog->peak());
  }
}

TEST(WebsocketsReceiveBacklogTest, AMovedChargeGivesItsBytesBackOnce) {
  auto backlog = std::make_shared<WebsocketsReceiveBacklog>(1);
  int room_calls = 0;
  backlog->SetRoomCallback([&] { ++room_calls; });
  {
    WebsocketsReceiveBacklog::Charge first(backlog, 10);
    WebsocketsReceiveBacklog::Charge second(std::move(first));
    EXPECT_EQ(10 + kOverhead, backlog->held());
    WebsocketsReceiveBacklog::Charge third;
    third = std::move(second);
    EXPECT_EQ(10 + kOverhead, backlog->held());
  }
  EXPECT_EQ(0u, backlog->held());
  EXPECT_EQ(1, room_calls);
  // A charge without a backlog holds nothing.
  WebsocketsReceiveBacklog::Charge none(nullptr, 10);
}

// The time room came back is the monotonic clock's at the release that
// brought it, read around it; releases that leave the backlog above its
// limit, or that find it within, do not move it.
TEST(WebsocketsReceiveBacklogTest, SaysWhenRoomLastCameBack) {
  auto backlog =
      std::make_shared<WebsocketsReceiveBacklog>(2 * (10 + kOverhead));
  EXPECT_EQ(0, backlog->last_room_ms());
  std::vector<WebsocketsReceiveBacklog::Charge> charges;
  for (int i = 0; i < 4; ++i)
    charges.emplace_back(backlog, 10);
  charges[0] = WebsocketsReceiveBacklog::Charge();  // still above
  EXPECT_EQ(0, backlog->last_room_ms());
  const int64_t before = base::TimeTicks::NowMilliseconds();
  charges[1] = WebsocketsReceiveBacklog::Charge();  // back at the limit
  const int64_t after = base::TimeTicks::NowMilliseconds();
  const int64_t room = backlog->last_room_ms();
  EXPECT_GE(room, before);
  EXPECT_LE(room, after);
  charges[2] = WebsocketsReceiveBacklog::Charge();  // already within
  EXPECT_EQ(room, backlog->last_room_ms());
}


// How long the reader waited for the receiver: from the backlog going over
// its limit until the reader reads again, or until there is room when it had
// not stopped yet; a reader that stops with room already there waits from
// its stop. Over the order of room, stop and resume and the number of
// readers, each step some milliseconds apart: every gap the reader waited
// through counts, bracketed by the clock read around the steps.
TEST(WebsocketsReceiveBacklogTest, CountsTheReaderWaitUntilItReadsAgain) {
  enum Step { kOver, kRoom, kStop, kResume };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"room before the reader stopped", {kOver, kRoom}},
      {"stopped, then room, then reading", {kOver, kStop, kRoom, kResume}},
      {"stopped after room came", {kOver, kRoom, kStop, kResume}},
      {"a second reader not ended yet",
       {kOver, kStop, kStop, kRoom, kResume, kResume}},
      {"over again before reading",
       {kOver, kStop, kRoom, kOver, kResume, kRoom}},
  };
  constexpr int64_t kGapMs = 15;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto backlog = std::make_shared<WebsocketsReceiveBacklog>(10 + kOverhead);
    std::vector<WebsocketsReceiveBacklog::Charge> charges;
    charges.emplace_back(backlog, 10);  // at the limit
    int stopped = 0;
    int64_t low = 0;
    int64_t high = 0;
    int64_t before_last = 0;
    int64_t after_last = 0;
    bool waited = false;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const int64_t before = base::TimeTicks::NowMilliseconds();
      switch (c.steps[i]) {
        case kOver:
          charges.emplace_back(backlog, 10);
          break;
        case kRoom:
          charges.pop_back();
          break;
        case kStop:
          ++stopped;
          backlog->ReaderStopped();
          break;
        case kResume:
          --stopped;
          backlog->ReaderResumed();
          break;
      }
      const int64_t after = base::TimeTicks::NowMilliseconds();
      // The gap before this step counted when the reader waited through it.
      if (i > 0 && waited) {
        low += before - after_last;
        high += after - before_last;
      }
      waited = charges.size() > 1 || stopped > 0;
      EXPECT_EQ(waited, backlog->reader_waits()) << i;
      before_last = before;
      after_last = after;
      std::this_thread::sleep_for(std::chrono::milliseconds(kGapMs));
    }
    ASSERT_FALSE(waited);
    const int64_t total = backlog->reader_waited_ms();
    EXPECT_GE(total, low);
    EXPECT_LE(total, high);
    // And no more once the wait is over.
    EXPECT_EQ(total, backlog->reader_waited_ms());
  }
}

}  // namespace
}  // namespace nuvela
