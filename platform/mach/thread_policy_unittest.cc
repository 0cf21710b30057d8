/*
 * Checks the policies by setting them on short-lived threads, then comparing either the scheduling
 * pthread reports or what thread_policy_get returns. A fresh thread starts with no recorded
 * policy, so cases do not affect one another. Real-time scheduling depends on privilege, so tests
 * skip, stop early, drop the capability or force a refusal, according to what they need to prove.
 */
#include "platform/mach/thread_policy.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "platform/pthread/pthread_np.h"

namespace {

// The -1 defaults match no expected result, so a case that never stored its scheduling would fail.
struct LinuxScheduling {
  int policy = -1;
  int priority = -1;
};

// Asks pthread rather than thread_policy_get, so the scheduling is checked independently of the
// recorded policies.
LinuxScheduling CurrentLinuxScheduling() {
  LinuxScheduling result;
  sched_param param = {};
  pthread_getschedparam(pthread_self(), &result.policy, &param);
  result.priority = param.sched_priority;
  return result;
}

// Gives the port of whichever thread runs it, so the helpers below must be called on the thread
// under test.
thread_act_t Self() {
  return pthread_mach_thread_np(pthread_self());
}

kern_return_t SetExtended(bool timeshare) {
  thread_extended_policy_data_t policy = {timeshare};
  return thread_policy_set(Self(), THREAD_EXTENDED_POLICY,
                           reinterpret_cast<thread_policy_t>(&policy),
                           THREAD_EXTENDED_POLICY_COUNT);
}

kern_return_t SetImportance(integer_t importance) {
  thread_precedence_policy_data_t policy = {importance};
  return thread_policy_set(Self(), THREAD_PRECEDENCE_POLICY,
                           reinterpret_cast<thread_policy_t>(&policy),
                           THREAD_PRECEDENCE_POLICY_COUNT);
}

kern_return_t SetTimeConstraint(thread_time_constraint_policy_data_t policy) {
  return thread_policy_set(Self(), THREAD_TIME_CONSTRAINT_POLICY,
                           reinterpret_cast<thread_policy_t>(&policy),
                           THREAD_TIME_CONSTRAINT_POLICY_COUNT);
}

bool HasEffectiveCapSysNice() {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 of the capability interface spreads the bits over two 32-bit elements, and
  // CAP_TO_INDEX picks the right one. Pid 0 in the header means the calling thread.
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0)
    return false;
  return data[CAP_TO_INDEX(CAP_SYS_NICE)].effective & CAP_TO_MASK(CAP_SYS_NICE);
}

// Capabilities are per thread on Linux, so this affects the caller only.
bool DropEffectiveCapSysNice() {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0)
    return false;
  // The current sets were read first so that writing them back changes this one bit and keeps the
  // others.
  data[CAP_TO_INDEX(CAP_SYS_NICE)].effective &= ~CAP_TO_MASK(CAP_SYS_NICE);
  return syscall(SYS_capset, &header, data) == 0;
}

// Runs |work| on a fresh thread so that the test's own thread keeps its
// scheduling.
void OnNewThread(const std::function<void()>& work) {
  // Joining before returning lets the work capture the caller's locals by reference.
  std::thread(work).join();
}

TEST(ThreadPolicyTest, PoliciesMapToLinuxScheduling) {
  if (!HasEffectiveCapSysNice())
    GTEST_SKIP() << "needs CAP_SYS_NICE";
  const thread_time_constraint_policy_data_t kAudio = {69600, 52200, 59160, 0};
  const struct {
    const char* steps;
    std::function<void()> apply;
    LinuxScheduling expected;
  } kCases[] = {
      {"time sharing off", [] { EXPECT_EQ(SetExtended(false), KERN_SUCCESS); },
       {SCHED_RR, 1}},
      {"off, importance 63",
       [] {
         EXPECT_EQ(SetExtended(false), KERN_SUCCESS);
         // Already out of time sharing, the thread is rescheduled at once: 1 + 63 * 6 / 63 = 7.
         EXPECT_EQ(SetImportance(63), KERN_SUCCESS);
       },
       {SCHED_RR, 7}},
      {"importance 30, then off",
       [] {
         // Only recorded at this point; the next step applies it as 1 + 30 * 6 / 63 = 3 in integer
         // arithmetic.
         EXPECT_EQ(SetImportance(30), KERN_SUCCESS);
         EXPECT_EQ(SetExtended(false), KERN_SUCCESS);
       },
       {SCHED_RR, 3}},
      {"importance alone", [] { EXPECT_EQ(SetImportance(63), KERN_SUCCESS); },
       {SCHED_OTHER, 0}},
      {"time constraint",
       [&] { EXPECT_EQ(SetTimeConstraint(kAudio), KERN_SUCCESS); },
       {SCHED_RR, 8}},
      {"constraint, then time sharing on",
       [&] {
         EXPECT_EQ(SetTimeConstraint(kAudio), KERN_SUCCESS);
         // Turning time sharing on must also end the time constraint, which brings the priority
         // from 8 back to 0.
         EXPECT_EQ(SetExtended(true), KERN_SUCCESS);
       },
       {SCHED_OTHER, 0}},
  };
  for (const auto& test_case : kCases) {
    SCOPED_TRACE(test_case.steps);
    LinuxScheduling seen;
    OnNewThread([&] {
      test_case.apply();
      // Read on the worker while it still exists; the comparison waits until the join has made the
      // result visible here.
      seen = CurrentLinuxScheduling();
    });
    EXPECT_EQ(seen.policy, test_case.expected.policy);
    EXPECT_EQ(seen.priority, test_case.expected.priority);
  }
}

TEST(ThreadPolicyTest, ReadsBackWhatTheThreadSet) {
  OnNewThread([] {
    thread_time_constraint_policy_data_t policy = {};
    mach_msg_type_number_t count = THREAD_TIME_CONSTRAINT_POLICY_COUNT;
    boolean_t get_default = false;
    ASSERT_EQ(thread_policy_get(Self(), THREAD_TIME_CONSTRAINT_POLICY,
                                reinterpret_cast<thread_policy_t>(&policy),
                                &count, &get_default),
              KERN_SUCCESS);
    EXPECT_TRUE(get_default);
    // The buffer started zeroed, so a true value shows that the default was really written.
    EXPECT_TRUE(policy.preemptible);

    if (SetTimeConstraint({100, 20, 50, 0}) != KERN_SUCCESS)
      return;  // refused without privilege; nothing recorded
    // The first call set this to true; left so, the next call would return the default instead of
    // the recorded policy.
    get_default = false;
    ASSERT_EQ(thread_policy_get(Self(), THREAD_TIME_CONSTRAINT_POLICY,
                                reinterpret_cast<thread_policy_t>(&policy),
                                &count, &get_default),
              KERN_SUCCESS);
    EXPECT_FALSE(get_default);
    EXPECT_EQ(policy.period, 100u);
    EXPECT_EQ(policy.computation, 20u);
    EXPECT_EQ(policy.constraint, 50u);
    EXPECT_FALSE(policy.preemptible);
    EXPECT_EQ(count, THREAD_TIME_CONSTRAINT_POLICY_COUNT);

    // Asking for the default wins over a recorded policy, so the period comes back as 0 and not
    // 100.
    get_default = true;
    ASSERT_EQ(thread_policy_get(Self(), THREAD_TIME_CONSTRAINT_POLICY,
                                reinterpret_cast<thread_policy_t>(&policy),
                                &count, &get_default),
              KERN_SUCCESS);
    EXPECT_EQ(policy.period, 0u);
  });
}

TEST(ThreadPolicyTest, BadRequestsAreRefused) {
  OnNewThread([] {
    thread_extended_policy_data_t extended = {0};
    // A computation of 60 exceeds the constraint of 50, while the short-count case fails earlier,
    // with 2 integers given where 4 are needed.
    thread_time_constraint_policy_data_t constraint = {100, 60, 50, 0};
    const thread_act_t self = Self();
    const struct {
      const char* what;
      thread_act_t thread;
      thread_policy_flavor_t flavor;
      void* info;
      mach_msg_type_number_t count;
    } kCases[] = {
        {"another thread", self + 1, THREAD_EXTENDED_POLICY, &extended,
         THREAD_EXTENDED_POLICY_COUNT},
        {"no thread", MACH_PORT_NULL, THREAD_EXTENDED_POLICY, &extended,
         THREAD_EXTENDED_POLICY_COUNT},
        {"unknown flavour", self, 99, &extended, THREAD_EXTENDED_POLICY_COUNT},
        {"short count", self, THREAD_TIME_CONSTRAINT_POLICY, &constraint, 2},
        {"null policy", self, THREAD_EXTENDED_POLICY, nullptr,
         THREAD_EXTENDED_POLICY_COUNT},
        {"computation past constraint", self, THREAD_TIME_CONSTRAINT_POLICY,
         &constraint, THREAD_TIME_CONSTRAINT_POLICY_COUNT},
    };
    for (const auto& test_case : kCases) {
      SCOPED_TRACE(test_case.what);
      EXPECT_EQ(thread_policy_set(test_case.thread, test_case.flavor,
                                  static_cast<thread_policy_t>(test_case.info),
                                  test_case.count),
                KERN_INVALID_ARGUMENT);
    }
    // Each request above is rejected before any scheduling call, so the thread keeps the policy it
    // started with.
    EXPECT_EQ(CurrentLinuxScheduling().policy, SCHED_OTHER);
  });
}

TEST(ThreadPolicyTest, WithoutPrivilegeRealTimeFailsAndChangesNothing) {
  rlimit limit = {};
  ASSERT_EQ(getrlimit(RLIMIT_RTPRIO, &limit), 0);
  // A nonzero soft limit permits SCHED_RR even without the capability, so the refusal could not be
  // provoked.
  if (limit.rlim_cur != 0)
    GTEST_SKIP() << "RLIMIT_RTPRIO allows real-time scheduling";
  OnNewThread([] {
    // Dropped on the worker, so the loss ends with that thread and other tests keep the
    // capability.
    ASSERT_TRUE(DropEffectiveCapSysNice());
    EXPECT_EQ(SetExtended(false), KERN_FAILURE);
    EXPECT_EQ(SetTimeConstraint({100, 20, 50, 0}), KERN_FAILURE);
    EXPECT_EQ(CurrentLinuxScheduling().policy, SCHED_OTHER);
    thread_extended_policy_data_t extended = {};
    mach_msg_type_number_t count = THREAD_EXTENDED_POLICY_COUNT;
    boolean_t get_default = false;
    ASSERT_EQ(thread_policy_get(Self(), THREAD_EXTENDED_POLICY,
                                reinterpret_cast<thread_policy_t>(&extended),
                                &count, &get_default),
              KERN_SUCCESS);
    // The failed calls recorded nothing, so the default of time sharing on is returned into a
    // buffer that began as zero.
    EXPECT_TRUE(extended.timeshare);
  });
}

TEST(ThreadPolicyTest, RefusalForTestsActsLikeMissingPrivilege) {
  // The flag covers the whole process, so it is cleared after the join to keep later tests
  // unaffected.
  thread_policy_testing::SetRealtimeRefused(true);
  OnNewThread([] {
    EXPECT_EQ(SetExtended(false), KERN_FAILURE);
    EXPECT_EQ(SetTimeConstraint({100, 20, 50, 0}), KERN_FAILURE);
    // Time sharing uses SCHED_OTHER, which the forced refusal does not block.
    EXPECT_EQ(SetExtended(true), KERN_SUCCESS);
    EXPECT_EQ(CurrentLinuxScheduling().policy, SCHED_OTHER);
  });
  thread_policy_testing::SetRealtimeRefused(false);
}

}  // namespace
