/*
 * Checks what a PendingTask holds after construction and after a move, and that its reversed
 * ordering makes a max-heap yield tasks in running order. At() and Task() build the times and
 * tasks that the cases compare.
 */
#include "base/pending_task.h"

#include <algorithm>
#include <queue>
#include <utility>
#include <vector>

#include "base/bind.h"
#include "gtest/gtest.h"

namespace base {
namespace {

TimeTicks At(int64_t us) {
  return TimeTicks() + TimeDelta::FromMicroseconds(us);
}

// The sequence number is set by hand here, in the role of the queue; the closure does nothing
// because only the order matters.
PendingTask Task(int64_t run_time_us, int sequence_num) {
  PendingTask task(FROM_HERE, BindOnce([] {}), At(run_time_us));
  task.sequence_num = sequence_num;
  return task;
}

TEST(PendingTaskTest, ConstructionLeavesTheRestZero) {
  const Location here = FROM_HERE;
  PendingTask task(here, BindOnce([] {}), At(5), /*nestable=*/false);
  EXPECT_TRUE(task.task);
  EXPECT_EQ(here.program_counter(), task.posted_from.program_counter());
  EXPECT_EQ(At(5), task.delayed_run_time);
  EXPECT_FALSE(task.nestable);
  EXPECT_TRUE(task.queue_time.is_null());
  for (const void* pc : task.task_backtrace)
    EXPECT_EQ(nullptr, pc);
  EXPECT_EQ(0u, task.ipc_hash);
  EXPECT_EQ(0, task.sequence_num);
  EXPECT_FALSE(task.task_backtrace_overflow);
  EXPECT_FALSE(task.is_high_res);

  // Leaves out the last two arguments to check their defaults: a null time, meaning immediate, and
  // nestable.
  PendingTask immediate(here, BindOnce([] {}));
  EXPECT_TRUE(immediate.delayed_run_time.is_null());
  EXPECT_TRUE(immediate.nestable);
}

TEST(PendingTaskTest, MoveTakesTheClosureAndCopiesTheRest) {
  int ran = 0;
  PendingTask source(FROM_HERE, BindOnce([](int* ran) { ++*ran; }, &ran), At(7),
                     false);
  source.queue_time = At(3);
  source.task_backtrace = {&ran, nullptr, &ran, &source};
  source.ipc_hash = 0xABCD;
  source.sequence_num = -12;
  source.task_backtrace_overflow = true;
  source.is_high_res = true;

  PendingTask moved(std::move(source));
  // Reading source after the move is intended: the closure has left it, while the plain fields
  // keep their values.
  EXPECT_FALSE(source.task);
  EXPECT_EQ(At(7), source.delayed_run_time);
  EXPECT_EQ(At(3), moved.queue_time);
  EXPECT_EQ(source.task_backtrace, moved.task_backtrace);
  EXPECT_EQ(0xABCDu, moved.ipc_hash);
  EXPECT_EQ(-12, moved.sequence_num);
  EXPECT_TRUE(moved.task_backtrace_overflow);
  EXPECT_FALSE(moved.nestable);
  EXPECT_TRUE(moved.is_high_res);

  PendingTask assigned;
  assigned = std::move(moved);
  std::move(assigned.task).RunOnce();
  // The closure went through two moves and still ran exactly once.
  EXPECT_EQ(1, ran);
}

TEST(PendingTaskTest, HeapOrder) {
  struct Case {
    int64_t a_time;
    int a_seq;
    int64_t b_time;
    int b_seq;
    bool a_less;  // a runs after b
  } cases[] = {
      {20, 0, 10, 1, true},  // later run time is "less"
      {10, 1, 20, 0, false},
      {10, 2, 10, 1, true},  // equal times: larger sequence is "less"
      {10, 1, 10, 2, false},
      {10, 1, 10, 1, false},   // irreflexive
      {10, -1, 10, 1, false},  // plain signed comparison
      {10, 1, 10, -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a_time << "/" << c.a_seq << " vs "
                                    << c.b_time << "/" << c.b_seq);
    // The operands are temporaries, which is enough because the comparison only reads the time and
    // the sequence number.
    EXPECT_EQ(c.a_less, Task(c.a_time, c.a_seq) < Task(c.b_time, c.b_seq));
  }
}

TEST(PendingTaskTest, MaxHeapTopIsTheTaskToRunFirst) {
  std::priority_queue<PendingTask> heap;
  const std::pair<int64_t, int> posts[] = {{30, 0}, {10, 1}, {20, 2},
                                           {10, 3}, {20, 4}, {10, 5}};
  for (const auto& post : posts)
    heap.push(Task(post.first, post.second));
  std::vector<int> order;
  while (!heap.empty()) {
    // top() gives const access, so the number is read in place before pop() destroys the task.
    order.push_back(heap.top().sequence_num);
    heap.pop();
  }
  // The tasks due at 10 come first in posting order (1, 3, 5), then those due at 20 (2, 4), then
  // the one due at 30 (0).
  EXPECT_EQ(std::vector<int>({1, 3, 5, 2, 4, 0}), order);
}

}  // namespace
}  // namespace base
