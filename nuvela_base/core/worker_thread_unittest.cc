#include "nuvela_base/core/worker_thread.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/bind.h"
#include "base/synchronization/waitable_event.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/test/run_and_wait.h"

namespace nuvela {
namespace {

using base::WaitableEvent;

class NullObserver : public ThreadExceptionObserver {
 public:
  void OnExceptionOccurs(int32_t,
                         DispatchQueue*,
                         const ExceptionInfo&) override {}
  void OnExceptionRecovered(int32_t, DispatchQueue*) override {}
};

class WorkerThreadTest : public ::testing::Test {
 protected:
  WorkerThreadTest()
      : watchdog_queue_(
            std::make_shared<DefaultDispatchQueue>("thread_watchdog",
                                                   ThreadDeleter(),
                                                   base::Thread::Options(),
                                                   nullptr)),
        worker_(std::make_shared<WorkerThread>("nuvela_bgm",
                                               watchdog_queue_,
                                               WorkerThreadOptions(),
                                               &observer_,
                                               103)) {}

  NullObserver observer_;
  std::shared_ptr<DispatchQueue> watchdog_queue_;
  std::shared_ptr<WorkerThread> worker_;
};

TEST_F(WorkerThreadTest, AnIdleWorkerSettlesToNoPendingTasksAndMayBeRecycled) {
  EXPECT_EQ(nullptr, worker_->GetQueue());
  EXPECT_TRUE(worker_->CanRecycle());  // nothing started
  worker_->Launch();
  ASSERT_NE(nullptr, worker_->GetQueue());
  test::RunAndWait(worker_->GetQueue(),
                   base::OnceClosure(base::BindOnce([] {})));
  // The count settles to 0 once the worker is idle and has recounted.
  while (worker_->GetPendingTaskCount() != 0)
    std::this_thread::yield();
  EXPECT_TRUE(worker_->CanRecycle());
  // A copy of its runner keeps it.
  base::RefPtr<base::TaskRunner> runner = worker_->GetQueue()->GetTaskRunner();
  EXPECT_EQ(1, worker_->GetTaskRunnerRefCount());
  EXPECT_FALSE(worker_->CanRecycle());
  runner = nullptr;
  EXPECT_TRUE(worker_->CanRecycle());
  worker_->Stop();
  EXPECT_EQ(nullptr, worker_->GetQueue());
}

// The count is kept by counting posts up and runs down: it must never say
// fewer tasks than wait (0 lets the manager recycle the worker), also for
// tasks posted from several threads before the worker observed its queue.
// Each task reads the count while it runs, when it and the tasks behind it
// are still pending.
TEST_F(WorkerThreadTest, PendingTasksAreNeverCountedShort) {
  constexpr int kPosters = 3;
  constexpr int kTasksEach = 200;
  constexpr int kTasks = kPosters * kTasksEach;
  worker_->Launch();
  WaitableEvent gate(WaitableEvent::ResetPolicy::MANUAL,
                     WaitableEvent::InitialState::NOT_SIGNALED);
  struct Tally {
    int ran = 0;
    // The least of (count read) - (tasks known to be pending) over tasks.
    int least_margin = 1 << 30;
  } tally;
  WorkerThread* worker = worker_.get();
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&] {
      for (int i = 0; i < kTasksEach; ++i) {
        worker->GetQueue()->PostTask(
            FROM_HERE,
            base::BindOnce(
                [](WaitableEvent* gate, WorkerThread* worker, Tally* tally) {
                  gate->Wait();
                  const int pending = worker->GetPendingTaskCount();
                  tally->least_margin = std::min(
                      tally->least_margin, pending - (kTasks - tally->ran));
                  ++tally->ran;
                },
                base::Unretained(&gate), base::Unretained(worker),
                base::Unretained(&tally)));
      }
    });
  }
  for (std::thread& poster : posters)
    poster.join();
  EXPECT_FALSE(worker_->CanRecycle());
  gate.Signal();
  test::RunAndWait(worker_->GetQueue(),
                   base::OnceClosure(base::BindOnce([] {})));
  EXPECT_EQ(kTasks, tally.ran);
  EXPECT_GE(tally.least_margin, 0);
  while (worker_->GetPendingTaskCount() != 0)
    std::this_thread::yield();
  worker_->Stop();
}

TEST_F(WorkerThreadTest, StopNeverWaitsAndSlowStopsAreLogged) {
  worker_->Launch();
  WaitableEvent started(WaitableEvent::ResetPolicy::MANUAL,
                        WaitableEvent::InitialState::NOT_SIGNALED);
  worker_->GetQueue()->PostTask(
      FROM_HERE,
      base::BindOnce(
          [](WaitableEvent* started) {
            started->Signal();
            // Longer than the 100 ms a stop may take unlogged.
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
          },
          base::Unretained(&started)));
  started.Wait();
  ::testing::internal::CaptureStderr();
  worker_->Stop();  // returns while the task still runs
  EXPECT_EQ(nullptr, worker_->GetQueue());
  // The stop runs on the watchdog thread; a task posted after it there runs
  // once the worker's thread has been joined.
  test::RunAndWait(watchdog_queue_.get(),
                   base::OnceClosure(base::BindOnce([] {})));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, log.find("Thread stop cost")) << log;
}

}  // namespace
}  // namespace nuvela
