#include "nuvela_base/logger/log_line_pipe.h"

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

LogLinePipe::LogLinePipe() = default;

LogLinePipe::~LogLinePipe() {
  Drain();
}

void LogLinePipe::Start(base::RefPtr<base::SingleThreadTaskRunner> runner) {
  DCHECK(runner);
  DCHECK(!started_.load(std::memory_order_relaxed));
  runner_ = std::move(runner);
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
  Entry* e = entry.release();
  Entry* old = head_.load(std::memory_order_relaxed);
  do {
    e->next_ = old;
  } while (!head_.compare_exchange_weak(old, e, std::memory_order_release,
                                        std::memory_order_relaxed));
  // Only the push that ends an empty spell wakes the logging thread; until
  // a drain takes the list, later pushes ride on that wake-up.
  if (old || g_draining == this)
    return;
  if (runner_->PostTask(FROM_HERE, base::BindOnce(
                                       [](LogLinePipe* pipe) { pipe->Drain(); },
                                       base::Unretained(this)))) {
    return;
  }
  // The logging thread has stopped: serve the list here.
  Drain();
}

size_t LogLinePipe::Drain() {
  if (g_draining == this)
    return 0;
  std::lock_guard<std::mutex> hold(drain_lock_);
  const LogLinePipe* outer = g_draining;
  g_draining = this;
  size_t ran = 0;
  while (Entry* batch = head_.exchange(nullptr, std::memory_order_acquire)) {
    // The list holds the newest entry first.
    Entry* ordered = nullptr;
    while (batch) {
      Entry* next = batch->next_;
      batch->next_ = ordered;
      ordered = batch;
      batch = next;
    }
    while (ordered) {
      Entry* current = ordered;
      ordered = ordered->next_;
      current->Run();
      current->Release();
      ++ran;
    }
  }
  g_draining = outer;
  return ran;
}

bool LogLinePipe::OnLoggingThread() const {
  return g_consumer == this || g_draining == this;
}

void LogLinePipe::OnTaskWillRun(const base::PendingTask&) {
  Drain();
}

void LogLinePipe::OnTaskDidRun(const base::PendingTask&) {}

}  // namespace nuvela
