// OperationsController: lets threads enter an object (a task queue) only while
// it accepts work, and lets its shutdown wait until every operation in flight
// has left.
//
//   OperationsController controller;        // refuses until started
//   controller.StartAcceptingOperations();
//   // Posting thread:
//   if (auto token = controller.TryBeginOperation()) {
//     ...                                   // the queue stays alive
//   }                                       // operation ends here
//   // Owning thread:
//   controller.ShutdownAndWaitForZeroOperations();  // refuses from now on
//
// The count of operations in flight is sharded: each thread counts on one of
// a few counters of their own cache line, so posting threads do not contend
// on a shared word. Beginning an operation is one atomic add on the thread's
// counter and a read of the state word (bit 31 shutting down, bit 30
// accepting, bits 0..29 the attempts refused before accepting); ending one is
// an atomic subtract and a read. Shutdown sets its bit, then waits until the
// counters sum to zero: an operation that began before the bit was visible
// is counted, one that began after sees the bit and backs out.
//
// Memory: what an operation did before it ended is visible to the owner
// once ShutdownAndWaitForZeroOperations returns.
//
// Threading: TryBeginOperation and ending a token on any thread (a token may
// end on another thread than it began); StartAcceptingOperations and
// ShutdownAndWaitForZeroOperations on the owner. The controller must outlive
// its tokens.
#ifndef BASE_TASK_SEQUENCE_MANAGER_OPERATIONS_CONTROLLER_H_
#define BASE_TASK_SEQUENCE_MANAGER_OPERATIONS_CONTROLLER_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "base/synchronization/waitable_event.h"

namespace base {
namespace sequence_manager {
namespace internal {

class OperationsController {
 public:
  // One operation in flight; ending it (destruction) releases the controller.
  // An empty token means the operation was refused.
  class OperationToken {
   public:
    OperationToken(const OperationToken&) = delete;
    OperationToken& operator=(const OperationToken&) = delete;
    OperationToken(OperationToken&& other) noexcept;
    OperationToken& operator=(OperationToken&& other) noexcept;
    ~OperationToken();

    // True when the operation was admitted.
    explicit operator bool() const { return outer_ != nullptr; }

   private:
    friend class OperationsController;
    OperationToken(OperationsController* outer, std::atomic<uint32_t>* count)
        : outer_(outer), count_(count) {}

    OperationsController* outer_;
    // The shard the operation was counted on.
    std::atomic<uint32_t>* count_;
  };

  // Not accepting, no operation counted.
  OperationsController();
  OperationsController(const OperationsController&) = delete;
  OperationsController& operator=(const OperationsController&) = delete;
  ~OperationsController();

  // Starts admitting operations. True when some operation was attempted (and
  // refused) before; those attempts are forgotten.
  bool StartAcceptingOperations();

  // Admits an operation while accepting and not shutting down; otherwise an
  // empty token.
  OperationToken TryBeginOperation();

  // Stops admitting operations and blocks until all admitted ones have ended.
  // Later calls return at once.
  void ShutdownAndWaitForZeroOperations();

 private:
  static constexpr uint32_t kShuttingDownBit = 1u << 31;
  static constexpr uint32_t kAcceptingOperationsBit = 1u << 30;
  static constexpr uint32_t kFlagsMask =
      kShuttingDownBit | kAcceptingOperationsBit;
  static constexpr uint32_t kCountMask = ~kFlagsMask;

  static constexpr size_t kShards = 8;

  struct alignas(64) Shard {
    std::atomic<uint32_t> count{0};
  };

  // Ends the operation counted on |count|; wakes the shutdown waiter when a
  // shutdown has begun.
  void EndOperation(std::atomic<uint32_t>* count);
  // The calling thread's counter.
  std::atomic<uint32_t>* ThreadCount();
  uint32_t SumOfCounts() const;

  std::atomic<uint32_t> state_{0};
  Shard shards_[kShards];
  // Signalled by operations that end after the shutdown began; the waiter
  // then counts again.
  WaitableEvent operation_ended_;
};

}  // namespace internal
}  // namespace sequence_manager
}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_OPERATIONS_CONTROLLER_H_
