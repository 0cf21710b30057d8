// Mach thread scheduling policies: time sharing on or off, a thread's
// importance, and the real-time time-constraint policy.
//
//   thread_act_t self = pthread_mach_thread_np(pthread_self());
//   thread_time_constraint_policy_data_t policy = {69600, 52200, 59160, 0};
//   thread_policy_set(self, THREAD_TIME_CONSTRAINT_POLICY,
//                     reinterpret_cast<thread_policy_t>(&policy),
//                     THREAD_TIME_CONSTRAINT_POLICY_COUNT);  // KERN_SUCCESS
//
// How the stand-in differs from Mach. Only the calling thread's own port
// (pthread_mach_thread_np of pthread_self) is accepted; any other thread is
// KERN_INVALID_ARGUMENT. The policies map to Linux scheduling: time sharing
// on is SCHED_OTHER, off is SCHED_RR at priority 1; the importance of a
// SCHED_RR thread raises it to 1 + importance * 6 / 63 (at most 7), and is
// only recorded for a time-sharing thread; the time-constraint policy is
// SCHED_RR at priority 8, its durations recorded, not enforced. Linux grants
// SCHED_RR only with CAP_SYS_NICE or an RLIMIT_RTPRIO allowance, where Apple
// grants it to any thread: without them the call fails with KERN_FAILURE and
// changes nothing. A Linux thread inherits its creator's policy; a Mach
// thread starts time-sharing. thread_policy_get reads back what the calling
// thread set (kept per thread, gone when it ends). No call takes a lock.
#ifndef PLATFORM_MACH_THREAD_POLICY_H_
#define PLATFORM_MACH_THREAD_POLICY_H_

#include <stdint.h>

#include "platform/mach/mach.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int integer_t;
typedef unsigned int natural_t;
typedef int boolean_t;
typedef mach_port_t thread_act_t;
typedef natural_t thread_policy_flavor_t;
typedef integer_t* thread_policy_t;

#define THREAD_EXTENDED_POLICY 1
#define THREAD_TIME_CONSTRAINT_POLICY 2
#define THREAD_PRECEDENCE_POLICY 3

// Time sharing on (the default) or off.
struct thread_extended_policy {
  boolean_t timeshare;
};
typedef struct thread_extended_policy thread_extended_policy_data_t;

// Real-time work: every |period| ticks the thread needs |computation| ticks
// of CPU within |constraint| ticks of the period's start (mach_time.h ticks).
struct thread_time_constraint_policy {
  uint32_t period;
  uint32_t computation;
  uint32_t constraint;
  boolean_t preemptible;
};
typedef struct thread_time_constraint_policy
    thread_time_constraint_policy_data_t;

// Importance relative to the other threads of the task; 0 by default.
struct thread_precedence_policy {
  integer_t importance;
};
typedef struct thread_precedence_policy thread_precedence_policy_data_t;

#define THREAD_EXTENDED_POLICY_COUNT                      \
  ((mach_msg_type_number_t)(sizeof(thread_extended_policy_data_t) / \
                            sizeof(integer_t)))
#define THREAD_TIME_CONSTRAINT_POLICY_COUNT                      \
  ((mach_msg_type_number_t)(sizeof(thread_time_constraint_policy_data_t) / \
                            sizeof(integer_t)))
#define THREAD_PRECEDENCE_POLICY_COUNT                      \
  ((mach_msg_type_number_t)(sizeof(thread_precedence_policy_data_t) / \
                            sizeof(integer_t)))

// Applies the policy |flavor| held in |policy_info| (|count| integers) to
// |thread|. KERN_INVALID_ARGUMENT for another thread, an unknown flavour, a
// short |count| or a computation longer than its constraint; KERN_FAILURE
// when Linux refuses the scheduling class.
kern_return_t thread_policy_set(thread_act_t thread,
                                thread_policy_flavor_t flavor,
                                thread_policy_t policy_info,
                                mach_msg_type_number_t count);

// Reads the policy |flavor| of |thread| into |policy_info|. When
// |*get_default| is true, or the thread never set that flavour, the default
// comes back and |*get_default| is set to true; else it is set to false.
// Defaults: time sharing on, importance 0, a zero time constraint that is
// preemptible.
kern_return_t thread_policy_get(thread_act_t thread,
                                thread_policy_flavor_t flavor,
                                thread_policy_t policy_info,
                                mach_msg_type_number_t* count,
                                boolean_t* get_default);

#ifdef __cplusplus
}  // extern "C"

namespace thread_policy_testing {

// While set, turning time sharing off and the time-constraint policy fail
// with KERN_FAILURE as they do on Linux without the privilege, on every
// thread. Any thread may call it.
void SetRealtimeRefused(bool refused);

}  // namespace thread_policy_testing
#endif

#endif  // PLATFORM_MACH_THREAD_POLICY_H_
