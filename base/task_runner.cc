/*
 * Builds the non-virtual posting calls on the virtual PostDelayedTask, so a subclass supplies one
 * way in and gets the others. PostTaskAndReply wraps both closures in a relay and posts that as a
 * single ordinary task.
 */
#include "base/task_runner.h"

#include <utility>

#include "base/bind.h"
#include "base/logging.h"
#include "base/task/post_task_and_reply_relay.h"
#include "base/threading/sequenced_task_runner_handle.h"

namespace base {

TaskRunner::TaskRunner() = default;

TaskRunner::~TaskRunner() = default;

void TaskRunner::OnDestruct() const {
  delete this;
}

bool TaskRunner::PostTask(const Location& from_here, OnceClosure task) {
  return PostDelayedTask(from_here, std::move(task), TimeDelta());
}

bool TaskRunner::PostTaskAndReply(const Location& from_here,
                                  OnceClosure task,
                                  OnceClosure reply) {
  CHECK(task) << "PostTaskAndReply with a null task";
  CHECK(reply) << "PostTaskAndReply with a null reply";
  // Without a sequence to return to, the reply could only run or die on the
  // wrong one.
  CHECK(SequencedTaskRunnerHandle::IsSet())
      << "PostTaskAndReply from a thread without a SequencedTaskRunnerHandle";
  // The relay takes over both closures and a reference to the calling sequence's runner. The
  // result below therefore covers only the first leg: true does not promise that the reply will
  // run.
  internal::PostTaskAndReplyRelay relay(from_here, std::move(task),
                                        std::move(reply),
                                        SequencedTaskRunnerHandle::Get());
  return PostTask(
      from_here, BindOnce(&internal::PostTaskAndReplyRelay::RunTaskAndPostReply,
                          std::move(relay)));
}

}  // namespace base
