/*
 * Supplies the out-of-line parts of a callback state: construction with a count of one, which the
 * first handle takes over without AddRef, the default cancellation query, and the fatal exits.
 */
#include "base/callback_internal.h"

#include <stdlib.h>

#include "base/logging.h"

namespace base {
namespace internal {

CallbackState::CallbackState(InvokeFuncStorage invoke, DestroyFunc destroy)
    : CallbackState(invoke, destroy, &DefaultCancellationQuery) {}

CallbackState::CallbackState(InvokeFuncStorage invoke,
                             DestroyFunc destroy,
                             CancellationQueryFunc query)
    : ref_count_(1), invoke_(invoke), destroy_(destroy), query_(query) {}

// static
void CallbackState::OnAddRefToDeadState() {
  LOG(FATAL) << "reference added to a destroyed callback state";
  abort();
}

bool DefaultCancellationQuery(const CallbackState*,
                              CancellationQueryMode mode) {
  // One comparison answers both modes: kIsCancelled yields false and kMaybeValid yields true, so
  // such a callback counts as runnable.
  return mode == CancellationQueryMode::kMaybeValid;
}

void OnEmptyCallbackUsed(const char* operation) {
  LOG(FATAL) << operation << " on an empty callback";
  abort();
}

}  // namespace internal
}  // namespace base
