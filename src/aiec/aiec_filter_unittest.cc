/*
 * Drives the filter variants, made through their creators, against a scripted fake network and
 * checks loading, fallback output, gains, fed-back state and the order of blob calls. A test fills
 * a FakeNetScript, installs it with FakeNetFactoryScope before creating the filter, and afterwards
 * reads the calls and inputs the script recorded. The main comparison sends the same frames and
 * network outputs to a Python model and compares gains, echo and network inputs. Fixed seeds make
 * the random frames repeatable from run to run.
 */
#include "src/aiec/aiec_filter.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/aiec/80m_mdf/aiec_filter_80m_mdf.h"
#include "src/aiec/95m_mdf/aiec_filter_95m_mdf.h"
#include "src/aiec/internal/aiec_filter_common.h"
#include "src/common/test/fake_inference_net.h"
#include "src/common/test/log_capture.h"

namespace {

// Expected traits of one variant, so that the parameterised tests can mostly do without branching
// on the name. reference_name selects the Python model's variant, which both 80m filters share.
// first_input and first_output let a test break a pass at its first feeding or its first
// extraction.
struct Variant {
  const char* name;
  AiecFilterCreator create;
  const char* log_name;
  const char* reference_name;
  int own_bins;          // gains the network gives
  float idle_echo;       // echo value when the filter does not run
  int extractors;        // per frame
  int32_t first_input;   // a blob the first extractor is fed
  int32_t first_output;  // a blob the first extractor yields
};

// An extractor count of 11 stands for one encoder pass, nine middle steps and one decoder pass, as
// ThreeStage spells out; the other variants do everything with a single extractor.
const Variant kVariants[] = {
    {"105m", &CreateAiecFilter105mMdf, "Large-KTV-32K", "105m", 513, 0.0f, 11, 0, 18},
    {"95m_amdf", &CreateAiecFilter95mAmdf, "Large-HiFi", "95m_amdf", 257, 0.0f, 11, 0, 17},
    {"95m_mdf", &CreateAiecFilter95mMdf, "Large-KTV", "95m_mdf", 257, 0.0f, 1, 0, 196},
    {"80m_mdf", &CreateAiecFilter80mMdf, "Large-Speech-32K-ICCRN", "80m", 512, 1.0f, 1, 0, 554},
    {"80m_smdf", &CreateAiecFilter80mSmdf, "Large-KTV-32K-ICCRN", "80m", 512, 1.0f, 1, 0, 554},
    {"140m", &CreateAiecFilter140mMdf, "Large-Speech-32K-ICCRN-CF", "140m", 512, 1.0f, 1, 0, 1386},
};

// GoogleTest finds this overload by argument-dependent lookup and prints the variant's name in
// failure messages instead of the struct's raw bytes.
void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

// One frame of four spectra.
struct Frame {
  int bins;
  std::vector<float> re[4], im[4];  // d, x, e, y
  // The result points into re[k] and im[k], so the Frame must outlive it and the vectors must not
  // be resized while it is in use.
  VekComplexBuffer Buffer(int k) {
    return VekComplexBuffer{re[k].data(), im[k].data(), bins, 0};
  }
};

// Real and imaginary parts are drawn in turn from one generator, uniform between -scale and scale.
// The frame therefore depends on the seed and on how many draws came before, so reordering calls
// on a shared generator changes the later frames.
Frame RandomFrame(std::mt19937* rng, int bins, float scale) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  Frame f;
  f.bins = bins;
  for (int k = 0; k < 4; ++k) {
    f.re[k].resize(bins);
    f.im[k].resize(bins);
    for (int i = 0; i < bins; ++i) {
      f.re[k][i] = scale * u(*rng);
      f.im[k][i] = scale * u(*rng);
    }
  }
  return f;
}

Frame ZeroFrame(int bins) {
  Frame f;
  f.bins = bins;
  for (int k = 0; k < 4; ++k) {
    f.re[k].assign(bins, 0.0f);
    f.im[k].assign(bins, 0.0f);
  }
  return f;
}

int32_t RunFrame(AiecFilter* f, Frame* fr, std::vector<float>* gains, float* echo) {
  // Gains and echo start at -7, which none of the expected results equals, so a value that Process
  // leaves unwritten fails the caller's comparison.
  gains->assign(fr->bins, -7.0f);
  *echo = -7.0f;
  const VekComplexBuffer d = fr->Buffer(0), x = fr->Buffer(1), e = fr->Buffer(2),
                         y = fr->Buffer(3);
  return f->Process(d, x, e, y, fr->bins, gains->data(), echo);
}

// A network whose every output is a known function of its first input.
std::vector<float> Blob(int32_t index, const FakeNetScript::Inputs& in,
                        int size, float scale) {
  std::vector<float> out(size);
  const std::vector<float>* first = nullptr;
  auto it = in.find(0);
  if (it != in.end() && !it->second.empty())
    first = &it->second;
  for (int i = 0; i < size; ++i) {
    // The input is read cyclically, so an output longer than the input still depends on it
    // throughout. The blob index shifts the phase, which keeps two blobs of equal size apart. With
    // input 0 missing or empty, x is 0 and the value follows from position and index alone.
    const float x = first ? (*first)[i % first->size()] : 0.0f;
    out[i] = scale * sinf(0.37f * i + 3.1f * x + 0.01f * index);
  }
  return out;
}

// Blobs whose length matters get their own size, such as 514 for a 257-bin mask stored as real
// parts and then imaginary parts; other indices fall through to 128 values. The lambda holds its
// own copy of the name, so the script does not depend on the Variant staying alive.
std::shared_ptr<FakeNetScript> ScriptFor(const Variant& v) {
  auto script = std::make_shared<FakeNetScript>();
  const std::string name = v.name;
  script->output = [name](int32_t index, const FakeNetScript::Inputs& in) {
    if (name == "105m") {
      if (index == 118) return Blob(index, in, 513, 1.6f);
      if (index == 81) return std::vector<float>{0.047f};
      if (index == 62) return Blob(index, in, 9 * 96, 1.0f);
    } else if (name == "95m_amdf") {
      if (index == 107) return Blob(index, in, 514, 1.3f);
      if (index == 72) return std::vector<float>{0.42f};
      if (index == 61) return Blob(index, in, 9 * 96, 1.0f);
    } else if (name == "95m_mdf") {
      if (index == 196) return Blob(index, in, 514, 1.3f);
    } else if (name == "80m_mdf" || name == "80m_smdf") {
      if (index == 551) {
        std::vector<float> g = Blob(index, in, 512, 0.5f);
        // Shifts a sine of amplitude 0.5 into the range 0 to 1, because output 551 holds gains,
        // not a signed mask.
        for (float& x : g) x += 0.5f;
        return g;
      }
    } else if (name == "140m") {
      if (index >= 1386 && index <= 1389) return Blob(index, in, 512, 1.2f);
    }
    return Blob(index, in, 128, 1.0f);
  };
  return script;
}

// The %a format writes each float exactly in hexadecimal, so the Python side starts from the same
// values and the comparison tolerances need not cover printing errors. Each number brings its own
// leading space, which lets callers append the result straight after a keyword.
std::string Hex(const std::vector<float>& v) {
  std::string s;
  char buf[48];
  for (float x : v) {
    snprintf(buf, sizeof(buf), " %a", static_cast<double>(x));
    s += buf;
  }
  return s;
}

// Runs the Python model over the commands and returns its output lines.
std::vector<std::vector<double>> Reference(const std::string& commands) {
  // mkstemp overwrites the trailing X characters with the name it chose, so this must be a
  // writable array and not a pointer to a literal.
  char path[] = "/tmp/aiec_reference_XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  FILE* file = fdopen(fd, "w");
  fputs(commands.c_str(), file);
  fclose(file);
  const std::string command = std::string("/usr/bin/python3 ") +
                              VEK_AIEC_TEST_DIR "/aiec_reference.py < " + path;
  // popen gives a pipe in one direction only, so the commands reach the script through the
  // redirected file while the pipe carries its output back.
  FILE* pipe = popen(command.c_str(), "r");
  std::vector<std::vector<double>> lines;
  std::string line;
  for (int c; pipe && (c = fgetc(pipe)) != EOF;) {
    if (c != '\n') {
      line.push_back(static_cast<char>(c));
      continue;
    }
    // The first word of a line is a label and is dropped, and the rest are numbers: a line reading
    // \"label 1 0.5\" yields {1, 0.5}. A line is parsed when its newline arrives.
    std::istringstream in(line);
    std::string word;
    in >> word;
    std::vector<double> values;
    while (in >> word)
      values.push_back(strtod(word.c_str(), nullptr));
    lines.push_back(values);
    line.clear();
  }
  // pclose waits for the script to end, so the file is unlinked only when nobody reads it any
  // more. A pipe that never opened counts as status -1 and fails the check below.
  const int status = pipe ? pclose(pipe) : -1;
  unlink(path);
  EXPECT_EQ(0, status) << "the Python model needs /usr/bin/python3 with numpy";
  return lines;
}

// Joins the first |each| values of the listed blobs in the order given; indices 0 to 5 with 512
// each make 3072 values. One missing or short blob empties the whole result, which the caller's
// size check then reports.
std::vector<float> Concat(const FakeNetScript::Inputs& in,
                          std::initializer_list<int32_t> indices, size_t each) {
  std::vector<float> out;
  for (int32_t i : indices) {
    auto it = in.find(i);
    if (it == in.end() || it->second.size() < each)
      return {};
    out.insert(out.end(), it->second.begin(), it->second.begin() + each);
  }
  return out;
}

class AiecFilterTest : public ::testing::TestWithParam<Variant> {};

// Four calls must cause just two loads: one that fails, and one after the structure path changes.
// The repeated calls answer from the remembered outcome, -21 or 0. Changing only one of the two
// paths has to be enough to load again.
TEST_P(AiecFilterTest, LoadsOncePerPathChangeAndReportsTheOutcome) {
  const Variant& v = GetParam();
  auto script = ScriptFor(v);
  script->load_result = -1;
  FakeNetFactoryScope scope(script);
  VekLogCapture log;
  std::unique_ptr<AiecFilter> f(v.create(&FakeNetFactory));
  ASSERT_TRUE(f);

  EXPECT_EQ(-21, f->SetModelFilePath("w.bin", "s.param"));
  EXPECT_EQ(1, script->loads);
  // The filter takes the weights path first and the structure path second, so checking both names
  // catches a swap on the way to the network.
  EXPECT_EQ("s.param", script->structure_path);
  EXPECT_EQ("w.bin", script->weights_path);
  EXPECT_EQ(-21, f->SetModelFilePath("w.bin", "s.param"));
  EXPECT_EQ(1, script->loads) << "a failed load is not retried for the same paths";

  script->load_result = 0;
  EXPECT_EQ(0, f->SetModelFilePath("w.bin", "s2.param"));
  EXPECT_EQ(2, script->loads);
  EXPECT_EQ(0, f->SetModelFilePath("w.bin", "s2.param"));
  EXPECT_EQ(2, script->loads);

  const std::string failed = std::string("Load AIEC ") + v.log_name + " Model Failed";
  const std::string ok = std::string("Load AIEC ") + v.log_name + " Model Successful";
  int failed_lines = 0, ok_lines = 0;
  for (const VekLogLine& line : log.Lines()) {
    if (line.text == failed) {
      ++failed_lines;
      EXPECT_EQ(11, line.level);
    }
    if (line.text == ok) {
      ++ok_lines;
      EXPECT_EQ(-1, line.level);
    }
  }
  // One line per actual load: the two calls that skipped loading must not log an outcome again.
  EXPECT_EQ(1, failed_lines);
  EXPECT_EQ(1, ok_lines);
}

// Pins the order of the checks in Process: a disabled filter answers 0 even without a network, and
// -21 appears only once it is enabled. In both cases the gains and the idle echo must still be
// written.
TEST_P(AiecFilterTest, UnityGainsWhileDisabledOrUnloaded) {
  const Variant& v = GetParam();
  auto script = ScriptFor(v);
  FakeNetFactoryScope scope(script);
  std::unique_ptr<AiecFilter> f(v.create(&FakeNetFactory));
  std::mt19937 rng(1);
  // 513 bins is more than some of the networks cover, so the bins above their range are checked
  // for unity as well.
  Frame fr = RandomFrame(&rng, 513, 1000.0f);
  std::vector<float> gains;
  float echo;

  EXPECT_EQ(0, f->GetEnable());
  EXPECT_EQ(0, RunFrame(f.get(), &fr, &gains, &echo));
  EXPECT_EQ(std::vector<float>(513, 1.0f), gains);
  EXPECT_EQ(v.idle_echo, echo);

  EXPECT_EQ(0, f->SetEnable(1));
  EXPECT_EQ(1, f->GetEnable());
  EXPECT_EQ(-21, RunFrame(f.get(), &fr, &gains, &echo));
  EXPECT_EQ(std::vector<float>(513, 1.0f), gains);
  EXPECT_EQ(v.idle_echo, echo);
  EXPECT_EQ(0, script->extractors);

  // Loaded but disabled again: still no network run.
  ASSERT_EQ(0, f->SetModelFilePath("w", "s"));
  f->SetEnable(0);
  EXPECT_EQ(0, RunFrame(f.get(), &fr, &gains, &echo));
  EXPECT_EQ(0, script->extractors);
}

// Breaks a single pass in six ways: no extractor, a refused input, a refused extraction, and blobs
// that are too short or contain NaN or infinity. Each must end in -22 with unity gains, so no
// partial or non-finite network result may reach the caller.
TEST_P(AiecFilterTest, FailedInferenceLeavesUnityGainsAndIsLogged) {
  const Variant& v = GetParam();
  enum Kind { kNoExtractor, kInput, kExtract, kShortBlob, kNanBlob, kInfBlob };
  for (Kind kind : {kNoExtractor, kInput, kExtract, kShortBlob, kNanBlob, kInfBlob}) {
    SCOPED_TRACE(kind);
    auto script = ScriptFor(v);
    // A copy of the original function is needed because the wrapper below replaces script->output
    // and then calls the original; calling through script->output would make it call itself
    // without end.
    auto good = script->output;
    switch (kind) {
      case kNoExtractor: script->no_extractor = true; break;
      case kInput: script->failing_input = v.first_input; break;
      case kExtract: script->failing_extract = v.first_output; break;
      case kShortBlob:
      case kNanBlob:
      case kInfBlob:
        script->output = [good, kind](int32_t index, const FakeNetScript::Inputs& in) {
          std::vector<float> blob = good(index, in);
          // Blobs with a single value are covered too: half of 1 is 0, so a scalar either becomes
          // empty or has its only value replaced. A 514-value mask shrinks to 257 or is spoiled at
          // position 257.
          if (kind == kShortBlob) blob.resize(blob.size() / 2);
          else blob[blob.size() / 2] = kind == kNanBlob ? NAN : INFINITY;
          return blob;
        };
        break;
    }
    FakeNetFactoryScope scope(script);
    VekLogCapture log;
    std::unique_ptr<AiecFilter> f(v.create(&FakeNetFactory));
    ASSERT_EQ(0, f->SetModelFilePath("w", "s"));
    f->SetEnable(1);
    std::mt19937 rng(2);
    Frame fr = RandomFrame(&rng, 513, 1000.0f);
    std::vector<float> gains;
    float echo;
    EXPECT_EQ(-22, RunFrame(f.get(), &fr, &gains, &echo));
    EXPECT_EQ(std::vector<float>(513, 1.0f), gains);
    EXPECT_EQ(v.idle_echo, echo);
    // Exactly one line, so a pass made of several stages must stop at its first failure and report
    // it once.
    ASSERT_EQ(1u, log.Count("aiec model inference error"));
    for (const VekLogLine& line : log.Lines()) {
      if (line.text == "aiec model inference error") {
        EXPECT_EQ(12, line.level);
      }
    }
  }
}

TEST_P(AiecFilterTest, MatchesThePythonModelOverFrames) {
  const Variant& v = GetParam();
  auto script = ScriptFor(v);
  // The 95m MDF echo scalar walks through every branch of its state.
  int frame_no = 0;
  if (std::string(v.name) == "95m_mdf") {
    auto good = script->output;
    // frame_no is captured by reference, so the frame loop below picks the scalar simply by
    // advancing its counter. The script must therefore not run after this test's locals are gone.
    script->output = [good, &frame_no](int32_t index, const FakeNetScript::Inputs& in) {
      // RemapEcho turns these into about 0.09, 0.44, 0.98, 0.94, 0.87 and 0.02, which select the
      // low, low, high, high, middle and low target in turn. The two values above 0.8 also switch
      // the per-bin factor to 1.
      static const float kScalars[] = {0.35f, 0.6f, 0.95f, 0.85f, 0.75f, 0.2f};
      if (index == 197) return std::vector<float>{kScalars[frame_no % 6]};
      return good(index, in);
    };
  }
  FakeNetFactoryScope scope(script);
  std::unique_ptr<AiecFilter> f(v.create(&FakeNetFactory));
  ASSERT_EQ(0, f->SetModelFilePath("w", "s"));
  f->SetEnable(1);
  f->SetVariantFlag(1);

  std::ostringstream commands;
  commands << "variant " << v.reference_name << "\nflag 1\n";
  // Only the normalised-spectrum variants have a weight table. The Python model they share is sent
  // all 1024 values, so one reference serves both tables.
  if (std::string(v.reference_name) == "80m") {
    const float* w = std::string(v.name) == "80m_mdf"
                         ? AiecFilter80mMdf::DefaultWeights()
                         : nullptr;
    std::vector<float> weights;
    if (w) {
      weights.assign(w, w + 1024);
    } else {
      // The SMDF table differs from the MDF one in its first entries.
      const float kSmdf[4] = {0.005f, 0.8821f, 0.6785f, 0.5994f};
      weights.assign(1024, kAiecWeightPlaceholder);
      for (int i = 0; i < 4; ++i) weights[i] = kSmdf[i];
    }
    commands << "weights" << Hex(weights) << "\n";
  }

  std::mt19937 rng(7);
  const int kFrames = 6;
  std::vector<std::vector<float>> got_gains, got_inputs;
  std::vector<float> got_echo;
  for (frame_no = 0; frame_no < kFrames; ++frame_no) {
    // Bin counts the library passes, and one short frame.
    int bins = v.own_bins == 257 ? (frame_no % 2 ? 513 : 257) : 513;
    // 200 bins is fewer than any of the networks covers, so this frame exercises the zero-filled
    // tail of the features and the shorter gain loop.
    if (frame_no == kFrames - 1) bins = 200;
    // Frame 2 is quiet, at scale 3 against 2000 elsewhere, so state built up from loud frames
    // meets a sudden drop in level and then a return.
    Frame fr = RandomFrame(&rng, bins, frame_no == 2 ? 3.0f : 2000.0f);
    // Cleared per frame, so the inputs collected below belong to this frame alone.
    script->all_inputs.clear();
    std::vector<std::vector<float>> outs;
    // Record what the network gave so the model sees the same values.
    auto good = script->output;
    std::map<int32_t, std::vector<float>> given;
    script->output = [&given, good](int32_t index, const FakeNetScript::Inputs& in) {
      std::vector<float> blob = good(index, in);
      given[index] = blob;
      return blob;
    };
    std::vector<float> gains;
    float echo;
    ASSERT_EQ(0, RunFrame(f.get(), &fr, &gains, &echo));
    // Puts the unwrapped function back before |given| goes out of scope at the end of this
    // iteration, since the wrapper refers to it. It also keeps the wrappers from nesting one level
    // deeper with each frame.
    script->output = good;
    got_gains.push_back(gains);
    got_echo.push_back(echo);

    commands << "frame " << bins << "\n";
    const char* names = "dxey";
    for (int k = 0; k < 4; ++k) {
      std::vector<float> both = fr.re[k];
      // Each spectrum goes out as all real parts followed by all imaginary parts, so a frame of
      // 200 bins sends 400 numbers per spectrum.
      both.insert(both.end(), fr.im[k].begin(), fr.im[k].end());
      commands << "spectrum " << names[k] << Hex(both) << "\n";
    }
    const std::string n = v.name;
    if (n == "105m") {
      commands << "out mask" << Hex(given[118]) << "\nout scalar" << Hex(given[81]) << "\n";
      got_inputs.push_back(Concat(script->all_inputs, {0}, 4 * 513));
    } else if (n == "95m_amdf") {
      commands << "out mask" << Hex(given[107]) << "\nout scalar" << Hex(given[72]) << "\n";
      // Input 0 holds one row of 257 values for each of d, x, e and y, 1028 in all, including the
      // zeros of a short frame.
      got_inputs.push_back(Concat(script->all_inputs, {0}, 4 * 257));
    } else if (n == "95m_mdf") {
      commands << "out mask" << Hex(given[196]) << "\nout scalar" << Hex(given[197]) << "\n";
      got_inputs.push_back(Concat(script->all_inputs, {0}, 4 * 257));
    } else if (n == "140m") {
      commands << "out a" << Hex(given[1386]) << "\nout b" << Hex(given[1388])
               << "\nout c" << Hex(given[1389]) << "\n";
      got_inputs.push_back(Concat(script->all_inputs, {0, 1, 2, 3, 4, 5}, 512));
    } else {
      commands << "out gains" << Hex(given[551]) << "\n";
      got_inputs.push_back(Concat(script->all_inputs, {0, 1, 2, 3, 4, 5}, 512));
    }
    commands << "end\n";
  }

  // All frames go through one run of the script, so the model's smoothed state carries from frame
  // to frame just as the filter's does.
  const std::vector<std::vector<double>> lines = Reference(commands.str());
  ASSERT_EQ(3u * kFrames, lines.size());
  for (int k = 0; k < kFrames; ++k) {
    SCOPED_TRACE("frame " + std::to_string(k));
    const std::vector<double>& gains = lines[3 * k];
    ASSERT_EQ(got_gains[k].size(), gains.size());
    // The tolerance is an absolute part plus a relative one: 2e-5 at a gain of 0 and 4e-5 at a
    // gain of 1.
    for (size_t i = 0; i < gains.size(); ++i)
      ASSERT_NEAR(gains[i], got_gains[k][i], 2e-5 + 2e-5 * fabs(gains[i])) << "bin " << i;
    EXPECT_NEAR(lines[3 * k + 1][0], got_echo[k], 1e-6);
    const std::vector<double>& inputs = lines[3 * k + 2];
    ASSERT_EQ(inputs.size(), got_inputs[k].size());
    for (size_t i = 0; i < inputs.size(); ++i)
      ASSERT_NEAR(inputs[i], got_inputs[k][i], 1e-5 + 1e-5 * fabs(inputs[i])) << "input value " << i;
  }
}

// Compares the state inputs on two occasions: the second of two frames must carry something over
// from the first, and the frame after Reset must not.
TEST_P(AiecFilterTest, ResetZeroesTheStateFedBack) {
  const Variant& v = GetParam();
  VekLogCapture log;
  auto script = ScriptFor(v);
  FakeNetFactoryScope scope(script);
  std::unique_ptr<AiecFilter> f(v.create(&FakeNetFactory));
  ASSERT_EQ(0, f->SetModelFilePath("w", "s"));
  f->SetEnable(1);
  std::mt19937 rng(3);
  Frame fr = RandomFrame(&rng, 513, 1000.0f);
  std::vector<float> gains;
  float echo;
  ASSERT_EQ(0, RunFrame(f.get(), &fr, &gains, &echo));
  // Dropping the first frame's inputs leaves only the second frame's, whose state can come from
  // nowhere but the first frame's outputs.
  script->all_inputs.clear();
  ASSERT_EQ(0, RunFrame(f.get(), &fr, &gains, &echo));
  // Some state input carries the last frame's outputs...
  auto nonzero_state = [&] {
    int n = 0;
    for (const auto& [index, values] : script->all_inputs) {
      if (index < 6) continue;  // the frame's own inputs
      for (float x : values) n += x != 0.0f;
    }
    return n;
  };
  EXPECT_GT(nonzero_state(), 0);
  // ...and none after a reset.
  f->Reset();
  script->all_inputs.clear();
  script->failing_extract = v.first_output;  // stop after the inputs
  // The result is not checked, as the call is meant to fail. Ending at the first extraction keeps
  // later stages from recording inputs that this frame's own outputs have already filled.
  RunFrame(f.get(), &fr, &gains, &echo);
  EXPECT_EQ(0, nonzero_state());
}

// A path of 4096 characters must load once and be recognised as unchanged on the second call.
TEST_P(AiecFilterTest, LongAndMissingPathsAreSafe) {
  const Variant& v = GetParam();
  auto script = ScriptFor(v);
  FakeNetFactoryScope scope(script);
  std::unique_ptr<AiecFilter> f(v.create(&FakeNetFactory));
  const std::string long_path(4096, 'a');
  EXPECT_EQ(0, f->SetModelFilePath(long_path.c_str(), long_path.c_str()));
  EXPECT_EQ(1, script->loads);
  EXPECT_EQ(0, f->SetModelFilePath(long_path.c_str(), long_path.c_str()));
  EXPECT_EQ(1, script->loads);
  // A null path counts as an empty one.
  script->load_result = -1;
  EXPECT_EQ(-21, f->SetModelFilePath(nullptr, nullptr));
  EXPECT_EQ("", script->structure_path);
  EXPECT_EQ(-21, f->SetModelFilePath("", ""));
  // Two loads in all: one for the long paths and one for the null paths. The empty strings equal
  // the stored null paths, so the last call repeats -21 without loading.
  EXPECT_EQ(2, script->loads);
}

// The name becomes part of the test's name, where GoogleTest accepts only letters, digits and
// underscores; a new entry in kVariants has to keep to that.
INSTANTIATE_TEST_SUITE_P(Variants, AiecFilterTest, ::testing::ValuesIn(kVariants),
                         [](const auto& info) { return std::string(info.param.name); });

// Blob indices per frame, as the models expose them.
std::vector<std::string> Calls(std::initializer_list<std::pair<const char*, std::vector<int>>> parts) {
  // Flattens the parts into the text form the fake network records: {\"in\", {0, 2}} becomes \"in
  // 0\", \"in 2\". A \"new\" part gives one entry, and its index list is ignored.
  std::vector<std::string> calls;
  for (const auto& [kind, indices] : parts) {
    if (std::string(kind) == "new") {
      calls.push_back("new");
      continue;
    }
    for (int i : indices)
      calls.push_back(std::string(kind) + " " + std::to_string(i));
  }
  return calls;
}

std::vector<std::string> ThreeStage(std::vector<int> enc_in, std::vector<int> enc_out,
                                    std::vector<int> step_in, std::vector<int> step_out,
                                    std::vector<int> dec_in, std::vector<int> dec_out) {
  // Builds the expected trace of one frame: an encoder pass, nine identical middle steps and a
  // decoder pass, each with its own extractor. For the 95m AMDF lists that makes 16 + 9 * 5 + 17 =
  // 78 entries.
  std::vector<std::string> calls = Calls({{"new", {}}, {"in", enc_in}, {"out", enc_out}});
  for (int k = 0; k < 9; ++k) {
    std::vector<std::string> step = Calls({{"new", {}}, {"in", step_in}, {"out", step_out}});
    calls.insert(calls.end(), step.begin(), step.end());
  }
  std::vector<std::string> dec = Calls({{"new", {}}, {"in", dec_in}, {"out", dec_out}});
  calls.insert(calls.end(), dec.begin(), dec.end());
  return calls;
}

TEST(AiecFilterNetworkTest, EachVariantFeedsAndReadsTheModelsBlobs) {
  // The output order is the mask, the scalar, and then the refresh outputs of state mats 1 to 17,
  // so it has to follow the filter's mat table row by row.
  std::vector<int> mdf_in, mdf_out = {196, 197, 65, 64, 63, 62, 89, 94, 99, 104, 109,
                                      114, 119, 124, 129, 193, 192, 191, 190};
  for (int i = 0; i < 18; ++i) mdf_in.push_back(i);
  std::vector<int> cf_in;
  for (int i = 0; i < 41; ++i) cf_in.push_back(i);
  const struct {
    const char* name;
    AiecFilterCreator create;
    std::vector<std::string> calls;
  } kCases[] = {
      {"105m", &CreateAiecFilter105mMdf,
       ThreeStage({0, 2, 3, 4, 5}, {18, 22, 26, 30, 34, 38, 43, 46, 59, 62}, {62, 63},
                  {64, 65}, {64, 22, 30, 38, 46, 59, 1, 7, 8, 9, 10},
                  {77, 86, 94, 102, 110, 118, 81})},
      {"95m_amdf", &CreateAiecFilter95mAmdf,
       ThreeStage({0, 1, 2, 3, 4}, {17, 21, 25, 29, 33, 37, 42, 45, 58, 61}, {61, 62},
                  {63, 64}, {63, 21, 29, 37, 45, 58, 6, 7, 8, 9},
                  {77, 85, 93, 101, 107, 72})},
      {"95m_mdf", &CreateAiecFilter95mMdf,
       Calls({{"new", {}}, {"in", mdf_in}, {"out", mdf_out}})},
      {"80m_mdf", &CreateAiecFilter80mMdf,
       Calls({{"new", {}}, {"in", {0, 1, 2, 3, 4, 5, 6, 7, 8}}, {"out", {554, 553, 552, 551}}})},
      {"80m_smdf", &CreateAiecFilter80mSmdf,
       Calls({{"new", {}}, {"in", {0, 1, 2, 3, 4, 5, 6, 7, 8}}, {"out", {554, 553, 552, 551}}})},
      {"140m", &CreateAiecFilter140mMdf,
       Calls({{"new", {}}, {"in", cf_in},
              {"out", {1386, 1388, 1389, 1387, 202, 308, 1213, 1317, 345, 360, 443, 458,
                       541, 556, 639, 654, 391, 406, 489, 504, 587, 602, 685, 700, 730,
                       747, 816, 831, 926, 941, 1034, 1049, 854, 869, 974, 989, 1082, 1097}}})},
  };
  // The traces are compared as ordered lists, so reading the right blobs in a different order
  // fails as well.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each name in kCases must also stand in kVariants, because v is dereferenced right after the
    // search.
    const Variant* v = nullptr;
    for (const Variant& x : kVariants)
      if (std::string(x.name) == c.name) v = &x;
    auto script = ScriptFor(*v);
    FakeNetFactoryScope scope(script);
    std::unique_ptr<AiecFilter> f(c.create(&FakeNetFactory));
    ASSERT_EQ(0, f->SetModelFilePath("w", "s"));
    f->SetEnable(1);
    std::mt19937 rng(5);
    Frame fr = RandomFrame(&rng, 513, 100.0f);
    std::vector<float> gains;
    float echo;
    // The second frame must repeat the first one's trace exactly, now with refreshed state mats as
    // inputs.
    for (int frame = 0; frame < 2; ++frame) {
      script->calls.clear();
      ASSERT_EQ(0, RunFrame(f.get(), &fr, &gains, &echo));
      EXPECT_EQ(c.calls, script->calls);
      // The previous frame's extractors are gone once the new ones run.
      EXPECT_EQ(v->extractors, script->live_extractors);
    }
    // Deleting the filter has to release its extractors and mats and delete the network exactly
    // once.
    f.reset();
    EXPECT_EQ(0, script->live_extractors);
    EXPECT_EQ(0, script->live_mats);
    EXPECT_EQ(1, script->nets_deleted);
  }
}

// Hand-computed gains for masks at the edges of each rule.
TEST(AiecFilterGainTest, EdgeMasks) {
  struct Case {
    const char* name;
    AiecFilterCreator create;
    int32_t flag;
    std::vector<int32_t> outputs;
    float a, b, c;  // mask values (105m: a only; 95m: a + ib; 140m: A, B, C)
    float gain;
  } kCases[] = {
      {"105m mask 2", &CreateAiecFilter105mMdf, 1, {118}, 2.0f, 0, 0, 1.0f},
      {"105m mask -0.5", &CreateAiecFilter105mMdf, 1, {118}, -0.5f, 0, 0, 0.5f},
      {"95m amdf S = E", &CreateAiecFilter95mAmdf, 1, {107}, 1.0f, 0, 0, 1.0f},
      {"95m amdf S = 0", &CreateAiecFilter95mAmdf, 1, {107}, 0.0f, 0, 0, 0.0f},
      {"140m flag 0, A 1", &CreateAiecFilter140mMdf, 0, {1386}, 1.0f, 0, 0, 1.0f},
      {"140m flag 0, A 2", &CreateAiecFilter140mMdf, 0, {1386}, 2.0f, 0, 0, 2.0f},
      {"140m flag 1, A 2", &CreateAiecFilter140mMdf, 1, {1386}, 2.0f, 0, 0, 1.0f},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto script = std::make_shared<FakeNetScript>();
    const std::string name = c.name;
    script->output = [c](int32_t index, const FakeNetScript::Inputs&) {
      if (index == 118) return std::vector<float>(513, c.a);
      if (index == 107) {
        // Starts with the imaginary value everywhere and then overwrites the first 257 entries
        // with the real one, matching the mask layout of real parts first.
        std::vector<float> m(514, c.b);
        for (int i = 0; i < 257; ++i) m[i] = c.a;
        return m;
      }
      if (index == 1386) return std::vector<float>(512, c.a);
      if (index == 1388) return std::vector<float>(512, c.b);
      if (index == 1389) return std::vector<float>(512, c.c);
      // 1152 zeros are enough for the largest remaining blob, the 9 * 96 values passed to the
      // middle steps. Smaller readers, such as the scalar, take only the values they need.
      return std::vector<float>(9 * 128, 0.0f);
    };
    FakeNetFactoryScope scope(script);
    std::unique_ptr<AiecFilter> f(c.create(&FakeNetFactory));
    ASSERT_EQ(0, f->SetModelFilePath("w", "s"));
    f->SetEnable(1);
    // The flag decides the 140m cases: A = 2 gives a gain of 2 with flag 0 but is held at 1 with
    // flag 1. The other variants in this list ignore it.
    f->SetVariantFlag(c.flag);
    std::mt19937 rng(9);
    Frame fr = RandomFrame(&rng, 513, 1000.0f);
    std::vector<float> gains;
    float echo;
    ASSERT_EQ(0, RunFrame(f.get(), &fr, &gains, &echo));
    // Stops at 257, the range that all three variants in the list take from their own masks; above
    // it the 95m filter only repeats a mean.
    for (int i = 0; i < 257; ++i)
      ASSERT_NEAR(c.gain, gains[i], 1e-5) << "bin " << i;
  }
}

// The feature's power must stay libm's double-precision pow, rounded to
// float: every 509th bit pattern from 0 to infinity, then the edges.
TEST(AiecFilterFeatureTest, CompressedValueIsLibmPowBitForBit) {
  auto expect_libm = [](float scaled) {
    // The small offset is added in double precision, so an input of 0 gives about 2.5e-4 instead
    // of 0, and -1e-13 still has a positive base.
    const float want =
        static_cast<float>(pow(static_cast<double>(scaled) + 1e-12, 0.3));
    const float got = aiec_internal::CompressedValue(scaled);
    // NaN has many bit patterns and never equals itself, so only the fact of being NaN is
    // compared. An input of -1 ends here, as a negative base with exponent 0.3 has no real result.
    if (isnan(want)) {
      EXPECT_TRUE(isnan(got)) << scaled;
      return;
    }
    // Comparing bit patterns allows no rounding difference at all, and memcpy reads them without
    // breaking the aliasing rules.
    uint32_t a, b;
    memcpy(&a, &want, sizeof(a));
    memcpy(&b, &got, sizeof(b));
    ASSERT_EQ(a, b) << std::hexfloat << "scaled " << scaled << ": libm " << want
                    << ", got " << got;
  };
  // About 4.2 million values. The odd step varies the low mantissa bits as well, and the last
  // value falls 144 patterns short of infinity, which the edge list adds.
  for (uint32_t bits = 0; bits <= 0x7f800000u; bits += 509) {
    float scaled;
    memcpy(&scaled, &bits, sizeof(scaled));
    expect_libm(scaled);
  }
  const float kEdges[] = {
      0.0f, -0.0f,   1e-45f,     1.17549435e-38f, 1e-12f,        9.9999e-13f,
      1.0f, 2.0f,    1.9999999f, 1024.0f,         3.4028235e38f, INFINITY,
      NAN,  -1e-13f, -1.0f,      -INFINITY};
  for (float scaled : kEdges)
    expect_libm(scaled);
}

TEST(AiecFilterGainTest, EchoRemapOfTheKtvFilter) {
  EXPECT_FLOAT_EQ(1.0f, AiecFilter95mMdf::RemapEcho(1.0f));
  // At 0.7 the cube root's argument is zero but for rounding, and its slope there is unbounded: an
  // error of 1e-7 already moves the result by about 0.0014. Hence the much wider tolerance than at
  // 0.35.
  EXPECT_NEAR(0.699f, AiecFilter95mMdf::RemapEcho(0.7f), 0.002f);
  EXPECT_NEAR(0.0875f, AiecFilter95mMdf::RemapEcho(0.35f), 1e-6f);
}

// With every spectrum at zero, the normalised features must come out as exact zeros; the equality
// check also rules out NaN, which would fail it.
TEST(AiecFilterGainTest, SilenceFeedsZerosToTheNormalisedNetwork) {
  auto script = std::make_shared<FakeNetScript>();
  script->output = [](int32_t index, const FakeNetScript::Inputs&) {
    return std::vector<float>(index == 551 ? 512 : 2048, 0.25f);
  };
  FakeNetFactoryScope scope(script);
  std::unique_ptr<AiecFilter> f(CreateAiecFilter80mMdf(&FakeNetFactory));
  ASSERT_EQ(0, f->SetModelFilePath("w", "s"));
  f->SetEnable(1);
  Frame fr = ZeroFrame(513);
  std::vector<float> gains;
  float echo;
  ASSERT_EQ(0, RunFrame(f.get(), &fr, &gains, &echo));
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(512u, script->all_inputs[i].size());
    for (float x : script->all_inputs[i])
      ASSERT_EQ(0.0f, x) << "input " << i;
  }
  // The network gives 512 gains, so bin 512 must be filled in by the filter and come out as 0.25
  // like the rest.
  EXPECT_EQ(std::vector<float>(513, 0.25f), gains);
  EXPECT_EQ(1.0f, echo);
}

TEST(AiecFilterGainTest, WithoutANetworkHolderTheFilterAnswersMissing) {
  // A factory that makes no network: the holder exists but cannot load.
  std::unique_ptr<AiecFilter> f(
      CreateAiecFilter105mMdf([](void*) -> InferenceNet* { return nullptr; }));
  // The answer is -21, a network that did not load, and not -13, which is kept for a missing
  // holder.
  EXPECT_EQ(-21, f->SetModelFilePath("w", "s"));
}

}  // namespace
