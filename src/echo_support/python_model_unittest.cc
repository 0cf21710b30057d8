// The noise-floor tracker, the Bark-scale bank and the onset detector
// against the Python models of their rules (test/echo_support_models.py),
// run as a child process over random inputs.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/echo_support/bark_filter_bank.h"
#include "src/echo_support/noise_floor.h"
#include "src/echo_support/onset_detector.h"

namespace {

// Feeds command lines to the model and reads its answers.
class PythonModel {
 public:
  // The template is a writable array because mkstemp puts the final name into it. The stream made
  // by fdopen owns the descriptor, and if no file could be made input_ stays null and ok() reports
  // it.
  PythonModel() {
    char path[] = "/tmp/vek_echo_support_model_XXXXXX";
    const int fd = mkstemp(path);
    if (fd >= 0) {
      path_ = path;
      input_ = fdopen(fd, "w");
    }
  }
  // The object owns two streams and a temporary file; a copy would close and delete them twice.
  PythonModel(const PythonModel&) = delete;
  PythonModel& operator=(const PythonModel&) = delete;
  // pclose waits for the child to end, so the input file is removed only after its reader has
  // gone.
  ~PythonModel() {
    if (output_)
      pclose(output_);
    if (!path_.empty())
      unlink(path_.c_str());
  }

  // system returns the shell's exit status, so 0 means that the interpreter was found and ran an
  // empty program.
  static bool Available() { return system("/usr/bin/python3 -c 'pass' >/dev/null 2>&1") == 0; }
  bool ok() const { return input_ != nullptr; }

  // Writes one line per command, the name followed by its values. %a prints the exact binary value
  // in hexadecimal, so the model computes on the same numbers as the code under test, with no
  // decimal rounding between them.
  void Command(const std::string& name, const std::vector<float>& values) {
    fprintf(input_, "%s", name.c_str());
    for (float v : values)
      fprintf(input_, " %a", static_cast<double>(v));
    fprintf(input_, "\n");
  }
  void Command(const std::string& line) { fprintf(input_, "%s\n", line.c_str()); }

  // Runs the model over every command given so far.
  bool Run() {
    // Closing flushes the buffered commands; without it the child could read a file that is cut
    // short. Clearing input_ makes ok() false from here on, and no Command may follow.
    fclose(input_);
    input_ = nullptr;
    const std::string command = std::string("/usr/bin/python3 ") + VEK_ECHO_SUPPORT_TEST_DIR
                                "/echo_support_models.py < " + path_;
    // Input comes from a finished file and only the output is a pipe, so the two processes cannot
    // block each other by both waiting to write.
    output_ = popen(command.c_str(), "r");
    return output_ != nullptr;
  }

  // Returns the numbers of the next output line, so calls must follow the order of the commands.
  // At the end of the output the result is empty, which the size checks in the tests turn into a
  // failure.
  std::vector<double> Answer() {
    std::string line;
    for (int c; (c = fgetc(output_)) != EOF && c != '\n';)
      line.push_back(static_cast<char>(c));
    std::istringstream in(line);
    std::vector<double> values;
    std::string token;
    while (in >> token)
      values.push_back(token == "ok" ? 0.0 : strtod(token.c_str(), nullptr));
    return values;
  }

 private:
  std::string path_;
  FILE* input_ = nullptr;
  FILE* output_ = nullptr;
};

TEST(EchoSupportPythonModelTest, NoiseFloorUpdates) {
  if (!PythonModel::Available())
    FAIL() << "/usr/bin/python3 with numpy is needed (scripts/install-deps.sh)";
  struct Case {
    int bins;
    bool relative;
  };
  const Case cases[] = {{257, true}, {33, true}, {320, false}, {129, false}, {1, false}};
  // 260 frames reach past one restart of the 200-frame window and five of the 50-frame one.
  constexpr int kFrames = 260;
  PythonModel model;
  ASSERT_TRUE(model.ok());
  // Indexed by case, frame and bin. The model answers only after all commands are written, so the
  // spectra are kept to feed the tracker the same values later.
  std::vector<std::vector<std::vector<float>>> inputs;
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    // One process serves all cases; this line begins a new tracker in the model.
    model.Command("floor " + std::to_string(c.bins));
    inputs.emplace_back();
    for (int frame = 0; frame < kFrames; ++frame) {
      const float scale = (frame / 40) % 2 ? 5000.0f : 20.0f;
      std::vector<float> p(c.bins);
      for (float& v : p)
        v = scale * std::exponential_distribution<float>(1.0f)(rng);
      model.Command(c.relative ? "rel" : "snr", p);
      inputs.back().push_back(p);
    }
  }
  ASSERT_TRUE(model.Run());
  for (size_t k = 0; k < inputs.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(::testing::Message() << "bins " << c.bins << (c.relative ? " relative" : " high-SNR"));
    // Takes the line that answers the floor command. Skipping it would shift each later answer by
    // one frame.
    model.Answer();
    VekNoiseFloor* tracker = VekNoiseFloor_Create(c.bins);
    ASSERT_NE(nullptr, tracker);
    std::vector<float> presence(c.bins);
    for (int frame = 0; frame < kFrames; ++frame) {
      const std::vector<float>& p = inputs[k][frame];
      const float got = c.relative ? VekNoiseFloor_UpdateRelativeLevel(tracker, p.data(), c.bins)
                                   : VekNoiseFloor_UpdateHighSnrFraction(tracker, p.data(), c.bins);
      const std::vector<double> want = model.Answer();
      // The line holds the update's result first and then one presence value per bin, hence the
      // offset of 1 below.
      ASSERT_EQ(static_cast<size_t>(c.bins) + 1, want.size()) << "frame " << frame;
      ASSERT_NEAR(want[0], got, 1e-5 + 1e-5 * fabs(want[0])) << "frame " << frame;
      VekNoiseFloor_GetPresence(tracker, presence.data(), c.bins);
      for (int i = 0; i < c.bins; ++i)
        ASSERT_NEAR(want[i + 1], presence[i], 1e-5) << "frame " << frame << " bin " << i;
    }
    VekNoiseFloor_Free(tracker);
  }
}

TEST(EchoSupportPythonModelTest, BarkBankMapping) {
  if (!PythonModel::Available())
    FAIL() << "/usr/bin/python3 with numpy is needed (scripts/install-deps.sh)";
  struct Case {
    int bands, rate, bins;
  };
  const Case cases[] = {{2, 16000, 257}, {20, 16000, 257}, {24, 48000, 513}, {10, 8000, 65}, {32, 44100, 256}};
  PythonModel model;
  ASSERT_TRUE(model.ok());
  for (const Case& c : cases)
    model.Command("bark " + std::to_string(c.bands) + " " + std::to_string(c.rate) + " " +
                  std::to_string(c.bins));
  ASSERT_TRUE(model.Run());
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bands << " bands " << c.rate << " Hz " << c.bins << " bins");
    const std::vector<double> want = model.Answer();
    // Two numbers per bin, the left band's index and the weight of its right neighbour.
    ASSERT_EQ(2u * c.bins, want.size());
    VekBarkFilterBank* bank = VekBarkFilterBank_Create(c.bands, c.rate, c.bins);
    ASSERT_NE(nullptr, bank);
    for (int i = 0; i < c.bins; ++i) {
      const double v = want[2 * i + 1];
      if (v < 1e-4 || v > 1 - 1e-4)
        continue;  // on a band edge either neighbour is right
      ASSERT_EQ(static_cast<int>(want[2 * i]), bank->left_band[i]) << "bin " << i;
      ASSERT_NEAR(v, bank->right_weight[i], 1e-4) << "bin " << i;
      // The two weights of a bin add up to 1, so the left one is checked without a value of its
      // own from the model.
      ASSERT_NEAR(1 - v, bank->left_weight[i], 1e-4) << "bin " << i;
    }
    VekBarkFilterBank_Free(bank);
  }
}

TEST(EchoSupportPythonModelTest, OnsetLatch) {
  if (!PythonModel::Available())
    FAIL() << "/usr/bin/python3 with numpy is needed (scripts/install-deps.sh)";
  PythonModel model;
  ASSERT_TRUE(model.ok());
  std::mt19937 rng(12);
  std::vector<std::vector<std::vector<float>>> runs;
  for (int run = 0; run < 15; ++run) {
    model.Command("onset");
    runs.emplace_back();
    // The phase runs on through the blocks of a run and starts again with the next, as each run
    // uses a new detector.
    int phase = 0;
    for (int block = 0; block < 120; ++block) {
      const int n = 60 + rng() % 200;
      // About a quarter of the blocks have amplitude 0 and carry only noise with a deviation of 1,
      // which lets off_run grow between the loud ones.
      const double amplitude = (rng() % 4 == 0) ? 0 : std::uniform_real_distribution<double>(50, 25000)(rng);
      std::vector<float> x(n);
      for (int i = 0; i < n; ++i, ++phase)
        x[i] = static_cast<float>(amplitude * sin(0.11 * phase) +
                                  std::normal_distribution<double>(0, amplitude / 20 + 1)(rng));
      model.Command("block", x);
      runs.back().push_back(x);
    }
  }
  ASSERT_TRUE(model.Run());
  for (size_t run = 0; run < runs.size(); ++run) {
    SCOPED_TRACE(::testing::Message() << "run " << run);
    // Takes the reply to the onset command, so that the next line belongs to block 0.
    model.Answer();
    VekOnsetDetector* detector = VekOnsetDetector_Create();
    ASSERT_NE(nullptr, detector);
    for (size_t block = 0; block < runs[run].size(); ++block) {
      const std::vector<float>& x = runs[run][block];
      const int got = VekOnsetDetector_Process(detector, x.data(), static_cast<int>(x.size()));
      const std::vector<double> want = model.Answer();
      // Result, on_count and off_run. Comparing the counters as well finds a difference long
      // before it reaches the latch.
      ASSERT_EQ(3u, want.size());
      ASSERT_EQ(static_cast<int>(want[0]), got) << "block " << block;
      ASSERT_EQ(static_cast<int>(want[1]), detector->on_count) << "block " << block;
      ASSERT_EQ(static_cast<int>(want[2]), detector->off_run) << "block " << block;
    }
    VekOnsetDetector_Free(detector);
  }
}

}  // namespace
