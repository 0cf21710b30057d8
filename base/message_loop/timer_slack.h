// How late a pump may fire a delayed wake-up, traded for fewer wake-ups.
//
//   pump->SetTimerSlack(base::TIMER_SLACK_MAXIMUM);
//
// With TIMER_SLACK_MAXIMUM the run-loop pumps let the platform coalesce a
// wake-up up to half of its delay late; the kqueue pump ignores slack.
#ifndef BASE_MESSAGE_LOOP_TIMER_SLACK_H_
#define BASE_MESSAGE_LOOP_TIMER_SLACK_H_

#include <stdint.h>

namespace base {

enum TimerSlack : int32_t {
  // Fire as close to the requested time as the platform can.
  TIMER_SLACK_NONE = 0,
  // May fire late by up to half of the requested delay.
  TIMER_SLACK_MAXIMUM = 1,
};

}  // namespace base

#endif  // BASE_MESSAGE_LOOP_TIMER_SLACK_H_
