// The recognition C interface against a local service that misbehaves:
//
// BM_PartialReplyFlood/busy_ms: the service sends 200 valid partial
// replies of 900 KiB in a row, as fast as the session's connection reads
// them; Stop comes once the application has heard the first few. With
// busy_ms above 0 the SDK's worker thread is held that long as the flood
// begins, as on a loaded device where each reply takes long to handle. Counters: rss_idle_mb
// (VmRSS once started), rss_peak_mb (VmHWM, the process's peak, at the
// end), stop_to_end_ms (Stop to OnStopped or OnError, given up at
// kEndWaitMs), ends (OnStopped plus OnError calls), destroy_ms
// (ZRRealtimeASRDestroy), replies_heard (OnMessage calls).
//
// BM_SilentAfterUpgrade/pongs: the service answers the upgrade and sends
// nothing, answering pings (1) or not (0); with "clientMaxReconnectTimes" 0
// the first error is reported. Counter: error_ms, from Start to OnError
// (given up at kEndWaitMs), and error_code.
//
// Run one benchmark per process for rss_peak_mb: the peak is the process's.
// The session's real waits apply (connect time-out 10 s, stop time-out 5 s).

#include <stdio.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "base/bind.h"
#include "base/location.h"
#include "base/synchronization/waitable_event.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/test/private_home.h"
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
  void OnMessage(const ZRRealtimeASRMessageInfo*) override {
    Note([this] { ++messages_; });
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
    if (state.range(0) > 0) {
      auto held = std::make_shared<base::WaitableEvent>(
          base::WaitableEvent::ResetPolicy::MANUAL,
          base::WaitableEvent::InitialState::NOT_SIGNALED);
      nuvela::PostTaskToMain(
          FROM_HERE,
          base::BindOnce(
              [](std::shared_ptr<base::WaitableEvent> held, int64_t ms) {
                held->Signal();
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
              },
              held, state.range(0)));
      held->Wait();
    }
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
    ->ArgName("busy_ms")
    ->Arg(0)
    ->Arg(3000)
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

}  // namespace
