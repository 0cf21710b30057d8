/*
 * Exercises the port calls and mach_msg within one process: queue limits, message layout, peeking,
 * waiting and waking, reference counts and error codes. Tests build a port that holds a receive
 * right and one send right, pass header-only messages through it, and give back each right before
 * they end, since the fixture checks the name space for leaks. Where a second thread is needed, a
 * test first waits until that thread is counted as blocked, or sleeps briefly where blocking
 * cannot be observed.
 */
#include "platform/mach/mach.h"

#include <sched.h>
#include <string.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/mach/mach_testing.h"
#include "platform/test/mach_name_leak_test.h"

namespace {

using Clock = std::chrono::steady_clock;

// Header and trailer: the smallest buffer that receives a bare message.
struct BareMessageBuffer {
  mach_msg_header_t header;
  mach_msg_trailer_t trailer;
};

// A message with an 8-byte body.
struct BodyMessage {
  mach_msg_header_t header;
  uint32_t body[2];
};

// The cast truncates, so a wait of 39.9 ms reads as 39 and fails a check for at least 40.
long ElapsedMs(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                            start)
          .count());
}

// Counts receives on all ports of the process and has no time limit of its own: if fewer than
// |count| threads ever block, the test hangs here instead of failing.
void WaitForBlockedReceives(int count) {
  while (mach_testing::BlockedReceiveCount() < count)
    sched_yield();
}

// Every test must leave the name space as it found it.
class MachTest : public MachNameLeakTest {
 protected:

  // A port with a receive right and one send right under one name.
  mach_port_t MakePort(uint32_t queue_limit) {
    // The send right lets the tests use MACH_MSG_TYPE_COPY_SEND on the same name. The failure
    // checks are EXPECT, because gtest's ASSERT macros need a function that returns void.
    mach_port_options_t options = {};
    options.flags = MPO_INSERT_SEND_RIGHT | MPO_QLIMIT;
    options.mpl.mpl_qlimit = queue_limit;
    mach_port_t port = MACH_PORT_NULL;
    EXPECT_EQ(KERN_SUCCESS,
              mach_port_construct(mach_task_self(), &options, 0, &port));
    EXPECT_TRUE(MACH_PORT_VALID(port));
    return port;
  }

  // Expects exactly one send reference beside the receive right. Dropping the send reference first
  // leaves the name with only its receive right, so the second call frees the name. A test that
  // changes the reference count or destroys the receive right itself must do its own cleanup
  // instead.
  void DestroyPort(mach_port_t port) {
    EXPECT_EQ(KERN_SUCCESS, mach_port_deallocate(mach_task_self(), port));
    EXPECT_EQ(KERN_SUCCESS, mach_port_mod_refs(mach_task_self(), port,
                                               MACH_PORT_RIGHT_RECEIVE, -1));
  }

  // Sends a bare header. |timeout| counts only if |extra_options| has MACH_SEND_TIMEOUT; without
  // that option the call waits as long as the queue is full. The default disposition needs an
  // existing send right, while the MAKE dispositions create the right from the receive right.
  static mach_msg_return_t Send(
      mach_port_t port,
      mach_msg_option_t extra_options = 0,
      mach_msg_timeout_t timeout = 0,
      mach_msg_type_name_t disposition = MACH_MSG_TYPE_COPY_SEND,
      mach_msg_id_t id = 0) {
    mach_msg_header_t header = {};
    // The zero second argument means that the message names no reply port.
    header.msgh_bits = MACH_MSGH_BITS(disposition, 0u);
    header.msgh_size = sizeof(header);
    header.msgh_remote_port = port;
    header.msgh_id = id;
    return mach_msg(&header, MACH_SEND_MSG | extra_options, sizeof(header), 0,
                    MACH_PORT_NULL, timeout, MACH_PORT_NULL);
  }

  // Without MACH_RCV_TIMEOUT the call waits until a message arrives or the port dies. A caller
  // that only wants the result passes no buffer and the message is discarded; a smaller |size|
  // makes the receive too large for its buffer on purpose.
  static mach_msg_return_t Receive(
      mach_port_t port,
      mach_msg_option_t extra_options,
      mach_msg_timeout_t timeout,
      BareMessageBuffer* buffer = nullptr,
      mach_msg_size_t size = sizeof(BareMessageBuffer)) {
    BareMessageBuffer local = {};
    if (!buffer)
      buffer = &local;
    return mach_msg(&buffer->header, MACH_RCV_MSG | extra_options, 0, size,
                    port, timeout, MACH_PORT_NULL);
  }

  // Sequence 0 asks for the first queued message, and the null outputs skip its details. The
  // message stays queued. An error such as a bad name also reads as false, so the port must be
  // live for the answer to mean that the queue is empty.
  static bool HasMessage(mach_port_t port) {
    mach_port_seqno_t sequence = 0;
    return mach_port_peek(mach_task_self(), port, MACH_MSG_TRAILER_FORMAT_0,
                          &sequence, nullptr, nullptr, nullptr,
                          nullptr) == KERN_SUCCESS;
  }
};

// A timeout of 0 turns each wait into an immediate answer. The last send shows that the receive
// gave the slot back and that the refused message took none.
TEST_F(MachTest, QueueLimitOfOneRefusesASecondMessage) {
  mach_port_t port = MakePort(1);
  EXPECT_EQ(MACH_MSG_SUCCESS, Send(port, MACH_SEND_TIMEOUT, 0));
  EXPECT_EQ(MACH_SEND_TIMED_OUT, Send(port, MACH_SEND_TIMEOUT, 0));
  EXPECT_EQ(MACH_MSG_SUCCESS, Receive(port, MACH_RCV_TIMEOUT, 0));
  EXPECT_EQ(MACH_RCV_TIMED_OUT, Receive(port, MACH_RCV_TIMEOUT, 0));
  EXPECT_EQ(MACH_MSG_SUCCESS, Send(port, MACH_SEND_TIMEOUT, 0));
  DestroyPort(port);
}

TEST_F(MachTest, DefaultQueueLimitApplies) {
  mach_port_options_t options = {};
  options.flags = MPO_INSERT_SEND_RIGHT;
  options.mpl.mpl_qlimit = 1;  // Ignored without MPO_QLIMIT.
  mach_port_t port;
  ASSERT_EQ(KERN_SUCCESS,
            mach_port_construct(mach_task_self(), &options, 0, &port));
  // Had the limit of 1 been honoured, the second pass would already time out.
  for (int i = 0; i < MACH_PORT_QLIMIT_DEFAULT; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(MACH_MSG_SUCCESS, Send(port, MACH_SEND_TIMEOUT, 0));
  }
  EXPECT_EQ(MACH_SEND_TIMED_OUT, Send(port, MACH_SEND_TIMEOUT, 0));
  DestroyPort(port);
}

// Three messages enter a queue limited to one, none of them waiting. Only the first is received,
// so the port is destroyed with two still queued.
TEST_F(MachTest, SendOnceMessagesBypassTheQueueLimit) {
  mach_port_t port = MakePort(1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(MACH_MSG_SUCCESS,
              Send(port, MACH_SEND_TIMEOUT, 0, MACH_MSG_TYPE_MAKE_SEND_ONCE));
  }
  BareMessageBuffer received = {};
  EXPECT_EQ(MACH_MSG_SUCCESS, Receive(port, MACH_RCV_TIMEOUT, 0, &received));
  // The receiver sees the right in the local half of the bits, and sees the kind of right that
  // arrived: a disposition of MAKE_SEND_ONCE is reported as PORT_SEND_ONCE.
  EXPECT_EQ(MACH_MSGH_BITS(0u, MACH_MSG_TYPE_PORT_SEND_ONCE),
            received.header.msgh_bits);
  DestroyPort(port);
}

TEST_F(MachTest, ReceivedMessageCarriesHeaderBodyAndTrailer) {
  mach_port_t port = MakePort(1);
  BodyMessage message = {};
  message.header.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_MAKE_SEND, 0u);
  message.header.msgh_size = 999;  // The send size wins.
  message.header.msgh_remote_port = port;
  message.header.msgh_id = 42;
  message.body[0] = 0x01020304;
  message.body[1] = 0xa0b0c0d0;
  ASSERT_EQ(MACH_MSG_SUCCESS,
            mach_msg(&message.header, MACH_SEND_MSG, sizeof(message), 0,
                     MACH_PORT_NULL, 0, MACH_PORT_NULL));

  // The receive size ends right after the trailer, so |guard| lies just outside it. Filling
  // everything with 0xee beforehand exposes a write past the limit as well as a field left
  // unwritten.
  struct {
    BodyMessage message;
    mach_msg_trailer_t trailer;
    uint32_t guard;
  } received;
  memset(&received, 0xee, sizeof(received));
  ASSERT_EQ(MACH_MSG_SUCCESS,
            mach_msg(&received.message.header, MACH_RCV_MSG, 0,
                     sizeof(BodyMessage) + sizeof(mach_msg_trailer_t), port, 0,
                     MACH_PORT_NULL));
  // The size covers header and body only; the trailer that follows is not counted in it.
  EXPECT_EQ(sizeof(BodyMessage), received.message.header.msgh_size);
  // The ports change sides on the way: the sender's remote port is the receiver's local port, and
  // the missing reply port becomes a null remote port.
  EXPECT_EQ(port, received.message.header.msgh_local_port);
  EXPECT_EQ(MACH_PORT_NULL, received.message.header.msgh_remote_port);
  EXPECT_EQ(MACH_MSGH_BITS(0u, MACH_MSG_TYPE_PORT_SEND),
            received.message.header.msgh_bits);
  EXPECT_EQ(42, received.message.header.msgh_id);
  EXPECT_EQ(0x01020304u, received.message.body[0]);
  EXPECT_EQ(0xa0b0c0d0u, received.message.body[1]);
  EXPECT_EQ(0u, received.trailer.msgh_trailer_type);
  EXPECT_EQ(sizeof(mach_msg_trailer_t), received.trailer.msgh_trailer_size);
  EXPECT_EQ(0xeeeeeeeeu, received.guard);
  DestroyPort(port);
}

// MACH_RCV_LARGE decides what happens to a message that does not fit: with it the message stays
// queued, without it the message is lost. The reported size includes the trailer, so it is the
// buffer size with which a retry would succeed.
TEST_F(MachTest, TooLargeMessages) {
  struct Case {
    const char* name;
    mach_msg_option_t options;
    mach_msg_size_t size;
    bool stays_queued;
    mach_msg_size_t reported_size;  // 0: msgh_size not written.
  } cases[] = {
      {"large, no buffer", MACH_RCV_LARGE, 0, true, 0},
      {"large, header only", MACH_RCV_LARGE, sizeof(mach_msg_header_t), true,
       sizeof(BareMessageBuffer)},
      {"dropped", 0, sizeof(mach_msg_header_t), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mach_port_t port = MakePort(1);
    ASSERT_EQ(MACH_MSG_SUCCESS, Send(port));
    // The zeroed header makes an expected size of 0 mean that the receive left the field alone.
    BareMessageBuffer buffer = {};
    EXPECT_EQ(MACH_RCV_TOO_LARGE,
              Receive(port, MACH_RCV_TIMEOUT | c.options, 0, &buffer, c.size));
    EXPECT_EQ(c.reported_size, buffer.header.msgh_size);
    EXPECT_EQ(c.stays_queued, HasMessage(port));
    DestroyPort(port);
  }
}

TEST_F(MachTest, PeekDescribesTheFirstMessageWithoutDequeuing) {
  mach_port_t port = MakePort(2);
  mach_port_seqno_t sequence = 0;
  mach_msg_size_t size = 0;
  mach_msg_id_t id = 0;
  // An empty queue gives KERN_FAILURE, distinct from the errors for a bad name or right.
  EXPECT_EQ(KERN_FAILURE, mach_port_peek(mach_task_self(), port, 0, &sequence,
                                         &size, &id, nullptr, nullptr));
  ASSERT_EQ(MACH_MSG_SUCCESS, Send(port, 0, 0, MACH_MSG_TYPE_COPY_SEND, 7));
  ASSERT_EQ(MACH_MSG_SUCCESS, Send(port, 0, 0, MACH_MSG_TYPE_COPY_SEND, 8));

  // The values of 99 prove that the peek fills in both fields. |trailer_size| passes in the room
  // available.
  mach_msg_trailer_t trailer = {99, 99};
  mach_msg_type_number_t trailer_size = sizeof(trailer);
  // The second pass must see the same message, which shows that the first peek removed nothing.
  for (int i = 0; i < 2; ++i) {
    // The sequence is input and output: 0 asks for the first message, and the call stores that
    // message's number in it.
    sequence = 0;
    EXPECT_EQ(KERN_SUCCESS,
              mach_port_peek(mach_task_self(), port, 0, &sequence, &size, &id,
                             reinterpret_cast<char*>(&trailer), &trailer_size));
    EXPECT_EQ(0u, sequence);
    EXPECT_EQ(sizeof(mach_msg_header_t), size);
    EXPECT_EQ(7, id);
    EXPECT_EQ(0u, trailer.msgh_trailer_type);
    EXPECT_EQ(sizeof(trailer), trailer.msgh_trailer_size);
  }
  // A nonzero value selects a message by number: 1 is the second one sent, with id 8.
  sequence = 1;
  EXPECT_EQ(KERN_SUCCESS, mach_port_peek(mach_task_self(), port, 0, &sequence,
                                         nullptr, &id, nullptr, nullptr));
  EXPECT_EQ(8, id);

  ASSERT_EQ(MACH_MSG_SUCCESS, Receive(port, MACH_RCV_TIMEOUT, 0));
  // Numbers stay with their messages. After message 0 is received, asking for the first finds id 8
  // and reports its number as 1, not 0.
  sequence = 0;
  EXPECT_EQ(KERN_SUCCESS, mach_port_peek(mach_task_self(), port, 0, &sequence,
                                         nullptr, &id, nullptr, nullptr));
  EXPECT_EQ(1u, sequence);
  EXPECT_EQ(8, id);
  DestroyPort(port);
}

TEST_F(MachTest, ReceiveWaitsForAMessageFromAnotherThread) {
  mach_port_t port = MakePort(1);
  auto receiver =
      std::async(std::launch::async, [port] { return Receive(port, 0, 0); });
  // Without this wait the message could be queued before the receiver looks, and the test would
  // not cover waking a blocked thread.
  WaitForBlockedReceives(1);
  EXPECT_EQ(MACH_MSG_SUCCESS, Send(port));
  EXPECT_EQ(MACH_MSG_SUCCESS, receiver.get());
  EXPECT_FALSE(HasMessage(port));
  DestroyPort(port);
}

// The first half waits on an empty queue, the second on a full one. Only the lower bound is
// checked, because a busy machine may wake the thread late.
TEST_F(MachTest, TimeOutsWaitTheirTime) {
  mach_port_t port = MakePort(1);
  Clock::time_point start = Clock::now();
  EXPECT_EQ(MACH_RCV_TIMED_OUT, Receive(port, MACH_RCV_TIMEOUT, 40));
  EXPECT_GE(ElapsedMs(start), 40);

  ASSERT_EQ(MACH_MSG_SUCCESS, Send(port));
  start = Clock::now();
  EXPECT_EQ(MACH_SEND_TIMED_OUT, Send(port, MACH_SEND_TIMEOUT, 40));
  EXPECT_GE(ElapsedMs(start), 40);
  DestroyPort(port);
}

TEST_F(MachTest, SendWaitsForRoomInTheQueue) {
  mach_port_t port = MakePort(1);
  ASSERT_EQ(MACH_MSG_SUCCESS, Send(port));
  // The pause gives the main thread time to block on the full queue. If the drainer runs first
  // anyway, the send finds room at once and the results are the same.
  std::thread drainer([port] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(MACH_MSG_SUCCESS, Receive(port, 0, 0));
  });
  // The long timeout only bounds a failure: if draining did not wake the sender, the test would
  // fail after a minute instead of hanging.
  EXPECT_EQ(MACH_MSG_SUCCESS, Send(port, MACH_SEND_TIMEOUT, 60000));
  drainer.join();
  // The drainer took the first message, so the one left is the message that had to wait.
  EXPECT_TRUE(HasMessage(port));
  DestroyPort(port);
}

TEST_F(MachTest, InterruptStopsOnlyInterruptibleReceives) {
  mach_port_t port = MakePort(1);
  auto interruptible = std::async(std::launch::async, [port] {
    return Receive(port, MACH_RCV_INTERRUPT | MACH_RCV_TIMEOUT, 60000);
  });
  auto steady = std::async(std::launch::async, [port] {
    return Receive(port, MACH_RCV_TIMEOUT, 60000);
  });
  // Both receives must be blocked before the interrupt, or it could miss the interruptible one and
  // return 0.
  WaitForBlockedReceives(2);
  EXPECT_EQ(1, mach_testing::InterruptBlockedReceives());
  EXPECT_EQ(MACH_RCV_INTERRUPTED, interruptible.get());
  // Only the steady receive is left. The second interrupt finds nothing it may stop, and the send
  // then shows that the receive is still waiting and usable.
  WaitForBlockedReceives(1);
  EXPECT_EQ(0, mach_testing::InterruptBlockedReceives());
  EXPECT_EQ(MACH_MSG_SUCCESS, Send(port));
  EXPECT_EQ(MACH_MSG_SUCCESS, steady.get());
  DestroyPort(port);
}

TEST_F(MachTest, DestroyingTheReceiveRightWakesWaiters) {
  mach_port_t port = MakePort(1);
  auto receiver =
      std::async(std::launch::async, [port] { return Receive(port, 0, 0); });
  WaitForBlockedReceives(1);
  // The receive right goes while the send reference stays, so the name outlives the port and must
  // be released separately below.
  EXPECT_EQ(KERN_SUCCESS, mach_port_mod_refs(mach_task_self(), port,
                                             MACH_PORT_RIGHT_RECEIVE, -1));
  EXPECT_EQ(MACH_RCV_PORT_DIED, receiver.get());
  // The send right is now a dead name.
  EXPECT_EQ(MACH_SEND_INVALID_DEST, Send(port, MACH_SEND_TIMEOUT, 0));
  // Releasing the one reference to the dead name frees the name; the second call confirms that
  // nothing is left under it.
  EXPECT_EQ(KERN_SUCCESS, mach_port_deallocate(mach_task_self(), port));
  EXPECT_EQ(KERN_INVALID_NAME, mach_port_deallocate(mach_task_self(), port));
}

TEST_F(MachTest, DestroyingTheReceiveRightFailsABlockedSend) {
  mach_port_t port = MakePort(1);
  ASSERT_EQ(MACH_MSG_SUCCESS, Send(port));
  // The queue is already full and no timeout is given, so only the death of the port can end this
  // send.
  auto sender = std::async(std::launch::async, [port] { return Send(port); });
  // The sender cannot be observed blocking; destroying first is also valid.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(KERN_SUCCESS, mach_port_mod_refs(mach_task_self(), port,
                                             MACH_PORT_RIGHT_RECEIVE, -1));
  EXPECT_EQ(MACH_SEND_INVALID_DEST, sender.get());
  // As the port is dead, this releases the dead name that the send right became.
  EXPECT_EQ(KERN_SUCCESS, mach_port_deallocate(mach_task_self(), port));
}

// The count runs 1, then 3 after adding 2. Taking 4 is refused and leaves it at 3, the deallocate
// makes it 2, and the -1 makes it 1.
TEST_F(MachTest, SendReferencesAreCounted) {
  mach_port_t port = MakePort(1);
  EXPECT_EQ(KERN_SUCCESS, mach_port_mod_refs(mach_task_self(), port,
                                             MACH_PORT_RIGHT_SEND, 2));
  EXPECT_EQ(KERN_INVALID_VALUE, mach_port_mod_refs(mach_task_self(), port,
                                                   MACH_PORT_RIGHT_SEND, -4));
  EXPECT_EQ(KERN_SUCCESS, mach_port_deallocate(mach_task_self(), port));
  EXPECT_EQ(KERN_SUCCESS, mach_port_mod_refs(mach_task_self(), port,
                                             MACH_PORT_RIGHT_SEND, -1));
  EXPECT_EQ(MACH_MSG_SUCCESS, Send(port));  // One reference is left.
  EXPECT_EQ(KERN_SUCCESS, mach_port_deallocate(mach_task_self(), port));
  // The queue still holds the message sent above and is full. The missing send right must
  // therefore be noticed before any wait for room, or this call without a timeout would hang.
  EXPECT_EQ(MACH_SEND_INVALID_DEST, Send(port));
  // The name still exists for its receive right, hence an invalid right and not an invalid name.
  EXPECT_EQ(KERN_INVALID_RIGHT, mach_port_deallocate(mach_task_self(), port));
  EXPECT_EQ(KERN_SUCCESS, mach_port_mod_refs(mach_task_self(), port,
                                             MACH_PORT_RIGHT_RECEIVE, -1));
  // A delta of 0 changes no count but still looks the name up, which makes it a check that the
  // name is gone.
  EXPECT_EQ(KERN_INVALID_NAME, mach_port_mod_refs(mach_task_self(), port,
                                                  MACH_PORT_RIGHT_RECEIVE, 0));
}

// A set holds no send references, so deallocating it fails and it is freed by dropping its port
// set right. The repeated drop shows that the name went with it.
TEST_F(MachTest, PortSetsAreAllocatedAndDestroyed) {
  mach_port_t set;
  ASSERT_EQ(KERN_SUCCESS, mach_port_allocate(mach_task_self(),
                                             MACH_PORT_RIGHT_PORT_SET, &set));
  EXPECT_EQ(KERN_INVALID_RIGHT, mach_port_deallocate(mach_task_self(), set));
  EXPECT_EQ(MACH_RCV_INVALID_NAME, Receive(set, MACH_RCV_TIMEOUT, 0));
  EXPECT_EQ(KERN_SUCCESS, mach_port_mod_refs(mach_task_self(), set,
                                             MACH_PORT_RIGHT_PORT_SET, -1));
  EXPECT_EQ(
      KERN_INVALID_NAME,
      mach_port_mod_refs(mach_task_self(), set, MACH_PORT_RIGHT_PORT_SET, -1));
}

TEST_F(MachTest, BadRequestsFailCleanly) {
  // Allocated without a send right, unlike the ports from MakePort, so requests that need one must
  // fail.
  mach_port_t receive_only;
  ASSERT_EQ(KERN_SUCCESS,
            mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE,
                               &receive_only));
  mach_port_t set;
  ASSERT_EQ(KERN_SUCCESS, mach_port_allocate(mach_task_self(),
                                             MACH_PORT_RIGHT_PORT_SET, &set));
  // The cases rely on no right existing under this name.
  const mach_port_t kUnknown = 0x7ffffff3;
  const ipc_space_t task = mach_task_self();

  // The calls run in order while the table is being initialised; the loop below only compares
  // results. All of them share the same port and set, so a refused request that changed a right
  // would disturb later cases and the cleanup.
  struct Case {
    const char* name;
    kern_return_t expected;
    kern_return_t actual;
  } cases[] = {
      {"deallocate unknown", KERN_INVALID_NAME,
       mach_port_deallocate(task, kUnknown)},
      {"deallocate null", KERN_INVALID_NAME,
       mach_port_deallocate(task, MACH_PORT_NULL)},
      {"deallocate receive", KERN_INVALID_RIGHT,
       mach_port_deallocate(task, receive_only)},
      {"mod_refs unknown", KERN_INVALID_NAME,
       mach_port_mod_refs(task, kUnknown, MACH_PORT_RIGHT_RECEIVE, -1)},
      {"receive right of a set", KERN_INVALID_RIGHT,
       mach_port_mod_refs(task, set, MACH_PORT_RIGHT_RECEIVE, -1)},
      {"set right of a port", KERN_INVALID_RIGHT,
       mach_port_mod_refs(task, receive_only, MACH_PORT_RIGHT_PORT_SET, -1)},
      {"second receive right", KERN_INVALID_VALUE,
       mach_port_mod_refs(task, receive_only, MACH_PORT_RIGHT_RECEIVE, 1)},
      {"send right of receive only", KERN_INVALID_RIGHT,
       mach_port_mod_refs(task, receive_only, MACH_PORT_RIGHT_SEND, 1)},
      {"send-once right", KERN_INVALID_RIGHT,
       mach_port_mod_refs(task, receive_only, MACH_PORT_RIGHT_SEND_ONCE, -1)},
      {"dead name of a live port", KERN_INVALID_RIGHT,
       mach_port_mod_refs(task, receive_only, MACH_PORT_RIGHT_DEAD_NAME, -1)},
      {"unknown right", KERN_INVALID_VALUE,
       mach_port_mod_refs(task, receive_only, 99, -1)},
      {"peek unknown", KERN_INVALID_NAME,
       mach_port_peek(task, kUnknown, 0, nullptr, nullptr, nullptr, nullptr,
                      nullptr)},
      {"peek set", KERN_INVALID_RIGHT,
       mach_port_peek(task, set, 0, nullptr, nullptr, nullptr, nullptr,
                      nullptr)},
      {"peek trailer type", KERN_INVALID_VALUE,
       mach_port_peek(task, receive_only, 5, nullptr, nullptr, nullptr, nullptr,
                      nullptr)},
      {"wrong task", KERN_INVALID_TASK,
       mach_port_deallocate(task + 4, receive_only)},
      {"send to unknown", MACH_SEND_INVALID_DEST, Send(kUnknown)},
      {"send to null", MACH_SEND_INVALID_DEST, Send(MACH_PORT_NULL)},
      {"copy send without send right", MACH_SEND_INVALID_DEST,
       Send(receive_only)},
      {"move send", MACH_SEND_INVALID_HEADER,
       Send(receive_only, 0, 0, MACH_MSG_TYPE_MOVE_SEND)},
      {"receive unknown", MACH_RCV_INVALID_NAME,
       Receive(kUnknown, MACH_RCV_TIMEOUT, 0)},
      {"unknown option", KERN_INVALID_ARGUMENT,
       Receive(receive_only, MACH_RCV_TIMEOUT | 0x08000000, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The streamed text names the code actually returned when a case fails.
    EXPECT_EQ(c.expected, c.actual) << mach_error_string(c.actual);
  }

  // Each case spoils one part of an otherwise valid send. MAKE_SEND is used because the port has
  // no send right, so a COPY_SEND would be refused for that reason instead.
  struct HeaderCase {
    const char* name;
    mach_msg_return_t expected;
    mach_msg_bits_t bits;
    mach_port_t local_port;
    mach_msg_size_t size;
  } header_cases[] = {
      {"short", MACH_SEND_MSG_TOO_SMALL, MACH_MSG_TYPE_MAKE_SEND,
       MACH_PORT_NULL, sizeof(mach_msg_header_t) - 4},
      {"unaligned", MACH_SEND_MSG_TOO_SMALL, MACH_MSG_TYPE_MAKE_SEND,
       MACH_PORT_NULL, sizeof(mach_msg_header_t) + 2},
      {"reply port", MACH_SEND_INVALID_REPLY,
       MACH_MSGH_BITS(MACH_MSG_TYPE_MAKE_SEND, MACH_MSG_TYPE_MAKE_SEND_ONCE),
       receive_only, sizeof(mach_msg_header_t)},
      {"complex", MACH_SEND_INVALID_TYPE,
       MACH_MSG_TYPE_MAKE_SEND | MACH_MSGH_BITS_COMPLEX, MACH_PORT_NULL,
       sizeof(mach_msg_header_t)},
  };
  for (const HeaderCase& c : header_cases) {
    SCOPED_TRACE(c.name);
    // The spare words keep the unaligned case, 2 bytes longer than a header, inside the object.
    struct {
      mach_msg_header_t header;
      uint32_t spare[2];
    } message = {};
    message.header.msgh_bits = c.bits;
    message.header.msgh_remote_port = receive_only;
    message.header.msgh_local_port = c.local_port;
    EXPECT_EQ(c.expected, mach_msg(&message.header, MACH_SEND_MSG, c.size, 0,
                                   MACH_PORT_NULL, 0, MACH_PORT_NULL));
  }
  // A rejected send must leave nothing in the queue.
  EXPECT_FALSE(HasMessage(receive_only));

  mach_port_options_t options = {};
  mach_port_t port;
  options.flags = 0x01;
  EXPECT_EQ(KERN_INVALID_ARGUMENT,
            mach_port_construct(task, &options, 0, &port));
  options.flags = MPO_QLIMIT;
  // One above the largest limit allowed. |port| is not released after these calls, so a failed one
  // that left a name behind would show up as a leak.
  options.mpl.mpl_qlimit = MACH_PORT_QLIMIT_MAX + 1;
  EXPECT_EQ(KERN_INVALID_VALUE, mach_port_construct(task, &options, 0, &port));
  EXPECT_EQ(KERN_INVALID_VALUE,
            mach_port_allocate(task, MACH_PORT_RIGHT_SEND, &port));

  // There is no send reference here, so dropping the receive right alone frees the name.
  EXPECT_EQ(KERN_SUCCESS, mach_port_mod_refs(task, receive_only,
                                             MACH_PORT_RIGHT_RECEIVE, -1));
  EXPECT_EQ(KERN_SUCCESS,
            mach_port_mod_refs(task, set, MACH_PORT_RIGHT_PORT_SET, -1));
}

// The loop only requires that known codes do not fall back to the text for unknown ones; the exact
// wording is pinned for one kernel code and one receive code. It uses no ports and so needs no
// fixture.
TEST(MachErrorStringTest, NamesKnownCodes) {
  const mach_error_t kKnown[] = {
      KERN_SUCCESS,           KERN_FAILURE,       KERN_INVALID_NAME,
      KERN_INVALID_RIGHT,     KERN_INVALID_VALUE, MACH_SEND_TIMED_OUT,
      MACH_RCV_TIMED_OUT,     MACH_RCV_TOO_LARGE, MACH_RCV_INTERRUPTED,
      MACH_SEND_INVALID_DEST, MACH_RCV_PORT_DIED,
  };
  for (mach_error_t code : kKnown) {
    SCOPED_TRACE(code);
    EXPECT_STRNE("unknown error code", mach_error_string(code));
  }
  EXPECT_STREQ("(os/kern) invalid name", mach_error_string(KERN_INVALID_NAME));
  EXPECT_STREQ("(ipc/rcv) timed out", mach_error_string(MACH_RCV_TIMED_OUT));
  EXPECT_STREQ("unknown error code", mach_error_string(0x12345));
}

}  // namespace
