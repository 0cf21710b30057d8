// CPU per 20 ms chunk of 48 kHz stereo fed through the recognition C
// interface, end to end on the session's own threads ("nuvela_main":
// convert, meter, denoise, buffer; the WebSocket client thread: TLS send),
// against SpeexDSP resampling the same chunk (down-mixed) to 16 kHz mono
// called directly, measured in the same run. The session streams to the
// local service over TLS on loopback; the service's thread, the feeding
// thread and the main dispatch queue are not counted.
//
// Counters (per chunk): speex_ns (the baseline, thread CPU time of the
// caller), session_ns (CPU time of the session's threads over the run,
// from the kernel's per-thread scheduler statistics), ratio =
// session_ns / speex_ns. Run with --benchmark_repetitions for medians.

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <speex/speex_resampler.h>

#include "nuvela_base/core/test/private_home.h"
#include "sdk/voxcore/asr/test/pcm_generators.h"
#include "sdk/voxcore/c_interface/test/scripted_recognition_service.h"
#include "sdk/voxcore/data_report/test/local_quality_service.h"
#include "sdk/voxcore/include/zr_realtime_asr.h"

namespace {

// Report caches stay out of the real home.
nuvela::test::PrivateHome g_home;

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kFrames = kRate / 50;
constexpr int kChunksPerRun = 250;  // 5 s of audio
constexpr size_t kBytesPerChunk = 640;  // 20 ms of 16 kHz mono
// Thread names as the kernel keeps them (15 characters at most).
const std::set<std::string> kSessionThreads = {"nuvela_main",
                                               "websockets_clie"};

int64_t ThreadCpuNs() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// CPU time in ns of every thread of this process whose name is in |names|
// (the first field of /proc/self/task/<tid>/schedstat); |found| counts the
// names met at least once.
// |seen|, when given, collects every thread name.
int64_t NamedThreadsCpuNs(const std::set<std::string>& names, int* found,
                          std::string* seen = nullptr) {
  int64_t total = 0;
  std::set<std::string> met;
  DIR* dir = opendir("/proc/self/task");
  if (!dir)
    return 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.')
      continue;
    const std::string task = std::string("/proc/self/task/") + entry->d_name;
    std::string name;
    std::ifstream comm(task + "/comm");
    if (!std::getline(comm, name))
      continue;
    if (seen)
      *seen += name + ";";
    if (!names.count(name))
      continue;
    std::ifstream schedstat(task + "/schedstat");
    long long ns = 0;
    if (schedstat >> ns) {
      total += ns;
      met.insert(name);
    }
  }
  closedir(dir);
  *found = static_cast<int>(met.size());
  return total;
}

class StartListener : public IZRRealtimeASRListener {
 public:
  void OnStarted(const char*) override {
    std::lock_guard<std::mutex> hold(mutex_);
    started_ = true;
    changed_.notify_all();
  }
  void OnMessage(const ZRRealtimeASRMessageInfo*) override {}
  void OnStopped() override {}
  void OnError(int32_t, const char*) override {}
  void OnVolume(int32_t) override {}
  bool WaitStarted() {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(30),
                             [this] { return started_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
};

void BM_FeedChunkVsSpeexResample(benchmark::State& state) {
  nuvela::test::ScriptedRecognitionService service;
  if (!nuvela::test::RouteQualityReportsToLoopback() || !service.Start()) {
    state.SkipWithError("the local service did not start");
    return;
  }
  service.server().ConfigureSessions();
  // Past its script's reply points at once, so that no reply work lands in
  // the measured runs.
  StartListener listener;
  IZRRealtimeASR* asr = ZRRealtimeASRCreate();
  asr->AddListener(&listener);
  ZRRealtimeASRStartParams params = {"1400000001", "sig", "bench", "zh", true};
  asr->Start(&params);
  if (!listener.WaitStarted()) {
    state.SkipWithError("the session did not start");
    ZRRealtimeASRDestroy(asr);
    return;
  }
  const std::vector<int16_t> chunk =
      nuvela::test::MakeSine(kRate, kChannels, 20);

  int error = 0;
  SpeexResamplerState* resampler =
      speex_resampler_init(1, kRate, 16000, 3, &error);
  std::vector<int16_t> mono(kFrames), out(kFrames / 3 + 1);

  double speex_ns = 0, session_ns = 0;
  int64_t chunks = 0;
  for (auto _ : state) {
    const int64_t speex_start = ThreadCpuNs();
    for (int c = 0; c < kChunksPerRun; ++c) {
      for (int i = 0; i < kFrames; ++i)
        mono[i] = static_cast<int16_t>((chunk[2 * i] + chunk[2 * i + 1]) / 2);
      spx_uint32_t in_length = kFrames;
      spx_uint32_t out_length = static_cast<spx_uint32_t>(out.size());
      speex_resampler_process_int(resampler, 0, mono.data(), &in_length,
                                  out.data(), &out_length);
      benchmark::DoNotOptimize(out.data());
    }
    speex_ns += static_cast<double>(ThreadCpuNs() - speex_start);

    size_t received = 0;
    for (const auto& c : service.server().connections())
      received += c.AudioBytes().size();
    int threads = 0;
    const int64_t session_start = NamedThreadsCpuNs(kSessionThreads, &threads);
    for (int c = 0; c < kChunksPerRun; ++c)
      asr->FeedPcmData(chunk.data(), chunk.size(), kRate, kChannels);
    if (!service.server().WaitForAudioBytes(
            received + kChunksPerRun * kBytesPerChunk)) {
      state.SkipWithError("the audio did not arrive");
      break;
    }
    const int64_t session_end = NamedThreadsCpuNs(kSessionThreads, &threads);
    if (threads != static_cast<int>(kSessionThreads.size())) {
      std::string seen;
      int ignored = 0;
      NamedThreadsCpuNs({}, &ignored, &seen);
      state.SkipWithError(("the session's threads were not all found among: " +
                           seen).c_str());
      break;
    }
    session_ns += static_cast<double>(session_end - session_start);
    chunks += kChunksPerRun;
  }
  speex_resampler_destroy(resampler);
  asr->Stop();
  ZRRealtimeASRDestroy(asr);
  nuvela::test::AsrTestServer::RestoreSessions();
  if (chunks > 0) {
    state.counters["speex_ns"] = speex_ns / chunks;
    state.counters["session_ns"] = session_ns / chunks;
    state.counters["ratio"] = session_ns / speex_ns;
  }
}
BENCHMARK(BM_FeedChunkVsSpeexResample)->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace
