#include "base/task/sequence_manager/operations_controller.h"

#include <utility>

#include "base/logging.h"

namespace base {
namespace sequence_manager {
namespace internal {

namespace {

// Threads take shard indices in turn, so that a few posting threads land on
// different counters.
std::atomic<uint32_t> g_next_shard{0};

uint32_t CurrentThreadShard() {
  static thread_local uint32_t shard = g_next_shard.fetch_add(1) + 1;
  return shard;
}

}  // namespace

OperationsController::OperationToken::OperationToken(
    OperationToken&& other) noexcept
    : outer_(std::exchange(other.outer_, nullptr)),
      count_(std::exchange(other.count_, nullptr)) {}

OperationsController::OperationToken&
OperationsController::OperationToken::operator=(
    OperationToken&& other) noexcept {
  if (this != &other) {
    if (outer_)
      outer_->EndOperation(count_);
    outer_ = std::exchange(other.outer_, nullptr);
    count_ = std::exchange(other.count_, nullptr);
  }
  return *this;
}

OperationsController::OperationToken::~OperationToken() {
  if (outer_)
    outer_->EndOperation(count_);
}

OperationsController::OperationsController()
    : operation_ended_(WaitableEvent::ResetPolicy::AUTOMATIC,
                       WaitableEvent::InitialState::NOT_SIGNALED) {}

OperationsController::~OperationsController() = default;

bool OperationsController::StartAcceptingOperations() {
  const uint32_t previous =
      state_.fetch_or(kAcceptingOperationsBit, std::memory_order_acq_rel);
  // After shutdown the attempts no longer matter.
  if (previous & kShuttingDownBit)
    return false;
  const uint32_t attempts = previous & kCountMask;
  // Attempts made before accepting were refused; forget them.
  state_.fetch_sub(attempts, std::memory_order_relaxed);
  return attempts != 0;
}

std::atomic<uint32_t>* OperationsController::ThreadCount() {
  return &shards_[CurrentThreadShard() % kShards].count;
}

OperationsController::OperationToken OperationsController::TryBeginOperation() {
  std::atomic<uint32_t>* count = ThreadCount();
  for (;;) {
    // Sequentially consistent, like the shutdown's bit and its reading of
    // the counters: either this increment is counted there, or the state
    // read here sees the bit.
    count->fetch_add(1, std::memory_order_seq_cst);
    uint32_t state = state_.load(std::memory_order_seq_cst);
    if ((state & kAcceptingOperationsBit) && !(state & kShuttingDownBit))
      return OperationToken(this, count);
    // A refused attempt does not wake a shutting-down waiter: woken at once,
    // it would always find this attempt still counted. Its poll sees the
    // count gone.
    count->fetch_sub(1, std::memory_order_seq_cst);
    if (state & kShuttingDownBit)
      return OperationToken(nullptr, nullptr);
    // Not accepting yet: count the attempt in the state word, unless the
    // controller started meanwhile, which admits the operation after all.
    while (!(state & kFlagsMask)) {
      if (state_.compare_exchange_weak(state, state + 1,
                                       std::memory_order_relaxed)) {
        return OperationToken(nullptr, nullptr);
      }
    }
    if (state & kShuttingDownBit)
      return OperationToken(nullptr, nullptr);
  }
}

void OperationsController::EndOperation(std::atomic<uint32_t>* count) {
  // The decrement is this call's last touch of the controller: once every
  // count is zero the shutting-down thread may destroy it. So the waiter is
  // woken before the decrement, and polls for the ones it was not woken for.
  if (state_.load(std::memory_order_seq_cst) & kShuttingDownBit)
    operation_ended_.Signal();
  const uint32_t previous = count->fetch_sub(1, std::memory_order_seq_cst);
  DCHECK_GE(previous, 1u);
}

uint32_t OperationsController::SumOfCounts() const {
  uint32_t sum = 0;
  for (const Shard& shard : shards_)
    sum += shard.count.load(std::memory_order_seq_cst);
  return sum;
}

void OperationsController::ShutdownAndWaitForZeroOperations() {
  const uint32_t previous =
      state_.fetch_or(kShuttingDownBit, std::memory_order_seq_cst);
  if (previous & kShuttingDownBit)
    return;
  // Every operation that saw the state before the bit is counted; each one
  // that ends from now on signals, so the waiter counts again.
  while (SumOfCounts() != 0) {
    // A time-out only means an operation ended after its wake-up.
    static_cast<void>(
        operation_ended_.TimedWait(TimeDelta::FromMilliseconds(1)));
  }
}

}  // namespace internal
}  // namespace sequence_manager
}  // namespace base
