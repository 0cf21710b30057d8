#include "src/ains/percepnet/ains_filter_percepnet.h"

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kivora/test/model_writer.h"
#include "src/ains/percepnet/percepnet_pitch.h"
#include "src/common/test/log_capture.h"
#include "src/common/vek_fft.h"

// Named apart: the filters' tests build as one unit.
namespace percepnet_test {
namespace {

using Filter = AinsFilterPercepnet;
namespace kt = kivora::test;

constexpr int kFrame = 320;  // one 20 ms low band

// A model file, deleted with this object.
class TempModel {
 public:
  explicit TempModel(const kt::KivoraModelSpec& spec)
      : path_(kt::WriteTempFile(kt::WriteKivoraModel(spec))) {}
  TempModel(const TempModel&) = delete;
  TempModel& operator=(const TempModel&) = delete;
  ~TempModel() { unlink(path_.c_str()); }
  const char* c_str() const { return path_.c_str(); }

 private:
  const std::string path_;
};

// A model whose two outputs are constant: 34 gains and 34 strengths.
TempModel ConstantModel(float gain, float strength, int outputs = 2) {
  kt::KivoraModelSpec spec;
  const std::vector<float> zeros(70 * 34, 0.0f);
  spec.layers.push_back(kt::DenseLayerSpec({-1}, 70, 34, zeros,
                                           std::vector<float>(34, gain)));
  spec.layers.push_back(kt::DenseLayerSpec({-1}, 70, 34, zeros,
                                           std::vector<float>(34, strength)));
  spec.outputs = outputs == 2 ? std::vector<int32_t>{0, 1}
                              : std::vector<int32_t>{0};
  return TempModel(spec);
}

// A model of two sigmoid layers over the 70 features: 34 gains, then 34
// pitch-filter strengths. |weights| and |biases| hold both, layer by layer.
TempModel SigmoidModel(const std::vector<float>& weights,
                         const std::vector<float>& biases) {
  kt::KivoraModelSpec spec;
  for (int k = 0; k < 2; ++k) {
    spec.layers.push_back(kt::DenseLayerSpec(
        {-1}, 70, 34,
        std::vector<float>(weights.begin() + k * 70 * 34,
                           weights.begin() + (k + 1) * 70 * 34),
        std::vector<float>(biases.begin() + k * 34,
                           biases.begin() + (k + 1) * 34),
        {1}));
  }
  spec.outputs = {0, 1};
  return TempModel(spec);
}

void PutHex(std::ostringstream* out, const float* v, size_t n) {
  char text[32];
  for (size_t i = 0; i < n; ++i) {
    snprintf(text, sizeof(text), " %a", static_cast<double>(v[i]));
    *out << text;
  }
}

struct ModelHop {
  int period;
  std::vector<int> out;
};

// Runs the Python model of the filter on |commands|.
std::vector<ModelHop> RunPythonModel(const std::string& commands) {
  char path[] = "/tmp/percepnet_model_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0)
    return {};
  FILE* f = fdopen(fd, "w");
  fputs(commands.c_str(), f);
  fclose(f);
  const std::string cmd = std::string("/usr/bin/python3 ") + VEK_AINS_TEST_DIR
                          "/percepnet_model.py < " + path;
  std::vector<ModelHop> hops;
  FILE* pipe = popen(cmd.c_str(), "r");
  std::string line;
  for (int c; pipe && (c = fgetc(pipe)) != EOF;) {
    if (c != '\n') {
      line.push_back(static_cast<char>(c));
      continue;
    }
    std::istringstream in(line);
    std::string word;
    ModelHop hop;
    in >> word >> hop.period;
    for (int v; in >> v;)
      hop.out.push_back(v);
    hops.push_back(hop);
    line.clear();
  }
  const int status = pipe ? pclose(pipe) : -1;
  unlink(path);
  EXPECT_EQ(0, status) << "the Python model needs /usr/bin/python3 with numpy";
  return hops;
}

// Harmonics of a |period|-sample pitch over a little noise, 16 kHz.
std::vector<int16_t> Voiced(int samples, int period, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 30.0f);
  std::vector<int16_t> s(samples);
  const double w = 2.0 * M_PI / period;
  for (int i = 0; i < samples; ++i) {
    double v = 0.0;
    for (int h = 1; h <= 6; ++h)
      v += 2500.0 / h * sin(w * h * i + 0.7 * h);
    s[i] = static_cast<int16_t>(v + noise(rng));
  }
  return s;
}

// Runs |input| through |f| 20 ms at a time as a lone low band.
std::vector<int16_t> RunFrames(AinsFilter* f, const std::vector<int16_t>& input) {
  std::vector<int16_t> out(input);
  for (size_t at = 0; at + kFrame <= out.size(); at += kFrame)
    f->lowband_process(out.data() + at, kFrame, kFrame);
  return out;
}

TEST(PercepnetBandsTest, SumsAreTriangularWithDoubledEnds) {
  // A constant 1 gives band b half of its own segment and half of the one
  // before: (w[b - 1] + w[b]) / 2 for the widths w; the ends doubled.
  const float expected[Filter::kBands] = {
      2, 1, 1, 1, 1, 1, 1, 1, 1.5, 2, 2, 2, 2, 2, 2, 2, 2, 2.5, 3, 3.5, 4,
      4.5, 5.5, 6, 6.5, 7.5, 8.5, 9.5, 10.5, 11.5, 13, 14.5, 16, 16};
  std::vector<float> bins(Filter::kBins, 1.0f), bands(Filter::kBands);
  Filter::BandSums(bins.data(), bands.data());
  for (int b = 0; b < Filter::kBands; ++b)
    EXPECT_FLOAT_EQ(expected[b], bands[b]) << "band " << b;

  // One bin splits between its band and the next by its place in the
  // segment; bin 160 lies beyond the last segment.
  const struct {
    int bin;
    int band;
    float own, next;
  } impulses[] = {{0, 0, 2.0f, 0.0f},
                  {9, 8, 0.5f, 0.5f},
                  {146, 32, 1.0f - 3.0f / 17, 2 * 3.0f / 17},
                  {160, 33, 0.0f, 0.0f}};
  for (const auto& c : impulses) {
    std::fill(bins.begin(), bins.end(), 0.0f);
    bins[c.bin] = 1.0f;
    Filter::BandSums(bins.data(), bands.data());
    EXPECT_FLOAT_EQ(c.own, bands[c.band]) << "bin " << c.bin;
    if (c.band + 1 < Filter::kBands) {
      EXPECT_FLOAT_EQ(c.next, bands[c.band + 1]) << "bin " << c.bin;
    }
  }
}

TEST(PercepnetBandsTest, BinsInterpolateBetweenBandEdges) {
  std::vector<float> bands(Filter::kBands), bins(Filter::kBins, -1.0f);
  for (int b = 0; b < Filter::kBands; ++b)
    bands[b] = static_cast<float>(b * b);
  Filter::BandsToBins(bands.data(), bins.data());
  EXPECT_FLOAT_EQ(0.0f, bins[0]);
  EXPECT_FLOAT_EQ(64.0f, bins[8]);              // edge of band 8
  EXPECT_FLOAT_EQ(64.0f + 17.0f / 2, bins[9]);  // halfway to band 9 (81)
  EXPECT_FLOAT_EQ(961.0f + 63.0f * 3 / 15, bins[131]);  // band 31 from 128
  EXPECT_FLOAT_EQ(1089.0f, bins[160]);          // the last band's value
}

TEST(PercepnetBandsTest, LowestBoundedBinFollowsThePeriod) {
  const struct {
    int period, bin;
  } cases[] = {{80, 0}, {256, 4}, {20, 0}, {200, 3}, {100, 1}};
  for (const auto& c : cases)
    EXPECT_EQ(c.bin, Filter::LowestBoundedBin(c.period)) << c.period;
}

TEST(PercepnetPitchTest, FindsThePeriodOfVoicedInput) {
  for (int period : {64, 100, 150, 200}) {
    SCOPED_TRACE(period);
    VekLogCapture log;  // keeps the unloaded filter's lines off the output
    Filter f;
    f.SetEnable(1);
    RunFrames(&f, Voiced(16000 / 2, period, 7));
    EXPECT_NEAR(period, f.pitch_period(), 1);
  }
}

TEST(PercepnetPitchTest, SearchCorrelationIsOneForACopy) {
  // The frame repeats the history at a lag of 40 decimated samples.
  std::vector<float> history(288);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1000.0f, 1000.0f);
  for (int i = 0; i < 40; ++i)
    history[i] = u(rng);
  for (int i = 40; i < 288; ++i)
    history[i] = history[i - 40];
  const PercepnetPitchResult r =
      PercepnetPitchSearch(history.data() + 128, history.data(), 320, 196);
  // Lag 128 - 40 = 88 at half rate (any multiple of 40 back from 128 is a
  // copy too: 8, 48, 88); the correlation of identical runs is ~1.
  EXPECT_EQ(0, (128 - r.index / 2) % 40) << r.index;
  EXPECT_NEAR(1.0f, r.correlation, 1e-4f);
}

TEST(AinsFilterPercepnetTest, MatchesTheModelOfItsSteps) {
  // Weights sized to each feature's range, so that the sigmoids neither
  // saturate nor sit still: magnitudes run to thousands, the rest to ten.
  std::vector<float> weights = kt::RandomValues(2 * 70 * 34, 11, 1.0f);
  for (int k = 0; k < 2; ++k)
    for (int i = 0; i < 70; ++i)
      for (int o = 0; o < 34; ++o)
        weights[(k * 70 + i) * 34 + o] *= i < 34 ? 2e-4f : 0.15f;
  const std::vector<float> biases = kt::RandomValues(2 * 34, 12, 1.0f);

  Filter f;
  ASSERT_EQ(0, f.SetModelFilePath(SigmoidModel(weights, biases).c_str(), ""));
  f.SetEnable(1);
  // Voiced, with its pitch gliding, over noise.
  std::mt19937 rng(13);
  std::normal_distribution<float> noise(0.0f, 200.0f);
  std::vector<int16_t> in(30 * kFrame);
  double phase = 0.0;
  for (size_t i = 0; i < in.size(); ++i) {
    phase += 2.0 * M_PI / (90.0 + 30.0 * i / in.size());
    double v = 0.0;
    for (int h = 1; h <= 5; ++h)
      v += 3000.0 / h * sin(h * phase);
    in[i] = static_cast<int16_t>(v + noise(rng));
  }

  std::ostringstream commands;
  VekFft* fft = VekFft_Create(Filter::kSize, Filter::kHop, 1);
  commands << "window";
  PutHex(&commands, VekFft_Window(fft), Filter::kSize);
  VekFft_Free(fft);
  for (int k = 0; k < 2; ++k) {
    commands << "\ndense " << k << ".0p+0";
    PutHex(&commands, weights.data() + k * 70 * 34, 70 * 34);
    PutHex(&commands, biases.data() + k * 34, 34);
  }
  std::vector<int16_t> out(in);
  std::vector<int> periods;
  for (size_t at = 0; at < in.size(); at += kFrame) {
    for (int h = 0; h < 2; ++h) {
      float hop[Filter::kHop];
      std::copy(in.begin() + at + h * Filter::kHop,
                in.begin() + at + (h + 1) * Filter::kHop, hop);
      commands << "\nhop";
      PutHex(&commands, hop, Filter::kHop);
    }
    // One hop at a time, to read each hop's period.
    f.lowband_process(out.data() + at, kFrame, kFrame);
  }
  commands << "\n";
  const std::vector<ModelHop> model = RunPythonModel(commands.str());
  ASSERT_EQ(in.size() / Filter::kHop, model.size());
  EXPECT_EQ(model.back().period, f.pitch_period());
  int differing = 0;
  double energy_in = 0.0, energy_out = 0.0;
  for (size_t h = 0; h < model.size(); ++h) {
    ASSERT_EQ(static_cast<size_t>(Filter::kHop), model[h].out.size());
    for (int i = 0; i < Filter::kHop; ++i) {
      const int ours = out[h * Filter::kHop + i];
      ASSERT_NEAR(model[h].out[i], ours, 1) << "hop " << h << " sample " << i;
      differing += model[h].out[i] != ours;
      energy_in += static_cast<double>(in[h * Filter::kHop + i]) *
                   in[h * Filter::kHop + i];
      energy_out += static_cast<double>(ours) * ours;
    }
  }
  // The network really shaped the output: neither passed nor silenced.
  EXPECT_LT(energy_out, 0.9 * energy_in);
  EXPECT_GT(energy_out, 0.01 * energy_in);
  EXPECT_LT(differing, static_cast<int>(in.size()) / 20);
}

TEST(AinsFilterPercepnetTest, DisabledLeavesSamplesUntouched) {
  Filter f;
  const std::vector<int16_t> in = Voiced(4 * kFrame, 90, 1);
  std::vector<int16_t> pcm(in);
  f.lowband_process(pcm.data(), kFrame, kFrame);
  f.Process32khz(pcm.data() + kFrame, 2 * kFrame);
  EXPECT_EQ(in, pcm);
}

TEST(AinsFilterPercepnetTest, UnloadedPassesTheInputDelayedAndLogsEachHop) {
  VekLogCapture log;
  Filter f;
  f.SetEnable(1);
  const std::vector<int16_t> in = Voiced(10 * kFrame, 90, 2);
  const std::vector<int16_t> out = RunFrames(&f, in);
  for (size_t i = 0; i < in.size(); ++i) {
    const int expected = i < Filter::kDelay ? 0 : in[i - Filter::kDelay];
    ASSERT_NEAR(expected, out[i], 1) << "sample " << i;
  }
  EXPECT_EQ(20u, log.Count("ains model inference error"));
  for (const VekLogLine& line : log.Lines())
    EXPECT_EQ(12, line.level) << line.text;
}

TEST(AinsFilterPercepnetTest, UnitGainsPassAndZeroGainsSilence) {
  const std::vector<int16_t> in = Voiced(10 * kFrame, 120, 3);
  {
    VekLogCapture log;
    Filter f;
    ASSERT_EQ(0, f.SetModelFilePath(ConstantModel(1.0f, 0.0f).c_str(), ""));
    f.SetEnable(1);
    const std::vector<int16_t> out = RunFrames(&f, in);
    for (size_t i = Filter::kDelay; i < in.size(); ++i)
      ASSERT_NEAR(in[i - Filter::kDelay], out[i], 2) << "sample " << i;
    EXPECT_EQ(0u, log.Count("inference error"));
  }
  {
    Filter f;
    ASSERT_EQ(0, f.SetModelFilePath(ConstantModel(0.0f, 0.0f).c_str(), ""));
    f.SetEnable(1);
    for (int16_t v : RunFrames(&f, in))
      ASSERT_EQ(0, v);
  }
}

TEST(AinsFilterPercepnetTest, HalfGainsHalveTheLevel) {
  // g = 0.5 everywhere: sharpening gives 0.5 sin(pi / 4), renormalised by
  // sqrt(1.02 a / (1 + 0.02 a^2)) with a = 0.5 / (0.5 sin(pi / 4)).
  const double a = 1.0 / sin(M_PI / 4);
  const double gain = 0.5 * sin(M_PI / 4) * sqrt(1.02 * a / (1 + 0.02 * a * a));
  Filter f;
  ASSERT_EQ(0, f.SetModelFilePath(ConstantModel(0.5f, 0.0f).c_str(), ""));
  f.SetEnable(1);
  // White noise: the pitch bound of the low bins hardly matters.
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.0f, 3000.0f);
  std::vector<int16_t> in(20 * kFrame);
  for (int16_t& v : in)
    v = static_cast<int16_t>(noise(rng));
  const std::vector<int16_t> out = RunFrames(&f, in);
  double e_in = 0.0, e_out = 0.0;
  for (size_t i = 4 * kFrame; i < in.size(); ++i) {
    e_in += static_cast<double>(in[i - Filter::kDelay]) * in[i - Filter::kDelay];
    e_out += static_cast<double>(out[i]) * out[i];
  }
  EXPECT_NEAR(gain, sqrt(e_out / e_in), 0.02);
}

TEST(AinsFilterPercepnetTest, HigherBandsAreDelayedAndScaled) {
  Filter f;
  ASSERT_EQ(0, f.SetModelFilePath(ConstantModel(0.0f, 0.0f).c_str(), ""));
  f.SetEnable(1);
  std::vector<int16_t> pcm(3 * kFrame);
  for (int i = 0; i < kFrame; ++i)
    pcm[kFrame + i] = pcm[2 * kFrame + i] = static_cast<int16_t>(1000 + i);
  f.lowband_process(pcm.data(), 3 * kFrame, kFrame);
  // Silenced upper gains scale the primed zeros and the new samples to 0.
  for (int i = kFrame; i < 3 * kFrame; ++i)
    ASSERT_EQ(0, pcm[i]) << i;

  // Unit gains need some signal in the low band: over silence the
  // sharpening's normalisation is 0.
  Filter unity;
  ASSERT_EQ(0, unity.SetModelFilePath(ConstantModel(1.0f, 0.0f).c_str(), ""));
  unity.SetEnable(1);
  const std::vector<int16_t> low = Voiced(3 * kFrame, 90, 9);
  std::vector<int16_t> second(2 * kFrame);
  for (int frame = 0; frame < 3; ++frame) {
    std::copy(low.begin() + frame * kFrame, low.begin() + (frame + 1) * kFrame,
              second.begin());
    for (int i = 0; i < kFrame; ++i)
      second[kFrame + i] = static_cast<int16_t>(100 * frame + i);
    unity.lowband_process(second.data(), 2 * kFrame, kFrame);
    for (int i = 0; i < kFrame; ++i) {
      // The second band 320 samples (one frame) late, at unity gain.
      const int expected = frame == 0 ? 0 : 100 * (frame - 1) + i;
      ASSERT_NEAR(expected, second[kFrame + i], 1) << frame << " " << i;
    }
  }
}

TEST(AinsFilterPercepnetTest, ModelPathRules) {
  VekLogCapture log;
  Filter f;
  // Nothing stored yet and nothing given: nothing loads.
  EXPECT_EQ(-21, f.SetModelFilePath("", ""));
  EXPECT_EQ(0u, log.Count("load model"));
  EXPECT_EQ(-21, f.SetModelFilePath("/nonexistent/percepnet.kivora", ""));
  EXPECT_EQ(1u, log.Count("ains percepnet load model failed"));
  const TempModel model = ConstantModel(1.0f, 0.0f);
  // The second path is not the filter's: it neither loads nor reloads.
  EXPECT_EQ(0, f.SetModelFilePath(model.c_str(), "ignored"));
  EXPECT_EQ(0, f.SetModelFilePath(model.c_str(), "other"));
  EXPECT_EQ(1u, log.Count("ains percepnet load model successful"));
  for (const VekLogLine& line : log.Lines()) {
    if (line.text.find("successful") != std::string::npos) {
      EXPECT_EQ(-1, line.level);
    }
    if (line.text.find("load model failed") != std::string::npos) {
      EXPECT_EQ(11, line.level);
    }
  }
}

TEST(AinsFilterPercepnetTest, UnusableModelOutputFailsEachHopAtUnityGain) {
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  const float kInf = std::numeric_limits<float>::infinity();
  const struct {
    const char* what;
    float gain, strength;
    int outputs;
  } cases[] = {{"one output", 0.0f, 0.0f, 1},
               {"NaN gains", kNaN, 0.0f, 2},
               {"infinite strengths", 0.5f, kInf, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VekLogCapture log;
    Filter f;
    ASSERT_EQ(0, f.SetModelFilePath(
                     ConstantModel(c.gain, c.strength, c.outputs).c_str(), ""));
    f.SetEnable(1);
    const std::vector<int16_t> in = Voiced(4 * kFrame, 90, 4);
    const std::vector<int16_t> out = RunFrames(&f, in);
    EXPECT_EQ(8u, log.Count("ains model inference error"));
    for (size_t i = Filter::kDelay; i < in.size(); ++i)
      ASSERT_NEAR(in[i - Filter::kDelay], out[i], 1) << "sample " << i;
  }
}

// A model with memory: a GRU over the features feeds both outputs.
kt::KivoraModelSpec RecurrentModel() {
  constexpr int kHidden = 4;
  kt::KivoraModelSpec spec;
  kt::KivoraLayerSpec gru;
  gru.type = 6;
  gru.activations = {2};
  std::vector<float> input_weights = kt::RandomValues(70 * 3 * kHidden, 21);
  for (int i = 0; i < 34 * 3 * kHidden; ++i)
    input_weights[i] *= 1e-3f;  // the band magnitudes run to thousands
  gru.data = kt::GruData(70, kHidden, true, input_weights,
                         kt::RandomValues(kHidden * 3 * kHidden, 22, 2.0f),
                         kt::RandomValues(6 * kHidden, 23));
  spec.layers.push_back(gru);
  for (unsigned k = 0; k < 2; ++k)
    spec.layers.push_back(kt::DenseLayerSpec(
        {0}, kHidden, 34, kt::RandomValues(kHidden * 34, 24 + k, 2.0f),
        kt::RandomValues(34, 26 + k), {1}));
  spec.outputs = {1, 2};
  return spec;
}

TEST(AinsFilterPercepnetTest, ResetKeepsTheModelStateAndANewPathRestartsIt) {
  const kt::KivoraModelSpec spec = RecurrentModel();
  const TempModel first(spec), second(spec);
  const std::vector<int16_t> warmup = Voiced(6 * kFrame, 110, 14);
  const std::vector<int16_t> in = Voiced(6 * kFrame, 80, 15);

  Filter fresh;
  ASSERT_EQ(0, fresh.SetModelFilePath(first.c_str(), ""));
  fresh.SetEnable(1);
  const std::vector<int16_t> expected = RunFrames(&fresh, in);

  Filter kept;
  ASSERT_EQ(0, kept.SetModelFilePath(first.c_str(), ""));
  kept.SetEnable(1);
  RunFrames(&kept, warmup);
  kept.Reset();
  EXPECT_NE(expected, RunFrames(&kept, in));  // the GRU remembers the warmup

  Filter reloaded;
  ASSERT_EQ(0, reloaded.SetModelFilePath(first.c_str(), ""));
  reloaded.SetEnable(1);
  RunFrames(&reloaded, warmup);
  ASSERT_EQ(0, reloaded.SetModelFilePath(second.c_str(), ""));
  reloaded.Reset();
  EXPECT_EQ(expected, RunFrames(&reloaded, in));
}

TEST(AinsFilterPercepnetTest, ResetRestartsTheStream) {
  Filter f;
  ASSERT_EQ(0, f.SetModelFilePath(ConstantModel(0.8f, 0.3f).c_str(), ""));
  f.SetEnable(1);
  const std::vector<int16_t> in = Voiced(6 * kFrame, 110, 6);
  const std::vector<int16_t> first = RunFrames(&f, in);
  f.Reset();
  EXPECT_EQ(first, RunFrames(&f, in));
  EXPECT_EQ(1, f.GetEnable());
}

TEST(AinsFilterPercepnetTest, Process32khzRunsTheLowBandThroughTheSplitter) {
  Filter f;
  ASSERT_EQ(0, f.SetModelFilePath(ConstantModel(0.0f, 0.0f).c_str(), ""));
  f.SetEnable(1);
  const std::vector<int16_t> in = Voiced(2 * kFrame, 70, 8);
  std::vector<int16_t> pcm(in);
  for (int k = 0; k < 6; ++k) {
    pcm = in;
    f.Process32khz(pcm.data(), 2 * kFrame);
  }
  // Every band silenced: what the synthesis filters leave is near zero.
  for (int16_t v : pcm)
    ASSERT_LE(abs(v), 2);
  EXPECT_EQ(-1, f.SetAdaptiveMode(1));
  int32_t mode = 7;
  EXPECT_EQ(-1, f.GetAdaptiveMode(&mode));
  EXPECT_EQ(0, f.GetBufferedFrameCount());
}

}  // namespace
}  // namespace percepnet_test
