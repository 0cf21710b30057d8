// The stand-ins' per-call paths with one busy thread against several, side
// by side: each thread works on objects of its own, so a per-thread rate
// that falls as threads are added shows a lock shared across objects. Read
// items_per_second per thread count (google-benchmark sums the threads):
// ideal scaling multiplies it by the thread count.
//
// - KqueuePoll: KEVENT_FLAG_IMMEDIATE polls of the thread's own kqueue, which
//   watches a readable pipe and a port set (a message pump's poll);
// - MachSendReceive: a message sent to and received from the thread's own
//   port (a pump's wake-up);
// - MachPortSetSendReceive: the same through a port of the thread's own
//   port set, found by asking the set for a ready member (a kqueue pump's
//   wake-up: the set's count and lock are on the path);
// - RunLoopPass: one pass of the thread's own run loop that runs a
//   signalled source (a CFRunLoop pump's pass).
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "platform/core_foundation/cf_run_loop.h"
#include "platform/mach/mach.h"
#include "platform/mach/mach_port_set_watch.h"
#include "platform/sys/event.h"

namespace {

constexpr int kMaxThreads = 8;

void BM_KqueuePoll(benchmark::State& state) {
  const int kq = kqueue();
  int pipe_fds[2];
  if (kq < 0 || pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    state.SkipWithError("kqueue or pipe failed");
    return;
  }
  (void)!write(pipe_fds[1], "x", 1);
  mach_port_t set;
  mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_PORT_SET, &set);
  kevent64_s changes[2];
  EV_SET64(&changes[0], pipe_fds[0], EVFILT_READ, EV_ADD, 0, 0, 0, 0, 0);
  EV_SET64(&changes[1], set, EVFILT_MACHPORT, EV_ADD, 0, 0, 0, 0, 0);
  kevent64(kq, changes, 2, nullptr, 0, 0, nullptr);
  kevent64_s events[4];
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        kevent64(kq, nullptr, 0, events, 4, KEVENT_FLAG_IMMEDIATE, nullptr));
  }
  state.SetItemsProcessed(state.iterations());
  mach_port_mod_refs(mach_task_self(), set, MACH_PORT_RIGHT_PORT_SET, -1);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  close(kq);
}
BENCHMARK(BM_KqueuePoll)->ThreadRange(1, kMaxThreads)->UseRealTime();

// Sends a bare message to |port| and receives it from |receive_from|, which
// must be |port| itself or, through its set, a name for it. Returns whether
// both succeeded.
bool SendAndReceive(mach_port_t port,
                    mach_port_t (*receive_from)(mach_port_t),
                    mach_port_t context) {
  mach_msg_header_t message = {};
  message.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0);
  message.msgh_size = sizeof(message);
  message.msgh_remote_port = port;
  struct {
    mach_msg_header_t header;
    mach_msg_trailer_t trailer;
  } buffer;
  return mach_msg(&message, MACH_SEND_MSG, sizeof(message), 0, MACH_PORT_NULL,
                  0, MACH_PORT_NULL) == MACH_MSG_SUCCESS &&
         mach_msg(&buffer.header, MACH_RCV_MSG, 0, sizeof(buffer),
                  receive_from(context), 0, MACH_PORT_NULL) == MACH_MSG_SUCCESS;
}

mach_port_t MakeSendablePort() {
  mach_port_t port = MACH_PORT_NULL;
  mach_port_options_t options = {};
  options.flags = MPO_INSERT_SEND_RIGHT;
  mach_port_construct(mach_task_self(), &options, 0, &port);
  return port;
}

void DestroySendablePort(mach_port_t port) {
  mach_port_deallocate(mach_task_self(), port);
  mach_port_mod_refs(mach_task_self(), port, MACH_PORT_RIGHT_RECEIVE, -1);
}

void BM_MachSendReceive(benchmark::State& state) {
  const mach_port_t port = MakeSendablePort();
  for (auto _ : state) {
    if (!SendAndReceive(
            port, [](mach_port_t self) { return self; }, port)) {
      state.SkipWithError("send or receive failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  DestroySendablePort(port);
}
BENCHMARK(BM_MachSendReceive)->ThreadRange(1, kMaxThreads)->UseRealTime();

void BM_MachPortSetSendReceive(benchmark::State& state) {
  const mach_port_t port = MakeSendablePort();
  mach_port_t set = MACH_PORT_NULL;
  mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_PORT_SET, &set);
  mach_port_insert_member(mach_task_self(), port, set);
  for (auto _ : state) {
    if (!SendAndReceive(port, mach_port_set_ready_member, set)) {
      state.SkipWithError("send or receive failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  mach_port_mod_refs(mach_task_self(), set, MACH_PORT_RIGHT_PORT_SET, -1);
  DestroySendablePort(port);
}
BENCHMARK(BM_MachPortSetSendReceive)
    ->ThreadRange(1, kMaxThreads)
    ->UseRealTime();

void BM_RunLoopPass(benchmark::State& state) {
  CFRunLoopSourceContext context = {};
  context.perform = [](void*) {};
  CFRunLoopSourceRef source = CFRunLoopSourceCreate(nullptr, 0, &context);
  CFRunLoopRef loop = CFRunLoopGetCurrent();
  CFRunLoopAddSource(loop, source, kCFRunLoopCommonModes);
  for (auto _ : state) {
    CFRunLoopSourceSignal(source);
    benchmark::DoNotOptimize(
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10, true));
  }
  state.SetItemsProcessed(state.iterations());
  CFRunLoopRemoveSource(loop, source, kCFRunLoopCommonModes);
  CFRelease(source);
}
BENCHMARK(BM_RunLoopPass)->ThreadRange(1, kMaxThreads)->UseRealTime();

}  // namespace
