// SequenceChecker: remembers the first thread that asks and answers, from
// then on, whether the caller is that thread.
//
//   class Decoder {
//     void Feed(...) { DCHECK(sequence_checker_.CalledOnValidSequence()); }
//     base::SequenceChecker sequence_checker_;
//   };
//
// The first thread that calls CalledOnValidSequence owns the checker for its
// whole life (also while its thread-local storage is being torn down).
//
// Threading: safe from any thread; binding and comparing happen under a lock.
#ifndef BASE_SEQUENCE_CHECKER_H_
#define BASE_SEQUENCE_CHECKER_H_

#include <pthread.h>

#include "base/synchronization/lock_impl.h"

namespace base {

class SequenceChecker {
 public:
  // Not bound to any thread yet.
  SequenceChecker();
  SequenceChecker(const SequenceChecker&) = delete;
  SequenceChecker& operator=(const SequenceChecker&) = delete;
  ~SequenceChecker();

  // Binds the calling thread if none is bound; true when the caller is the
  // bound thread.
  bool CalledOnValidSequence() const;

 private:
  mutable LockImpl lock_;
  mutable pthread_t thread_;
  mutable bool bound_ = false;
};

}  // namespace base

#endif  // BASE_SEQUENCE_CHECKER_H_
