/*
 * Compares the filter sample by sample with a Python model and checks its behaviour when disabled,
 * when the network fails and when models are loaded. A scripted network supplies gains that depend
 * on the newest band features, and the comparison test wraps it to capture the features the filter
 * feeds in. Inputs are recorded as text commands before each in-place call, and the Python script
 * runs once on the whole recording afterwards. Output samples, band features and spectral features
 * are then compared call by call.
 */
#include "src/ains/df2/asr_friendly/ains_filter_df2_asr_friendly.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/common/test/fake_inference_net.h"
#include "src/common/test/log_capture.h"
#include "src/common/vek_fft.h"

namespace {

using Filter = AinsFilterDf2AsrFriendly;

// The test's network: band gain b = 0.5 + 0.45 sin(3 f_b + b) of the newest
// ERB features f (the last row of input 0); states echo their inputs.
std::shared_ptr<FakeNetScript> GainNetwork() {
  auto script = std::make_shared<FakeNetScript>();
  script->output = [](int32_t index, const FakeNetScript::Inputs& in) {
    // Float 48 starts the third row of the 3 x 24 history. The gains stay between 0.05 and 0.95
    // and don't depend on the states.
    if (index == 73) {
      const std::vector<float>& erb = in.at(0);
      std::vector<float> g(24);
      for (int b = 0; b < 24; ++b)
        g[b] = 0.5f + 0.45f * sinf(3.0f * erb[48 + b] + b);
      return g;
    }
    // Output 41 answers to input 2 and output 50 to input 3. The update pulls values towards 0.5:
    // 0 becomes 0.25, then 0.375.
    const std::vector<float>& state = in.at(index == 41 ? 2 : 3);
    std::vector<float> next(state);
    for (float& v : next) v = 0.5f * v + 0.25f;
    return next;
  };
  return script;
}

// Speech-like bursts over a noise floor, 16 kHz.
std::vector<int16_t> Signal(int samples, int seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<int16_t> s(samples);
  for (int i = 0; i < samples; ++i) {
    // Bursts and pauses alternate every 4800 samples (300 ms), longer than the gate's 200 ms hold,
    // so the hold can run out within a pause. Pause noise with a deviation of 20 is near -64 dBFS,
    // under the gate's -50 dBFS limit.
    const bool burst = (i / 4800) % 2 == 0;
    const float v = (burst ? 3000.0f * sinf(0.13f * i) * (1.0f + 0.5f * sinf(0.002f * i)) : 0.0f) +
                    (burst ? 300.0f : 20.0f) * noise(rng);
    s[i] = static_cast<int16_t>(v);
  }
  return s;
}

// The model's answers sorted by kind, with one entry per processing call; a feature entry holds
// both hops of its call.
struct Model {
  std::vector<std::vector<int>> out;
  std::vector<std::vector<double>> erb;
  std::vector<std::vector<double>> unit;
};

// Runs the script on the commands and sorts its lines by their first word: "out" lines are integer
// samples, "erb" lines band features, and the rest spectral features. The input file is closed
// before the run so its text is flushed, and removed after pclose.
Model RunModel(const std::string& commands) {
  char path[] = "/tmp/df2_model_XXXXXX";
  const int fd = mkstemp(path);
  FILE* f = fdopen(fd, "w");
  fputs(commands.c_str(), f);
  fclose(f);
  const std::string cmd = std::string("/usr/bin/python3 ") + VEK_AINS_TEST_DIR
                          "/df2_asr_friendly_model.py < " + path;
  FILE* pipe = popen(cmd.c_str(), "r");
  Model m;
  std::string line;
  for (int c; pipe && (c = fgetc(pipe)) != EOF;) {
    if (c != '\n') {
      line.push_back(static_cast<char>(c));
      continue;
    }
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "out") {
      std::vector<int> v;
      for (int x; in >> x;) v.push_back(x);
      m.out.push_back(v);
    } else {
      const std::string kind = word;
      std::vector<double> v;
      while (in >> word) v.push_back(strtod(word.c_str(), nullptr));
      (kind == "erb" ? m.erb : m.unit).push_back(v);
    }
    line.clear();
  }
  // If the pipe never opened, the loop above is skipped and -1 makes the expectation fail.
  const int status = pipe ? pclose(pipe) : -1;
  unlink(path);
  EXPECT_EQ(0, status) << "the Python model needs /usr/bin/python3 with numpy";
  return m;
}

// Hex floats carry the exact binary values, so the model gets the same window as the filter, bit
// for bit.
std::string Hex(const float* v, int n) {
  std::string s;
  char buf[48];
  for (int i = 0; i < n; ++i) {
    snprintf(buf, sizeof(buf), " %a", static_cast<double>(v[i]));
    s += buf;
  }
  return s;
}

TEST(AinsFilterDf2AsrFriendlyTest, MatchesThePythonModel) {
  const struct {
    const char* name;
    bool loaded;
    int bands;
  } kCases[] = {{"loaded, low band", true, 1},
                {"loaded, two bands", true, 2},
                {"not loaded, gate only", false, 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto script = GainNetwork();
    FakeNetFactoryScope scope(script);
    VekLogCapture log;
    Filter f(&FakeNetFactory);
    // Leaving the model out tests the gate alone; the network doesn't run, so both sides must
    // report empty feature lists.
    if (c.loaded) {
      ASSERT_EQ(0, f.SetModelFilePath("df2.bin", "df2.param"));
    }
    f.SetEnable(1);

    // The window is read from the same FFT settings the filter uses, so the model needs no formula
    // of its own.
    VekFft* fft = VekFft_Create(320, 160, 1);
    std::ostringstream commands;
    commands << "window" << Hex(VekFft_Window(fft), 320) << "\nloaded "
             << (c.loaded ? 1 : 0) << "\n";
    VekFft_Free(fft);

    const int kCalls = 120;
    const std::vector<int16_t> low = Signal(320 * kCalls, 1);
    const std::vector<int16_t> high = Signal(320 * kCalls, 2);
    std::vector<std::vector<int16_t>> got;
    std::vector<std::vector<float>> got_erb, got_unit;
    for (int k = 0; k < kCalls; ++k) {
      std::vector<int16_t> frame(low.begin() + 320 * k, low.begin() + 320 * (k + 1));
      if (c.bands == 2)
        frame.insert(frame.end(), high.begin() + 320 * k, high.begin() + 320 * (k + 1));
      // The input has to be written out before the call, which overwrites the frame. The sample
      // count, 320 or 640, tells the model how many bands follow.
      commands << "call " << frame.size();
      for (int16_t s : frame) commands << ' ' << s;
      commands << "\n";
      std::vector<float> erb, unit;
      // Replaced on every call because it refers to this iteration's vectors, which are gone once
      // the iteration ends. Two hops per call append 2 x 24 band values and 2 x 128 spectral
      // values, taken from the newest row.
      script->output = [inner = GainNetwork()->output, &erb, &unit](
                           int32_t index, const FakeNetScript::Inputs& in) {
        if (index == 73) {
          erb.insert(erb.end(), in.at(0).begin() + 48, in.at(0).end());
          unit.insert(unit.end(), in.at(1).begin() + 256, in.at(1).end());
        }
        return inner(index, in);
      };
      f.lowband_process(frame.data(), frame.size(), 320);
      got.push_back(frame);
      got_erb.push_back(erb);
      got_unit.push_back(unit);
    }
    const Model m = RunModel(commands.str());
    ASSERT_EQ(static_cast<size_t>(kCalls), m.out.size());
    ASSERT_EQ(static_cast<size_t>(kCalls), m.erb.size());
    ASSERT_EQ(static_cast<size_t>(kCalls), m.unit.size());
    int max_error = 0;
    for (int k = 0; k < kCalls; ++k) {
      ASSERT_EQ(got[k].size(), m.out[k].size());
      for (size_t i = 0; i < got[k].size(); ++i)
        max_error = std::max(max_error, abs(got[k][i] - m.out[k][i]));
      ASSERT_EQ(got_erb[k].size(), m.erb[k].size()) << "call " << k;
      for (size_t i = 0; i < m.erb[k].size(); ++i)
        ASSERT_NEAR(m.erb[k][i], got_erb[k][i], 1e-4) << "call " << k << " feature " << i;
      ASSERT_EQ(got_unit[k].size(), m.unit[k].size()) << "call " << k;
      // The tolerance grows with the value, since these features have no fixed range: 0.001 near
      // zero, 0.011 at 100.
      for (size_t i = 0; i < m.unit[k].size(); ++i)
        ASSERT_NEAR(m.unit[k][i], got_unit[k][i], 1e-3 + 1e-4 * fabs(m.unit[k][i]))
            << "call " << k << " unit value " << i;
    }
    // Output samples are truncated to integers, so a tiny float difference can shift one by a
    // whole step.
    EXPECT_LE(max_error, 1) << "within one LSB of the model";
    EXPECT_EQ(0u, log.Count("inference error"));
  }
}

TEST(AinsFilterDf2AsrFriendlyTest, DisabledLeavesSamplesAndFailuresKeepTheAudioGoing) {
  auto script = GainNetwork();
  FakeNetFactoryScope scope(script);
  VekLogCapture log;
  Filter f(&FakeNetFactory);
  ASSERT_EQ(0, f.SetModelFilePath("df2.bin", "df2.param"));
  std::vector<int16_t> frame = Signal(640, 3), copy = frame;
  // Both entry points must leave the buffer alone while disabled, even though a model is loaded.
  f.Process32khz(frame.data(), 640);
  f.lowband_process(frame.data(), 640, 320);
  EXPECT_EQ(copy, frame) << "disabled";

  f.SetEnable(1);
  // A missing extractor, a refused spectrum input, a failing second state output, 23 gains instead
  // of 24, and a NaN gain. With the failing state output the gains have already been copied, yet
  // the hop must still count as failed.
  enum Kind { kNoExtractor, kInput, kExtract, kShort, kNan };
  for (Kind kind : {kNoExtractor, kInput, kExtract, kShort, kNan}) {
    SCOPED_TRACE(kind);
    script->no_extractor = kind == kNoExtractor;
    script->failing_input = kind == kInput ? 1 : -1;
    script->failing_extract = kind == kExtract ? 50 : -1;
    auto good = GainNetwork()->output;
    script->output = [good, kind](int32_t index, const FakeNetScript::Inputs& in) {
      std::vector<float> out = good(index, in);
      if (index == 73 && kind == kShort) out.resize(23);
      if (index == 73 && kind == kNan) out[5] = NAN;
      return out;
    };
    log.Clear();
    f.lowband_process(frame.data(), 320, 320);
    // One call runs two hops, and each hop logs its own failure.
    EXPECT_EQ(2u, log.Count("ains model asr friendly inference error"));
    for (const VekLogLine& line : log.Lines())
      EXPECT_EQ(12, line.level);
  }
}

// Counts real load attempts: a new pair of paths triggers one, and repeating it returns the
// earlier result.
TEST(AinsFilterDf2AsrFriendlyTest, LoadsOncePerPathChange) {
  auto script = GainNetwork();
  script->load_result = -1;
  FakeNetFactoryScope scope(script);
  VekLogCapture log;
  Filter f(&FakeNetFactory);
  // Nothing is loaded yet, so the answer is -21 although no load was tried.
  EXPECT_EQ(-21, f.SetModelFilePath("", ""));
  EXPECT_EQ(0, script->loads) << "two empty paths are the stored ones";
  EXPECT_EQ(-21, f.SetModelFilePath("w", "s"));
  // A failed pair is remembered as well, so the second request leaves the load count at 1.
  EXPECT_EQ(-21, f.SetModelFilePath("w", "s"));
  EXPECT_EQ(1, script->loads);
  EXPECT_EQ("s", script->structure_path);
  EXPECT_EQ("w", script->weights_path);
  EXPECT_EQ(1u, log.Count("ains df2 load model failed"));
  script->load_result = 0;
  // A path of 4096 characters must be remembered in full, or the repeated call would look like a
  // change and load again.
  const std::string long_path(4096, 'p');
  EXPECT_EQ(0, f.SetModelFilePath(long_path.c_str(), "s"));
  EXPECT_EQ(0, f.SetModelFilePath(long_path.c_str(), "s"));
  EXPECT_EQ(2, script->loads);
  EXPECT_EQ(1u, log.Count("ains df2 load model successful"));
  EXPECT_EQ(-1, f.SetAdaptiveMode(1));
  int32_t mode = 7;
  EXPECT_EQ(-1, f.GetAdaptiveMode(&mode));
  EXPECT_EQ(0, f.GetBufferedFrameCount());
}

}  // namespace
