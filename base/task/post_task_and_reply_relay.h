// PostTaskAndReplyRelay: carries a task to its runner and the reply back to
// the sequence that posted both (TaskRunner::PostTaskAndReply).
//
//   PostTaskAndReplyRelay relay(FROM_HERE, std::move(task), std::move(reply),
//                               SequencedTaskRunnerHandle::Get());
//   runner->PostTask(FROM_HERE,
//                    BindOnce(&PostTaskAndReplyRelay::RunTaskAndPostReply,
//                             std::move(relay)));
//
// Wherever a relay ends before its reply ran (a refused post, a dropped
// queue), it sends itself back to the reply sequence to be destroyed there,
// so the reply and what it owns never die on another sequence. If the reply
// sequence refuses that too, the relay is leaked on purpose.
//
// Threading: a relay is owned by one thread at a time, moved along with the
// callbacks that carry it.
#ifndef BASE_TASK_POST_TASK_AND_REPLY_RELAY_H_
#define BASE_TASK_POST_TASK_AND_REPLY_RELAY_H_

#include "base/callback.h"
#include "base/location.h"
#include "base/memory/ref_counted.h"
#include "base/sequenced_task_runner.h"

namespace base {
namespace internal {

class PostTaskAndReplyRelay {
 public:
  // |reply_task_runner| is where the reply runs; may be null only when
  // |reply| is null.
  PostTaskAndReplyRelay(const Location& from_here,
                        OnceClosure task,
                        OnceClosure reply,
                        RefPtr<SequencedTaskRunner> reply_task_runner);
  PostTaskAndReplyRelay(const PostTaskAndReplyRelay&) = delete;
  PostTaskAndReplyRelay& operator=(const PostTaskAndReplyRelay&) = delete;
  PostTaskAndReplyRelay(PostTaskAndReplyRelay&& other) noexcept;
  PostTaskAndReplyRelay& operator=(PostTaskAndReplyRelay&&) = delete;
  ~PostTaskAndReplyRelay();

  // On the task's runner: runs the task, then posts the reply back.
  static void RunTaskAndPostReply(PostTaskAndReplyRelay relay);

  // On the reply sequence: runs the reply.
  static void RunReply(PostTaskAndReplyRelay relay);

 private:
  Location from_here_;
  OnceClosure task_;
  OnceClosure reply_;
  RefPtr<SequencedTaskRunner> reply_task_runner_;
};

}  // namespace internal
}  // namespace base

#endif  // BASE_TASK_POST_TASK_AND_REPLY_RELAY_H_
