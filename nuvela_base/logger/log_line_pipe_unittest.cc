#include "nuvela_base/logger/log_line_pipe.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/location.h"
#include "base/run_loop.h"
#include "base/single_thread_task_runner.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/platform_thread.h"
#include "base/threading/thread.h"
#include "gtest/gtest.h"

namespace nuvela {
namespace {

// What ran, from which producer, in which order and on which thread.
class Journal {
 public:
  struct Record {
    int producer;
    int sequence;
    base::PlatformThreadId thread;
  };

  void Add(int producer, int sequence) {
    std::lock_guard<std::mutex> hold(lock_);
    records_.push_back({producer, sequence, base::PlatformThread::CurrentId()});
  }

  std::vector<Record> Take() {
    std::lock_guard<std::mutex> hold(lock_);
    return std::move(records_);
  }

 private:
  std::mutex lock_;
  std::vector<Record> records_;
};

class Note : public LogLinePipe::Entry {
 public:
  Note(Journal* journal, int producer, int sequence)
      : journal_(journal), producer_(producer), sequence_(sequence) {}
  void Run() override { journal_->Add(producer_, sequence_); }

 private:
  Journal* const journal_;
  const int producer_;
  const int sequence_;
};

// Runs a closure; lets a test push from inside an entry.
class Call : public LogLinePipe::Entry {
 public:
  explicit Call(std::function<void()> f) : f_(std::move(f)) {}
  void Run() override { f_(); }

 private:
  std::function<void()> f_;
};

// Every producer's entries ran exactly once, in the order it pushed them.
void ExpectEveryEntryInOrder(const std::vector<Journal::Record>& records,
                             int producers,
                             int per_producer) {
  std::vector<int> next(producers, 0);
  for (const Journal::Record& r : records) {
    ASSERT_GE(r.producer, 0);
    ASSERT_LT(r.producer, producers);
    ASSERT_EQ(next[r.producer], r.sequence) << "producer " << r.producer;
    ++next[r.producer];
  }
  for (int p = 0; p < producers; ++p)
    EXPECT_EQ(per_producer, next[p]) << "producer " << p;
}

class LogLinePipeTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(thread_.Start());
    pipe_.Start(thread_.GetTaskRunner());
  }

  // Waits for a task posted now; the pipe drains before it runs.
  void WaitForPostedTask() {
    base::WaitableEvent done(base::WaitableEvent::ResetPolicy::MANUAL,
                             base::WaitableEvent::InitialState::NOT_SIGNALED);
    ASSERT_TRUE(thread_.GetTaskRunner()->PostTask(
        FROM_HERE,
        base::BindOnce(&base::WaitableEvent::Signal, base::Unretained(&done))));
    done.Wait();
  }

  Journal journal_;
  // Declared after the pipe: the thread stops before the pipe goes away.
  LogLinePipe pipe_;
  base::Thread thread_{"log_pipe_test"};
};

TEST_F(LogLinePipeTest, ProducersKeepTheirOrderOnTheLoggingThread) {
  struct Case {
    int producers;
    int per_producer;
  } cases[] = {{1, 1}, {1, 3000}, {4, 2000}, {8, 500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.producers << " producers x " << c.per_producer);
    std::vector<std::thread> producers;
    for (int p = 0; p < c.producers; ++p) {
      producers.emplace_back([this, p, &c] {
        for (int i = 0; i < c.per_producer; ++i)
          pipe_.Push(std::make_unique<Note>(&journal_, p, i));
      });
    }
    for (auto& t : producers)
      t.join();
    WaitForPostedTask();
    std::vector<Journal::Record> records = journal_.Take();
    ExpectEveryEntryInOrder(records, c.producers, c.per_producer);
    for (const Journal::Record& r : records)
      ASSERT_EQ(thread_.GetThreadId(), r.thread);
  }
}

// A task that a producer posts after pushing finds the entry done, even
// while another producer's wake-up is still on its way.
TEST_F(LogLinePipeTest, TaskPostedAfterAPushRunsAfterTheEntry) {
  constexpr int kProducers = 4;
  constexpr int kRounds = 500;
  std::atomic<int> failures{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto ran = std::make_shared<std::atomic<bool>>(false);
        pipe_.Push(std::make_unique<Call>([ran] { ran->store(true); }));
        base::WaitableEvent checked(
            base::WaitableEvent::ResetPolicy::MANUAL,
            base::WaitableEvent::InitialState::NOT_SIGNALED);
        ASSERT_TRUE(thread_.GetTaskRunner()->PostTask(
            FROM_HERE, base::BindOnce(
                           [](std::shared_ptr<std::atomic<bool>> ran,
                              std::atomic<int>* failures,
                              base::WaitableEvent* checked) {
                             if (!ran->load())
                               failures->fetch_add(1);
                             checked->Signal();
                           },
                           ran, &failures, &checked)));
        checked.Wait();
      }
    });
  }
  for (auto& t : producers)
    t.join();
  EXPECT_EQ(0, failures.load());
}

TEST_F(LogLinePipeTest, EntryPushedFromAnEntryRunsInTheSameDrain) {
  pipe_.Push(std::make_unique<Call>([this] {
    journal_.Add(0, 0);
    pipe_.Push(std::make_unique<Note>(&journal_, 0, 2));
    journal_.Add(0, 1);
  }));
  WaitForPostedTask();
  ExpectEveryEntryInOrder(journal_.Take(), 1, 3);
}

// Producers keep pushing while the logging thread stops and after it
// stopped: what the thread did not run, the pushing threads run, and
// nothing is lost or reordered.
TEST_F(LogLinePipeTest, ShutdownWhileProducing) {
  constexpr int kProducers = 4;
  constexpr int kPhase = 1000;  // before, during and after the stop
  base::WaitableEvent stopping(base::WaitableEvent::ResetPolicy::MANUAL,
                               base::WaitableEvent::InitialState::NOT_SIGNALED);
  base::WaitableEvent stopped(base::WaitableEvent::ResetPolicy::MANUAL,
                              base::WaitableEvent::InitialState::NOT_SIGNALED);
  std::atomic<int> first_phase_done{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      int i = 0;
      for (; i < kPhase; ++i)
        pipe_.Push(std::make_unique<Note>(&journal_, p, i));
      first_phase_done.fetch_add(1);
      stopping.Wait();
      for (; i < 2 * kPhase; ++i)
        pipe_.Push(std::make_unique<Note>(&journal_, p, i));
      stopped.Wait();
      for (; i < 3 * kPhase; ++i)
        pipe_.Push(std::make_unique<Note>(&journal_, p, i));
    });
  }
  while (first_phase_done.load() < kProducers)
    std::this_thread::yield();
  stopping.Signal();
  thread_.Stop();
  stopped.Signal();
  for (auto& t : producers)
    t.join();
  // No Drain here: every entry must already have run.
  ExpectEveryEntryInOrder(journal_.Take(), kProducers, 3 * kPhase);
}

// A logging thread that holds twice while it stops: once its run loop has
// returned (its queue still takes posts) and in CleanUp (its queue is
// closed), so a test can push at exactly those moments.
class HeldThread : public base::Thread {
 public:
  HeldThread() : base::Thread("log_pipe_held") {}
  ~HeldThread() override { Stop(); }

  base::WaitableEvent loop_ended{
      base::WaitableEvent::ResetPolicy::MANUAL,
      base::WaitableEvent::InitialState::NOT_SIGNALED};
  base::WaitableEvent leave_run{
      base::WaitableEvent::ResetPolicy::MANUAL,
      base::WaitableEvent::InitialState::NOT_SIGNALED};
  base::WaitableEvent in_cleanup{
      base::WaitableEvent::ResetPolicy::MANUAL,
      base::WaitableEvent::InitialState::NOT_SIGNALED};
  base::WaitableEvent leave_cleanup{
      base::WaitableEvent::ResetPolicy::MANUAL,
      base::WaitableEvent::InitialState::NOT_SIGNALED};

 protected:
  void Run(base::RunLoop* run_loop) override {
    run_loop->Run();
    loop_ended.Signal();
    leave_run.Wait();
  }
  void CleanUp() override {
    in_cleanup.Signal();
    leave_cleanup.Wait();
  }
};

// The interleaving that lost lines, made to happen: a push posts its drain
// just after the loop ended, and later pushes find the list not empty. The
// posted drain still runs on the logging thread; once the queue refuses,
// the pushing thread serves the list itself, in order.
TEST(LogLinePipeStopTest, PushesWhileTheThreadStopsAllRunInOrder) {
  Journal journal;
  LogLinePipe pipe;
  HeldThread thread;
  ASSERT_TRUE(thread.Start());
  pipe.Start(thread.GetTaskRunner());
  const base::PlatformThreadId logging_thread = thread.GetThreadId();

  thread.StopSoon();
  thread.loop_ended.Wait();
  pipe.Push(std::make_unique<Note>(&journal, 0, 0));  // posts the drain
  pipe.Push(std::make_unique<Note>(&journal, 0, 1));  // rides on it
  thread.leave_run.Signal();
  thread.in_cleanup.Wait();
  std::vector<Journal::Record> records = journal.Take();
  ASSERT_EQ(2u, records.size()) << "the drain the thread accepted ran";
  EXPECT_EQ(logging_thread, records[0].thread);
  EXPECT_EQ(logging_thread, records[1].thread);
  ExpectEveryEntryInOrder(records, 1, 2);

  pipe.Push(std::make_unique<Note>(&journal, 1, 0));  // the queue refuses
  pipe.Push(std::make_unique<Note>(&journal, 1, 1));
  records = journal.Take();
  ASSERT_EQ(2u, records.size()) << "served at once by the pushing thread";
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(base::PlatformThread::CurrentId(), records[i].thread);
    EXPECT_EQ(1, records[i].producer);
    EXPECT_EQ(i, records[i].sequence);
  }
  thread.leave_cleanup.Signal();
  thread.Stop();
}

TEST_F(LogLinePipeTest, PushFromAnEntryAfterTheThreadStoppedDoesNotDeadlock) {
  thread_.Stop();
  pipe_.Push(std::make_unique<Call>([this] {
    journal_.Add(0, 0);
    pipe_.Push(std::make_unique<Note>(&journal_, 0, 1));
  }));
  ExpectEveryEntryInOrder(journal_.Take(), 1, 2);
}

// Blocks the thread behind |runner| until |release| is signalled; returns
// once the thread is held, so nothing it runs before (the pipe drains
// before each task) can take what the caller pushes next.
void HoldThread(base::SingleThreadTaskRunner* runner,
                base::WaitableEvent* release) {
  base::WaitableEvent held(base::WaitableEvent::ResetPolicy::MANUAL,
                           base::WaitableEvent::InitialState::NOT_SIGNALED);
  ASSERT_TRUE(runner->PostTask(
      FROM_HERE, base::BindOnce(
                     [](base::WaitableEvent* held,
                        base::WaitableEvent* release) {
                       held->Signal();
                       release->Wait();
                     },
                     &held, release)));
  held.Wait();
}

// Counts releases, so a dropped line is seen to be given back.
class CountedNote : public Note {
 public:
  CountedNote(Journal* journal, int producer, int sequence,
              std::atomic<int>* released)
      : Note(journal, producer, sequence), released_(released) {}
  void Release() override {
    released_->fetch_add(1);
    delete this;
  }

 private:
  std::atomic<int>* const released_;
};

// A full backlog drops new lines at once (the producer never waits: the
// logging thread is held throughout), keeps settings changes, and reports
// the count once the backlog has drained, after the lines kept.
TEST(LogLinePipeBoundTest, LinesBeyondTheBoundAreDroppedCountedAndReported) {
  struct Case {
    size_t max_lines;
    size_t max_bytes;
    size_t bytes_per_line;
    int pushed;
    int kept;
  } cases[] = {
      {8, 1 << 20, 100, 20, 8},   // the line bound
      {1000, 1000, 100, 25, 10},  // the byte bound
      {8, 1 << 20, 100, 8, 8},    // exactly full: nothing dropped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.max_lines << " lines, " << c.max_bytes
                                    << " bytes, " << c.pushed << " pushed");
    Journal journal;
    std::vector<uint64_t> reports;
    std::atomic<int> released{0};
    LogLinePipe::Settings settings;
    settings.max_lines = c.max_lines;
    settings.max_bytes = c.max_bytes;
    settings.on_dropped = base::BindRepeating(
        [](Journal* journal, std::vector<uint64_t>* reports, uint64_t n) {
          reports->push_back(n);
          journal->Add(-1, static_cast<int>(n));
        },
        &journal, &reports);
    LogLinePipe pipe(std::move(settings));
    base::Thread thread("log_pipe_bound");
    ASSERT_TRUE(thread.Start());
    pipe.Start(thread.GetTaskRunner());

    base::WaitableEvent release(base::WaitableEvent::ResetPolicy::MANUAL,
                                base::WaitableEvent::InitialState::NOT_SIGNALED);
    HoldThread(thread.GetTaskRunner().get(), &release);
    int queued = 0;
    for (int i = 0; i < c.pushed; ++i) {
      queued += pipe.PushLine(
          std::make_unique<CountedNote>(&journal, 0, i, &released),
          c.bytes_per_line);
    }
    EXPECT_EQ(c.kept, queued);
    EXPECT_EQ(c.pushed - c.kept, released.load()) << "dropped lines released";
    // A settings change is never dropped, however full the backlog.
    pipe.Push(std::make_unique<Note>(&journal, 1, 0));
    release.Signal();
    thread.Stop();

    std::vector<Journal::Record> records = journal.Take();
    std::vector<Journal::Record> lines;
    for (const Journal::Record& r : records) {
      if (r.producer == 0)
        lines.push_back(r);
    }
    ExpectEveryEntryInOrder(lines, 1, c.kept);
    ASSERT_FALSE(records.empty());
    if (c.pushed > c.kept) {
      ASSERT_EQ(std::vector<uint64_t>{uint64_t(c.pushed - c.kept)}, reports);
      EXPECT_EQ(-1, records.back().producer) << "reported after the lines";
      EXPECT_EQ(1, records[records.size() - 2].producer);
    } else {
      EXPECT_TRUE(reports.empty());
      EXPECT_EQ(1, records.back().producer);
    }
    EXPECT_EQ(c.pushed, released.load());
  }
}

// Once the backlog drained, the bound admits lines again and a drop is
// reported once, not again.
TEST(LogLinePipeBoundTest, TheBoundFreesAsTheBacklogDrains) {
  Journal journal;
  std::vector<uint64_t> reports;
  LogLinePipe::Settings settings;
  settings.max_lines = 4;
  settings.on_dropped = base::BindRepeating(
      [](std::vector<uint64_t>* reports, uint64_t n) { reports->push_back(n); },
      &reports);
  LogLinePipe pipe(std::move(settings));
  base::Thread thread("log_pipe_bound");
  ASSERT_TRUE(thread.Start());
  pipe.Start(thread.GetTaskRunner());
  auto wait_for_thread = [&] {
    base::WaitableEvent done(base::WaitableEvent::ResetPolicy::MANUAL,
                             base::WaitableEvent::InitialState::NOT_SIGNALED);
    ASSERT_TRUE(thread.GetTaskRunner()->PostTask(
        FROM_HERE, base::BindOnce(&base::WaitableEvent::Signal,
                                  base::Unretained(&done))));
    done.Wait();
  };
  for (int round = 0; round < 3; ++round) {
    base::WaitableEvent release(base::WaitableEvent::ResetPolicy::MANUAL,
                                base::WaitableEvent::InitialState::NOT_SIGNALED);
    HoldThread(thread.GetTaskRunner().get(), &release);
    int queued = 0;
    for (int i = 0; i < 6; ++i)
      queued += pipe.PushLine(std::make_unique<Note>(&journal, 0, i), 1);
    EXPECT_EQ(4, queued) << "round " << round;
    release.Signal();
    wait_for_thread();
  }
  thread.Stop();
  EXPECT_EQ((std::vector<uint64_t>{2, 2, 2}), reports);
  EXPECT_EQ(12u, journal.Take().size());
}

// A process that ends inside an entry (exit() from the log callback)
// never returns to the drain that runs it: another thread, while that one
// waits, runs the rest of its batch, once each and in order, and what they
// held of the bound is free again afterwards.
TEST(LogLinePipeBoundTest, ABlockedDrainsBatchIsRunOnItsBehalf) {
  Journal journal;
  LogLinePipe::Settings settings;
  settings.max_lines = 4;
  LogLinePipe pipe(std::move(settings));
  base::Thread thread("log_pipe_inside");
  ASSERT_TRUE(thread.Start());
  pipe.Start(thread.GetTaskRunner());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    base::WaitableEvent release(base::WaitableEvent::ResetPolicy::MANUAL,
                                base::WaitableEvent::InitialState::NOT_SIGNALED);
    HoldThread(thread.GetTaskRunner().get(), &release);
    base::WaitableEvent ran(base::WaitableEvent::ResetPolicy::MANUAL,
                            base::WaitableEvent::InitialState::NOT_SIGNALED);
    size_t inside = 0;
    EXPECT_TRUE(pipe.PushLine(std::make_unique<Call>([&] {
                                journal.Add(round, 0);
                                EXPECT_TRUE(pipe.InDrain());
                                std::thread helper([&] {
                                  EXPECT_FALSE(pipe.InDrain());
                                  inside = pipe.DrainForBlockedDrainer();
                                });
                                helper.join();
                              }),
                              1));
    for (int i = 1; i < 3; ++i)
      EXPECT_TRUE(pipe.PushLine(std::make_unique<Note>(&journal, round, i), 1));
    EXPECT_TRUE(pipe.PushLine(std::make_unique<Call>([&] {
                                journal.Add(round, 3);
                                ran.Signal();
                              }),
                              1));
    EXPECT_FALSE(pipe.PushLine(std::make_unique<Note>(&journal, round, 4), 1));
    release.Signal();
    ran.Wait();
    base::WaitableEvent done(base::WaitableEvent::ResetPolicy::MANUAL,
                             base::WaitableEvent::InitialState::NOT_SIGNALED);
    ASSERT_TRUE(thread.GetTaskRunner()->PostTask(
        FROM_HERE, base::BindOnce(&base::WaitableEvent::Signal,
                                  base::Unretained(&done))));
    done.Wait();
    EXPECT_EQ(3u, inside);
    const std::vector<Journal::Record> records = journal.Take();
    ASSERT_EQ(4u, records.size());
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(round, records[i].producer);
      EXPECT_EQ(i, records[i].sequence);
    }
  }
  thread.Stop();
}

// A forked child drops the entries waiting for the parent's logging thread
// without running or releasing a single one (what it costs the child does
// not grow with the parent's backlog; the parent runs them), and from then
// on runs what it pushes at once on the pushing thread.
TEST(LogLinePipeForkTest, AChildDropsTheParentsBacklogUntouched) {
  Journal journal;
  std::atomic<int> released{0};
  LogLinePipe pipe;
  base::Thread thread("log_pipe_fork");
  ASSERT_TRUE(thread.Start());
  pipe.Start(thread.GetTaskRunner());
  base::WaitableEvent release(base::WaitableEvent::ResetPolicy::MANUAL,
                              base::WaitableEvent::InitialState::NOT_SIGNALED);
  HoldThread(thread.GetTaskRunner().get(), &release);
  constexpr int kWaiting = 1000;
  for (int i = 0; i < kWaiting; ++i) {
    ASSERT_TRUE(pipe.PushLine(
        std::make_unique<CountedNote>(&journal, 0, i, &released), 100));
  }

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pipe.ForgetThreadAfterFork();
    int code = 0;
    if (released.load() != 0)
      code |= 1;  // the parent's entries were released
    if (!journal.Take().empty())
      code |= 2;  // or run
    pipe.PushLine(std::make_unique<CountedNote>(&journal, 1, 0, &released),
                  100);
    const std::vector<Journal::Record> records = journal.Take();
    if (records.size() != 1 || records[0].producer != 1 ||
        records[0].thread != base::PlatformThread::CurrentId()) {
      code |= 4;  // the child's own entry did not run here, alone
    }
    if (released.load() != 1)
      code |= 8;
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));

  release.Signal();
  thread.Stop();
  ExpectEveryEntryInOrder(journal.Take(), 1, kWaiting);
  EXPECT_EQ(kWaiting, released.load());
}

TEST(LogLinePipeUnstartedTest, PushRunsAtOnceBeforeStart) {
  Journal journal;
  LogLinePipe pipe;
  pipe.Push(std::make_unique<Note>(&journal, 0, 0));
  std::vector<Journal::Record> records = journal.Take();
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ(base::PlatformThread::CurrentId(), records[0].thread);
  EXPECT_FALSE(pipe.OnLoggingThread());
}

TEST_F(LogLinePipeTest, KnowsTheLoggingThread) {
  EXPECT_FALSE(pipe_.OnLoggingThread());
  bool on_thread = false;
  ASSERT_TRUE(thread_.GetTaskRunner()->PostTask(
      FROM_HERE, base::BindOnce(
                     [](LogLinePipe* pipe, bool* out) {
                       *out = pipe->OnLoggingThread();
                     },
                     &pipe_, &on_thread)));
  WaitForPostedTask();
  EXPECT_TRUE(on_thread);
}

}  // namespace
}  // namespace nuvela
