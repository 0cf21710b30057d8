#include "nuvela_base/logger/log_line_pipe.h"

#include <new>
#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/single_thread_task_runner.h"
#include "base/task/current_thread.h"
#include "base/task/sequence_manager/sequence_manager_impl.h"

namespace nuvela {

namespace {

// The pipe whose batch the current thread is running: a push from inside
// an entry joins that batch instead of draining again (which would take
// the drain lock twice).
thread_local const LogLinePipe* g_draining = nullptr;
// The pipe whose logging thread this is.
thread_local const LogLinePipe* g_consumer = nullptr;

}  // namespace

LogLinePipe::LogLinePipe() : LogLinePipe(Settings()) {}

LogLinePipe::LogLinePipe(Settings settings) : settings_(std::move(settings)) {}

LogLinePipe::~LogLinePipe() {
  Drain();
}

void LogLinePipe::Start(base::RefPtr<base::SingleThreadTaskRunner> runner) {
  DCHECK(runner);
  DCHECK(!started_.load(std::memory_order_relaxed));
  runner_ = std::move(runner);
  drain_closure_ = base::BindRepeating(&LogLinePipe::DrainTask,
                                       base::Unretained(this));
  // First in the thread's queue, so the observer is in place before any
  // task that a pushing thread posts after Start.
  // A thread that already stopped leaves the pipe running entries at once.
  if (runner_->PostTask(FROM_HERE,
                        base::BindOnce(&LogLinePipe::RegisterObserver,
                                       base::Unretained(this)))) {
    started_.store(true, std::memory_order_release);
  }
}

void LogLinePipe::RegisterObserver() {
  g_consumer = this;
  if (auto* manager = base::CurrentThread::Get())
    manager->AddTaskObserver(this);
}

void LogLinePipe::Push(std::unique_ptr<Entry> entry) {
  if (!started_.load(std::memory_order_acquire)) {
    entry->Run();
    return;
  }
  entry->bytes_ = 0;
  backlog_.fetch_add(kOneLine, std::memory_order_relaxed);
  Enqueue(entry.release());
}

bool LogLinePipe::PushLine(std::unique_ptr<Entry> line, size_t bytes) {
  if (!started_.load(std::memory_order_acquire)) {
    line->Run();
    line.release()->Release();
    return true;
  }
  // Counted before the check (lines and bytes in one word, one atomic
  // step), so racing producers cannot together pass the bound; a refused
  // line takes its count back.
  const uint64_t add = kOneLine + bytes;
  const uint64_t held = backlog_.fetch_add(add, std::memory_order_relaxed);
  if (held / kOneLine >= settings_.max_lines ||
      held % kOneLine + bytes > settings_.max_bytes) {
    backlog_.fetch_sub(add, std::memory_order_relaxed);
    dropped_.fetch_add(1, std::memory_order_relaxed);
    line.release()->Release();
    return false;
  }
  line->bytes_ = bytes;
  Enqueue(line.release());
  return true;
}

void LogLinePipe::Enqueue(Entry* e) {
  Entry* old = head_.load(std::memory_order_relaxed);
  do {
    e->next_ = old;
  } while (!head_.compare_exchange_weak(old, e, std::memory_order_release,
                                        std::memory_order_relaxed));
  // Only the push that ends an empty spell may wake the logging thread, and
  // only when no drain task is due already: the one due (or running) takes
  // this entry too, as it looks at the list again before it ends.
  if (old || g_draining == this ||
      drain_scheduled_.exchange(true, std::memory_order_seq_cst)) {
    return;
  }
  // An accepted post runs (the thread runs what it accepted before it
  // stops); a refused one means nothing will drain but this thread.
  if (!orphaned_.load(std::memory_order_relaxed) &&
      runner_->PostTask(FROM_HERE, base::OnceClosure(drain_closure_))) {
    return;
  }
  drain_scheduled_.store(false, std::memory_order_seq_cst);
  Drain();
}

void LogLinePipe::DrainTask() {
  for (;;) {
    Drain();
    drain_scheduled_.store(false, std::memory_order_seq_cst);
    // A push that came after the last look found the flag still set and
    // counts on this task.
    if (!head_.load(std::memory_order_seq_cst) ||
        drain_scheduled_.exchange(true, std::memory_order_seq_cst)) {
      return;
    }
  }
}

size_t LogLinePipe::Drain() {
  if (g_draining == this)
    return 0;
  std::lock_guard<std::mutex> hold(drain_lock_);
  const LogLinePipe* outer = g_draining;
  g_draining = this;
  const size_t ran = RunWaiting();
  g_draining = outer;
  return ran;
}

bool LogLinePipe::InDrain() const {
  return g_draining == this;
}

size_t LogLinePipe::DrainForBlockedDrainer() {
  // The drain lock stays with the blocked thread, which touches nothing
  // until this returns: this thread runs its batch in its place.
  const LogLinePipe* outer = g_draining;
  g_draining = this;
  const size_t ran = RunWaiting();
  g_draining = outer;
  return ran;
}

size_t LogLinePipe::RunWaiting() {
  size_t ran = 0;
  for (;;) {
    if (!batch_) {
      Entry* list = head_.exchange(nullptr, std::memory_order_acquire);
      if (!list) {
        // The backlog is empty: report what was dropped (the report may
        // push, and the loop takes that up).
        if (!settings_.on_dropped ||
            dropped_.load(std::memory_order_relaxed) == 0) {
          break;
        }
        settings_.on_dropped.Run(
            dropped_.exchange(0, std::memory_order_relaxed));
        continue;
      }
      // The list holds the newest entry first.
      while (list) {
        Entry* next = list->next_;
        list->next_ = batch_;
        batch_ = list;
        list = next;
      }
    }
    // Taken off the batch before it runs: a drain on behalf of this one,
    // stopped inside its Run, goes on with the next one.
    while (batch_) {
      Entry* current = batch_;
      batch_ = current->next_;
      batch_count_ += kOneLine + current->bytes_;
      current->Run();
      current->Release();
      ++ran;
    }
    backlog_.fetch_sub(batch_count_, std::memory_order_relaxed);
    batch_count_ = 0;
  }
  return ran;
}

void LogLinePipe::ForgetThreadAfterFork() {
  // The lock may have been copied held by the parent's logging thread,
  // which does not exist here.
  new (&drain_lock_) std::mutex();
  // Dropped as they are, neither run nor released: they are the parent's
  // lines, which its thread writes. Releasing them one by one would write
  // to every page they sit on (each then copied for the child) and cost the
  // child time in proportion to the parent's backlog before it could even
  // exec; their memory goes with the child's image.
  head_.store(nullptr, std::memory_order_relaxed);
  batch_ = nullptr;
  batch_count_ = 0;
  backlog_.store(0, std::memory_order_relaxed);
  dropped_.store(0, std::memory_order_relaxed);
  drain_scheduled_.store(false, std::memory_order_relaxed);
  orphaned_.store(true, std::memory_order_relaxed);
  g_draining = nullptr;
  g_consumer = nullptr;
}

bool LogLinePipe::OnLoggingThread() const {
  return g_consumer == this || g_draining == this;
}

void LogLinePipe::OnTaskWillRun(const base::PendingTask&) {
  Drain();
}

void LogLinePipe::OnTaskDidRun(const base::PendingTask&) {}

}  // namespace nuvela
