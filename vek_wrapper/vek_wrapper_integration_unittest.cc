// The wrapper over the real library with the AI echo filters on scripted
// networks: the filter the model id names runs, its gains reach the output,
// and a failing network brings the classic chain back. PercepNet runs on
// Kivora models.
#include <math.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kivora/test/model_writer.h"
#include "src/common/test/fake_inference_net.h"
#include "src/common/test/log_capture.h"
#include "vek_wrapper/test/wrapper_test_support.h"
#include "vek_wrapper/vek_wrapper.h"

namespace {

using WrapperPtr = std::unique_ptr<VekWrapper, decltype(&VekWrapper::Destroy)>;

struct EchoModel {
  int32_t id;
  AiecFilterCreator create;
  int32_t output;  // a blob only this variant extracts
};

const EchoModel kEchoModels[] = {
    {3, &CreateAiecFilter95mAmdf, 107},  {5, &CreateAiecFilter95mMdf, 196},
    {6, &CreateAiecFilter105mMdf, 118},  {7, &CreateAiecFilter95mMdf, 196},
    {10, &CreateAiecFilter80mSmdf, 551}, {11, &CreateAiecFilter80mMdf, 551},
    {15, &CreateAiecFilter140mMdf, 1386}, {16, &CreateAiecFilter140mMdf, 1386},
};

void PrintTo(const EchoModel& m, std::ostream* os) { *os << "id " << m.id; }

// Far end and a near end that holds its echo plus a little local tone.
struct Signal {
  std::vector<int16_t> far, near;
};

Signal MakeSignal(int rate, int frames) {
  std::mt19937 rng(11);
  std::normal_distribution<float> n(0.0f, 3000.0f);
  Signal s;
  const int len = rate / 50 * frames;
  s.far.resize(len);
  s.near.resize(len);
  for (int i = 0; i < len; ++i) {
    s.far[i] = static_cast<int16_t>(std::max(-30000.0f, std::min(30000.0f, n(rng))));
    const float echo = i >= 16 ? 0.5f * s.far[i - 16] : 0.0f;
    s.near[i] = static_cast<int16_t>(echo + 800.0f * sinf(0.05f * i));
  }
  return s;
}

double Energy(const std::vector<int16_t>& x, size_t from) {
  double e = 0.0;
  for (size_t i = from; i < x.size(); ++i)
    e += static_cast<double>(x[i]) * x[i];
  return e;
}

// Both runs use linear filter 2, whose post-filter takes the AI gain as it
// is (filter 0 also mixes in its own gain by the echo value).

// Runs the wrapper at AI echo level 120 with model |m| over |frames| frames
// and returns the output.
std::vector<int16_t> RunAiEcho(const EchoModel& m, int rate, int frames,
                               std::shared_ptr<FakeNetScript> script,
                               ObserverRecorder* observer,
                               float* start_delay = nullptr,
                               bool noise_request = true) {
  FakeNetFactoryScope scope(script);
  WrapperPtr w(VekWrapper::Create(rate == 32000, 2, false, &FakeNetFactory),
               &VekWrapper::Destroy);
  if (observer)
    w->SetObserver(observer);
  if (start_delay)
    *start_delay = w->GetEstimatedDelay();
  w->SetAecBeginningMute(false);
  if (noise_request)
    w->SetAnsLevel(40);
  w->SetModelInfo(m.id, "aec.bin", "aec.param");
  w->SetAiecFilterCreator(m.id, m.create);
  w->SetAecLevel(120);
  Signal s = MakeSignal(rate, frames);
  const int n = rate / 50;
  for (int f = 0; f < frames; ++f) {
    w->PushFarend(&s.far[f * n], rate, 1, n);
    w->Process(&s.near[f * n], rate, 1, n, true);
  }
  return s.near;
}

// The same frames through the library alone at AI level 3 with no filter:
// every gain stays 1.
std::vector<int16_t> RunWithoutFilter(int rate, int frames, int32_t version,
                                      float start_delay) {
  VekAudioEnhance* h = VekAudioEnhance_Create(rate == 32000, 2, 0);
  const VekDelayConfig delay = {start_delay, -1.0f};
  VekAudioEnhance_SetConfig(h, kVekRequestDelay, &delay);
  const VekAecConfig aec = {1, 3, -1, 1, 0, 0, "aec.param", "aec.bin", version};
  VekAudioEnhance_SetConfig(h, kVekRequestAec, &aec);
  const VekAnsConfig ans = {2, -1, "", "", -1.0f, 0};
  VekAudioEnhance_SetConfig(h, kVekRequestAns, &ans);
  const VekAiVadConfig vad = {0, 0, nullptr, nullptr};
  VekAudioEnhance_SetConfig(h, kVekRequestAiVad, &vad);
  Signal s = MakeSignal(rate, frames);
  const int n = rate / 50;
  for (int f = 0; f < frames; ++f) {
    const VekAiChannelConfig core = {0};
    VekAudioEnhance_SetConfig(h, kVekRequestAiChannel, &core);
    VekAudioEnhance_PushFarend(h, &s.far[f * n], rate, 1, n);
    VekAudioEnhance_Process(h, &s.near[f * n], rate, 1, n);
  }
  VekAudioEnhance_Free(h);
  return s.near;
}

std::shared_ptr<FakeNetScript> Constant(float value) {
  auto script = std::make_shared<FakeNetScript>();
  // The 140m filter's offsets (B, C) stay 0 so that A alone scales.
  script->output = [value](int32_t index, const FakeNetScript::Inputs&) {
    return std::vector<float>(4096, index == 1388 || index == 1389 ? 0.0f : value);
  };
  return script;
}

int32_t VersionOf(int32_t id) {
  switch (id) {
    case 3: return 0;
    case 5: return 2;
    case 6: return 3;
    case 7: return 4;
    case 10: return 5;
    case 11: return 6;
    case 15: return 7;
    default: return 8;
  }
}

class WrapperEchoIntegrationTest
    : public ::testing::TestWithParam<std::tuple<EchoModel, int>> {
 protected:
  VekLogCapture log_;  // keeps the library quiet
};

TEST_P(WrapperEchoIntegrationTest, TheModelsFilterRunsAndItsGainsReachTheOutput) {
  const EchoModel m = std::get<0>(GetParam());
  const int rate = std::get<1>(GetParam());
  const int kFrames = 40;
  const size_t settled = static_cast<size_t>(rate / 50) * 10;

  auto silence = Constant(0.0f);
  const std::vector<int16_t> silenced = RunAiEcho(m, rate, kFrames, silence, nullptr);
  EXPECT_EQ(2, silence->loads) << "one filter per core";
  EXPECT_EQ("aec.param", silence->structure_path);
  EXPECT_EQ("aec.bin", silence->weights_path);
  bool ran = false;
  for (const std::string& c : silence->calls)
    ran = ran || c == "out " + std::to_string(m.output);
  EXPECT_TRUE(ran) << "the variant of model id " << m.id << " ran";

  auto unity = Constant(1.0f);
  float start_delay = 0.0f;
  const std::vector<int16_t> passed =
      RunAiEcho(m, rate, kFrames, unity, nullptr, &start_delay);
  const std::vector<int16_t> baseline =
      RunWithoutFilter(rate, kFrames, VersionOf(m.id), start_delay);
  const double base = Energy(baseline, settled);
  ASSERT_GT(base, 0.0);
  EXPECT_LT(Energy(silenced, settled), 1e-4 * base);
  // Unit gains leave the frame as the chain leaves it without the filter
  // (the flagged 95m filter's echo state approaches 1 over a few frames).
  EXPECT_NEAR(1.0, Energy(passed, settled) / base, m.id == 5 ? 0.05 : 1e-3);
}

TEST_P(WrapperEchoIntegrationTest, AFailingNetworkFallsBackToTheClassicChain) {
  const EchoModel m = std::get<0>(GetParam());
  const int rate = std::get<1>(GetParam());
  auto failing = Constant(1.0f);
  failing->failing_extract = m.output;
  ObserverRecorder observer;
  CallbackLines lines;
  RunAiEcho(m, rate, 15, failing, &observer);
  EXPECT_EQ(std::vector<std::string>{"downgrade"}, observer.events);
  EXPECT_EQ(1u, lines.Count("downgrade to classic 3a, old aec level: 120, new aec level: 60"));
  EXPECT_EQ(1u, lines.Count("Set aec level: 60, nlp level: 1"));
}

TEST_P(WrapperEchoIntegrationTest, AiEchoAloneKeepsRunningWithoutANoiseRequest) {
  const EchoModel m = std::get<0>(GetParam());
  const int rate = std::get<1>(GetParam());
  ObserverRecorder observer;
  CallbackLines lines;
  auto unity = Constant(1.0f);
  RunAiEcho(m, rate, 30, unity, &observer, nullptr, /*noise_request=*/false);
  EXPECT_EQ(0u, lines.Count("inference failed"));
  EXPECT_EQ(std::vector<std::string>{}, observer.events);
  EXPECT_EQ(0u, lines.Count("downgrade to classic 3a"));
  bool ran = false;
  for (const std::string& c : unity->calls)
    ran = ran || c == "out " + std::to_string(m.output);
  EXPECT_TRUE(ran);
}

TEST_P(WrapperEchoIntegrationTest, ASlowAiEchoFrameRaisesNoDetection) {
  const EchoModel m = std::get<0>(GetParam());
  const int rate = std::get<1>(GetParam());
  auto slow = Constant(1.0f);
  const auto fast = slow->output;
  int slow_frames = 0;
  slow->output = [&, fast](int32_t index, const FakeNetScript::Inputs& in) {
    if (index == m.output) {
      // Busy for a few milliseconds of the wall clock.
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3);
      while (std::chrono::steady_clock::now() < until) {
      }
      ++slow_frames;
    }
    return fast(index, in);
  };
  ObserverRecorder observer;
  RunAiEcho(m, rate, 4, slow, &observer);
  EXPECT_GT(slow_frames, 0);
  EXPECT_EQ(std::vector<std::string>{}, observer.events);
}

struct PathRecord {
  std::vector<std::pair<std::string, std::string>> paths;
  int deleted = 0;
};
PathRecord g_percepnet;

class PathRecordingAins : public AinsFilter {
 public:
  ~PathRecordingAins() override { ++g_percepnet.deleted; }
  void Reset() override {}
  void lowband_process(int16_t*, int32_t, int32_t) override {}
  void Process32khz(int16_t*, int32_t) override {}
  void SetEnable(int32_t e) override { enable_ = e; }
  int32_t GetEnable() override { return enable_; }
  int32_t SetModelFilePath(const char* first, const char* second) override {
    g_percepnet.paths.emplace_back(first ? first : "(null)", second ? second : "(null)");
    return 0;
  }
  void SetFarFieldThreshold(float) override {}
  void SetNoiseLevel(float) override {}
  int32_t SetAdaptiveMode(int32_t) override { return 0; }
  int32_t GetAdaptiveMode(int32_t* mode) override { *mode = 0; return 0; }
  int32_t GetBufferedFrameCount() override { return 0; }

 private:
  int32_t enable_ = 0;
};

AinsFilter* CreatePathRecordingAins(NetFactory) { return new PathRecordingAins; }

TEST(WrapperNoiseIntegrationTest, PercepnetIsGivenItsModelFile) {
  VekLogCapture log;
  g_percepnet = PathRecord();
  {
    WrapperPtr w(VekWrapper::Create(false, 2, false, &FakeNetFactory),
                 &VekWrapper::Destroy);
    w->SetModelInfo(2, "ns.kivora", "ns.param");
    w->SetAinsPercepnetCreator(&CreatePathRecordingAins);
    w->SetAnsLevel(120);
    ASSERT_FALSE(g_percepnet.paths.empty());
    // Both cores' filters, once per noise request.
    EXPECT_EQ(0u, g_percepnet.paths.size() % 2);
    for (const auto& p : g_percepnet.paths) {
      EXPECT_EQ("ns.kivora", p.first);
      EXPECT_EQ("", p.second);
    }
  }
  EXPECT_EQ(2, g_percepnet.deleted);
}

// The real PercepNet filter on a Kivora model whose gains are constant:
// the output through the wrapper and the library follows the gain (an
// unloaded or failing model would pass the audio at unity gain).
double PercepnetOutputEnergy(float gain, int rate) {
  namespace kt = kivora::test;
  kt::KivoraModelSpec spec;
  for (float bias : {gain, 0.0f})
    spec.layers.push_back(kt::DenseLayerSpec(
        {-1}, 70, 34, std::vector<float>(70 * 34, 0.0f),
        std::vector<float>(34, bias)));
  spec.outputs = {0, 1};
  const std::string model = kt::WriteTempFile(kt::WriteKivoraModel(spec));
  WrapperPtr w(VekWrapper::Create(rate == 32000, 2, false, &FakeNetFactory),
               &VekWrapper::Destroy);
  w->SetModelInfo(2, model.c_str(), "");
  w->SetAinsPercepnetCreator(&CreateAinsFilterPercepnet);
  w->SetAnsLevel(120);
  unlink(model.c_str());
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.0f, 300.0f);
  const int n = rate / 50;
  std::vector<int16_t> frame(n);
  double energy = 0.0;
  for (int f = 0; f < 100; ++f) {
    for (int i = 0; i < n; ++i)
      frame[i] = static_cast<int16_t>(
          3000.0f * sinf(2.0f * static_cast<float>(M_PI) * (f * n + i) * 200.0f / rate) +
          noise(rng));
    w->Process(frame.data(), rate, 1, n, true);
    if (f >= 50)
      energy += Energy(frame, 0);
  }
  return energy;
}

TEST(WrapperNoiseIntegrationTest, PercepnetRunsOnItsModel) {
  for (int rate : {16000, 32000}) {
    SCOPED_TRACE(rate);
    const double unity = PercepnetOutputEnergy(1.0f, rate);
    const double quarter = PercepnetOutputEnergy(0.25f, rate);
    const double none = PercepnetOutputEnergy(0.0f, rate);
    // Sharpened, the gain 0.25 becomes about 0.23 in amplitude: 0.05 in
    // power; a gain of 0 silences every band.
    EXPECT_LT(quarter, 0.12 * unity);
    EXPECT_GT(quarter, 0.01 * unity);
    EXPECT_LT(none, 1e-4 * unity);
  }
}

// The host-network noise filters through the wrapper and the real library:
// the filter the model id names extracts its own gains output, and what
// its network answers reaches the output.
struct NoiseModel {
  int32_t id;
  int32_t gains_output;
  int rate;
};

struct NoiseRun {
  double energy;
  bool ran;  // the network's gains were extracted
};

NoiseRun RunAiNoise(const NoiseModel& m, float network_value) {
  auto script = std::make_shared<FakeNetScript>();
  script->output = [network_value](int32_t, const FakeNetScript::Inputs&) {
    return std::vector<float>(4096, network_value);
  };
  FakeNetFactoryScope scope(script);
  WrapperPtr w(VekWrapper::Create(m.rate == 32000, 2, false, &FakeNetFactory),
               &VekWrapper::Destroy);
  w->SetModelInfo(m.id, "ns.bin", "ns.param");
  if (m.id == 0)
    w->SetAinsDccrnCreator(&CreateAinsFilterDccrn);
  else
    w->SetAinsDf2AsrFriendlyCreator(&CreateAinsFilterDf2AsrFriendly);
  w->SetAnsLevel(120);
  std::mt19937 rng(9);
  std::normal_distribution<float> noise(0.0f, 1000.0f);
  const int n = m.rate / 50;
  std::vector<int16_t> frame(n);
  double energy = 0.0;
  for (int f = 0; f < 150; ++f) {
    for (int16_t& v : frame)
      v = static_cast<int16_t>(noise(rng));
    w->Process(frame.data(), m.rate, 1, n, true);
    if (f >= 100)
      energy += Energy(frame, 0);
  }
  const std::string gains = "out " + std::to_string(m.gains_output);
  bool ran = false;
  for (const std::string& call : script->calls)
    ran |= call == gains;
  return {energy, ran};
}

TEST(WrapperNoiseIntegrationTest, HostNetworkFiltersShapeTheOutput) {
  const NoiseModel models[] = {
      {0, 78, 16000}, {0, 78, 32000}, {9, 73, 16000}, {9, 73, 32000}};
  for (const NoiseModel& m : models) {
    SCOPED_TRACE("id " + std::to_string(m.id) + " at " + std::to_string(m.rate));
    const NoiseRun open = RunAiNoise(m, 1.0f);
    const NoiseRun closed = RunAiNoise(m, 0.0f);
    EXPECT_TRUE(open.ran);
    EXPECT_TRUE(closed.ran);
    // Network gains of 0 silence the noise that gains of 1 let through.
    EXPECT_GT(open.energy, 1e8);
    EXPECT_LT(closed.energy, 1e-3 * open.energy);
  }
}

INSTANTIATE_TEST_SUITE_P(
    EchoModels, WrapperEchoIntegrationTest,
    ::testing::Combine(::testing::ValuesIn(kEchoModels), ::testing::Values(16000, 32000)),
    [](const auto& info) {
      return "id" + std::to_string(std::get<0>(info.param).id) + "_" +
             std::to_string(std::get<1>(info.param));
    });

}  // namespace

namespace {

// An AI path without its model fails on every 20 ms frame; the log hears it
// once per configuration, not 50 times a second.
TEST(WrapperModelFailureIntegrationTest, AnAiPathWithoutModelIsSaidOnce) {
  CallbackLines lines;
  WrapperPtr w(VekWrapper::Create(false, 2, false, &FakeNetFactory),
               &VekWrapper::Destroy);
  // The adaptive noise mode runs the post-filter's AI noise filter, for
  // which no model (nor filter) was given.
  w->SetAnsLevel(80);
  w->SetAdaptiveAnsMode(0);
  const char* const kFailure = "ains dccrn inference failed";
  std::vector<int16_t> frame(320, 300);
  for (int f = 0; f < 50; ++f)
    w->Process(frame.data(), 16000, 1, 320, true);
  EXPECT_EQ(1u, lines.Count(kFailure));
  // A new configuration may have changed the answer: said again, once.
  w->SetAnsLevel(60);
  for (int f = 0; f < 50; ++f)
    w->Process(frame.data(), 16000, 1, 320, true);
  EXPECT_EQ(2u, lines.Count(kFailure));
  for (const auto& line : CallbackLines::Lines())
    if (line.second.find(kFailure) != std::string::npos)
      EXPECT_EQ(kVekLogInferenceFailed, line.first);
}

}  // namespace
