/*
 * Blocks the caller until a closure posted to a dispatch queue has run. Another thread must run
 * the queue's tasks meanwhile: called on the queue's own thread, the wait would hold up the very
 * task it waits for.
 */
#include "nuvela_base/core/test/run_and_wait.h"

#include <utility>

#include "base/bind.h"
#include "base/synchronization/waitable_event.h"
#include "nuvela_base/core/dispatch_queue.h"

namespace nuvela {
namespace test {

namespace {

void PostAndWait(DispatchQueue* queue, base::OnceClosure task, int64_t ms) {
  base::WaitableEvent done(base::WaitableEvent::ResetPolicy::MANUAL,
                           base::WaitableEvent::InitialState::NOT_SIGNALED);
  // The unretained pointer to a local holds because this function returns only after the signal.
  base::OnceClosure wrapped = base::BindOnce(
      [](base::OnceClosure task, base::WaitableEvent* done) {
        // WaitDelayed passes an empty closure, so only the signal is left to do.
        if (task)
          std::move(task).RunOnce();
        done->Signal();
      },
      std::move(task), base::Unretained(&done));
  if (ms > 0)
    queue->PostDelayedTask(FROM_HERE, std::move(wrapped),
                           base::TimeDelta::FromMilliseconds(ms));
  else
    queue->PostTask(FROM_HERE, std::move(wrapped));
  done.Wait();
}

}  // namespace

void RunAndWait(DispatchQueue* queue, base::OnceClosure task) {
  PostAndWait(queue, std::move(task), 0);
}

void WaitDelayed(DispatchQueue* queue, int64_t ms) {
  PostAndWait(queue, base::OnceClosure(), ms);
}

}  // namespace test
}  // namespace nuvela
