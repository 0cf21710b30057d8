#include "base/task/post_task_and_reply_relay.h"

#include <utility>

#include "base/bind.h"
#include "base/logging.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define NUVELA_HAS_LSAN 1
#endif
#endif
#if !defined(NUVELA_HAS_LSAN) && defined(__SANITIZE_ADDRESS__)
#define NUVELA_HAS_LSAN 1
#endif
#if defined(NUVELA_HAS_LSAN)
#include <sanitizer/lsan_interface.h>
#endif

namespace base {
namespace internal {

namespace {

void DeleteRelay(const void* relay) {
  delete static_cast<const PostTaskAndReplyRelay*>(relay);
}

}  // namespace

PostTaskAndReplyRelay::PostTaskAndReplyRelay(
    const Location& from_here,
    OnceClosure task,
    OnceClosure reply,
    RefPtr<SequencedTaskRunner> reply_task_runner)
    : from_here_(from_here),
      task_(std::move(task)),
      reply_(std::move(reply)),
      reply_task_runner_(std::move(reply_task_runner)) {}

PostTaskAndReplyRelay::PostTaskAndReplyRelay(
    PostTaskAndReplyRelay&& other) noexcept = default;

PostTaskAndReplyRelay::~PostTaskAndReplyRelay() {
  if (reply_task_runner_ && reply_ &&
      !reply_task_runner_->RunsTasksInCurrentSequence()) {
    SequencedTaskRunner* reply_task_runner = reply_task_runner_.get();
    const Location from_here = from_here_;
    auto* relay = new PostTaskAndReplyRelay(std::move(*this));
    if (!reply_task_runner->DeleteSoon(from_here, &DeleteRelay, relay)) {
      // The reply sequence takes no more work. Destroying the reply here, on
      // the wrong sequence, could race with its owner; leak it instead.
#if defined(NUVELA_HAS_LSAN)
      __lsan_ignore_object(relay);
#endif
    }
  }
}

// static
void PostTaskAndReplyRelay::RunTaskAndPostReply(PostTaskAndReplyRelay relay) {
  std::move(relay.task_).RunOnce();
  SequencedTaskRunner* reply_task_runner = relay.reply_task_runner_.get();
  const Location from_here = relay.from_here_;
  // A refused reply is destroyed with the relay, which hands it back to its
  // own sequence (or leaks it when that sequence is gone too).
  const bool posted = reply_task_runner->PostTask(
      from_here, BindOnce(&PostTaskAndReplyRelay::RunReply, std::move(relay)));
  (void)posted;
}

// static
void PostTaskAndReplyRelay::RunReply(PostTaskAndReplyRelay relay) {
  std::move(relay.reply_).RunOnce();
}

}  // namespace internal
}  // namespace base
