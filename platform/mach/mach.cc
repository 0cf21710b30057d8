#include "platform/mach/mach.h"

#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/mach/mach_port_set_watch.h"
#include "platform/mach/mach_testing.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr mach_port_t kTaskSelf = 0x103;
constexpr uint32_t kMaxUserReferences = 0xffff;
constexpr mach_msg_option_t kKnownOptions =
    MACH_SEND_MSG | MACH_RCV_MSG | MACH_RCV_LARGE | MACH_SEND_TIMEOUT |
    MACH_RCV_TIMEOUT | MACH_RCV_INTERRUPT;
constexpr mach_msg_trailer_t kTrailer = {MACH_MSG_TRAILER_FORMAT_0,
                                         sizeof(mach_msg_trailer_t)};

// A thread blocked in a send or receive. It is listed on every queue whose
// change could let it proceed, and woken through its own condition variable,
// all under the name-space lock.
struct Waiter {
  std::condition_variable wake;
  uint64_t id = 0;  // Unique among the waiters of the process's lifetime.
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
// it after releasing the name-space lock while the set is destroyed.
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

  const int fd;
  // Edges being written outside the lock.
  std::atomic<int> edges_in_flight{0};
};

// A port set: its members and the descriptor that tells watchers whether any
// member has a message.
struct PortSet {
  struct Member {
    mach_port_name_t name;
    Port* port;  // Alive while a member: a dying port leaves its set.
  };

  explicit PortSet(int fd)
      : descriptor(std::make_shared<EventDescriptor>(fd)) {}

  // When the set goes from no message to some while a watcher sleeps on it
  // (or a level watcher asked for the descriptor), the descriptor is
  // written: an edge. When |edge| is given and no level watcher asked for
  // the descriptor, the write is left to the caller, to be made once the
  // name-space lock is released (a woken watcher's first step is to take
  // that lock): *edge is then set.
  void MessagesAdded(size_t count,
                     std::shared_ptr<EventDescriptor>* edge = nullptr) {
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
    queued += count;
  }
  // Once a level watcher asked for the descriptor, it is also reset when
  // the last message goes, so that it is readable exactly while |queued| >
  // 0; until then receiving makes no system call.
  void MessagesRemoved(size_t count) {
    if (count == 0)
      return;
    queued -= count;
    if (queued == 0 && level_triggered)
      descriptor->Reset();
  }

  // Makes the descriptor follow |queued| from now on.
  void MakeLevelTriggered() {
    if (level_triggered)
      return;
    level_triggered = true;
    // No edge is deferred from now on; let those under way land, then set
    // the level (edges may have left the counter set with nothing queued).
    while (descriptor->edges_in_flight.load(std::memory_order_acquire) > 0)
      std::this_thread::yield();
    descriptor->Reset();
    if (queued > 0)
      descriptor->Signal();
  }

  int event_fd() const { return descriptor->fd; }

  const std::shared_ptr<EventDescriptor> descriptor;
  bool level_triggered = false;
  int sleepers = 0;             // Edge watchers between begin and end wait.
  size_t queued = 0;            // Messages queued on all members together.
  std::vector<Member> members;  // In insertion order.
};

struct Port {
  explicit Port(uint32_t limit) : queue_limit(limit) {}

  bool IsFull() const { return queue.size() >= queue_limit; }

  uint32_t queue_limit;
  MessageQueue queue;
  mach_port_seqno_t next_sequence = 0;  // Of the message at the queue front.
  bool dead = false;                    // The receive right was destroyed.
  std::vector<Waiter*> receivers;       // Waiting for a message.
  std::vector<Waiter*> senders;         // Waiting for room in the queue.
  PortSet* set = nullptr;               // The set the port belongs to.
};

// Called with the name-space lock held.
void LeaveSet(Port* port) {
  PortSet* set = port->set;
  auto it = std::find_if(
      set->members.begin(), set->members.end(),
      [port](const PortSet::Member& member) { return member.port == port; });
  set->members.erase(it);
  set->MessagesRemoved(port->queue.size());
  port->set = nullptr;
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
    std::lock_guard<std::mutex> hold(lock_);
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
    std::lock_guard<std::mutex> hold(lock_);
    Entry entry;
    entry.port_set = true;
    entry.set = std::make_unique<PortSet>(fd);
    *name = Insert(std::move(entry));
    return KERN_SUCCESS;
  }

  kern_return_t Deallocate(mach_port_name_t name) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = entries_.find(name);
    if (it == entries_.end())
      return KERN_INVALID_NAME;
    Entry& entry = it->second;
    if (entry.send_refs > 0)
      --entry.send_refs;
    else if (entry.dead_refs > 0)
      --entry.dead_refs;
    else
      return KERN_INVALID_RIGHT;
    EraseIfEmpty(it);
    return KERN_SUCCESS;
  }

  kern_return_t ModRefs(mach_port_name_t name,
                        mach_port_right_t right,
                        mach_port_delta_t delta) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = entries_.find(name);
    if (it == entries_.end())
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
        return AddReferences(&entry.send_refs, delta, it);
      case MACH_PORT_RIGHT_DEAD_NAME:
        if (entry.dead_refs == 0)
          return KERN_INVALID_RIGHT;
        return AddReferences(&entry.dead_refs, delta, it);
      case MACH_PORT_RIGHT_SEND_ONCE:
        return KERN_INVALID_RIGHT;
      default:
        return KERN_INVALID_VALUE;
    }
    EraseIfEmpty(it);
    return KERN_SUCCESS;
  }

  kern_return_t InsertMember(mach_port_name_t name, mach_port_name_t pset) {
    std::lock_guard<std::mutex> hold(lock_);
    Port* port;
    PortSet* set;
    kern_return_t result = FindMember(name, pset, &port, &set);
    if (result != KERN_SUCCESS)
      return result;
    if (port->set)
      return KERN_ALREADY_IN_SET;
    port->set = set;
    set->members.push_back({name, port});
    set->MessagesAdded(port->queue.size());
    return KERN_SUCCESS;
  }

  kern_return_t ExtractMember(mach_port_name_t name, mach_port_name_t pset) {
    std::lock_guard<std::mutex> hold(lock_);
    Port* port;
    PortSet* set;
    kern_return_t result = FindMember(name, pset, &port, &set);
    if (result != KERN_SUCCESS)
      return result;
    if (port->set != set)
      return KERN_NOT_IN_SET;
    LeaveSet(port);
    return KERN_SUCCESS;
  }

  int SetEventFd(mach_port_name_t pset, bool level_triggered) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = entries_.find(pset);
    if (it == entries_.end() || !it->second.port_set)
      return -1;
    if (level_triggered)
      it->second.set->MakeLevelTriggered();
    return it->second.set->event_fd();
  }

  mach_port_name_t SetBeginWait(mach_port_name_t pset) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = entries_.find(pset);
    if (it == entries_.end() || !it->second.port_set)
      return MACH_PORT_NULL;
    PortSet& set = *it->second.set;
    for (const PortSet::Member& member : set.members) {
      if (!member.port->queue.empty())
        return member.name;
    }
    ++set.sleepers;
    return MACH_PORT_NULL;
  }

  void SetEndWait(mach_port_name_t pset) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = entries_.find(pset);
    if (it != entries_.end() && it->second.port_set &&
        it->second.set->sleepers > 0) {
      --it->second.set->sleepers;
    }
  }

  mach_port_name_t SetReadyMember(mach_port_name_t pset) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = entries_.find(pset);
    if (it == entries_.end() || !it->second.port_set)
      return MACH_PORT_NULL;
    for (const PortSet::Member& member : it->second.set->members) {
      if (!member.port->queue.empty())
        return member.name;
    }
    return MACH_PORT_NULL;
  }

  kern_return_t Peek(mach_port_name_t name,
                     mach_port_seqno_t* sequence,
                     mach_msg_size_t* size,
                     mach_msg_id_t* id,
                     mach_msg_trailer_info_t trailer,
                     mach_msg_type_number_t* trailer_size) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = entries_.find(name);
    if (it == entries_.end())
      return KERN_INVALID_NAME;
    if (!it->second.receive)
      return KERN_INVALID_RIGHT;
    const Port& port = *it->second.port;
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

    std::unique_lock<std::mutex> hold(lock_);
    auto it = entries_.find(msg->msgh_remote_port);
    if (it == entries_.end() || !it->second.port)
      return MACH_SEND_INVALID_DEST;
    const Entry& destination = it->second;
    bool send_once = false;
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
    std::shared_ptr<Port> port = destination.port;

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
    messages_sent_.fetch_add(1, std::memory_order_release);
    std::shared_ptr<EventDescriptor> edge;
    if (port->set)
      port->set->MessagesAdded(1, &edge);
    WakeAll(port->receivers);
    hold.unlock();
    if (edge) {
      edge->Signal();
      edge->edges_in_flight.fetch_sub(1, std::memory_order_release);
    }
    return MACH_MSG_SUCCESS;
  }

  mach_msg_return_t Receive(mach_msg_header_t* msg,
                            mach_msg_size_t rcv_size,
                            mach_port_name_t name,
                            mach_msg_option_t option,
                            bool has_timeout,
                            Clock::time_point deadline) {
    std::unique_lock<std::mutex> hold(lock_);
    auto it = entries_.find(name);
    // Receiving from a port set is not supported yet.
    if (it == entries_.end() || !it->second.receive)
      return MACH_RCV_INVALID_NAME;
    std::shared_ptr<Port> port = it->second.port;

    Waiter waiter;
    waiter.id = ++last_waiter_id_;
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
        port->receivers.push_back(&waiter);
        blocked_receivers_.push_back(&waiter);
        listed = true;
      }
      if (has_timeout)
        waiter.wake.wait_until(hold, deadline);
      else
        waiter.wake.wait(hold);
    }
    if (listed) {
      Unlist(&port->receivers, &waiter);
      Unlist(&blocked_receivers_, &waiter);
      if (waiter.interrupted)
        receiver_left_.notify_all();
    }
    return result;
  }

  int BlockedReceiveCount() {
    std::lock_guard<std::mutex> hold(lock_);
    return static_cast<int>(blocked_receivers_.size());
  }

  int InterruptBlockedReceives() {
    std::unique_lock<std::mutex> hold(lock_);
    std::vector<uint64_t> interrupted;
    for (Waiter* waiter : blocked_receivers_) {
      if (waiter->interruptible && !waiter->interrupted) {
        waiter->interrupted = true;
        waiter->wake.notify_one();
        interrupted.push_back(waiter->id);
      }
    }
    // Ids, not addresses: a receive that is made again may reuse the stack
    // slot of the one that was interrupted.
    receiver_left_.wait(hold, [&] {
      for (const Waiter* waiter : blocked_receivers_) {
        if (std::find(interrupted.begin(), interrupted.end(), waiter->id) !=
            interrupted.end()) {
          return false;
        }
      }
      return true;
    });
    return static_cast<int>(interrupted.size());
  }

  uint64_t MessagesSent() const {
    return messages_sent_.load(std::memory_order_acquire);
  }

  int LiveNameCount() {
    std::lock_guard<std::mutex> hold(lock_);
    return static_cast<int>(entries_.size());
  }

 private:
  using EntryMap = std::unordered_map<mach_port_name_t, Entry>;

  Space() = default;

  // Called with lock_ held.
  mach_port_name_t Insert(Entry entry) {
    // Names are not reused soon, so a stale name is an error, not a
    // different port.
    do {
      next_name_ += 4;
    } while (!MACH_PORT_VALID(next_name_) || next_name_ == kTaskSelf ||
             entries_.count(next_name_));
    entries_.emplace(next_name_, std::move(entry));
    return next_name_;
  }

  // Called with lock_ held.
  void EraseIfEmpty(EntryMap::iterator it) {
    if (it->second.Empty())
      entries_.erase(it);
  }

  // Called with lock_ held. Finds the port whose receive right is |name| and
  // the port set |pset|.
  kern_return_t FindMember(mach_port_name_t name,
                           mach_port_name_t pset,
                           Port** port,
                           PortSet** set) {
    auto port_it = entries_.find(name);
    auto set_it = entries_.find(pset);
    if (port_it == entries_.end() || set_it == entries_.end())
      return KERN_INVALID_NAME;
    if (!port_it->second.receive || !set_it->second.port_set)
      return KERN_INVALID_RIGHT;
    *port = port_it->second.port.get();
    *set = set_it->second.set.get();
    return KERN_SUCCESS;
  }

  // Called with lock_ held. The members leave the set and its descriptor is
  // closed.
  static void DestroyPortSet(Entry* entry) {
    for (const PortSet::Member& member : entry->set->members)
      member.port->set = nullptr;
    entry->set.reset();
    entry->port_set = false;
  }

  // Called with lock_ held. The queued messages are destroyed, waiters learn
  // that the port died and the name's send rights become dead names.
  static void DestroyReceiveRight(Entry* entry) {
    Port& port = *entry->port;
    if (port.set)
      LeaveSet(&port);
    port.dead = true;
    port.queue.clear();
    WakeAll(port.receivers);
    WakeAll(port.senders);
    entry->receive = false;
    entry->port.reset();
    entry->dead_refs += entry->send_refs;
    entry->send_refs = 0;
  }

  // Called with lock_ held.
  kern_return_t AddReferences(uint32_t* refs,
                              mach_port_delta_t delta,
                              EntryMap::iterator it) {
    int64_t count = int64_t{*refs} + delta;
    if (count < 0)
      return KERN_INVALID_VALUE;
    if (count > kMaxUserReferences)
      return KERN_UREFS_OVERFLOW;
    *refs = static_cast<uint32_t>(count);
    EraseIfEmpty(it);
    return KERN_SUCCESS;
  }

  // Called with lock_ held and a message queued.
  static mach_msg_return_t Dequeue(Port* port,
                                   mach_port_name_t name,
                                   mach_msg_header_t* msg,
                                   mach_msg_size_t rcv_size,
                                   mach_msg_option_t option) {
    const Message& front = port->queue.front();
    size_t needed = front.bytes.size() + sizeof(kTrailer);
    if (rcv_size < needed) {
      if (option & MACH_RCV_LARGE) {
        if (rcv_size >= sizeof(mach_msg_header_t))
          msg->msgh_size = static_cast<mach_msg_size_t>(needed);
        return MACH_RCV_TOO_LARGE;
      }
      port->queue.pop_front();
      ++port->next_sequence;
      if (port->set)
        port->set->MessagesRemoved(1);
      WakeAll(port->senders);
      return MACH_RCV_TOO_LARGE;
    }
    uint8_t* out = reinterpret_cast<uint8_t*>(msg);
    memcpy(out, front.bytes.data(), front.bytes.size());
    memcpy(out + front.bytes.size(), &kTrailer, sizeof(kTrailer));
    msg->msgh_bits =
        MACH_MSGH_BITS(0u, front.send_once ? MACH_MSG_TYPE_PORT_SEND_ONCE
                                           : MACH_MSG_TYPE_PORT_SEND);
    msg->msgh_remote_port = MACH_PORT_NULL;
    msg->msgh_local_port = name;
    port->queue.pop_front();
    ++port->next_sequence;
    if (port->set)
      port->set->MessagesRemoved(1);
    WakeAll(port->senders);
    return MACH_MSG_SUCCESS;
  }

  std::mutex lock_;
  // Read without the lock by watchers that poll for a message.
  std::atomic<uint64_t> messages_sent_{0};
  EntryMap entries_;
  mach_port_name_t next_name_ = 0xfff;
  std::vector<Waiter*> blocked_receivers_;
  uint64_t last_waiter_id_ = 0;
  // Signalled when an interrupted receive leaves blocked_receivers_.
  std::condition_variable receiver_left_;
};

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
    mach_msg_return_t result =
        space.Send(msg, send_size, (option & MACH_SEND_TIMEOUT) != 0,
                   Clock::now() + std::chrono::milliseconds(timeout));
    if (result != MACH_MSG_SUCCESS)
      return result;
  }
  if (option & MACH_RCV_MSG) {
    return space.Receive(msg, rcv_size, rcv_name, option,
                         (option & MACH_RCV_TIMEOUT) != 0,
                         Clock::now() + std::chrono::milliseconds(timeout));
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
