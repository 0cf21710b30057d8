#include "base/memory/weak_ptr.h"

#include <stdlib.h>

#include "base/logging.h"

namespace base {
namespace internal {

WeakFlagOwner::WeakFlagOwner() : flag_(MakeRefCounted<WeakFlag>()) {}

WeakFlagOwner::~WeakFlagOwner() {
  flag_->Invalidate();
}

void WeakFlagOwner::Invalidate() {
  flag_->Invalidate();
  RefPtr<WeakFlag> fresh = MakeRefCounted<WeakFlag>();
  flag_.swap(fresh);
  // |fresh| now holds the old flag; weak pointers may still keep it alive.
}

void OnDeadWeakPtrDereferenced() {
  LOG(FATAL) << "dereferenced a WeakPtr whose object is gone";
  abort();
}

}  // namespace internal
}  // namespace base
