/*
 * Checks the filter against a Python model of the same algorithm and pins down its delay,
 * activation and failure behaviour. A scripted fake network stands in for the real one, so gains
 * and taps are simple functions of the features. The comparison test writes the window, the
 * settings and the input frames as text commands, runs the script on them and compares samples.
 * The other tests read the delay and the ring fill straight from the filter's output.
 */
#include "src/ains/df2/meeting/ains_filter_df2_meeting.h"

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

using Meeting = AinsFilterDf2Meeting;

// The test's network (see the Python model): ERB gains from the newest ERB
// features, deep-filter taps from the unit-normalised real parts.
std::shared_ptr<FakeNetScript> MeetingNetwork() {
  auto script = std::make_shared<FakeNetScript>();
  script->output = [](int32_t index, const FakeNetScript::Inputs& in) {
    if (index == 79) {
      const std::vector<float>& erb = in.at(0);
      std::vector<float> g(32);
      // Index 64 is where the newest of the three 32-band frames starts. The gains stay between
      // 0.2 and 0.9, and a feature of 0 gives 0.55.
      for (int b = 0; b < 32; ++b) g[b] = 0.2f + 0.7f / (1.0f + expf(-4.0f * erb[64 + b]));
      return g;
    }
    if (index == 99) {
      const std::vector<float>& spec = in.at(1);
      std::vector<float> c(1200);
      for (int i = 0; i < 200; ++i) {
        // 800 skips two older frames of 400 floats, and the step of 2 picks the real parts. For u
        // = 0 the taps are 0.5, 0.4 and 0.3, each with 0.05 as imaginary part.
        const float u = spec[800 + 2 * i];
        for (int k = 0; k < 3; ++k) {
          c[6 * i + 2 * k] = 0.5f + 0.1f * sinf(u) - 0.1f * k;
          c[6 * i + 2 * k + 1] = 0.05f * cosf(u);
        }
      }
      return c;
    }
    // Answers the cache and the three state outputs alike; 12800 is the length that Run copies out
    // for the cache.
    return std::vector<float>(12800, 0.01f);
  };
  return script;
}

// Runs the script on the commands and returns the integers of each output line. The commands go
// through a temporary file because popen opens a pipe in one direction only, and here that is for
// reading.
std::vector<std::vector<int>> RunMeetingModel(const std::string& commands) {
  char path[] = "/tmp/meeting_model_XXXXXX";
  const int fd = mkstemp(path);
  FILE* f = fdopen(fd, "w");
  fputs(commands.c_str(), f);
  fclose(f);
  const std::string cmd =
      std::string("/usr/bin/python3 ") + VEK_AINS_TEST_DIR "/df2_meeting_model.py < " + path;
  FILE* pipe = popen(cmd.c_str(), "r");
  std::vector<std::vector<int>> out;
  std::string line;
  for (int c; pipe && (c = fgetc(pipe)) != EOF;) {
    if (c != '\n') {
      line.push_back(static_cast<char>(c));
      continue;
    }
    std::istringstream in(line);
    // The first word of a line is a label and is dropped; the numbers after it become one entry.
    std::string word;
    in >> word;
    std::vector<int> v;
    for (int x; in >> x;) v.push_back(x);
    out.push_back(v);
    line.clear();
  }
  // The file may be removed only after pclose, which waits for the script to finish reading it. A
  // failed popen gives -1 and fails the check below.
  const int status = pipe ? pclose(pipe) : -1;
  unlink(path);
  EXPECT_EQ(0, status) << "the Python model needs /usr/bin/python3 with numpy";
  return out;
}

std::vector<int16_t> MeetingSignal(int samples) {
  std::mt19937 rng(8);
  std::normal_distribution<float> n(0.0f, 1.0f);
  std::vector<int16_t> s(samples);
  for (int i = 0; i < samples; ++i) {
    // Half a second of tone and noise alternates with half a second of noise alone, so both kinds
    // of frame occur. The fixed seed gives the same signal to each case.
    const bool talk = (i / 16000) % 2 == 0;
    s[i] = static_cast<int16_t>((talk ? 4000.0f * sinf(0.071f * i) : 0.0f) + 200.0f * n(rng));
  }
  return s;
}

TEST(AinsFilterDf2MeetingTest, MatchesThePythonModel) {
  const struct {
    const char* name;
    bool loaded, adaptive;
    float far_field, noise_db;
  } kCases[] = {{"plain", true, false, -1.0f, -50.0f},
                {"not loaded", false, false, -1.0f, -50.0f},
                {"adaptive", true, true, -1.0f, -30.0f},
                {"adaptive, far field", true, true, 0.8f, -30.0f}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto script = MeetingNetwork();
    FakeNetFactoryScope scope(script);
    VekLogCapture log;
    Meeting f(&FakeNetFactory);
    if (c.loaded) {
      ASSERT_EQ(0, f.SetModelFilePath("meeting.bin", "meeting.param"));
    }
    f.SetEnable(1);
    f.SetAdaptiveMode(c.adaptive);
    f.SetFarFieldThreshold(c.far_field);
    VekFft* fft = VekFft_Create(1280, 640, 1);
    std::ostringstream commands;
    commands << "window";
    char buf[48];
    for (int i = 0; i < 1280; ++i) {
      // Hexadecimal floats carry the window over without rounding, so it cannot add a difference
      // of its own.
      snprintf(buf, sizeof(buf), " %a", static_cast<double>(VekFft_Window(fft)[i]));
      commands << buf;
    }
    VekFft_Free(fft);
    commands << "\nsetup " << c.loaded << ' ' << c.adaptive << ' ' << c.far_field << "\n";
    // Each frame adds at most one entry to one of the two statistics queues, so 140 frames cannot
    // fill both to 100 and low_snr_ stays false in these cases.
    const int kFrames = 140;
    const std::vector<int16_t> input = MeetingSignal(640 * kFrames);
    std::vector<std::vector<int16_t>> got;
    for (int k = 0; k < kFrames; ++k) {
      std::vector<int16_t> frame(input.begin() + 640 * k, input.begin() + 640 * (k + 1));
      commands << "frame " << c.noise_db;
      // The input has to be written out before Process32khz, which overwrites the frame in place.
      for (int16_t s : frame) commands << ' ' << s;
      commands << "\n";
      f.SetNoiseLevel(c.noise_db);
      f.Process32khz(frame.data(), 640);
      got.push_back(frame);
    }
    const std::vector<std::vector<int>> model = RunMeetingModel(commands.str());
    ASSERT_EQ(static_cast<size_t>(kFrames), model.size());
    int max_error = 0;
    for (int k = 0; k < kFrames; ++k) {
      ASSERT_EQ(640u, model[k].size());
      for (int i = 0; i < 640; ++i)
        max_error = std::max(max_error, abs(got[k][i] - model[k][i]));
    }
    // Output samples are truncated, so a tiny float difference around a whole number, such as
    // 99.9999 against 100.0001, already moves a sample by one.
    EXPECT_LE(max_error, 1) << "within one LSB of the model";
    EXPECT_EQ(0u, log.Count("inference error"));
  }
}

TEST(AinsFilterDf2MeetingTest, AdaptiveStartAndTheDelayBuffer) {
  auto script = MeetingNetwork();
  FakeNetFactoryScope scope(script);
  Meeting f(&FakeNetFactory);
  ASSERT_EQ(0, f.SetModelFilePath("w", "s"));
  f.SetEnable(1);
  f.SetAdaptiveMode(1);
  int32_t mode = 0;
  EXPECT_EQ(0, f.GetAdaptiveMode(&mode));
  EXPECT_EQ(1, mode);
  EXPECT_EQ(0, f.GetBufferedFrameCount());
  // Each frame holds its own number, so the delay can be read off.
  const int expected_counts[] = {1, 2, 3, 3, 3};
  for (int k = 0; k < 24; ++k) {
    std::vector<int16_t> frame(640, static_cast<int16_t>(k + 1));
    // -40 and 0 reset the count; only the 24 frames in between count.
    f.SetNoiseLevel(k == 2 ? -40.0f : k == 3 ? 0.0f : -30.0f);
    f.Process32khz(frame.data(), 640);
    if (k < 5) {
      EXPECT_EQ(expected_counts[k], f.GetBufferedFrameCount()) << k;
    }
    // The fourth write fills the ring and lets the first read happen, so frame 3 returns the value
    // 1 and the count settles at three.
    const int16_t want = k < 3 ? 0 : static_cast<int16_t>(k - 2);
    EXPECT_EQ(want, frame[0]) << "frame " << k << ": the input 1920 samples late";
    EXPECT_EQ(want, frame[639]);
  }
  // Frames 4..27 are the first 24 in a row between -40 and 0 dBFS.
  for (int k = 24; k < 28; ++k) {
    std::vector<int16_t> frame(640, 100);
    f.SetNoiseLevel(-30.0f);
    f.Process32khz(frame.data(), 640);
    EXPECT_EQ(3, f.GetBufferedFrameCount()) << k;
  }
  std::vector<int16_t> frame(640, 100);
  f.Process32khz(frame.data(), 640);  // the 25th: activated
  // Processed frames take their output from the transform and leave the ring unread, so it stays
  // full at four hops.
  EXPECT_EQ(4, f.GetBufferedFrameCount());
}

TEST(AinsFilterDf2MeetingTest, DisabledFailingAndRefusedCalls) {
  auto script = MeetingNetwork();
  FakeNetFactoryScope scope(script);
  VekLogCapture log;
  Meeting f(&FakeNetFactory);
  std::vector<int16_t> frame(640, 500);
  f.Process32khz(frame.data(), 640);
  EXPECT_EQ(std::vector<int16_t>(640, 0), frame) << "disabled, no delay buffer: silence";
  std::vector<int16_t> odd(320, 7);
  f.SetEnable(1);
  // Enabled by now, so the wrong length alone causes the return, and the samples are left as they
  // were instead of being silenced.
  f.Process32khz(odd.data(), 320);
  EXPECT_EQ(std::vector<int16_t>(320, 7), odd) << "only 20 ms frames";
  f.lowband_process(odd.data(), 320, 320);
  EXPECT_EQ(std::vector<int16_t>(320, 7), odd);

  ASSERT_EQ(0, f.SetModelFilePath("w", "s"));
  // Output 85 is the last one Run extracts. Gains, taps and cache have succeeded by then, yet the
  // whole frame has to count as failed and be logged each time.
  script->failing_extract = 85;
  for (int k = 0; k < 3; ++k) {
    std::vector<int16_t> f2(640, 1000);
    f.Process32khz(f2.data(), 640);
  }
  EXPECT_EQ(3u, log.Count("ains model MeetingNS inference error"));
  for (const VekLogLine& line : log.Lines()) {
    if (line.text.find("inference") != std::string::npos) {
      EXPECT_EQ(12, line.level);
    }
  }
  EXPECT_EQ(1u, log.Count("ains MeetingNS load model successful"));
}

}  // namespace
