#include "base/sequence_checker.h"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(SequenceCheckerTest, FirstThreadToAskOwnsIt) {
  SequenceChecker checker;
  std::promise<bool> owner_first;
  std::promise<void> finish;
  // The owner stays alive while the others ask: a finished thread's handle
  // may be reused by the next thread.
  std::thread owner([&] {
    owner_first.set_value(checker.CalledOnValidSequence());
    finish.get_future().wait();
    EXPECT_TRUE(checker.CalledOnValidSequence());
  });
  EXPECT_TRUE(owner_first.get_future().get());
  EXPECT_FALSE(checker.CalledOnValidSequence());
  bool other = true;
  std::thread([&] { other = checker.CalledOnValidSequence(); }).join();
  EXPECT_FALSE(other);
  finish.set_value();
  owner.join();
}

TEST(SequenceCheckerTest, ConstructionDoesNotBind) {
  SequenceChecker* checker = nullptr;
  std::thread([&] { checker = new SequenceChecker; }).join();
  EXPECT_TRUE(checker->CalledOnValidSequence());
  EXPECT_TRUE(checker->CalledOnValidSequence());
  delete checker;
}

TEST(SequenceCheckerTest, RacingThreadsAgreeOnOneOwner) {
  for (int round = 0; round < 20; ++round) {
    SequenceChecker checker;
    std::atomic<int> owners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        const bool first = checker.CalledOnValidSequence();
        // Asking again on the same thread gives the same answer.
        EXPECT_EQ(first, checker.CalledOnValidSequence());
        if (first)
          ++owners;
      });
    }
    for (auto& thread : threads)
      thread.join();
    EXPECT_EQ(1, owners.load());
  }
}

}  // namespace
}  // namespace base
