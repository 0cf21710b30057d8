#include "base/task/sequence_manager/operations_controller.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/synchronization/waitable_event.h"
#include "gtest/gtest.h"

namespace base {
namespace sequence_manager {
namespace internal {
namespace {

TEST(OperationsControllerTest, RefusesUntilStartedThenReportsEarlyAttempts) {
  OperationsController controller;
  EXPECT_FALSE(controller.TryBeginOperation());
  EXPECT_FALSE(controller.TryBeginOperation());
  EXPECT_TRUE(controller.StartAcceptingOperations());
  {
    auto token = controller.TryBeginOperation();
    EXPECT_TRUE(token);
  }
  // The forgotten attempts do not hold up shutdown.
  controller.ShutdownAndWaitForZeroOperations();
  EXPECT_FALSE(controller.TryBeginOperation());
}

TEST(OperationsControllerTest, StartWithoutEarlyAttemptsReturnsFalse) {
  OperationsController controller;
  EXPECT_FALSE(controller.StartAcceptingOperations());
  EXPECT_TRUE(controller.TryBeginOperation());
}

TEST(OperationsControllerTest, ShutdownBeforeStartForgetsAttempts) {
  OperationsController controller;
  EXPECT_FALSE(controller.TryBeginOperation());
  controller.ShutdownAndWaitForZeroOperations();  // returns at once
  EXPECT_FALSE(controller.StartAcceptingOperations());
  EXPECT_FALSE(controller.TryBeginOperation());
  controller.ShutdownAndWaitForZeroOperations();
}

TEST(OperationsControllerTest, SecondShutdownReturnsAtOnce) {
  OperationsController controller;
  controller.StartAcceptingOperations();
  controller.ShutdownAndWaitForZeroOperations();
  controller.ShutdownAndWaitForZeroOperations();
  EXPECT_FALSE(controller.TryBeginOperation());
}

TEST(OperationsControllerTest, MovedTokenEndsOnce) {
  OperationsController controller;
  controller.StartAcceptingOperations();
  auto a = controller.TryBeginOperation();
  auto b = std::move(a);
  EXPECT_FALSE(a);
  EXPECT_TRUE(b);
  auto c = controller.TryBeginOperation();
  c = std::move(b);  // ends c's own operation
  b = OperationsController::OperationToken(std::move(c));
  std::atomic<bool> shut_down{false};
  std::thread shutdown([&] {
    controller.ShutdownAndWaitForZeroOperations();
    shut_down = true;
  });
  // One operation is still in flight: |b|.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(shut_down.load());
  { auto end = std::move(b); }
  shutdown.join();
  EXPECT_TRUE(shut_down.load());
}

TEST(OperationsControllerTest, ShutdownWaitsForBothOperationsInFlight) {
  OperationsController controller;
  controller.StartAcceptingOperations();
  auto first = controller.TryBeginOperation();
  auto second = controller.TryBeginOperation();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);

  std::atomic<int> ended{0};
  std::atomic<int> ended_seen_by_shutdown{-1};
  std::thread shutdown([&] {
    controller.ShutdownAndWaitForZeroOperations();
    ended_seen_by_shutdown = ended.load();
  });
  // New operations are refused once shutdown started, while the old ones
  // are still in flight.
  while (controller.TryBeginOperation()) {
  }
  ++ended;
  first = OperationsController::OperationToken(std::move(second));
  ++ended;
  { auto last = std::move(first); }
  shutdown.join();
  EXPECT_EQ(2, ended_seen_by_shutdown.load());
  EXPECT_FALSE(controller.TryBeginOperation());
}

// Posters race the start and the shutdown of a queue. Admitted operations
// write into the queue's storage, which the owner frees right after the
// shutdown returns: an operation admitted or still running after that is a
// use-after-free (ASan) or a data race (TSan).
TEST(OperationsControllerTest, RacingPostersStartAndShutdown) {
  constexpr int kPosters = 6;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    OperationsController controller;
    std::mutex mutex;
    auto* items = new std::vector<int>;
    std::atomic<int> attempts{0};
    std::atomic<int> admitted{0};
    std::atomic<bool> stop{false};

    std::vector<std::thread> posters;
    for (int t = 0; t < kPosters; ++t) {
      posters.emplace_back([&, t] {
        while (!stop.load()) {
          auto token = controller.TryBeginOperation();
          ++attempts;
          if (!token)
            continue;
          ++admitted;
          std::lock_guard<std::mutex> hold(mutex);
          items->push_back(t);
        }
      });
    }
    // Posts were attempted (and refused) before the start.
    while (attempts.load() < kPosters) {
    }
    EXPECT_TRUE(controller.StartAcceptingOperations());
    while (admitted.load() < 100) {
    }

    controller.ShutdownAndWaitForZeroOperations();
    const size_t stored = items->size();  // no lock: nobody may be inside
    delete items;
    items = nullptr;
    const int admitted_at_shutdown = admitted.load();
    EXPECT_EQ(static_cast<size_t>(admitted_at_shutdown), stored);

    // Keep posting for a while after the shutdown: nothing is admitted.
    const int attempts_at_shutdown = attempts.load();
    while (attempts.load() < attempts_at_shutdown + 1000) {
    }
    stop = true;
    for (auto& poster : posters)
      poster.join();
    EXPECT_EQ(admitted_at_shutdown, admitted.load());
  }
}

}  // namespace
}  // namespace internal
}  // namespace sequence_manager
}  // namespace base
