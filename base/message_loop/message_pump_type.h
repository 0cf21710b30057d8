// The kinds of message pump a thread can be created with. The values are the
// thread options' 32-bit pump type.
//
//   std::unique_ptr<base::MessagePump> pump =
//       base::MessagePump::Create(base::MessagePumpType::IO);
#ifndef BASE_MESSAGE_LOOP_MESSAGE_PUMP_TYPE_H_
#define BASE_MESSAGE_LOOP_MESSAGE_PUMP_TYPE_H_

#include <stdint.h>

namespace base {

enum class MessagePumpType : int32_t {
  // The thread's CoreFoundation run loop (MessagePumpCFRunLoop); the default
  // of every thread.
  DEFAULT = 0,
  // Reserved for a user-interface pump; MessagePump::Create makes none.
  UI = 1,
  // The pump that the thread options' factory makes.
  CUSTOM = 2,
  // kqueue with a Mach wake-up port and descriptor watching
  // (MessagePumpKqueue).
  IO = 3,
  // The thread's NSRunLoop (MessagePumpNSRunLoop).
  NS_RUNLOOP = 4,
};

}  // namespace base

#endif  // BASE_MESSAGE_LOOP_MESSAGE_PUMP_TYPE_H_
