// nuvela_demo tts --offline: speaks TEXT on the device with the offline
// synthesis service and writes the speech as a 16-bit mono WAV file.
//
//   nuvela_demo tts --offline --common res/common --voice res/aurela \
//       --out hello.wav "你好，world."
//   // chunk 1 "你好，world." progress 1.000 samples 21760 (1.360 s) ...
//   // completed status 0 samples 21760 frontend 12 ms network 40 ms
//   //   inference 95 ms total 110 ms rtf 0.081
//
// Both directories are model files: they must verify (their "sign.dat")
// against the signing key the build trusts.

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common_audio/wav_file.h"
#include "demo/demo_files.h"
#include "sdk/voxcore/tts/offline/offline_tts_pipeline.h"

int RunOfflineTtsDemo(int argc, char** argv);

// Named, so that a unity build's neighbours cannot clash with it.
namespace tts_offline_demo {

constexpr char kUsage[] =
    "usage: nuvela_demo tts --offline --common DIR --voice DIR\n"
    "                       [--voice-name aurela|tovaleon] [--speed S]\n"
    "                       --out FILE.wav [--] TEXT\n"
    "Speaks TEXT with the on-device synthesis service:\n"
    "  --common      the common resource model file (a signed directory,\n"
    "                zip or URL holding common_resources.bin)\n"
    "  --voice       the voice model file (signed directory, zip or URL)\n"
    "  --voice-name  the voice (default aurela)\n"
    "  --speed       speech rate factor, 0 or above (default 1)\n"
    "  --out         the 16-bit mono WAV file to write\n"
    "Prints each chunk and the completion with timings and the real-time\n"
    "factor. Exit status: 0 on success, 1 when synthesis fails, 2 on bad\n"
    "arguments.\n";

// How long the demo waits for the service, beyond the speech itself.
constexpr auto kInitializeTimeout = std::chrono::seconds(120);
constexpr auto kSynthesisTimeout = std::chrono::seconds(600);

struct Arguments {
  std::string common;
  std::string voice;
  std::string voice_name = "aurela";
  float speed = 1.0f;
  std::string out;
  std::string text;
};

enum class ParseResult { kRun, kHelp, kBad };

ParseResult Parse(int argc, char** argv, Arguments* args) {
  bool has_text = false;
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (!options_ended && (flag == "-h" || flag == "--help"))
      return ParseResult::kHelp;
    if (flag == "--offline" && !options_ended)
      continue;
    // "--" ends the options: text may start with "--" after it.
    if (flag == "--" && !options_ended) {
      options_ended = true;
      continue;
    }
    if (flag.rfind("--", 0) != 0 || options_ended) {
      if (has_text)
        return ParseResult::kBad;
      has_text = true;
      args->text = flag;
      continue;
    }
    if (i + 1 >= argc)
      return ParseResult::kBad;
    const std::string value = argv[++i];
    if (flag == "--common") {
      args->common = value;
    } else if (flag == "--voice") {
      args->voice = value;
    } else if (flag == "--voice-name") {
      args->voice_name = value;
    } else if (flag == "--speed") {
      char* end = nullptr;
      args->speed = strtof(value.c_str(), &end);
      if (value.empty() || *end)
        return ParseResult::kBad;
    } else if (flag == "--out") {
      args->out = value;
    } else {
      return ParseResult::kBad;
    }
  }
  if (args->common.empty() || args->voice.empty() || args->out.empty() ||
      !has_text)
    return ParseResult::kBad;
  return ParseResult::kRun;
}

// Collects the service's answers; they arrive on the main dispatch queue.
class Listener : public voxcore::offline::IOfflineTTSListener {
 public:
  void OnOfflinePipelineInitializeCompleted(int32_t status,
                                            int32_t sample_rate,
                                            int32_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    init_status_ = status;
    sample_rate_ = sample_rate;
    initialized_ = true;
    cv_.notify_all();
  }
  void OnAudioChunk(voxcore::offline::OfflineTtsAudioChunk chunk) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const double seconds =
        chunk.sample_rate > 0
            ? static_cast<double>(chunk.pcm.size()) / chunk.sample_rate
            : 0.0;
    const double since = std::chrono::duration<double>(
                             std::chrono::steady_clock::now() - start_)
                             .count();
    printf("chunk %d \"%s\" progress %.3f samples %zu (%.3f s) at %.3f s\n",
           ++chunks_, chunk.text_slice.c_str(), chunk.progress,
           chunk.pcm.size(), seconds, since);
    pcm_.insert(pcm_.end(), chunk.pcm.begin(), chunk.pcm.end());
  }
  void OnSynthesizeCompleted(std::string,
                             int32_t status,
                             voxcore::offline::OfflineTtsTimings t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const double audio_us =
        sample_rate_ > 0 ? 1e6 * static_cast<double>(t.samples) / sample_rate_ : 0.0;
    printf("completed status %d samples %lld frontend %lld ms network %lld ms "
           "inference %lld ms total %lld ms rtf %.3f\n",
           status, static_cast<long long>(t.samples),
           static_cast<long long>(t.frontend_us / 1000),
           static_cast<long long>(t.network_us / 1000),
           static_cast<long long>(t.inference_us / 1000),
           static_cast<long long>(t.total_us / 1000),
           audio_us > 0 ? t.total_us / audio_us : 0.0);
    done_status_ = status;
    done_ = true;
    cv_.notify_all();
  }

  // Initialization status, or -1 on timeout; |*rate| the output rate.
  int32_t WaitInitialized(int32_t* rate) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, kInitializeTimeout, [this] { return initialized_; }))
      return -1;
    *rate = sample_rate_;
    start_ = std::chrono::steady_clock::now();
    return init_status_;
  }
  // Completion status, or -1 on timeout; |*pcm| the speech.
  int32_t WaitDone(std::vector<int16_t>* pcm) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, kSynthesisTimeout, [this] { return done_; }))
      return -1;
    *pcm = pcm_;
    return done_status_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool initialized_ = false;
  int32_t init_status_ = -1;
  int32_t sample_rate_ = 0;
  bool done_ = false;
  int32_t done_status_ = -1;
  int chunks_ = 0;
  std::vector<int16_t> pcm_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// A model file named by a local path must be there; a URL is the model
// file manager's to fetch.
bool CheckModelFile(const char* flag, std::string* path, std::string* error) {
  if (path->find("://") != std::string::npos)
    return true;
  if (!demo::ResolveInputPath(*path, path, error)) {
    *error = std::string(flag) + " " + *error;
    return false;
  }
  return true;
}

int Run(Arguments args) {
  // The online demo's rule: a text of line ends alone is nothing to speak.
  if (args.text.find_first_not_of('\n') == std::string::npos) {
    fprintf(stderr, "no text to speak\n");
    return 2;
  }
  std::string error;
  if (!CheckModelFile("--common", &args.common, &error) ||
      !CheckModelFile("--voice", &args.voice, &error) ||
      !demo::ResolveOutputPath(args.out, &args.out, &error) ||
      !demo::CreateOutputFile(args.out, &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  auto listener = std::make_shared<Listener>();
  voxcore::offline::OfflineTtsHandle tts =
      voxcore::offline::OfflineTTS::Create(listener);
  tts->Initialize({args.common, args.voice, args.voice_name});
  int32_t rate = 0;
  const int32_t init = listener->WaitInitialized(&rate);
  if (init != 0) {
    fprintf(stderr, "nuvela_demo: offline initialization failed, status %d\n",
            init);
    unlink(args.out.c_str());
    return 1;
  }
  printf("ready, sample rate %d\n", rate);
  tts->Synthesize({"1#demo", args.text, args.speed, 1.0f});
  std::vector<int16_t> pcm;
  const int32_t status = listener->WaitDone(&pcm);
  tts.reset();
  if (status != 0) {
    fprintf(stderr, "nuvela_demo: offline synthesis failed, status %d\n", status);
    unlink(args.out.c_str());  // no speech, no file
    return 1;
  }
  {
    nuvela::WavWriter writer(args.out, rate, 1, false);
    writer.WriteSamples(pcm.data(), pcm.size());
  }
  if (!demo::CheckWrittenWav(args.out, pcm.size(), &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  printf("wrote %s: %zu samples at %d Hz\n", args.out.c_str(), pcm.size(), rate);
  return 0;
}

}  // namespace tts_offline_demo

int RunOfflineTtsDemo(int argc, char** argv) {
  tts_offline_demo::Arguments args;
  switch (tts_offline_demo::Parse(argc, argv, &args)) {
    case tts_offline_demo::ParseResult::kHelp:
      fputs(tts_offline_demo::kUsage, stdout);
      return 0;
    case tts_offline_demo::ParseResult::kBad:
      fputs(tts_offline_demo::kUsage, stderr);
      return 2;
    case tts_offline_demo::ParseResult::kRun:
      break;
  }
  return tts_offline_demo::Run(std::move(args));
}
