// The recognition C interface against a local service that misbehaves:
//
// BM_PartialReplyFlood/busy_ms/hold_ms: the service sends 200 valid
// partial replies of 900 KiB in a row, as fast as the session's connection
// reads them; Stop comes once the application has heard the first few.
// With busy_ms above 0 the SDK's worker thread is held that long as the
// flood begins, as on a loaded device where each reply takes long to
// handle; with hold_ms above 0 the application's queue is. Counters: rss_idle_mb
// (VmRSS once started), rss_peak_mb (VmHWM, the process's peak, at the
// end), stop_to_end_ms (Stop to OnStopped or OnError, given up at
// kEndWaitMs), ends (OnStopped plus OnError calls), destroy_ms
// (ZRRealtimeASRDestroy), replies_heard (OnMessage calls).
//
// BM_FinalReplyFlood/count/bytes/hold_ms: the service sends |count| final
// replies of |bytes| each (JSON included), each in a frame of its own, as
// fast as the socket takes them, while audio is fed in real time; with
// hold_ms above 0 the application's
// queue (where listener calls run) is held that long as they begin. Stop
// comes once every reply was heard or none came for kQuietMs. Counters:
// replies_heard, stop_to_end_ms, ends, destroy_ms (-1: not returned within
// kDestroyWaitMs; the process then ends at once).
//
// BM_IdleAfterPause/paused: a session idles for kIdleMs after 80 final
// replies of 256 KiB, sent while the SDK's worker thread was held for a
// second, made its connection stop reading at its bound and read again
// (1), or after one reply (0). Counters: wakeups (voluntary
// context switches of the WebSocket client's thread over the idle time),
// cpu_ms (its CPU time over it).
//
// BM_SilentAfterUpgrade/pongs: the service answers the upgrade and sends
// nothing, answering pings (1) or not (0); with "clientMaxReconnectTimes" 0
// the first error is reported. Counter: error_ms, from Start to OnError
// (given up at kEndWaitMs), and error_code.
//
// BM_HeldApplicationFlood/count/hold_ms/typing/stop_early: the service
// sends |count| final replies of 900 KiB, each in a frame of its own, as
// fast as the socket takes them, while the application's queue is held for
// hold_ms from their start; typing at the default step (1) or off (0).
// Stop comes once every reply was heard completed (or none came for
// kQuietMs after the hold), or with stop_early once the first few were.
// Counters: rss_idle_mb, rss_peak_mb, rss_growth_mb (peak less idle, the
// service's replies built before), replies_heard (completed messages),
// heard_after_hold_ms (end of the hold to the last reply heard),
// frames_written, stop_to_end_ms, ends.
//
// Run one benchmark per process for rss_peak_mb: the peak is the process's.
// The session's real waits apply (connect time-out 10 s, stop time-out 5 s).

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/bind.h"
#include "base/location.h"
#include "base/synchronization/waitable_event.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/test/private_home.h"
#include "platform/dispatch/dispatch.h"
#include "sdk/voxcore/asr/test/asr_test_server.h"
#include "sdk/voxcore/data_report/test/local_quality_service.h"
#include "sdk/voxcore/include/zr_realtime_asr.h"

namespace {

// Report caches stay out of the real home.
nuvela::test::PrivateHome g_home;

using Clock = std::chrono::steady_clock;
constexpr int kReplies = 200;
constexpr size_t kReplyBytes = 900 * 1024;
constexpr int kHeardBeforeStop = 3;
constexpr int kEndWaitMs = 40000;
constexpr int kQuietMs = 5000;
constexpr int kDestroyWaitMs = 20000;
constexpr int kIdleMs = 10000;

// A line of /proc/self/status, in MB.
double StatusMb(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t length = strlen(key);
  while (std::getline(status, line)) {
    if (line.compare(0, length, key) == 0)
      return std::stod(line.substr(length + 1)) / 1024.0;
  }
  return -1;
}

class Listener : public IZRRealtimeASRListener {
 public:
  void OnStarted(const char*) override { Note([this] { ++started_; }); }
  void OnMessage(const ZRRealtimeASRMessageInfo* message) override {
    const bool completed = message->isCompleted;
    Note([this, completed] {
      ++messages_;
      completed_ += completed;
    });
  }
  void OnStopped() override { Note([this] { ++ends_; }); }
  void OnError(int32_t code, const char*) override {
    Note([this, code] {
      ++ends_;
      error_code_ = code;
    });
  }
  void OnVolume(int32_t) override {}

  bool WaitFor(int* counter, int count, int timeout_ms) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                             [&] { return *counter >= count; });
  }
  int Get(const int* counter) {
    std::lock_guard<std::mutex> hold(mutex_);
    return *counter;
  }

  int started_ = 0;
  int messages_ = 0;
  int completed_ = 0;
  int ends_ = 0;
  int error_code_ = 0;

 private:
  template <typename F>
  void Note(F change) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      change();
    }
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
};

// Starts |service| and points this process's sessions at it.
bool StartService(benchmark::State& state,
                  nuvela::test::AsrTestServer* service) {
  if (!nuvela::test::RouteQualityReportsToLoopback() || !service->Start()) {
    state.SkipWithError("the local service did not start");
    return false;
  }
  service->ConfigureSessions();
  return true;
}

// A public object with |listener|, started; |settings| first when given.
IZRRealtimeASR* StartSession(Listener* listener, const char* settings) {
  IZRRealtimeASR* asr = ZRRealtimeASRCreate();
  asr->AddListener(listener);
  if (settings)
    asr->CallExperimentalAPI(settings);
  ZRRealtimeASRStartParams params = {"1400000001", "sig", "bench", "zh", true};
  asr->Start(&params);
  return asr;
}

double MsSince(Clock::time_point begin) {
  return std::chrono::duration<double, std::milli>(Clock::now() - begin)
      .count();
}

// Holds the SDK's worker thread "nuvela_main" for |ms| from the moment it
// runs; returns once the hold has begun.
void HoldWorkerThread(int64_t ms) {
  auto held = std::make_shared<base::WaitableEvent>(
      base::WaitableEvent::ResetPolicy::MANUAL,
      base::WaitableEvent::InitialState::NOT_SIGNALED);
  nuvela::PostTaskToMain(
      FROM_HERE, base::BindOnce(
                     [](std::shared_ptr<base::WaitableEvent> held, int64_t ms) {
                       held->Signal();
                       std::this_thread::sleep_for(
                           std::chrono::milliseconds(ms));
                     },
                     held, ms));
  held->Wait();
}

// Holds the application's queue for |ms| from the moment it runs; returns
// once the hold has begun.
void HoldApplicationQueue(int64_t ms) {
  struct Hold {
    base::WaitableEvent begun{base::WaitableEvent::ResetPolicy::MANUAL,
                              base::WaitableEvent::InitialState::NOT_SIGNALED};
    int64_t ms = 0;
  };
  auto hold = std::make_shared<Hold>();
  hold->ms = ms;
  dispatch_async_f(dispatch_get_main_queue(), new std::shared_ptr<Hold>(hold),
                   [](void* raw) {
                     std::unique_ptr<std::shared_ptr<Hold>> held(
                         static_cast<std::shared_ptr<Hold>*>(raw));
                     (*held)->begun.Signal();
                     std::this_thread::sleep_for(
                         std::chrono::milliseconds((*held)->ms));
                   });
  hold->begun.Wait();
}

void BM_PartialReplyFlood(benchmark::State& state) {
  nuvela::test::AsrTestServer service;
  if (!StartService(state, &service))
    return;
  const std::string text(kReplyBytes - 200, 'x');
  const std::string reply =
      nuvela::test::AsrTestServer::ResultJson(0, 1, text, 0, 100);
  for (auto _ : state) {
    Listener listener;
    IZRRealtimeASR* asr = StartSession(&listener, nullptr);
    if (!listener.WaitFor(&listener.started_, 1, 30000)) {
      state.SkipWithError("the session did not start");
      ZRRealtimeASRDestroy(asr);
      break;
    }
    const double rss_idle = StatusMb("VmRSS:");
    if (state.range(0) > 0)
      HoldWorkerThread(state.range(0));
    if (state.range(1) > 0)
      HoldApplicationQueue(state.range(1));
    service.websocket_server().SendTextRepeatedly(reply, kReplies);
    listener.WaitFor(&listener.messages_, kHeardBeforeStop, 30000);
    const Clock::time_point stop = Clock::now();
    asr->Stop();
    const bool ended = listener.WaitFor(&listener.ends_, 1, kEndWaitMs);
    const double stop_to_end = ended ? MsSince(stop) : -1;
    const Clock::time_point destroy = Clock::now();
    ZRRealtimeASRDestroy(asr);
    const double destroy_ms = MsSince(destroy);
    state.counters["rss_idle_mb"] = rss_idle;
    state.counters["rss_peak_mb"] = StatusMb("VmHWM:");
    state.counters["stop_to_end_ms"] = stop_to_end;
    state.counters["ends"] = listener.Get(&listener.ends_);
    state.counters["destroy_ms"] = destroy_ms;
    state.counters["replies_heard"] = listener.Get(&listener.messages_);
    state.counters["frames_written"] =
        service.websocket_server().frames_sent();
  }
  nuvela::test::AsrTestServer::RestoreSessions();
}
BENCHMARK(BM_PartialReplyFlood)
    ->ArgNames({"busy_ms", "hold_ms"})
    ->Args({0, 0})
    ->Args({3000, 0})
    ->Args({0, 2000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Final replies of |bytes| each, JSON included, their texts numbered.
std::vector<std::string> FinalReplies(int count, size_t bytes) {
  const std::string shell =
      nuvela::test::AsrTestServer::ResultJson(0, 2, "", 0, 100);
  std::vector<std::string> replies;
  for (int i = 0; i < count; ++i) {
    std::string text = std::to_string(i) + ":";
    text.append(bytes - (shell.size() - 1 + std::to_string(i).size() +
                         text.size()),
                'f');
    replies.push_back(
        nuvela::test::AsrTestServer::ResultJson(i, 2, text, 0, 100));
  }
  return replies;
}

// Waits while messages keep arriving, up to |count|.
void WaitWhileHeard(Listener* listener, int count) {
  for (int heard = listener->Get(&listener->messages_); heard < count;) {
    listener->WaitFor(&listener->messages_, heard + 1, kQuietMs);
    const int now = listener->Get(&listener->messages_);
    if (now == heard)
      return;
    heard = now;
  }
}

// Destroys |asr|; how long it took, or -1 after kDestroyWaitMs (the call
// is left blocked).
double TimedDestroy(IZRRealtimeASR* asr) {
  auto done = std::make_shared<base::WaitableEvent>(
      base::WaitableEvent::ResetPolicy::MANUAL,
      base::WaitableEvent::InitialState::NOT_SIGNALED);
  const Clock::time_point begin = Clock::now();
  std::thread([asr, done] {
    ZRRealtimeASRDestroy(asr);
    done->Signal();
  }).detach();
  if (!done->TimedWait(base::TimeDelta::FromMilliseconds(kDestroyWaitMs)))
    return -1;
  return MsSince(begin);
}

const char kNoTyping[] =
    "{\"api\":\"setExtraParams\","
    "\"params\":{\"clientTypingStepIntervalMs\":0}}";

void BM_FinalReplyFlood(benchmark::State& state) {
  nuvela::test::AsrTestServer service;
  if (!StartService(state, &service))
    return;
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Listener listener;
    IZRRealtimeASR* asr = StartSession(&listener, kNoTyping);
    if (!listener.WaitFor(&listener.started_, 1, 30000)) {
      state.SkipWithError("the session did not start");
      ZRRealtimeASRDestroy(asr);
      break;
    }
    if (state.range(2) > 0)
      HoldApplicationQueue(state.range(2));
    // Audio in real time meanwhile, as from a microphone.
    std::atomic<bool> feeding{true};
    std::thread feeder([asr, &feeding] {
      const std::vector<int16_t> chunk(320, 100);
      Clock::time_point next = Clock::now();
      while (feeding.load()) {
        asr->FeedPcmData(chunk.data(), chunk.size(), 16000, 1);
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
      }
    });
    service.websocket_server().SendTexts(
        FinalReplies(count, static_cast<size_t>(state.range(1))));
    WaitWhileHeard(&listener, count);
    const int heard = listener.Get(&listener.messages_);
    feeding = false;
    feeder.join();
    const Clock::time_point stop = Clock::now();
    asr->Stop();
    const bool ended = listener.WaitFor(&listener.ends_, 1, kEndWaitMs);
    const double stop_to_end = ended ? MsSince(stop) : -1;
    const double destroy_ms = TimedDestroy(asr);
    state.counters["replies_heard"] = heard;
    state.counters["stop_to_end_ms"] = stop_to_end;
    state.counters["ends"] = listener.Get(&listener.ends_);
    state.counters["destroy_ms"] = destroy_ms;
    if (destroy_ms < 0) {
      state.SkipWithError("ZRRealtimeASRDestroy did not return");
      fflush(nullptr);
      _exit(1);
    }
  }
  nuvela::test::AsrTestServer::RestoreSessions();
}
BENCHMARK(BM_FinalReplyFlood)
    ->ArgNames({"count", "bytes", "hold_ms"})
    ->Args({80, 256 * 1024, 0})
    ->Args({20000, 1024, 0})
    ->Args({80, 256 * 1024, 2000})
    ->Args({20000, 1024, 2000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The process's thread called |name| (the kernel keeps 15 characters of
// a name); 0 when there is none or several.
pid_t ThreadNamed(const std::string& name) {
  pid_t found = 0;
  DIR* dir = opendir("/proc/self/task");
  if (!dir)
    return 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.')
      continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name +
                       "/comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) {
      if (found != 0) {
        found = 0;
        break;
      }
      found = static_cast<pid_t>(atoi(entry->d_name));
    }
  }
  closedir(dir);
  return found;
}

// Voluntary context switches and CPU ms of thread |tid| so far.
void ThreadFigures(pid_t tid, double* switches, double* cpu_ms) {
  const std::string base = "/proc/self/task/" + std::to_string(tid);
  std::ifstream status(base + "/status");
  std::string line;
  *switches = -1;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
      *switches = std::stod(line.substr(line.find(':') + 1));
  }
  std::ifstream stat(base + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)),
                  std::istreambuf_iterator<char>());
  // Fields after the name's closing parenthesis: utime and stime are the
  // 12th and 13th of them.
  std::string rest = all.substr(all.rfind(')') + 2);
  std::vector<std::string> fields;
  size_t at = 0;
  while (at < rest.size()) {
    size_t end = rest.find(' ', at);
    if (end == std::string::npos)
      end = rest.size();
    fields.push_back(rest.substr(at, end - at));
    at = end + 1;
  }
  *cpu_ms = fields.size() > 12 ? (std::stod(fields[11]) + std::stod(fields[12])) *
                                     1000.0 / sysconf(_SC_CLK_TCK)
                               : -1;
}

void BM_IdleAfterPause(benchmark::State& state) {
  nuvela::test::AsrTestServer service;
  if (!StartService(state, &service))
    return;
  const bool paused = state.range(0) != 0;
  for (auto _ : state) {
    Listener listener;
    IZRRealtimeASR* asr = StartSession(&listener, kNoTyping);
    if (!listener.WaitFor(&listener.started_, 1, 30000)) {
      state.SkipWithError("the session did not start");
      ZRRealtimeASRDestroy(asr);
      break;
    }
    const int count = paused ? 80 : 1;
    // The worker thread held as the replies come makes the connection stop
    // reading at its bound.
    if (paused)
      HoldWorkerThread(1000);
    service.websocket_server().SendTexts(FinalReplies(count, 256 * 1024));
    WaitWhileHeard(&listener, count);
    state.counters["replies_heard"] = listener.Get(&listener.messages_);
    const pid_t tid = ThreadNamed("websockets_clie");
    double switches_before = -1, cpu_before = -1, switches = -1, cpu = -1;
    if (tid != 0)
      ThreadFigures(tid, &switches_before, &cpu_before);
    std::this_thread::sleep_for(std::chrono::milliseconds(kIdleMs));
    if (tid != 0)
      ThreadFigures(tid, &switches, &cpu);
    state.counters["wakeups"] = tid != 0 ? switches - switches_before : -1;
    state.counters["cpu_ms"] = tid != 0 ? cpu - cpu_before : -1;
    asr->Stop();
    listener.WaitFor(&listener.ends_, 1, kEndWaitMs);
    if (TimedDestroy(asr) < 0) {
      state.SkipWithError("ZRRealtimeASRDestroy did not return");
      fflush(nullptr);
      _exit(1);
    }
  }
  nuvela::test::AsrTestServer::RestoreSessions();
}
BENCHMARK(BM_IdleAfterPause)
    ->ArgName("paused")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_SilentAfterUpgrade(benchmark::State& state) {
  nuvela::test::AsrTestServer service;
  if (!StartService(state, &service))
    return;
  service.SetGreeting("");
  service.WithholdPongs(state.range(0) == 0);
  for (auto _ : state) {
    Listener listener;
    const Clock::time_point start = Clock::now();
    IZRRealtimeASR* asr = StartSession(
        &listener,
        "{\"api\":\"setExtraParams\","
        "\"params\":{\"clientMaxReconnectTimes\":0}}");
    const bool ended = listener.WaitFor(&listener.ends_, 1, kEndWaitMs);
    state.counters["error_ms"] = ended ? MsSince(start) : -1;
    state.counters["error_code"] = listener.Get(&listener.error_code_);
    state.counters["started"] = listener.Get(&listener.started_);
    ZRRealtimeASRDestroy(asr);
  }
  nuvela::test::AsrTestServer::RestoreSessions();
}
BENCHMARK(BM_SilentAfterUpgrade)
    ->ArgName("pongs")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Waits while completed messages keep arriving, up to |count|.
void WaitWhileCompletedHeard(Listener* listener, int count) {
  for (int heard = listener->Get(&listener->completed_); heard < count;) {
    listener->WaitFor(&listener->completed_, heard + 1, kQuietMs);
    const int now = listener->Get(&listener->completed_);
    if (now == heard)
      return;
    heard = now;
  }
}

void BM_HeldApplicationFlood(benchmark::State& state) {
  nuvela::test::AsrTestServer service;
  if (!StartService(state, &service))
    return;
  const int count = static_cast<int>(state.range(0));
  const int64_t hold_ms = state.range(1);
  const bool typing = state.range(2) != 0;
  const bool stop_early = state.range(3) != 0;
  for (auto _ : state) {
    // Built before the idle figure and handed over whole: the service's
    // copy is not the session's memory.
    std::vector<std::string> replies = FinalReplies(count, kReplyBytes);
    Listener listener;
    IZRRealtimeASR* asr = StartSession(&listener, typing ? nullptr : kNoTyping);
    if (!listener.WaitFor(&listener.started_, 1, 30000)) {
      state.SkipWithError("the session did not start");
      ZRRealtimeASRDestroy(asr);
      break;
    }
    const double rss_idle = StatusMb("VmRSS:");
    const int frames_before = service.websocket_server().frames_sent();
    const Clock::time_point held = Clock::now();
    if (hold_ms > 0)
      HoldApplicationQueue(hold_ms);
    service.websocket_server().SendTexts(std::move(replies));
    if (stop_early) {
      listener.WaitFor(&listener.completed_, kHeardBeforeStop,
                       static_cast<int>(hold_ms) + 30000);
    } else {
      listener.WaitFor(&listener.completed_, 1,
                       static_cast<int>(hold_ms) + 30000);
      WaitWhileCompletedHeard(&listener, count);
    }
    const double heard_after_hold =
        MsSince(held) - static_cast<double>(hold_ms);
    const int heard = listener.Get(&listener.completed_);
    const Clock::time_point stop = Clock::now();
    asr->Stop();
    const bool ended = listener.WaitFor(&listener.ends_, 1, kEndWaitMs);
    const double stop_to_end = ended ? MsSince(stop) : -1;
    ZRRealtimeASRDestroy(asr);
    state.counters["rss_idle_mb"] = rss_idle;
    state.counters["rss_peak_mb"] = StatusMb("VmHWM:");
    state.counters["rss_growth_mb"] = StatusMb("VmHWM:") - rss_idle;
    state.counters["replies_heard"] = heard;
    state.counters["heard_after_hold_ms"] = heard_after_hold;
    state.counters["frames_written"] =
        service.websocket_server().frames_sent() - frames_before;
    state.counters["stop_to_end_ms"] = stop_to_end;
    state.counters["ends"] = listener.Get(&listener.ends_);
  }
  nuvela::test::AsrTestServer::RestoreSessions();
}
BENCHMARK(BM_HeldApplicationFlood)
    ->ArgNames({"count", "hold_ms", "typing", "stop_early"})
    ->Args({200, 10000, 0, 0})
    ->Args({200, 10000, 1, 0})
    ->Args({400, 30000, 0, 0})
    ->Args({400, 30000, 1, 0})
    ->Args({200, 2000, 0, 1})
    ->Args({200, 2000, 1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
