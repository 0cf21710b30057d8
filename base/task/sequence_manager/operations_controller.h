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
// The state is one atomic word: bit 31 shutting down, bit 30 accepting, bits
// 0..29 the count of operations begun and not ended. Beginning and ending an
// operation are one atomic add each.
//
// Threading: TryBeginOperation and ending a token on any thread;
// StartAcceptingOperations and ShutdownAndWaitForZeroOperations on the owner.
// The controller must outlive its tokens.
#ifndef BASE_TASK_SEQUENCE_MANAGER_OPERATIONS_CONTROLLER_H_
#define BASE_TASK_SEQUENCE_MANAGER_OPERATIONS_CONTROLLER_H_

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
    explicit OperationToken(OperationsController* outer) : outer_(outer) {}

    OperationsController* outer_;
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

  // Ends |n| operations; signals the shutdown waiter when that ends the last.
  void DecrementBy(uint32_t n);

  std::atomic<uint32_t> state_{0};
  WaitableEvent shutdown_complete_;
};

}  // namespace internal
}  // namespace sequence_manager
}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_OPERATIONS_CONTROLLER_H_
