/*
 * Applies Mach scheduling policies to the calling thread through pthread_setschedparam and
 * remembers them for reading back. A set request is checked, turned into a Linux policy and
 * priority, and recorded in thread-local storage once any scheduling change it needs has
 * succeeded. Reading consults that record alone and never asks Linux. The record also steers later
 * set calls, because importance, time sharing and the time constraint affect one another. The one
 * state shared between threads is an atomic flag that makes real-time requests fail.
 */
#include "platform/mach/thread_policy.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>

#include "platform/pthread/pthread_np.h"

namespace {

constexpr int kNonTimeSharingPriority = 1;
constexpr int kHighestImportancePriority = 7;
constexpr int kTimeConstraintPriority = 8;
constexpr integer_t kMaxImportance = 63;

std::atomic<bool> g_realtime_refused{false};

// What the calling thread set; trivially destructible, gone with the thread.
struct RecordedPolicies {
  bool extended_set;
  bool precedence_set;
  bool time_constraint_set;
  thread_extended_policy_data_t extended;
  thread_precedence_policy_data_t precedence;
  thread_time_constraint_policy_data_t time_constraint;
};
// Static storage starts zeroed, so a new thread has no flag set and reads as time sharing.
thread_local RecordedPolicies g_policies;

bool IsCallingThread(thread_act_t thread) {
  return thread != MACH_PORT_NULL &&
         thread == pthread_mach_thread_np(pthread_self());
}

// Looks at the extended policy alone; a time constraint in force must be checked separately.
bool IsTimeSharing() {
  return !g_policies.extended_set || g_policies.extended.timeshare;
}

// Clamping first keeps the result within 1 to 7, below the time-constraint priority. Multiplying
// before the integer division matters: importance 30 gives 1 + 180 / 63 = 3, while 10 gives 1 + 60
// / 63 = 1.
int ImportancePriority(integer_t importance) {
  if (importance < 0)
    importance = 0;
  if (importance > kMaxImportance)
    importance = kMaxImportance;
  return kNonTimeSharingPriority +
         importance * (kHighestImportancePriority - kNonTimeSharingPriority) /
             kMaxImportance;
}

kern_return_t Schedule(int policy, int priority) {
  // SCHED_OTHER gets past the flag, so a thread can still return to time sharing while real-time
  // requests are refused.
  if (policy != SCHED_OTHER &&
      g_realtime_refused.load(std::memory_order_relaxed)) {
    return KERN_FAILURE;
  }
  sched_param param = {};
  param.sched_priority = priority;
  // The error number is the return value; errno is not used.
  const int error = pthread_setschedparam(pthread_self(), policy, &param);
  if (error == EPERM)
    return KERN_FAILURE;
  return error ? KERN_INVALID_ARGUMENT : KERN_SUCCESS;
}

template <typename Policy>
bool ReadPolicy(thread_policy_t info,
                mach_msg_type_number_t count,
                Policy* policy) {
  // The count is in integers, not bytes. A longer count passes and the extra integers are ignored.
  if (!info || count < sizeof(Policy) / sizeof(integer_t))
    return false;
  *policy = *reinterpret_cast<const Policy*>(info);
  return true;
}

template <typename Policy>
kern_return_t WritePolicy(const Policy& policy,
                          thread_policy_t info,
                          mach_msg_type_number_t* count) {
  // On entry the count is the room available; on success it becomes the size written.
  if (!info || !count || *count < sizeof(Policy) / sizeof(integer_t))
    return KERN_INVALID_ARGUMENT;
  *reinterpret_cast<Policy*>(info) = policy;
  *count = sizeof(Policy) / sizeof(integer_t);
  return KERN_SUCCESS;
}

}  // namespace

kern_return_t thread_policy_set(thread_act_t thread,
                                thread_policy_flavor_t flavor,
                                thread_policy_t policy_info,
                                mach_msg_type_number_t count) {
  if (!IsCallingThread(thread))
    return KERN_INVALID_ARGUMENT;
  switch (flavor) {
    case THREAD_EXTENDED_POLICY: {
      thread_extended_policy_data_t policy;
      if (!ReadPolicy(policy_info, count, &policy))
        return KERN_INVALID_ARGUMENT;
      // Linux accepts only priority 0 for SCHED_OTHER.
      int priority = 0;
      if (!policy.timeshare) {
        // Importance recorded while the thread was time sharing takes effect here.
        priority = g_policies.precedence_set
                       ? ImportancePriority(g_policies.precedence.importance)
                       : kNonTimeSharingPriority;
      }
      const kern_return_t result =
          Schedule(policy.timeshare ? SCHED_OTHER : SCHED_RR, priority);
      if (result != KERN_SUCCESS)
        return result;
      // Recorded only after Linux agreed, so a refused call leaves the record matching the real
      // scheduling.
      g_policies.extended = policy;
      g_policies.extended_set = true;
      // The call above replaced the time-constraint scheduling, whichever way time sharing went.
      g_policies.time_constraint_set = false;
      return KERN_SUCCESS;
    }
    case THREAD_PRECEDENCE_POLICY: {
      thread_precedence_policy_data_t policy;
      if (!ReadPolicy(policy_info, count, &policy))
        return KERN_INVALID_ARGUMENT;
      // A time-constraint thread is left alone, since rescheduling would drop it from priority 8
      // to at most 7. The importance is still recorded for a later switch out of time sharing.
      if (!IsTimeSharing() && !g_policies.time_constraint_set) {
        const kern_return_t result =
            Schedule(SCHED_RR, ImportancePriority(policy.importance));
        if (result != KERN_SUCCESS)
          return result;
      }
      g_policies.precedence = policy;
      g_policies.precedence_set = true;
      return KERN_SUCCESS;
    }
    case THREAD_TIME_CONSTRAINT_POLICY: {
      thread_time_constraint_policy_data_t policy;
      // The read must come first, as the policy is uninitialised when it fails. A computation
      // equal to the constraint is accepted.
      if (!ReadPolicy(policy_info, count, &policy) ||
          policy.computation == 0 || policy.computation > policy.constraint) {
        return KERN_INVALID_ARGUMENT;
      }
      const kern_return_t result = Schedule(SCHED_RR, kTimeConstraintPriority);
      if (result != KERN_SUCCESS)
        return result;
      g_policies.time_constraint = policy;
      g_policies.time_constraint_set = true;
      return KERN_SUCCESS;
    }
    default:
      return KERN_INVALID_ARGUMENT;
  }
}

kern_return_t thread_policy_get(thread_act_t thread,
                                thread_policy_flavor_t flavor,
                                thread_policy_t policy_info,
                                mach_msg_type_number_t* count,
                                boolean_t* get_default) {
  if (!IsCallingThread(thread) || !get_default)
    return KERN_INVALID_ARGUMENT;
  // Saved now because the same variable carries the answer back.
  const bool want_default = *get_default;
  switch (flavor) {
    case THREAD_EXTENDED_POLICY: {
      const bool use_default = want_default || !g_policies.extended_set;
      *get_default = use_default;
      return WritePolicy(use_default ? thread_extended_policy_data_t{1}
                                     : g_policies.extended,
                         policy_info, count);
    }
    case THREAD_PRECEDENCE_POLICY: {
      const bool use_default = want_default || !g_policies.precedence_set;
      *get_default = use_default;
      return WritePolicy(use_default ? thread_precedence_policy_data_t{0}
                                     : g_policies.precedence,
                         policy_info, count);
    }
    case THREAD_TIME_CONSTRAINT_POLICY: {
      const bool use_default =
          want_default || !g_policies.time_constraint_set;
      *get_default = use_default;
      return WritePolicy(use_default
                             ? thread_time_constraint_policy_data_t{0, 0, 0, 1}
                             : g_policies.time_constraint,
                         policy_info, count);
    }
    default:
      return KERN_INVALID_ARGUMENT;
  }
}

namespace thread_policy_testing {

void SetRealtimeRefused(bool refused) {
  g_realtime_refused.store(refused, std::memory_order_relaxed);
}

}  // namespace thread_policy_testing
