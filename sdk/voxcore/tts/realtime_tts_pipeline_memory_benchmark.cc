// The peak resident size of the synthesis pipeline where text or audio
// arrives faster than it is heard, each case in a child process of its own
// (the peak of a process only grows), read from the child's rusage:
//
//   BM_OneOfflineAppendPeakRss: 100 kB of text in one AppendText to the
//     on-device service (output mode 0, nothing plays), until synthesis
//     waits for room or is done.
//   BM_ManyOfflineAppendsPeakRss: the same text in appends of 200 bytes,
//     the bound the one append is to match.
//   BM_FramesAtPlaybackSpeedPeakRss: an hour of 6 kbit/s speech from a
//     loopback synthesis service in frames mode (output mode 1), with an
//     application that takes each frame in its own duration, until the
//     service's stream is whole and decoding waits or all is decoded, then
//     two seconds more.
//   BM_OfflineFramesAtPlaybackSpeedPeakRss: the 100 kB append in frames
//     mode with that application, until synthesis waits or is done, or for
//     kPacedWindow when it keeps pace with the application.
//
// Counters: peak_rss_MiB, the child's peak; seconds, its wall time. The
// machine's load goes beside the figures (uptime). Run the same program
// built on the code to compare against: the cases use only the public
// interface and the log lines both trees write.
#include <math.h>
#include <stdint.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine2/audio_device2/test/unit_devices.h"
#include "audio/engine2/io_service/audio_io_service.h"
#include "base/files/file_path.h"
#include "base/files/scoped_temp_dir.h"
#include "benchmark/benchmark.h"
#include "nuvela_base/config_center/config_center.h"
#include "nuvela_base/core/base_init.h"
#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/core/test/private_home.h"
#include "nuvela_base/http/http_client.h"
#include "nuvela_base/http/test/test_http_server.h"
#include "sdk/extensions/model_file_manager/test/model_package_faults.h"
#include "sdk/extensions/model_file_manager/test/scoped_model_file_sandbox.h"
#include "sdk/extensions/model_file_manager/tools/model_package.h"
#include "sdk/voxcore/data_report/test/local_quality_service.h"
#include "sdk/voxcore/ogg_opus_reader/test/ogg_opus_test_writer.h"
#include "sdk/voxcore/tts/offline/test/engine_fixture.h"
#include "sdk/voxcore/tts/online/online_tts_seams.h"
#include "sdk/voxcore/tts/online/test/sse_script.h"
#include "sdk/voxcore/tts/realtime_tts_pipeline.h"
#include "sdk/zub/ptt/websockets/test/test_certificates.h"

namespace nuvela {
namespace voxcore {
namespace {

// Report caches and log files stay out of the real home.
test::PrivateHome g_home;

// The most a case runs before it gives up.
constexpr auto kCaseLimit = std::chrono::seconds(300);
// How long an application taking frames at playback speed is watched when
// synthesis neither waits nor ends: synthesis that keeps pace with it.
constexpr auto kPacedWindow = std::chrono::seconds(10);

// An application that takes each frame in the frame's own duration when
// |paced|, and otherwise does nothing.
class Listener : public IRealtimeTTSListener {
 public:
  explicit Listener(bool paced) : paced_(paced) {}
  void OnStarted() override { started_ = true; }
  void OnPlaybackProgress(const std::string&, const std::string&) override {}
  void OnSynthesizedAudioFrame(const SynthesizeAudioFrame& frame) override {
    if (!paced_ || frame.sample_rate <= 0 || frame.channel_count <= 0)
      return;
    const int64_t us = static_cast<int64_t>(frame.pcm.size()) * 1000000 /
                       (2LL * frame.sample_rate * frame.channel_count);
    std::this_thread::sleep_for(std::chrono::microseconds(us));
  }
  void OnCompleted(int32_t, const std::string&) override {}
  std::atomic<bool> started_{false};

 private:
  const bool paced_;
};

// True once a line holding any of |texts| was logged, or |deadline|.
bool WaitForAnyLog(test::LogCapture* log,
                   const std::vector<std::string>& texts,
                   std::chrono::steady_clock::time_point deadline) {
  while (std::chrono::steady_clock::now() < deadline) {
    for (const std::string& line : log->lines()) {
      for (const std::string& text : texts) {
        if (line.find(text) != std::string::npos) {
          fprintf(stderr, "case ends at: %s", line.c_str());
          return true;
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool WaitStarted(const Listener& listener) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!listener.started_.load()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// 100 kB the on-device front end cuts into sentences.
std::string HundredKilobytes() {
  std::string text;
  while (text.size() < 100 * 1024)
    text += "中国人你好。hello world. ";
  return text;
}

// Signed resources of the tiny voice, speaking 50 ms per token at 16 kHz.
struct OfflineVoice {
  test::ScopedModelFileSandbox sandbox;
  test::ScopedModelSigningKey key;
  base::ScopedTempDir temp;
  std::string dir;

  bool Write() {
    if (!sandbox.IsValid() || !temp.CreateUniqueTempDir())
      return false;
    dir = temp.GetPath().value();
    ::voxcore::offline::test::EngineVoiceSpec spec;
    spec.tiny.log_duration = logf(400.0f);  // frames of 2 samples
    if (!::voxcore::offline::test::WriteCommonResources(dir + "/common") ||
        !::voxcore::offline::test::WriteEngineVoice(dir + "/voice", spec,
                                                    16000)) {
      return false;
    }
    std::string error;
    for (const char* name : {"/common", "/voice"}) {
      if (!SignModelDirectory(base::FilePath(dir + name), "2.0",
                              key.private_key_pem(), &error)) {
        fprintf(stderr, "signing failed: %s\n", error.c_str());
        return false;
      }
    }
    return true;
  }
};

std::string PathCall(const std::string& api, const std::string& path) {
  return "{\"api\": \"" + api + "\", \"params\": {\"path\": \"" + path +
         "\"}}";
}

// Exit status 0 when the case ran to its condition.
int RunOffline(int32_t output_mode, size_t append_bytes) {
  InitBaseLibrary(BaseLibraryInitParams());
  test::LogCapture log;
  if (!test::RouteQualityReportsToLoopback())
    return 3;
  std::unique_ptr<nuvela::test::UnitDevices> devices;
  if (output_mode != 1) {
    devices = std::make_unique<nuvela::test::UnitDevices>();
    GetAudioIOService();
  }
  OfflineVoice voice;
  if (!voice.Write())
    return 3;
  auto listener = std::make_shared<Listener>(output_mode == 1);
  std::shared_ptr<RealtimeTTSPipeline> pipeline = RealtimeTTSPipeline::Create();
  pipeline->SetListener(listener);
  pipeline->CallExperimentalAPI(
      PathCall("setOfflineCommonResourcePath", voice.dir + "/common"));
  pipeline->CallExperimentalAPI(
      PathCall("setOfflineVoiceResourcePath", voice.dir + "/voice"));
  RealtimeTTSStartParams params;
  params.mode = 1;
  params.voice_name = "aurela";
  params.audio_output_mode = output_mode;
  if (pipeline->Start(params) != 0 || !WaitStarted(*listener))
    return 4;
  const std::string text = HundredKilobytes();
  size_t at = 0;
  while (at < text.size()) {
    // Cuts fall between code points: the pieces are whole UTF-8.
    size_t end = std::min(text.size(), at + append_bytes);
    while (end < text.size() && (text[end] & 0xC0) == 0x80)
      ++end;
    if (pipeline->AppendText("t", text.substr(at, end - at),
                             end == text.size()) != 0) {
      return 4;
    }
    at = end;
  }
  const bool paced = output_mode == 1;
  const bool reached =
      WaitForAnyLog(&log,
                    {"offline synthesis waits", "TrySynthesizeNext waits",
                     "waiting playback drain", "all segments done"},
                    std::chrono::steady_clock::now() +
                        (paced ? kPacedWindow : kCaseLimit)) ||
      paced;
  if (!reached)
    fprintf(stderr, "case did not end within its limit\n");
  pipeline->Stop();
  _exit(reached ? 0 : 5);
}

int RunOnlineFrames() {
  InitBaseLibrary(BaseLibraryInitParams());
  test::LogCapture log;
  if (!test::RouteQualityReportsToLoopback())
    return 3;
  test::TestCertificateAuthority ca(" memory benchmark");
  base::ScopedTempDir dir;
  if (!ca.IsValid() || !dir.CreateUniqueTempDir())
    return 3;
  const std::string ca_path = dir.GetPath().Append("ca.pem").value();
  if (!ca.WriteCertificatePem(ca_path))
    return 3;
  SetConfigString(kHttpCaFileKey, ca_path, kMemory, std::nullopt);
  test::TestServerCertificate certificate =
      ca.Issue(std::vector<std::string>{"127.0.0.1"});
  test::OggOpusStreamOptions options;
  options.bitrate = 6000;
  options.frame_samples = 2880;  // 60 ms
  options.packets = 100;
  options.repeat = 600;  // an hour
  options.packets_per_page = 50;
  const test::OggOpusTestStream hour = test::WriteOggOpusStream(options);
  std::vector<size_t> offsets;
  for (size_t at = 700000; at < hour.bytes.size(); at += 700000)
    offsets.push_back(at);
  test::TestHttpServer server;
  server.SetHandler([&](const test::RecordedRequest&) {
    test::TestReply reply;
    reply.headers = {{"Content-Type", "text/event-stream"}};
    reply.stream = test::AudioEventScript(hour.bytes, offsets);
    return reply;
  });
  if (!server.Start(&certificate))
    return 3;
  tts::OnlineTtsSeams seams;
  seams.host = "127.0.0.1:" + std::to_string(server.port());
  tts::SetOnlineTtsSeamsForTesting(seams);
  auto listener = std::make_shared<Listener>(true);
  std::shared_ptr<RealtimeTTSPipeline> pipeline = RealtimeTTSPipeline::Create();
  pipeline->SetListener(listener);
  RealtimeTTSStartParams params;
  params.mode = 0;
  params.app_id = "1400000001";
  params.user_id = "user-1";
  params.user_sig = "sig-1";
  params.voice_name = "voice-1";
  params.audio_output_mode = 1;
  if (pipeline->Start(params) != 0 || !WaitStarted(*listener))
    return 4;
  if (pipeline->AppendText("t1", "An hour.", true) != 0)
    return 4;
  const bool reached = WaitForAnyLog(
      &log, {"OnSseFinish waits for", "all segments done"},
      std::chrono::steady_clock::now() + kCaseLimit);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  pipeline->Stop();
  _exit(reached ? 0 : 5);
}

// Runs |child| in a process of its own; sets the counters from its
// rusage.
void MeasureInChild(benchmark::State& state, const std::function<int()>& child) {
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0)
      _exit(child());
    int status = 0;
    rusage usage = {};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) {
      state.SkipWithError("fork or wait failed");
      return;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError(("case failed, status " +
                           std::to_string(WIFEXITED(status)
                                              ? WEXITSTATUS(status)
                                              : -1))
                              .c_str());
      return;
    }
    state.counters["peak_rss_MiB"] = usage.ru_maxrss / 1024.0;
    state.counters["seconds"] =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin)
            .count();
  }
}

void BM_OneOfflineAppendPeakRss(benchmark::State& state) {
  MeasureInChild(state, [] { return RunOffline(0, 200 * 1024); });
}
BENCHMARK(BM_OneOfflineAppendPeakRss)->Iterations(1)->Unit(benchmark::kSecond);

void BM_ManyOfflineAppendsPeakRss(benchmark::State& state) {
  MeasureInChild(state, [] { return RunOffline(0, 200); });
}
BENCHMARK(BM_ManyOfflineAppendsPeakRss)->Iterations(1)->Unit(benchmark::kSecond);

void BM_FramesAtPlaybackSpeedPeakRss(benchmark::State& state) {
  MeasureInChild(state, [] { return RunOnlineFrames(); });
}
BENCHMARK(BM_FramesAtPlaybackSpeedPeakRss)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

void BM_OfflineFramesAtPlaybackSpeedPeakRss(benchmark::State& state) {
  MeasureInChild(state, [] { return RunOffline(1, 200 * 1024); });
}
BENCHMARK(BM_OfflineFramesAtPlaybackSpeedPeakRss)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace voxcore
}  // namespace nuvela
