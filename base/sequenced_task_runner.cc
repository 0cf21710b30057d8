/*
 * Posts a deletion as a non-nestable task with zero delay, binding the deleter to the raw object
 * pointer.
 */
#include "base/sequenced_task_runner.h"

#include "base/bind.h"

namespace base {

bool SequencedTaskRunner::DeleteSoon(const Location& from_here,
                                     Deleter deleter,
                                     const void* object) {
  return PostNonNestableDelayedTask(from_here, BindOnce(deleter, object),
                                    TimeDelta());
}

}  // namespace base
