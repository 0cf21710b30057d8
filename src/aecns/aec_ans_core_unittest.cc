// The echo and noise core end to end on echo scenes, and its frame logic:
// bands at 48 kHz, convergence mute windows, delay changes and jitter, the
// far-end ring that follows the filter delay, whole frames at every rate,
// bad input.
#include "src/aecns/aec_ans_core.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/aecns/test/allocation_counter.h"
#include "src/aecns/test/echo_scene.h"
#include "src/common/band_splitter.h"
#include "src/common/test/log_capture.h"
#include "src/common/vek_log.h"

namespace {

// The post-filter's overlap in 16 kHz samples: 512 - 320.
constexpr size_t kLatency16k = 192;

struct CoreDeleter {
  void operator()(VekAecAnsCore* core) const { VekAecAnsCore_Free(core); }
};
using CorePtr = std::unique_ptr<VekAecAnsCore, CoreDeleter>;

CorePtr MakeCore(int use_32k, int type, int nlp, int ns) {
  CorePtr core(VekAecAnsCore_Create(use_32k, type));
  if (core) {
    VekAecAnsCore_SetAecEnabled(core.get(), nlp >= 0);
    VekAecAnsCore_SetNlpLevel(core.get(), nlp);
    VekAecAnsCore_SetNsLevel(core.get(), ns);
  }
  return core;
}

// Runs a whole signal through the core as the library's handle does: the
// frame counter first, the far end as a frame of the same rate.
std::vector<int16_t> RunCore(VekAecAnsCore* core, const std::vector<int16_t>& near,
                             const std::vector<int16_t>& far, int rate) {
  const int frame = rate / 50;
  std::vector<int16_t> out(near.size(), 0);
  for (size_t at = 0; at + frame <= near.size(); at += frame) {
    VekAecAnsCore_CountFrame(core);
    VekAecAnsCore_Process(core, &near[at], rate, 1, frame, &far[at], rate, 1, frame,
                          &out[at]);
  }
  return out;
}

std::vector<int16_t> WhitePcm(size_t n, float sigma, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, sigma);
  std::vector<int16_t> x(n);
  for (int16_t& v : x)
    v = static_cast<int16_t>(std::max(-32768.0f, std::min(32767.0f, g(rng))));
  return x;
}

double PowerDb(const std::vector<int16_t>& x, size_t from, size_t to) {
  double e = 1e-3;
  for (size_t i = from; i < to && i < x.size(); ++i)
    e += static_cast<double>(x[i]) * x[i];
  return 10.0 * log10(e / std::max<size_t>(to - from, 1));
}

class AecAnsCoreSceneTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!EspeakAvailable())
      GTEST_SKIP() << "espeak-ng is not installed";
  }
  VekLogCapture log_;  // keeps the AI holders' per-frame lines off the output
};

TEST_F(AecAnsCoreSceneTest, EchoIsRemovedAndTheNearVoiceKeptByEveryFilterType) {
  EchoSceneSettings settings;
  settings.segments = {{kFarOnly, 7.0}, {kNearOnly, 2.0}, {kDoubleTalk, 2.0}};
  const EchoScene scene = MakeEchoScene(settings);
  ASSERT_FALSE(scene.empty());
  for (int type : {0, 1, 2}) {
    SCOPED_TRACE(type);
    CorePtr core = MakeCore(0, type, 1, 2);
    ASSERT_NE(nullptr, core);
    const std::vector<int16_t> out = RunCore(core.get(), scene.near, scene.far, 16000);
    const double erle = ErleDb(scene.near, out, scene.Range(kFarOnly, 3.0), kLatency16k);
    // The near voice alone passes (the comparison is over the same samples).
    const auto near_only = scene.Range(kNearOnly, 0.5);
    const double near_loss = ErleDb(scene.near, out, near_only, kLatency16k);
    printf("filter type %d, nlp 1: ERLE %.1f dB in far-only speech after 3 s, "
           "near voice attenuated %.1f dB\n", type, erle, near_loss);
    EXPECT_GE(erle, 30.0);
    EXPECT_LT(near_loss, 3.0);
  }
}

TEST_F(AecAnsCoreSceneTest, NoiseSuppressionImprovesTheSnrWithAndWithoutAec) {
  EchoSceneSettings settings;
  settings.segments = {{kSilence, 1.0}, {kNearOnly, 3.0}, {kSilence, 1.0},
                       {kNearOnly, 3.0}, {kSilence, 1.0}, {kNearOnly, 3.0}};
  settings.noise = kWhiteNoise;
  settings.snr_db = 10.0;
  const EchoScene scene = MakeEchoScene(settings);
  ASSERT_FALSE(scene.empty());
  const size_t skip = 3 * 16000;
  const std::vector<float> voice(scene.voice.begin() + skip, scene.voice.end());
  const std::vector<int16_t> in(scene.near.begin() + skip, scene.near.end());
  for (int aec : {0, 1}) {
    // Without the AEC the filter type only chooses the DC remover.
    for (int type : {0, 1, 2}) {
      if (!aec && type == 2)
        continue;
      SCOPED_TRACE(testing::Message() << "aec " << aec << " type " << type);
      CorePtr core = MakeCore(0, type, aec ? 1 : -1, 2);
      ASSERT_NE(nullptr, core);
      const std::vector<int16_t> out = RunCore(core.get(), scene.near, scene.far, 16000);
      const std::vector<int16_t> tail(out.begin() + skip, out.end());
      const double gain = SnrImprovementDb(voice, in, tail, 16000, kLatency16k);
      printf("aec %d, filter type %d, NS 2, white noise at 10 dB SNR: SNR +%.1f dB\n",
             aec, type, gain);
      EXPECT_GE(gain, 6.0);
    }
  }
}

TEST_F(AecAnsCoreSceneTest, ResetRepeatsTheOutputBitForBit) {
  EchoSceneSettings settings;
  settings.segments = {{kFarOnly, 2.0}, {kDoubleTalk, 2.0}};
  settings.noise = kPinkNoise;
  settings.snr_db = 15.0;
  const EchoScene scene = MakeEchoScene(settings);
  ASSERT_FALSE(scene.empty());
  for (int type : {0, 1, 2}) {
    SCOPED_TRACE(type);
    CorePtr core = MakeCore(0, type, 1, 2);
    ASSERT_NE(nullptr, core);
    VekAecAnsCore_SetComfortNoise(core.get(), 1);
    VekAecAnsCore_SetConvergenceMuteEnabled(core.get(), 1);
    const std::vector<int16_t> first = RunCore(core.get(), scene.near, scene.far, 16000);
    VekAecAnsCore_Reset(core.get());
    const std::vector<int16_t> second = RunCore(core.get(), scene.near, scene.far, 16000);
    // Something happened: the output is neither silent nor the input.
    EXPECT_GT(PowerDb(first, 0, first.size()), 20.0);
    EXPECT_NE(scene.near, first);
    ASSERT_EQ(first.size(), second.size());
    for (size_t i = 0; i < first.size(); ++i)
      ASSERT_EQ(first[i], second[i]) << i;
  }
}

TEST(AecAnsCoreTest, NothingIsAllocatedAfterCreateAtTheCoreRate) {
  if (!VekAllocationCounterAvailable())
    GTEST_SKIP() << "the sanitizer's allocator is in use";
  const std::vector<int16_t> near = WhitePcm(960 * 100, 2000.0f, 1);
  const std::vector<int16_t> far = WhitePcm(960 * 100, 4000.0f, 2);
  for (int type : {0, 1, 2}) {
    SCOPED_TRACE(type);
    CorePtr core = MakeCore(0, type, 2, 2);
    ASSERT_NE(nullptr, core);
    VekAecAnsCore_SetComfortNoise(core.get(), 1);
    // The post-filter's AI noise holder stays off, so no line is logged.
    VekAecAnsCore_SetAinsAdaptive(core.get(), 1);
    std::vector<int16_t> out(960);
    const uint64_t before = VekAllocationCount();
    for (size_t at = 0; at + 960 <= near.size(); at += 960) {
      VekAecAnsCore_CountFrame(core.get());
      VekAecAnsCore_Process(core.get(), &near[at], 48000, 1, 960, &far[at], 48000, 1, 960,
                            out.data());
    }
    VekAecAnsCore_Reset(core.get());
    EXPECT_EQ(before, VekAllocationCount());
  }
}

TEST(AecAnsCoreTest, OtherRatesAllocateOnlyOnTheirFirstFrame) {
  if (!VekAllocationCounterAvailable())
    GTEST_SKIP() << "the sanitizer's allocator is in use";
  CorePtr core = MakeCore(0, 0, 1, 2);
  ASSERT_NE(nullptr, core);
  VekAecAnsCore_SetAinsAdaptive(core.get(), 1);
  const std::vector<int16_t> near = WhitePcm(882 * 2 * 50, 2000.0f, 3);
  std::vector<int16_t> out(882 * 2);
  VekAecAnsCore_Process(core.get(), near.data(), 44100, 2, 882, near.data(), 44100, 2, 882,
                        out.data());
  const uint64_t before = VekAllocationCount();
  for (int i = 1; i < 50; ++i)
    VekAecAnsCore_Process(core.get(), &near[882 * 2 * i], 44100, 2, 882, &near[882 * 2 * i],
                          44100, 2, 882, out.data());
  EXPECT_EQ(before, VekAllocationCount());
}

// Every output sample is written, also where a rate converter hands back
// fewer samples than the frame holds (220 samples of 11025 Hz are a little
// short of 20 ms and convert to 957 or 958 samples of 48 kHz). A constant
// input through a core with every stage off comes back constant (at the
// converters' and band filters' DC gain, about 0.94) in every sample of
// every frame.
TEST(AecAnsCoreTest, FramesLeaveWholeAtEveryRateAndChannelCount) {
  for (int use_32k : {0, 1}) {
    for (int rate : {11025, 16000, 22050, 32000, 44100, 48000}) {
      for (int channels : {1, 2}) {
        SCOPED_TRACE(testing::Message() << "core 32k " << use_32k << " rate " << rate
                                        << " channels " << channels);
        // Filter type 1 takes the near end without the DC remover.
        CorePtr core = MakeCore(use_32k, 1, -1, -1);
        ASSERT_NE(nullptr, core);
        const int frame = rate / 50;
        const std::vector<int16_t> in(frame * channels, 1000);
        int level = 0;
        for (int i = 0; i < 40; ++i) {
          std::vector<int16_t> out(frame * channels, 0);
          VekAecAnsCore_Process(core.get(), in.data(), rate, channels, frame, in.data(), rate,
                                channels, frame, out.data());
          if (i < 20)
            continue;  // the converters and the overlap settle
          if (i == 20)
            level = out[frame * channels / 2];
          ASSERT_NEAR(1000, level, 80);
          for (int s = 0; s < frame * channels; ++s)
            ASSERT_NEAR(level, out[s], 10) << "frame " << i << " sample " << s;
        }
      }
    }
  }
}

TEST(AecAnsCoreTest, RefusesFramesItCannotProcess) {
  CorePtr core = MakeCore(0, 0, 1, 2);
  ASSERT_NE(nullptr, core);
  const std::vector<int16_t> near(1920, 1000);
  struct Case {
    int rate;
    int channels;
    int samples;
  };
  const Case cases[] = {{16000, 1, 319}, {16000, 3, 320}, {0, 1, 0},
                        {48000, 2, 480}, {16000, 0, 320}, {96000, 2, 1920}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " " << c.channels << " " << c.samples);
    std::vector<int16_t> out(1920, 7);
    VekAecAnsCore_Process(core.get(), near.data(), c.rate, c.channels, c.samples,
                          near.data(), 16000, 1, 320, out.data());
    EXPECT_EQ(std::vector<int16_t>(1920, 7), out);
  }
  EXPECT_EQ(nullptr, VekAecAnsCore_Create(0, 3));
}

// With every stage off each band passes through the post-filter's overlap:
// 192 samples of 16 kHz, so the whole frame leaves 3 x 192 samples of
// 48 kHz later than a plain split and merge would give it back; the top
// band, which only waits in its delay line, lags exactly as much.
TEST(AecAnsCoreTest, AllThreeBandsLagLikeThePostFilterAt48kHz) {
  struct Tone {
    const char* name;
    std::vector<double> hz;
  };
  const Tone tones[] = {{"low band", {1000.0}}, {"middle band", {12000.0}},
                        {"top band", {20000.0}}, {"all bands", {700.0, 11000.0, 19000.0}}};
  for (const Tone& tone : tones) {
    SCOPED_TRACE(tone.name);
    // Filter type 1 takes the near end without the DC remover.
    CorePtr core = MakeCore(0, 1, -1, -1);
    ASSERT_NE(nullptr, core);
    VekBandSplitter* splitter = VekBandSplitter_Create(320);
    ASSERT_NE(nullptr, splitter);
    const size_t n = 960 * 40;
    std::vector<int16_t> x(n);
    for (size_t i = 0; i < n; ++i) {
      double v = 0.0;
      for (double f : tone.hz)
        v += 6000.0 * sin(2.0 * M_PI * f * i / 48000.0);
      x[i] = static_cast<int16_t>(v);
    }
    std::vector<int16_t> reference(n);
    int16_t bands[3 * 320];
    for (size_t at = 0; at < n; at += 960) {
      VekBandSplitter_Split(splitter, &x[at], 960, bands);
      VekBandSplitter_Merge(splitter, bands, 960, &reference[at]);
    }
    const std::vector<int16_t> out = RunCore(core.get(), x, x, 48000);
    const size_t lag = 3 * kLatency16k;
    double error = 0.0;
    double signal = 0.0;
    for (size_t i = 960 * 5; i + lag < n; ++i) {
      const double d = static_cast<double>(out[i + lag]) - reference[i];
      error += d * d;
      signal += static_cast<double>(reference[i]) * reference[i];
    }
    EXPECT_LT(10.0 * log10(error / signal), -40.0);
    VekBandSplitter_Free(splitter);
  }
}

struct MuteCase {
  int type;
  int nlp;
  int last_muted;  // frame counter of the last muted frame (start at 1)
};

TEST(AecAnsCoreTest, ConvergenceMuteLastsItsWindowWhileTheFarEndIsSilent) {
  // B = 30 for type 1 else 50, F = 15 or 25: nlp 1 and 2 mute 2B frames,
  // nlp 0 2F, any other level B.
  const MuteCase cases[] = {{0, 1, 101}, {0, 2, 101}, {0, 0, 51}, {0, 3, 51},
                            {1, 1, 61},  {1, 0, 31},  {2, 1, 101}};
  for (const MuteCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " nlp " << c.nlp);
    VekLogCapture log;
    // No noise suppression: the stationary near end would count as noise.
    CorePtr core = MakeCore(0, c.type, c.nlp, -1);
    ASSERT_NE(nullptr, core);
    VekAecAnsCore_SetConvergenceMuteEnabled(core.get(), 1);
    const std::vector<int16_t> near = WhitePcm(320 * 160, 3000.0f, 5);
    const std::vector<int16_t> far(near.size(), 0);
    std::vector<int16_t> out(near.size());
    for (int i = 0; i < 160; ++i) {
      VekAecAnsCore_CountFrame(core.get());
      if (i == 0)
        VekAecAnsCore_MarkDelayKnown(core.get(), 1);
      VekAecAnsCore_Process(core.get(), &near[320 * i], 16000, 1, 320, &far[320 * i], 16000,
                            1, 320, &out[320 * i]);
    }
    EXPECT_EQ(1u, log.Count("post process: pts 20 ms, convergence mute state 0 -> 1"));
    const std::string unmute = "post process: pts " + std::to_string((c.last_muted + 1) * 20) +
                               " ms, convergence mute state 1 -> 0";
    EXPECT_EQ(1u, log.Count(unmute)) << unmute;
    // Muted frames come out silent (after the post-filter's overlap); the
    // frames after the window carry the near end.
    EXPECT_LT(PowerDb(out, 320 * 2, 320 * (c.last_muted - 1)), 0.0);
    EXPECT_GT(PowerDb(out, 320 * (c.last_muted + 2), out.size()), 50.0);
  }
}

TEST(AecAnsCoreTest, ConvergenceMuteEndsEarlyOnceTheFarEndCreditPassesTheWindow) {
  VekLogCapture log;
  CorePtr core = MakeCore(0, 0, 1, 2);
  ASSERT_NE(nullptr, core);
  VekAecAnsCore_SetConvergenceMuteEnabled(core.get(), 1);
  const std::vector<int16_t> near = WhitePcm(320 * 120, 3000.0f, 6);
  const std::vector<int16_t> far = WhitePcm(320 * 120, 8000.0f, 7);
  for (int i = 0; i < 120; ++i) {
    std::vector<int16_t> out(320);
    VekAecAnsCore_CountFrame(core.get());
    if (i == 0)
      VekAecAnsCore_MarkDelayKnown(core.get(), 1);
    VekAecAnsCore_Process(core.get(), &near[320 * i], 16000, 1, 320, &far[320 * i], 16000, 1,
                          320, out.data());
  }
  std::vector<VekLogLine> lines;
  for (const VekLogLine& line : log.Lines()) {
    if (line.text.find("convergence mute state 1 -> 0") != std::string::npos)
      lines.push_back(line);
  }
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(kVekLogDiagnostic, lines[0].level);
  int pts = 0;
  ASSERT_EQ(1, sscanf(lines[0].text.c_str(), "post process: pts %d ms", &pts));
  // The credit grows by at most one a frame, so it passes 50 after frame 50
  // at the earliest, and well before the 100-frame window ends.
  EXPECT_GT(pts, 50 * 20);
  EXPECT_LT(pts, 100 * 20);
  EXPECT_GT(core->far_credit, 50.0f);
}

TEST(AecAnsCoreTest, DelayChangeResetsTheFilterAndKeepsTheWindows) {
  VekLogCapture log;
  CorePtr core = MakeCore(0, 0, 1, 2);
  ASSERT_NE(nullptr, core);
  const std::vector<int16_t> near = WhitePcm(320 * 30, 3000.0f, 8);
  const std::vector<int16_t> far = WhitePcm(320 * 30, 6000.0f, 9);
  std::vector<int16_t> out(320);
  for (int i = 0; i < 30; ++i) {
    VekAecAnsCore_CountFrame(core.get());
    VekAecAnsCore_Process(core.get(), &near[320 * i], 16000, 1, 320, &far[320 * i], 16000, 1,
                          320, out.data());
  }
  const int start = core->convergence_start;
  ASSERT_NE(-1, start);
  bool adapted = false;
  for (int i = 0; i < kVekFilter0Partitions * 65; ++i)
    adapted |= core->filter0->w_re[i] != 0.0f;
  ASSERT_TRUE(adapted);
  VekAecAnsCore_SetDelayChangedState(core.get(), 0);
  EXPECT_EQ(0u, log.Count("reset linear filter"));
  VekAecAnsCore_SetDelayChangedState(core.get(), 1);
  std::vector<VekLogLine> lines;
  for (const VekLogLine& line : log.Lines()) {
    if (line.text.find("delay compenstate") != std::string::npos)
      lines.push_back(line);
  }
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(kVekLogEchoFilterReset, lines[0].level);
  EXPECT_EQ("delay compenstate: pts 600 ms, reset linear filter because of delay "
            "change/compensate",
            lines[0].text);
  for (int i = 0; i < kVekFilter0Partitions * 65; ++i)
    ASSERT_EQ(0.0f, core->filter0->w_re[i]) << i;
  EXPECT_EQ(start, core->convergence_start);
}

// The filter starts from nothing after a delay change, so the post-filter
// suppresses as it did while the filter first converged: the converging
// window runs again from the change, while the mute window stays where it
// was. A microphone far louder than the far end's echo holds a talker, whom
// a fresh filter's estimate would take with the echo: the window does not
// run again over him.
TEST(AecAnsCoreTest, DelayChangeRunsTheConvergingWindowAgainWithoutNearSpeech) {
  struct Case {
    int nlp;
    int first;   // frames until the first window has closed
    int inside;  // frames after the change, still inside the new window
  };
  // With the far end active the credit grows by one a frame.
  const Case cases[] = {{0, 80, 20}, {1, 200, 140}, {2, 120, 45}, {3, 80, 45}};
  // Enough for the longest case: its first window, the change, and two
  // more windows' worth.
  int frames = 0;
  for (const Case& c : cases)
    frames = std::max(frames, 2 * c.first + 1 + c.inside);
  const std::vector<int16_t> far = WhitePcm(320 * frames, 3000.0f, 9);
  // The echo: half the far end, 1 ms later; the talker 14 dB above it, in
  // 0.4 s bursts 0.2 s apart, as speech pauses.
  std::vector<int16_t> echo(far.size(), 0);
  for (size_t i = 16; i < far.size(); ++i)
    echo[i] = static_cast<int16_t>(far[i - 16] / 2);
  const std::vector<int16_t> talker = WhitePcm(320 * frames, 7500.0f, 8);
  for (const Case& c : cases) {
    for (bool talking : {false, true}) {
      SCOPED_TRACE(testing::Message() << "nlp " << c.nlp
                                      << (talking ? ", talker" : ", echo only"));
      VekLogCapture log;
      CorePtr core = MakeCore(0, 0, c.nlp, 2);
      ASSERT_NE(nullptr, core);
      VekAecAnsCore_SetConvergenceMuteEnabled(core.get(), 1);
      std::vector<int16_t> near = echo;
      std::vector<int16_t> out(320);
      int frame = 0;
      auto run = [&](int count) {
        for (int i = 0; i < count; ++i, ++frame) {
          ASSERT_LT(frame, frames);
          VekAecAnsCore_CountFrame(core.get());
          VekAecAnsCore_Process(core.get(), &near[320 * frame], 16000, 1, 320,
                                &far[320 * frame], 16000, 1, 320, out.data());
        }
      };
      run(c.first);
      ASSERT_EQ(0, core->post_filter->converging);
      ASSERT_EQ(0, core->mute_state);
      if (talking) {
        for (size_t i = 320 * frame; i < near.size(); ++i) {
          if ((i / 320 - frame) % 30 < 20)
            near[i] = static_cast<int16_t>(std::max(
                -32768, std::min(32767, near[i] + talker[i])));
        }
      }
      VekAecAnsCore_SetDelayChangedState(core.get(), 1);
      run(1);
      EXPECT_EQ(!talking, core->post_filter->converging);
      EXPECT_EQ(0, core->mute_state);
      run(c.inside);
      EXPECT_EQ(!talking, core->post_filter->converging) << frame;
      run(c.first);
      EXPECT_EQ(0, core->post_filter->converging) << frame;
      EXPECT_EQ(0, core->mute_state);
    }
  }
}

TEST(AecAnsCoreTest, DelayJitterNeedsAnActiveNearEndAndFarEndOrAiPath) {
  struct Case {
    int jitter;
    int near_active;
    int far_active;
    int amdf_ai;
    int state;
  };
  const Case cases[] = {{1, 1, 1, 0, 1}, {1, 1, 0, 1, 1}, {1, 1, 0, 0, 0},
                        {1, 0, 1, 1, 0}, {0, 1, 1, 1, 0}, {2, 1, 1, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.jitter << c.near_active << c.far_active << c.amdf_ai);
    VekLogCapture log;
    CorePtr core = MakeCore(0, 1, 1, 2);
    ASSERT_NE(nullptr, core);
    VekAecAnsCore_SetAmdfAi(core.get(), c.amdf_ai);
    core->post_filter->near_active = c.near_active;
    core->post_filter->far_active = c.far_active;
    VekAecAnsCore_SetDelayJitterState(core.get(), c.jitter);
    EXPECT_EQ(c.state, core->jitter_state);
    EXPECT_EQ(c.state ? 1u : 0u, log.Count("delay compenstate: pts 0 ms, start delay jitter"));
    VekAecAnsCore_SetDelayJitterState(core.get(), 0);
    EXPECT_EQ(c.state ? 1u : 0u, log.Count("delay compenstate: pts 0 ms, stop delay jitter"));
    for (const VekLogLine& line : log.Lines()) {
      if (line.text.find("delay jitter") != std::string::npos) {
        EXPECT_EQ(kVekLogDelayJitter, line.level);
      }
    }
  }
}

// The far end the post-filter sees is the far input delayed by the linear
// filter's delay, which the core reads every tenth frame. A 32 kHz core fed
// at 32 kHz hands the far end to the filter unconverted.
TEST(AecAnsCoreTest, FarRingFollowsTheFilterDelayEveryTenthFrame) {
  VekLogCapture log;
  constexpr int kFrame = 640;
  constexpr int kFrames = 150;
  constexpr size_t kEchoDelay = 1440;  // 45 ms
  for (int type : {0, 1, 2}) {
    SCOPED_TRACE(type);
    CorePtr core = MakeCore(1, type, 1, 2);
    ASSERT_NE(nullptr, core);
    const size_t n = kFrame * kFrames;
    const std::vector<int16_t> far = WhitePcm(n, 5000.0f, 10);
    std::vector<int16_t> near(n, 0);
    for (size_t i = kEchoDelay; i < n; ++i)
      near[i] = far[i - kEchoDelay] / 2;
    int changes = 0;
    int last = 0;
    std::vector<int16_t> out(kFrame);
    for (int i = 0; i < kFrames; ++i) {
      VekAecAnsCore_CountFrame(core.get());
      VekAecAnsCore_Process(core.get(), &near[kFrame * i], 32000, 1, kFrame, &far[kFrame * i],
                            32000, 1, kFrame, out.data());
      if (core->filter_delay != last) {
        ++changes;
        EXPECT_EQ(0, core->frame_counter % 10) << "frame " << core->frame_counter;
        last = core->filter_delay;
      }
      const int delay = core->filter_delay;
      if (delay == 0)
        continue;
      // The post-filter's newest far samples are the input |delay| earlier.
      const float* seen = core->post_filter->far_buffer + 1024 - kFrame;
      const size_t first = static_cast<size_t>(kFrame) * i;
      for (int s = 0; s < kFrame; ++s)
        ASSERT_EQ(static_cast<float>(far[first + s - delay]), seen[s])
            << "frame " << i << " sample " << s;
    }
    EXPECT_GE(changes, 1);
    EXPECT_EQ(0, last % core->block);
    EXPECT_NEAR(static_cast<int>(kEchoDelay), last, 2 * core->block);
  }
}

// Frames from outside: silence, DC, full-scale squares, clipped speech-like
// bursts, a far end without echo, echo paths longer than the filter or
// changing abruptly, double talk. Gains stay in [0, 1] and finite.
TEST(AecAnsCoreTest, BadInputKeepsGainsBoundedAndTheOutputFinite) {
  VekLogCapture log;
  const size_t n = 320 * 100;
  std::mt19937 rng(12);
  std::normal_distribution<float> g(0.0f, 1.0f);
  auto make = [&](int kind, std::vector<int16_t>* near, std::vector<int16_t>* far) {
    near->assign(n, 0);
    far->assign(n, 0);
    for (size_t i = 0; i < n; ++i) {
      const float f = 20000.0f * g(rng);
      switch (kind) {
        case 0:  // silence
          break;
        case 1:  // DC
          (*near)[i] = 12000;
          (*far)[i] = -9000;
          break;
        case 2:  // full-scale squares
          (*near)[i] = (i / 40) % 2 ? 32767 : -32768;
          (*far)[i] = (i / 33) % 2 ? 32767 : -32768;
          break;
        case 3:  // clipped bursts on both sides
          (*far)[i] = static_cast<int16_t>(std::max(-32768.0f, std::min(32767.0f, 3.0f * f)));
          (*near)[i] = (*far)[i];
          break;
        case 4:  // far end without echo, quiet near end
          (*far)[i] = static_cast<int16_t>(std::max(-32768.0f, std::min(32767.0f, f)));
          (*near)[i] = static_cast<int16_t>(30.0f * g(rng));
          break;
        case 5:  // echo 300 ms late: longer than the filter
          (*far)[i] = static_cast<int16_t>(std::max(-32768.0f, std::min(32767.0f, f)));
          if (i >= 4800)
            (*near)[i] = (*far)[i - 4800] / 2;
          break;
        case 6:  // echo path flips sign and delay halfway
          (*far)[i] = static_cast<int16_t>(std::max(-32768.0f, std::min(32767.0f, f)));
          if (i >= 400)
            (*near)[i] = i < n / 2 ? (*far)[i - 400] / 2 : -(*far)[i - 100] / 2;
          break;
        case 7:  // double talk
          (*far)[i] = static_cast<int16_t>(std::max(-32768.0f, std::min(32767.0f, f)));
          if (i >= 160)
            (*near)[i] = static_cast<int16_t>(
                std::max(-32768.0f, std::min(32767.0f, (*far)[i - 160] * 0.3f + 0.5f * f)));
          break;
      }
    }
  };
  for (int kind = 0; kind < 8; ++kind) {
    for (int type : {0, 1, 2}) {
      for (int nlp : {1, 2}) {
        SCOPED_TRACE(testing::Message() << "input " << kind << " type " << type << " nlp "
                                        << nlp);
        std::vector<int16_t> near;
        std::vector<int16_t> far;
        make(kind, &near, &far);
        CorePtr core = MakeCore(0, type, nlp, 2);
        ASSERT_NE(nullptr, core);
        VekAecAnsCore_SetComfortNoise(core.get(), nlp == 1);
        VekAecAnsCore_SetAinsAdaptive(core.get(), 1);  // no AI holder lines
        std::vector<int16_t> out(320);
        const VekPostFilter* pf = core->post_filter;
        for (size_t at = 0; at < n; at += 320) {
          VekAecAnsCore_CountFrame(core.get());
          VekAecAnsCore_Process(core.get(), &near[at], 16000, 1, 320, &far[at], 16000, 1, 320,
                                out.data());
          for (int k = 0; k < pf->bins; ++k) {
            ASSERT_GE(pf->final_gain[k], 0.0f) << at << " " << k;
            ASSERT_LE(pf->final_gain[k], 1.0f) << at << " " << k;
            ASSERT_TRUE(std::isfinite(pf->error_spectrum.re[k])) << at << " " << k;
            ASSERT_TRUE(std::isfinite(pf->residual[k])) << at << " " << k;
          }
          for (int s = 0; s < 320; ++s)
            ASSERT_TRUE(std::isfinite(pf->output_buffer[s])) << at;
        }
      }
    }
  }
}

TEST(AecAnsCoreTest, AccessorsReachThePostFilterAndIgnoreANullCore) {
  CorePtr core = MakeCore(0, 0, 1, 2);
  ASSERT_NE(nullptr, core);
  VekAecAnsCore_SetComfortNoise(core.get(), 1);
  EXPECT_EQ(1, VekAecAnsCore_GetComfortNoise(core.get()));
  EXPECT_EQ(1, VekAecAnsCore_GetNlpLevel(core.get()));
  EXPECT_EQ(1, core->post_filter->aec_mode);
  VekAecAnsCore_SetAiNsLevel(core.get(), 7);
  EXPECT_EQ(7, core->post_filter->ains_type);
  VekAecAnsCore_SetAiNsOff(core.get(), 1);
  EXPECT_EQ(1, core->post_filter->ai_off);
  VekAecAnsCore_SetConvergenceMuteEnabled(core.get(), 1);
  EXPECT_EQ(1, VekAecAnsCore_GetConvergenceMuteEnabled(core.get()));
  // A change of the level resets the post-filter; the same level does not.
  core->post_filter->frames = 5;
  VekAecAnsCore_SetNlpLevel(core.get(), 1);
  EXPECT_EQ(5, core->post_filter->frames);
  VekAecAnsCore_SetNlpLevel(core.get(), 2);
  EXPECT_EQ(0, core->post_filter->frames);
  EXPECT_EQ(2, core->post_filter->res->mode);
  VekAecAnsCore_SetNlpLevel(core.get(), 3);
  EXPECT_EQ(1, core->post_filter->res->mode);
  VekAecAnsCore_SetNlpLevel(nullptr, 1);
  VekAecAnsCore_CountFrame(nullptr);
  EXPECT_EQ(0, VekAecAnsCore_GetAecEnabled(nullptr));
  EXPECT_EQ(nullptr, VekAecAnsCore_GetPostFilter(nullptr));
}

}  // namespace
