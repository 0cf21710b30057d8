/*
 * Carries one set of settings into both halves of an unbound manager, the thread controller and
 * the manager implementation, and returns a priority hold to the manager when its handle dies.
 */
#include "base/task/sequence_manager/sequence_manager.h"

#include <utility>

#include "base/task/sequence_manager/sequence_manager_impl.h"
#include "base/task/sequence_manager/thread_controller_with_message_pump_impl.h"
#include "base/time/default_tick_clock.h"

namespace base {
namespace sequence_manager {

SequenceManagerSettings::SequenceManagerSettings()
    : clock(DefaultTickClock::GetInstance()) {}

SequenceManagerSettings::Builder::Builder() = default;

SequenceManagerSettings::Builder&
SequenceManagerSettings::Builder::SetMessagePumpType(
    MessagePumpType message_pump_type) {
  settings_.message_pump_type = message_pump_type;
  return *this;
}

SequenceManagerSettings SequenceManagerSettings::Builder::Build() const {
  return settings_;
}

PriorityHold::PriorityHold(
    WeakPtr<internal::SequenceManagerImpl> sequence_manager,
    uint8_t priority)
    : sequence_manager_(std::move(sequence_manager)), priority_(priority) {}

PriorityHold::~PriorityHold() {
  // The manager invalidates its weak pointers at the end of its destructor, so a hold destroyed
  // later finds null here and does nothing. Otherwise this gives back one entry, which may let
  // held queues run again.
  if (internal::SequenceManagerImpl* manager = sequence_manager_.get())
    manager->RemovePriorityHold(priority_);
}

std::unique_ptr<SequenceManager> CreateUnboundSequenceManager(
    const SequenceManagerSettings& settings) {
  return internal::SequenceManagerImpl::CreateUnbound(
      internal::ThreadControllerWithMessagePumpImpl::CreateUnbound(settings),
      settings);
}

}  // namespace sequence_manager
}  // namespace base
