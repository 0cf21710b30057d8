#include "platform/core_foundation/cf_run_loop.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <limits.h>
#include <linux/futex.h>
#include <math.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/internal/spin.h"

namespace {

using platform_internal::CpuRelax;
using platform_internal::kSpinBeforeSleep;

// Waits longer than this many seconds are waits without limit, so that huge
// dates (distant futures, "never" timers) do not overflow the clock.
constexpr double kForever = 1e9;

const char kCommonModesName[] = "kCFRunLoopCommonModes";

[[noreturn]] void Fail(const char* function, const char* what) {
  fprintf(stderr, "%s: %s\n", function, what);
  fflush(stderr);
  abort();
}

// Seconds on the monotonic clock, which the loops sleep and time out on.
double MonotonicNow() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) +
         static_cast<double>(now.tv_nsec) / 1e9;
}

// Sleeps while |*word| holds |expected|, at most |seconds| (infinity: no
// limit); returns early on a wake-up of |word| (or a signal).
void FutexWait(std::atomic<uint32_t>* word, uint32_t expected, double seconds) {
  struct timespec timeout;
  struct timespec* limit = nullptr;
  if (seconds <= kForever) {
    const double whole = floor(seconds);
    timeout.tv_sec = static_cast<time_t>(whole);
    timeout.tv_nsec = static_cast<long>((seconds - whole) * 1e9);
    limit = &timeout;
  }
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE,
          expected, limit, nullptr, 0);
}

void FutexWakeAll(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE,
          INT_MAX, nullptr, nullptr, 0);
}

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "a futex word is a plain 32-bit integer");

// The monotonic time at which |fire_date| (wall clock) comes, as seen now.
// Dates beyond kForever from now (distant futures) are never due.
double DeadlineFor(CFAbsoluteTime fire_date) {
  const double delay = fire_date - CFAbsoluteTimeGetCurrent();
  if (delay > kForever)
    return std::numeric_limits<double>::infinity();
  return MonotonicNow() + delay;
}

// Guards the table of mode names. Each run loop and each timer has a lock
// of its own (a loop's is taken before its timers'); none is held while a
// callback runs.
std::mutex& ModeNamesLock() {
  static std::mutex* const lock = new std::mutex();
  return *lock;
}

// A mode is the index of its name among the names seen so far, so that a
// pass of a loop compares numbers, not texts. The first two are the
// common-modes pseudo-mode and the default mode.
using ModeId = size_t;
constexpr ModeId kCommonModesId = 0;
constexpr ModeId kDefaultModeId = 1;

ModeId InternModeLocked(CFRunLoopMode mode) {
  static std::vector<std::string>* const names =
      new std::vector<std::string>{kCommonModesName, "kCFRunLoopDefaultMode"};
  if (!mode)
    Fail("CFRunLoop", "NULL mode");
  const CFIndex length = CFStringGetLength(mode);
  CFIndex bytes = 0;
  CFStringGetBytes(mode, CFRangeMake(0, length), kCFStringEncodingUTF8, '?',
                   false, nullptr, 0, &bytes);
  // Looking up a name of usual length allocates nothing.
  char small[128];
  std::string large;
  char* name = small;
  if (bytes > static_cast<CFIndex>(sizeof(small))) {
    large.resize(static_cast<size_t>(bytes));
    name = &large[0];
  }
  CFStringGetBytes(mode, CFRangeMake(0, length), kCFStringEncodingUTF8, '?',
                   false, reinterpret_cast<UInt8*>(name), bytes, nullptr);
  const size_t size = static_cast<size_t>(bytes);
  for (ModeId id = 0; id < names->size(); ++id) {
    const std::string& known = (*names)[id];
    if (known.size() == size && memcmp(known.data(), name, size) == 0)
      return id;
  }
  names->emplace_back(name, size);
  return names->size() - 1;
}

// The id of |mode|. A thread remembers the last mode it asked for (holding
// a reference, so that the address cannot name another string meanwhile):
// a loop that runs one mode pass after pass takes no process-wide lock.
ModeId InternMode(CFRunLoopMode mode) {
  struct LastMode {
    ~LastMode() {
      if (mode)
        CFRelease(mode);
    }
    CFTypeRef mode = nullptr;
    ModeId id = 0;
  };
  static thread_local LastMode last;
  if (mode && last.mode == mode)
    return last.id;
  ModeId id;
  {
    std::lock_guard<std::mutex> hold(ModeNamesLock());
    id = InternModeLocked(mode);
  }
  CFTypeRef previous = last.mode;
  last.mode = CFRetain(mode);
  last.id = id;
  if (previous)
    CFRelease(previous);
  return id;
}

}  // namespace

const CFRunLoopMode kCFRunLoopDefaultMode = CFSTR("kCFRunLoopDefaultMode");
const CFRunLoopMode kCFRunLoopCommonModes = CFSTR("kCFRunLoopCommonModes");

// Every run-loop object: an atomic reference count and a virtual destructor.
struct CFRunLoopObject {
  virtual ~CFRunLoopObject() = default;
  std::atomic<CFIndex> references{1};
};

namespace {

template <typename T>
T* Retain(T* object, const char* function) {
  if (!object)
    Fail(function, "NULL argument");
  object->references.fetch_add(1, std::memory_order_relaxed);
  return object;
}

void Release(CFRunLoopObject* object, const char* function) {
  if (!object)
    Fail(function, "NULL argument");
  if (object->references.fetch_sub(1, std::memory_order_acq_rel) == 1)
    delete object;
}

// A counted snapshot of some of a loop's items, released when it goes.
// Short lists stay on the stack, so that a pass of a loop allocates nothing.
template <typename T>
class ItemList {
 public:
  ItemList() = default;
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  ~ItemList() {
    for (size_t i = 0; i < size_; ++i)
      Release(data_[i], "CFRunLoop");
  }

  T** begin() { return data_; }
  T** end() { return data_ + size_; }
  bool contains(T* item) const {
    return std::find(data_, data_ + size_, item) != data_ + size_;
  }

  // Takes a reference to |item|.
  void push_back(T* item) {
    if (size_ == capacity_) {
      std::unique_ptr<T*[]> larger(new T*[capacity_ * 2]);
      std::copy(data_, data_ + size_, larger.get());
      heap_ = std::move(larger);
      data_ = heap_.get();
      capacity_ *= 2;
    }
    data_[size_++] = Retain(item, "CFRunLoop");
  }

  // By ascending order, keeping the insertion order among equals (an
  // insertion sort: the lists are short, and std::stable_sort allocates).
  void SortByOrder() {
    for (size_t i = 1; i < size_; ++i) {
      T* item = data_[i];
      size_t j = i;
      for (; j > 0 && data_[j - 1]->order > item->order; --j)
        data_[j] = data_[j - 1];
      data_[j] = item;
    }
  }

 private:
  static constexpr size_t kInline = 16;
  T* inline_[kInline];
  std::unique_ptr<T*[]> heap_;
  T** data_ = inline_;
  size_t size_ = 0;
  size_t capacity_ = kInline;
};

// The |info| of a context with its release callback.
struct Info {
  void Init(void* value,
            const void* (*retain)(const void*),
            void (*release_callback)(const void*)) {
    info = retain ? const_cast<void*>(retain(value)) : value;
    release = release_callback;
  }
  ~Info() {
    if (release)
      release(info);
  }
  void* info = nullptr;
  void (*release)(const void*) = nullptr;
};

}  // namespace

struct __CFRunLoopSource : CFRunLoopObject {
  CFIndex order = 0;
  void (*perform)(void*) = nullptr;
  Info info;
  std::atomic<bool> signalled{false};
};

struct __CFRunLoopObserver : CFRunLoopObject {
  CFOptionFlags activities = 0;
  bool repeats = false;
  CFIndex order = 0;
  CFRunLoopObserverCallBack callout = nullptr;
  Info info;
  std::atomic<bool> valid{true};
};

struct __CFRunLoopTimer : CFRunLoopObject {
  CFIndex order = 0;
  CFTimeInterval interval = 0;
  CFRunLoopTimerCallBack callout = nullptr;
  Info info;
  // Guards the fields below; taken after the lock of the timer's loop.
  std::mutex lock;
  CFAbsoluteTime fire_date = 0;
  // When the timer is due on the monotonic clock (MonotonicNow), computed
  // when the fire date is set, so that a step of the wall clock afterwards
  // neither delays nor hastens it.
  double deadline = 0;
  CFTimeInterval tolerance = 0;
  // Written under |lock|; read without it.
  std::atomic<bool> valid{true};
  __CFRunLoop* run_loop = nullptr;  // The loop it was added to; not counted.
};

struct __CFRunLoop : CFRunLoopObject {
  // One item added to one mode (or to the common modes).
  template <typename T>
  struct Entry {
    ModeId mode;
    T* item;  // Counted.
  };

  ~__CFRunLoop() override {
    for (auto& entry : sources)
      Release(entry.item, "~CFRunLoop");
    for (auto& entry : observers)
      Release(entry.item, "~CFRunLoop");
    for (auto& entry : timers) {
      {
        std::lock_guard<std::mutex> hold(entry.item->lock);
        entry.item->run_loop = nullptr;
      }
      Release(entry.item, "~CFRunLoop");
    }
  }

  // Called with |lock| held.
  bool InMode(ModeId entry_mode, ModeId mode) const {
    return entry_mode == mode ||
           (entry_mode == kCommonModesId &&
            std::find(common_modes.begin(), common_modes.end(), mode) !=
                common_modes.end());
  }

  // Called with |lock| held. Adds the distinct items of |entries| in |mode|
  // that satisfy |wanted| to |items|, by ascending order.
  template <typename T, typename Predicate>
  void ItemsIn(const std::vector<Entry<T>>& entries,
               ModeId mode,
               ItemList<T>* items,
               Predicate wanted) const {
    for (const Entry<T>& entry : entries) {
      if (InMode(entry.mode, mode) && wanted(entry.item) &&
          !items->contains(entry.item)) {
        items->push_back(entry.item);
      }
    }
    items->SortByOrder();
  }

  // Called with |lock| held.
  template <typename T>
  bool Contains(const std::vector<Entry<T>>& entries,
                T* item,
                ModeId mode) const {
    for (const Entry<T>& entry : entries) {
      if (entry.item == item && InMode(entry.mode, mode))
        return true;
    }
    return false;
  }

  // Called with |lock| held.
  template <typename T>
  void Add(std::vector<Entry<T>>* entries, T* item, CFRunLoopMode mode) {
    const ModeId id = InternMode(mode);
    for (const Entry<T>& entry : *entries) {
      if (entry.item == item && entry.mode == id)
        return;
    }
    entries->push_back({id, Retain(item, "CFRunLoopAdd")});
    ItemsChanged();
  }

  // Called with |lock| held. Returns the item to release, or null.
  template <typename T>
  T* Remove(std::vector<Entry<T>>* entries, T* item, CFRunLoopMode mode) {
    const ModeId id = InternMode(mode);
    for (auto it = entries->begin(); it != entries->end(); ++it) {
      if (it->item == item && it->mode == id) {
        entries->erase(it);
        ItemsChanged();
        return item;
      }
    }
    return nullptr;
  }

  // Called with |lock| held.
  bool HasTimer(__CFRunLoopTimer* timer) const {
    for (const auto& entry : timers) {
      if (entry.item == timer)
        return true;
    }
    return false;
  }

  // Called with |lock| held. Sources and timers keep a mode alive;
  // observers do not.
  bool ModeIsEmpty(ModeId mode) const {
    for (const auto& entry : sources) {
      if (InMode(entry.mode, mode))
        return false;
    }
    for (const auto& entry : timers) {
      if (InMode(entry.mode, mode) && entry.item->valid)
        return false;
    }
    return true;
  }

  // Called with |lock| held. The earliest time any timer of |mode| must
  // fire by, or infinity.
  double TimerDeadline(ModeId mode) const {
    double deadline = std::numeric_limits<double>::infinity();
    for (const auto& entry : timers) {
      if (InMode(entry.mode, mode) && entry.item->valid) {
        std::lock_guard<std::mutex> hold(entry.item->lock);
        deadline =
            std::min(deadline, entry.item->deadline + entry.item->tolerance);
      }
    }
    return deadline;
  }

  // Called with |lock| held.
  bool AnySignalled(ModeId mode) const {
    for (const auto& entry : sources) {
      if (InMode(entry.mode, mode) && entry.item->signalled.load())
        return true;
    }
    return false;
  }

  // Guards the fields below. Each loop has its own, so busy loops on many
  // threads do not contend.
  std::mutex lock;
  std::vector<Entry<__CFRunLoopSource>> sources;
  std::vector<Entry<__CFRunLoopObserver>> observers;
  std::vector<Entry<__CFRunLoopTimer>> timers;
  std::vector<ModeId> common_modes = {kDefaultModeId};
  bool wake_pending = false;
  // Written under |lock|; a pass reads it without.
  std::atomic<bool> stopped{false};
  // Counts the changes to the items of the loop (added, removed,
  // invalidated, their modes, the common modes, timer dates); changed under
  // |lock|. A pass that finds it unchanged knows that what it looked up
  // under the lock still holds, and skips the lock.
  std::atomic<uint64_t> items_version{0};
  // What the thread running the loop last found out, at |items_version|
  // |known_version| and in |known_mode|: the earliest deadline of the
  // mode's timers, and that the mode had a source or a timer.
  uint64_t known_version = ~uint64_t{0};
  ModeId known_mode = 0;
  double known_timer_deadline = 0;
  bool known_not_empty = false;
  // The activities some observer of any mode watches, so that a pass skips
  // the stages nobody observes. Written under |lock|.
  std::atomic<CFOptionFlags> observed_activities{0};
  // Counts every change a sleeping loop must look at (wake-ups, stops,
  // timers and modes); changed under |lock|. A loop that watches for one
  // before it sleeps reads it without the lock, and a sleeping loop waits
  // on it as a futex word: the waker releases the lock before it wakes the
  // sleeper, which so takes the lock again without contention.
  std::atomic<uint32_t> wake_ups{0};
  // Loops of this thread (nested runs) asleep on |wake_ups|.
  std::atomic<int> sleepers{0};

  // The sources and the observers of |snapshot_mode| at |snapshot_version|
  // (each list by ascending order; not counted), which the thread running
  // the loop copies without the lock while the items stay as they were.
  // Read and written by that thread only.
  uint64_t snapshot_version = ~uint64_t{0};
  ModeId snapshot_mode = 0;
  std::vector<__CFRunLoopSource*> snapshot_sources;
  std::vector<__CFRunLoopObserver*> snapshot_observers;
  // Set while that thread counts the items of the snapshot. A thread that
  // changed the items waits for it to clear before it drops the loop's
  // reference to one: either the copier sees the new version (and takes
  // the lock), or the dropper sees the flag (and the copier's references
  // are taken before the loop's goes).
  std::atomic<bool> snapshot_in_use{false};

  // Called with |lock| held, after a change Wait must see.
  void CountChange() { wake_ups.fetch_add(1, std::memory_order_release); }
  // Called with |lock| held, after a change of the items.
  void ItemsChanged() {
    items_version.fetch_add(1, std::memory_order_seq_cst);
  }
  // Called without the lock, after ItemsChanged and before the loop's
  // reference to a removed item goes. The wait lasts a few reference
  // counts at most.
  void WaitForSnapshotCopy() const {
    while (snapshot_in_use.load(std::memory_order_seq_cst))
      CpuRelax();
  }
  // Called by the thread running the loop, with |lock| held: the snapshot
  // of |mode| at the current version.
  void TakeSnapshot(ModeId mode) {
    const uint64_t version = items_version.load(std::memory_order_relaxed);
    if (snapshot_version == version && snapshot_mode == mode)
      return;
    snapshot_version = version;
    snapshot_mode = mode;
    SnapshotOf(sources, mode, &snapshot_sources);
    SnapshotOf(observers, mode, &snapshot_observers);
  }
  // Called with |lock| held: the distinct items of |entries| in |mode|, by
  // ascending order, keeping the insertion order among equals.
  template <typename T>
  void SnapshotOf(const std::vector<Entry<T>>& entries,
                  ModeId mode,
                  std::vector<T*>* items) const {
    items->clear();
    for (const Entry<T>& entry : entries) {
      if (InMode(entry.mode, mode) &&
          std::find(items->begin(), items->end(), entry.item) ==
              items->end()) {
        items->push_back(entry.item);
      }
    }
    std::stable_sort(items->begin(), items->end(), [](T* a, T* b) {
      return a->order < b->order;
    });
  }
  // Called by the thread running the loop, with |lock| held: forgets what
  // it knew unless it is about |mode| at |version|.
  void Know(ModeId mode, uint64_t version) {
    if (known_version == version && known_mode == mode)
      return;
    known_version = version;
    known_mode = mode;
    known_not_empty = !ModeIsEmpty(mode);
    known_timer_deadline = std::numeric_limits<double>::infinity();
    for (const auto& entry : timers) {
      if (InMode(entry.mode, mode) && entry.item->valid) {
        std::lock_guard<std::mutex> hold(entry.item->lock);
        known_timer_deadline =
            std::min(known_timer_deadline, entry.item->deadline);
      }
    }
  }
  // Called without the lock, after CountChange.
  void WakeSleepers() {
    if (sleepers.load(std::memory_order_seq_cst) != 0)
      FutexWakeAll(&wake_ups);
  }
  // Called with |lock| held.
  void UpdateObservedActivities() {
    CFOptionFlags activities = 0;
    for (const auto& entry : observers)
      activities |= entry.item->activities;
    observed_activities.store(activities, std::memory_order_relaxed);
  }
};

namespace {

// Removes |timer| or |observer| from every mode of its loop; called with the
// loop's lock held (and, for a timer, its own). Returns the references to
// drop once the locks are released.
std::vector<CFRunLoopObject*> Invalidate(__CFRunLoop* rl,
                                         __CFRunLoopObserver* observer) {
  observer->valid = false;
  rl->ItemsChanged();
  std::vector<CFRunLoopObject*> dropped;
  auto& entries = rl->observers;
  for (auto it = entries.begin(); it != entries.end();) {
    if (it->item == observer) {
      dropped.push_back(it->item);
      it = entries.erase(it);
    } else {
      ++it;
    }
  }
  rl->UpdateObservedActivities();
  return dropped;
}

std::vector<CFRunLoopObject*> Invalidate(__CFRunLoopTimer* timer) {
  timer->valid = false;
  std::vector<CFRunLoopObject*> dropped;
  __CFRunLoop* rl = timer->run_loop;
  if (!rl)
    return dropped;
  rl->ItemsChanged();
  auto& entries = rl->timers;
  for (auto it = entries.begin(); it != entries.end();) {
    if (it->item == timer) {
      dropped.push_back(it->item);
      it = entries.erase(it);
    } else {
      ++it;
    }
  }
  timer->run_loop = nullptr;
  return dropped;
}

void DropAll(const std::vector<CFRunLoopObject*>& dropped) {
  for (CFRunLoopObject* object : dropped)
    Release(object, "CFRunLoop");
}

// Adds the items of |snapshot| that satisfy |wanted| to |items| (counted),
// and sets *version to the version they are of. Called by the thread
// running |rl|: without the lock while the snapshot is of |mode| and the
// items are as they were, otherwise under the lock, taking a new snapshot.
template <typename T, typename Predicate>
void CopySnapshot(__CFRunLoop* rl,
                  ModeId mode,
                  const std::vector<T*>& snapshot,
                  ItemList<T>* items,
                  uint64_t* version,
                  Predicate wanted) {
  rl->snapshot_in_use.store(true, std::memory_order_seq_cst);
  const uint64_t current = rl->items_version.load(std::memory_order_seq_cst);
  if (current == rl->snapshot_version && rl->snapshot_mode == mode) {
    for (T* item : snapshot) {
      if (wanted(item))
        items->push_back(item);
    }
    rl->snapshot_in_use.store(false, std::memory_order_release);
    *version = current;
    return;
  }
  rl->snapshot_in_use.store(false, std::memory_order_release);
  std::lock_guard<std::mutex> hold(rl->lock);
  rl->TakeSnapshot(mode);
  for (T* item : snapshot) {
    if (wanted(item))
      items->push_back(item);
  }
  *version = rl->snapshot_version;
}

void NotifyObservers(__CFRunLoop* rl, ModeId mode, CFRunLoopActivity activity) {
  // Most stages of a pass have no observer: they cost no lock.
  if (!(rl->observed_activities.load(std::memory_order_relaxed) & activity))
    return;
  ItemList<__CFRunLoopObserver> observers;
  uint64_t version;
  CopySnapshot(rl, mode, rl->snapshot_observers, &observers, &version,
               [activity](__CFRunLoopObserver* observer) {
                 return (observer->activities & activity) != 0;
               });
  for (__CFRunLoopObserver* observer : observers) {
    // Nothing changed since the look-up: still there, still valid.
    if (observer->repeats &&
        rl->items_version.load(std::memory_order_acquire) == version) {
      observer->callout(observer, activity, observer->info.info);
      continue;
    }
    std::vector<CFRunLoopObject*> dropped;
    {
      std::lock_guard<std::mutex> hold(rl->lock);
      // An earlier callback may have removed it.
      if (!observer->valid || !rl->Contains(rl->observers, observer, mode))
        continue;
      if (!observer->repeats)
        dropped = Invalidate(rl, observer);
    }
    observer->callout(observer, activity, observer->info.info);
    DropAll(dropped);
  }
}

// Runs the signalled sources of |mode|; returns whether any ran.
bool PerformSources(__CFRunLoop* rl, ModeId mode, bool just_one) {
  ItemList<__CFRunLoopSource> sources;
  uint64_t version;
  CopySnapshot(rl, mode, rl->snapshot_sources, &sources, &version,
               [](__CFRunLoopSource*) { return true; });
  bool handled = false;
  for (__CFRunLoopSource* source : sources) {
    if (handled && just_one)
      break;
    // An unsignalled source needs no lock; a signal that comes meanwhile is
    // seen by the next pass.
    if (!source->signalled.load())
      continue;
    // Removed by an earlier perform? Only a change of the items can say so.
    if (rl->items_version.load(std::memory_order_acquire) != version) {
      std::lock_guard<std::mutex> hold(rl->lock);
      if (!rl->Contains(rl->sources, source, mode))
        continue;
    }
    if (!source->signalled.exchange(false))
      continue;
    handled = true;
    if (source->perform)
      source->perform(source->info.info);
  }
  return handled;
}

// Fires the timers of |mode| whose fire date has passed.
void FireTimers(__CFRunLoop* rl, ModeId mode) {
  ItemList<__CFRunLoopTimer> timers;
  {
    // A mode whose timers are all far off (or that has none) needs neither
    // the clock nor the lock while its items stay as they were.
    const uint64_t version = rl->items_version.load(std::memory_order_acquire);
    if (rl->known_version != version || rl->known_mode != mode) {
      std::lock_guard<std::mutex> hold(rl->lock);
      rl->Know(mode, rl->items_version.load(std::memory_order_relaxed));
    }
    if (rl->known_timer_deadline == std::numeric_limits<double>::infinity())
      return;
    // Only the timers due now: a pass woken for a source touches none.
    const double now = MonotonicNow();
    std::lock_guard<std::mutex> hold(rl->lock);
    rl->ItemsIn(rl->timers, mode, &timers, [now](__CFRunLoopTimer* timer) {
      std::lock_guard<std::mutex> hold_timer(timer->lock);
      return timer->valid && timer->deadline <= now;
    });
  }
  for (__CFRunLoopTimer* timer : timers) {
    CFAbsoluteTime fired_date;
    double fired_deadline;
    {
      std::lock_guard<std::mutex> hold(rl->lock);
      std::lock_guard<std::mutex> hold_timer(timer->lock);
      if (!timer->valid || !rl->Contains(rl->timers, timer, mode) ||
          timer->deadline > MonotonicNow()) {
        continue;
      }
      fired_date = timer->fire_date;
      fired_deadline = timer->deadline;
    }
    timer->callout(timer, timer->info.info);
    std::vector<CFRunLoopObject*> dropped;
    {
      std::lock_guard<std::mutex> hold(rl->lock);
      std::lock_guard<std::mutex> hold_timer(timer->lock);
      // A callout that set a new fire date (or removed the timer, or moved
      // it to another loop) decides.
      if (timer->valid && timer->fire_date == fired_date &&
          timer->run_loop == rl) {
        if (timer->interval > 0) {
          // The next fire date after now, skipping the missed ones.
          const double now = MonotonicNow();
          double periods = 1;
          if (fired_deadline + timer->interval <= now)
            periods = floor((now - fired_deadline) / timer->interval) + 1;
          timer->fire_date = fired_date + periods * timer->interval;
          timer->deadline = fired_deadline + periods * timer->interval;
        } else {
          dropped = Invalidate(timer);
        }
      }
    }
    DropAll(dropped);
  }
}

// Sleeps until |rl| is woken, stopped, has a signalled source in |mode|, or
// the earliest of |limit| and its timers' deadlines passes.
void Wait(__CFRunLoop* rl, ModeId mode, double limit) {
  std::unique_lock<std::mutex> hold(rl->lock);
  bool spun = false;
  while (!rl->wake_pending && !rl->stopped && !rl->AnySignalled(mode)) {
    double deadline = std::min(limit, rl->TimerDeadline(mode));
    double remaining = deadline - MonotonicNow();
    if (remaining <= 0)
      break;
    const uint32_t wake_ups = rl->wake_ups.load(std::memory_order_acquire);
    if (!spun) {
      spun = true;
      hold.unlock();
      const auto spin_end = std::chrono::steady_clock::now() + kSpinBeforeSleep;
      while (rl->wake_ups.load(std::memory_order_acquire) == wake_ups &&
             std::chrono::steady_clock::now() < spin_end) {
        CpuRelax();
      }
      hold.lock();
      continue;
    }
    // A change counted after the read above (all are counted under the
    // lock) makes the futex wait return at once, or wakes it: its waker
    // sees this sleeper, counted before the lock was released.
    rl->sleepers.fetch_add(1, std::memory_order_seq_cst);
    hold.unlock();
    FutexWait(&rl->wake_ups, wake_ups, remaining);
    rl->sleepers.fetch_sub(1, std::memory_order_relaxed);
    hold.lock();
  }
  rl->wake_pending = false;
}

// Takes a reference to |object| unless its last one is already gone (it is
// being destroyed).
bool TryRetain(CFRunLoopObject* object) {
  CFIndex references = object->references.load(std::memory_order_relaxed);
  while (references > 0) {
    if (object->references.compare_exchange_weak(references, references + 1,
                                                 std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

// Wakes the sleeping loop of |timer|, if any, so that it looks at its timers
// again. Called with no lock held. Notified under the loop's lock, which a
// loop holds from reading its timers until it sleeps, so no change is
// missed; the loop is kept alive meanwhile unless it is being destroyed
// (then nobody sleeps in it).
void TimersChanged(__CFRunLoopTimer* timer) {
  __CFRunLoop* rl;
  {
    std::lock_guard<std::mutex> hold(timer->lock);
    rl = timer->run_loop;
    if (!rl || !TryRetain(rl))
      return;
  }
  {
    std::lock_guard<std::mutex> hold(rl->lock);
    rl->ItemsChanged();
    rl->CountChange();
  }
  rl->WakeSleepers();
  Release(rl, "CFRunLoop");
}

struct CurrentLoop {
  ~CurrentLoop() {
    if (loop)
      Release(loop, "CFRunLoop thread exit");
  }
  __CFRunLoop* loop = nullptr;
};

}  // namespace

CFRunLoopRef CFRunLoopGetCurrent(void) {
  static thread_local CurrentLoop current;
  if (!current.loop)
    current.loop = new __CFRunLoop();
  return current.loop;
}

CFRunLoopRunResult CFRunLoopRunInMode(CFRunLoopMode mode_ref,
                                      CFTimeInterval seconds,
                                      Boolean returnAfterSourceHandled) {
  __CFRunLoop* rl = CFRunLoopGetCurrent();
  const double start = MonotonicNow();
  const double limit = seconds > kForever
                           ? std::numeric_limits<double>::infinity()
                           : start + seconds;
  const ModeId mode = InternMode(mode_ref);
  {
    std::lock_guard<std::mutex> hold(rl->lock);
    if (rl->ModeIsEmpty(mode))
      return kCFRunLoopRunFinished;
  }
  NotifyObservers(rl, mode, kCFRunLoopEntry);
  CFRunLoopRunResult result;
  for (;;) {
    NotifyObservers(rl, mode, kCFRunLoopBeforeTimers);
    NotifyObservers(rl, mode, kCFRunLoopBeforeSources);
    bool handled = PerformSources(rl, mode, returnAfterSourceHandled);
    if (!handled && seconds > 0) {
      NotifyObservers(rl, mode, kCFRunLoopBeforeWaiting);
      Wait(rl, mode, limit);
      NotifyObservers(rl, mode, kCFRunLoopAfterWaiting);
    }
    FireTimers(rl, mode);

    if (handled && returnAfterSourceHandled) {
      result = kCFRunLoopRunHandledSource;
      break;
    }
    if (seconds <= 0 ||
        (limit != std::numeric_limits<double>::infinity() &&
         MonotonicNow() >= limit)) {
      result = kCFRunLoopRunTimedOut;
      break;
    }
    // Not stopped, and the items as they were when the mode last had some:
    // another pass, without the lock.
    if (!rl->stopped.load(std::memory_order_acquire) &&
        rl->known_mode == mode && rl->known_not_empty &&
        rl->known_version ==
            rl->items_version.load(std::memory_order_acquire)) {
      continue;
    }
    std::lock_guard<std::mutex> hold(rl->lock);
    if (rl->stopped) {
      rl->stopped = false;
      result = kCFRunLoopRunStopped;
      break;
    }
    rl->Know(mode, rl->items_version.load(std::memory_order_relaxed));
    if (!rl->known_not_empty) {
      result = kCFRunLoopRunFinished;
      break;
    }
  }
  NotifyObservers(rl, mode, kCFRunLoopExit);
  return result;
}

// The loop is notified once the lock is released: a woken loop's first step
// is to take it. The caller's reference keeps |rl| alive.
void CFRunLoopStop(CFRunLoopRef rl) {
  if (!rl)
    Fail("CFRunLoopStop", "NULL argument");
  {
    std::lock_guard<std::mutex> hold(rl->lock);
    rl->stopped = true;
    rl->CountChange();
  }
  rl->WakeSleepers();
}

void CFRunLoopWakeUp(CFRunLoopRef rl) {
  if (!rl)
    Fail("CFRunLoopWakeUp", "NULL argument");
  {
    std::lock_guard<std::mutex> hold(rl->lock);
    rl->wake_pending = true;
    rl->CountChange();
  }
  rl->WakeSleepers();
}

void CFRunLoopAddCommonMode(CFRunLoopRef rl, CFRunLoopMode mode) {
  if (!rl)
    Fail("CFRunLoopAddCommonMode", "NULL argument");
  {
    std::lock_guard<std::mutex> hold(rl->lock);
    const ModeId id = InternMode(mode);
    if (id != kCommonModesId &&
        std::find(rl->common_modes.begin(), rl->common_modes.end(), id) ==
            rl->common_modes.end()) {
      rl->common_modes.push_back(id);
      rl->ItemsChanged();
    }
    rl->CountChange();
  }
  rl->WakeSleepers();
}

void CFRunLoopAddSource(CFRunLoopRef rl,
                        CFRunLoopSourceRef source,
                        CFRunLoopMode mode) {
  if (!rl || !source)
    Fail("CFRunLoopAddSource", "NULL argument");
  std::lock_guard<std::mutex> hold(rl->lock);
  rl->Add(&rl->sources, source, mode);
}

void CFRunLoopRemoveSource(CFRunLoopRef rl,
                           CFRunLoopSourceRef source,
                           CFRunLoopMode mode) {
  if (!rl || !source)
    Fail("CFRunLoopRemoveSource", "NULL argument");
  __CFRunLoopSource* removed;
  {
    std::lock_guard<std::mutex> hold(rl->lock);
    removed = rl->Remove(&rl->sources, source, mode);
  }
  if (removed) {
    rl->WaitForSnapshotCopy();
    Release(removed, "CFRunLoopRemoveSource");
  }
}

void CFRunLoopAddObserver(CFRunLoopRef rl,
                          CFRunLoopObserverRef observer,
                          CFRunLoopMode mode) {
  if (!rl || !observer)
    Fail("CFRunLoopAddObserver", "NULL argument");
  std::lock_guard<std::mutex> hold(rl->lock);
  if (observer->valid) {
    rl->Add(&rl->observers, observer, mode);
    rl->UpdateObservedActivities();
  }
}

void CFRunLoopRemoveObserver(CFRunLoopRef rl,
                             CFRunLoopObserverRef observer,
                             CFRunLoopMode mode) {
  if (!rl || !observer)
    Fail("CFRunLoopRemoveObserver", "NULL argument");
  __CFRunLoopObserver* removed;
  {
    std::lock_guard<std::mutex> hold(rl->lock);
    removed = rl->Remove(&rl->observers, observer, mode);
    rl->UpdateObservedActivities();
  }
  if (removed) {
    rl->WaitForSnapshotCopy();
    Release(removed, "CFRunLoopRemoveObserver");
  }
}

void CFRunLoopAddTimer(CFRunLoopRef rl,
                       CFRunLoopTimerRef timer,
                       CFRunLoopMode mode) {
  if (!rl || !timer)
    Fail("CFRunLoopAddTimer", "NULL argument");
  {
    std::lock_guard<std::mutex> hold(rl->lock);
    {
      std::lock_guard<std::mutex> hold_timer(timer->lock);
      if (!timer->valid || (timer->run_loop && timer->run_loop != rl))
        return;
      timer->run_loop = rl;
    }
    rl->Add(&rl->timers, timer, mode);
    // Looks at its timers again.
    rl->CountChange();
  }
  rl->WakeSleepers();
}

void CFRunLoopRemoveTimer(CFRunLoopRef rl,
                          CFRunLoopTimerRef timer,
                          CFRunLoopMode mode) {
  if (!rl || !timer)
    Fail("CFRunLoopRemoveTimer", "NULL argument");
  __CFRunLoopTimer* removed;
  {
    std::lock_guard<std::mutex> hold(rl->lock);
    removed = rl->Remove(&rl->timers, timer, mode);
    if (removed && !rl->HasTimer(timer)) {
      std::lock_guard<std::mutex> hold_timer(timer->lock);
      timer->run_loop = nullptr;
    }
  }
  if (removed)
    Release(removed, "CFRunLoopRemoveTimer");
}

CFRunLoopSourceRef CFRunLoopSourceCreate(CFAllocatorRef allocator,
                                         CFIndex order,
                                         CFRunLoopSourceContext* context) {
  if (allocator || !context || context->version != 0)
    Fail("CFRunLoopSourceCreate", "unsupported allocator or context");
  auto* source = new __CFRunLoopSource();
  source->order = order;
  source->perform = context->perform;
  source->info.Init(context->info, context->retain, context->release);
  return source;
}

void CFRunLoopSourceSignal(CFRunLoopSourceRef source) {
  if (!source)
    Fail("CFRunLoopSourceSignal", "NULL argument");
  source->signalled.store(true);
}

CFRunLoopObserverRef CFRunLoopObserverCreate(
    CFAllocatorRef allocator,
    CFOptionFlags activities,
    Boolean repeats,
    CFIndex order,
    CFRunLoopObserverCallBack callout,
    CFRunLoopObserverContext* context) {
  if (allocator || !callout || (context && context->version != 0))
    Fail("CFRunLoopObserverCreate", "unsupported allocator or context");
  auto* observer = new __CFRunLoopObserver();
  observer->activities = activities;
  observer->repeats = repeats;
  observer->order = order;
  observer->callout = callout;
  if (context)
    observer->info.Init(context->info, context->retain, context->release);
  return observer;
}

CFRunLoopTimerRef CFRunLoopTimerCreate(CFAllocatorRef allocator,
                                       CFAbsoluteTime fireDate,
                                       CFTimeInterval interval,
                                       CFOptionFlags flags,
                                       CFIndex order,
                                       CFRunLoopTimerCallBack callout,
                                       CFRunLoopTimerContext* context) {
  if (allocator || flags || !callout || (context && context->version != 0))
    Fail("CFRunLoopTimerCreate", "unsupported allocator, flags or context");
  auto* timer = new __CFRunLoopTimer();
  timer->fire_date = fireDate;
  timer->deadline = DeadlineFor(fireDate);
  timer->interval = interval;
  timer->order = order;
  timer->callout = callout;
  if (context)
    timer->info.Init(context->info, context->retain, context->release);
  return timer;
}

void CFRunLoopTimerSetNextFireDate(CFRunLoopTimerRef timer,
                                   CFAbsoluteTime fireDate) {
  if (!timer)
    Fail("CFRunLoopTimerSetNextFireDate", "NULL argument");
  const double deadline = DeadlineFor(fireDate);
  {
    std::lock_guard<std::mutex> hold(timer->lock);
    timer->fire_date = fireDate;
    timer->deadline = deadline;
  }
  TimersChanged(timer);
}

CFAbsoluteTime CFRunLoopTimerGetNextFireDate(CFRunLoopTimerRef timer) {
  if (!timer)
    Fail("CFRunLoopTimerGetNextFireDate", "NULL argument");
  std::lock_guard<std::mutex> hold(timer->lock);
  return timer->fire_date;
}

void CFRunLoopTimerSetTolerance(CFRunLoopTimerRef timer,
                                CFTimeInterval tolerance) {
  if (!timer)
    Fail("CFRunLoopTimerSetTolerance", "NULL argument");
  {
    std::lock_guard<std::mutex> hold(timer->lock);
    timer->tolerance = std::max(tolerance, 0.0);
  }
  TimersChanged(timer);
}

CFTimeInterval CFRunLoopTimerGetTolerance(CFRunLoopTimerRef timer) {
  if (!timer)
    Fail("CFRunLoopTimerGetTolerance", "NULL argument");
  std::lock_guard<std::mutex> hold(timer->lock);
  return timer->tolerance;
}

Boolean CFRunLoopTimerIsValid(CFRunLoopTimerRef timer) {
  if (!timer)
    Fail("CFRunLoopTimerIsValid", "NULL argument");
  return timer->valid;
}

CFRunLoopRef CFRetain(CFRunLoopRef cf) {
  return Retain(cf, "CFRetain");
}
CFRunLoopSourceRef CFRetain(CFRunLoopSourceRef cf) {
  return Retain(cf, "CFRetain");
}
CFRunLoopObserverRef CFRetain(CFRunLoopObserverRef cf) {
  return Retain(cf, "CFRetain");
}
CFRunLoopTimerRef CFRetain(CFRunLoopTimerRef cf) {
  return Retain(cf, "CFRetain");
}
void CFRelease(CFRunLoopRef cf) {
  Release(cf, "CFRelease");
}
void CFRelease(CFRunLoopSourceRef cf) {
  Release(cf, "CFRelease");
}
void CFRelease(CFRunLoopObserverRef cf) {
  Release(cf, "CFRelease");
}
void CFRelease(CFRunLoopTimerRef cf) {
  Release(cf, "CFRelease");
}
CFIndex CFGetRetainCount(CFRunLoopRef cf) {
  return cf->references.load(std::memory_order_relaxed);
}
CFIndex CFGetRetainCount(CFRunLoopSourceRef cf) {
  return cf->references.load(std::memory_order_relaxed);
}
CFIndex CFGetRetainCount(CFRunLoopObserverRef cf) {
  return cf->references.load(std::memory_order_relaxed);
}
CFIndex CFGetRetainCount(CFRunLoopTimerRef cf) {
  return cf->references.load(std::memory_order_relaxed);
}
