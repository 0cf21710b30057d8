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
// Threading: NewNode, Push and empty on any thread; Drain and destruction
// on the owner, with no Push in flight at destruction.
#ifndef BASE_TASK_SEQUENCE_MANAGER_INCOMING_TASK_LIST_H_
#define BASE_TASK_SEQUENCE_MANAGER_INCOMING_TASK_LIST_H_

#include <stddef.h>

#include <atomic>
#include <new>
#include <utility>
#include <vector>

#include "base/task/sequence_manager/tasks.h"

namespace base {
namespace sequence_manager {
namespace internal {

class TaskQueueImpl;

class IncomingTaskList {
 public:
  // One posted task on its way to |queue|.
  class Node {
   public:
    TaskQueueImpl* queue() const { return queue_; }
    Task& task() { return *std::launder(reinterpret_cast<Task*>(storage_)); }

   private:
    friend class IncomingTaskList;
    Node() = default;

    Node* next_ = nullptr;
    TaskQueueImpl* queue_ = nullptr;
    alignas(Task) unsigned char storage_[sizeof(Task)];
  };

  IncomingTaskList();
  IncomingTaskList(const IncomingTaskList&) = delete;
  IncomingTaskList& operator=(const IncomingTaskList&) = delete;
  // Destroys the tasks still listed without handing them out.
  ~IncomingTaskList();

  // Any thread: a node holding |task| for |queue|, from the calling
  // thread's cache when it has one.
  static Node* NewNode(TaskQueueImpl* queue, Task task);
  // Destroys the node's task and recycles the node.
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

  // Owner: calls |sink|(TaskQueueImpl*, Task) for every listed task, oldest
  // first; returns how many. Tasks pushed meanwhile wait for the next call.
  template <typename Sink>
  size_t Drain(Sink&& sink) {
    if (empty())
      return 0;
    Node* newest = head_.exchange(nullptr, std::memory_order_seq_cst);
    // The list runs newest first. One walk collects the nodes (one cache
    // miss each, in a chain); the tasks are then taken oldest first from
    // the collected addresses, fetched ahead so that those misses overlap.
    // Taken out of the member, so that a drain started by a task dying in
    // |sink| has its own.
    std::vector<Node*> nodes;
    nodes.swap(drained_);
    nodes.clear();
    for (Node* node = newest; node; node = node->next_)
      nodes.push_back(node);
    const size_t count = nodes.size();
    for (size_t i = count; i-- > 0;) {
      if (i >= kFetchAhead) {
        const unsigned char* ahead = nodes[i - kFetchAhead]->storage_;
        __builtin_prefetch(ahead);
        __builtin_prefetch(ahead + 64);
      }
      Node* node = nodes[i];
      sink(node->queue_, std::move(node->task()));
      DeleteNode(node);
    }
    // Kept for the next drain, unless a burst made it large.
    if (nodes.capacity() <= kKeptAddresses || count >= kKeptAddresses)
      nodes.swap(drained_);
    return count;
  }

 private:
  // How far ahead Drain fetches, and the most addresses it keeps between
  // drains.
  static constexpr size_t kFetchAhead = 4;
  static constexpr size_t kKeptAddresses = 4096;

  std::atomic<Node*> head_{nullptr};
  // Owner: the nodes of the drain in progress, newest first.
  std::vector<Node*> drained_;
};

}  // namespace internal
}  // namespace sequence_manager
}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_INCOMING_TASK_LIST_H_
