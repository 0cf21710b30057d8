/*
 * Exercises kqueue() and kevent64() through real pipes, socket pairs and Mach port sets, checking
 * what is reported, what stays silent and which errno comes back. The fixture gives each test a
 * fresh kqueue and a non-blocking pipe. Tests register through Change, which never waits, then
 * make a descriptor or set ready and collect events with Poll or Wait. Several cases close a
 * watched descriptor and bring its number back, since epoll follows the open file while kqueue
 * follows the number. Others use a second thread to end a wait that is already asleep.
 */
#include "platform/sys/event.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/mach/mach.h"

namespace {

using Clock = std::chrono::steady_clock;

// Owns the kqueue and both pipe ends. A test that closes an end must either store a new descriptor
// in pipe_ or set the entry to -1, because TearDown closes whatever number it finds there.
class KQueueTest : public testing::Test {
 protected:
  void SetUp() override {
    kq_ = kqueue();
    ASSERT_GE(kq_, 0);
    ASSERT_EQ(0, pipe2(pipe_, O_CLOEXEC | O_NONBLOCK));
  }
  // Skips entries of -1: closing a number twice could hit an unrelated descriptor that has
  // received it in the meantime.
  void TearDown() override {
    close(kq_);
    for (int fd : pipe_) {
      if (fd >= 0)
        close(fd);
    }
  }

  // Passes no event list, so a refused change has nowhere to be stored as an EV_ERROR event and
  // comes back as -1 with errno. With nevents 0 the call also returns without waiting.
  int Change(uint64_t ident,
             int16_t filter,
             uint16_t flags,
             uint64_t udata = 0) {
    kevent64_s change;
    EV_SET64(&change, ident, filter, flags, 0, 0, udata, 0, 0);
    return kevent64(kq_, &change, 1, nullptr, 0, 0, nullptr);
  }

  // Waits at most |ms| for up to |capacity| events.
  int Wait(kevent64_s* events, int capacity, long ms) {
    // Splits the milliseconds so that tv_nsec stays below one second, as kevent64 demands: 60
    // becomes {0, 60000000} and 30000 becomes {30, 0}.
    timespec timeout = {ms / 1000, (ms % 1000) * 1000000};
    return kevent64(kq_, nullptr, 0, events, capacity, 0, &timeout);
  }

  // The immediate flag makes the null time-out harmless: the call looks once and returns 0 when
  // nothing is ready.
  int Poll(kevent64_s* events, int capacity) {
    return kevent64(kq_, nullptr, 0, events, capacity, KEVENT_FLAG_IMMEDIATE,
                    nullptr);
  }

  int kq_ = -1;
  int pipe_[2] = {-1, -1};
};

TEST_F(KQueueTest, ReadReadinessIsLevelTriggered) {
  ASSERT_EQ(0, Change(pipe_[0], EVFILT_READ, EV_ADD, 77));
  kevent64_s event = {};
  EXPECT_EQ(0, Poll(&event, 1));

  ASSERT_EQ(3, write(pipe_[1], "abc", 3));
  // The second pass is the real check. The epoll interest is one-shot, so the unread bytes show up
  // again only because the first report armed it anew.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    ASSERT_EQ(1, Poll(&event, 1));
    EXPECT_EQ(static_cast<uint64_t>(pipe_[0]), event.ident);
    EXPECT_EQ(EVFILT_READ, event.filter);
    EXPECT_EQ(77u, event.udata);
    // The byte count is not asked for: FIONREAD tells it.
    EXPECT_EQ(0, event.data);
    EXPECT_EQ(0, event.flags & (EV_EOF | EV_ONESHOT | EV_ERROR));
  }
  // Takes exactly the three bytes written, which empties the pipe and ends the condition.
  char buffer[3];
  ASSERT_EQ(3, read(pipe_[0], buffer, 3));
  EXPECT_EQ(0, Poll(&event, 1));

  ASSERT_EQ(0, Change(pipe_[0], EVFILT_READ, EV_DELETE));
  // Makes the pipe readable again, so that the silence of the next poll can come only from the
  // deleted registration.
  ASSERT_EQ(1, write(pipe_[1], "x", 1));
  EXPECT_EQ(0, Poll(&event, 1));
}

TEST_F(KQueueTest, OneShotRegistrationsAreReportedOnce) {
  ASSERT_EQ(0, Change(pipe_[0], EVFILT_READ, EV_ADD | EV_ONESHOT, 5));
  ASSERT_EQ(1, write(pipe_[1], "x", 1));
  kevent64_s event = {};
  ASSERT_EQ(1, Poll(&event, 1));
  // The event carries the EV_ONESHOT flag of its registration, which tells the caller that the
  // registration is gone.
  EXPECT_TRUE(event.flags & EV_ONESHOT);
  // The byte is still unread; a registration that had survived would be reported here.
  EXPECT_EQ(0, Poll(&event, 1));
  // The descriptor is still open, so the missing registration yields ENOENT and not EBADF.
  EXPECT_EQ(-1, Change(pipe_[0], EVFILT_READ, EV_DELETE));
  EXPECT_EQ(ENOENT, errno);
}

TEST_F(KQueueTest, ReadAndWriteFiltersOfOneDescriptorAreSeparate) {
  // One end of a socket pair can be readable and writable at once, which neither end of a pipe
  // offers.
  int pair[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair));
  ASSERT_EQ(0, Change(pair[0], EVFILT_WRITE, EV_ADD, 2));
  kevent64_s events[4] = {};
  // A new stream socket has room to write but nothing to read, so only the write filter can fire.
  ASSERT_EQ(1, Poll(events, 4));
  EXPECT_EQ(EVFILT_WRITE, events[0].filter);
  EXPECT_EQ(2u, events[0].udata);

  // Both filters share one epoll interest in the descriptor; adding the read must widen its mask
  // without losing the write.
  ASSERT_EQ(0, Change(pair[0], EVFILT_READ, EV_ADD | EV_ONESHOT, 1));
  ASSERT_EQ(1, write(pair[1], "x", 1));
  ASSERT_EQ(2, Poll(events, 4));
  // A single epoll event is translated into two kevents, the read filter before the write filter,
  // hence the fixed order checked here.
  EXPECT_EQ(EVFILT_READ, events[0].filter);
  EXPECT_EQ(1u, events[0].udata);
  EXPECT_EQ(EVFILT_WRITE, events[1].filter);
  // The one-shot read is gone; the write stays.
  ASSERT_EQ(1, Poll(events, 4));
  EXPECT_EQ(EVFILT_WRITE, events[0].filter);

  // Deleting the write leaves nothing, though data is still readable.
  ASSERT_EQ(0, Change(pair[0], EVFILT_WRITE, EV_DELETE));
  EXPECT_EQ(0, Poll(events, 4));
  close(pair[0]);
  close(pair[1]);
}

TEST_F(KQueueTest, ASmallEventListDefersTheRest) {
  int pair[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair));
  kevent64_s changes[2];
  EV_SET64(&changes[0], pair[0], EVFILT_READ, EV_ADD | EV_ONESHOT, 0, 0, 1, 0,
           0);
  EV_SET64(&changes[1], pair[0], EVFILT_WRITE, EV_ADD | EV_ONESHOT, 0, 0, 2, 0,
           0);
  ASSERT_EQ(0, kevent64(kq_, changes, 2, nullptr, 0, 0, nullptr));
  ASSERT_EQ(1, write(pair[1], "x", 1));
  kevent64_s event = {};
  // Both filters are ready but there is room for one. Translation stops after the read, leaves the
  // write registration alone and arms the descriptor again for it, so the next call can still
  // deliver udata 2.
  ASSERT_EQ(1, Poll(&event, 1));
  EXPECT_EQ(1u, event.udata);
  ASSERT_EQ(1, Poll(&event, 1));
  EXPECT_EQ(2u, event.udata);
  EXPECT_EQ(0, Poll(&event, 1));
  close(pair[0]);
  close(pair[1]);
}

TEST_F(KQueueTest, HangUpReportsEof) {
  ASSERT_EQ(0, Change(pipe_[0], EVFILT_READ, EV_ADD));
  // This is the only write end, so closing it hangs up the read end. No data was ever written: the
  // read filter fires on the hang-up alone.
  close(pipe_[1]);
  pipe_[1] = -1;
  kevent64_s event = {};
  ASSERT_EQ(1, Poll(&event, 1));
  EXPECT_EQ(EVFILT_READ, event.filter);
  EXPECT_TRUE(event.flags & EV_EOF);
}

TEST_F(KQueueTest, WaitsForItsTimeOut) {
  ASSERT_EQ(0, Change(pipe_[0], EVFILT_READ, EV_ADD));
  kevent64_s event = {};
  Clock::time_point start = Clock::now();
  EXPECT_EQ(0, Wait(&event, 1, 60));
  // Only the lower bound is checked, since a busy machine may wake the thread late. It holds
  // because the deadline is taken after start and the remaining time is rounded up to whole
  // milliseconds.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(60));

  // A zero time-out polls.
  EXPECT_EQ(0, Wait(&event, 1, 0));
}

TEST_F(KQueueTest, WakesWhenADescriptorBecomesReadyOnAnotherThread) {
  ASSERT_EQ(0, Change(pipe_[0], EVFILT_READ, EV_ADD, 9));
  // The delay gives the main thread time to fall asleep first. The result is the same if it does
  // not, because readiness is level-triggered.
  std::thread writer([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(1, write(pipe_[1], "x", 1));
  });
  kevent64_s event = {};
  EXPECT_EQ(1, kevent64(kq_, nullptr, 0, &event, 1, 0, nullptr));
  EXPECT_EQ(9u, event.udata);
  writer.join();
}

TEST_F(KQueueTest, PortSetWithAQueuedMessageIsReady) {
  mach_port_t port, set;
  ASSERT_EQ(KERN_SUCCESS, mach_port_allocate(mach_task_self(),
                                             MACH_PORT_RIGHT_RECEIVE, &port));
  ASSERT_EQ(KERN_SUCCESS, mach_port_allocate(mach_task_self(),
                                             MACH_PORT_RIGHT_PORT_SET, &set));
  ASSERT_EQ(KERN_SUCCESS, mach_port_insert_member(mach_task_self(), port, set));
  ASSERT_EQ(0, Change(set, EVFILT_MACHPORT, EV_ADD, 3));
  kevent64_s event = {};
  EXPECT_EQ(0, Poll(&event, 1));

  // The delay outlasts the short spin that precedes a sleep, so the message normally has to wake a
  // sleeping thread.
  std::thread sender([port] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    mach_msg_header_t header = {};
    // Makes a send-once right from the receive right held by this task, so the test needs no send
    // right of its own.
    header.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_MAKE_SEND_ONCE, 0u);
    header.msgh_size = sizeof(header);
    header.msgh_remote_port = port;
    EXPECT_EQ(MACH_MSG_SUCCESS, mach_msg_send(&header));
  });
  ASSERT_EQ(1, kevent64(kq_, nullptr, 0, &event, 1, 0, nullptr));
  sender.join();
  // ident names the registered set, while data names the member port that holds the message.
  EXPECT_EQ(set, event.ident);
  EXPECT_EQ(EVFILT_MACHPORT, event.filter);
  EXPECT_EQ(static_cast<int64_t>(port), event.data);
  EXPECT_EQ(3u, event.udata);
  // Still ready until the message is received.
  EXPECT_EQ(1, Poll(&event, 1));

  // The receive appends a trailer to the message, so the buffer needs room beyond the header.
  struct {
    mach_msg_header_t header;
    mach_msg_trailer_t trailer;
  } buffer = {};
  buffer.header.msgh_size = sizeof(buffer);
  buffer.header.msgh_local_port = port;
  ASSERT_EQ(MACH_MSG_SUCCESS, mach_msg_receive(&buffer.header));
  EXPECT_EQ(0, Poll(&event, 1));

  // Deleted while the set still exists; the rights are dropped afterwards.
  EXPECT_EQ(0, Change(set, EVFILT_MACHPORT, EV_DELETE));
  EXPECT_EQ(KERN_SUCCESS, mach_port_mod_refs(mach_task_self(), port,
                                             MACH_PORT_RIGHT_RECEIVE, -1));
  EXPECT_EQ(KERN_SUCCESS, mach_port_mod_refs(mach_task_self(), set,
                                             MACH_PORT_RIGHT_PORT_SET, -1));
}

// Whether the thread |tid| of this process is blocked (state S).
bool IsAsleep(pid_t tid) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/self/task/%d/stat", static_cast<int>(tid));
  // The entry disappears when the thread exits; that counts as not asleep.
  FILE* file = fopen(path, "r");
  if (!file)
    return false;
  char line[512] = {};
  const bool read = fgets(line, sizeof(line), file) != nullptr;
  fclose(file);
  // "tid (name) S ...": the state follows the closing parenthesis.
  const char* end = read ? strrchr(line, ')') : nullptr;
  // The checks run in order, so end[2] is read only after a space was found at end[1] and is at
  // worst the terminating null. Searching for the last parenthesis matters because a thread name
  // may itself contain one.
  return end && end[1] == ' ' && end[2] == 'S';
}

// A wait on a port set alone sleeps outside epoll: a descriptor registered
// meanwhile by another thread must still end it.
TEST_F(KQueueTest, ADescriptorAddedDuringAPortSetWaitIsReported) {
  mach_port_t port, set;
  ASSERT_EQ(KERN_SUCCESS, mach_port_allocate(mach_task_self(),
                                             MACH_PORT_RIGHT_RECEIVE, &port));
  ASSERT_EQ(KERN_SUCCESS, mach_port_allocate(mach_task_self(),
                                             MACH_PORT_RIGHT_PORT_SET, &set));
  ASSERT_EQ(KERN_SUCCESS, mach_port_insert_member(mach_task_self(), port, set));
  ASSERT_EQ(0, Change(set, EVFILT_MACHPORT, EV_ADD, 3));
  // Written before the pipe is watched, so the descriptor is ready the moment it is registered.
  ASSERT_EQ(1, write(pipe_[1], "x", 1));

  std::atomic<pid_t> waiter_tid{0};
  int result = -1;
  kevent64_s event = {};
  std::thread waiter([&] {
    // /proc lists threads by their kernel id, which std::thread::id does not give.
    waiter_tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
    // Long enough that only the registration can end it in time.
    result = Wait(&event, 1, 30000);
  });
  // Holds the change back until the waiter shows as blocked; made earlier, it could be seen before
  // the sleep and would not test the wake-up.
  while (waiter_tid.load() == 0 || !IsAsleep(waiter_tid.load()))
    std::this_thread::yield();
  const Clock::time_point start = Clock::now();
  // Finds a sleeper on the set's word and interrupts it. The waiter then looks at the
  // registrations again, sees a descriptor among them and goes on to epoll, which reports the
  // pipe.
  ASSERT_EQ(0, Change(pipe_[0], EVFILT_READ, EV_ADD, 9));
  // result and event are plain variables written by the waiter; joining first makes reading them
  // free of a race.
  waiter.join();
  // Ten seconds lies far below the waiter's time-out of thirty, so passing means that the change
  // ended the wait.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(1, result);
  EXPECT_EQ(EVFILT_READ, event.filter);
  EXPECT_EQ(9u, event.udata);

  EXPECT_EQ(0, Change(set, EVFILT_MACHPORT, EV_DELETE));
  EXPECT_EQ(KERN_SUCCESS, mach_port_mod_refs(mach_task_self(), port,
                                             MACH_PORT_RIGHT_RECEIVE, -1));
  EXPECT_EQ(KERN_SUCCESS, mach_port_mod_refs(mach_task_self(), set,
                                             MACH_PORT_RIGHT_PORT_SET, -1));
}

TEST_F(KQueueTest, PortSetsAndDescriptorsAreReportedTogether) {
  const ipc_space_t task = mach_task_self();
  mach_port_t port, set;
  ASSERT_EQ(KERN_SUCCESS,
            mach_port_allocate(task, MACH_PORT_RIGHT_RECEIVE, &port));
  ASSERT_EQ(KERN_SUCCESS,
            mach_port_allocate(task, MACH_PORT_RIGHT_PORT_SET, &set));
  ASSERT_EQ(KERN_SUCCESS, mach_port_insert_member(task, port, set));
  ASSERT_EQ(0, Change(set, EVFILT_MACHPORT, EV_ADD, 3));
  ASSERT_EQ(0, Change(pipe_[0], EVFILT_READ, EV_ADD, 7));
  auto send = [port] {
    mach_msg_header_t header = {};
    header.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_MAKE_SEND_ONCE, 0u);
    header.msgh_size = sizeof(header);
    header.msgh_remote_port = port;
    EXPECT_EQ(MACH_MSG_SUCCESS, mach_msg_send(&header));
  };
  auto receive = [port] {
    struct {
      mach_msg_header_t header;
      mach_msg_trailer_t trailer;
    } buffer = {};
    buffer.header.msgh_size = sizeof(buffer);
    buffer.header.msgh_local_port = port;
    EXPECT_EQ(MACH_MSG_SUCCESS, mach_msg_receive(&buffer.header));
  };
  kevent64_s events[2] = {};

  // A wait that sleeps in epoll for the descriptor also wakes for a message.
  std::thread sender([&send] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    send();
  });
  // The registered descriptor forces the sleep into epoll. The set's edge ends epoll_wait but
  // yields no event by itself; the loop then asks the set and finds the message, which stays
  // queued for the checks below.
  ASSERT_EQ(1, kevent64(kq_, nullptr, 0, events, 2, 0, nullptr));
  sender.join();
  EXPECT_EQ(EVFILT_MACHPORT, events[0].filter);
  EXPECT_EQ(3u, events[0].udata);

  // Both ready: one poll reports both; a small list takes the port set
  // first and leaves the descriptor for the next call.
  ASSERT_EQ(1, write(pipe_[1], "x", 1));
  ASSERT_EQ(2, Poll(events, 2));
  // The sum of 10 proves that both events came without fixing their order.
  EXPECT_EQ(3u + 7u, events[0].udata + events[1].udata);
  ASSERT_EQ(1, Poll(events, 1));
  EXPECT_EQ(3u, events[0].udata);
  receive();
  ASSERT_EQ(1, Poll(events, 2));
  EXPECT_EQ(7u, events[0].udata);

  EXPECT_EQ(0, Change(set, EVFILT_MACHPORT, EV_DELETE));
  EXPECT_EQ(KERN_SUCCESS,
            mach_port_mod_refs(task, port, MACH_PORT_RIGHT_RECEIVE, -1));
  EXPECT_EQ(KERN_SUCCESS,
            mach_port_mod_refs(task, set, MACH_PORT_RIGHT_PORT_SET, -1));
}

TEST_F(KQueueTest, AClosedDescriptorLosesItsRegistrations) {
  ASSERT_EQ(0, Change(pipe_[0], EVFILT_READ, EV_ADD, 1));
  const int old_number = pipe_[0];
  close(pipe_[0]);
  close(pipe_[1]);
  ASSERT_EQ(0, pipe2(pipe_, O_CLOEXEC | O_NONBLOCK));
  // pipe2 normally takes the lowest free numbers, but another thread may have taken the old one.
  // Either end will do here.
  if (pipe_[0] != old_number && pipe_[1] != old_number)
    GTEST_SKIP() << "the descriptor number was not reused";
  const int reused = old_number;
  // A write watch on the new file: the old read registration must not come
  // back with it.
  ASSERT_EQ(0, Change(reused, EVFILT_WRITE, EV_ADD, 2));
  kevent64_s events[2] = {};
  int count = Poll(events, 2);
  // The count is left open: the number may now be the read end, for which a write watch does not
  // fire. What matters is that udata 1 does not appear.
  for (int i = 0; i < count; ++i)
    EXPECT_NE(1u, events[i].udata) << "stale registration reported";
  EXPECT_EQ(-1, Change(reused, EVFILT_READ, EV_DELETE));
  EXPECT_EQ(ENOENT, errno);
}

// epoll watches the open file: a real kqueue drops a descriptor's
// registrations at its close even while a duplicate keeps the file open.
TEST_F(KQueueTest, ADescriptorClosedWhileADuplicateLivesIsNotReported) {
  // Keeps the open file, and with it epoll's interest, alive after the watched number is closed.
  const int duplicate = dup(pipe_[0]);
  ASSERT_GE(duplicate, 0);
  ASSERT_EQ(0, Change(pipe_[0], EVFILT_READ, EV_ADD, 1));
  close(pipe_[0]);
  pipe_[0] = -1;
  ASSERT_EQ(1, write(pipe_[1], "x", 1));
  kevent64_s events[2] = {};
  // epoll still reports the file once. Arming it again through the closed number fails, the
  // registrations are dropped, and the wait sleeps on until its time-out.
  EXPECT_EQ(0, Wait(events, 2, 50));
  // Still silent on later calls, and the number can be watched afresh.
  EXPECT_EQ(0, Poll(events, 2));
  int other[2];
  ASSERT_EQ(0, pipe2(other, O_CLOEXEC | O_NONBLOCK));
  ASSERT_EQ(0, Change(other[0], EVFILT_READ, EV_ADD, 2));
  EXPECT_EQ(0, Poll(events, 2));
  ASSERT_EQ(1, write(other[1], "y", 1));
  ASSERT_EQ(1, Wait(events, 2, 1000));
  EXPECT_EQ(static_cast<uint64_t>(other[0]), events[0].ident);
  EXPECT_EQ(2u, events[0].udata);
  // The registration stays level-triggered across reports.
  EXPECT_EQ(1, Poll(events, 2));
  close(other[0]);
  close(other[1]);
  close(duplicate);
}

// The number comes back as a duplicate of the very file it watched: the
// interest the close left behind must not stand in the way.
TEST_F(KQueueTest, ANumberReopenedOnTheSameFileCanBeWatchedAgain) {
  const int duplicate = dup(pipe_[0]);
  ASSERT_GE(duplicate, 0);
  const int number = pipe_[0];
  ASSERT_EQ(0, Change(number, EVFILT_READ, EV_ADD, 1));
  close(number);
  ASSERT_EQ(1, write(pipe_[1], "x", 1));
  kevent64_s events[2] = {};
  // This poll makes the kqueue forget the closed number, while epoll keeps the disarmed interest
  // because the duplicate holds the file open.
  EXPECT_EQ(0, Poll(events, 2));
  ASSERT_EQ(number, dup2(duplicate, number));
  // epoll knows this number and file already and refuses to add them with EEXIST; the registration
  // succeeds by modifying the leftover interest instead.
  ASSERT_EQ(0, Change(number, EVFILT_READ, EV_ADD, 2));
  ASSERT_EQ(1, Wait(events, 2, 1000));
  EXPECT_EQ(static_cast<uint64_t>(number), events[0].ident);
  EXPECT_EQ(2u, events[0].udata);
  close(duplicate);
}

// Deleting a registration whose number was closed and reused finds none
// and leaves the new file unwatched.
TEST_F(KQueueTest, DeletingAfterTheNumberWasReusedFindsNothing) {
  ASSERT_EQ(0, Change(pipe_[0], EVFILT_READ, EV_ADD, 1));
  const int old_number = pipe_[0];
  close(pipe_[0]);
  close(pipe_[1]);
  ASSERT_EQ(0, pipe2(pipe_, O_CLOEXEC | O_NONBLOCK));
  // Stricter than accepting either end: the byte written below must make the old number readable.
  if (pipe_[0] != old_number)
    GTEST_SKIP() << "the read end did not get the old number";
  errno = 0;
  // The registration is still recorded at this point. Removing the epoll interest fails because
  // the number names another file, and that ENOENT is what the caller gets.
  EXPECT_EQ(-1, Change(old_number, EVFILT_READ, EV_DELETE));
  EXPECT_EQ(ENOENT, errno);
  ASSERT_EQ(1, write(pipe_[1], "x", 1));
  kevent64_s event = {};
  EXPECT_EQ(0, Poll(&event, 1));
  // Watched afresh, the new file is reported.
  ASSERT_EQ(0, Change(old_number, EVFILT_READ, EV_ADD, 3));
  ASSERT_EQ(1, Poll(&event, 1));
  EXPECT_EQ(3u, event.udata);
}

TEST_F(KQueueTest, BadChangesFailCleanly) {
  // One past the largest valid tv_nsec, 999999999.
  const timespec kBadTimeout = {0, 1000000000};
  kevent64_s event;
  struct Case {
    const char* name;
    uint64_t ident;
    int16_t filter;
    uint16_t flags;
    uint32_t fflags;
    int expected_errno;
  } cases[] = {
      {"unknown filter", static_cast<uint64_t>(pipe_[0]), -5, EV_ADD, 0,
       EINVAL},
      {"no action", static_cast<uint64_t>(pipe_[0]), EVFILT_READ, 0, 0, EINVAL},
      {"add and delete", static_cast<uint64_t>(pipe_[0]), EVFILT_READ,
       EV_ADD | EV_DELETE, 0, EINVAL},
      {"unsupported flag", static_cast<uint64_t>(pipe_[0]), EVFILT_READ,
       EV_ADD | 0x0020, 0, EINVAL},
      {"filter flags", static_cast<uint64_t>(pipe_[0]), EVFILT_READ, EV_ADD, 1,
       EINVAL},
      {"closed descriptor", 100000, EVFILT_READ, EV_ADD, 0, EBADF},
      {"huge descriptor", uint64_t{1} << 40, EVFILT_WRITE, EV_ADD, 0, EBADF},
      {"delete unregistered", static_cast<uint64_t>(pipe_[0]), EVFILT_READ,
       EV_DELETE, 0, ENOENT},
      {"not a port set", 0x7ffffff3, EVFILT_MACHPORT, EV_ADD, 0, EINVAL},
      {"delete unregistered set", 0x7ffffff3, EVFILT_MACHPORT, EV_DELETE, 0,
       ENOENT},
  };
  // Each change is submitted twice, which works because a refused change leaves no registration
  // behind for the second call to find.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kevent64_s change;
    EV_SET64(&change, c.ident, c.filter, c.flags, c.fflags, 0, 11, 0, 0);
    // Without room for events the call fails with the error.
    errno = 0;
    EXPECT_EQ(-1, kevent64(kq_, &change, 1, nullptr, 0, 0, nullptr));
    EXPECT_EQ(c.expected_errno, errno);
    // With room it reports the error as an event and returns at once.
    kevent64_s report = {};
    EXPECT_EQ(1, kevent64(kq_, &change, 1, &report, 1, 0, nullptr));
    // Compared for equality, not as a bit test: the flags of the change are replaced, so no action
    // bit may remain beside EV_ERROR.
    EXPECT_EQ(EV_ERROR, report.flags);
    EXPECT_EQ(c.expected_errno, report.data);
    // The other fields are copied from the change, so udata tells the caller which change failed.
    EXPECT_EQ(11u, report.udata);
  }

  // A number no kqueue had: a kqueue closed with close() keeps its entry
  // until its number is a kqueue again, and one that watched port sets only
  // would wait on them instead of failing (see event.h).
  const int not_a_kqueue = fcntl(pipe_[0], F_DUPFD_CLOEXEC, 900);
  // The duplicate lands on the lowest free number from 900 up, an open descriptor that is no
  // kqueue.
  ASSERT_GE(not_a_kqueue, 900);
  struct CallCase {
    const char* name;
    int kq;
    unsigned flags;
    const timespec* timeout;
    int nevents;
    int expected_errno;
  } call_cases[] = {
      {"not a kqueue", not_a_kqueue, 0, nullptr, 1, EBADF},
      {"closed", 100000, 0, nullptr, 1, EBADF},
      {"unknown flag", kq_, 0x100, nullptr, 1, EINVAL},
      {"bad time-out", kq_, 0, &kBadTimeout, 1, EINVAL},
      {"negative count", kq_, 0, nullptr, -1, EINVAL},
  };
  for (const CallCase& c : call_cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    // Null time-outs cannot hang here, because these arguments are refused before any wait begins.
    EXPECT_EQ(
        -1, kevent64(c.kq, nullptr, 0, &event, c.nevents, c.flags, c.timeout));
    EXPECT_EQ(c.expected_errno, errno);
  }
  close(not_a_kqueue);
}

TEST_F(KQueueTest, LaterChangesApplyAfterAFailedOne) {
  kevent64_s changes[2];
  EV_SET64(&changes[0], pipe_[0], EVFILT_READ, EV_DELETE, 0, 0, 0, 0, 0);
  EV_SET64(&changes[1], pipe_[0], EVFILT_READ, EV_ADD, 0, 0, 4, 0, 0);
  kevent64_s report[2] = {};
  // The failed delete takes one of the two slots and the add after it is still applied; the call
  // then returns 1 without waiting. With no room for the error it would have stopped at the
  // delete.
  ASSERT_EQ(1, kevent64(kq_, changes, 2, report, 2, 0, nullptr));
  EXPECT_EQ(ENOENT, report[0].data);
  ASSERT_EQ(1, write(pipe_[1], "x", 1));
  kevent64_s event = {};
  ASSERT_EQ(1, Poll(&event, 1));
  EXPECT_EQ(4u, event.udata);
}

}  // namespace
