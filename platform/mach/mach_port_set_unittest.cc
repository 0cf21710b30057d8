/*
 * Tests port sets and the descriptor that reports them, through sending, receiving, joining,
 * leaving and the death of a port or a set. The fixture gives each test one set, already asked for
 * its level descriptor, and afterwards releases that set and the ports made by its helper. Tests
 * queue header-only messages, then check that the descriptor's readability and the set's ready
 * member agree. One test makes a set of its own to watch as an edge, where beginning and ending a
 * wait decides whether a send writes to the descriptor. The last test needs no set and checks how
 * send and receive use the message header.
 */
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "platform/mach/mach.h"
#include "platform/mach/mach_port_set_watch.h"
#include "platform/mach/mach_testing.h"
#include "platform/test/mach_name_leak_test.h"
#include "platform/test/readable.h"

namespace {

// Room for a message without a body. The trailer counts towards the receive size: a buffer of the
// header's size alone gets MACH_RCV_TOO_LARGE, as the last test shows.
struct BareReceive {
  mach_msg_header_t header;
  mach_msg_trailer_t trailer;
};

// The base class is set up before the set exists and torn down after the set and ports are
// released, so the names made by the fixture are gone when the base's TearDown runs.
class MachPortSetTest : public MachNameLeakTest {
 protected:
  void SetUp() override {
    MachNameLeakTest::SetUp();
    ASSERT_EQ(
        KERN_SUCCESS,
        mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_PORT_SET, &set_));
    // Asking for this descriptor makes the set level-triggered for good, which is why the edge
    // test allocates another set.
    fd_ = mach_port_set_event_fd(set_);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    // A test that destroys the set itself clears set_, so that the right is not released twice.
    if (set_ != MACH_PORT_NULL) {
      EXPECT_EQ(KERN_SUCCESS, mach_port_mod_refs(mach_task_self(), set_,
                                                 MACH_PORT_RIGHT_PORT_SET, -1));
    }
    for (mach_port_t port : ports_) {
      EXPECT_EQ(KERN_SUCCESS, mach_port_mod_refs(mach_task_self(), port,
                                                 MACH_PORT_RIGHT_RECEIVE, -1));
    }
    MachNameLeakTest::TearDown();
  }

  // The port has a receive right only and is released by TearDown. A failure is reported with
  // EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a value.
  mach_port_t MakePort() {
    mach_port_t port = MACH_PORT_NULL;
    EXPECT_EQ(KERN_SUCCESS, mach_port_allocate(mach_task_self(),
                                               MACH_PORT_RIGHT_RECEIVE, &port));
    ports_.push_back(port);
    return port;
  }

  // Takes the port off the list first, so that TearDown does not release it again. The port must
  // come from MakePort and still be listed: erasing the end iterator is undefined.
  void DestroyPort(mach_port_t port) {
    ports_.erase(std::find(ports_.begin(), ports_.end(), port));
    EXPECT_EQ(KERN_SUCCESS, mach_port_mod_refs(mach_task_self(), port,
                                               MACH_PORT_RIGHT_RECEIVE, -1));
  }

  // Makes a send-once right from the receive right for each message, so the port needs no send
  // right of its own. It is static so that a sender thread needs to capture only the port.
  static mach_msg_return_t SendWakeUp(mach_port_t port) {
    mach_msg_header_t header = {};
    header.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_MAKE_SEND_ONCE, 0u);
    header.msgh_size = sizeof(header);
    header.msgh_remote_port = port;
    return mach_msg_send(&header);
  }

  // Takes one message off the queue. No timeout is given, so the tests call it only once a message
  // has been queued on the port.
  static mach_msg_return_t ReceiveOne(mach_port_t port) {
    BareReceive buffer = {};
    buffer.header.msgh_size = sizeof(buffer);
    buffer.header.msgh_local_port = port;
    return mach_msg_receive(&buffer.header);
  }

  mach_port_t set_ = MACH_PORT_NULL;
  // Belongs to the set and is closed with it, so TearDown does not close it.
  int fd_ = -1;
  std::vector<mach_port_t> ports_;
};

TEST_F(MachPortSetTest, DescriptorIsReadableWhileAMemberHasAMessage) {
  mach_port_t first = MakePort();
  mach_port_t second = MakePort();
  ASSERT_EQ(KERN_SUCCESS,
            mach_port_insert_member(mach_task_self(), first, set_));
  ASSERT_EQ(KERN_SUCCESS,
            mach_port_insert_member(mach_task_self(), second, set_));
  EXPECT_FALSE(Readable(fd_));
  EXPECT_EQ(MACH_PORT_NULL, mach_port_set_ready_member(set_));

  // The second port gets its messages earlier, and more of them. The first is still the one
  // reported, which shows that the order of joining decides, not arrival or number.
  ASSERT_EQ(MACH_MSG_SUCCESS, SendWakeUp(second));
  ASSERT_EQ(MACH_MSG_SUCCESS, SendWakeUp(second));
  ASSERT_EQ(MACH_MSG_SUCCESS, SendWakeUp(first));
  EXPECT_TRUE(Readable(fd_));
  EXPECT_EQ(first, mach_port_set_ready_member(set_));

  ASSERT_EQ(MACH_MSG_SUCCESS, ReceiveOne(first));
  EXPECT_TRUE(Readable(fd_));
  EXPECT_EQ(second, mach_port_set_ready_member(set_));
  ASSERT_EQ(MACH_MSG_SUCCESS, ReceiveOne(second));
  // Of the second port's two messages one is left, so the descriptor must stay readable until the
  // third receive in all.
  EXPECT_TRUE(Readable(fd_));
  ASSERT_EQ(MACH_MSG_SUCCESS, ReceiveOne(second));
  EXPECT_FALSE(Readable(fd_));
  EXPECT_EQ(MACH_PORT_NULL, mach_port_set_ready_member(set_));
}

TEST_F(MachPortSetTest, MembershipChangesCarryQueuedMessages) {
  mach_port_t port = MakePort();
  ASSERT_EQ(MACH_MSG_SUCCESS, SendWakeUp(port));
  ASSERT_EQ(KERN_SUCCESS,
            mach_port_insert_member(mach_task_self(), port, set_));
  EXPECT_TRUE(Readable(fd_)) << "a message queued before joining counts";

  ASSERT_EQ(KERN_SUCCESS,
            mach_port_extract_member(mach_task_self(), port, set_));
  // Leaving takes the message out of the set's account but not out of the port's queue, as joining
  // again shows.
  EXPECT_FALSE(Readable(fd_));
  EXPECT_EQ(MACH_PORT_NULL, mach_port_set_ready_member(set_));

  ASSERT_EQ(KERN_SUCCESS,
            mach_port_insert_member(mach_task_self(), port, set_));
  EXPECT_TRUE(Readable(fd_));
  // The port dies as a member with its message unread, so the set has to drop both.
  DestroyPort(port);
  EXPECT_FALSE(Readable(fd_)) << "a dead port's messages are gone";
  EXPECT_EQ(MACH_PORT_NULL, mach_port_set_ready_member(set_));
}

TEST_F(MachPortSetTest, DestroyingTheSetReleasesItsMembers) {
  mach_port_t port = MakePort();
  ASSERT_EQ(KERN_SUCCESS,
            mach_port_insert_member(mach_task_self(), port, set_));
  ASSERT_EQ(KERN_SUCCESS, mach_port_mod_refs(mach_task_self(), set_,
                                             MACH_PORT_RIGHT_PORT_SET, -1));
  // The old name is kept for the check below, while set_ is cleared to tell TearDown that the set
  // is gone.
  mach_port_t old_set = set_;
  set_ = MACH_PORT_NULL;
  EXPECT_EQ(-1, mach_port_set_event_fd(old_set));

  // The port works on its own and may join another set.
  ASSERT_EQ(MACH_MSG_SUCCESS, SendWakeUp(port));
  EXPECT_EQ(MACH_MSG_SUCCESS, ReceiveOne(port));
  mach_port_t other;
  ASSERT_EQ(KERN_SUCCESS, mach_port_allocate(mach_task_self(),
                                             MACH_PORT_RIGHT_PORT_SET, &other));
  // This would answer KERN_ALREADY_IN_SET if the destroyed set still held the port.
  EXPECT_EQ(KERN_SUCCESS,
            mach_port_insert_member(mach_task_self(), port, other));
  // The fixture does not know this set, so it is released here; the port is left to TearDown.
  EXPECT_EQ(KERN_SUCCESS, mach_port_mod_refs(mach_task_self(), other,
                                             MACH_PORT_RIGHT_PORT_SET, -1));
}

TEST_F(MachPortSetTest, BadMembershipRequestsFailCleanly) {
  mach_port_t member = MakePort();
  mach_port_t outsider = MakePort();
  ASSERT_EQ(KERN_SUCCESS,
            mach_port_insert_member(mach_task_self(), member, set_));
  mach_port_t other_set;
  ASSERT_EQ(KERN_SUCCESS,
            mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_PORT_SET,
                               &other_set));
  // The added send right keeps the name in being once the receive right is dropped. Without it the
  // name would vanish, and the insert below would answer KERN_INVALID_NAME instead of
  // KERN_INVALID_RIGHT.
  mach_port_options_t options = {};
  options.flags = MPO_INSERT_SEND_RIGHT;
  mach_port_t with_send;
  ASSERT_EQ(KERN_SUCCESS,
            mach_port_construct(mach_task_self(), &options, 0, &with_send));
  // A name that holds only a send right (the receive right is gone): a dead
  // name.
  ASSERT_EQ(KERN_SUCCESS, mach_port_mod_refs(mach_task_self(), with_send,
                                             MACH_PORT_RIGHT_RECEIVE, -1));
  // The test relies on this name not having been allocated.
  const mach_port_t kUnknown = 0x7ffffff3;
  const ipc_space_t task = mach_task_self();

  // The calls run from top to bottom while the array is initialised; the loop only compares their
  // results. Every request is refused, so each row finds the same state: member in set_, outsider
  // in no set. The last two rows put a descriptor and a port name into the same result type.
  struct Case {
    const char* name;
    kern_return_t expected;
    kern_return_t actual;
  } cases[] = {
      {"insert unknown port", KERN_INVALID_NAME,
       mach_port_insert_member(task, kUnknown, set_)},
      {"insert into unknown set", KERN_INVALID_NAME,
       mach_port_insert_member(task, outsider, kUnknown)},
      {"insert a set", KERN_INVALID_RIGHT,
       mach_port_insert_member(task, other_set, set_)},
      {"insert into a port", KERN_INVALID_RIGHT,
       mach_port_insert_member(task, outsider, member)},
      {"insert a dead name", KERN_INVALID_RIGHT,
       mach_port_insert_member(task, with_send, set_)},
      {"insert twice", KERN_ALREADY_IN_SET,
       mach_port_insert_member(task, member, set_)},
      {"insert into a second set", KERN_ALREADY_IN_SET,
       mach_port_insert_member(task, member, other_set)},
      {"extract a non-member", KERN_NOT_IN_SET,
       mach_port_extract_member(task, outsider, set_)},
      {"extract from the wrong set", KERN_NOT_IN_SET,
       mach_port_extract_member(task, member, other_set)},
      {"extract unknown", KERN_INVALID_NAME,
       mach_port_extract_member(task, kUnknown, set_)},
      {"wrong task", KERN_INVALID_TASK,
       mach_port_insert_member(task + 4, outsider, set_)},
      {"event fd of a port", -1, mach_port_set_event_fd(member)},
      {"ready member of a port", MACH_PORT_NULL,
       static_cast<kern_return_t>(mach_port_set_ready_member(member))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, c.actual) << mach_error_string(c.actual);
  }
  // Succeeds only if the refused requests left member in its set.
  EXPECT_EQ(KERN_SUCCESS, mach_port_extract_member(task, member, set_));
  // Neither this name nor the other set was made by the fixture, so both are released here.
  EXPECT_EQ(KERN_SUCCESS, mach_port_deallocate(task, with_send));
  EXPECT_EQ(KERN_SUCCESS,
            mach_port_mod_refs(task, other_set, MACH_PORT_RIGHT_PORT_SET, -1));
}

TEST_F(MachPortSetTest, SendFromAnotherThreadWakesAnEpollWaiter) {
  mach_port_t port = MakePort();
  ASSERT_EQ(KERN_SUCCESS,
            mach_port_insert_member(mach_task_self(), port, set_));
  int epoll = epoll_create1(EPOLL_CLOEXEC);
  ASSERT_GE(epoll, 0);
  epoll_event interest = {};
  interest.events = EPOLLIN;
  ASSERT_EQ(0, epoll_ctl(epoll, EPOLL_CTL_ADD, fd_, &interest));

  std::thread sender([port] { EXPECT_EQ(MACH_MSG_SUCCESS, SendWakeUp(port)); });
  epoll_event ready = {};
  // The send may come before or during the wait; a level descriptor reports it either way. The
  // limit of 10000 ms turns a lost wake-up into a failure instead of a hang.
  EXPECT_EQ(1, epoll_wait(epoll, &ready, 1, 10000));
  sender.join();
  EXPECT_EQ(port, mach_port_set_ready_member(set_));
  EXPECT_EQ(MACH_MSG_SUCCESS, ReceiveOne(port));
  // Receiving the only message reset the level, so a poll without waiting finds nothing.
  EXPECT_EQ(0, epoll_wait(epoll, &ready, 1, 0));
  close(epoll);
}

// A set that is watched only as an edge (never asked for the level
// descriptor): the edge is written only while a watcher sleeps on it.
TEST_F(MachPortSetTest, EdgeIsWrittenOnlyWhileAWatcherSleeps) {
  const ipc_space_t task = mach_task_self();
  mach_port_t edge_set;
  ASSERT_EQ(KERN_SUCCESS,
            mach_port_allocate(task, MACH_PORT_RIGHT_PORT_SET, &edge_set));
  mach_port_t port = MakePort();
  ASSERT_EQ(KERN_SUCCESS, mach_port_insert_member(task, port, edge_set));
  const int edge_fd = mach_port_set_edge_fd(edge_set);
  ASSERT_GE(edge_fd, 0);
  int epoll = epoll_create1(EPOLL_CLOEXEC);
  ASSERT_GE(epoll, 0);
  epoll_event interest = {};
  // With EPOLLET each write is reported once, so the descriptor need not be read to reset it.
  interest.events = EPOLLIN | EPOLLET;
  ASSERT_EQ(0, epoll_ctl(epoll, EPOLL_CTL_ADD, edge_fd, &interest));
  epoll_event ready = {};

  // Nobody sleeps: a message costs no edge, and a wait that begins finds it.
  ASSERT_EQ(MACH_MSG_SUCCESS, SendWakeUp(port));
  EXPECT_EQ(0, epoll_wait(epoll, &ready, 1, 0));
  // Returning a port means that no wait has begun, so no mach_port_set_end_wait follows.
  EXPECT_EQ(port, mach_port_set_begin_wait(edge_set));
  ASSERT_EQ(MACH_MSG_SUCCESS, ReceiveOne(port));

  // A sleeping watcher is woken by the next message.
  EXPECT_EQ(MACH_PORT_NULL, mach_port_set_begin_wait(edge_set));
  // The send starts after begin_wait returned null, so it writes the edge. Epoll keeps that edge
  // pending even if the send finishes before epoll_wait starts.
  std::thread sender([port] { EXPECT_EQ(MACH_MSG_SUCCESS, SendWakeUp(port)); });
  EXPECT_EQ(1, epoll_wait(epoll, &ready, 1, 10000));
  sender.join();
  mach_port_set_end_wait(edge_set);
  EXPECT_EQ(port, mach_port_set_ready_member(edge_set));
  ASSERT_EQ(MACH_MSG_SUCCESS, ReceiveOne(port));

  // Once the wait ended, messages cost no edge again.
  ASSERT_EQ(MACH_MSG_SUCCESS, SendWakeUp(port));
  // The descriptor is still readable from the earlier edge, but epoll reports only new writes
  // here, so 0 shows that this message wrote nothing.
  EXPECT_EQ(0, epoll_wait(epoll, &ready, 1, 0));
  ASSERT_EQ(MACH_MSG_SUCCESS, ReceiveOne(port));

  // Edges left the descriptor readable with nothing queued; asking for it as
  // a level resets it, and from then on it follows the queue.
  EXPECT_EQ(MACH_PORT_NULL, mach_port_set_begin_wait(edge_set));
  ASSERT_EQ(MACH_MSG_SUCCESS, SendWakeUp(port));
  mach_port_set_end_wait(edge_set);
  ASSERT_EQ(MACH_MSG_SUCCESS, ReceiveOne(port));
  EXPECT_TRUE(Readable(edge_fd)) << "an edge is not reset by a receive";
  // The set has one descriptor for both uses: the same number comes back, now following the queue.
  EXPECT_EQ(edge_fd, mach_port_set_event_fd(edge_set));
  EXPECT_FALSE(Readable(edge_fd));
  ASSERT_EQ(MACH_MSG_SUCCESS, SendWakeUp(port));
  EXPECT_TRUE(Readable(edge_fd));
  ASSERT_EQ(MACH_MSG_SUCCESS, ReceiveOne(port));
  EXPECT_FALSE(Readable(edge_fd));

  close(epoll);
  EXPECT_EQ(KERN_SUCCESS,
            mach_port_mod_refs(task, edge_set, MACH_PORT_RIGHT_PORT_SET, -1));
}

TEST(MachMsgTest, SendAndReceiveUseTheHeader) {
  mach_port_t port;
  ASSERT_EQ(KERN_SUCCESS, mach_port_allocate(mach_task_self(),
                                             MACH_PORT_RIGHT_RECEIVE, &port));
  mach_msg_header_t header = {};
  header.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_MAKE_SEND_ONCE, 0u);
  header.msgh_size = sizeof(header);
  header.msgh_remote_port = port;
  header.msgh_id = 42;
  ASSERT_EQ(MACH_MSG_SUCCESS, mach_msg_send(&header));
  // The same header is sent again below and must still carry its destination and id 42.
  mach_msg_destroy(&header);

  // Too small a buffer drops the message, as mach_msg does.
  BareReceive buffer = {};
  // The message itself would fit, but nothing is left for the trailer.
  buffer.header.msgh_size = sizeof(mach_msg_header_t);
  buffer.header.msgh_local_port = port;
  EXPECT_EQ(MACH_RCV_TOO_LARGE, mach_msg_receive(&buffer.header));

  ASSERT_EQ(MACH_MSG_SUCCESS, mach_msg_send(&header));
  // Size and port are inputs that a receive may overwrite, so both are set anew before the buffer
  // is used again.
  buffer = {};
  buffer.header.msgh_size = sizeof(buffer);
  buffer.header.msgh_local_port = port;
  ASSERT_EQ(MACH_MSG_SUCCESS, mach_msg_receive(&buffer.header));
  EXPECT_EQ(42, buffer.header.msgh_id);
  EXPECT_EQ(port, buffer.header.msgh_local_port);
  // On return the size is that of the message alone, without the trailer, although it went in as
  // the whole buffer's size.
  EXPECT_EQ(sizeof(mach_msg_header_t), buffer.header.msgh_size);

  header.msgh_remote_port = MACH_PORT_NULL;
  EXPECT_EQ(MACH_SEND_INVALID_DEST, mach_msg_send(&header));
  EXPECT_EQ(KERN_INVALID_ARGUMENT, mach_msg_send(nullptr));
  EXPECT_EQ(KERN_INVALID_ARGUMENT, mach_msg_receive(nullptr));
  // There is no fixture here to release the port.
  EXPECT_EQ(KERN_SUCCESS, mach_port_mod_refs(mach_task_self(), port,
                                             MACH_PORT_RIGHT_RECEIVE, -1));
}

}  // namespace
