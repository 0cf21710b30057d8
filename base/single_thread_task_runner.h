// SingleThreadTaskRunner: a SequencedTaskRunner whose sequence is bound to one
// thread, so RunsTasksInCurrentSequence() means "on that thread".
//
//   if (!runner->RunsTasksInCurrentSequence()) {
//     runner->PostTask(FROM_HERE, base::BindOnce(&Player::Stop, weak));
//     return;
//   }
//
// Threading: as TaskRunner.
#ifndef BASE_SINGLE_THREAD_TASK_RUNNER_H_
#define BASE_SINGLE_THREAD_TASK_RUNNER_H_

#include "base/sequenced_task_runner.h"

namespace base {

class SingleThreadTaskRunner : public SequencedTaskRunner {
 protected:
  SingleThreadTaskRunner() = default;
  ~SingleThreadTaskRunner() override = default;
};

}  // namespace base

#endif  // BASE_SINGLE_THREAD_TASK_RUNNER_H_
