// LogLinePipe: hands log lines (and the few settings changes that must stay
// in order with them) from any thread to the logging thread without a task
// per line.
//
//   LogLinePipe pipe;
//   pipe.Start(logging_thread_runner);          // once
//   pipe.Push(std::make_unique<MyLine>(...));   // any thread; Run() later
//                                               // on the logging thread
//
// Producers push onto a lock-free list; only the push that finds the list
// empty posts a drain task, so a busy logging thread takes whole batches.
// Entries run in push order, so each producer's entries run in the order it
// pushed them. The pipe also drains before every other task of the logging
// thread: everything a thread pushed before it posted a task to the logging
// thread has run by the time that task runs, as it had when every line was
// a task of its own.
//
// Memory: everything a producer did before Push is visible to the entry's
// Run().
//
// When the logging thread no longer takes tasks (it stopped), the pushing
// thread runs the waiting entries itself, one drainer at a time, so nothing
// is lost and the order holds. A child forked from the process has no
// logging thread at all (fork copies only the forking thread): after
// ForgetThreadAfterFork the child's pushing threads run its entries the
// same way, and what waited for the parent's thread is the parent's.
//
// The backlog is bounded: a line pushed while kMaxBacklogLines entries or
// kMaxBacklogBytes bytes wait is dropped and counted, never waited for (an
// audio thread may log), and once a drain has emptied the backlog the
// settings' |on_dropped| hears how many were dropped since its last call.
// Entries pushed with Push (settings changes) are never dropped.
//
// Threading: Start once, from any thread, before the runner is shared;
// Push from any thread; Drain on the logging thread, or anywhere once it
// stopped. The logging thread must stop before the pipe is destroyed.
#ifndef NUVELA_BASE_LOGGER_LOG_LINE_PIPE_H_
#define NUVELA_BASE_LOGGER_LOG_LINE_PIPE_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "base/callback.h"
#include "base/memory/ref_counted.h"
#include "base/task/sequence_manager/task_observer.h"

namespace base {
class SingleThreadTaskRunner;
}  // namespace base

namespace nuvela {

class LogLinePipe : private base::TaskObserver {
 public:
  // One unit of work for the logging thread.
  class Entry {
   public:
    virtual ~Entry() = default;
    // Runs on the logging thread (or on the thread that drains after it
    // stopped), exactly once.
    virtual void Run() = 0;
    // Called right after Run, on the same thread; gives the entry up. The
    // default deletes it; an entry kept for reuse may be handed back to
    // its producers instead.
    virtual void Release() { delete this; }

   private:
    friend class LogLinePipe;
    Entry* next_ = nullptr;
    // What the entry counts against the byte bound while it waits.
    size_t bytes_ = 0;
  };

  // Beyond these, waiting lines are dropped: a few hundred milliseconds of
  // the logging thread's work, in memory a phone can spare.
  static constexpr size_t kMaxBacklogLines = 32768;
  static constexpr size_t kMaxBacklogBytes = 16 * 1024 * 1024;

  struct Settings {
    size_t max_lines = kMaxBacklogLines;
    size_t max_bytes = kMaxBacklogBytes;
    // Runs inside a drain (on the logging thread, or on the thread draining
    // after it stopped) once the backlog is empty and lines were dropped,
    // with their count; may push, and what it pushes joins the drain.
    base::RepeatingCallback<void(uint64_t dropped)> on_dropped;
  };

  LogLinePipe();
  explicit LogLinePipe(Settings settings);
  LogLinePipe(const LogLinePipe&) = delete;
  LogLinePipe& operator=(const LogLinePipe&) = delete;
  // Runs what is still waiting on the destroying thread.
  ~LogLinePipe() override;

  // Binds the pipe to the logging thread behind |runner|.
  void Start(base::RefPtr<base::SingleThreadTaskRunner> runner);
  // Queues |entry|, whatever the backlog. Before Start, runs it on the
  // calling thread at once.
  void Push(std::unique_ptr<Entry> entry);
  // Queues a line that holds |bytes| of memory, or drops it (Release, no
  // Run) when the backlog is full; returns whether it was queued (or ran).
  bool PushLine(std::unique_ptr<Entry> line, size_t bytes);
  // Runs every entry pushed so far, in push order; returns how many ran.
  // An entry that pushes from inside Run is picked up by the same drain.
  size_t Drain();
  // Whether the calling thread is running a drain of this pipe (it is
  // inside an entry's Run).
  bool InDrain() const;
  // For a drain that will never go on: its thread, inside an entry's Run,
  // ends there with the process, after its own thread-locals are gone.
  // Runs on another thread what that drain would still have run (the
  // entries behind the current one in its batch, then everything pushed
  // since) while the draining thread waits, blocked, for this to return.
  size_t DrainForBlockedDrainer();
  // In a child process right after fork, on its only thread: the logging
  // thread stayed in the parent, so from now on each push runs its entries
  // on the pushing thread (one drainer at a time). The entries that were
  // waiting are the parent's to run: here they are dropped, neither run
  // nor released (in constant time, whatever the backlog).
  void ForgetThreadAfterFork();
  // True on the logging thread (once the pipe is bound to it) and inside a
  // drain: entries pushed there would only wait for the running batch.
  bool OnLoggingThread() const;

 private:
  // Drains before each task of the logging thread.
  void OnTaskWillRun(const base::PendingTask& task) override;
  void OnTaskDidRun(const base::PendingTask& task) override;
  void RegisterObserver();
  void Enqueue(Entry* entry);
  // The posted wake-up: drains until the list stays empty.
  void DrainTask();
  // Runs the batch under way and then the waiting entries; the drain lock
  // is held by this thread.
  size_t RunWaiting();

  // The backlog counts lines above this unit and bytes below it.
  static constexpr uint64_t kOneLine = uint64_t{1} << 40;

  const Settings settings_;
  // The drain task's closure, bound once: a wake-up allocates nothing.
  base::RepeatingClosure drain_closure_;
  std::atomic<Entry*> head_{nullptr};
  // Set while a drain task is posted or running.
  std::atomic<bool> drain_scheduled_{false};
  // Entries (times kOneLine) plus bytes pushed and not yet run.
  std::atomic<uint64_t> backlog_{0};
  // Lines dropped and not yet reported.
  std::atomic<uint64_t> dropped_{0};
  // Held while a batch runs, so batches never overlap (the logging thread
  // and, after it stopped, pushing threads).
  std::mutex drain_lock_;
  // The entries of the batch under way not yet run, in order, and what the
  // run ones count against the backlog; under the drain lock.
  Entry* batch_ = nullptr;
  uint64_t batch_count_ = 0;
  // Set in a forked child: no thread takes the drain task.
  std::atomic<bool> orphaned_{false};
  std::atomic<bool> started_{false};
  base::RefPtr<base::SingleThreadTaskRunner> runner_;
};

}  // namespace nuvela

#endif  // NUVELA_BASE_LOGGER_LOG_LINE_PIPE_H_
