/*
 * Checks that executors nest and restore per thread, and that posts and runner requests reach the
 * default runner. The test environment's controller runs the tasks on the test's own thread, so
 * results are read straight after it returns, without locks.
 */
#include "base/task/sequence_manager/simple_task_executor.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/bind.h"
#include "base/task/sequence_manager/test/test_sequence_manager.h"

namespace base {
namespace {

TEST(SimpleTaskExecutorTest, InstallsAndRestoresPerThread) {
  sequence_manager::TestSequenceManager env;
  RefPtr<sequence_manager::TaskQueue> queue = env.CreateTaskQueue();
  EXPECT_EQ(GetTaskExecutorForCurrentThread(), nullptr);
  {
    SimpleTaskExecutor outer(env.manager(), queue->task_runner());
    EXPECT_EQ(GetTaskExecutorForCurrentThread(), &outer);
    // Starts as &outer so that the null expected below can only come from the new thread's own
    // lookup.
    TaskExecutor* seen_elsewhere = &outer;
    std::thread([&] {
      seen_elsewhere = GetTaskExecutorForCurrentThread();
    }).join();
    EXPECT_EQ(seen_elsewhere, nullptr);
    {
      // A null manager is enough here, since installing and restoring touch only the thread's
      // slot.
      SimpleTaskExecutor inner(nullptr, queue->task_runner());
      EXPECT_EQ(GetTaskExecutorForCurrentThread(), &inner);
    }
    EXPECT_EQ(GetTaskExecutorForCurrentThread(), &outer);
  }
  EXPECT_EQ(GetTaskExecutorForCurrentThread(), nullptr);
}

TEST(SimpleTaskExecutorTest, PostsToTheDefaultRunner) {
  sequence_manager::TestSequenceManager env;
  RefPtr<sequence_manager::TaskQueue> queue = env.CreateTaskQueue();
  RefPtr<sequence_manager::TaskQueue> other = env.CreateTaskQueue("other");
  SimpleTaskExecutor executor(env.manager(), queue->task_runner());
  int ran = 0;
  EXPECT_TRUE(executor.PostTask(FROM_HERE, TaskTraits(),
                                BindOnce([](int* ran) { ++*ran; }, &ran),
                                TimeDelta::FromSeconds(1)));
  // The task counts as pending although its one-second delay hasn't passed; the fast-forward below
  // makes it due.
  EXPECT_EQ(queue->GetNumberOfPendingTasks(), 1u);
  env.controller()->FastForwardBy(TimeDelta::FromSeconds(1));
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(executor.CreateTaskRunner(TaskTraits()), queue->task_runner());
  EXPECT_EQ(executor.CreateSequencedTaskRunner(TaskTraits()),
            queue->task_runner());
  EXPECT_EQ(executor.CreateSingleThreadTaskRunner(TaskTraits()),
            queue->task_runner());

  // Continuation: the runner of the running task, via the manager.
  EXPECT_EQ(executor.GetContinuationTaskRunner(), nullptr);
  SequencedTaskRunner* continuation = nullptr;
  // Posted to the other queue, not the executor's default one, so an answer that merely returned
  // the default runner would fail the comparison.
  EXPECT_TRUE(other->task_runner()->PostTask(
      FROM_HERE,
      BindOnce(
          [](SimpleTaskExecutor* executor, SequencedTaskRunner** continuation) {
            *continuation = executor->GetContinuationTaskRunner().get();
          },
          &executor, &continuation)));
  env.controller()->RunUntilIdle();
  EXPECT_EQ(continuation, other->task_runner().get());

  // Installed over the first executor; locals are destroyed in reverse order, so this one goes
  // first and puts that one back.
  SimpleTaskExecutor without_manager(nullptr, queue->task_runner());
  EXPECT_EQ(without_manager.GetContinuationTaskRunner(), queue->task_runner());
}

}  // namespace
}  // namespace base
