// A plain program that ends the way an application may while recognition
// sessions run over the loopback test service, for the exit tests
// (zr_realtime_asr_exit_unittest.cc): nothing the SDK runs may touch what
// the process's exit destroys, and the exit is not held for a stuck thread.
//
//   exit_shapes_program SHAPE
//
// SHAPE names how the process ends (see Run). Exit status 0 when the shape
// ran as meant; 2..9 name the step that failed. Timings are printed as
// "NAME_ms=N" lines; "sdk_exit_ms" is what the exit spent in the SDK's own
// exit handlers and the static objects made since the sessions started
// ("child_sdk_exit_ms" in a forked child).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine2/audio_device2/audio_device_service_impl2.h"
#include "nuvela_base/core/test/private_home.h"
#include "platform/audio_toolbox/nuvela_audio_unit_engine.h"
#include "sdk/voxcore/asr/test/asr_test_server.h"
#include "sdk/voxcore/asr/test/client_threads.h"
#include "sdk/voxcore/asr/zr_realtime_asr_impl.h"
#include "sdk/voxcore/data_report/test/local_quality_service.h"

namespace nuvela {
namespace voxcore {
namespace {

// Report caches and settings stay out of the real home.
test::PrivateHome g_home;

struct Listener : IRealtimeASRListener {
  void OnStarted(const std::string&) override { ++started; }
  void OnMessage(const ASRMessage&) override {}
  void OnStopped() override { ++ended; }
  void OnError(int32_t, const std::string&) override { ++ended; }
  void OnVolume(int32_t) override {}
  std::atomic<int> started{0};
  std::atomic<int> ended{0};  // OnStopped or OnError
};

int64_t MonotonicNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

pid_t g_pid = 0;
std::atomic<int64_t> g_exit_from_ns{0};

void MarkExitStart() {
  g_exit_from_ns = MonotonicNs();
}

// Registered before any session starts, so run after the SDK's exit
// handlers (registered later) and before the service's, which stops the
// service's thread: it reads the time the SDK's part of the exit took.
void EndSdkExit();

// Registered last, so run first: the SDK's part of the exit starts here.
void AnnounceExit() {
  if (atexit(&MarkExitStart) != 0)
    _exit(10);
}

struct Session {
  std::shared_ptr<Listener> listener = std::make_shared<Listener>();
  std::shared_ptr<ZRRealtimeASRImpl> impl =
      std::make_shared<ZRRealtimeASRImpl>();
};

// Never destroyed: the service and the sessions outlive the exit, as an
// application's globals may. Made in Run.
test::AsrTestServer* g_server = nullptr;
std::vector<Session>* g_sessions = nullptr;

void EndSdkExit() {
  const bool child = getpid() != g_pid;
  if (g_exit_from_ns.load() > 0) {
    printf("%s_ms=%lld\n", child ? "child_sdk_exit" : "sdk_exit",
           static_cast<long long>((MonotonicNs() - g_exit_from_ns.load()) /
                                  1000000));
    fflush(stdout);
  }
}

// Starts a session on the microphone.
bool StartSession() {
  g_sessions->emplace_back();
  Session& session = g_sessions->back();
  session.impl->SetListener(session.listener);
  ASRStartParams params;
  params.sdk_app_id = "1400000001";
  params.voice_id = "exit";
  params.enable_custom_capture = false;
  session.impl->Start(params);
  Listener* listener = session.listener.get();
  return g_server->WaitUntil([&] { return listener->started.load() == 1; });
}

int Run(const std::string& shape) {
  g_server = new test::AsrTestServer();
  g_sessions = new std::vector<Session>();
  g_pid = getpid();
  if (!test::RouteQualityReportsToLoopback() || !g_server->Start() ||
      atexit(&EndSdkExit) != 0) {
    return 2;
  }
  g_server->ConfigureSessions(10);
  // The loop is still closing at the exit: the service never answers the
  // end, so the stop waits for its time-out.
  if (shape == "return-while-closing")
    g_server->SetFinalOnEnd(false);
  NuvelaAudioUnitEngineConfig config;
  config.capture = std::make_shared<NuvelaAudioUnitCapture>(
      std::string(), false, NuvelaSineGenerator(440, 16000));
  NuvelaAudioUnitConfigure(config);
  InstallAudioDeviceService();

  if (!StartSession())
    return 3;
  if (!g_server->WaitForAudioBytes(5 * 1280))
    return 4;

  if (shape == "return-while-running") {
    AnnounceExit();
    return 0;
  }
  if (shape == "return-while-stuck") {
    // The network thread frozen inside whatever it does, for good.
    static test::FrozenThreads* const frozen = new test::FrozenThreads();
    std::vector<pid_t> ids = test::ClientThreadIds();
    if (ids.size() != 1 || !frozen->Freeze(ids[0]))
      return 5;
    const auto stop = std::chrono::steady_clock::now();
    g_sessions->back().impl->Stop();
    Listener* listener = g_sessions->back().listener.get();
    if (!g_server->WaitUntil([&] { return listener->ended.load() == 1; }))
      return 6;
    const auto stopped = std::chrono::steady_clock::now();
    g_sessions->back().impl.reset();
    const auto destroyed = std::chrono::steady_clock::now();
    printf("stop_to_end_ms=%lld\ndestroy_ms=%lld\n",
           static_cast<long long>(
               std::chrono::duration_cast<std::chrono::milliseconds>(stopped -
                                                                     stop)
                   .count()),
           static_cast<long long>(
               std::chrono::duration_cast<std::chrono::milliseconds>(
                   destroyed - stopped)
                   .count()));
    AnnounceExit();
    return 0;
  }

  for (Session& session : *g_sessions)
    session.impl->Stop();

  if (shape == "return-after-stop" || shape == "return-while-closing") {
    if (shape == "return-while-closing" && !g_server->WaitForEndFrame(1))
      return 6;
    AnnounceExit();
    return 0;
  }
  if (shape == "exit-after-stop") {
    AnnounceExit();
    exit(0);
  }
  if (shape == "return-after-stopped") {
    Listener* listener = g_sessions->back().listener.get();
    if (!g_server->WaitUntil([&] { return listener->ended.load() == 1; }))
      return 6;
    AnnounceExit();
    return 0;
  }
  if (shape == "return-after-destroy") {
    g_sessions->back().impl.reset();
    AnnounceExit();
    return 0;
  }
  if (shape == "exit-from-another-thread") {
    AnnounceExit();
    std::thread([] { exit(0); }).join();
    return 7;  // not reached: the exit ends the process
  }
  if (shape == "exit-in-forked-child") {
    // The child has none of its parent's threads: its exit waits for none.
    AnnounceExit();
    fflush(stdout);
    const int64_t forked = MonotonicNs();
    const pid_t child = fork();
    if (child < 0)
      return 8;
    if (child == 0)
      exit(0);  // the exit handlers registered in the parent run here too
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      return 9;
    }
    printf("fork_to_child_end_ms=%lld\n",
           static_cast<long long>((MonotonicNs() - forked) / 1000000));
    fflush(stdout);
    return 0;
  }
  fprintf(stderr, "unknown shape %s\n", shape.c_str());
  return 1;
}

}  // namespace
}  // namespace voxcore
}  // namespace nuvela

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s SHAPE\n", argv[0]);
    return 1;
  }
  return nuvela::voxcore::Run(argv[1]);
}
