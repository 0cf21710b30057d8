// One speaker judgement (Switch of the judged block: a 1 s window embedded
// by the tiny speaker network, compared with the voiceprint) against the
// 100 ms of audio between judgements. BM_JudgementEvery100ms runs the five
// 20 ms blocks of one judgement period; its time over 100 ms is the share of
// real time the filter takes (goal ≤ 0.1).
//
//   speaker_verification_benchmark
//   # BM_JudgementEvery100ms ... share_of_100ms=0.0x
#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "sdk/common/qvex_inference/test/inference_graphs.h"
#include "sdk/extensions/voiceprint_denoise/impl/speaker_embedding_extractor.h"
#include "sdk/extensions/voiceprint_denoise/impl/speaker_verification_engine.h"

namespace nuvela {
namespace voxcore {
namespace {

// A voiceprint whose embedding is the only one loaded.
class OneVoiceprint : public SpeakerEmbedder {
 public:
  bool Initialize(const std::string& param,
                  const std::string& weights) override {
    return real_.Initialize(param, weights);
  }
  std::vector<float> Extract(const int16_t* samples, int32_t count) override {
    return real_.Extract(samples, count);
  }
  std::vector<float> ExtractFromFile(const std::string&) override {
    return std::vector<float>(192, 1.0f);
  }

 private:
  SpeakerEmbeddingExtractor real_;
};

void BM_JudgementEvery100ms(benchmark::State& state) {
  base::ScopedTempDir dir;
  if (!dir.CreateUniqueTempDir()) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const test::InferenceGraphFiles files =
      test::WriteSpeakerGraph(dir.GetPath().value(), 192);
  if (rename(files.param.c_str(),
             dir.GetPath().Append("campplus.qvex.nuvelaparams").value().c_str()) ||
      rename(files.weights.c_str(),
             dir.GetPath().Append("campplus.qvex.nuvelabin").value().c_str())) {
    state.SkipWithError("cannot name the network files");
    return;
  }
  SpeakerVerificationEngine::Settings settings;
  settings.request_model = [](std::weak_ptr<ModelFileObserver>) {};
  settings.embedder = std::make_unique<OneVoiceprint>();
  auto engine = SpeakerVerificationEngine::Create(std::move(settings));
  VoiceprintDenoiseConfig config;
  config.voiceprint_file_path = "voiceprint.wav";
  engine->SetConfig(config);
  engine->OnModelFileCompleted(42, true, false, dir.GetPath(), "1");
  engine->StartDetection();
  std::vector<int16_t> block(320);
  uint32_t seed = 7;
  for (int16_t& s : block) {
    seed = seed * 1103515245u + 12345u;
    s = static_cast<int16_t>(((seed >> 16) & 0x3fff) - 8192);
  }
  int64_t judged = 0;
  for (int i = 0; i < 10; ++i)
    engine->Switch(block.data(), 320);
  for (auto _ : state) {
    for (int i = 0; i < 5; ++i)
      judged += engine->Switch(block.data(), 320) ? 1 : 0;
  }
  if (judged != state.iterations())
    state.SkipWithError("not one judgement per 100 ms");
  state.counters["share_of_100ms"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * 0.1,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_JudgementEvery100ms)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace voxcore
}  // namespace nuvela
