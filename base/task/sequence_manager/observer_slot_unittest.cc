#include "base/task/sequence_manager/observer_slot.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace sequence_manager {
namespace internal {
namespace {

struct CountingObserver {
  std::atomic<int> calls{0};
  // Set once the owner has replaced this observer; a call that sees it came
  // too late.
  std::atomic<bool> retired{false};
  std::atomic<int> late_calls{0};

  void OnCall() {
    if (retired.load())
      late_calls.fetch_add(1);
    // Widens the window in which a replacement could overtake the call.
    for (int i = 0; i < 50; ++i)
      std::atomic_signal_fence(std::memory_order_seq_cst);
    calls.fetch_add(1);
    if (retired.load())
      late_calls.fetch_add(1);
  }
};

TEST(ObserverSlotTest, NotifiesTheObserverSetAndNothingWhenNoneIs) {
  ObserverSlot<CountingObserver> slot;
  CountingObserver observer;
  int seen = 0;
  slot.Notify([&](CountingObserver*) { ++seen; });
  EXPECT_EQ(seen, 0);
  EXPECT_FALSE(slot.is_set());

  slot.Set(&observer);
  EXPECT_TRUE(slot.is_set());
  std::thread([&] {
    slot.Notify([](CountingObserver* o) { o->OnCall(); });
  }).join();
  EXPECT_EQ(observer.calls.load(), 1);

  slot.Set(nullptr);
  EXPECT_FALSE(slot.is_set());
  std::thread([&] {
    slot.Notify([](CountingObserver* o) { o->OnCall(); });
  }).join();
  EXPECT_EQ(observer.calls.load(), 1);
}

// Threads notify without pause while the owner swaps observers and destroys
// each one as soon as Set returned: no call may reach a replaced observer
// (AddressSanitizer also reports a call into a destroyed one).
TEST(ObserverSlotTest, NoCallReachesAReplacedObserver) {
  constexpr int kNotifiers = 4;
  constexpr int kSwaps = 300;
  ObserverSlot<CountingObserver> slot;
  std::atomic<bool> stop{false};
  std::atomic<int> late_calls{0};
  std::vector<std::thread> notifiers;
  for (int i = 0; i < kNotifiers; ++i) {
    notifiers.emplace_back([&] {
      while (!stop.load()) {
        slot.Notify([](CountingObserver* o) { o->OnCall(); });
      }
    });
  }
  int64_t calls = 0;
  auto current = std::make_unique<CountingObserver>();
  slot.Set(current.get());
  for (int swap = 0; swap < kSwaps; ++swap) {
    // Waits until the notifiers reached the current observer, so that every
    // swap races with calls in flight.
    while (current->calls.load() < 3)
      std::this_thread::yield();
    auto next = std::make_unique<CountingObserver>();
    slot.Set(next.get());
    current->retired.store(true);
    late_calls.fetch_add(current->late_calls.load());
    calls += current->calls.load();
    current = std::move(next);
  }
  slot.Set(nullptr);
  stop.store(true);
  for (std::thread& thread : notifiers)
    thread.join();
  EXPECT_EQ(late_calls.load(), 0);
  EXPECT_GE(calls, 3 * kSwaps);
}

}  // namespace
}  // namespace internal
}  // namespace sequence_manager
}  // namespace base
