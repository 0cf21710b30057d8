#include "platform/core_foundation/cf_run_loop.h"

#include <stdio.h>
#include <stdlib.h>

#include <math.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

// Waits longer than this many seconds are waits without limit, so that huge
// dates (distant futures, "never" timers) do not overflow the clock.
constexpr double kForever = 1e9;

const char kCommonModesName[] = "kCFRunLoopCommonModes";

[[noreturn]] void Fail(const char* function, const char* what) {
  fprintf(stderr, "%s: %s\n", function, what);
  fflush(stderr);
  abort();
}

// Guards every run loop, registration and timer field of the process. Held
// only briefly; never while a callback runs.
std::mutex& Lock() {
  static std::mutex* const lock = new std::mutex();
  return *lock;
}

std::string ModeName(CFRunLoopMode mode) {
  if (!mode)
    Fail("CFRunLoop", "NULL mode");
  CFIndex length = CFStringGetLength(mode);
  CFIndex bytes = 0;
  CFStringGetBytes(mode, CFRangeMake(0, length), kCFStringEncodingUTF8, '?',
                   false, nullptr, 0, &bytes);
  std::string name(static_cast<size_t>(bytes), '\0');
  CFStringGetBytes(mode, CFRangeMake(0, length), kCFStringEncodingUTF8, '?',
                   false, reinterpret_cast<UInt8*>(&name[0]), bytes, nullptr);
  return name;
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
  bool valid = true;  // Guarded by Lock().
};

struct __CFRunLoopTimer : CFRunLoopObject {
  CFIndex order = 0;
  CFTimeInterval interval = 0;
  CFRunLoopTimerCallBack callout = nullptr;
  Info info;
  // Guarded by Lock():
  CFAbsoluteTime fire_date = 0;
  CFTimeInterval tolerance = 0;
  bool valid = true;
  __CFRunLoop* run_loop = nullptr;  // The loop it was added to; not counted.
};

struct __CFRunLoop : CFRunLoopObject {
  // One item added to one mode (or to the common modes).
  template <typename T>
  struct Entry {
    std::string mode;
    T* item;  // Counted.
  };

  ~__CFRunLoop() override {
    for (auto& entry : sources)
      Release(entry.item, "~CFRunLoop");
    for (auto& entry : observers)
      Release(entry.item, "~CFRunLoop");
    for (auto& entry : timers) {
      {
        std::lock_guard<std::mutex> hold(Lock());
        entry.item->run_loop = nullptr;
      }
      Release(entry.item, "~CFRunLoop");
    }
  }

  // Called with Lock() held.
  bool InMode(const std::string& entry_mode, const std::string& mode) const {
    return entry_mode == mode ||
           (entry_mode == kCommonModesName && common_modes.count(mode));
  }

  // Called with Lock() held. The distinct items of |entries| in |mode|,
  // counted, by ascending order.
  template <typename T>
  std::vector<T*> ItemsIn(const std::vector<Entry<T>>& entries,
                          const std::string& mode) const {
    std::vector<T*> items;
    for (const Entry<T>& entry : entries) {
      if (InMode(entry.mode, mode) &&
          std::find(items.begin(), items.end(), entry.item) == items.end()) {
        items.push_back(Retain(entry.item, "CFRunLoop"));
      }
    }
    std::stable_sort(items.begin(), items.end(),
                     [](T* a, T* b) { return a->order < b->order; });
    return items;
  }

  // Called with Lock() held.
  template <typename T>
  bool Contains(const std::vector<Entry<T>>& entries,
                T* item,
                const std::string& mode) const {
    for (const Entry<T>& entry : entries) {
      if (entry.item == item && InMode(entry.mode, mode))
        return true;
    }
    return false;
  }

  // Called with Lock() held.
  template <typename T>
  void Add(std::vector<Entry<T>>* entries, T* item, CFRunLoopMode mode) {
    std::string name = ModeName(mode);
    for (const Entry<T>& entry : *entries) {
      if (entry.item == item && entry.mode == name)
        return;
    }
    entries->push_back({name, Retain(item, "CFRunLoopAdd")});
  }

  // Called with Lock() held. Returns the item to release, or null.
  template <typename T>
  T* Remove(std::vector<Entry<T>>* entries, T* item, const std::string& name) {
    for (auto it = entries->begin(); it != entries->end(); ++it) {
      if (it->item == item && it->mode == name) {
        entries->erase(it);
        return item;
      }
    }
    return nullptr;
  }

  // Called with Lock() held.
  bool HasTimer(__CFRunLoopTimer* timer) const {
    for (const auto& entry : timers) {
      if (entry.item == timer)
        return true;
    }
    return false;
  }

  // Called with Lock() held. Sources and timers keep a mode alive;
  // observers do not.
  bool ModeIsEmpty(const std::string& mode) const {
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

  // Called with Lock() held. The earliest time any timer of |mode| must
  // fire by, or infinity.
  double TimerDeadline(const std::string& mode) const {
    double deadline = std::numeric_limits<double>::infinity();
    for (const auto& entry : timers) {
      if (InMode(entry.mode, mode) && entry.item->valid) {
        deadline =
            std::min(deadline, entry.item->fire_date + entry.item->tolerance);
      }
    }
    return deadline;
  }

  // Called with Lock() held.
  bool AnySignalled(const std::string& mode) const {
    for (const auto& entry : sources) {
      if (InMode(entry.mode, mode) && entry.item->signalled.load())
        return true;
    }
    return false;
  }

  // Guarded by Lock():
  std::vector<Entry<__CFRunLoopSource>> sources;
  std::vector<Entry<__CFRunLoopObserver>> observers;
  std::vector<Entry<__CFRunLoopTimer>> timers;
  std::set<std::string> common_modes = {"kCFRunLoopDefaultMode"};
  bool wake_pending = false;
  bool stopped = false;
  std::condition_variable wake;
};

namespace {

template <typename T>
void ReleaseAll(const std::vector<T*>& items) {
  for (T* item : items)
    Release(item, "CFRunLoop");
}

// Removes |timer| or |observer| from every mode of its loop(s); called with
// Lock() held. Returns the references to drop once the lock is released.
std::vector<CFRunLoopObject*> Invalidate(__CFRunLoop* rl,
                                         __CFRunLoopObserver* observer) {
  observer->valid = false;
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
  return dropped;
}

std::vector<CFRunLoopObject*> Invalidate(__CFRunLoopTimer* timer) {
  timer->valid = false;
  std::vector<CFRunLoopObject*> dropped;
  __CFRunLoop* rl = timer->run_loop;
  if (!rl)
    return dropped;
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

void NotifyObservers(__CFRunLoop* rl,
                     const std::string& mode,
                     CFRunLoopActivity activity) {
  std::vector<__CFRunLoopObserver*> observers;
  {
    std::lock_guard<std::mutex> hold(Lock());
    for (__CFRunLoopObserver* observer : rl->ItemsIn(rl->observers, mode)) {
      if (observer->activities & activity)
        observers.push_back(observer);
      else
        Release(observer, "CFRunLoop");
    }
  }
  for (__CFRunLoopObserver* observer : observers) {
    std::vector<CFRunLoopObject*> dropped;
    {
      std::lock_guard<std::mutex> hold(Lock());
      // An earlier callback may have removed it.
      if (!observer->valid || !rl->Contains(rl->observers, observer, mode))
        continue;
      if (!observer->repeats)
        dropped = Invalidate(rl, observer);
    }
    observer->callout(observer, activity, observer->info.info);
    DropAll(dropped);
  }
  ReleaseAll(observers);
}

// Runs the signalled sources of |mode|; returns whether any ran.
bool PerformSources(__CFRunLoop* rl, const std::string& mode, bool just_one) {
  std::vector<__CFRunLoopSource*> sources;
  {
    std::lock_guard<std::mutex> hold(Lock());
    sources = rl->ItemsIn(rl->sources, mode);
  }
  bool handled = false;
  for (__CFRunLoopSource* source : sources) {
    if (handled && just_one)
      break;
    {
      std::lock_guard<std::mutex> hold(Lock());
      if (!rl->Contains(rl->sources, source, mode))
        continue;
    }
    if (!source->signalled.exchange(false))
      continue;
    handled = true;
    if (source->perform)
      source->perform(source->info.info);
  }
  ReleaseAll(sources);
  return handled;
}

// Fires the timers of |mode| whose fire date has passed.
void FireTimers(__CFRunLoop* rl, const std::string& mode) {
  std::vector<__CFRunLoopTimer*> timers;
  {
    std::lock_guard<std::mutex> hold(Lock());
    timers = rl->ItemsIn(rl->timers, mode);
  }
  for (__CFRunLoopTimer* timer : timers) {
    CFAbsoluteTime fired_date;
    {
      std::lock_guard<std::mutex> hold(Lock());
      if (!timer->valid || !rl->Contains(rl->timers, timer, mode) ||
          timer->fire_date > CFAbsoluteTimeGetCurrent()) {
        continue;
      }
      fired_date = timer->fire_date;
    }
    timer->callout(timer, timer->info.info);
    std::vector<CFRunLoopObject*> dropped;
    {
      std::lock_guard<std::mutex> hold(Lock());
      // A callout that set a new fire date (or removed the timer) decides.
      if (timer->valid && timer->fire_date == fired_date) {
        if (timer->interval > 0) {
          CFAbsoluteTime now = CFAbsoluteTimeGetCurrent();
          CFAbsoluteTime next = fired_date + timer->interval;
          if (next <= now) {
            double missed = floor((now - fired_date) / timer->interval);
            next = fired_date + (missed + 1) * timer->interval;
          }
          timer->fire_date = next;
        } else {
          dropped = Invalidate(timer);
        }
      }
    }
    DropAll(dropped);
  }
  ReleaseAll(timers);
}

// Sleeps until |rl| is woken, stopped, has a signalled source in |mode|, or
// the earliest of |limit| and its timers' deadlines passes.
void Wait(__CFRunLoop* rl, const std::string& mode, CFAbsoluteTime limit) {
  std::unique_lock<std::mutex> hold(Lock());
  while (!rl->wake_pending && !rl->stopped && !rl->AnySignalled(mode)) {
    double deadline = std::min(limit, rl->TimerDeadline(mode));
    double remaining = deadline - CFAbsoluteTimeGetCurrent();
    if (remaining <= 0)
      break;
    if (remaining > kForever) {
      rl->wake.wait(hold);
    } else {
      rl->wake.wait_for(hold, std::chrono::duration<double>(remaining));
    }
  }
  rl->wake_pending = false;
}

// Wakes a sleeping loop so that it looks at its timers again.
void TimersChanged(__CFRunLoop* rl) {
  if (rl)
    rl->wake.notify_all();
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
  const std::string mode = ModeName(mode_ref);
  const CFAbsoluteTime start = CFAbsoluteTimeGetCurrent();
  const CFAbsoluteTime limit = seconds > kForever
                                   ? std::numeric_limits<double>::infinity()
                                   : start + seconds;
  {
    std::lock_guard<std::mutex> hold(Lock());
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
    if (seconds <= 0 || CFAbsoluteTimeGetCurrent() >= limit) {
      result = kCFRunLoopRunTimedOut;
      break;
    }
    std::lock_guard<std::mutex> hold(Lock());
    if (rl->stopped) {
      rl->stopped = false;
      result = kCFRunLoopRunStopped;
      break;
    }
    if (rl->ModeIsEmpty(mode)) {
      result = kCFRunLoopRunFinished;
      break;
    }
  }
  NotifyObservers(rl, mode, kCFRunLoopExit);
  return result;
}

void CFRunLoopStop(CFRunLoopRef rl) {
  if (!rl)
    Fail("CFRunLoopStop", "NULL argument");
  std::lock_guard<std::mutex> hold(Lock());
  rl->stopped = true;
  rl->wake.notify_all();
}

void CFRunLoopWakeUp(CFRunLoopRef rl) {
  if (!rl)
    Fail("CFRunLoopWakeUp", "NULL argument");
  std::lock_guard<std::mutex> hold(Lock());
  rl->wake_pending = true;
  rl->wake.notify_all();
}

void CFRunLoopAddCommonMode(CFRunLoopRef rl, CFRunLoopMode mode) {
  if (!rl)
    Fail("CFRunLoopAddCommonMode", "NULL argument");
  std::string name = ModeName(mode);
  std::lock_guard<std::mutex> hold(Lock());
  if (name != kCommonModesName)
    rl->common_modes.insert(name);
  rl->wake.notify_all();
}

void CFRunLoopAddSource(CFRunLoopRef rl,
                        CFRunLoopSourceRef source,
                        CFRunLoopMode mode) {
  if (!rl || !source)
    Fail("CFRunLoopAddSource", "NULL argument");
  std::lock_guard<std::mutex> hold(Lock());
  rl->Add(&rl->sources, source, mode);
}

void CFRunLoopRemoveSource(CFRunLoopRef rl,
                           CFRunLoopSourceRef source,
                           CFRunLoopMode mode) {
  if (!rl || !source)
    Fail("CFRunLoopRemoveSource", "NULL argument");
  std::string name = ModeName(mode);
  __CFRunLoopSource* removed;
  {
    std::lock_guard<std::mutex> hold(Lock());
    removed = rl->Remove(&rl->sources, source, name);
  }
  if (removed)
    Release(removed, "CFRunLoopRemoveSource");
}

void CFRunLoopAddObserver(CFRunLoopRef rl,
                          CFRunLoopObserverRef observer,
                          CFRunLoopMode mode) {
  if (!rl || !observer)
    Fail("CFRunLoopAddObserver", "NULL argument");
  std::lock_guard<std::mutex> hold(Lock());
  if (observer->valid)
    rl->Add(&rl->observers, observer, mode);
}

void CFRunLoopRemoveObserver(CFRunLoopRef rl,
                             CFRunLoopObserverRef observer,
                             CFRunLoopMode mode) {
  if (!rl || !observer)
    Fail("CFRunLoopRemoveObserver", "NULL argument");
  std::string name = ModeName(mode);
  __CFRunLoopObserver* removed;
  {
    std::lock_guard<std::mutex> hold(Lock());
    removed = rl->Remove(&rl->observers, observer, name);
  }
  if (removed)
    Release(removed, "CFRunLoopRemoveObserver");
}

void CFRunLoopAddTimer(CFRunLoopRef rl,
                       CFRunLoopTimerRef timer,
                       CFRunLoopMode mode) {
  if (!rl || !timer)
    Fail("CFRunLoopAddTimer", "NULL argument");
  std::lock_guard<std::mutex> hold(Lock());
  if (!timer->valid || (timer->run_loop && timer->run_loop != rl))
    return;
  timer->run_loop = rl;
  rl->Add(&rl->timers, timer, mode);
  TimersChanged(rl);
}

void CFRunLoopRemoveTimer(CFRunLoopRef rl,
                          CFRunLoopTimerRef timer,
                          CFRunLoopMode mode) {
  if (!rl || !timer)
    Fail("CFRunLoopRemoveTimer", "NULL argument");
  std::string name = ModeName(mode);
  __CFRunLoopTimer* removed;
  {
    std::lock_guard<std::mutex> hold(Lock());
    removed = rl->Remove(&rl->timers, timer, name);
    if (removed && !rl->HasTimer(timer))
      timer->run_loop = nullptr;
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
  std::lock_guard<std::mutex> hold(Lock());
  timer->fire_date = fireDate;
  TimersChanged(timer->run_loop);
}

CFAbsoluteTime CFRunLoopTimerGetNextFireDate(CFRunLoopTimerRef timer) {
  if (!timer)
    Fail("CFRunLoopTimerGetNextFireDate", "NULL argument");
  std::lock_guard<std::mutex> hold(Lock());
  return timer->fire_date;
}

void CFRunLoopTimerSetTolerance(CFRunLoopTimerRef timer,
                                CFTimeInterval tolerance) {
  if (!timer)
    Fail("CFRunLoopTimerSetTolerance", "NULL argument");
  std::lock_guard<std::mutex> hold(Lock());
  timer->tolerance = std::max(tolerance, 0.0);
  TimersChanged(timer->run_loop);
}

CFTimeInterval CFRunLoopTimerGetTolerance(CFRunLoopTimerRef timer) {
  if (!timer)
    Fail("CFRunLoopTimerGetTolerance", "NULL argument");
  std::lock_guard<std::mutex> hold(Lock());
  return timer->tolerance;
}

Boolean CFRunLoopTimerIsValid(CFRunLoopTimerRef timer) {
  if (!timer)
    Fail("CFRunLoopTimerIsValid", "NULL argument");
  std::lock_guard<std::mutex> hold(Lock());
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
