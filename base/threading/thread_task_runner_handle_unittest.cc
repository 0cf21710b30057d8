/*
 * Checks that one ThreadTaskRunnerHandle makes both the thread and the sequenced lookup answer
 * with its runner, on its own thread and for its own lifetime only. The plain tests compare the
 * getters before, during and after a handle's scope. The death tests cover a lookup without a
 * handle and a second handle on a thread, both of which must stop the process.
 */
#include "base/threading/thread_task_runner_handle.h"

#include <thread>

#include "base/test/test_mock_time_task_runner.h"
#include "base/threading/sequenced_task_runner_handle.h"
#include "gtest/gtest.h"

namespace base {
namespace {

TEST(ThreadTaskRunnerHandleTest, InstallsBothHandlesForItsLifetime) {
  auto runner = MakeRefCounted<TestMockTimeTaskRunner>();
  EXPECT_FALSE(ThreadTaskRunnerHandle::IsSet());
  EXPECT_FALSE(SequencedTaskRunnerHandle::IsSet());
  {
    ThreadTaskRunnerHandle handle(runner);
    EXPECT_TRUE(ThreadTaskRunnerHandle::IsSet());
    EXPECT_TRUE(SequencedTaskRunnerHandle::IsSet());
    EXPECT_EQ(runner.get(), ThreadTaskRunnerHandle::Get().get());
    EXPECT_EQ(runner.get(), SequencedTaskRunnerHandle::Get().get());
    // The handle holds its own reference.
    EXPECT_EQ(3, runner->GetRefCount());
  }
  EXPECT_FALSE(ThreadTaskRunnerHandle::IsSet());
  EXPECT_FALSE(SequencedTaskRunnerHandle::IsSet());
  // The count drops from 3 to 1: the handle's own reference and that of its
  // SequencedTaskRunnerHandle are both released.
  EXPECT_TRUE(runner->HasOneRef());
}

TEST(ThreadTaskRunnerHandleTest, SequencedHandleAloneIsNotAThreadHandle) {
  auto runner = MakeRefCounted<TestMockTimeTaskRunner>();
  SequencedTaskRunnerHandle handle(runner);
  EXPECT_TRUE(SequencedTaskRunnerHandle::IsSet());
  EXPECT_FALSE(ThreadTaskRunnerHandle::IsSet());
  EXPECT_EQ(runner.get(), SequencedTaskRunnerHandle::Get().get());
}

TEST(ThreadTaskRunnerHandleTest, HandlesArePerThread) {
  auto runner = MakeRefCounted<TestMockTimeTaskRunner>();
  ThreadTaskRunnerHandle handle(runner);
  // Starts as true, so the test fails if the lambda does not run.
  bool other_thread_sees_handle = true;
  std::thread([&] {
    other_thread_sees_handle =
        ThreadTaskRunnerHandle::IsSet() || SequencedTaskRunnerHandle::IsSet();
  }).join();
  EXPECT_FALSE(other_thread_sees_handle);
}

TEST(ThreadTaskRunnerHandleTest, ReplacedAfterDestruction) {
  auto first = MakeRefCounted<TestMockTimeTaskRunner>();
  auto second = MakeRefCounted<TestMockTimeTaskRunner>();
  auto handle = std::make_unique<ThreadTaskRunnerHandle>(first);
  // The old handle goes first: assigning a new one directly would construct it while the old one
  // is still installed, and its constructor would stop the process.
  handle.reset();
  handle = std::make_unique<ThreadTaskRunnerHandle>(second);
  EXPECT_EQ(second.get(), ThreadTaskRunnerHandle::Get().get());
  EXPECT_EQ(second.get(), SequencedTaskRunnerHandle::Get().get());
}

class ThreadTaskRunnerHandleDeathTest : public testing::Test {
 protected:
  ThreadTaskRunnerHandleDeathTest() {
    // The threadsafe style runs the death test in a freshly executed copy of the test binary
    // instead of a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  RefPtr<TestMockTimeTaskRunner> runner_ =
      MakeRefCounted<TestMockTimeTaskRunner>();
};

TEST_F(ThreadTaskRunnerHandleDeathTest, GetWithoutHandleStops) {
  EXPECT_DEATH(ThreadTaskRunnerHandle::Get(), "no ThreadTaskRunnerHandle");
  EXPECT_DEATH(SequencedTaskRunnerHandle::Get(),
               "no SequencedTaskRunnerHandle");
}

TEST_F(ThreadTaskRunnerHandleDeathTest, SecondHandleOnAThreadStops) {
  ThreadTaskRunnerHandle handle(runner_);
  EXPECT_DEATH(ThreadTaskRunnerHandle second(runner_), "already has");
  EXPECT_DEATH(SequencedTaskRunnerHandle second(runner_), "already has");
}

}  // namespace
}  // namespace base
