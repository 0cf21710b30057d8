// IncomingTaskList: the immediate tasks posted to one sequence manager's
// queues and not yet taken by its thread. Any thread appends without a
// lock; the manager's thread takes everything at once, in posting order.
//
//   IncomingTaskList list;
//   // Any thread:
//   IncomingTaskList::Node* node = IncomingTaskList::NewNode(queue,
//   std::move(task)); if (list.Push(node))
//     WakeTheOwner();                    // the list was empty
//   // The owner:
//   list.Drain([](TaskQueueImpl* queue, Task task) { ... });  // oldest first
//   // Or a few at a time; the rest stay taken, in order, for the next call:
//   list.DrainWhile([&] { return filed < 64; }, sink);
//
// Order: a push is one compare-and-swap on the list head, so pushes are
// totally ordered, and Drain hands tasks out in that order. A thread's own
// pushes keep their order, and a push that happens before another (through
// any synchronisation) is drained before it. Push reports the transition
// from empty to non-empty, so the owner is woken once per drain, not once
// per task.
//
// Memory: what the pushing thread did before Push is visible to the owner
// once Drain hands out that task (the push releases, the drain acquires).
//
// Storage: nodes are recycled through a per-thread cache and process-wide
// chains of returned nodes, so posting allocates nothing beyond the
// closures themselves once the pool holds as many nodes as were ever
// waiting at once. Each cache and the shared chains keep a bounded number;
// ReleaseFreeNodes (the manager's idle-time memory reclaim) frees what a
// burst left beyond a small reserve.
//
// Taking and handing out are apart: a drain takes everything pushed so far
// (behind what earlier drains took and did not hand out) and hands out only
// as many as its caller asks for, so a long backlog reaches the owner's
// queues a little ahead of the tasks it runs, not all at once.
//
// Threading: NewNode, Push and empty on any thread; Drain, DrainWhile,
// taken and destruction on the owner, with no Push in flight at
// destruction.
#ifndef BASE_TASK_SEQUENCE_MANAGER_INCOMING_TASK_LIST_H_
#define BASE_TASK_SEQUENCE_MANAGER_INCOMING_TASK_LIST_H_

#include <stddef.h>

#include <array>
#include <atomic>
#include <utility>

#include "base/callback.h"
#include "base/location.h"
#include "base/pending_task.h"
#include "base/task/sequence_manager/tasks.h"
#include "base/time/time.h"

namespace base {
namespace sequence_manager {
namespace internal {

class TaskQueueImpl;

class IncomingTaskList {
 public:
  // One posted task on its way to |queue|. What every task needs fits the
  // first cache line, which is all the owner reads of most tasks (a posting
  // thread's lines are the dear ones to fetch); the rarer context (a stamped
  // time, the parent tasks) takes a second line, read only when set.
  class alignas(64) Node {
   public:
    TaskQueueImpl* queue() const { return queue_; }

   private:
    friend class IncomingTaskList;
    Node() = default;

    Node* next_ = nullptr;
    TaskQueueImpl* queue_ = nullptr;
    OnceClosure callback_;
    Location posted_from_;
    const RefPtr<SequencedTaskRunner>* task_runner_ = nullptr;
    uint8_t task_type_ = 0;
    bool nestable_ = true;
    bool has_context_ = false;

    alignas(64) TimeTicks delayed_run_time_;
    TimeTicks queue_time_;
    std::array<const void*, PendingTask::kTaskBacktraceLength> task_backtrace_;
    uint32_t ipc_hash_ = 0;
    bool task_backtrace_overflow_ = false;
  };

  IncomingTaskList();
  IncomingTaskList(const IncomingTaskList&) = delete;
  IncomingTaskList& operator=(const IncomingTaskList&) = delete;
  // Destroys the tasks still listed or taken without handing them out.
  ~IncomingTaskList();

  // Any thread: a node holding |task| (its closure, origin, runner, type,
  // nestability, times and posting context; not its numbers) for |queue|,
  // from the calling thread's cache when it has one.
  static Node* NewNode(TaskQueueImpl* queue, Task task);
  // Destroys the node (and the closure it still holds) and recycles it.
  static void DeleteNode(Node* node);
  // Frees the recycled nodes beyond a small reserve (after a burst of posts
  // left many); any thread.
  static void ReleaseFreeNodes();

  // Any thread: appends |node| (owned by the list from now on). True when
  // the list was empty.
  bool Push(Node* node);

  // Any thread: a hint; exact only on the owner with no push in flight.
  // Sequentially consistent, so that an owner that clears a flag and then
  // looks here pairs with a pusher that pushes and then reads the flag.
  bool empty() const {
    return head_.load(std::memory_order_seq_cst) == nullptr;
  }

  // Owner: takes every listed task, then calls |sink|(TaskQueueImpl*, Task)
  // for each task taken so far and not yet handed out, oldest first; returns
  // how many. Tasks pushed meanwhile wait for the next call.
  template <typename Sink>
  size_t Drain(Sink&& sink) {
    return DrainWhile([] { return true; }, std::forward<Sink>(sink));
  }

  // Owner: as Drain, but asks |more|() before each task and stops at the
  // first false; the tasks not handed out stay taken, in order, ahead of
  // later pushes. |sink| may drain again (a dying task may ask its queue
  // about its work): the inner drain goes on where this one is.
  template <typename More, typename Sink>
  size_t DrainWhile(More&& more, Sink&& sink) {
    Take();
    size_t count = 0;
    while (taken_head_ && more()) {
      Node* node = taken_head_;
      taken_head_ = node->next_;
      if (!taken_head_)
        taken_tail_ = nullptr;
      --taken_count_;
      // The next node was walked by Take; fetched now, its miss overlaps
      // with this task's.
      if (taken_head_)
        __builtin_prefetch(taken_head_);
      ++count;
      sink(node->queue_, TakeTask(node));
      DeleteNode(node);
    }
    return count;
  }

  // Owner: tasks taken by a drain and not yet handed out.
  size_t taken() const { return taken_count_; }

 private:
  // Rebuilds the task |node| holds (sequence number and enqueue order 0).
  static Task TakeTask(Node* node);

  // Owner: moves the listed nodes behind the taken ones, oldest first.
  void Take();

  // On a cache line of its own: posting threads and the owner write it.
  alignas(64) std::atomic<Node*> head_{nullptr};
  // Owner: the nodes taken off the list and not yet handed out, oldest
  // first, linked by their |next_|.
  alignas(64) Node* taken_head_ = nullptr;
  Node* taken_tail_ = nullptr;
  size_t taken_count_ = 0;
};

}  // namespace internal
}  // namespace sequence_manager
}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_INCOMING_TASK_LIST_H_
