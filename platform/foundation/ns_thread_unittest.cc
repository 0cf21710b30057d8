/*
 * Checks the priority mapping, refusals, the policy reset, the per-thread objects and detaching
 * against the running kernel. Priority tests use short-lived threads, because an unprivileged
 * thread that has raised its nice value may be unable to lower it again and would carry it into
 * later tests.
 */
#include "platform/foundation/ns_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "platform/mach/thread_policy.h"
#include "platform/pthread/pthread_np.h"

namespace {

int CurrentNice() {
  return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
}

TEST(NSThreadTest, PrioritiesMapToNiceValues) {
  // -3.0 is clamped to 0.0 and so gives nice 10; 7.0 is clamped to 1.0 and gives -10. |stored| is
  // the clamped priority.
  const struct {
    double priority;
    bool needs_privilege;
    int nice;
    double stored;
  } kCases[] = {
      {0.5, false, 0, 0.5},   {0.0, false, 10, 0.0},  {0.25, false, 5, 0.25},
      {0.49, false, 0, 0.49}, {-3.0, false, 10, 0.0}, {0.75, true, -5, 0.75},
      {1.0, true, -10, 1.0},  {7.0, true, -10, 1.0},
  };
  for (const auto& test_case : kCases) {
    SCOPED_TRACE(test_case.priority);
    bool accepted = false;
    int nice = 100;
    double stored = -1;
    std::thread([&] {
      accepted = NSThread::currentThread()->setThreadPriority(
          test_case.priority);
      nice = CurrentNice();
      stored = NSThread::currentThread()->threadPriority();
    }).join();
    // Only a refusal is excused; a privileged case that was accepted must still match.
    if (!accepted && test_case.needs_privilege)
      continue;
    EXPECT_TRUE(accepted);
    EXPECT_EQ(nice, test_case.nice);
    EXPECT_EQ(stored, test_case.stored);
  }
}

TEST(NSThreadTest, RefusedPriorityKeepsThePrevious) {
  std::thread([] {
    NSThread* thread = NSThread::currentThread();
    ASSERT_TRUE(thread->setThreadPriority(0.0));
    // NaN is turned down before any system call, so the nice value must survive as well.
    EXPECT_FALSE(thread->setThreadPriority(std::nan("")));
    EXPECT_EQ(thread->threadPriority(), 0.0);
    EXPECT_EQ(CurrentNice(), 10);
  }).join();
}

TEST(NSThreadTest, SettingAPriorityLeavesAnInheritedRealTimePolicy) {
  sched_param param = {};
  param.sched_priority = 1;
  bool realtime = false;
  int inner_policy = -1;
  std::thread([&] {
    realtime = pthread_setschedparam(pthread_self(), SCHED_RR, &param) == 0;
    // A thread made with default attributes inherits its creator's policy, so this one starts as
    // SCHED_RR if the outer call worked.
    std::thread([&] {
      NSThread::currentThread()->setThreadPriority(0.5);
      sched_param inner_param = {};
      pthread_getschedparam(pthread_self(), &inner_policy, &inner_param);
    }).join();
  }).join();
  if (!realtime)
    GTEST_SKIP() << "needs CAP_SYS_NICE";
  EXPECT_EQ(inner_policy, SCHED_OTHER);
}

TEST(NSThreadTest, EachThreadHasItsOwnObjectAndDictionary) {
  NSThread* main_thread = NSThread::currentThread();
  main_thread->threadDictionary()["key"] = 7;
  NSThread* other = nullptr;
  // Starts at 1 so that the 0 expected below must come from the new thread.
  size_t other_entries = 1;
  std::thread([&] {
    other = NSThread::currentThread();
    other_entries = other->threadDictionary().size();
    other->threadDictionary()["key"] = 8;
    EXPECT_EQ(NSThread::currentThread(), other);
  }).join();
  EXPECT_NE(other, main_thread);
  EXPECT_EQ(other_entries, 0u);
  EXPECT_EQ(main_thread->threadDictionary()["key"], 7);
  // The main thread's dictionary outlives this test, so the entry is taken out again.
  main_thread->threadDictionary().erase("key");
}

void Record(void* target, void* argument) {
  *static_cast<void**>(target) = argument;
  // Set after the argument is stored, so a thread that sees the flag also sees the argument.
  static_cast<std::atomic<bool>*>(argument)->store(true);
}

TEST(NSThreadTest, DetachingAThreadMakesTheProcessMultiThreaded) {
  std::atomic<bool> ran{false};
  void* seen_argument = nullptr;
  NSThread::detachNewThreadSelector(&Record, &seen_argument, &ran);
  EXPECT_TRUE(NSThread::isMultiThreaded());
  // A detached thread cannot be joined, and it writes into this stack frame, so the test must wait
  // before it returns.
  while (!ran.load())
    std::this_thread::yield();
  EXPECT_EQ(seen_argument, &ran);
}

}  // namespace
