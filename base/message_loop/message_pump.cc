/*
 * Maps a pump type to a new pump that the caller owns. UI and CUSTOM leave the switch and give
 * null, so a caller passing a variable type has to allow for that.
 */
#include "base/message_loop/message_pump.h"

#include "base/message_loop/message_pump_cf_run_loop.h"
#include "base/message_loop/message_pump_kqueue.h"

namespace base {

// static
std::unique_ptr<MessagePump> MessagePump::Create(MessagePumpType type) {
  switch (type) {
    case MessagePumpType::DEFAULT:
      return std::make_unique<MessagePumpCFRunLoop>();
    case MessagePumpType::IO:
      return std::make_unique<MessagePumpKqueue>();
    case MessagePumpType::NS_RUNLOOP:
      return std::make_unique<MessagePumpNSRunLoop>();
    case MessagePumpType::UI:
    case MessagePumpType::CUSTOM:
      break;
  }
  return nullptr;
}

}  // namespace base
