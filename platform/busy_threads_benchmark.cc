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
// - RunLoopPass: one pass of the thread's own run loop that runs a
//   signalled source (a CFRunLoop pump's pass).
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "platform/core_foundation/cf_run_loop.h"
#include "platform/mach/mach.h"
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

void BM_MachSendReceive(benchmark::State& state) {
  mach_port_t port;
  mach_port_options_t options = {};
  options.flags = MPO_INSERT_SEND_RIGHT;
  mach_port_construct(mach_task_self(), &options, 0, &port);
  struct {
    mach_msg_header_t header;
    mach_msg_trailer_t trailer;
  } buffer;
  for (auto _ : state) {
    mach_msg_header_t message = {};
    message.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0);
    message.msgh_size = sizeof(message);
    message.msgh_remote_port = port;
    mach_msg(&message, MACH_SEND_MSG, sizeof(message), 0, MACH_PORT_NULL, 0,
             MACH_PORT_NULL);
    mach_msg(&buffer.header, MACH_RCV_MSG, 0, sizeof(buffer), port, 0,
             MACH_PORT_NULL);
  }
  state.SetItemsProcessed(state.iterations());
  mach_port_deallocate(mach_task_self(), port);
  mach_port_mod_refs(mach_task_self(), port, MACH_PORT_RIGHT_RECEIVE, -1);
}
BENCHMARK(BM_MachSendReceive)->ThreadRange(1, kMaxThreads)->UseRealTime();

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
