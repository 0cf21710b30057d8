/*
 * Drives a kqueue-based message pump over real pipes and sockets and checks when descriptor
 * watches fire, end and are refused. The fixture owns the pump, a delegate that feeds it tasks,
 * one pipe and one socket pair. A watch test registers a controller and a recording watcher, makes
 * a descriptor ready by writing to its other end, runs the pump on the test thread, then compares
 * callback counts and the pump's event count. That count is 1 with nothing watched, and each
 * watched direction adds one.
 */
#include "base/message_loop/message_pump_kqueue.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/message_loop/message_pump_test_controller.h"
#include "platform/mach/mach_testing.h"
#include "platform/test/mach_name_leak_test.h"

namespace base {
namespace {

using FdWatchController = MessagePumpKqueue::FdWatchController;

// Records the callbacks it gets and runs an optional action after each.
class RecordingWatcher : public MessagePumpKqueue::FdWatcher {
 public:
  void OnFileCanReadWithoutBlocking(int fd) override {
    ++reads;
    last_fd = fd;
    if (on_event)
      on_event(fd);
  }
  void OnFileCanWriteWithoutBlocking(int fd) override {
    ++writes;
    last_fd = fd;
    if (on_event)
      on_event(fd);
  }

  int reads = 0;
  int writes = 0;
  int last_fd = -1;
  // Called last in each callback, with no member touched afterwards, so the action may stop or
  // destroy the watch that is being reported.
  std::function<void(int)> on_event;
};

class MessagePumpKqueueTest : public MachNameLeakTest {
 protected:
  void SetUp() override {
    MachNameLeakTest::SetUp();
    pump_ = std::make_unique<MessagePumpKqueue>();
    controller_ = std::make_unique<TestController>(pump_.get());
    // Both pairs are non-blocking: Drain() reads until read() fails or finds the end, and on a
    // blocking descriptor it would hang once the data ran out.
    ASSERT_EQ(0, pipe2(pipe_, O_CLOEXEC | O_NONBLOCK));
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                            0, socket_));
  }
  void TearDown() override {
    // The delegate keeps a raw pointer to the pump, so it goes first. The pump goes next, so that
    // no descriptor is closed under a live one.
    controller_.reset();
    pump_.reset();
    for (int fd : {pipe_[0], pipe_[1], socket_[0], socket_[1]})
      close(fd);
    MachNameLeakTest::TearDown();
  }

  // Runs the pump, without letting it sleep, until |done| answers true at
  // the start of a DoWork or DoIdleWork, with a safety stop after 10 s.
  void RunUntil(std::function<bool()> condition) {
    const TimeTicks deadline = TimeTicks::Now() + TimeDelta::FromSeconds(10);
    // Captures by value, so both hooks hold their own copy of the condition, while a counter the
    // caller captured by reference stays shared. A pass count therefore rises at work and idle
    // checks alike, and five passes can be fewer than five turns of the loop.
    auto done = [deadline, condition] {
      if (TimeTicks::Now() < deadline)
        return condition();
      ADD_FAILURE() << "timed out";
      return true;
    };
    controller_->on_do_work = [this, done] {
      if (done())
        pump_->Quit();
    };
    controller_->on_idle = [this, done] {
      if (done())
        pump_->Quit();
      // True claims that idle work was done, which keeps the pump from blocking; with false it
      // could sleep and not check the condition again.
      return true;
    };
    pump_->Run(controller_.get());
    // Dropped so that a later plain Run() neither checks a stale condition, whose captured locals
    // may be gone, nor is kept awake by the idle hook.
    controller_->on_do_work = nullptr;
    controller_->on_idle = nullptr;
  }

  void Drain(int fd) {
    char buffer[256];
    while (read(fd, buffer, sizeof(buffer)) > 0) {
    }
  }

  std::unique_ptr<MessagePumpKqueue> pump_;
  std::unique_ptr<TestController> controller_;
  int pipe_[2] = {-1, -1};
  int socket_[2] = {-1, -1};
};

TEST_F(MessagePumpKqueueTest, PersistentReadWatchFiresWhileReadable) {
  FdWatchController watch(FROM_HERE);
  RecordingWatcher watcher;
  ASSERT_TRUE(pump_->WatchFileDescriptor(pipe_[0], /*persistent=*/true,
                                         MessagePumpKqueue::WATCH_READ, &watch,
                                         &watcher));
  EXPECT_EQ(pipe_[0], watch.fd());
  EXPECT_EQ(2u, pump_->event_count_for_testing());
  ASSERT_EQ(1, write(pipe_[1], "x", 1));
  // Not drained: reported again on the next pass.
  RunUntil([&] { return watcher.reads >= 3; });
  EXPECT_EQ(pipe_[0], watcher.last_fd);
  EXPECT_EQ(0, watcher.writes);
  EXPECT_EQ(pipe_[0], watch.fd()) << "a persistent watch stays";

  Drain(pipe_[0]);
  // Each byte is written once the previous one was read, so that two bytes
  // never arrive as one event however the threads are scheduled.
  std::atomic<int> reads_seen{watcher.reads};
  watcher.on_event = [&](int fd) {
    Drain(fd);
    // Published after the drain: if the writer saw the new count sooner, its next byte could be
    // swallowed by this same drain and the fifth read would never come.
    reads_seen.store(watcher.reads);
    if (watcher.reads == 5)
      pump_->Quit();
  };
  std::thread writer([this, &reads_seen] {
    for (int i = 0; i < 2; ++i) {
      // The count stands at 3 when the thread starts, so i = 0 goes ahead at once; i = 1 waits for
      // 4, the read of the first byte. The second byte brings read 5, which quits the pump.
      while (reads_seen.load() < 3 + i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_EQ(1, write(pipe_[1], "y", 1));
    }
  });
  pump_->Run(controller_.get());
  writer.join();
  EXPECT_EQ(5, watcher.reads);
}

TEST_F(MessagePumpKqueueTest, OneShotWatchFiresOnceAndResetsTheController) {
  FdWatchController watch(FROM_HERE);
  RecordingWatcher watcher;
  ASSERT_TRUE(pump_->WatchFileDescriptor(socket_[0], /*persistent=*/false,
                                         MessagePumpKqueue::WATCH_WRITE, &watch,
                                         &watcher));
  int passes = 0;
  // The empty socket stays writable through all five passes, so a watch that was still registered
  // would be reported more than once.
  RunUntil([&] { return ++passes == 5; });
  EXPECT_EQ(1, watcher.writes);
  EXPECT_EQ(0, watcher.reads);
  EXPECT_EQ(socket_[0], watcher.last_fd);
  EXPECT_EQ(-1, watch.fd());
  EXPECT_EQ(0, watch.mode());
  EXPECT_EQ(1u, pump_->event_count_for_testing());
  EXPECT_TRUE(watch.StopWatchingFileDescriptor());
}

TEST_F(MessagePumpKqueueTest, ReadAndWriteOfASocketReachTheirCallbacks) {
  FdWatchController watch(FROM_HERE);
  RecordingWatcher watcher;
  ASSERT_TRUE(pump_->WatchFileDescriptor(socket_[0], /*persistent=*/true,
                                         MessagePumpKqueue::WATCH_READ_WRITE,
                                         &watch, &watcher));
  EXPECT_EQ(3u, pump_->event_count_for_testing());
  RunUntil([&] { return watcher.writes >= 1; });
  EXPECT_EQ(0, watcher.reads) << "nothing was sent yet";

  ASSERT_EQ(1, write(socket_[1], "x", 1));
  RunUntil([&] { return watcher.reads >= 1; });
  EXPECT_TRUE(watch.StopWatchingFileDescriptor());
  EXPECT_EQ(1u, pump_->event_count_for_testing());
}

TEST_F(MessagePumpKqueueTest, StoppingInsideTheCallbackEndsTheWatch) {
  FdWatchController watch(FROM_HERE);
  RecordingWatcher watcher;
  watcher.on_event = [&](int) {
    EXPECT_TRUE(watch.StopWatchingFileDescriptor());
  };
  ASSERT_TRUE(pump_->WatchFileDescriptor(socket_[0], /*persistent=*/true,
                                         MessagePumpKqueue::WATCH_READ_WRITE,
                                         &watch, &watcher));
  ASSERT_EQ(1, write(socket_[1], "x", 1));
  int passes = 0;
  RunUntil([&] { return ++passes == 5; });
  // Read and write were ready in the same wait; the second event finds its
  // id gone.
  EXPECT_EQ(1, watcher.reads + watcher.writes);
  EXPECT_EQ(-1, watch.fd());
  EXPECT_EQ(1u, pump_->event_count_for_testing());
}

TEST_F(MessagePumpKqueueTest, ControllerDestroyedWhileWatching) {
  auto watch = std::make_unique<FdWatchController>(FROM_HERE);
  RecordingWatcher watcher;
  ASSERT_TRUE(pump_->WatchFileDescriptor(pipe_[0], /*persistent=*/true,
                                         MessagePumpKqueue::WATCH_READ,
                                         watch.get(), &watcher));
  watch.reset();
  EXPECT_EQ(1u, pump_->event_count_for_testing());
  ASSERT_EQ(1, write(pipe_[1], "x", 1));
  int passes = 0;
  RunUntil([&] { return ++passes == 5; });
  EXPECT_EQ(0, watcher.reads);

  // Destroyed by its own callback.
  auto self_destroying = std::make_unique<FdWatchController>(FROM_HERE);
  // The byte written above was never drained, so this watch has an event waiting without another
  // write.
  RecordingWatcher other;
  // The pump is still delivering the event when its controller goes away, so it must not touch the
  // controller after the callback. With the byte still unread, one read over five passes shows
  // that the watch ended too.
  other.on_event = [&](int) { self_destroying.reset(); };
  ASSERT_TRUE(pump_->WatchFileDescriptor(pipe_[0], /*persistent=*/true,
                                         MessagePumpKqueue::WATCH_READ,
                                         self_destroying.get(), &other));
  passes = 0;
  RunUntil([&] { return ++passes == 5; });
  EXPECT_EQ(1, other.reads);
  EXPECT_EQ(1u, pump_->event_count_for_testing());
}

TEST_F(MessagePumpKqueueTest, ControllerOutlivingThePumpStopsWithoutIt) {
  FdWatchController watch(FROM_HERE);
  RecordingWatcher watcher;
  ASSERT_TRUE(pump_->WatchFileDescriptor(pipe_[0], /*persistent=*/true,
                                         MessagePumpKqueue::WATCH_READ, &watch,
                                         &watcher));
  // Same order as in TearDown(), whose own resets then find null pointers. The watch is still
  // active when the pump dies, so stopping it must not reach into the pump.
  controller_.reset();
  pump_.reset();
  EXPECT_TRUE(watch.StopWatchingFileDescriptor());
}

TEST_F(MessagePumpKqueueTest, WatchRules) {
  FdWatchController watch(FROM_HERE);
  RecordingWatcher watcher;
  ASSERT_TRUE(pump_->WatchFileDescriptor(socket_[0], /*persistent=*/true,
                                         MessagePumpKqueue::WATCH_READ, &watch,
                                         &watcher));
  // Another descriptor with the same controller: refused, watch unchanged.
  EXPECT_FALSE(pump_->WatchFileDescriptor(
      pipe_[0], true, MessagePumpKqueue::WATCH_READ, &watch, &watcher));
  EXPECT_EQ(socket_[0], watch.fd());
  EXPECT_EQ(MessagePumpKqueue::WATCH_READ, watch.mode());

  // The same descriptor again replaces the directions: now write only.
  ASSERT_TRUE(pump_->WatchFileDescriptor(
      socket_[0], true, MessagePumpKqueue::WATCH_WRITE, &watch, &watcher));
  EXPECT_EQ(MessagePumpKqueue::WATCH_WRITE, watch.mode());
  EXPECT_EQ(2u, pump_->event_count_for_testing());
  // Makes the socket readable too, so that a read entry left behind by the replacement would show
  // up in the counter.
  ASSERT_EQ(1, write(socket_[1], "x", 1));
  RunUntil([&] { return watcher.writes >= 2; });
  EXPECT_EQ(0, watcher.reads) << "the read direction was replaced";

  EXPECT_TRUE(watch.StopWatchingFileDescriptor());
  EXPECT_TRUE(watch.StopWatchingFileDescriptor()) << "stopping twice";
  EXPECT_EQ(1u, pump_->event_count_for_testing());

  // A descriptor the kqueue refuses: false, controller idle.
  int closed_fd = dup(pipe_[0]);
  // dup() gave a number of its own, so closing it leaves the fixture's pipe open. Both directions
  // are asked for, and the count of 1 below shows that neither stays registered.
  close(closed_fd);
  EXPECT_FALSE(pump_->WatchFileDescriptor(
      closed_fd, true, MessagePumpKqueue::WATCH_READ_WRITE, &watch, &watcher));
  EXPECT_EQ(-1, watch.fd());
  EXPECT_EQ(1u, pump_->event_count_for_testing());
}

TEST_F(MessagePumpKqueueTest, ManyReadyDescriptorsAreServedInOneWait) {
  constexpr int kCount = 6;
  int pipes[kCount][2];
  std::vector<std::unique_ptr<FdWatchController>> watches;
  RecordingWatcher watcher;
  for (auto& p : pipes) {
    ASSERT_EQ(0, pipe2(p, O_CLOEXEC | O_NONBLOCK));
    // Held by pointer because the pump is given each controller's address, which must not change
    // when the vector grows.
    watches.push_back(std::make_unique<FdWatchController>(FROM_HERE));
    ASSERT_TRUE(pump_->WatchFileDescriptor(p[0], /*persistent=*/false,
                                           MessagePumpKqueue::WATCH_READ,
                                           watches.back().get(), &watcher));
    ASSERT_EQ(1, write(p[1], "x", 1));
  }
  EXPECT_EQ(1u + kCount, pump_->event_count_for_testing());
  // True at the first check, so the pump is told to quit on its first pass. The event count falls
  // from 7 to 1 because each one-shot watch ends with its event.
  RunUntil([&] { return true; });
  // The buffer grew to hold every event, so the first pass served all.
  EXPECT_EQ(kCount, watcher.reads);
  EXPECT_EQ(1u, pump_->event_count_for_testing());
  for (auto& p : pipes) {
    close(p[0]);
    close(p[1]);
  }
}

// Right after a wait the pump may skip its poll before the next task; a
// descriptor that turned ready meanwhile is still served between tasks that
// keep coming.
TEST_F(MessagePumpKqueueTest, TasksThatKeepComingDoNotStarveADescriptor) {
  FdWatchController watch(FROM_HERE);
  RecordingWatcher watcher;
  ASSERT_TRUE(pump_->WatchFileDescriptor(pipe_[0], /*persistent=*/true,
                                         MessagePumpKqueue::WATCH_READ, &watch,
                                         &watcher));
  // A Run that ends inside the callback of its wait.
  watcher.on_event = [this](int fd) {
    Drain(fd);
    pump_->Quit();
  };
  controller_->PostTask([this] { ASSERT_EQ(1, write(pipe_[1], "x", 1)); });
  pump_->Run(controller_.get());
  ASSERT_EQ(1, watcher.reads);

  ASSERT_EQ(1, write(pipe_[1], "y", 1));
  constexpr int kTaskLimit = 100;
  int tasks_run = 0;
  int tasks_before_read = -1;
  watcher.on_event = [&](int fd) {
    Drain(fd);
    tasks_before_read = tasks_run;
    pump_->Quit();
  };
  std::function<void()> task = [&] {
    // A task posts its successor before it returns, so the queue gives the pump no reason to wait.
    // The limit ends the Run if the read never comes, leaving tasks_before_read at -1.
    if (++tasks_run == kTaskLimit)
      pump_->Quit();
    else
      controller_->PostTask(task);
  };
  // When the callback quits first, a copy that captures these locals by reference can stay queued.
  // It is destroyed unrun with the controller in TearDown().
  controller_->PostTask(task);
  pump_->Run(controller_.get());
  EXPECT_EQ(2, watcher.reads);
  EXPECT_GE(tasks_before_read, 0) << "the descriptor was never served";
  EXPECT_LE(tasks_before_read, 1);
}

TEST_F(MessagePumpKqueueTest, RepeatedScheduleWorkIsDrained) {
  for (int i = 0; i < 20; ++i)
    pump_->ScheduleWork();
  // Every queued wake-up is received eventually; then the pump sleeps until
  // the delayed task.
  controller_->PostDelayedTask(TimeDelta::FromMilliseconds(100),
                               [this] { pump_->Quit(); });
  pump_->Run(controller_.get());
  // Twenty wake-ups may cost one DoWork each, which leaves five calls for the start of the Run and
  // the delayed task. A wake-up that was never consumed would keep calling DoWork through the 100
  // ms and pass 25.
  EXPECT_LE(controller_->do_work_calls.load(), 25);
}

}  // namespace
}  // namespace base
