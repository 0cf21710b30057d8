// The name space under many threads at once: each sender's messages keep
// their order on every port and none is lost while queues fill, ports join
// and leave sets and die, and a watcher asleep on a port set is always woken
// by the next message. Every wait is bounded by kStuckMs, so a lost wake-up
// fails the test instead of hanging it.
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/mach/mach.h"
#include "platform/mach/mach_port_set_watch.h"
#include "platform/mach/mach_testing.h"
#include "platform/sys/event.h"
#include "platform/test/mach_name_leak_test.h"
#include "platform/test/readable.h"

namespace {

// Far longer than any wait on a loaded machine, unless a wake-up was lost.
constexpr mach_msg_timeout_t kStuckMs = 20000;

// Who sent a message, and its place among that sender's messages.
struct Stamp {
  uint32_t sender;
  uint32_t sequence;
};

struct StampMessage {
  mach_msg_header_t header;
  Stamp stamp;
};

struct StampReceive {
  StampMessage message;
  mach_msg_trailer_t trailer;
};

// A port with only its receive right: senders name it with MAKE_SEND.
mach_port_t MakePort(uint32_t queue_limit) {
  mach_port_options_t options = {};
  options.flags = MPO_QLIMIT;
  options.mpl.mpl_qlimit = queue_limit;
  mach_port_t port = MACH_PORT_NULL;
  EXPECT_EQ(KERN_SUCCESS,
            mach_port_construct(mach_task_self(), &options, 0, &port));
  return port;
}

mach_port_t MakePortSet() {
  mach_port_t set = MACH_PORT_NULL;
  EXPECT_EQ(KERN_SUCCESS, mach_port_allocate(mach_task_self(),
                                             MACH_PORT_RIGHT_PORT_SET, &set));
  return set;
}

void Destroy(mach_port_t name, mach_port_right_t right) {
  EXPECT_EQ(KERN_SUCCESS, mach_port_mod_refs(mach_task_self(), name, right, -1))
      << "name " << name;
}

mach_msg_return_t SendStamp(mach_port_t port,
                            mach_msg_type_name_t disposition,
                            Stamp stamp,
                            mach_msg_timeout_t timeout) {
  StampMessage message = {};
  message.header.msgh_bits = MACH_MSGH_BITS(disposition, 0u);
  message.header.msgh_size = sizeof(message);
  message.header.msgh_remote_port = port;
  message.stamp = stamp;
  return mach_msg(&message.header, MACH_SEND_MSG | MACH_SEND_TIMEOUT,
                  sizeof(message), 0, MACH_PORT_NULL, timeout, MACH_PORT_NULL);
}

mach_msg_return_t ReceiveStamp(mach_port_t port,
                               mach_msg_timeout_t timeout,
                               Stamp* stamp = nullptr) {
  StampReceive buffer = {};
  mach_msg_return_t result =
      mach_msg(&buffer.message.header, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0,
               sizeof(buffer), port, timeout, MACH_PORT_NULL);
  if (result == MACH_MSG_SUCCESS && stamp)
    *stamp = buffer.message.stamp;
  return result;
}

// Receives what |port| holds; returns how many messages that was.
int Drain(mach_port_t port) {
  int count = 0;
  while (ReceiveStamp(port, 0) == MACH_MSG_SUCCESS)
    ++count;
  return count;
}

// The last sequence seen from each sender on one port: a message must come
// after the one before it.
class OrderCheck {
 public:
  explicit OrderCheck(int senders) : last_(senders, -1) {}

  bool Accept(const Stamp& stamp) {
    if (stamp.sender >= last_.size() || stamp.sequence <= last_[stamp.sender])
      return false;
    last_[stamp.sender] = stamp.sequence;
    return true;
  }

 private:
  std::vector<int64_t> last_;
};

// Holds each thread of a test until all have started, so that they overlap
// however slowly they are started. It waits for arrivals only, never for
// another thread's progress.
class StartGate {
 public:
  explicit StartGate(int threads) : waiting_(threads) {}

  void ArriveAndWait() {
    waiting_.fetch_sub(1);
    while (waiting_.load() > 0)
      sched_yield();
  }

 private:
  std::atomic<int> waiting_;
};

using MachStressTest = MachNameLeakTest;

TEST_F(MachStressTest, EachSendersOrderHoldsOnEveryPortWhileQueuesFill) {
  constexpr int kPorts = 6;
  constexpr int kSenders = 6;
  constexpr int kPerSender = 3000;
  std::vector<mach_port_t> ports;
  for (int p = 0; p < kPorts; ++p)
    ports.push_back(MakePort(2));  // Small, so that senders block often.
  auto port_of = [](int sender, int i) { return (sender + i) % kPorts; };
  std::vector<int> expected(kPorts, 0);
  for (int s = 0; s < kSenders; ++s) {
    for (int i = 0; i < kPerSender; ++i)
      ++expected[port_of(s, i)];
  }

  StartGate gate(kSenders + kPorts);
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([&, s] {
      gate.ArriveAndWait();
      for (int i = 0; i < kPerSender; ++i) {
        // Every fifth message through a send-once right, past the limit.
        const mach_msg_type_name_t disposition =
            i % 5 == 0 ? MACH_MSG_TYPE_MAKE_SEND_ONCE : MACH_MSG_TYPE_MAKE_SEND;
        const mach_msg_return_t result = SendStamp(
            ports[port_of(s, i)], disposition,
            {static_cast<uint32_t>(s), static_cast<uint32_t>(i)}, kStuckMs);
        if (result != MACH_MSG_SUCCESS) {
          ADD_FAILURE() << "sender " << s << " message " << i << ": "
                        << mach_error_string(result);
          return;
        }
      }
    });
  }
  for (int p = 0; p < kPorts; ++p) {
    threads.emplace_back([&, p] {
      gate.ArriveAndWait();
      OrderCheck order(kSenders);
      for (int n = 0; n < expected[p]; ++n) {
        Stamp stamp;
        const mach_msg_return_t result =
            ReceiveStamp(ports[p], kStuckMs, &stamp);
        if (result != MACH_MSG_SUCCESS) {
          ADD_FAILURE() << "port " << p << " after " << n << " of "
                        << expected[p] << ": " << mach_error_string(result);
          return;
        }
        if (!order.Accept(stamp)) {
          ADD_FAILURE() << "port " << p << ": message " << stamp.sequence
                        << " of sender " << stamp.sender << " out of order";
          return;
        }
      }
      EXPECT_EQ(MACH_RCV_TIMED_OUT, ReceiveStamp(ports[p], 0))
          << "port " << p << " got more than was sent to it";
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  for (mach_port_t port : ports)
    Destroy(port, MACH_PORT_RIGHT_RECEIVE);
}

TEST_F(MachStressTest, PortsJoinLeaveAndDieWhileOthersSendAndWatch) {
  constexpr int kSlots = 8;
  constexpr int kRounds = 3000;
  const mach_port_t set = MakePortSet();
  std::array<std::atomic<mach_port_t>, kSlots> slots;
  for (std::atomic<mach_port_t>& slot : slots)
    slot.store(MakePort(3));

  auto results_in = [](mach_msg_return_t result,
                       std::initializer_list<mach_msg_return_t> allowed) {
    for (mach_msg_return_t ok : allowed) {
      if (result == ok)
        return true;
    }
    ADD_FAILURE() << "unexpected " << mach_error_string(result) << " ("
                  << std::hex << result << ")";
    return false;
  };

  constexpr int kSenders = 3;
  StartGate gate(kSenders + 3);
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([&, s] {
      gate.ArriveAndWait();
      std::minstd_rand random(s + 1);
      for (int i = 0; i < kRounds; ++i) {
        const mach_port_t port = slots[random() % kSlots].load();
        if (!results_in(
                SendStamp(port, MACH_MSG_TYPE_MAKE_SEND,
                          {static_cast<uint32_t>(s), static_cast<uint32_t>(i)},
                          0),
                {MACH_MSG_SUCCESS, MACH_SEND_TIMED_OUT,
                 MACH_SEND_INVALID_DEST})) {
          return;
        }
      }
    });
  }
  // Joins and leaves.
  threads.emplace_back([&] {
    gate.ArriveAndWait();
    std::minstd_rand random(11);
    for (int i = 0; i < kRounds; ++i) {
      const mach_port_t port = slots[random() % kSlots].load();
      // A port that died since has a name no longer (it had no send right).
      const bool ok =
          random() % 2
              ? results_in(
                    mach_port_insert_member(mach_task_self(), port, set),
                    {KERN_SUCCESS, KERN_ALREADY_IN_SET, KERN_INVALID_NAME})
              : results_in(
                    mach_port_extract_member(mach_task_self(), port, set),
                    {KERN_SUCCESS, KERN_NOT_IN_SET, KERN_INVALID_NAME});
      if (!ok)
        return;
    }
  });
  // Watches the set as a pump does, without sleeping.
  threads.emplace_back([&] {
    gate.ArriveAndWait();
    for (int i = 0; i < kRounds; ++i) {
      mach_port_t member = mach_port_set_begin_wait(set);
      if (member == MACH_PORT_NULL) {
        mach_port_set_end_wait(set);
        member = mach_port_set_ready_member(set);
      }
      if (member != MACH_PORT_NULL &&
          !results_in(ReceiveStamp(member, 0),
                      {MACH_MSG_SUCCESS, MACH_RCV_TIMED_OUT,
                       MACH_RCV_INVALID_NAME, MACH_RCV_PORT_DIED})) {
        return;
      }
    }
  });
  // Kills ports, members or not, with messages or not, and puts new ones in
  // their slots.
  threads.emplace_back([&] {
    gate.ArriveAndWait();
    std::minstd_rand random(23);
    for (int i = 0; i < kRounds / 8; ++i) {
      const mach_port_t old = slots[random() % kSlots].exchange(MakePort(3));
      Destroy(old, MACH_PORT_RIGHT_RECEIVE);
      sched_yield();
    }
  });
  for (std::thread& thread : threads)
    thread.join();

  // What the set counts must match what its members hold: nothing once
  // they are drained, then exactly one message.
  for (std::atomic<mach_port_t>& slot : slots) {
    const kern_return_t result =
        mach_port_insert_member(mach_task_self(), slot.load(), set);
    EXPECT_TRUE(result == KERN_SUCCESS || result == KERN_ALREADY_IN_SET)
        << mach_error_string(result);
    Drain(slot.load());
  }
  EXPECT_EQ(MACH_PORT_NULL, mach_port_set_ready_member(set));
  const int level_fd = mach_port_set_event_fd(set);
  ASSERT_GE(level_fd, 0);
  EXPECT_FALSE(Readable(level_fd));
  const mach_port_t last = slots[kSlots / 2].load();
  EXPECT_EQ(MACH_MSG_SUCCESS,
            SendStamp(last, MACH_MSG_TYPE_MAKE_SEND, {0, 0}, 0));
  EXPECT_EQ(last, mach_port_set_ready_member(set));
  EXPECT_TRUE(Readable(level_fd));
  EXPECT_EQ(1, Drain(last));
  EXPECT_FALSE(Readable(level_fd));

  for (std::atomic<mach_port_t>& slot : slots)
    Destroy(slot.load(), MACH_PORT_RIGHT_RECEIVE);
  Destroy(set, MACH_PORT_RIGHT_PORT_SET);
}

// How a pump thread sleeps until one of its set's members has a message.
enum class Watch {
  kEdgeDescriptor,  // epoll on the set's edge, between begin and end wait.
  kKqueue,          // kevent64 with EVFILT_MACHPORT, as the message pumps.
};

// Pumps sleep on port sets of their own while senders fill the members and
// one member of each set leaves and joins again and again. Each pump must
// receive every message sent to its set, each sleep ended by a message.
void RunPumpsSleepingOnPortSets(Watch watch) {
  constexpr int kPumps = 3;
  constexpr int kPortsPerPump = 3;
  constexpr int kSenders = 3;
  constexpr int kPerSender = 1500;
  constexpr int kRejoins = 300;
  struct Pump {
    mach_port_t set = MACH_PORT_NULL;
    std::vector<mach_port_t> ports;
    int expected = 0;
  };
  std::vector<Pump> pumps(kPumps);
  for (Pump& pump : pumps) {
    pump.set = MakePortSet();
    for (int p = 0; p < kPortsPerPump; ++p) {
      pump.ports.push_back(MakePort(MACH_PORT_QLIMIT_DEFAULT));
      EXPECT_EQ(KERN_SUCCESS, mach_port_insert_member(mach_task_self(),
                                                      pump.ports[p], pump.set));
    }
  }
  auto pump_of = [](int i) { return i % kPumps; };
  auto port_of = [](int sender, int i) {
    return (i / kPumps + sender) % kPortsPerPump;
  };
  for (int s = 0; s < kSenders; ++s) {
    for (int i = 0; i < kPerSender; ++i)
      ++pumps[pump_of(i)].expected;
  }

  StartGate gate(kPumps + kSenders + 1);
  std::vector<std::thread> threads;
  for (int k = 0; k < kPumps; ++k) {
    threads.emplace_back([&, k] {
      gate.ArriveAndWait();
      const Pump& pump = pumps[k];
      int epoll_fd = -1;
      int kq = -1;
      if (watch == Watch::kEdgeDescriptor) {
        epoll_fd = epoll_create1(EPOLL_CLOEXEC);
        epoll_event interest = {};
        interest.events = EPOLLIN | EPOLLET;
        ASSERT_EQ(0, epoll_ctl(epoll_fd, EPOLL_CTL_ADD,
                               mach_port_set_edge_fd(pump.set), &interest));
      } else {
        kq = kqueue();
        kevent64_s change;
        EV_SET64(&change, pump.set, EVFILT_MACHPORT, EV_ADD, 0, 0, 0, 0, 0);
        ASSERT_EQ(0, kevent64(kq, &change, 1, nullptr, 0, 0, nullptr));
      }
      std::vector<OrderCheck> order(kPortsPerPump, OrderCheck(kSenders));
      int received = 0;
      while (received < pump.expected) {
        bool woken = true;
        if (watch == Watch::kEdgeDescriptor) {
          if (mach_port_set_begin_wait(pump.set) == MACH_PORT_NULL) {
            epoll_event ready;
            woken = epoll_wait(epoll_fd, &ready, 1, kStuckMs) == 1;
            mach_port_set_end_wait(pump.set);
          }
        } else {
          const timespec stuck = {kStuckMs / 1000, 0};
          kevent64_s event;
          woken = kevent64(kq, nullptr, 0, &event, 1, 0, &stuck) == 1;
        }
        if (!woken) {
          ADD_FAILURE() << "pump " << k << " was not woken with " << received
                        << " of " << pump.expected << " messages received";
          break;
        }
        mach_port_t member;
        while ((member = mach_port_set_ready_member(pump.set)) !=
               MACH_PORT_NULL) {
          // The pump is its ports' only receiver: a member the set calls
          // ready has a message.
          Stamp stamp;
          const mach_msg_return_t result = ReceiveStamp(member, 0, &stamp);
          if (result != MACH_MSG_SUCCESS) {
            ADD_FAILURE() << "pump " << k << ": ready member without a "
                          << "message: " << mach_error_string(result);
            break;
          }
          ++received;
          const size_t index =
              std::find(pump.ports.begin(), pump.ports.end(), member) -
              pump.ports.begin();
          ASSERT_LT(index, pump.ports.size());
          EXPECT_TRUE(order[index].Accept(stamp))
              << "message " << stamp.sequence << " of sender " << stamp.sender
              << " out of order";
        }
      }
      if (epoll_fd >= 0)
        close(epoll_fd);
      if (kq >= 0)
        close(kq);
    });
  }
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([&, s] {
      gate.ArriveAndWait();
      for (int i = 0; i < kPerSender; ++i) {
        const mach_msg_return_t result = SendStamp(
            pumps[pump_of(i)].ports[port_of(s, i)], MACH_MSG_TYPE_MAKE_SEND,
            {static_cast<uint32_t>(s), static_cast<uint32_t>(i)}, kStuckMs);
        if (result != MACH_MSG_SUCCESS) {
          ADD_FAILURE() << "sender " << s << " message " << i << ": "
                        << mach_error_string(result);
          return;
        }
      }
    });
  }
  // The messages a member got while out of its set wake the pump when it
  // joins again.
  threads.emplace_back([&] {
    gate.ArriveAndWait();
    for (int r = 0; r < kRejoins; ++r) {
      const Pump& pump = pumps[r % kPumps];
      const mach_port_t port = pump.ports[r % kPortsPerPump];
      EXPECT_EQ(KERN_SUCCESS,
                mach_port_extract_member(mach_task_self(), port, pump.set));
      sched_yield();
      EXPECT_EQ(KERN_SUCCESS,
                mach_port_insert_member(mach_task_self(), port, pump.set));
    }
  });
  for (std::thread& thread : threads)
    thread.join();

  for (Pump& pump : pumps) {
    for (mach_port_t port : pump.ports) {
      EXPECT_EQ(0, Drain(port)) << "more received than sent";
      Destroy(port, MACH_PORT_RIGHT_RECEIVE);
    }
    Destroy(pump.set, MACH_PORT_RIGHT_PORT_SET);
  }
}

TEST_F(MachStressTest, PumpsSleepingOnAnEdgeAreWokenByEveryMessage) {
  RunPumpsSleepingOnPortSets(Watch::kEdgeDescriptor);
}

TEST_F(MachStressTest, PumpsSleepingInAKqueueAreWokenByEveryMessage) {
  RunPumpsSleepingOnPortSets(Watch::kKqueue);
}

TEST_F(MachStressTest, InterruptReachesBlockedReceivesOnEveryPort) {
  constexpr int kPorts = 5;
  std::vector<mach_port_t> ports;
  for (int p = 0; p < kPorts; ++p)
    ports.push_back(MakePort(1));
  std::vector<mach_msg_return_t> interruptible(kPorts, KERN_FAILURE);
  std::vector<mach_msg_return_t> steady(kPorts, KERN_FAILURE);
  std::vector<std::thread> threads;
  for (int p = 0; p < kPorts; ++p) {
    threads.emplace_back([&, p] {
      StampReceive buffer = {};
      interruptible[p] =
          mach_msg(&buffer.message.header,
                   MACH_RCV_MSG | MACH_RCV_TIMEOUT | MACH_RCV_INTERRUPT, 0,
                   sizeof(buffer), ports[p], kStuckMs, MACH_PORT_NULL);
    });
    threads.emplace_back(
        [&, p] { steady[p] = ReceiveStamp(ports[p], kStuckMs); });
  }
  while (mach_testing::BlockedReceiveCount() < 2 * kPorts)
    sched_yield();
  EXPECT_EQ(kPorts, mach_testing::InterruptBlockedReceives());
  // The interrupted receives have left; the others still wait.
  EXPECT_EQ(kPorts, mach_testing::BlockedReceiveCount());
  for (int p = 0; p < kPorts; ++p) {
    EXPECT_EQ(MACH_MSG_SUCCESS,
              SendStamp(ports[p], MACH_MSG_TYPE_MAKE_SEND, {0, 0}, 0));
  }
  for (std::thread& thread : threads)
    thread.join();
  for (int p = 0; p < kPorts; ++p) {
    EXPECT_EQ(MACH_RCV_INTERRUPTED, interruptible[p]) << "port " << p;
    EXPECT_EQ(MACH_MSG_SUCCESS, steady[p]) << "port " << p;
    Destroy(ports[p], MACH_PORT_RIGHT_RECEIVE);
  }
}

}  // namespace
