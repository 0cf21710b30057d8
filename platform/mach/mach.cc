#include "platform/mach/mach.h"

#include <errno.h>
#include <limits.h>
#include <linux/futex.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/mach/mach_port_set_watch.h"
#include "platform/mach/mach_testing.h"

// Locking. No lock covers the whole name space. There are three kinds of
// lock, always taken in this order, and a thread never holds two of one kind
// except two name shards, taken in ascending index:
//
//   1. a name shard's lock (Shard::lock): which names it holds and the
//      rights of each;
//   2. a port's lock (Port::lock): its queue, its waiters, whether it died
//      and which set it belongs to (written under both 2 and 3);
//   3. a port set's lock (PortSet::lock): its members, sleepers, queued
//      count and trigger mode, and each member's |counted|.
//
// A send or receive finds its port under the shard lock and lets that go
// before it takes the port's lock, holding the port alive by reference; it
// takes the set's lock inside the port's only when the port is a member.
// The watchers' port-set calls take the set's shard lock, then the set's.
// Right changes hold the shard lock of the names they change throughout.
// A sender writes a deferred edge after releasing all its locks, so a thread
// that waits for such edges to land (MakeLevelTriggered, under a shard lock
// and a set lock) cannot deadlock.

namespace {

using Clock = std::chrono::steady_clock;

constexpr mach_port_t kTaskSelf = 0x103;
constexpr mach_port_name_t kNameBeforeFirst = 0xfff;
constexpr uint32_t kMaxUserReferences = 0xffff;
constexpr mach_msg_option_t kKnownOptions =
    MACH_SEND_MSG | MACH_RCV_MSG | MACH_RCV_LARGE | MACH_SEND_TIMEOUT |
    MACH_RCV_TIMEOUT | MACH_RCV_INTERRUPT;
constexpr mach_msg_trailer_t kTrailer = {MACH_MSG_TRAILER_FORMAT_0,
                                         sizeof(mach_msg_trailer_t)};

// A thread blocked in a send or receive on one port. It is listed on the
// port and woken through its own condition variable, under the port's lock.
struct Waiter {
  std::condition_variable wake;
  uint64_t id = 0;  // Unique among the waiters the port ever had.
  bool interruptible = false;
  bool interrupted = false;
};

struct Message {
  std::vector<uint8_t> bytes;  // Header and body, as sent.
  bool send_once = false;      // Sent through a send-once right.
};

// A port's messages, first in, first out. Dequeued slots keep their byte
// storage for the next message, so a steady flow of messages (a pump's
// wake-ups) allocates nothing.
class MessageQueue {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }

  // The |index|-th message from the front.
  const Message& operator[](size_t index) const {
    return slots_[(head_ + index) % slots_.size()];
  }
  const Message& front() const { return slots_[head_]; }

  // A new message at the back: the caller fills it in.
  Message& push_back() {
    if (size_ == slots_.size())
      Grow();
    Message& slot = slots_[(head_ + size_) % slots_.size()];
    ++size_;
    return slot;
  }

  void pop_front() {
    Message& slot = slots_[head_];
    // A large message does not pin its storage in the slot.
    if (slot.bytes.capacity() > kKeptBytes)
      std::vector<uint8_t>().swap(slot.bytes);
    head_ = (head_ + 1) % slots_.size();
    --size_;
  }

  void clear() {
    while (!empty())
      pop_front();
  }

 private:
  static constexpr size_t kKeptBytes = 1024;

  void Grow() {
    std::vector<Message> slots(std::max<size_t>(4, slots_.size() * 2));
    for (size_t i = 0; i < size_; ++i)
      slots[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_.swap(slots);
    head_ = 0;
  }

  std::vector<Message> slots_;
  size_t head_ = 0;
  size_t size_ = 0;
};

struct Port;

// A port set's eventfd (non-blocking). Shared, so that a sender can write
// it after releasing its locks while the set is destroyed.
struct EventDescriptor {
  explicit EventDescriptor(int descriptor) : fd(descriptor) {}
  EventDescriptor(const EventDescriptor&) = delete;
  EventDescriptor& operator=(const EventDescriptor&) = delete;
  ~EventDescriptor() { close(fd); }

  void Signal() const {
    const uint64_t one = 1;
    ssize_t written = write(fd, &one, sizeof(one));
    (void)written;  // Cannot fail short of 2^64 - 1 unread edges.
  }
  void Reset() const {
    uint64_t value;
    ssize_t read_bytes = read(fd, &value, sizeof(value));
    (void)read_bytes;  // EAGAIN when the counter is already 0.
  }

  // Wakes the watchers asleep on |sleep_word| (changed before, under the
  // set's lock).
  void WakeSleepers() {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&sleep_word),
            FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  }

  const int fd;
  // Edges being written outside the set's lock.
  std::atomic<int> edges_in_flight{0};
  // Counts the wake-ups of watchers that sleep on the set alone
  // (mach_port_set_sleep): a futex word, changed under the set's lock.
  std::atomic<uint32_t> sleep_word{0};
};

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "a futex word is a plain 32-bit integer");

// A port set: its members and the descriptor that tells watchers whether any
// member has a message. Every field but |descriptor| is guarded by |lock|.
struct PortSet {
  struct Member {
    mach_port_name_t name;
    // Keeps the port alive for a set being destroyed; a dying port leaves
    // its set first.
    std::shared_ptr<Port> port;
  };

  explicit PortSet(int fd)
      : descriptor(std::make_shared<EventDescriptor>(fd)) {}

  // When the set goes from no message to some while a watcher sleeps on it
  // (or a level watcher asked for the descriptor), the descriptor is
  // written: an edge; a watcher asleep on the sleep word is woken. When
  // |edge| and |word| are given, the write (when no level watcher asked for
  // the descriptor) and the wake-up are left to the caller, to be made once
  // it released its locks (a woken watcher's first step is to take this
  // set's lock): *edge and *word are then set. Called with |lock| held.
  void MessagesAdded(size_t count,
                     std::shared_ptr<EventDescriptor>* edge = nullptr,
                     std::shared_ptr<EventDescriptor>* word = nullptr) {
    if (count == 0)
      return;
    if (queued == 0 && (level_triggered || sleepers > 0)) {
      if (edge && !level_triggered) {
        descriptor->edges_in_flight.fetch_add(1, std::memory_order_relaxed);
        *edge = descriptor;
      } else {
        descriptor->Signal();
      }
    }
    if (queued == 0 && word_sleepers > 0) {
      descriptor->sleep_word.fetch_add(1, std::memory_order_release);
      if (word)
        *word = descriptor;
      else
        descriptor->WakeSleepers();
    }
    queued += count;
  }
  // Once a level watcher asked for the descriptor, it is also reset when
  // the last message goes, so that it is readable exactly while |queued| >
  // 0; until then receiving makes no system call. Called with |lock| held.
  void MessagesRemoved(size_t count) {
    if (count == 0)
      return;
    queued -= count;
    if (queued == 0 && level_triggered)
      descriptor->Reset();
  }

  // Makes the descriptor follow |queued| from now on. Called with |lock|
  // held.
  void MakeLevelTriggered() {
    if (level_triggered)
      return;
    level_triggered = true;
    // No edge is deferred from now on; let those under way land, then set
    // the level (edges may have left the counter set with nothing queued).
    // Their writers hold no lock.
    while (descriptor->edges_in_flight.load(std::memory_order_acquire) > 0)
      std::this_thread::yield();
    descriptor->Reset();
    if (queued > 0)
      descriptor->Signal();
  }

  int event_fd() const { return descriptor->fd; }

  std::mutex lock;
  const std::shared_ptr<EventDescriptor> descriptor;
  bool level_triggered = false;
  int sleepers = 0;             // Edge watchers between begin and end wait.
  int word_sleepers = 0;        // Watchers between begin and end sleep.
  size_t queued = 0;            // The members' |counted| together.
  std::vector<Member> members;  // In insertion order.
};

// A port. |lock| guards its fields, but |counted|, which the lock of the set
// the port belongs to guards.
struct Port {
  explicit Port(uint32_t limit) : queue_limit(limit) {}

  bool IsFull() const { return queue.size() >= queue_limit; }

  std::mutex lock;
  const uint32_t queue_limit;
  MessageQueue queue;
  mach_port_seqno_t next_sequence = 0;  // Of the message at the queue front.
  bool dead = false;                    // The receive right was destroyed.
  std::vector<Waiter*> receivers;       // Waiting for a message.
  std::vector<Waiter*> senders;         // Waiting for room in the queue.
  uint64_t last_waiter_id = 0;
  // Signalled when an interrupted receive leaves |receivers|.
  std::condition_variable receiver_left;
  // The set the port belongs to; written under both locks.
  PortSet* set = nullptr;
  // The port's messages that |set->queued| counts. It lags |queue| only
  // while a sender or receiver holding |lock| waits for the set's lock, so
  // a watcher that reads it under the set's lock and then sleeps is still
  // woken by that sender.
  size_t counted = 0;
};

// What a sender does once it released its locks: write an edge, wake the
// watchers asleep on a set's word.
struct DeferredWake {
  std::shared_ptr<EventDescriptor> edge;
  std::shared_ptr<EventDescriptor> word;

  void Run() {
    if (edge) {
      edge->Signal();
      edge->edges_in_flight.fetch_sub(1, std::memory_order_release);
    }
    if (word)
      word->WakeSleepers();
  }
};

// Called with |port->lock| held once |count| messages were queued. Returns
// what the caller does after releasing its locks.
DeferredWake CountQueued(Port* port, size_t count) {
  DeferredWake wake;
  if (PortSet* set = port->set) {
    std::lock_guard<std::mutex> hold(set->lock);
    set->MessagesAdded(count, &wake.edge, &wake.word);
    port->counted += count;
  }
  return wake;
}

// Called with |port->lock| held once a message was dequeued.
void CountDequeued(Port* port) {
  if (PortSet* set = port->set) {
    std::lock_guard<std::mutex> hold(set->lock);
    set->MessagesRemoved(1);
    --port->counted;
  }
}

// Called with |port->lock| and its set's lock held.
void LeaveSet(Port* port) {
  PortSet* set = port->set;
  set->MessagesRemoved(port->counted);
  port->counted = 0;
  port->set = nullptr;
  auto it = std::find_if(set->members.begin(), set->members.end(),
                         [port](const PortSet::Member& member) {
                           return member.port.get() == port;
                         });
  set->members.erase(it);
}

// The rights one name holds.
struct Entry {
  std::shared_ptr<Port> port;    // Null for a port set or a dead name.
  std::unique_ptr<PortSet> set;  // Set while |port_set|.
  bool receive = false;
  bool port_set = false;
  uint32_t send_refs = 0;
  uint32_t dead_refs = 0;

  bool Empty() const {
    return !receive && !port_set && send_refs == 0 && dead_refs == 0;
  }
};

using EntryMap = std::unordered_map<mach_port_name_t, Entry>;

// One part of the name table, chosen by the name. Names are handed out in
// steps of 4, so consecutive names fall in different shards and threads that
// each use ports of their own seldom meet on a shard lock.
struct alignas(64) Shard {
  std::mutex lock;
  EntryMap entries;
  // Messages sent to the ports of this shard's names: a counter per shard,
  // on a cache line of its own, so that senders share none.
  alignas(64) std::atomic<uint64_t> messages_sent{0};
};

// Locks the shards of two names: in ascending index, once when they share
// one.
class TwoShardLock {
 public:
  TwoShardLock(Shard* a, Shard* b)
      : first_(std::min(a, b)), second_(std::max(a, b)) {
    first_->lock.lock();
    if (second_ != first_)
      second_->lock.lock();
  }
  TwoShardLock(const TwoShardLock&) = delete;
  TwoShardLock& operator=(const TwoShardLock&) = delete;
  ~TwoShardLock() {
    if (second_ != first_)
      second_->lock.unlock();
    first_->lock.unlock();
  }

 private:
  Shard* const first_;
  Shard* const second_;
};

void WakeAll(const std::vector<Waiter*>& waiters) {
  for (Waiter* waiter : waiters)
    waiter->wake.notify_one();
}

void Unlist(std::vector<Waiter*>* waiters, Waiter* waiter) {
  waiters->erase(std::find(waiters->begin(), waiters->end(), waiter));
}

// The process's port name space.
class Space {
 public:
  static Space& Get() {
    static Space* const space = new Space();
    return *space;
  }

  kern_return_t Construct(const mach_port_options_t& options,
                          mach_port_name_t* name) {
    if ((options.flags & ~uint32_t{MPO_QLIMIT | MPO_INSERT_SEND_RIGHT}) ||
        options.reserved[0] || options.reserved[1]) {
      return KERN_INVALID_ARGUMENT;
    }
    uint32_t limit = MACH_PORT_QLIMIT_DEFAULT;
    if (options.flags & MPO_QLIMIT) {
      if (options.mpl.mpl_qlimit > MACH_PORT_QLIMIT_MAX)
        return KERN_INVALID_VALUE;
      limit = options.mpl.mpl_qlimit;
    }
    Entry entry;
    entry.port = std::make_shared<Port>(limit);
    entry.receive = true;
    entry.send_refs = (options.flags & MPO_INSERT_SEND_RIGHT) ? 1 : 0;
    *name = Insert(std::move(entry));
    return KERN_SUCCESS;
  }

  kern_return_t AllocatePortSet(mach_port_name_t* name) {
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
      return KERN_RESOURCE_SHORTAGE;
    Entry entry;
    entry.port_set = true;
    entry.set = std::make_unique<PortSet>(fd);
    *name = Insert(std::move(entry));
    return KERN_SUCCESS;
  }

  kern_return_t Deallocate(mach_port_name_t name) {
    Shard& shard = ShardOf(name);
    std::lock_guard<std::mutex> hold(shard.lock);
    auto it = shard.entries.find(name);
    if (it == shard.entries.end())
      return KERN_INVALID_NAME;
    Entry& entry = it->second;
    if (entry.send_refs > 0)
      --entry.send_refs;
    else if (entry.dead_refs > 0)
      --entry.dead_refs;
    else
      return KERN_INVALID_RIGHT;
    EraseIfEmpty(&shard, it);
    return KERN_SUCCESS;
  }

  kern_return_t ModRefs(mach_port_name_t name,
                        mach_port_right_t right,
                        mach_port_delta_t delta) {
    Shard& shard = ShardOf(name);
    std::lock_guard<std::mutex> hold(shard.lock);
    auto it = shard.entries.find(name);
    if (it == shard.entries.end())
      return KERN_INVALID_NAME;
    Entry& entry = it->second;
    switch (right) {
      case MACH_PORT_RIGHT_RECEIVE:
        if (!entry.receive)
          return KERN_INVALID_RIGHT;
        if (delta != 0 && delta != -1)
          return KERN_INVALID_VALUE;
        if (delta == -1)
          DestroyReceiveRight(&entry);
        break;
      case MACH_PORT_RIGHT_PORT_SET:
        if (!entry.port_set)
          return KERN_INVALID_RIGHT;
        if (delta != 0 && delta != -1)
          return KERN_INVALID_VALUE;
        if (delta == -1)
          DestroyPortSet(&entry);
        break;
      case MACH_PORT_RIGHT_SEND:
        if (entry.send_refs == 0)
          return KERN_INVALID_RIGHT;
        return AddReferences(&entry.send_refs, delta, &shard, it);
      case MACH_PORT_RIGHT_DEAD_NAME:
        if (entry.dead_refs == 0)
          return KERN_INVALID_RIGHT;
        return AddReferences(&entry.dead_refs, delta, &shard, it);
      case MACH_PORT_RIGHT_SEND_ONCE:
        return KERN_INVALID_RIGHT;
      default:
        return KERN_INVALID_VALUE;
    }
    EraseIfEmpty(&shard, it);
    return KERN_SUCCESS;
  }

  kern_return_t InsertMember(mach_port_name_t name, mach_port_name_t pset) {
    TwoShardLock hold(&ShardOf(name), &ShardOf(pset));
    Entry* port_entry;
    PortSet* set;
    kern_return_t result = FindMember(name, pset, &port_entry, &set);
    if (result != KERN_SUCCESS)
      return result;
    Port& port = *port_entry->port;
    std::lock_guard<std::mutex> port_hold(port.lock);
    if (port.set)
      return KERN_ALREADY_IN_SET;
    std::lock_guard<std::mutex> set_hold(set->lock);
    port.set = set;
    port.counted = port.queue.size();
    set->members.push_back({name, port_entry->port});
    set->MessagesAdded(port.counted);
    return KERN_SUCCESS;
  }

  kern_return_t ExtractMember(mach_port_name_t name, mach_port_name_t pset) {
    TwoShardLock hold(&ShardOf(name), &ShardOf(pset));
    Entry* port_entry;
    PortSet* set;
    kern_return_t result = FindMember(name, pset, &port_entry, &set);
    if (result != KERN_SUCCESS)
      return result;
    Port& port = *port_entry->port;
    std::lock_guard<std::mutex> port_hold(port.lock);
    if (port.set != set)
      return KERN_NOT_IN_SET;
    std::lock_guard<std::mutex> set_hold(set->lock);
    LeaveSet(&port);
    return KERN_SUCCESS;
  }

  int SetEventFd(mach_port_name_t pset, bool level_triggered) {
    Shard& shard = ShardOf(pset);
    std::lock_guard<std::mutex> hold(shard.lock);
    PortSet* set = FindSet(shard, pset);
    if (!set)
      return -1;
    if (level_triggered) {
      std::lock_guard<std::mutex> set_hold(set->lock);
      set->MakeLevelTriggered();
    }
    return set->event_fd();
  }

  mach_port_name_t SetBeginWait(mach_port_name_t pset) {
    Shard& shard = ShardOf(pset);
    std::lock_guard<std::mutex> hold(shard.lock);
    PortSet* set = FindSet(shard, pset);
    if (!set)
      return MACH_PORT_NULL;
    std::lock_guard<std::mutex> set_hold(set->lock);
    mach_port_name_t ready = ReadyMember(*set);
    if (ready == MACH_PORT_NULL)
      ++set->sleepers;
    return ready;
  }

  void SetEndWait(mach_port_name_t pset) {
    Shard& shard = ShardOf(pset);
    std::lock_guard<std::mutex> hold(shard.lock);
    PortSet* set = FindSet(shard, pset);
    if (!set)
      return;
    std::lock_guard<std::mutex> set_hold(set->lock);
    if (set->sleepers > 0)
      --set->sleepers;
  }

  mach_port_name_t SetBeginSleep(mach_port_name_t pset, uint32_t* token) {
    Shard& shard = ShardOf(pset);
    std::lock_guard<std::mutex> hold(shard.lock);
    PortSet* set = FindSet(shard, pset);
    if (!set)
      return MACH_PORT_NULL;
    std::lock_guard<std::mutex> set_hold(set->lock);
    mach_port_name_t ready = ReadyMember(*set);
    if (ready == MACH_PORT_NULL) {
      ++set->word_sleepers;
      *token = set->descriptor->sleep_word.load(std::memory_order_relaxed);
    }
    return ready;
  }

  int SetSleep(mach_port_name_t pset,
               uint32_t token,
               const struct timespec* timeout) {
    std::shared_ptr<EventDescriptor> descriptor;
    {
      Shard& shard = ShardOf(pset);
      std::lock_guard<std::mutex> hold(shard.lock);
      PortSet* set = FindSet(shard, pset);
      if (!set)
        return 0;
      descriptor = set->descriptor;
    }
    // Returns at once when the word moved on since |token| was read.
    if (syscall(SYS_futex, reinterpret_cast<uint32_t*>(&descriptor->sleep_word),
                FUTEX_WAIT_PRIVATE, token, timeout, nullptr, 0) != 0 &&
        errno == EINTR) {
      return -1;
    }
    return 0;
  }

  void SetEndSleep(mach_port_name_t pset) {
    Shard& shard = ShardOf(pset);
    std::lock_guard<std::mutex> hold(shard.lock);
    PortSet* set = FindSet(shard, pset);
    if (!set)
      return;
    std::lock_guard<std::mutex> set_hold(set->lock);
    if (set->word_sleepers > 0)
      --set->word_sleepers;
  }

  void SetInterruptSleep(mach_port_name_t pset) {
    std::shared_ptr<EventDescriptor> descriptor;
    {
      Shard& shard = ShardOf(pset);
      std::lock_guard<std::mutex> hold(shard.lock);
      PortSet* set = FindSet(shard, pset);
      if (!set)
        return;
      std::lock_guard<std::mutex> set_hold(set->lock);
      set->descriptor->sleep_word.fetch_add(1, std::memory_order_release);
      descriptor = set->descriptor;
    }
    descriptor->WakeSleepers();
  }

  mach_port_name_t SetReadyMember(mach_port_name_t pset) {
    Shard& shard = ShardOf(pset);
    std::lock_guard<std::mutex> hold(shard.lock);
    PortSet* set = FindSet(shard, pset);
    if (!set)
      return MACH_PORT_NULL;
    std::lock_guard<std::mutex> set_hold(set->lock);
    return ReadyMember(*set);
  }

  kern_return_t Peek(mach_port_name_t name,
                     mach_port_seqno_t* sequence,
                     mach_msg_size_t* size,
                     mach_msg_id_t* id,
                     mach_msg_trailer_info_t trailer,
                     mach_msg_type_number_t* trailer_size) {
    Shard& shard = ShardOf(name);
    std::lock_guard<std::mutex> hold(shard.lock);
    auto it = shard.entries.find(name);
    if (it == shard.entries.end())
      return KERN_INVALID_NAME;
    if (!it->second.receive)
      return KERN_INVALID_RIGHT;
    Port& port = *it->second.port;
    std::lock_guard<std::mutex> port_hold(port.lock);
    size_t index = 0;
    if (sequence && *sequence != 0) {
      if (*sequence < port.next_sequence)
        return KERN_FAILURE;
      index = *sequence - port.next_sequence;
    }
    if (index >= port.queue.size())
      return KERN_FAILURE;
    const Message& message = port.queue[index];
    mach_msg_header_t header;
    memcpy(&header, message.bytes.data(), sizeof(header));
    if (sequence)
      *sequence = port.next_sequence + static_cast<mach_port_seqno_t>(index);
    if (size)
      *size = static_cast<mach_msg_size_t>(message.bytes.size());
    if (id)
      *id = header.msgh_id;
    if (trailer && trailer_size) {
      *trailer_size =
          std::min<mach_msg_type_number_t>(*trailer_size, sizeof(kTrailer));
      memcpy(trailer, &kTrailer, *trailer_size);
    }
    return KERN_SUCCESS;
  }

  mach_msg_return_t Send(const mach_msg_header_t* msg,
                         mach_msg_size_t send_size,
                         bool has_timeout,
                         Clock::time_point deadline) {
    if (send_size < sizeof(mach_msg_header_t) || send_size % 4 != 0)
      return MACH_SEND_MSG_TOO_SMALL;
    if (msg->msgh_bits & MACH_MSGH_BITS_COMPLEX)
      return MACH_SEND_INVALID_TYPE;
    // Reply ports and vouchers are not carried.
    if (msg->msgh_local_port != MACH_PORT_NULL ||
        MACH_MSGH_BITS_LOCAL(msg->msgh_bits) != 0) {
      return MACH_SEND_INVALID_REPLY;
    }
    if (msg->msgh_voucher_port != MACH_PORT_NULL)
      return MACH_SEND_INVALID_HEADER;

    Shard& shard = ShardOf(msg->msgh_remote_port);
    std::shared_ptr<Port> port;
    bool send_once = false;
    {
      std::lock_guard<std::mutex> hold(shard.lock);
      auto it = shard.entries.find(msg->msgh_remote_port);
      if (it == shard.entries.end() || !it->second.port)
        return MACH_SEND_INVALID_DEST;
      const Entry& destination = it->second;
      switch (MACH_MSGH_BITS_REMOTE(msg->msgh_bits)) {
        case MACH_MSG_TYPE_COPY_SEND:
          if (destination.send_refs == 0)
            return MACH_SEND_INVALID_DEST;
          break;
        case MACH_MSG_TYPE_MAKE_SEND:
          if (!destination.receive)
            return MACH_SEND_INVALID_DEST;
          break;
        case MACH_MSG_TYPE_MAKE_SEND_ONCE:
          if (!destination.receive)
            return MACH_SEND_INVALID_DEST;
          send_once = true;
          break;
        default:
          // Moving rights out of the name space is not supported.
          return MACH_SEND_INVALID_HEADER;
      }
      port = destination.port;
    }

    // The receive right may have been destroyed since the look-up: the send
    // then comes after it.
    std::unique_lock<std::mutex> hold(port->lock);
    if (port->dead)
      return MACH_SEND_INVALID_DEST;
    // Messages through send-once rights bypass the queue limit, so a reply
    // can never block.
    if (!send_once && port->IsFull()) {
      if (has_timeout && Clock::now() >= deadline)
        return MACH_SEND_TIMED_OUT;
      Waiter waiter;
      port->senders.push_back(&waiter);
      while (!port->dead && port->IsFull()) {
        if (!has_timeout) {
          waiter.wake.wait(hold);
        } else if (waiter.wake.wait_until(hold, deadline) ==
                       std::cv_status::timeout &&
                   !port->dead && port->IsFull()) {
          Unlist(&port->senders, &waiter);
          return MACH_SEND_TIMED_OUT;
        }
      }
      Unlist(&port->senders, &waiter);
      if (port->dead)
        return MACH_SEND_INVALID_DEST;
    }

    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(msg);
    Message& message = port->queue.push_back();
    message.send_once = send_once;
    message.bytes.assign(bytes, bytes + send_size);
    mach_msg_header_t* header =
        reinterpret_cast<mach_msg_header_t*>(message.bytes.data());
    header->msgh_size = send_size;
    DeferredWake wake = CountQueued(port.get(), 1);
    // Counted after the set saw the message: a watcher that sees the count
    // change finds the message when it looks at its sets again.
    shard.messages_sent.fetch_add(1, std::memory_order_release);
    WakeAll(port->receivers);
    hold.unlock();
    wake.Run();
    return MACH_MSG_SUCCESS;
  }

  mach_msg_return_t Receive(mach_msg_header_t* msg,
                            mach_msg_size_t rcv_size,
                            mach_port_name_t name,
                            mach_msg_option_t option,
                            bool has_timeout,
                            Clock::time_point deadline) {
    std::shared_ptr<Port> port;
    {
      Shard& shard = ShardOf(name);
      std::lock_guard<std::mutex> hold(shard.lock);
      auto it = shard.entries.find(name);
      // Receiving from a port set is not supported yet.
      if (it == shard.entries.end() || !it->second.receive)
        return MACH_RCV_INVALID_NAME;
      port = it->second.port;
    }

    std::unique_lock<std::mutex> hold(port->lock);
    Waiter waiter;
    waiter.interruptible = (option & MACH_RCV_INTERRUPT) != 0;
    bool listed = false;
    mach_msg_return_t result;
    for (;;) {
      if (port->dead) {
        result = MACH_RCV_PORT_DIED;
        break;
      }
      if (!port->queue.empty()) {
        result = Dequeue(port.get(), name, msg, rcv_size, option);
        break;
      }
      if (waiter.interrupted) {
        result = MACH_RCV_INTERRUPTED;
        break;
      }
      if (has_timeout && Clock::now() >= deadline) {
        result = MACH_RCV_TIMED_OUT;
        break;
      }
      if (!listed) {
        waiter.id = ++port->last_waiter_id;
        port->receivers.push_back(&waiter);
        listed = true;
      }
      if (has_timeout)
        waiter.wake.wait_until(hold, deadline);
      else
        waiter.wake.wait(hold);
    }
    if (listed) {
      Unlist(&port->receivers, &waiter);
      if (waiter.interrupted)
        port->receiver_left.notify_all();
    }
    return result;
  }

  int BlockedReceiveCount() {
    size_t count = 0;
    ForEachLivePort([&count](const std::shared_ptr<Port>& port) {
      count += port->receivers.size();
    });
    return static_cast<int>(count);
  }

  int InterruptBlockedReceives() {
    struct Interrupted {
      std::shared_ptr<Port> port;
      std::vector<uint64_t> ids;
    };
    std::vector<Interrupted> interrupted;
    ForEachLivePort([&interrupted](const std::shared_ptr<Port>& port) {
      std::vector<uint64_t> ids;
      for (Waiter* waiter : port->receivers) {
        if (waiter->interruptible && !waiter->interrupted) {
          waiter->interrupted = true;
          waiter->wake.notify_one();
          ids.push_back(waiter->id);
        }
      }
      if (!ids.empty())
        interrupted.push_back({port, std::move(ids)});
    });
    int count = 0;
    for (const Interrupted& entry : interrupted) {
      std::unique_lock<std::mutex> hold(entry.port->lock);
      // Ids, not addresses: a receive that is made again may reuse the stack
      // slot of the one that was interrupted.
      entry.port->receiver_left.wait(hold, [&] {
        for (const Waiter* waiter : entry.port->receivers) {
          if (std::find(entry.ids.begin(), entry.ids.end(), waiter->id) !=
              entry.ids.end()) {
            return false;
          }
        }
        return true;
      });
      count += static_cast<int>(entry.ids.size());
    }
    return count;
  }

  uint64_t MessagesSent() const {
    uint64_t sent = 0;
    for (const Shard& shard : shards_)
      sent += shard.messages_sent.load(std::memory_order_acquire);
    return sent;
  }

  int LiveNameCount() {
    size_t count = 0;
    for (Shard& shard : shards_) {
      std::lock_guard<std::mutex> hold(shard.lock);
      count += shard.entries.size();
    }
    return static_cast<int>(count);
  }

 private:
  static constexpr size_t kShardCount = 64;

  Space() = default;

  Shard& ShardOf(mach_port_name_t name) {
    return shards_[(name >> 2) % kShardCount];
  }

  mach_port_name_t Insert(Entry entry) {
    // Names are not reused soon, so a stale name is an error, not a
    // different port.
    for (;;) {
      const mach_port_name_t name =
          next_name_.fetch_add(4, std::memory_order_relaxed) + 4;
      if (!MACH_PORT_VALID(name) || name == kTaskSelf)
        continue;
      Shard& shard = ShardOf(name);
      std::lock_guard<std::mutex> hold(shard.lock);
      // try_emplace leaves |entry| alone when the name is still taken.
      if (shard.entries.try_emplace(name, std::move(entry)).second)
        return name;
    }
  }

  // Called with |shard->lock| held.
  static void EraseIfEmpty(Shard* shard, EntryMap::iterator it) {
    if (it->second.Empty())
      shard->entries.erase(it);
  }

  // Called with |shard.lock| held. The port set |pset|, or null.
  static PortSet* FindSet(Shard& shard, mach_port_name_t pset) {
    auto it = shard.entries.find(pset);
    if (it == shard.entries.end() || !it->second.port_set)
      return nullptr;
    return it->second.set.get();
  }

  // Called with the set's lock held. The earliest inserted member with a
  // message, or MACH_PORT_NULL.
  static mach_port_name_t ReadyMember(const PortSet& set) {
    for (const PortSet::Member& member : set.members) {
      if (member.port->counted > 0)
        return member.name;
    }
    return MACH_PORT_NULL;
  }

  // Called with the shard locks of |name| and |pset| held. Finds the entry
  // of the port whose receive right is |name| and the port set |pset|.
  kern_return_t FindMember(mach_port_name_t name,
                           mach_port_name_t pset,
                           Entry** port_entry,
                           PortSet** set) {
    EntryMap& port_entries = ShardOf(name).entries;
    EntryMap& set_entries = ShardOf(pset).entries;
    auto port_it = port_entries.find(name);
    auto set_it = set_entries.find(pset);
    if (port_it == port_entries.end() || set_it == set_entries.end())
      return KERN_INVALID_NAME;
    if (!port_it->second.receive || !set_it->second.port_set)
      return KERN_INVALID_RIGHT;
    *port_entry = &port_it->second;
    *set = set_it->second.set.get();
    return KERN_SUCCESS;
  }

  // Calls |visit| with the lock of each port that has its receive right,
  // one port at a time.
  template <typename Visit>
  void ForEachLivePort(Visit visit) {
    for (Shard& shard : shards_) {
      std::lock_guard<std::mutex> hold(shard.lock);
      for (auto& name_entry : shard.entries) {
        const std::shared_ptr<Port>& port = name_entry.second.port;
        if (!port)
          continue;
        std::lock_guard<std::mutex> port_hold(port->lock);
        visit(port);
      }
    }
  }

  // Called with the set's shard lock held, which keeps members from joining.
  // The members leave the set and its descriptor is closed once no sender
  // holds it.
  static void DestroyPortSet(Entry* entry) {
    PortSet* set = entry->set.get();
    for (;;) {
      std::shared_ptr<Port> port;
      {
        std::lock_guard<std::mutex> set_hold(set->lock);
        if (set->members.empty())
          break;
        port = set->members.front().port;
      }
      // Port before set; the port may have left by itself meanwhile.
      std::lock_guard<std::mutex> port_hold(port->lock);
      if (port->set == set) {
        std::lock_guard<std::mutex> set_hold(set->lock);
        LeaveSet(port.get());
      }
    }
    // No thread can reach the set now: ports no longer point to it and its
    // name's shard lock is held.
    entry->set.reset();
    entry->port_set = false;
  }

  // Called with the name's shard lock held. The queued messages are
  // destroyed, waiters learn that the port died and the name's send rights
  // become dead names.
  static void DestroyReceiveRight(Entry* entry) {
    Port& port = *entry->port;
    {
      std::lock_guard<std::mutex> port_hold(port.lock);
      if (port.set) {
        std::lock_guard<std::mutex> set_hold(port.set->lock);
        LeaveSet(&port);
      }
      port.dead = true;
      port.queue.clear();
      WakeAll(port.receivers);
      WakeAll(port.senders);
    }
    entry->receive = false;
    entry->port.reset();
    entry->dead_refs += entry->send_refs;
    entry->send_refs = 0;
  }

  // Called with |shard->lock| held.
  static kern_return_t AddReferences(uint32_t* refs,
                                     mach_port_delta_t delta,
                                     Shard* shard,
                                     EntryMap::iterator it) {
    int64_t count = int64_t{*refs} + delta;
    if (count < 0)
      return KERN_INVALID_VALUE;
    if (count > kMaxUserReferences)
      return KERN_UREFS_OVERFLOW;
    *refs = static_cast<uint32_t>(count);
    EraseIfEmpty(shard, it);
    return KERN_SUCCESS;
  }

  // Called with |port->lock| held and a message queued.
  static mach_msg_return_t Dequeue(Port* port,
                                   mach_port_name_t name,
                                   mach_msg_header_t* msg,
                                   mach_msg_size_t rcv_size,
                                   mach_msg_option_t option) {
    const Message& front = port->queue.front();
    size_t needed = front.bytes.size() + sizeof(kTrailer);
    mach_msg_return_t result = MACH_MSG_SUCCESS;
    if (rcv_size < needed) {
      if (option & MACH_RCV_LARGE) {
        if (rcv_size >= sizeof(mach_msg_header_t))
          msg->msgh_size = static_cast<mach_msg_size_t>(needed);
        return MACH_RCV_TOO_LARGE;
      }
      result = MACH_RCV_TOO_LARGE;
    } else {
      uint8_t* out = reinterpret_cast<uint8_t*>(msg);
      memcpy(out, front.bytes.data(), front.bytes.size());
      memcpy(out + front.bytes.size(), &kTrailer, sizeof(kTrailer));
      msg->msgh_bits =
          MACH_MSGH_BITS(0u, front.send_once ? MACH_MSG_TYPE_PORT_SEND_ONCE
                                             : MACH_MSG_TYPE_PORT_SEND);
      msg->msgh_remote_port = MACH_PORT_NULL;
      msg->msgh_local_port = name;
    }
    port->queue.pop_front();
    ++port->next_sequence;
    CountDequeued(port);
    WakeAll(port->senders);
    return result;
  }

  std::array<Shard, kShardCount> shards_;
  std::atomic<mach_port_name_t> next_name_{kNameBeforeFirst};
};

// The clock is read only for a call that has a time-out.
Clock::time_point Deadline(bool has_timeout, mach_msg_timeout_t timeout) {
  if (!has_timeout)
    return Clock::time_point();
  return Clock::now() + std::chrono::milliseconds(timeout);
}

}  // namespace

extern "C" {

mach_port_t mach_task_self(void) {
  return kTaskSelf;
}

kern_return_t mach_port_construct(ipc_space_t task,
                                  mach_port_options_t* options,
                                  mach_port_context_t context,
                                  mach_port_name_t* name) {
  if (task != kTaskSelf)
    return KERN_INVALID_TASK;
  if (!options || !name || context != 0)
    return KERN_INVALID_ARGUMENT;
  return Space::Get().Construct(*options, name);
}

kern_return_t mach_port_allocate(ipc_space_t task,
                                 mach_port_right_t right,
                                 mach_port_name_t* name) {
  if (task != kTaskSelf)
    return KERN_INVALID_TASK;
  if (!name)
    return KERN_INVALID_ARGUMENT;
  if (right == MACH_PORT_RIGHT_RECEIVE) {
    mach_port_options_t options = {};
    return Space::Get().Construct(options, name);
  }
  if (right == MACH_PORT_RIGHT_PORT_SET)
    return Space::Get().AllocatePortSet(name);
  return KERN_INVALID_VALUE;
}

kern_return_t mach_port_deallocate(ipc_space_t task, mach_port_name_t name) {
  if (task != kTaskSelf)
    return KERN_INVALID_TASK;
  return Space::Get().Deallocate(name);
}

kern_return_t mach_port_mod_refs(ipc_space_t task,
                                 mach_port_name_t name,
                                 mach_port_right_t right,
                                 mach_port_delta_t delta) {
  if (task != kTaskSelf)
    return KERN_INVALID_TASK;
  return Space::Get().ModRefs(name, right, delta);
}

kern_return_t mach_port_insert_member(ipc_space_t task,
                                      mach_port_name_t name,
                                      mach_port_name_t pset) {
  if (task != kTaskSelf)
    return KERN_INVALID_TASK;
  return Space::Get().InsertMember(name, pset);
}

kern_return_t mach_port_extract_member(ipc_space_t task,
                                       mach_port_name_t name,
                                       mach_port_name_t pset) {
  if (task != kTaskSelf)
    return KERN_INVALID_TASK;
  return Space::Get().ExtractMember(name, pset);
}

kern_return_t mach_port_peek(ipc_space_t task,
                             mach_port_name_t name,
                             mach_msg_trailer_type_t trailer_type,
                             mach_port_seqno_t* request_seqnop,
                             mach_msg_size_t* msg_sizep,
                             mach_msg_id_t* msg_idp,
                             mach_msg_trailer_info_t trailer_infop,
                             mach_msg_type_number_t* trailer_infop_count) {
  if (task != kTaskSelf)
    return KERN_INVALID_TASK;
  if (trailer_type != MACH_MSG_TRAILER_FORMAT_0)
    return KERN_INVALID_VALUE;
  return Space::Get().Peek(name, request_seqnop, msg_sizep, msg_idp,
                           trailer_infop, trailer_infop_count);
}

mach_msg_return_t mach_msg(mach_msg_header_t* msg,
                           mach_msg_option_t option,
                           mach_msg_size_t send_size,
                           mach_msg_size_t rcv_size,
                           mach_port_name_t rcv_name,
                           mach_msg_timeout_t timeout,
                           mach_port_name_t notify) {
  if (!msg || (option & ~kKnownOptions) || notify != MACH_PORT_NULL)
    return KERN_INVALID_ARGUMENT;
  Space& space = Space::Get();
  if (option & MACH_SEND_MSG) {
    const bool has_timeout = (option & MACH_SEND_TIMEOUT) != 0;
    mach_msg_return_t result =
        space.Send(msg, send_size, has_timeout, Deadline(has_timeout, timeout));
    if (result != MACH_MSG_SUCCESS)
      return result;
  }
  if (option & MACH_RCV_MSG) {
    const bool has_timeout = (option & MACH_RCV_TIMEOUT) != 0;
    return space.Receive(msg, rcv_size, rcv_name, option, has_timeout,
                         Deadline(has_timeout, timeout));
  }
  return MACH_MSG_SUCCESS;
}

mach_msg_return_t mach_msg_send(mach_msg_header_t* msg) {
  if (!msg)
    return KERN_INVALID_ARGUMENT;
  return mach_msg(msg, MACH_SEND_MSG, msg->msgh_size, 0, MACH_PORT_NULL,
                  MACH_MSG_TIMEOUT_NONE, MACH_PORT_NULL);
}

mach_msg_return_t mach_msg_receive(mach_msg_header_t* msg) {
  if (!msg)
    return KERN_INVALID_ARGUMENT;
  return mach_msg(msg, MACH_RCV_MSG, 0, msg->msgh_size, msg->msgh_local_port,
                  MACH_MSG_TIMEOUT_NONE, MACH_PORT_NULL);
}

void mach_msg_destroy(mach_msg_header_t* /*msg*/) {}

int mach_port_set_event_fd(mach_port_name_t pset) {
  return Space::Get().SetEventFd(pset, /*level_triggered=*/true);
}

int mach_port_set_edge_fd(mach_port_name_t pset) {
  return Space::Get().SetEventFd(pset, /*level_triggered=*/false);
}

mach_port_name_t mach_port_set_begin_wait(mach_port_name_t pset) {
  return Space::Get().SetBeginWait(pset);
}

void mach_port_set_end_wait(mach_port_name_t pset) {
  Space::Get().SetEndWait(pset);
}

uint64_t mach_port_messages_sent(void) {
  return Space::Get().MessagesSent();
}

mach_port_name_t mach_port_set_begin_sleep(mach_port_name_t pset,
                                           uint32_t* token) {
  return Space::Get().SetBeginSleep(pset, token);
}

int mach_port_set_sleep(mach_port_name_t pset,
                        uint32_t token,
                        const struct timespec* timeout) {
  return Space::Get().SetSleep(pset, token, timeout);
}

void mach_port_set_end_sleep(mach_port_name_t pset) {
  Space::Get().SetEndSleep(pset);
}

void mach_port_set_interrupt_sleep(mach_port_name_t pset) {
  Space::Get().SetInterruptSleep(pset);
}

mach_port_name_t mach_port_set_ready_member(mach_port_name_t pset) {
  return Space::Get().SetReadyMember(pset);
}

const char* mach_error_string(mach_error_t error_value) {
  switch (error_value) {
    case KERN_SUCCESS:
      return "(os/kern) successful";
    case KERN_INVALID_ARGUMENT:
      return "(os/kern) invalid argument";
    case KERN_FAILURE:
      return "(os/kern) failure";
    case KERN_RESOURCE_SHORTAGE:
      return "(os/kern) resource shortage";
    case KERN_ALREADY_IN_SET:
      return "(os/kern) already in set";
    case KERN_NOT_IN_SET:
      return "(os/kern) not in set";
    case KERN_INVALID_NAME:
      return "(os/kern) invalid name";
    case KERN_INVALID_TASK:
      return "(os/kern) invalid task";
    case KERN_INVALID_RIGHT:
      return "(os/kern) invalid right";
    case KERN_INVALID_VALUE:
      return "(os/kern) invalid value";
    case KERN_UREFS_OVERFLOW:
      return "(os/kern) user refs overflow";
    case MACH_SEND_INVALID_DEST:
      return "(ipc/send) invalid destination port";
    case MACH_SEND_TIMED_OUT:
      return "(ipc/send) timed out";
    case MACH_SEND_MSG_TOO_SMALL:
      return "(ipc/send) message size changed while being copied";
    case MACH_SEND_INVALID_REPLY:
      return "(ipc/send) invalid reply port";
    case MACH_SEND_INVALID_TYPE:
      return "(ipc/send) invalid port right type";
    case MACH_SEND_INVALID_HEADER:
      return "(ipc/send) invalid header";
    case MACH_RCV_INVALID_NAME:
      return "(ipc/rcv) invalid name";
    case MACH_RCV_TIMED_OUT:
      return "(ipc/rcv) timed out";
    case MACH_RCV_TOO_LARGE:
      return "(ipc/rcv) message too large";
    case MACH_RCV_INTERRUPTED:
      return "(ipc/rcv) interrupted";
    case MACH_RCV_PORT_DIED:
      return "(ipc/rcv) port died";
    default:
      return "unknown error code";
  }
}

}  // extern "C"

namespace mach_testing {

int BlockedReceiveCount() {
  return Space::Get().BlockedReceiveCount();
}

int InterruptBlockedReceives() {
  return Space::Get().InterruptBlockedReceives();
}

int LiveNameCount() {
  return Space::Get().LiveNameCount();
}

}  // namespace mach_testing
