#include "platform/sys/event.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/internal/spin.h"
#include "platform/mach/mach_port_set_watch.h"

namespace {

using platform_internal::CpuRelax;
using platform_internal::kSpinBeforeSleep;

using Clock = std::chrono::steady_clock;

constexpr uint16_t kSupportedFlags = EV_ADD | EV_DELETE | EV_ONESHOT;
// Marks the epoll data of a port set's descriptor. A descriptor's data is
// its number (below 2^31) and, from bit 33, the generation of its epoll
// interest, so that readiness of an interest left behind by a closed
// descriptor is told apart from the one that replaced it.
constexpr uint64_t kMachPortTag = uint64_t{1} << 32;
constexpr int kGenerationShift = 33;
constexpr uint64_t kDescriptorMask = (uint64_t{1} << 31) - 1;
// Readiness that makes each filter fire.
constexpr uint32_t kReadReady = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
constexpr uint32_t kWriteReady = EPOLLOUT | EPOLLHUP | EPOLLERR;
// epoll events taken by one epoll_wait; more wait for the next call.
constexpr int kMaxReadyPerWait = 64;

struct Registration {
  uint16_t flags;  // EV_ONESHOT or 0.
  uint64_t udata;
};

using Key = std::pair<uint64_t, int16_t>;  // ident, filter.

// The port sets one kevent64 call is about to sleep on; ends their waits
// when it goes out of scope.
class PortSetWaits {
 public:
  PortSetWaits() = default;
  PortSetWaits(const PortSetWaits&) = delete;
  PortSetWaits& operator=(const PortSetWaits&) = delete;
  ~PortSetWaits() { EndAll(); }

  void Add(mach_port_name_t set) {
    if (count_ < kInline)
      inline_[count_] = set;
    else
      overflow_.push_back(set);
    ++count_;
  }

  void EndAll() {
    for (size_t i = 0; i < count_; ++i)
      mach_port_set_end_wait(i < kInline ? inline_[i] : overflow_[i - kInline]);
    count_ = 0;
    overflow_.clear();
  }

 private:
  static constexpr size_t kInline = 4;
  mach_port_name_t inline_[kInline];
  std::vector<mach_port_name_t> overflow_;
  size_t count_ = 0;
};

// The registrations of one kqueue; the epoll instance holds the rest.
struct KQueue {
  explicit KQueue(int fd) : epoll_fd(fd) {}

  // Called with |lock| held. The epoll events the registrations of |fd|
  // ask for; 0 when it has none.
  uint32_t MaskOf(int fd) const {
    uint32_t mask = 0;
    if (registrations.count({fd, EVFILT_READ}))
      mask |= EPOLLIN | EPOLLRDHUP;
    if (registrations.count({fd, EVFILT_WRITE}))
      mask |= EPOLLOUT;
    return mask;
  }

  // Called with |lock| held. Makes the epoll interest in |fd| ask for
  // |mask|, armed for one report, or removes it when |mask| is 0. Returns 0
  // or an errno value: EBADF when |fd| was closed, ENOENT when the number
  // now names a file other than the one watched (both only for a number
  // epoll was told of).
  //
  // epoll watches the open file, not the number: a descriptor closed while
  // a duplicate stays open would go on being reported. So each interest
  // reports once (EPOLLONESHOT) and is armed again only through the number,
  // which epoll finds only while it still names the same open file; one
  // left behind by a close stays disarmed and dies with the file. The
  // re-arming thus doubles as the check that the descriptor is still open.
  int SyncDescriptor(int fd, uint32_t mask) {
    auto generation = generations.find(fd);
    if (mask == 0) {
      if (generation == generations.end())
        return 0;
      generations.erase(generation);
      return epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr) == 0 ? 0 : errno;
    }
    epoll_event interest = {};
    interest.events = mask | EPOLLONESHOT;
    if (generation != generations.end()) {
      interest.data.u64 = static_cast<uint64_t>(fd) |
                          (generation->second << kGenerationShift);
      return epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &interest) == 0 ? 0
                                                                    : errno;
    }
    const uint64_t fresh = ++last_generation;
    interest.data.u64 =
        static_cast<uint64_t>(fd) | (fresh << kGenerationShift);
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &interest) != 0) {
      // An interest left behind by a close whose number came back as a
      // duplicate of the same open file: take it over.
      if (errno != EEXIST ||
          epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &interest) != 0) {
        return errno;
      }
    }
    generations[fd] = fresh;
    return 0;
  }

  // Called with |lock| held. Forgets the registrations of a closed |fd|.
  void ForgetDescriptor(int fd) {
    registrations.erase({fd, EVFILT_READ});
    registrations.erase({fd, EVFILT_WRITE});
    generations.erase(fd);
  }

  // Called with |lock| held. Returns 0 or an errno value.
  int ApplyDescriptorChange(const kevent64_s& change) {
    if (change.ident > INT_MAX)
      return EBADF;
    const int fd = static_cast<int>(change.ident);
    const Key key(change.ident, change.filter);
    if (change.flags & EV_DELETE) {
      if (!registrations.erase(key))
        return fcntl(fd, F_GETFD) < 0 ? EBADF : ENOENT;
      const int error = SyncDescriptor(fd, MaskOf(fd));
      if (error == EBADF || error == ENOENT) {
        // Closed, or the number reused: the registration had died with it.
        ForgetDescriptor(fd);
      }
      return error;
    }
    auto previous = registrations.find(key);
    const bool existed = previous != registrations.end();
    const Registration old = existed ? previous->second : Registration{};
    registrations[key] = {static_cast<uint16_t>(change.flags & EV_ONESHOT),
                          change.udata};
    int error = SyncDescriptor(fd, MaskOf(fd));
    if (error == ENOENT) {
      // The number was closed and reused for another file: its old
      // registrations died with it, as with a real kqueue.
      ForgetDescriptor(fd);
      registrations[key] = {static_cast<uint16_t>(change.flags & EV_ONESHOT),
                            change.udata};
      error = SyncDescriptor(fd, MaskOf(fd));
    }
    if (error == EBADF) {
      ForgetDescriptor(fd);
      return error;
    }
    if (error) {
      if (existed)
        registrations[key] = old;
      else
        registrations.erase(key);
      if (SyncDescriptor(fd, MaskOf(fd)) != 0)
        ForgetDescriptor(fd);
    }
    return error;
  }

  // Called with |lock| held. Returns 0 or an errno value. A port set's
  // descriptor only wakes epoll (edge-triggered); whether the set is ready
  // is asked of the set itself (CollectPortSets), so receiving a message
  // needs no system call to reset a level.
  int ApplyPortSetChange(const kevent64_s& change) {
    if (change.ident > UINT32_MAX)
      return EINVAL;
    const mach_port_name_t set = static_cast<mach_port_name_t>(change.ident);
    const int set_fd = mach_port_set_edge_fd(set);
    const Key key(change.ident, EVFILT_MACHPORT);
    if (change.flags & EV_DELETE) {
      if (!registrations.erase(key))
        return ENOENT;
      --port_set_count;
      // A destroyed set closed its descriptor, which left epoll with it.
      if (set_fd >= 0)
        epoll_ctl(epoll_fd, EPOLL_CTL_DEL, set_fd, nullptr);
      return 0;
    }
    if (set_fd < 0)
      return EINVAL;
    const Registration registration = {
        static_cast<uint16_t>(change.flags & EV_ONESHOT), change.udata};
    if (!registrations.count(key)) {
      epoll_event interest = {};
      interest.events = EPOLLIN | EPOLLET;
      interest.data.u64 = kMachPortTag | set;
      if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, set_fd, &interest) != 0)
        return errno;
      ++port_set_count;
    }
    registrations[key] = registration;
    return 0;
  }

  // Called with |lock| held. Returns 0 or an errno value.
  int ApplyChange(const kevent64_s& change) {
    if ((change.flags & ~kSupportedFlags) || change.fflags != 0)
      return EINVAL;
    const bool add = change.flags & EV_ADD;
    const bool remove = change.flags & EV_DELETE;
    if (add == remove)
      return EINVAL;
    switch (change.filter) {
      case EVFILT_READ:
      case EVFILT_WRITE:
        return ApplyDescriptorChange(change);
      case EVFILT_MACHPORT:
        return ApplyPortSetChange(change);
      default:
        return EINVAL;
    }
  }

  // Called with |lock| held. Stores an event for each registered port set
  // that has a queued message in |out| (room for |room|); returns how many.
  // With |waits|, each set without a message is entered in it as one this
  // call is about to sleep on (mach_port_set_begin_wait), so that the next
  // message wakes epoll.
  int CollectPortSets(kevent64_s* out, int room, PortSetWaits* waits) {
    if (port_set_count == 0)
      return 0;
    int stored = 0;
    for (auto it = registrations.begin();
         it != registrations.end() && stored < room;) {
      if (it->first.second != EVFILT_MACHPORT) {
        ++it;
        continue;
      }
      const mach_port_name_t set =
          static_cast<mach_port_name_t>(it->first.first);
      const mach_port_name_t member = waits ? mach_port_set_begin_wait(set)
                                            : mach_port_set_ready_member(set);
      if (member == MACH_PORT_NULL) {
        if (waits)
          waits->Add(set);
        ++it;
        continue;
      }
      EV_SET64(&out[stored++], set, EVFILT_MACHPORT, it->second.flags, 0,
               member, it->second.udata, 0, 0);
      if (it->second.flags & EV_ONESHOT) {
        const int set_fd = mach_port_set_edge_fd(set);
        if (set_fd >= 0)
          epoll_ctl(epoll_fd, EPOLL_CTL_DEL, set_fd, nullptr);
        it = registrations.erase(it);
        --port_set_count;
      } else {
        ++it;
      }
    }
    return stored;
  }

  // Called with |lock| held. Whether a descriptor is registered.
  bool HasDescriptors() const {
    return registrations.size() > static_cast<size_t>(port_set_count);
  }

  // Called with |lock| held. Stores the events that |ready|, a descriptor's
  // readiness, stands for in |out| (room for |room| more); returns how many.
  int Translate(const epoll_event& ready, kevent64_s* out, int room) {
    // A port set's edge: its readiness was collected from the set itself.
    if (ready.data.u64 & kMachPortTag)
      return 0;

    const int fd = static_cast<int>(ready.data.u64 & kDescriptorMask);
    auto generation = generations.find(fd);
    // An interest replaced since (the number was closed and watched again):
    // it stays disarmed.
    if (generation == generations.end() ||
        generation->second != (ready.data.u64 >> kGenerationShift)) {
      return 0;
    }
    const struct {
      int16_t filter;
      uint32_t mask;
    } kFilters[] = {{EVFILT_READ, kReadReady}, {EVFILT_WRITE, kWriteReady}};
    // The registrations reported; the one-shot ones among them end.
    std::map<Key, Registration>::iterator reported[2];
    int count = 0;
    uint32_t remaining = MaskOf(fd);
    for (const auto& filter : kFilters) {
      if (count == room || !(ready.events & filter.mask))
        continue;
      auto it = registrations.find({fd, filter.filter});
      if (it == registrations.end())
        continue;
      reported[count++] = it;
      if (it->second.flags & EV_ONESHOT) {
        remaining &= filter.filter == EVFILT_READ
                         ? ~uint32_t{EPOLLIN | EPOLLRDHUP}
                         : ~uint32_t{EPOLLOUT};
      }
    }
    // Armed again for the next report (or removed when nothing is left);
    // this fails when the number no longer names the watched file.
    if (SyncDescriptor(fd, remaining) != 0) {
      // Closed (a duplicate keeps the file open) or reused: the
      // registrations went with the descriptor.
      ForgetDescriptor(fd);
      return 0;
    }
    const uint16_t eof =
        (ready.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) ? EV_EOF : 0;
    for (int i = 0; i < count; ++i) {
      auto it = reported[i];
      EV_SET64(&out[i], fd, it->first.second,
               static_cast<uint16_t>(it->second.flags | eof), 0, 0,
               it->second.udata, 0, 0);
      if (it->second.flags & EV_ONESHOT)
        registrations.erase(it);
    }
    return count;
  }

  const int epoll_fd;
  std::mutex lock;
  std::map<Key, Registration> registrations;
  // The generation of each watched descriptor's epoll interest.
  std::unordered_map<int, uint64_t> generations;
  uint64_t last_generation = 0;
  int port_set_count = 0;  // Registrations with EVFILT_MACHPORT.
  // Calls asleep on a port set's word (mach_port_set_sleep); a change wakes
  // them, so that they look at the registrations again.
  int word_sleepers = 0;

  // Called with |lock| held. The port set of the only registration, when
  // the kqueue watches exactly one port set and nothing else.
  mach_port_name_t OnlyPortSet() const {
    if (port_set_count != 1 || HasDescriptors())
      return MACH_PORT_NULL;
    for (const auto& entry : registrations) {
      if (entry.first.second == EVFILT_MACHPORT)
        return static_cast<mach_port_name_t>(entry.first.first);
    }
    return MACH_PORT_NULL;
  }

  // Called with |lock| held. The registered port sets.
  void PortSets(std::vector<mach_port_name_t>* sets) const {
    for (const auto& entry : registrations) {
      if (entry.first.second == EVFILT_MACHPORT)
        sets->push_back(static_cast<mach_port_name_t>(entry.first.first));
    }
  }
};

// The kqueues of the process by descriptor. A kqueue closed with close()
// leaves its entry until kqueue() hands out the same number again.
//
// A thread remembers the last kqueue it looked up, valid while no kqueue was
// made since, so that a thread calling kevent64 on its own kqueue again and
// again (a message pump) takes no process-wide lock.
class Registry {
 public:
  static Registry& Get() {
    static Registry* const registry = new Registry();
    return *registry;
  }

  void Set(int fd, std::shared_ptr<KQueue> queue) {
    std::lock_guard<std::mutex> hold(lock_);
    queues_[fd] = std::move(queue);
    generation_.fetch_add(1, std::memory_order_release);
  }

  // The kqueue of |fd| or null; valid until this thread's next call.
  KQueue* Find(int fd) {
    struct LastFound {
      int fd = -1;
      uint64_t generation = 0;
      std::shared_ptr<KQueue> queue;  // Keeps it alive for this thread.
    };
    static thread_local LastFound last;
    const uint64_t generation = generation_.load(std::memory_order_acquire);
    if (last.fd == fd && last.generation == generation)
      return last.queue.get();
    std::lock_guard<std::mutex> hold(lock_);
    auto it = queues_.find(fd);
    last.fd = fd;
    last.generation = generation;
    last.queue = it == queues_.end() ? nullptr : it->second;
    return last.queue.get();
  }

 private:
  std::mutex lock_;
  std::unordered_map<int, std::shared_ptr<KQueue>> queues_;
  // Counts the kqueues made.
  std::atomic<uint64_t> generation_{0};
};

// Milliseconds for epoll_wait until |deadline|, rounded up so that a wait
// never ends before it; -1 waits without limit.
int MillisecondsUntil(bool has_deadline, Clock::time_point deadline) {
  if (!has_deadline)
    return -1;
  auto remaining = deadline - Clock::now();
  if (remaining <= Clock::duration::zero())
    return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace

extern "C" {

int kqueue(void) {
  int fd = epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0)
    return -1;
  Registry::Get().Set(fd, std::make_shared<KQueue>(fd));
  return fd;
}

int kevent64(int kq,
             const struct kevent64_s* changelist,
             int nchanges,
             struct kevent64_s* eventlist,
             int nevents,
             unsigned int flags,
             const struct timespec* timeout) {
  KQueue* queue = Registry::Get().Find(kq);
  // A wait alone is checked by epoll_wait itself (which fails on a closed
  // descriptor), so that the pump's frequent waits make one system call.
  if (!queue || (nchanges > 0 && fcntl(kq, F_GETFD) < 0)) {
    errno = EBADF;
    return -1;
  }
  if ((flags & ~unsigned{KEVENT_FLAG_IMMEDIATE}) || nchanges < 0 ||
      nevents < 0 || (nchanges > 0 && !changelist) ||
      (nevents > 0 && !eventlist) ||
      (timeout && (timeout->tv_sec < 0 || timeout->tv_nsec < 0 ||
                   timeout->tv_nsec >= 1000000000))) {
    errno = EINVAL;
    return -1;
  }

  int errors = 0;
  // Sets a sleeping call waits on: woken once the changes are made.
  std::vector<mach_port_name_t> interrupted;
  {
    std::lock_guard<std::mutex> hold(queue->lock);
    if (nchanges > 0 && queue->word_sleepers > 0)
      queue->PortSets(&interrupted);
    for (int i = 0; i < nchanges; ++i) {
      int error = queue->ApplyChange(changelist[i]);
      if (!error)
        continue;
      if (errors == nevents) {
        // The changes made so far stand: a sleeping call looks at them.
        for (mach_port_name_t set : interrupted)
          mach_port_set_interrupt_sleep(set);
        errno = error;
        return -1;
      }
      kevent64_s& report = eventlist[errors++];
      report = changelist[i];
      report.flags = EV_ERROR;
      report.data = error;
    }
  }
  for (mach_port_name_t set : interrupted)
    mach_port_set_interrupt_sleep(set);
  if (errors > 0 || nevents == 0)
    return errors;

  const bool immediate = flags & KEVENT_FLAG_IMMEDIATE;
  const bool has_deadline = immediate || timeout;
  Clock::time_point deadline;
  if (timeout && !immediate) {
    deadline = Clock::now();
    // Far-future time-outs saturate instead of overflowing the clock.
    constexpr int64_t kMaxSeconds = int64_t{100} * 365 * 24 * 3600;
    if (timeout->tv_sec > kMaxSeconds) {
      deadline += std::chrono::seconds(kMaxSeconds);
    } else {
      deadline += std::chrono::seconds(timeout->tv_sec) +
                  std::chrono::nanoseconds(timeout->tv_nsec);
    }
  }
  epoll_event ready[kMaxReadyPerWait];
  bool may_spin = !immediate;
  for (;;) {
    int wait_ms = immediate ? 0 : MillisecondsUntil(has_deadline, deadline);
    // Read only while a spin may follow: the count sums every shard of the
    // port name space, a cache miss each for a thread that just woke.
    const uint64_t messages_sent = may_spin ? mach_port_messages_sent() : 0;
    PortSetWaits waits;
    int stored;
    bool has_descriptors;
    int port_sets;
    // A wait on one port set alone sleeps on the set's word, not in epoll.
    mach_port_name_t sleep_set = MACH_PORT_NULL;
    uint32_t sleep_token = 0;
    {
      std::lock_guard<std::mutex> hold(queue->lock);
      has_descriptors = queue->HasDescriptors();
      port_sets = queue->port_set_count;
      // Only a wait on port sets alone spins first: a descriptor can be
      // watched only from inside epoll.
      may_spin = may_spin && wait_ms != 0 && !has_descriptors && port_sets;
      const mach_port_name_t only_set =
          wait_ms != 0 && !may_spin ? queue->OnlyPortSet() : MACH_PORT_NULL;
      if (only_set != MACH_PORT_NULL) {
        stored = queue->CollectPortSets(eventlist, nevents, nullptr);
        if (stored == 0 && mach_port_set_begin_sleep(
                               only_set, &sleep_token) == MACH_PORT_NULL) {
          sleep_set = only_set;
          ++queue->word_sleepers;
        }
      } else {
        stored = queue->CollectPortSets(
            eventlist, nevents, wait_ms != 0 && !may_spin ? &waits : nullptr);
      }
    }
    if (sleep_set != MACH_PORT_NULL) {
      struct timespec limit;
      if (wait_ms >= 0) {
        limit.tv_sec = wait_ms / 1000;
        limit.tv_nsec = static_cast<long>(wait_ms % 1000) * 1000000;
      }
      const int slept =
          mach_port_set_sleep(sleep_set, sleep_token,
                              wait_ms >= 0 ? &limit : nullptr);
      const int sleep_error = errno;
      mach_port_set_end_sleep(sleep_set);
      {
        std::lock_guard<std::mutex> hold(queue->lock);
        --queue->word_sleepers;
      }
      if (slept < 0) {
        errno = sleep_error;
        return -1;
      }
      // A message, a change, the time-out or a spurious wake-up: look again.
      continue;
    }
    if (stored == 0 && wait_ms != 0 && !may_spin && !has_descriptors &&
        port_sets == 1) {
      // A message came between the look and the sleep: look again.
      continue;
    }
    if (stored > 0) {
      waits.EndAll();
      wait_ms = 0;
    } else if (may_spin) {
      may_spin = false;
      const Clock::time_point spin_end = Clock::now() + kSpinBeforeSleep;
      while (mach_port_messages_sent() == messages_sent &&
             Clock::now() < spin_end) {
        CpuRelax();
      }
      // Look again, then sleep if nothing came for these sets.
      continue;
    }
    // Nothing but port sets, and no sleep: their state is known already.
    if (wait_ms == 0 && !has_descriptors)
      return stored;
    if (stored == nevents)
      return stored;
    // Room for each port set's edge besides the descriptor events.
    const int capacity =
        std::min(nevents - stored + port_sets, kMaxReadyPerWait);
    int count = epoll_wait(queue->epoll_fd, ready, capacity, wait_ms);
    if (count < 0) {
      if (errno == EINVAL)
        errno = EBADF;  // |kq| was closed and its number reused.
      return -1;
    }
    {
      std::lock_guard<std::mutex> hold(queue->lock);
      for (int i = 0; i < count && stored < nevents; ++i)
        stored +=
            queue->Translate(ready[i], eventlist + stored, nevents - stored);
    }
    // A port set's edge, or readiness that went stale (a registration just
    // deleted), looks again before sleeping on.
    if (stored > 0 || wait_ms == 0)
      return stored;
  }
}

}  // extern "C"
