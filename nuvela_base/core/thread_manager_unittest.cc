/*
 * Checks which requests share a worker, when a worker is recycled, how threads are counted and how
 * hangs are broadcast and logged. The fixture gives each test its own manager on a hand-moved
 * clock, and the tests call maintenance themselves instead of waiting for its timer; two plain
 * tests do without the fixture, one for the lookup tables and one for the real timer. A typical
 * test takes a handle, notes the queue's raw address, drops the handle and then asks the manager
 * about that address. A handle still in scope changes the outcome, because a held queue bars both
 * reuse (except by type 701) and recycling, so the places where handles are reset matter.
 */
#include "nuvela_base/core/thread_manager.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "base/bind.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/sequence_manager/test/manual_tick_clock.h"
#include "base/test/new_process_check.h"
#include "base/threading/platform_thread.h"
#include "base/threading/thread_type_tag.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/notification_center.h"
#include "nuvela_base/core/test/run_and_wait.h"
#include "nuvela_base/core/worker_thread.h"

namespace nuvela {
namespace {

using base::WaitableEvent;
using test::RunAndWait;

// The OS name of the thread behind |queue|.
std::string ThreadNameOf(DispatchQueue* queue) {
  std::string name;
  // The task writes through a bare pointer to the local string, which works because RunAndWait
  // returns only after the task has run.
  RunAndWait(queue, base::BindOnce(
                        [](std::string* name) {
                          // The buffer starts zeroed, so if the call writes nothing the result is
                          // an empty name, which HasThreadName rejects for any non-empty
                          // expectation.
                          char buffer[64] = {};
                          pthread_getname_np(pthread_self(), buffer,
                                             sizeof(buffer));
                          *name = buffer;
                        },
                        base::Unretained(&name)));
  return name;
}

// Whether the OS name of |queue|'s thread is |expected|, or as much of it as
// the OS keeps (at least 15 bytes).
bool HasThreadName(DispatchQueue* queue, const std::string& expected) {
  const std::string name = ThreadNameOf(queue);
  // The size check keeps a short or empty name from passing as a prefix. If the OS keeps 15 bytes,
  // "nuvela_voxcore_offline_tts" comes back as "nuvela_voxcore_", whose 15 bytes meet the minimum
  // and match the start of the expected name. For "nuvela_main" the minimum is 11, so the whole
  // name has to match.
  return name.size() >= std::min<size_t>(15, expected.size()) &&
         expected.compare(0, name.size(), name) == 0;
}

// A manager of its own whose load figures follow a clock that moves only
// when the test moves it, so that reuse decisions do not depend on timing.
// The clock outlives every test: recycled workers stop asynchronously and may
// still read it after their manager is gone.
class ThreadManagerTest : public ::testing::Test {
 protected:
  ThreadManagerTest()
      : clock_(SharedClock()), manager_(MakeSettings(&clock_)) {}

  static base::sequence_manager::ManualTickClock& SharedClock() {
    // Allocated once and not deleted, so no static destructor can pull it away from a thread that
    // is still stopping. Its time carries over from one test to the next, so tests may advance it
    // but must not assume a starting value.
    static auto* const clock = new base::sequence_manager::ManualTickClock;
    return *clock;
  }

  static ThreadManager::Settings MakeSettings(const base::TickClock* clock) {
    ThreadManager::Settings settings;
    settings.clock = clock;
    // A constant device CPU share keeps the watchdogs' input independent of how busy the test
    // machine is.
    settings.cpu_figure = [] { return 0.0f; };
    return settings;
  }

  // Default-constructed options are not engaged, so the request gets the defaults of its type.
  std::shared_ptr<DispatchQueue> Get(int32_t type, int64_t key) {
    return manager_.GetDispatchQueue(type, key, DispatchQueueOptions());
  }

  // Runs maintenance until |queue|'s worker is gone. Each run that finds
  // tasks pending has the worker recount them, so this ends once the worker
  // has run what it was given.
  void RecycleUntilGone(DispatchQueue* queue) {
    // The caller must have dropped its handles and runners first, and the worker must be of type
    // 103; otherwise maintenance keeps the worker and this loop does not end. The queue may be
    // gone by the last check, so |queue| serves here as an address to look up.
    while (manager_.GetWorkerForTesting(queue)) {
      manager_.RunMaintenanceForTesting();
      std::this_thread::yield();
    }
  }

  // Must stay declared before |manager_|: members are initialised in this order, and the manager's
  // settings take the address of the clock this reference is bound to.
  base::sequence_manager::ManualTickClock& clock_;
  ThreadManager manager_;
};

TEST(ThreadManagerTablesTest, NamesWeightsOptionsAndKeys) {
  struct NameCase {
    int32_t type;
    const char* name;
  };
  // 65535 is a listed type with a name of its own, while values outside the table, such as 5 and
  // -1, give an empty string.
  const NameCase kNames[] = {
      {0, "nuvela_main"},
      {100, "nuvela_audio_api"},
      {101, "nuvela_audio_preprocess"},
      {103, "nuvela_bgm"},
      {106, "nuvela_audio_player"},
      {111, "nuvela_voxcore_offline_tts"},
      {700, "nuvela_low_priority"},
      {701, "nuvela_common"},
      {707, "nuvela_websocket_client"},
      {708, "nuvela_log"},
      {709, "nuvela_stats_report"},
      {65535, "nuvela_unknown"},
      {5, ""},
      {-1, ""},
  };
  for (const NameCase& c : kNames)
    EXPECT_EQ(c.name, GetThreadTypeName(c.type)) << c.type;

  // Classes outside 0 to 3, negative ones included, fall to the lowest weight of 5.
  const int32_t kWeights[][2] = {{0, 50}, {1, 30}, {2, 20}, {3, 10},
                                 {4, 5},  {5, 5},  {-1, 5}};
  for (const auto& w : kWeights)
    EXPECT_EQ(w[1], GetLoadWeight(w[0])) << w[0];

  struct KeyCase {
    int32_t type;
    const char* group_key;
  };
  // Types with equal keys can share workers: 700 and 701 do, as do 0 and 111. The others are kept
  // apart by one field each: 100 by the pool flag, 101 by priority 3 and 103 by pool tag 1.
  const KeyCase kKeys[] = {
      {0, "1_0_0_0_0_-1"},   {100, "1_0_0_1_0_-1"}, {101, "3_0_0_0_0_-1"},
      {103, "1_1_0_0_0_-1"}, {700, "1_0_3_0_0_-1"}, {701, "1_0_3_0_0_-1"},
      {111, "1_0_0_0_0_-1"},
  };
  for (const KeyCase& c : kKeys)
    EXPECT_EQ(c.group_key, MakeGroupKey(GetThreadOptionsForType(c.type)))
        << c.type;
  // The load class is checked on its own because it is not part of the group key; it gives type
  // 103 a weight of 20 and type 0 a weight of 5.
  EXPECT_EQ(2, GetThreadOptionsForType(103).load_class);
  EXPECT_EQ(4, GetThreadOptionsForType(0).load_class);

  for (int32_t type : {0, 100, 101, 700, 701, 111})
    EXPECT_FALSE(IsRecyclableType(type)) << type;
  EXPECT_TRUE(IsRecyclableType(103));

  // Kinds are single bits, and 99 is none of them: it gets the same name as 2, not "Unknown".
  const std::pair<int32_t, const char*> kKinds[] = {{0, "Unknown"},
                                                    {1, "Anr"},
                                                    {2, "Load rate overload"},
                                                    {16, "Avg task delay"},
                                                    {32, "Max task cost"},
                                                    {64, "Avg task cost"},
                                                    {128, "Max task delay"},
                                                    {99, "Load rate overload"}};
  for (const auto& k : kKinds)
    EXPECT_STREQ(k.second, GetExceptionKindName(k.first)) << k.first;
}

TEST_F(ThreadManagerTest, SameTypeAndKeyShareOneHandleWhileTheWorkerLives) {
  std::shared_ptr<DispatchQueue> a = Get(0, -1);
  std::shared_ptr<DispatchQueue> b = Get(0, -1);
  EXPECT_EQ(a, b);
  EXPECT_TRUE(HasThreadName(a.get(), "nuvela_main"));
  DispatchQueue* raw = a.get();
  a.reset();
  b.reset();
  manager_.RunMaintenanceForTesting();  // type 0 is never recycled
  std::shared_ptr<DispatchQueue> c = Get(0, -1);
  // The old address can still be compared after both handles were dropped because the manager
  // holds the queue itself for as long as the worker lives.
  EXPECT_EQ(raw, c.get());
  EXPECT_EQ(1, manager_.GetWorkerCountForTesting());
}

// The clock stands still until the Advance below, so each earlier assignment counts as recent with
// its full weight of 20.
TEST_F(ThreadManagerTest, HeldDecodeQueuesGetThreadsOfTheirOwn) {
  std::shared_ptr<DispatchQueue> a = Get(103, 0xA);
  std::shared_ptr<DispatchQueue> b = Get(103, 0xB);
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(2, manager_.GetWorkerCountForTesting());
  // Once A's holder lets go, a new key takes A's worker: its load sum is
  // 0 % + 20 (the new user) + 20 (A's recent assignment) = 40 ≤ 45.
  DispatchQueue* a_raw = a.get();
  a.reset();
  std::shared_ptr<DispatchQueue> c = Get(103, 0xC);
  EXPECT_EQ(a_raw, c.get());
  // A fourth key within two seconds would bring the sum to 60: new worker.
  c.reset();
  // The first worker's sum is 0 + 20 for the new user + 2 × 20 for keys 0xA and 0xC = 60, above
  // 45. The second worker is out of the question because |b| still holds it.
  std::shared_ptr<DispatchQueue> d = Get(103, 0xD);
  EXPECT_NE(a_raw, d.get());
  EXPECT_NE(b.get(), d.get());
  EXPECT_EQ(3, manager_.GetWorkerCountForTesting());
  // Two seconds on, the old assignments no longer weigh.
  clock_.Advance(base::TimeDelta::FromMilliseconds(2001));
  // |b| and |d| still hold their workers, which leaves the first one. Its history has aged out, so
  // its sum is just the new user's 20.
  std::shared_ptr<DispatchQueue> e = Get(103, 0xE);
  EXPECT_EQ(a_raw, e.get());
}

TEST_F(ThreadManagerTest, LowPriorityAndCommonShareAGroup) {
  std::shared_ptr<DispatchQueue> low = Get(700, -1);
  std::shared_ptr<DispatchQueue> common = Get(701, -1);
  EXPECT_EQ(low.get(), common.get());  // 701 shares with everyone
  // One worker records both types, which is also how the statistics text comes to list them
  // together.
  EXPECT_EQ((std::set<int32_t>{700, 701}),
            manager_.GetBizIdsForTesting(low.get()));
  // A shared worker keeps the name of the type it was made for, so a 701 task here runs on a
  // thread named after 700.
  EXPECT_TRUE(HasThreadName(common.get(), "nuvela_low_priority"));
  // A 700 request with another key never takes the held common worker.
  std::shared_ptr<DispatchQueue> other_low = Get(700, 7);
  EXPECT_NE(low.get(), other_low.get());
  // All 701 requests with key -1 share one handle.
  EXPECT_EQ(common, Get(701, -1));
}

TEST_F(ThreadManagerTest, CommonRequestsWithOtherKeysTakeTheLeastLoaded) {
  // This request leaves the first assignment of 5 in the worker's history. The clock does not move
  // in this test, so no assignment ages out and the sums below are exact.
  std::shared_ptr<DispatchQueue> first = Get(701, -1);
  // Weight 5 each: 5 + 5 = 10, 15, … up to 45 on the first worker.
  std::vector<std::shared_ptr<DispatchQueue>> held;
  // Key 7 finds seven earlier assignments, so its sum is 7 × 5 + 5 = 40. The handles stay held on
  // purpose: that would bar other types from reusing the worker, but not 701.
  for (int key = 1; key <= 7; ++key) {
    held.push_back(Get(701, key));
    EXPECT_EQ(first.get(), held.back().get()) << key;
  }
  // 8 assignments × 5 + 5 = 45: still allowed.
  held.push_back(Get(701, 8));
  EXPECT_EQ(first.get(), held.back().get());
  // 50 > 45: a new worker.
  held.push_back(Get(701, 9));
  EXPECT_NE(first.get(), held.back().get());
  EXPECT_EQ(2, manager_.GetWorkerCountForTesting());
}

TEST_F(ThreadManagerTest, IdleDecodeWorkersAreRecycledOthersAreKept) {
  std::shared_ptr<DispatchQueue> main_queue = Get(0, -1);
  std::shared_ptr<DispatchQueue> decode = Get(103, 1);
  // Gives the worker a finished task, so that recycling is tried on a thread that has really been
  // used.
  RunAndWait(decode.get(), base::OnceClosure(base::BindOnce([] {})));
  DispatchQueue* raw = decode.get();
  // Held: never recycled.
  manager_.RunMaintenanceForTesting();
  EXPECT_NE(nullptr, manager_.GetWorkerForTesting(raw));
  decode.reset();
  RecycleUntilGone(raw);
  EXPECT_EQ(1, manager_.GetWorkerCountForTesting());
  EXPECT_NE(nullptr, manager_.GetWorkerForTesting(main_queue.get()));
  // The main worker is still there, so maintenance has to leave the watchdog thread running.
  EXPECT_TRUE(manager_.HasWatchdogForTesting());
  // The same key again gets a new worker.
  std::shared_ptr<DispatchQueue> again = Get(103, 1);
  // The count is compared and not the address, since a new queue may be allocated where the old
  // one was.
  EXPECT_EQ(2, manager_.GetWorkerCountForTesting());
  RunAndWait(again.get(), base::OnceClosure(base::BindOnce([] {})));
}

TEST(ThreadManagerTimerTest, MaintenanceRunsOnTheWatchdogThreadByItself) {
  ThreadManager::Settings settings;
  // Replaces the 30 s default so that the timer fires soon; the clock is left at its default here,
  // so real time drives this test.
  settings.maintenance_period_ms = 5;
  settings.cpu_figure = [] { return 0.0f; };
  ThreadManager manager(std::move(settings));
  std::shared_ptr<DispatchQueue> decode =
      manager.GetDispatchQueue(103, 1, DispatchQueueOptions());
  RunAndWait(decode.get(), base::OnceClosure(base::BindOnce([] {})));
  DispatchQueue* raw = decode.get();
  decode.reset();
  // The timer's runs recycle the worker, then end the watchdog thread.
  while (manager.HasWatchdogForTesting())
    std::this_thread::yield();
  EXPECT_EQ(nullptr, manager.GetWorkerForTesting(raw));
  // Read straight after the watchdog is seen to be gone, so by then no thread may be left in the
  // count.
  EXPECT_EQ(0, manager.thread_count());
}

// A runner taken from a queue counts as outside use even after the last queue handle is gone.
TEST_F(ThreadManagerTest, AHeldRunnerKeepsTheWorker) {
  std::shared_ptr<DispatchQueue> decode = Get(103, 1);
  base::RefPtr<base::TaskRunner> runner = decode->GetTaskRunner();
  DispatchQueue* raw = decode.get();
  decode.reset();
  std::shared_ptr<WorkerThread> worker = manager_.GetWorkerForTesting(raw);
  ASSERT_NE(nullptr, worker);
  EXPECT_EQ(1, worker->GetTaskRunnerRefCount());
  // A single run could spare the worker merely because a task still counted as pending. Repeating
  // it makes the held runner the likelier reason for its survival.
  for (int i = 0; i < 3; ++i)
    manager_.RunMaintenanceForTesting();
  EXPECT_NE(nullptr, manager_.GetWorkerForTesting(raw));
  EXPECT_FALSE(worker->CanRecycle());
  worker.reset();
  // Without this release the loop below would not end, because the runner keeps the worker from
  // being recycled.
  runner = nullptr;
  RecycleUntilGone(raw);
}

TEST_F(ThreadManagerTest, TheLastWorkerGoneEndsTheWatchdogUntilTheNextOne) {
  std::shared_ptr<DispatchQueue> decode = Get(103, 1);
  DispatchQueue* raw = decode.get();
  decode.reset();
  RecycleUntilGone(raw);
  EXPECT_EQ(0, manager_.GetWorkerCountForTesting());
  EXPECT_FALSE(manager_.HasWatchdogForTesting());
  // With no worker left the watchdog was taken down, so this request has to bring up both a worker
  // and a new watchdog thread.
  std::shared_ptr<DispatchQueue> next = Get(0, -1);
  EXPECT_TRUE(manager_.HasWatchdogForTesting());
  RunAndWait(next.get(), base::OnceClosure(base::BindOnce([] {})));
}

TEST_F(ThreadManagerTest, WorkerTasksSeeTheirTypeAndForwardingRunner) {
  std::shared_ptr<DispatchQueue> queue = Get(101, -1);
  // These start at values the checks below reject, so a task that failed to write them would not
  // pass unnoticed.
  uint32_t tag = 0;
  bool same_runner = false;
  bool has_runner = false;
  base::RefPtr<base::TaskRunner> expected = queue->GetTaskRunner();
  RunAndWait(
      queue.get(),
      base::BindOnce(
          [](uint32_t* tag, bool* same, bool* has, base::TaskRunner* expected) {
            *tag = base::GetCurrentThreadTypeTag();
            *has = HasCurrentTaskRunner();
            *same = GetCurrentTaskRunner().get() == expected;
          },
          base::Unretained(&tag), base::Unretained(&same_runner),
          base::Unretained(&has_runner), base::Unretained(expected.get())));
  EXPECT_EQ(101u, tag);
  EXPECT_TRUE(has_runner);
  EXPECT_TRUE(same_runner);
  std::shared_ptr<WorkerThread> worker =
      manager_.GetWorkerForTesting(queue.get());
  ASSERT_NE(nullptr, worker);
  // The reference that the task got from GetCurrentTaskRunner was a temporary, released before
  // RunAndWait returned, so it does not show in the count.
  EXPECT_EQ(1, worker->GetTaskRunnerRefCount());  // |expected|
}

TEST_F(ThreadManagerTest, PendingCountCoversTheInitTask) {
  // Hold the worker's first task so the init task cannot have run.
  std::shared_ptr<DispatchQueue> queue = Get(0, -1);
  std::shared_ptr<WorkerThread> worker =
      manager_.GetWorkerForTesting(queue.get());
  WaitableEvent release(WaitableEvent::ResetPolicy::MANUAL,
                        WaitableEvent::InitialState::NOT_SIGNALED);
  // The init task was posted at launch; it may already have run, so only
  // the lower bound while a task is blocked is certain: this one.
  queue->PostTask(
      FROM_HERE, base::BindOnce([](WaitableEvent* release) { release->Wait(); },
                                base::Unretained(&release)));
  // The blocked task counts whether it is still queued or already running. The init task may add
  // one more, hence a lower bound and not an exact figure.
  EXPECT_GE(worker->GetPendingTaskCount(), 1);
  EXPECT_FALSE(worker->CanRecycle());
  release.Signal();
  // Waiting for zero also keeps |release| alive until the worker has finished with it; leaving the
  // test earlier would destroy the event under the task.
  while (worker->GetPendingTaskCount() != 0)
    std::this_thread::yield();
  EXPECT_EQ(0, worker->GetPendingTaskCount());
}

TEST_F(ThreadManagerTest, DedicatedQueuesAndNamedThreads) {
  // Nothing in this test asks for a pooled worker, so the difference from this figure comes from
  // the four threads made below.
  const int32_t before = manager_.thread_count();
  std::shared_ptr<DispatchQueue> tts =
      manager_.CreateDedicatedQueue(111, "", std::nullopt);
  std::shared_ptr<DispatchQueue> cache =
      manager_.CreateDedicatedQueue(106, "CacheAudioData", std::nullopt);
  EXPECT_TRUE(HasThreadName(tts.get(), "nuvela_voxcore_offline_tts"));
  EXPECT_TRUE(HasThreadName(cache.get(), "CacheAudioData"));
  uint32_t tag = 0;
  RunAndWait(tts.get(),
             base::BindOnce(
                 [](uint32_t* tag) { *tag = base::GetCurrentThreadTypeTag(); },
                 base::Unretained(&tag)));
  EXPECT_EQ(111u, tag);
  // A dedicated queue hands out the thread's own runner.
  bool own_runner = false;
  // A pooled worker hands out a forwarding runner instead, which is what lets the manager count
  // the runners held outside.
  base::RefPtr<base::TaskRunner> runner = tts->GetTaskRunner();
  RunAndWait(tts.get(), base::BindOnce(
                            [](bool* own, base::TaskRunner* runner) {
                              *own = GetCurrentTaskRunner().get() == runner;
                            },
                            base::Unretained(&own_runner),
                            base::Unretained(runner.get())));
  EXPECT_TRUE(own_runner);
  runner = nullptr;

  std::shared_ptr<base::Thread> log =
      manager_.CreateNamedThread(708, "NuvelaBase_LoggingThread");
  EXPECT_EQ("NuvelaBase_LoggingThread", log->thread_name());
  EXPECT_FALSE(log->IsRunning());
  std::shared_ptr<base::Thread> unnamed = manager_.CreateNamedThread(707, "");
  EXPECT_EQ("nuvela_websocket_client", unnamed->thread_name());
  // The two named threads count although they were not started: the count follows the objects, not
  // running OS threads.
  EXPECT_EQ(before + 4, manager_.thread_count());
  tts.reset();
  cache.reset();
  log.reset();
  unnamed.reset();
  // There is no wait before this check, so each count has to fall before its reset() returns, even
  // though the threads of the queues are stopped without waiting.
  EXPECT_EQ(before, manager_.thread_count());
}

TEST_F(ThreadManagerTest, DestroyingADedicatedQueueOnItsOwnThread) {
  std::shared_ptr<DispatchQueue> queue =
      manager_.CreateDedicatedQueue(111, "", std::nullopt);
  WaitableEvent done(WaitableEvent::ResetPolicy::MANUAL,
                     WaitableEvent::InitialState::NOT_SIGNALED);
  // Taken first because std::move(queue) below empties |queue|, so the post has to go through the
  // raw pointer.
  DispatchQueue* raw = queue.get();
  // The task owns the last reference and drops it on the queue's thread.
  raw->PostTask(FROM_HERE, base::BindOnce(
                               [](std::shared_ptr<DispatchQueue> queue,
                                  WaitableEvent* done) {
                                 // Destroys the queue from inside one of its own tasks. A
                                 // destructor that waited for the thread to finish would wait for
                                 // itself here, and Signal would not be reached.
                                 queue.reset();
                                 done->Signal();
                               },
                               std::move(queue), base::Unretained(&done)));
  done.Wait();
  // The count fell on the queue's thread before Signal.
  EXPECT_EQ(0, manager_.thread_count() - manager_.GetWorkerCountForTesting());
}

// The warning is limited to one per 30 s of real time across the process:
// each run counts its threads in a new process.
TEST_F(ThreadManagerTest, TheHundredAndFirstThreadIsLogged) {
  base::test::ExpectPassesInNewProcess([this] {
    std::vector<std::shared_ptr<base::Thread>> threads;
    // Type 5 has no name of its own, so one is passed in. The threads are not started, which keeps
    // a hundred of them cheap.
    for (int i = 0; i < 100; ++i)
      threads.push_back(manager_.CreateNamedThread(5, "t"));
    ::testing::internal::CaptureStderr();
    // Capture begins just before this call, so the message found must come from the step from 100
    // to 101.
    threads.push_back(manager_.CreateNamedThread(5, "t"));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, log.find("sdk total thread size:101")) << log;
    threads.clear();
    EXPECT_EQ(0, manager_.thread_count());
  });
}

// Hang reports travel to observers of domain 0 on "nuvela_main".
class HangObserver {
 public:
  void OnHang(uint64_t value) { Record(&hung, value); }
  void OnRecovered(uint64_t value) { Record(&recovered, value); }
  std::atomic<uint64_t> hung{0};
  std::atomic<uint64_t> recovered{0};
  std::atomic<bool> on_main{false};
  // Automatic reset lets each Wait take one signal, so the wait for the recovery cannot be
  // satisfied by the earlier hang.
  WaitableEvent event{WaitableEvent::ResetPolicy::AUTOMATIC,
                      WaitableEvent::InitialState::NOT_SIGNALED};

 private:
  // Signal comes last so that a test woken by it already finds the value and |on_main| stored.
  void Record(std::atomic<uint64_t>* slot, uint64_t value) {
    on_main = base::GetCurrentThreadTypeTag() == 0;
    *slot = value;
    event.Signal();
  }
};

TEST_F(ThreadManagerTest, HangsAreBroadcastOnTheMainWorker) {
  // The reported queue must belong to a worker of this manager, since reports about unknown queues
  // are ignored.
  std::shared_ptr<DispatchQueue> decode = Get(103, 1);
  auto observer = std::make_shared<HangObserver>();
  NotificationCenter* center = NotificationCenter::GetInstance(0);
  NotificationCenter::AddObserver(
      center, kThreadHangOccurred, "", observer,
      MakeNotificationCallback(std::weak_ptr<HangObserver>(observer),
                               &HangObserver::OnHang));
  NotificationCenter::AddObserver(
      center, kThreadHangRecovered, "", observer,
      MakeNotificationCallback(std::weak_ptr<HangObserver>(observer),
                               &HangObserver::OnRecovered));
  ExceptionInfo info;
  info.location = FROM_HERE;
  // Called directly on the test thread in place of a watchdog. The broadcast itself is posted to
  // "nuvela_main", so its effect can be checked only after the event.
  manager_.OnExceptionOccurs(kExceptionAnr, decode.get(), info);
  observer->event.Wait();
  EXPECT_EQ(reinterpret_cast<uintptr_t>(decode.get()), observer->hung.load());
  EXPECT_TRUE(observer->on_main);
  manager_.OnExceptionRecovered(kExceptionAnr, decode.get());
  observer->event.Wait();
  EXPECT_EQ(reinterpret_cast<uintptr_t>(decode.get()),
            observer->recovered.load());
  // Other kinds are logged but not broadcast; a queue the manager does not
  // know is ignored.
  observer->hung = 0;
  manager_.OnExceptionOccurs(kExceptionLoadRate, decode.get(), info);
  manager_.OnExceptionOccurs(kExceptionAnr,
                             reinterpret_cast<DispatchQueue*>(0x10), info);
  // Tasks on the main queue run in order, so a broadcast wrongly posted by the two calls above
  // would have run before this one returns. That makes the zero below meaningful.
  RunAndWait(Get(0, -1).get(), base::OnceClosure(base::BindOnce([] {})));
  EXPECT_EQ(0u, observer->hung.load());
  // The notification center is not the test's own, so both registrations are taken back to keep
  // them from outliving the test.
  NotificationCenter::RemoveObserver(0, kThreadHangOccurred, "", observer);
  NotificationCenter::RemoveObserver(0, kThreadHangRecovered, "", observer);
}

// Counts the occurrences of |needle| in |text|.
int CountOf(const std::string& text, const std::string& needle) {
  int count = 0;
  for (size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1)) {
    // The search resumes one character after each match, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    ++count;
  }
  return count;
}

TEST_F(ThreadManagerTest, ExceptionLogsAreRateLimitedButHangsAlwaysLogged) {
  std::shared_ptr<DispatchQueue> a = Get(103, 1);
  // |a| is still held, so this key gets a worker of its own and the two reports concern different
  // queues.
  std::shared_ptr<DispatchQueue> b = Get(103, 2);
  ExceptionInfo info;
  ::testing::internal::CaptureStderr();
  manager_.OnExceptionOccurs(kExceptionLoadRate, a.get(), info);
  clock_.Advance(base::TimeDelta::FromSeconds(5));
  // Same kind but another queue, 5 s after the first report: it is not logged, so the limit holds
  // across queues and not for each one.
  manager_.OnExceptionOccurs(kExceptionLoadRate, b.get(), info);
  // Recoveries have a limiter of their own, so this one is logged although an occurrence was
  // suppressed at the same clock time. The recovery of |b| 5 s later is not.
  manager_.OnExceptionRecovered(kExceptionLoadRate, a.get());
  clock_.Advance(base::TimeDelta::FromSeconds(5));
  manager_.OnExceptionRecovered(kExceptionLoadRate, b.get());
  // Two hangs at the same clock time must both appear in the log, unlike the load reports above.
  // Only 10 s have passed in total, so a single statistics dump is expected as well.
  manager_.OnExceptionOccurs(kExceptionAnr, a.get(), info);
  manager_.OnExceptionOccurs(kExceptionAnr, b.get(), info);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(1, CountOf(log,
                       "Load rate overload exception occurs. "
                       "bizid=nuvela_bgm"))
      << log;
  EXPECT_EQ(1, CountOf(log, "Load rate overload exception has been recovered"))
      << log;
  EXPECT_EQ(2, CountOf(log, "Anr exception occurs")) << log;
  // The statistics dump is limited to one line per 20 s as well.
  EXPECT_EQ(1, CountOf(log, "Threads stats")) << log;
  // Let the hang broadcasts, posted to "nuvela_main", finish.
  RunAndWait(Get(0, -1).get(), base::OnceClosure(base::BindOnce([] {})));
}

TEST_F(ThreadManagerTest, StatisticsTextListsEveryWorker) {
  std::shared_ptr<DispatchQueue> low = Get(700, -1);
  std::shared_ptr<DispatchQueue> common = Get(701, -1);
  RunAndWait(low.get(), base::OnceClosure(base::BindOnce([] {})));
  // The manager's clock does not move by itself; this puts one second between the start of the
  // workers and the dump.
  clock_.Advance(base::TimeDelta::FromMilliseconds(1000));
  const std::string text = manager_.DumpThreadStats(true);
  // The text opens with the group key and then the types on the worker; 700 and 701 stand in one
  // entry because they share it.
  EXPECT_NE(std::string::npos, text.find("1_0_3_0_0_-1=>\n{700:701:, "))
      << text;
  // The clock has not moved since the dump above, and this second one is expected to come back
  // empty.
  EXPECT_EQ("", manager_.DumpThreadStats(false));
}

// Many threads ask for, use and drop queues while maintenance runs.
TEST_F(ThreadManagerTest, StressFromManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  const int32_t kTypes[] = {0, 100, 101, 103, 700, 701};
  std::atomic<int> ran{0};
  std::atomic<int> posted{0};
  std::atomic<bool> stop{false};
  std::thread maintenance([&] {
    while (!stop) {
      manager_.RunMaintenanceForTesting();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Seeding with the thread's index gives each thread the same requests in every run; only the
      // interleaving varies.
      std::mt19937 random(t);
      for (int i = 0; i < kRounds; ++i) {
        const int32_t type = kTypes[random() % 6];
        // A third of the requests use key -1 and the rest one of 0 to 4, so the threads often
        // collide on the same type and key.
        const int64_t key = random() % 3 == 0 ? -1 : int64_t(random() % 5);
        // The handle goes at the end of each round, often with its task still pending, so
        // maintenance keeps meeting type 103 workers that nobody holds but that have work left.
        std::shared_ptr<DispatchQueue> queue = Get(type, key);
        ++posted;
        queue->PostTask(FROM_HERE,
                        base::BindOnce([](std::atomic<int>* ran) { ++*ran; },
                                       base::Unretained(&ran)));
        // With 200 rounds this gives 13 dumps a thread, at rounds 0, 16 and so on up to 192.
        if (i % 16 == 0)
          manager_.DumpThreadStats(false);
      }
    });
  }
  // The posters are joined first so that |posted| is final before it is compared with |ran|.
  for (std::thread& thread : threads)
    thread.join();
  stop = true;
  // Maintenance ran alongside all the posting. Had it stopped a worker with tasks pending, |ran|
  // would stay short and the loop below would not end. That loop also keeps |ran| alive for tasks
  // still holding its address.
  maintenance.join();
  // Every worker that got a task still runs it: wait for all of them.
  while (ran.load() != posted.load())
    std::this_thread::yield();
  // 8 threads × 200 rounds make 1600 tasks, each run once.
  EXPECT_EQ(kThreads * kRounds, ran.load());
}

}  // namespace
}  // namespace nuvela
