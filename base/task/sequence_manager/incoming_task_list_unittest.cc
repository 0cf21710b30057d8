// The lock-free posting path: the incoming list on its own, and posting
// threads against a manager's thread (the test thread, or a Thread running
// either pump). Meant to run under ThreadSanitizer too.
#include "base/task/sequence_manager/incoming_task_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/message_loop/message_pump_type.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/sequence_manager/sequence_manager_impl.h"
#include "base/task/sequence_manager/task_observer.h"
#include "base/task/sequence_manager/task_queue.h"
#include "base/task/sequence_manager/test/test_sequence_manager.h"
#include "base/threading/thread.h"

namespace base {
namespace sequence_manager {
namespace internal {
namespace {

// The list never looks at the queue pointer: tests use it as a tag.
TaskQueueImpl* Tag(int pusher) {
  return reinterpret_cast<TaskQueueImpl*>(static_cast<uintptr_t>(pusher + 1) *
                                          64);
}

int PusherOf(TaskQueueImpl* tag) {
  return static_cast<int>(reinterpret_cast<uintptr_t>(tag) / 64) - 1;
}

// A task whose closure is never run; its origin's line carries |index|.
Task NumberedTask(int index) {
  return Task(PostedTask(nullptr, BindOnce([] {}),
                         Location("numbered", index, nullptr)),
              TimeTicks(), 0);
}

int IndexOf(const Task& task) {
  return task.posted_from.line_number();
}

TEST(IncomingTaskListTest, DrainsEveryPushOnceInEachPushersOrder) {
  constexpr int kPushers = 4;
  constexpr int kPerPusher = 20000;
  IncomingTaskList list;
  std::atomic<int> empty_to_non_empty{0};
  std::vector<std::thread> pushers;
  for (int p = 0; p < kPushers; ++p) {
    pushers.emplace_back([&, p] {
      for (int i = 0; i < kPerPusher; ++i) {
        if (list.Push(IncomingTaskList::NewNode(Tag(p), NumberedTask(i))))
          empty_to_non_empty.fetch_add(1);
      }
    });
  }
  int next[kPushers] = {};
  int order_violations = 0;
  int non_empty_drains = 0;
  int drained = 0;
  // Ends once every push was drained, however the threads are scheduled.
  while (drained < kPushers * kPerPusher) {
    size_t count = list.Drain([&](TaskQueueImpl* tag, Task task) {
      int& expected = next[PusherOf(tag)];
      if (IndexOf(task) != expected)
        ++order_violations;
      expected = IndexOf(task) + 1;
    });
    if (count) {
      ++non_empty_drains;
      drained += static_cast<int>(count);
    } else {
      std::this_thread::yield();
    }
  }
  for (std::thread& pusher : pushers)
    pusher.join();
  EXPECT_EQ(order_violations, 0);
  for (int p = 0; p < kPushers; ++p)
    EXPECT_EQ(next[p], kPerPusher);
  EXPECT_TRUE(list.empty());
  // Each drain that found tasks took a list that exactly one push had
  // found empty: the owner is woken once per drain, never left asleep.
  EXPECT_EQ(empty_to_non_empty.load(), non_empty_drains);
}

TEST(IncomingTaskListTest, APushThatHappensBeforeAnotherIsDrainedFirst) {
  constexpr int kRounds = 2000;
  IncomingTaskList list;
  std::atomic<int> first_pushed{-1};
  std::thread second([&] {
    for (int round = 0; round < kRounds; ++round) {
      while (first_pushed.load(std::memory_order_acquire) < round)
        std::this_thread::yield();
      list.Push(IncomingTaskList::NewNode(Tag(1), NumberedTask(round)));
    }
  });
  std::thread first([&] {
    for (int round = 0; round < kRounds; ++round) {
      list.Push(IncomingTaskList::NewNode(Tag(0), NumberedTask(round)));
      first_pushed.store(round, std::memory_order_release);
    }
  });
  // Round r of the second pusher follows round r of the first.
  int first_seen = -1;
  int violations = 0;
  int drained = 0;
  while (drained < 2 * kRounds) {
    drained += static_cast<int>(list.Drain([&](TaskQueueImpl* tag, Task task) {
      if (PusherOf(tag) == 0)
        first_seen = IndexOf(task);
      else if (IndexOf(task) > first_seen)
        ++violations;
    }));
  }
  first.join();
  second.join();
  EXPECT_EQ(violations, 0);
}

// A node keeps what the task was posted with, the rarer context included.
TEST(IncomingTaskListTest, DrainedTasksKeepWhatTheyWerePostedWith) {
  static const RefPtr<SequencedTaskRunner> runner;
  static const int kAnchor = 0;
  for (bool with_context : {false, true}) {
    SCOPED_TRACE(with_context);
    IncomingTaskList list;
    Task posted(PostedTask(&runner, BindOnce([] {}),
                           Location("file.cc", 42, &kAnchor), TimeDelta(),
                           /*nestable=*/false, /*task_type=*/7),
                with_context ? TimeTicks() + TimeDelta::FromSeconds(3)
                             : TimeTicks(),
                0);
    if (with_context) {
      posted.queue_time = TimeTicks() + TimeDelta::FromSeconds(2);
      posted.task_backtrace = {&kAnchor, &kAnchor + 1, nullptr, &kAnchor};
      posted.ipc_hash = 99;
      posted.task_backtrace_overflow = true;
    }
    list.Push(IncomingTaskList::NewNode(Tag(0), std::move(posted)));
    int drained = 0;
    list.Drain([&](TaskQueueImpl*, Task task) {
      ++drained;
      EXPECT_FALSE(task.task.is_null());
      EXPECT_STREQ(task.posted_from.file_name(), "file.cc");
      EXPECT_EQ(task.posted_from.line_number(), 42);
      EXPECT_EQ(task.posted_from.program_counter(), &kAnchor);
      EXPECT_EQ(task.task_runner, &runner);
      EXPECT_EQ(task.task_type, 7);
      EXPECT_FALSE(task.nestable);
      EXPECT_EQ(task.delayed_run_time.is_null(), !with_context);
      EXPECT_EQ(task.queue_time.is_null(), !with_context);
      EXPECT_EQ(task.ipc_hash, with_context ? 99u : 0u);
      EXPECT_EQ(task.task_backtrace_overflow, with_context);
      EXPECT_EQ(task.task_backtrace[3], with_context ? &kAnchor : nullptr);
    });
    EXPECT_EQ(drained, 1);
  }
}

// Counts its own destruction (moved-from copies do not count).
class CountOnDestruction {
 public:
  explicit CountOnDestruction(int* count) : count_(count) {}
  CountOnDestruction(CountOnDestruction&& other) noexcept
      : count_(std::exchange(other.count_, nullptr)) {}
  CountOnDestruction(const CountOnDestruction&) = delete;
  CountOnDestruction& operator=(const CountOnDestruction&) = delete;
  ~CountOnDestruction() {
    if (count_)
      ++*count_;
  }

 private:
  int* count_;
};

TEST(IncomingTaskListTest, DestructionDestroysWhatIsStillListed) {
  int destroyed = 0;
  {
    IncomingTaskList list;
    for (int i = 0; i < 3; ++i) {
      Task task(PostedTask(nullptr,
                           BindOnce([](const CountOnDestruction&) {},
                                    CountOnDestruction(&destroyed)),
                           FROM_HERE),
                TimeTicks(), 0);
      list.Push(IncomingTaskList::NewNode(Tag(0), std::move(task)));
    }
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(destroyed, 3);
}

// Pushes |count| numbered tasks, from |first| on.
void PushNumbered(IncomingTaskList* list, int first, int count) {
  for (int i = first; i < first + count; ++i)
    list->Push(IncomingTaskList::NewNode(Tag(0), NumberedTask(i)));
}

TEST(IncomingTaskListTest, DrainWhileKeepsTheRestAheadOfLaterPushes) {
  IncomingTaskList list;
  std::vector<int> drained;
  auto sink = [&](TaskQueueImpl*, Task task) {
    drained.push_back(IndexOf(task));
  };
  // Each step pushes some, then hands out at most |limit| (-1: all).
  struct Step {
    int pushes;
    int limit;
    size_t handed_out;
    size_t left;
  };
  const Step steps[] = {
      {10, 4, 4, 6},   // 0..3 out, 4..9 taken
      {5, 3, 3, 8},    // 4..6 out; 10..14 behind 7..9
      {0, 0, 0, 8},    // nothing asked for
      {2, -1, 10, 0},  // 7..16, in order
      {0, -1, 0, 0},
  };
  int pushed = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(pushed);
    PushNumbered(&list, pushed, step.pushes);
    pushed += step.pushes;
    size_t asked = 0;
    const size_t count = list.DrainWhile(
        [&] {
          return step.limit < 0 || asked++ < static_cast<size_t>(step.limit);
        },
        sink);
    EXPECT_EQ(count, step.handed_out);
    EXPECT_EQ(list.taken(), step.left);
  }
  ASSERT_EQ(drained.size(), static_cast<size_t>(pushed));
  for (int i = 0; i < pushed; ++i)
    EXPECT_EQ(drained[static_cast<size_t>(i)], i);
}

// A task that dies while it is handed out may drain again (its closure may
// ask its queue about its work): the inner drain goes on in order.
TEST(IncomingTaskListTest, ADrainInsideTheSinkContinuesInOrder) {
  IncomingTaskList list;
  PushNumbered(&list, 0, 3);
  std::vector<int> drained;
  std::function<void(TaskQueueImpl*, Task)> sink = [&](TaskQueueImpl*,
                                                       Task task) {
    drained.push_back(IndexOf(task));
    if (drained.size() == 1) {
      PushNumbered(&list, 3, 2);
      list.Drain(sink);
    }
  };
  list.DrainWhile([] { return true; }, sink);
  EXPECT_EQ(list.taken(), 0u);
  ASSERT_EQ(drained.size(), 5u);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(drained[static_cast<size_t>(i)], i);
}

TEST(IncomingTaskListTest, DestructionDestroysTakenTasksNotHandedOut) {
  int destroyed = 0;
  {
    IncomingTaskList list;
    for (int i = 0; i < 3; ++i) {
      Task task(PostedTask(nullptr,
                           BindOnce([](const CountOnDestruction&) {},
                                    CountOnDestruction(&destroyed)),
                           FROM_HERE),
                TimeTicks(), 0);
      list.Push(IncomingTaskList::NewNode(Tag(0), std::move(task)));
    }
    EXPECT_EQ(
        list.DrainWhile([] { return false; }, [](TaskQueueImpl*, Task) {}), 0u);
    EXPECT_EQ(list.taken(), 3u);
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(destroyed, 3);
}

// Posting threads against the manager's thread -------------------------------

// Counts, on the manager's thread, the tasks whose sequence number does not
// exceed the last one run from the same queue.
class SequenceOrderObserver : public TaskObserver {
 public:
  void OnTaskWillRun(const PendingTask& task) override {
    if (task.sequence_num <= last_)
      ++violations_;
    last_ = task.sequence_num;
  }
  void OnTaskDidRun(const PendingTask&) override {}

  int violations() const { return violations_; }

 private:
  int last_ = -1;
  int violations_ = 0;
};

struct PostRecord {
  static constexpr int kPosters = 4;
  // Manager's thread only.
  int next_index[kPosters] = {};
  int order_violations = 0;
  int ran = 0;
};

void RunPosted(PostRecord* record, int poster, int index) {
  if (index != record->next_index[poster])
    ++record->order_violations;
  record->next_index[poster] = index + 1;
  ++record->ran;
}

TEST(PostingPathTest, EachPostersOrderHoldsAcrossQueuesOfOneManager) {
  constexpr int kQueues = 3;
  constexpr int kPerPoster = 6000;
  TestSequenceManager env;
  std::vector<RefPtr<TaskQueue>> queues;
  std::vector<RefPtr<SingleThreadTaskRunner>> runners;
  SequenceOrderObserver observers[kQueues];
  for (int q = 0; q < kQueues; ++q) {
    queues.push_back(env.CreateTaskQueue());
    queues.back()->AddTaskObserver(&observers[q]);
    runners.push_back(queues.back()->task_runner());
  }
  PostRecord record;
  std::vector<std::thread> posters;
  for (int p = 0; p < PostRecord::kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kPerPoster; ++i) {
        // Every queue has the same priority: one poster's tasks run in the
        // order it posted them, whichever queue they went to.
        EXPECT_TRUE(runners[(i + p) % kQueues]->PostTask(
            FROM_HERE, BindOnce(&RunPosted, &record, p, i)));
      }
    });
  }
  const int total = PostRecord::kPosters * kPerPoster;
  // The posts are finite, so the owner catches up whatever the speeds.
  while (record.ran < total) {
    if (env.controller()->RunUntilIdle() == 0)
      env.controller()->WaitForWork(TimeDelta::FromMilliseconds(1));
  }
  for (std::thread& poster : posters)
    poster.join();
  EXPECT_EQ(record.order_violations, 0);
  for (int q = 0; q < kQueues; ++q) {
    SCOPED_TRACE(q);
    EXPECT_EQ(observers[q].violations(), 0);
    queues[q]->RemoveTaskObserver(&observers[q]);
  }
}

// Runs |task| on |runner|'s thread and waits until it ran.
void RunOnThread(SingleThreadTaskRunner* runner, OnceClosure task) {
  WaitableEvent ran(WaitableEvent::ResetPolicy::MANUAL,
                    WaitableEvent::InitialState::NOT_SIGNALED);
  ASSERT_TRUE(runner->PostTask(FROM_HERE, BindOnce(
                                              [](OnceClosure task,
                                                 WaitableEvent* ran) {
                                                std::move(task).RunOnce();
                                                ran->Signal();
                                              },
                                              std::move(task), &ran)));
  ran.Wait();
}

// Posters that pause now and then let the thread fall asleep between
// bursts: a lost wake-up leaves the last tasks unrun.
TEST(PostingPathTest, BurstsWithPausesAllRunOnBothPumps) {
  constexpr int kBursts = 50;
  constexpr int kPerBurst = 40;
  for (MessagePumpType type : {MessagePumpType::DEFAULT, MessagePumpType::IO}) {
    SCOPED_TRACE(static_cast<int>(type));
    Thread thread("posting_path");
    Thread::Options options;
    options.message_pump_type = type;
    ASSERT_TRUE(thread.StartWithOptions(std::move(options)));
    RefPtr<SingleThreadTaskRunner> runner = thread.GetTaskRunner();

    auto observer = std::make_unique<SequenceOrderObserver>();
    RunOnThread(runner.get(), BindOnce(
                                  [](SequenceOrderObserver* observer) {
                                    SequenceManagerImpl::GetCurrent()
                                        ->AddTaskObserver(observer);
                                  },
                                  observer.get()));

    PostRecord record;
    const int total = PostRecord::kPosters * kBursts * kPerBurst;
    WaitableEvent all_ran(WaitableEvent::ResetPolicy::MANUAL,
                          WaitableEvent::InitialState::NOT_SIGNALED);
    auto run = [](PostRecord* record, int total, WaitableEvent* all_ran,
                  int poster, int index) {
      RunPosted(record, poster, index);
      if (record->ran == total)
        all_ran->Signal();
    };
    std::vector<std::thread> posters;
    for (int p = 0; p < PostRecord::kPosters; ++p) {
      posters.emplace_back([&, p] {
        int index = 0;
        for (int burst = 0; burst < kBursts; ++burst) {
          for (int i = 0; i < kPerBurst; ++i) {
            EXPECT_TRUE(runner->PostTask(
                FROM_HERE,
                BindOnce(run, &record, total, &all_ran, p, index++)));
          }
          std::this_thread::sleep_for(std::chrono::microseconds(200 * (p + 1)));
        }
      });
    }
    for (std::thread& poster : posters)
      poster.join();
    // Generous: the tasks take microseconds; only a lost wake-up waits.
    EXPECT_TRUE(all_ran.TimedWait(TimeDelta::FromSeconds(60)));

    RunOnThread(runner.get(), BindOnce(
                                  [](SequenceOrderObserver* observer) {
                                    SequenceManagerImpl::GetCurrent()
                                        ->RemoveTaskObserver(observer);
                                  },
                                  observer.get()));
    thread.Stop();
    EXPECT_EQ(record.order_violations, 0);
    EXPECT_EQ(record.ran, total);
    EXPECT_EQ(observer->violations(), 0);
  }
}

}  // namespace
}  // namespace internal
}  // namespace sequence_manager
}  // namespace base
