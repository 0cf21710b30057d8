#include "base/task/sequence_manager/operations_controller.h"

#include <utility>

#include "base/logging.h"

namespace base {
namespace sequence_manager {
namespace internal {

OperationsController::OperationToken::OperationToken(
    OperationToken&& other) noexcept
    : outer_(std::exchange(other.outer_, nullptr)) {}

OperationsController::OperationToken&
OperationsController::OperationToken::operator=(
    OperationToken&& other) noexcept {
  if (this != &other) {
    if (outer_)
      outer_->DecrementBy(1);
    outer_ = std::exchange(other.outer_, nullptr);
  }
  return *this;
}

OperationsController::OperationToken::~OperationToken() {
  if (outer_)
    outer_->DecrementBy(1);
}

OperationsController::OperationsController()
    : shutdown_complete_(WaitableEvent::ResetPolicy::MANUAL,
                         WaitableEvent::InitialState::NOT_SIGNALED) {}

OperationsController::~OperationsController() = default;

bool OperationsController::StartAcceptingOperations() {
  const uint32_t previous =
      state_.fetch_or(kAcceptingOperationsBit, std::memory_order_release);
  // After shutdown the count holds only refused attempts that are still
  // undoing themselves; the shutdown already forgot the earlier ones.
  if (previous & kShuttingDownBit)
    return false;
  const uint32_t attempts = previous & kCountMask;
  // Attempts made before accepting were refused and never end; forget them.
  DecrementBy(attempts);
  return attempts != 0;
}

OperationsController::OperationToken OperationsController::TryBeginOperation() {
  const uint32_t previous = state_.fetch_add(1, std::memory_order_acquire);
  if (previous & kShuttingDownBit) {
    DecrementBy(1);
    return OperationToken(nullptr);
  }
  if (previous & kAcceptingOperationsBit)
    return OperationToken(this);
  // Not accepting yet: the count stays raised until
  // StartAcceptingOperations forgets it.
  return OperationToken(nullptr);
}

void OperationsController::DecrementBy(uint32_t n) {
  const uint32_t previous = state_.fetch_sub(n, std::memory_order_release);
  DCHECK_GE(previous & kCountMask, n);
  if ((previous & kShuttingDownBit) && (previous & kCountMask) == n)
    shutdown_complete_.Signal();
}

void OperationsController::ShutdownAndWaitForZeroOperations() {
  const uint32_t previous =
      state_.fetch_or(kShuttingDownBit, std::memory_order_acquire);
  if (previous & kShuttingDownBit)
    return;
  if (previous & kAcceptingOperationsBit) {
    if (previous & kCountMask) {
      shutdown_complete_.Wait();
      // The event orders only the last operation's end before this point.
      // Every ending is a release on |state_|, so an acquire read here orders
      // the work of all the operations before whatever the caller does next.
      state_.load(std::memory_order_acquire);
    }
    return;
  }
  DecrementBy(previous & kCountMask);
}

}  // namespace internal
}  // namespace sequence_manager
}  // namespace base
