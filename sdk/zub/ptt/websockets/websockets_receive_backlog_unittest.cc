#include "sdk/zub/ptt/websockets/websockets_receive_backlog.h"

#include <memory>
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

}  // namespace
}  // namespace nuvela
