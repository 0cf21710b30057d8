/*
 * Checks the selector and its heap sets by pushing tasks with chosen enqueue orders straight into
 * work queues and comparing the order in which they come out. Most tests go through a fixture that
 * owns the task queues and one selector, and drain it by alternating a selection with a take, as
 * the selector expects. Others look at heap membership and active priorities after cancellation,
 * batch pushing, pushing to the front and removal. The last test uses a heap set alone with an
 * observer that logs its calls.
 */
#include "base/task/sequence_manager/work_queue_selector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/bind.h"
#include "base/memory/weak_ptr.h"
#include "base/task/sequence_manager/task_queue_impl.h"
#include "base/task/sequence_manager/work_queue.h"
#include "base/task/sequence_manager/work_queue_heap_set.h"

namespace base {
namespace sequence_manager {
namespace internal {
namespace {

using ::testing::ElementsAre;

// The receiver of cancellable test tasks.
class Receiver {
 public:
  void Run() {}
  WeakPtr<Receiver> GetWeakPtr() { return weak_factory_.GetWeakPtr(); }
  // Tasks bound to the receiver through a weak pointer count as cancelled from here on, but stay
  // in their queues until they are dropped.
  void Cancel() { weak_factory_.InvalidateWeakPtrs(); }

 private:
  WeakPtrFactory<Receiver> weak_factory_{this};
};

void Nothing() {}

// The order is passed twice, once cast to a signed type, so both numbers given to a test task
// agree.
Task MakeTask(EnqueueOrder enqueue_order, OnceClosure closure) {
  return Task(PostedTask(nullptr, std::move(closure), FROM_HERE), TimeTicks(),
              static_cast<int64_t>(enqueue_order), enqueue_order);
}

Task MakeTask(EnqueueOrder enqueue_order) {
  return MakeTask(enqueue_order, BindOnce(&Nothing));
}

// Task queues without a manager whose work queues the test fills directly
// with chosen enqueue orders, registered with one selector.
class WorkQueueSelectorTest : public testing::Test {
 protected:
  explicit WorkQueueSelectorTest(bool anti_starvation_disabled = false)
      : selector_(MakeRefCounted<AssociatedThreadId>(),
                  anti_starvation_disabled) {}

  ~WorkQueueSelectorTest() override {
    // A work queue must be unregistered before it is destroyed, and |queues_| is destroyed before
    // |selector_| because it is declared after it.
    for (auto& queue : queues_)
      selector_.RemoveQueue(queue.get());
  }

  TaskQueueImpl* AddQueue(size_t priority = TaskQueue::kNormalPriority) {
    queues_.push_back(std::make_unique<TaskQueueImpl>(nullptr, nullptr,
                                                      TaskQueue::Spec("test")));
    selector_.AddQueue(queues_.back().get(), priority);
    return queues_.back().get();
  }

  // The pusher ends with the function, so the task is visible to selection as soon as this
  // returns. Orders pushed to one queue must ascend while it still holds tasks.
  static void Push(WorkQueue* work_queue, EnqueueOrder enqueue_order) {
    WorkQueue::TaskPusher pusher = work_queue->CreateBatchPusher();
    pusher.Push(MakeTask(enqueue_order));
  }

  // Selects and takes tasks until none is left; "I7" is immediate order 7.
  std::vector<std::string> DrainInSelectionOrder() {
    std::vector<std::string> order;
    // The task has to be taken in each round; selecting alone would leave the queue non-empty and
    // the loop would not end.
    while (WorkQueue* work_queue = selector_.SelectWorkQueueToService()) {
      Task task = work_queue->TakeTaskFromWorkQueue();
      order.push_back(
          (work_queue->queue_type() == WorkQueue::QueueType::kImmediate ? "I"
                                                                        : "D") +
          std::to_string(task.enqueue_order));
    }
    return order;
  }

  // Takes tasks and records the priority of each selection.
  std::vector<size_t> SelectPriorities(int count) {
    std::vector<size_t> priorities;
    for (int i = 0; i < count; ++i) {
      WorkQueue* work_queue = selector_.SelectWorkQueueToService();
      // Stops early when the tasks run out, so the result can be shorter than |count|.
      if (!work_queue)
        break;
      priorities.push_back(work_queue->set_index());
      work_queue->TakeTaskFromWorkQueue();
    }
    return priorities;
  }

  WorkQueueSelector selector_;
  std::vector<std::unique_ptr<TaskQueueImpl>> queues_;
};

TEST_F(WorkQueueSelectorTest, OlderTaskWinsWithAtMostThreeDelayedInARow) {
  struct Case {
    const char* name;
    std::vector<EnqueueOrder> immediate;
    std::vector<EnqueueOrder> delayed;
    std::vector<std::string> expected;
  };
  // In the fourth case D1, D2 and D3 bring the count to 3, so I5 is served although 4 is older;
  // that resets the count and D4 follows. In the sixth, I1 leaves the count at 0, D2 to D4 bring
  // it to 3, and I6 then goes ahead of the older D5.
  const Case kCases[] = {
      {"ripe delayed 5 before immediate 7", {7}, {5}, {"D5", "I7"}},
      {"immediate 3 before delayed 5", {3}, {5}, {"I3", "D5"}},
      {"equal orders go to delayed", {5}, {5}, {"D5", "I5"}},
      {"four older delayed: three, then the immediate",
       {5},
       {1, 2, 3, 4},
       {"D1", "D2", "D3", "I5", "D4"}},
      {"the count restarts after the immediate task",
       {7, 8},
       {1, 2, 3, 4, 5, 6},
       {"D1", "D2", "D3", "I7", "D4", "D5", "D6", "I8"}},
      {"an immediate win resets the count",
       {1, 6},
       {2, 3, 4, 5},
       {"I1", "D2", "D3", "D4", "I6", "D5"}},
      {"delayed alone is never limited",
       {},
       {1, 2, 3, 4, 5},
       {"D1", "D2", "D3", "D4", "D5"}},
      {"immediate alone", {1, 2, 3}, {}, {"I1", "I2", "I3"}},
      {"interleaved by age",
       {2, 4, 6},
       {1, 3, 5},
       {"D1", "I2", "D3", "I4", "D5", "I6"}},
  };
  // One queue serves all cases. Each drain leaves it empty, so the next case may start again from
  // low orders.
  TaskQueueImpl* queue = AddQueue();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (EnqueueOrder order : c.immediate)
      Push(queue->immediate_work_queue(), order);
    for (EnqueueOrder order : c.delayed)
      Push(queue->delayed_work_queue(), order);
    EXPECT_EQ(DrainInSelectionOrder(), c.expected);
    // The last task of a case has nothing waiting on the other side, so taking it resets the
    // count, and the final empty selection returns before touching it. No case can therefore
    // influence the next.
    EXPECT_EQ(selector_.immediate_starvation_count(), 0u);
  }
}

// The count belongs to the selector and not to a queue, so delayed tasks from a and b add up to
// one run.
TEST_F(WorkQueueSelectorTest, StarvationRuleSpansQueuesOfOnePriority) {
  TaskQueueImpl* a = AddQueue();
  TaskQueueImpl* b = AddQueue();
  Push(a->delayed_work_queue(), 1);
  Push(b->delayed_work_queue(), 2);
  Push(a->delayed_work_queue(), 3);
  Push(b->delayed_work_queue(), 4);
  Push(b->immediate_work_queue(), 5);
  Push(a->immediate_work_queue(), 6);
  // D1 from a, D2 from b and D3 from a make three in a row, so I5 passes the older D4. The count
  // is then 0, and D4 beats I6 by age.
  EXPECT_THAT(DrainInSelectionOrder(),
              ElementsAre("D1", "D2", "D3", "I5", "D4", "I6"));
}

// Each take re-keys its queue in the heap. After 1 is taken, a moves to key 4 and b leads with 2;
// after 2 and 3, b moves to 8 and a leads again with 4.
TEST_F(WorkQueueSelectorTest, QueuesOfOnePriorityRunInGlobalEnqueueOrder) {
  TaskQueueImpl* a = AddQueue();
  TaskQueueImpl* b = AddQueue();
  TaskQueueImpl* c = AddQueue();
  for (EnqueueOrder order : {1, 4, 9})
    Push(a->immediate_work_queue(), order);
  for (EnqueueOrder order : {2, 3, 8})
    Push(b->immediate_work_queue(), order);
  for (EnqueueOrder order : {5, 6, 7})
    Push(c->immediate_work_queue(), order);
  EXPECT_THAT(DrainInSelectionOrder(), ElementsAre("I1", "I2", "I3", "I4", "I5",
                                                   "I6", "I7", "I8", "I9"));
}

TEST_F(WorkQueueSelectorTest, KeyTableSharesTurnsBetweenPriorities) {
  // Priorities 1 to 5 all busy from the start. Keys start at 0, 3, 5, 10,
  // 15 and become offset + selection count after each turn.
  for (size_t priority = 1; priority <= 5; ++priority) {
    TaskQueueImpl* queue = AddQueue(priority);
    // Fifty tasks per priority are more than twelve selections can use up, so no priority goes
    // inactive and keys alone decide the turns.
    for (EnqueueOrder order = 1; order <= 50; ++order)
      Push(queue->immediate_work_queue(), priority * 100 + order);
  }
  // Priority 1 moves from key 0 through 1, 2 and 3 to 4, which puts it behind priority 2 at 3.
  // Turn 5 serves priority 2 and gives it 3 + 5 = 8. Turn 6 raises priority 1 to 6, past priority
  // 3 at 5, which goes next and gets 5 + 7 = 12. Priority 4 waits at 10 until turn 11 raises
  // priority 1 to 11.
  EXPECT_THAT(SelectPriorities(12),
              ElementsAre(1, 1, 1, 1, 2, 1, 3, 1, 1, 2, 1, 4));
  EXPECT_EQ(selector_.selection_count(), 12u);
}

TEST_F(WorkQueueSelectorTest, PriorityZeroAlwaysFirstAndSixAlwaysLast) {
  TaskQueueImpl* lowest = AddQueue(6);
  TaskQueueImpl* normal = AddQueue(4);
  TaskQueueImpl* control = AddQueue(0);
  // The least urgent queue gets the oldest tasks, orders 1 to 3, and priority 0 the newest, 21 to
  // 23, so the expected sequence can come from priority and not from age.
  for (EnqueueOrder order = 1; order <= 3; ++order) {
    Push(lowest->immediate_work_queue(), order);
    Push(normal->immediate_work_queue(), 10 + order);
    Push(control->immediate_work_queue(), 20 + order);
  }
  // Priority 4 starts at key 10 and climbs with its turns, yet stays below the maximum key that
  // priority 6 holds, so 6 waits until 4 has drained.
  EXPECT_THAT(SelectPriorities(9), ElementsAre(0, 0, 0, 4, 4, 4, 6, 6, 6));
  // Selections of priority 0 are not counted.
  EXPECT_EQ(selector_.selection_count(), 6u);
}

class WorkQueueSelectorNoAntiStarvationTest : public WorkQueueSelectorTest {
 protected:
  WorkQueueSelectorNoAntiStarvationTest()
      : WorkQueueSelectorTest(/*anti_starvation_disabled=*/true) {}
};

TEST_F(WorkQueueSelectorNoAntiStarvationTest, StrictPriorityOrder) {
  for (size_t priority = 1; priority <= 3; ++priority) {
    TaskQueueImpl* queue = AddQueue(priority);
    for (EnqueueOrder order = 1; order <= 4; ++order)
      Push(queue->immediate_work_queue(), priority * 100 + order);
  }
  // Keys stay at 0, 3 and 5 however often a priority is served, so priority 2 gets its first turn
  // when priority 1 has no task left.
  EXPECT_THAT(SelectPriorities(12),
              ElementsAre(1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3));
}

TEST_F(WorkQueueSelectorTest, HighestPendingPriorityFollowsActiveSets) {
  EXPECT_FALSE(selector_.GetHighestPendingPriority().has_value());
  TaskQueueImpl* normal = AddQueue(4);
  TaskQueueImpl* high = AddQueue(2);
  Push(normal->delayed_work_queue(), 1);
  EXPECT_EQ(selector_.GetHighestPendingPriority(), std::optional<size_t>(4));
  // Nothing has been selected yet, so priority 2 enters with key 3 and goes ahead of priority 4 at
  // 10.
  Push(high->immediate_work_queue(), 2);
  EXPECT_EQ(selector_.GetHighestPendingPriority(), std::optional<size_t>(2));
  // Taken without a selection: the active list follows the heaps, so draining the queue is enough
  // to retire its priority.
  high->immediate_work_queue()->TakeTaskFromWorkQueue();
  EXPECT_EQ(selector_.GetHighestPendingPriority(), std::optional<size_t>(4));
  normal->delayed_work_queue()->TakeTaskFromWorkQueue();
  EXPECT_FALSE(selector_.GetHighestPendingPriority().has_value());
}

// Covers a queue that loses its tasks without any being taken: it must leave its heap, and the
// priority must stay active until the other heap has drained as well.
TEST_F(WorkQueueSelectorTest, QueueEmptiedByCancellationLeavesHeapAndList) {
  TaskQueueImpl* queue = AddQueue();
  Receiver receiver;
  WorkQueue* immediate = queue->immediate_work_queue();
  WorkQueue* delayed = queue->delayed_work_queue();
  {
    WorkQueue::TaskPusher pusher = immediate->CreateBatchPusher();
    pusher.Push(MakeTask(1, BindOnce(&Receiver::Run, receiver.GetWeakPtr())));
    pusher.Push(MakeTask(2, BindOnce(&Receiver::Run, receiver.GetWeakPtr())));
  }
  {
    WorkQueue::TaskPusher pusher = delayed->CreateBatchPusher();
    pusher.Push(MakeTask(3, BindOnce(&Receiver::Run, receiver.GetWeakPtr())));
  }
  ASSERT_TRUE(immediate->IsInHeap());
  ASSERT_TRUE(delayed->IsInHeap());
  receiver.Cancel();

  // Both cancelled tasks go in one call, which leaves the queue with no front task and so with no
  // heap entry.
  EXPECT_TRUE(immediate->RemoveAllCanceledTasksFromFront());
  EXPECT_TRUE(immediate->Empty());
  EXPECT_FALSE(immediate->IsInHeap());
  // The delayed set still keeps priority 4 active.
  EXPECT_EQ(selector_.GetHighestPendingPriority(), std::optional<size_t>(4));

  EXPECT_TRUE(delayed->RemoveAllCanceledTasksFromFront());
  EXPECT_FALSE(delayed->IsInHeap());
  EXPECT_FALSE(selector_.GetHighestPendingPriority().has_value());
  EXPECT_EQ(selector_.SelectWorkQueueToService(), nullptr);

  // The queue is already empty, so there is nothing to drop and the result is false.
  EXPECT_FALSE(delayed->RemoveAllCanceledTasksFromFront());
}

// Selection does not look at cancellation: a cancelled front task keeps its queue's place in the
// heap until it is removed.
TEST_F(WorkQueueSelectorTest, CancelledFrontIsSkippedAndLiveTaskReKeyed) {
  TaskQueueImpl* a = AddQueue();
  TaskQueueImpl* b = AddQueue();
  Receiver receiver;
  {
    WorkQueue::TaskPusher pusher =
        a->immediate_work_queue()->CreateBatchPusher();
    pusher.Push(MakeTask(1, BindOnce(&Receiver::Run, receiver.GetWeakPtr())));
    // A live task behind the cancelled one keeps a in the heap after the removal, with its key
    // going from 1 to 5.
    pusher.Push(MakeTask(5));
  }
  Push(b->immediate_work_queue(), 3);
  receiver.Cancel();
  // a's front is the oldest until the cancelled task goes; then b's 3 leads.
  EXPECT_EQ(selector_.SelectWorkQueueToService(), a->immediate_work_queue());
  EXPECT_TRUE(a->immediate_work_queue()->RemoveAllCanceledTasksFromFront());
  EXPECT_TRUE(a->immediate_work_queue()->IsInHeap());
  // The selection above took no task, so both live tasks are still there: 3 from b, then 5 from a.
  EXPECT_THAT(DrainInSelectionOrder(), ElementsAre("I3", "I5"));
}

TEST_F(WorkQueueSelectorTest, BatchPusherPublishesOnceWhenItEnds) {
  TaskQueueImpl* queue = AddQueue();
  WorkQueue* delayed = queue->delayed_work_queue();
  {
    WorkQueue::TaskPusher pusher = delayed->CreateBatchPusher();
    pusher.Push(MakeTask(1));
    pusher.Push(MakeTask(2));
    // The tasks are already stored in the queue, but the heap set has not been told, so selection
    // finds nothing while the pusher lives.
    EXPECT_EQ(delayed->Size(), 2u);
    EXPECT_FALSE(delayed->IsInHeap());
    EXPECT_EQ(selector_.SelectWorkQueueToService(), nullptr);
  }
  EXPECT_TRUE(delayed->IsInHeap());
  EXPECT_THAT(DrainInSelectionOrder(), ElementsAre("D1", "D2"));
}

// Covers both ways a push to the front reaches the heap: a new entry for an empty queue, and a
// lower key for one already listed.
TEST_F(WorkQueueSelectorTest, PushToFrontReKeysOrInserts) {
  TaskQueueImpl* a = AddQueue();
  TaskQueueImpl* b = AddQueue();
  Push(b->immediate_work_queue(), 4);
  // Into an empty queue: it joins the heap.
  a->immediate_work_queue()->PushToFront(MakeTask(6));
  EXPECT_TRUE(a->immediate_work_queue()->IsInHeap());
  // In front of a newer task: the queue's key drops to the older order.
  a->immediate_work_queue()->PushToFront(MakeTask(2));
  // Queue a is served at 2, re-keyed to 6 behind b's 4, and served again last.
  EXPECT_THAT(DrainInSelectionOrder(), ElementsAre("I2", "I4", "I6"));
}

// Removal takes the queue out of both heaps but leaves its tasks inside it, and the priority
// retires when the second heap empties.
TEST_F(WorkQueueSelectorTest, RemoveQueueDeactivatesItsPriority) {
  TaskQueueImpl* queue = AddQueue(3);
  Push(queue->immediate_work_queue(), 1);
  Push(queue->delayed_work_queue(), 2);
  EXPECT_EQ(selector_.GetHighestPendingPriority(), std::optional<size_t>(3));
  selector_.RemoveQueue(queue);
  EXPECT_FALSE(queue->immediate_work_queue()->IsInHeap());
  EXPECT_FALSE(selector_.GetHighestPendingPriority().has_value());
  // Added again, its tasks are found again.
  selector_.AddQueue(queue, 3);
  // Registering a queue that already holds tasks inserts it under its front order at once, with no
  // new push needed.
  EXPECT_THAT(DrainInSelectionOrder(), ElementsAre("I1", "D2"));
}

TEST(WorkQueueHeapSetTest, OldestQueueAndOrder) {
  // Logs the priority when its heap fills and the negated priority when it drains. This needs a
  // priority other than 0, whose two entries would look the same.
  class NullObserver : public WorkQueueHeapSet::Observer {
   public:
    void OnSetBecameEmpty(size_t priority) override {
      log.push_back(-int(priority));
    }
    void OnSetBecameNonEmpty(size_t priority) override {
      log.push_back(int(priority));
    }
    std::vector<int> log;
  } observer;
  WorkQueueHeapSet set("immediate", &observer);
  // Both are delayed queues because those may have no task queue; the set's own name does not
  // restrict what is added to it.
  WorkQueue a(nullptr, "delayed", WorkQueue::QueueType::kDelayed);
  WorkQueue b(nullptr, "delayed", WorkQueue::QueueType::kDelayed);
  set.AddQueue(&a, 2);
  set.AddQueue(&b, 2);
  EXPECT_EQ(set.OldestQueue(2), nullptr);
  {
    auto pusher = b.CreateBatchPusher();
    pusher.Push(MakeTask(8));
  }
  {
    auto pusher = a.CreateBatchPusher();
    pusher.Push(MakeTask(3));
    pusher.Push(MakeTask(9));
  }
  EnqueueOrder order = 0;
  EXPECT_EQ(set.OldestQueueAndOrder(2, &order), &a);
  EXPECT_EQ(order, 3u);
  // This re-keys a from 3 to 9, so b with 8 becomes the minimum while the heap stays non-empty and
  // the observer hears nothing.
  a.TakeTaskFromWorkQueue();
  EXPECT_EQ(set.OldestQueueAndOrder(2, &order), &b);
  EXPECT_EQ(order, 8u);
  // b leaves the heap here, but a still holds 9, so the drain is reported after the next take.
  b.TakeTaskFromWorkQueue();
  a.TakeTaskFromWorkQueue();
  EXPECT_TRUE(set.IsSetEmpty(2));
  // Non-empty once (when b arrived), empty once (when a drained).
  EXPECT_THAT(observer.log, ElementsAre(2, -2));
  // The queues are destroyed before |set|, since they are declared after it, and must be
  // unregistered by then. Both are empty, so no heap entry is erased.
  set.RemoveQueue(&a);
  set.RemoveQueue(&b);
}

}  // namespace
}  // namespace internal
}  // namespace sequence_manager
}  // namespace base
