/*
 * Runs CurrentIoThread against a real pipe on the test's own thread. BindManager sets up a
 * sequence manager with a pump of the requested type; with IO a readable pipe must reach the
 * watcher, and with DEFAULT the call must stop the process.
 */
#include "base/message_loop/current_io_thread.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include <gtest/gtest.h>

#include "base/message_loop/message_pump.h"
#include "base/run_loop.h"
#include "base/task/sequence_manager/sequence_manager.h"
#include "base/task/sequence_manager/task_queue.h"

namespace base {
namespace {

// Consumes the one byte and quits the loop from inside the callback. Draining the pipe matters
// because the watch is persistent and unread data could report the descriptor again.
class QuittingReader : public CurrentIoThread::FdWatcher {
 public:
  explicit QuittingReader(RunLoop* run_loop) : run_loop_(run_loop) {}
  void OnFileCanReadWithoutBlocking(int fd) override {
    char byte;
    EXPECT_EQ(1, read(fd, &byte, 1));
    ++reads;
    run_loop_->Quit();
  }
  void OnFileCanWriteWithoutBlocking(int /*fd*/) override { ADD_FAILURE(); }

  int reads = 0;

 private:
  RunLoop* run_loop_;
};

// Gives the calling thread a manager, a default queue and a pump. |type| goes both to the settings
// and to MessagePump::Create, so the two agree. The caller keeps |queue| and the manager alive
// while the loop runs.
std::unique_ptr<sequence_manager::SequenceManager> BindManager(
    MessagePumpType type,
    RefPtr<sequence_manager::TaskQueue>* queue) {
  auto manager = sequence_manager::CreateUnboundSequenceManager(
      sequence_manager::SequenceManagerSettings::Builder()
          .SetMessagePumpType(type)
          .Build());
  *queue = manager->CreateTaskQueue(sequence_manager::TaskQueue::Spec("t"));
  manager->SetDefaultTaskRunner((*queue)->task_runner());
  manager->BindToMessagePump(MessagePump::Create(type));
  return manager;
}

TEST(CurrentIoThreadTest, WatchesOnTheThreadsKqueuePump) {
  RefPtr<sequence_manager::TaskQueue> queue;
  auto manager = BindManager(MessagePumpType::IO, &queue);
  int fds[2];
  ASSERT_EQ(0, pipe2(fds, O_CLOEXEC | O_NONBLOCK));
  RunLoop run_loop;
  QuittingReader reader(&run_loop);
  CurrentIoThread::FdWatchController controller(FROM_HERE);
  ASSERT_TRUE(CurrentIoThread::WatchFileDescriptor(fds[0], /*persistent=*/true,
                                                   CurrentIoThread::WATCH_READ,
                                                   &controller, &reader));
  // The byte is written before the loop starts and waits in the pipe, so Run() finds the
  // descriptor readable without a second thread.
  ASSERT_EQ(1, write(fds[1], "x", 1));
  run_loop.Run();
  EXPECT_EQ(1, reader.reads);
  EXPECT_TRUE(controller.StopWatchingFileDescriptor());
  queue->ShutdownTaskQueue();
  close(fds[0]);
  close(fds[1]);
}

TEST(CurrentIoThreadDeathTest, NeedsAnIoPump) {
  int fds[2];
  ASSERT_EQ(0, pipe2(fds, O_CLOEXEC | O_NONBLOCK));
  // The whole setup sits inside the statement, so the manager and its pump exist only in the child
  // process that dies. The expected text belongs to the pump type check, which tells this failure
  // from a missing sequence manager.
  EXPECT_DEATH(
      {
        RefPtr<sequence_manager::TaskQueue> queue;
        auto manager = BindManager(MessagePumpType::DEFAULT, &queue);
        RunLoop run_loop;
        QuittingReader reader(&run_loop);
        CurrentIoThread::FdWatchController controller(FROM_HERE);
        CurrentIoThread::WatchFileDescriptor(
            fds[0], true, CurrentIoThread::WATCH_READ, &controller, &reader);
      },
      "not an I/O pump");
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace base
