// libdispatch serial queues for Linux, as far as the core services use them:
// the process's main queue, private serial queues, asynchronous submission of
// a function with its context, and the retain/release pair.
//
//   dispatch_async_f(dispatch_get_main_queue(), context, &Work);
//   // later, on the main thread: Work(context)
//
//   dispatch_queue_t queue = dispatch_queue_create("decoder", nullptr);
//   dispatch_async_f(queue, context, &Work);   // runs on the queue's thread
//   dispatch_release(queue);                   // the queued work still runs
//
// How it differs from libdispatch:
// - Nothing in a Linux process serves the main queue by itself. A program
//   picks one of three modes, fixed by whichever comes first:
//     * a run call: dispatch_main() serves the queue on the calling thread for
//       good, and NuvelaMainQueueRunUntilIdle() runs what is queued and
//       returns (tests); either makes the calling thread the main thread;
//     * NuvelaMainQueueClaim(): the calling thread becomes the main thread
//       without running anything yet (tests claim before any work is posted);
//     * none: the first submission to the main queue starts a background
//       thread, named "main_queue" (kMainQueueThreadName), that serves it
//       for the rest of the process, so command-line programs that never
//       run the queue still get their callbacks. That thread is the main
//       thread from then on.
//   Once the background thread exists, claiming or running fails.
// - Blocks are not supported (gcc has none): work is a function and a
//   context, as with the _f variants of the real library.
// - A private serial queue is served by one thread of its own, started at the
//   first submission and ended once the queue is released and drained. There
//   is no thread pool, no target queues, no suspension and no QoS.
// - Work runs in submission order on every queue; each queue has its own lock
//   (no process-wide lock is taken on submission).
// - A queue released to zero with work pending is destroyed after that work
//   ran; the main queue is never destroyed.
// - NuvelaQueueTryEnter and NuvelaQueueLeave are not in libdispatch: they let
//   another stand-in (the socket's reader) run a private queue's work on its
//   own thread while the queue is idle, as libdispatch runs a queue's work
//   on whichever thread takes it. Work that thread submits meanwhile to
//   another idle private queue is run by it too, once it leaves, instead of
//   waking that queue's thread; so a queue's work need not always run on
//   the same thread, and dispatch_get_current_queue tells the queue.
#ifndef PLATFORM_DISPATCH_DISPATCH_H_
#define PLATFORM_DISPATCH_DISPATCH_H_

#include <stddef.h>

typedef struct dispatch_queue_s* dispatch_queue_t;
typedef struct dispatch_queue_attr_s* dispatch_queue_attr_t;
typedef void (*dispatch_function_t)(void* context);

// The name of the thread that serves the main queue in the background.
inline constexpr char kMainQueueThreadName[] = "main_queue";

// The attribute of a serial queue (the only kind here).
#define DISPATCH_QUEUE_SERIAL nullptr

// The process's main queue. Retaining and releasing it changes nothing.
dispatch_queue_t dispatch_get_main_queue();

// A new serial queue with one reference; |label| is copied (null gives "").
// |attr| must be DISPATCH_QUEUE_SERIAL.
dispatch_queue_t dispatch_queue_create(const char* label,
                                       dispatch_queue_attr_t attr);

// The label given at creation; "com.apple.main-thread" for the main queue.
const char* dispatch_queue_get_label(dispatch_queue_t queue);

void dispatch_retain(dispatch_queue_t queue);
void dispatch_release(dispatch_queue_t queue);

// The queue whose work the calling thread runs now, or null (deprecated in
// libdispatch, kept for checks in tests).
dispatch_queue_t dispatch_get_current_queue();

// Queues |work|(|context|) on |queue| and returns at once; it runs after the
// work queued before it, never inside this call. Any thread.
void dispatch_async_f(dispatch_queue_t queue,
                      void* context,
                      dispatch_function_t work);

// Serves the main queue on the calling thread; never returns. Stops the
// process when the background thread serves the queue already.
[[noreturn]] void dispatch_main();

// Non-zero on the main thread (the one that claimed or serves the main
// queue), zero elsewhere and before any thread is the main thread.
int pthread_main_np();

// Makes the calling thread the main thread. True when it is (already, or
// now); false when another thread is.
[[nodiscard]] bool NuvelaMainQueueClaim();

// Claims the main queue for the calling thread (see NuvelaMainQueueClaim),
// then runs queued work, including work queued meanwhile, until the queue is
// empty. Returns the number of items run. Stops the process when another
// thread is the main thread.
size_t NuvelaMainQueueRunUntilIdle();

// When |queue|, a private serial queue the caller holds a reference to, is
// idle (nothing queued, nothing running), makes the calling thread the one
// running its work and returns true: until NuvelaQueueLeave, work submitted
// to it waits, in order, and the caller runs what it has to run on the
// queue itself. Otherwise, and for the main queue, returns false and
// changes nothing. Any thread; not while it has entered a queue already.
// What the queue's last work did is visible to the caller once this returns
// true, and what the caller did before leaving, to the work that follows.
[[nodiscard]] bool NuvelaQueueTryEnter(dispatch_queue_t queue);
// Ends what NuvelaQueueTryEnter began; work submitted meanwhile then runs on
// the queue's thread. Then runs the work the caller submitted, while inside,
// to private queues that were idle: theirs, in order, and what others
// queued behind it, up to kNuvelaTakenWorkLimit items per queue. So what
// the caller runs inside must not wait for work it submits: that work runs
// only after it leaves.
inline constexpr size_t kNuvelaTakenWorkLimit = 64;
void NuvelaQueueLeave(dispatch_queue_t queue);

#endif  // PLATFORM_DISPATCH_DISPATCH_H_
