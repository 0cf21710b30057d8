/*
 * Checks the 72-band gain estimator against a Python model and against fixed return codes. A
 * scripted network replaces the real one, so the band gains follow from the input features by a
 * known formula. The comparison test runs the filter first and records its inputs as text
 * commands, then runs the Python script once on the whole recording and compares gains and levels
 * frame by frame. The other tests cover the fallback to unity gains, the band edges and the
 * accepted threshold range.
 */
#include "src/ains/dccrn/ains_filter_dccrn.h"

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

// The test's network: band gain j = F_j / (F_j + 5), near 1 for loud bands
// and near 0 for quiet ones.
std::shared_ptr<FakeNetScript> BandNetwork() {
  // Output 78 carries the gains and depends on input 0 alone: a band magnitude of 5 gives 0.5 and
  // one of 45 gives 0.9. Other indices get 4608 constant values, so the caches have no influence
  // on the gains.
  auto script = std::make_shared<FakeNetScript>();
  script->output = [](int32_t index, const FakeNetScript::Inputs& in) {
    if (index == 78) {
      const std::vector<float>& f = in.at(0);
      std::vector<float> g(72);
      for (int j = 0; j < 72; ++j) g[j] = f[j] / (f[j] + 5.0f);
      return g;
    }
    return std::vector<float>(4608, 0.1f);
  };
  return script;
}

// Passes the commands to the script through a temporary file and returns one vector of numbers per
// output line, with the line's leading word dropped. The file is closed before the script starts,
// so that the text is flushed, and unlinked only after pclose, when the script is done with it.
std::vector<std::vector<double>> RunDccrnModel(const std::string& commands) {
  char path[] = "/tmp/dccrn_model_XXXXXX";
  const int fd = mkstemp(path);
  FILE* f = fdopen(fd, "w");
  fputs(commands.c_str(), f);
  fclose(f);
  const std::string cmd =
      std::string("/usr/bin/python3 ") + VEK_AINS_TEST_DIR "/dccrn_model.py < " + path;
  FILE* pipe = popen(cmd.c_str(), "r");
  std::vector<std::vector<double>> lines;
  std::string line;
  for (int c; pipe && (c = fgetc(pipe)) != EOF;) {
    if (c != '\n') {
      line.push_back(static_cast<char>(c));
      continue;
    }
    std::istringstream in(line);
    std::string word;
    in >> word;
    std::vector<double> v;
    while (in >> word) v.push_back(strtod(word.c_str(), nullptr));
    lines.push_back(v);
    line.clear();
  }
  // A pipe that failed to open skips the read loop and gives -1 here, so the expectation below
  // reports it.
  const int status = pipe ? pclose(pipe) : -1;
  unlink(path);
  EXPECT_EQ(0, status) << "the Python model needs /usr/bin/python3 with numpy";
  return lines;
}

std::string DccrnHex(const float* v, int n) {
  std::string s;
  char buf[48];
  for (int i = 0; i < n; ++i) {
    // The %a format writes the exact binary value in hex, so no decimal rounding enters the
    // comparison.
    snprintf(buf, sizeof(buf), " %a", static_cast<double>(v[i]));
    s += buf;
  }
  return s;
}

// Powers of speech-like frames (loud, low bins) and noise-like frames.
std::vector<float> Power(std::mt19937* rng, bool speech) {
  std::uniform_real_distribution<float> u(0.5f, 1.5f);
  std::vector<float> p(257);
  for (int i = 0; i < 257; ++i) {
    // Speech frames sit near 4e6 in bins 0 to 99 and near 1e4 above; noise frames are flat,
    // between 100 and 300 after the random factor.
    const float level = speech ? (i < 100 ? 4e6f : 1e4f) : 2e2f;
    p[i] = level * u(*rng);
  }
  return p;
}

TEST(AinsFilterDccrnTest, MatchesThePythonModel) {
  const struct {
    const char* name;
    int weak;
    float threshold;
    int count;
  } kCases[] = {{"normal", 0, -1.0f, 257},
                {"weak, upper bins", 1, -1.0f, 513},
                {"far field", 0, 0.05f, 257},
                {"far field, full threshold", 0, 1.0f, 257},
                {"far field off again", 0, 1.5f, 257},
                {"short count", 0, -1.0f, 200}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto script = BandNetwork();
    FakeNetFactoryScope scope(script);
    std::unique_ptr<AinsFilterDccrn> f(CreateAinsFilterDccrn(&FakeNetFactory));
    ASSERT_EQ(0, f->SetModelFilePath("dccrn.bin", "dccrn.param"));
    f->SetEnable(1);
    f->SetWeakSuppress(c.weak);
    f->SetFarFieldThreshold(c.threshold);
    VekFft* fft = VekFft_Create(512, 320, 1);
    std::ostringstream commands;
    commands << "window" << DccrnHex(VekFft_Window(fft), 512) << "\nweak " << c.weak
             << "\nthreshold" << DccrnHex(&c.threshold, 1) << "\n";
    VekFft_Free(fft);
    // Reseeding here gives the cases identical powers, so they differ only in their settings.
    std::mt19937 rng(4);
    const int kFrames = 14;
    std::vector<std::vector<float>> got;
    std::vector<std::pair<float, float>> levels;
    for (int k = 0; k < kFrames; ++k) {
      // Six speech frames, five noise frames, then three speech frames, so the five-frame
      // statistics see both kinds and both transitions.
      const std::vector<float> p = Power(&rng, k < 6 || k >= 11);
      // Gains lie in [0, 1], so -5 can't be a real one and shows whether the slot after the count
      // was written.
      std::vector<float> gains(c.count + 2, -5.0f);
      ASSERT_EQ(0, f->Process(p.data(), gains.data(), c.count));
      EXPECT_EQ(-5.0f, gains[c.count]) << "nothing past the count";
      gains.resize(c.count);
      got.push_back(gains);
      levels.emplace_back(f->GetNoiseLevel(), f->GetSpeechLevel());
      commands << "frame " << c.count << DccrnHex(p.data(), 257) << "\n";
    }
    const std::vector<std::vector<double>> lines = RunDccrnModel(commands.str());
    // The model answers a frame with two lines: the gains, then the noise level and the speech
    // level in that order.
    ASSERT_EQ(2u * kFrames, lines.size());
    for (int k = 0; k < kFrames; ++k) {
      SCOPED_TRACE(k);
      ASSERT_EQ(got[k].size(), lines[2 * k].size());
      for (size_t i = 0; i < got[k].size(); ++i)
        ASSERT_NEAR(lines[2 * k][i], got[k][i], 1e-4) << "bin " << i;
      EXPECT_NEAR(lines[2 * k + 1][0], levels[k].first, 1e-3);
      EXPECT_NEAR(lines[2 * k + 1][1], levels[k].second, 1e-3);
      if (k < 4) {
        EXPECT_EQ(0.0f, levels[k].first) << "fewer than five frames";
        EXPECT_EQ(0.0f, levels[k].second);
      }
    }
    if (std::string(c.name) == "normal") {
      bool some_speech = false;
      for (auto& l : levels) some_speech = some_speech || l.second != 0.0f;
      EXPECT_TRUE(some_speech) << "the frames must exercise the speech flag";
    }
    // A threshold within 0.01 to 1 reads back as set; one outside, such as 1.5, reads back as -1.
    EXPECT_EQ(c.threshold >= 0.01f && c.threshold <= 1.0f ? c.threshold : -1.0f,
              f->GetFarFieldThreshold());
  }
}

TEST(AinsFilterDccrnTest, UnityGainsWhenItCannotRun) {
  auto script = BandNetwork();
  FakeNetFactoryScope scope(script);
  VekLogCapture log;
  std::unique_ptr<AinsFilterDccrn> f(CreateAinsFilterDccrn(&FakeNetFactory));
  std::vector<float> p(257, 1000.0f), g(257, 0.0f);
  EXPECT_EQ(0, f->Process(p.data(), g.data(), 257));
  EXPECT_EQ(std::vector<float>(257, 1.0f), g);
  f->SetEnable(1);
  std::fill(g.begin(), g.end(), 0.0f);
  EXPECT_EQ(-21, f->Process(p.data(), g.data(), 257));
  EXPECT_EQ(std::vector<float>(257, 1.0f), g);
  ASSERT_EQ(0, f->SetModelFilePath("w", "s"));
  EXPECT_EQ("s", script->structure_path);
  // The four failures are a missing extractor, a failing extraction of output 77, 71 gains instead
  // of 72, and one infinite gain. They must end alike: -22, unity gains and one log line.
  for (int kind = 0; kind < 4; ++kind) {
    SCOPED_TRACE(kind);
    script->no_extractor = kind == 0;
    script->failing_extract = kind == 1 ? 77 : -1;
    // Wrapping a fresh network each round keeps the previous round's damage out of this one.
    auto good = BandNetwork()->output;
    script->output = [good, kind](int32_t index, const FakeNetScript::Inputs& in) {
      std::vector<float> out = good(index, in);
      if (index == 78 && kind == 2) out.resize(71);
      if (index == 78 && kind == 3) out[3] = INFINITY;
      return out;
    };
    log.Clear();
    std::fill(g.begin(), g.end(), 0.0f);
    EXPECT_EQ(-22, f->Process(p.data(), g.data(), 257));
    EXPECT_EQ(std::vector<float>(257, 1.0f), g);
    EXPECT_EQ(1u, log.Count("ains model inference error"));
  }
}

TEST(AinsFilterDccrnTest, EdgesAndFarFieldThresholds) {
  EXPECT_EQ(0, AinsFilterDccrnImpl::kEdges[0]);
  EXPECT_EQ(24, AinsFilterDccrnImpl::kEdges[23]);
  EXPECT_EQ(49, AinsFilterDccrnImpl::kEdges[35]);
  EXPECT_EQ(86, AinsFilterDccrnImpl::kEdges[47]);
  EXPECT_EQ(257, AinsFilterDccrnImpl::kEdges[71]);
  std::unique_ptr<AinsFilterDccrn> f(CreateAinsFilterDccrn(&FakeNetFactory));
  // Just below the range, above it, negative, and NaN, which a plain range comparison can let
  // through.
  for (float t : {0.005f, 1.5f, -1.0f, NAN}) {
    f->SetFarFieldThreshold(t);
    EXPECT_EQ(-1.0f, f->GetFarFieldThreshold()) << t;
  }
  f->SetFarFieldThreshold(0.01f);
  EXPECT_EQ(0.01f, f->GetFarFieldThreshold());
}

}  // namespace
