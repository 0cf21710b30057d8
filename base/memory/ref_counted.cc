#include "base/memory/ref_counted.h"

#include <limits>

#include "base/logging.h"

namespace base {

void RefCount::Increment() {
  // A negative count means the object was already released past zero.
  CHECK_GE(count_, 0) << "reference count corrupted";
  CHECK_LT(count_, std::numeric_limits<int32_t>::max())
      << "reference count overflow";
  ++count_;
}

bool RefCount::Decrement() {
  CHECK_GT(count_, 0) << "reference count underflow";
  return --count_ == 0;
}

}  // namespace base
