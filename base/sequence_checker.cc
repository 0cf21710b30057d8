/*
 * Binding and comparing share one critical section, so threads racing to ask first agree on a
 * single owner.
 */
#include "base/sequence_checker.h"

namespace base {

SequenceChecker::SequenceChecker() = default;

SequenceChecker::~SequenceChecker() = default;

bool SequenceChecker::CalledOnValidSequence() const {
  lock_.Lock();
  const pthread_t self = pthread_self();
  if (!bound_) {
    thread_ = self;
    bound_ = true;
  }
  // pthread_t is opaque, hence pthread_equal.
  const bool result = pthread_equal(thread_, self) != 0;
  lock_.Unlock();
  return result;
}

}  // namespace base
