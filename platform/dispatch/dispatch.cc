#include "platform/dispatch/dispatch.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/pthread/pthread_np.h"

struct dispatch_queue_s {
  explicit dispatch_queue_s(std::string queue_label, bool main)
      : label(std::move(queue_label)), is_main(main) {}

  struct Work {
    dispatch_function_t function;
    void* context;
  };

  const std::string label;
  const bool is_main;
  std::mutex lock;
  std::condition_variable wake;
  std::deque<Work> items;
  // Private queues: references held by callers, and whether a thread serves
  // the queue. The serving thread deletes a released, drained queue.
  int references = 1;
  bool serving = false;
  // Private queues: the serving thread runs an item, or another thread
  // entered the queue (NuvelaQueueTryEnter) and runs work itself.
  bool running = false;
  bool entered = false;
};

namespace {

enum class MainMode { kUnclaimed, kClaimed, kBackground };

// The main queue's mode and thread, guarded by the main queue's own lock.
struct MainState {
  MainMode mode = MainMode::kUnclaimed;
  std::thread::id thread;
};

dispatch_queue_s& MainQueue() {
  // Never destroyed: work may be submitted while the process exits.
  static dispatch_queue_s* const queue =
      new dispatch_queue_s("com.apple.main-thread", /*main=*/true);
  return *queue;
}

MainState& Main() {
  static MainState* const state = new MainState;
  return *state;
}

// The queue whose work this thread runs, and, while it has entered a queue
// (NuvelaQueueTryEnter), the idle queues whose new work it took on.
thread_local dispatch_queue_s* t_current = nullptr;
thread_local dispatch_queue_s* t_entered = nullptr;
thread_local std::vector<dispatch_queue_s*> t_taken;

[[noreturn]] void Die(const char* message) {
  fprintf(stderr, "dispatch: %s\n", message);
  abort();
}

// Runs one item taken from |queue| outside its lock.
void RunItem(dispatch_queue_s* queue, dispatch_queue_s::Work work) {
  dispatch_queue_s* const outer = t_current;
  t_current = queue;
  work.function(work.context);
  t_current = outer;
}

// Serves the main queue forever on the calling thread.
[[noreturn]] void ServeMainForever() {
  dispatch_queue_s& queue = MainQueue();
  for (;;) {
    dispatch_queue_s::Work work;
    {
      std::unique_lock<std::mutex> hold(queue.lock);
      queue.wake.wait(hold, [&] { return !queue.items.empty(); });
      work = queue.items.front();
      queue.items.pop_front();
    }
    RunItem(&queue, work);
  }
}

// Serves a private queue until it is released and drained.
void ServePrivate(dispatch_queue_s* queue) {
  std::unique_lock<std::mutex> hold(queue->lock);
  for (;;) {
    // An entering thread holds a reference: a released queue has none.
    queue->wake.wait(hold, [&] {
      return (!queue->items.empty() && !queue->entered) || queue->references == 0;
    });
    if (queue->items.empty())
      break;  // released and drained
    dispatch_queue_s::Work work = queue->items.front();
    queue->items.pop_front();
    queue->running = true;
    hold.unlock();
    RunItem(queue, work);
    hold.lock();
    queue->running = false;
  }
  hold.unlock();
  delete queue;
}

// Claims the main queue for the calling thread. Called with the lock held.
bool ClaimLocked() {
  MainState& main = Main();
  if (main.mode == MainMode::kUnclaimed) {
    main.mode = MainMode::kClaimed;
    main.thread = std::this_thread::get_id();
    return true;
  }
  return main.mode == MainMode::kClaimed &&
         main.thread == std::this_thread::get_id();
}

}  // namespace

dispatch_queue_t dispatch_get_current_queue() {
  return t_current;
}

dispatch_queue_t dispatch_get_main_queue() {
  return &MainQueue();
}

dispatch_queue_t dispatch_queue_create(const char* label,
                                       dispatch_queue_attr_t attr) {
  if (attr != DISPATCH_QUEUE_SERIAL)
    Die("only serial queues are supported");
  return new dispatch_queue_s(label ? label : "", /*main=*/false);
}

const char* dispatch_queue_get_label(dispatch_queue_t queue) {
  return queue->label.c_str();
}

void dispatch_retain(dispatch_queue_t queue) {
  if (queue->is_main)
    return;
  std::lock_guard<std::mutex> hold(queue->lock);
  if (queue->references <= 0)
    Die("retain of a released queue");
  ++queue->references;
}

void dispatch_release(dispatch_queue_t queue) {
  if (queue->is_main)
    return;
  bool destroy = false;
  {
    std::lock_guard<std::mutex> hold(queue->lock);
    if (queue->references <= 0)
      Die("over-release of a queue");
    if (--queue->references == 0) {
      destroy = !queue->serving;
      queue->wake.notify_all();
    }
  }
  if (destroy)
    delete queue;
}

void dispatch_async_f(dispatch_queue_t queue,
                      void* context,
                      dispatch_function_t work) {
  if (!work)
    Die("null work submitted");
  bool start_thread = false;
  bool taken = false;
  {
    std::lock_guard<std::mutex> hold(queue->lock);
    queue->items.push_back({work, context});
    if (queue->is_main) {
      if (Main().mode == MainMode::kUnclaimed) {
        Main().mode = MainMode::kBackground;
        start_thread = true;
      }
    } else if (t_entered && t_entered != queue && !queue->running &&
               !queue->entered && queue->items.size() == 1 &&
               queue->references > 0) {
      // Idle: this thread runs it when it leaves the queue it entered,
      // holding a reference until then.
      queue->entered = true;
      ++queue->references;
      taken = true;
    } else if (!queue->serving) {
      queue->serving = true;
      start_thread = true;
    }
    if (!taken)
      queue->wake.notify_one();
  }
  if (taken)
    t_taken.push_back(queue);
  if (!start_thread)
    return;
  if (queue->is_main) {
    std::thread([] {
      // A new thread inherits its creator's name: often "nuvela_main", the
      // worker whose callbacks start this one.
      pthread_setname_np(kMainQueueThreadName);
      {
        std::lock_guard<std::mutex> hold(MainQueue().lock);
        Main().thread = std::this_thread::get_id();
      }
      ServeMainForever();
    }).detach();
  } else {
    std::thread(&ServePrivate, queue).detach();
  }
}

void dispatch_main() {
  {
    std::lock_guard<std::mutex> hold(MainQueue().lock);
    if (!ClaimLocked())
      Die("dispatch_main: another thread serves the main queue");
  }
  ServeMainForever();
}

int pthread_main_np() {
  dispatch_queue_s& queue = MainQueue();
  std::lock_guard<std::mutex> hold(queue.lock);
  return Main().mode != MainMode::kUnclaimed &&
         Main().thread == std::this_thread::get_id();
}

bool NuvelaMainQueueClaim() {
  std::lock_guard<std::mutex> hold(MainQueue().lock);
  return ClaimLocked();
}

size_t NuvelaMainQueueRunUntilIdle() {
  dispatch_queue_s& queue = MainQueue();
  size_t ran = 0;
  for (;;) {
    dispatch_queue_s::Work work;
    {
      std::lock_guard<std::mutex> hold(queue.lock);
      if (!ClaimLocked())
        Die("NuvelaMainQueueRunUntilIdle: another thread is the main thread");
      if (queue.items.empty())
        return ran;
      work = queue.items.front();
      queue.items.pop_front();
    }
    RunItem(&queue, work);
    ++ran;
  }
}

bool NuvelaQueueTryEnter(dispatch_queue_t queue) {
  if (queue->is_main)
    return false;
  if (t_entered)
    Die("NuvelaQueueTryEnter: this thread is inside a queue already");
  {
    std::lock_guard<std::mutex> hold(queue->lock);
    if (queue->entered || queue->running || !queue->items.empty() ||
        queue->references <= 0)
      return false;
    queue->entered = true;
  }
  t_entered = queue;
  t_current = queue;
  return true;
}

namespace {

// Gives |queue| back to its thread: no longer entered, its remaining work
// woken; |release| drops the reference taken with it.
void HandBack(dispatch_queue_s* queue, bool release) {
  bool start_thread = false;
  bool destroy = false;
  {
    std::lock_guard<std::mutex> hold(queue->lock);
    queue->entered = false;
    if (!queue->items.empty()) {
      if (!queue->serving) {
        queue->serving = true;
        start_thread = true;
      }
      queue->wake.notify_one();
    }
    if (release && --queue->references == 0) {
      destroy = !queue->serving;
      queue->wake.notify_all();
    }
  }
  if (start_thread)
    std::thread(&ServePrivate, queue).detach();
  if (destroy)
    delete queue;
}

}  // namespace

void NuvelaQueueLeave(dispatch_queue_t queue) {
  if (t_entered != queue)
    Die("NuvelaQueueLeave: the queue was not entered");
  t_entered = nullptr;
  t_current = nullptr;
  HandBack(queue, /*release=*/false);
  std::vector<dispatch_queue_s*> taken;
  taken.swap(t_taken);
  for (dispatch_queue_s* other : taken) {
    for (size_t ran = 0; ran < kNuvelaTakenWorkLimit; ++ran) {
      dispatch_queue_s::Work work;
      {
        std::lock_guard<std::mutex> hold(other->lock);
        if (other->items.empty())
          break;
        work = other->items.front();
        other->items.pop_front();
      }
      RunItem(other, work);
    }
    HandBack(other, /*release=*/true);
  }
}
