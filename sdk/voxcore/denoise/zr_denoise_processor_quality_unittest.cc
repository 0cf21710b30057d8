// What the suppressor does to audio, through the real processing wrapper
// while the AI model is absent (the classic suppression every device runs
// first, and the only one without the model file): music and a talker in
// noise, each from the very first frame, 48 kHz stereo as the denoise
// player hands it over.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "nuvela_base/core/test/manual_dispatch_queue.h"
#include "sdk/voxcore/denoise/zr_denoise_processor.h"
#include "src/aecns/test/echo_scene.h"

namespace nuvela {
namespace voxcore {
namespace {

constexpr int32_t kRate = 48000;
constexpr int32_t kFrame = kRate / 50;  // 20 ms
constexpr size_t kMs = kRate / 1000;

// Strategy 1 on the real wrapper; the model is never delivered.
class Suppressor {
 public:
  Suppressor() {
    ZRDenoiseProcessor::Settings settings;
    settings.request_model_file = [](int32_t,
                                     std::weak_ptr<ModelFileObserver>) {};
    settings.path_manager.request = [](int32_t,
                                       std::weak_ptr<ModelFileObserver>) {};
    settings.path_manager.runner = runner_;
    processor_ = std::make_unique<ZRDenoiseProcessor>(std::move(settings));
    EXPECT_TRUE(processor_->SetStrategy(1, kRate, 2));
  }

  // |mono| through the suppressor as stereo 20 ms frames; the left channel.
  std::vector<int16_t> Run(const std::vector<float>& mono) {
    std::vector<int16_t> out;
    std::vector<int16_t> frame(2 * kFrame);
    for (size_t at = 0; at + kFrame <= mono.size(); at += kFrame) {
      for (int32_t i = 0; i < kFrame; ++i) {
        const float v =
            std::max(-32768.0f, std::min(32767.0f, std::round(mono[at + i])));
        frame[2 * i] = frame[2 * i + 1] = static_cast<int16_t>(v);
      }
      processor_->Process(frame.data(), kRate, 2, kFrame);
      for (int32_t i = 0; i < kFrame; ++i)
        out.push_back(frame[2 * i]);
    }
    return out;
  }

 private:
  std::shared_ptr<test::ManualDispatchQueue> runner_ =
      std::make_shared<test::ManualDispatchQueue>();
  std::unique_ptr<ZRDenoiseProcessor> processor_;
};

template <typename T>
double EnergyDb(const std::vector<T>& x, size_t begin, size_t end) {
  double sum = 1e-9;
  for (size_t i = begin; i < end && i < x.size(); ++i)
    sum += static_cast<double>(x[i]) * x[i];
  return 10 * std::log10(sum / static_cast<double>(std::max<size_t>(end - begin, 1)));
}

// Plucked notes with four harmonics, a new one every 250 ms, loud from the
// first sample.
std::vector<float> PluckedMusic(int32_t ms) {
  const int scale[] = {0, 4, 7, 12, 9, 5, 2, 11};
  std::vector<float> music(static_cast<size_t>(ms) * kMs);
  const size_t note = kRate / 4;
  for (size_t i = 0; i < music.size(); ++i) {
    const double t = static_cast<double>(i % note) / kRate;
    const double f = 220.0 * std::pow(2.0, scale[(i / note) % 8] / 12.0);
    double v = 0;
    for (int h = 1; h <= 4; ++h)
      v += std::sin(2 * M_PI * f * h * t) / h;
    music[i] = static_cast<float>(6000 * v * std::exp(-t * 6));
  }
  return music;
}

// Regression: the suppressor's start-up claimed the running maximum of its
// input as noise, so the first 200 ms of music from the first sample came
// out 70 dB down (a voice lost its first 60 ms). The start is heard.
TEST(ZRDenoiseProcessorQualityTest, TheStartOfMusicIsHeard) {
  const std::vector<float> music = PluckedMusic(2000);
  Suppressor suppressor;
  const std::vector<int16_t> out = suppressor.Run(music);
  // Windows of 100 ms; the output runs 20 ms behind. The first passes
  // nearly whole; in the second the suppressor starts to take its share.
  const struct {
    size_t at;
    double most_db;
  } windows[] = {{0, 6}, {100 * kMs, 20}};
  for (const auto& w : windows) {
    SCOPED_TRACE(w.at / kMs);
    const double in_db = EnergyDb(music, w.at, w.at + 100 * kMs);
    const double out_db = EnergyDb(out, w.at + 20 * kMs, w.at + 120 * kMs);
    EXPECT_GT(out_db, in_db - w.most_db);
  }
  // And the whole of it stays within a few dB.
  EXPECT_GT(EnergyDb(out, 20 * kMs, out.size()),
            EnergyDb(music, 0, music.size() - 20 * kMs) - 4);
}

// A talker in pink noise at 5 dB SNR from the first sample: the noise goes
// down, the talker's level stays, and the first word is there.
TEST(ZRDenoiseProcessorQualityTest, ATalkerInNoiseKeepsLevelAndStart) {
  if (!EspeakAvailable())
    GTEST_SKIP() << "espeak-ng is not installed";
  EchoSceneSettings settings;
  settings.rate = kRate;
  settings.segments = {{kNearOnly, 6.0}};
  settings.noise = kPinkNoise;
  settings.snr_db = 5;
  const EchoScene scene = MakeEchoScene(settings);
  ASSERT_FALSE(scene.empty());
  const std::vector<float> near(scene.near.begin(), scene.near.end());
  Suppressor suppressor;
  const std::vector<int16_t> out = suppressor.Run(near);
  const double improvement =
      SnrImprovementDb(scene.voice, scene.near, out, kRate, 20 * kMs);
  printf("noise attenuation over speech attenuation: %.1f dB\n", improvement);
  EXPECT_GT(improvement, 5.0);
  // The talker's level over the chunks where the talker is loud.
  double voice_sum = 0;
  double out_sum = 0;
  double loudest = 0;
  const size_t chunk = 10 * kMs;
  for (size_t at = 0; at + chunk <= scene.voice.size(); at += chunk)
    loudest = std::max(loudest, EnergyDb(scene.voice, at, at + chunk));
  for (size_t at = 0; at + chunk + 20 * kMs <= out.size(); at += chunk) {
    if (EnergyDb(scene.voice, at, at + chunk) < loudest - 20)
      continue;
    for (size_t i = at; i < at + chunk; ++i) {
      voice_sum += static_cast<double>(scene.voice[i]) * scene.voice[i];
      out_sum += static_cast<double>(out[i + 20 * kMs]) * out[i + 20 * kMs];
    }
  }
  EXPECT_NEAR(10 * std::log10(out_sum / voice_sum), 0.0, 3.0);
  // The first 100 ms of the talker.
  size_t first = 0;
  while (first < scene.voice.size() && std::fabs(scene.voice[first]) < 100)
    ++first;
  ASSERT_LT(first, scene.voice.size());
  EXPECT_GT(EnergyDb(out, first + 20 * kMs, first + 120 * kMs),
            EnergyDb(scene.voice, first, first + 100 * kMs) - 6);
}

}  // namespace
}  // namespace voxcore
}  // namespace nuvela
