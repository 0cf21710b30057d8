// SequencedTaskRunner: a TaskRunner whose tasks run one at a time, in posting
// order (delayed tasks in order of run time, ties in posting order).
//
//   runner->PostNonNestableDelayedTask(FROM_HERE,
//                                      base::BindOnce(&Flush, writer),
//                                      base::TimeDelta());
//   runner->DeleteSoon(FROM_HERE, decoder.release());  // deleted on |runner|
//
// Non-nestable tasks never run inside a nested run loop; they wait for the
// outermost loop.
//
// Threading: as TaskRunner; every member may be called from any thread.
#ifndef BASE_SEQUENCED_TASK_RUNNER_H_
#define BASE_SEQUENCED_TASK_RUNNER_H_

#include "base/task_runner.h"

namespace base {

class SequencedTaskRunner : public TaskRunner {
 public:
  // Destroys an object given as an untyped pointer.
  using Deleter = void (*)(const void* object);

  // Like PostDelayedTask, but the task never runs in a nested run loop.
  [[nodiscard]] virtual bool PostNonNestableDelayedTask(
      const Location& from_here,
      OnceClosure task,
      TimeDelta delay) = 0;

  // Posts a non-nestable task that calls |deleter| with |object|. When the
  // post fails, or the queue drops the task, |object| is not destroyed
  // (destroying it on the wrong sequence would be worse than the leak).
  [[nodiscard]] bool DeleteSoon(const Location& from_here,
                                Deleter deleter,
                                const void* object);

  // Deletes |object| on this runner's sequence; see above for failures.
  template <class T>
  [[nodiscard]] bool DeleteSoon(const Location& from_here, const T* object) {
    return DeleteSoon(from_here, &DeleteObject<T>, object);
  }

 protected:
  SequencedTaskRunner() = default;
  ~SequencedTaskRunner() override = default;

 private:
  template <class T>
  static void DeleteObject(const void* object) {
    delete static_cast<const T*>(object);
  }
};

}  // namespace base

#endif  // BASE_SEQUENCED_TASK_RUNNER_H_
