/*
 * Drives the loudness AGC through its C interface with synthetic signals and reads the handle's
 * fields to see what each block decision did. A decision falls due after 4800 frames, so five
 * calls of 20 ms complete one block, and the tests count their calls in fives to know where it
 * falls. State builds up from call to call, so separate cases use separate handles. One test
 * writes the gain fields itself to watch the glide with no decision in between.
 */
#include "src/agc/agc_ebur128.h"

#include <math.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/test/log_capture.h"
#include "src/common/vek_log.h"

namespace {

constexpr int kEbuRate = 48000;
constexpr int kEbuFrame = 960;  // 20 ms

struct EbuDeleter {
  void operator()(VekAgcEbuR128* agc) const { VekAgcEbuR128_Free(agc); }
};
using EbuPtr = std::unique_ptr<VekAgcEbuR128, EbuDeleter>;

// Speech-like: a 200 Hz pulse train through a decaying resonance, in
// syllables of 200 ms with 50 ms gaps, scaled to |peak|.
std::vector<int16_t> SpeechFrame(double peak, int frames, int channels, int* phase) {
  std::vector<int16_t> x(frames * channels);
  for (int i = 0; i < frames; ++i, ++*phase) {
    // A syllable cycle is 12000 samples (250 ms), 9600 of them under a half sine. |phase| runs on
    // across calls, so consecutive frames join without a jump.
    const int t = *phase % 12000;
    const double envelope = t < 9600 ? sin(M_PI * t / 9600) : 0.0;
    // Three 80-sample periods of the 600 Hz sine fill the 240 samples between pulses, so each
    // pulse starts at a zero crossing. With the decay the carrier tops out near 0.73, so real
    // peaks stay below |peak|.
    const double carrier = sin(2 * M_PI * 600 * *phase / kEbuRate) * exp(-(*phase % 240) / 60.0);
    for (int c = 0; c < channels; ++c)
      x[i * channels + c] = static_cast<int16_t>(peak * 32767 * envelope * carrier);
  }
  return x;
}

// Runs |seconds| of speech at |peak| with the given probabilities; returns
// the last frame.
std::vector<int16_t> RunSpeech(VekAgcEbuR128* agc, double peak, double seconds, float voice,
                         float music, int channels, int* phase) {
  std::vector<int16_t> x;
  for (int f = 0; f < seconds * 50; ++f) {
    // Set again for each frame, because a block decision puts both back to -1.
    VekAgcEbuR128_SetVoiceProbability(agc, voice);
    VekAgcEbuR128_SetMusicProbability(agc, music);
    x = SpeechFrame(peak, kEbuFrame, channels, phase);
    // EXPECT, since a fatal ASSERT only compiles in functions returning void.
    EXPECT_EQ(0, VekAgcEbuR128_Process(agc, x.data(), kEbuRate, channels, kEbuFrame));
  }
  return x;
}

TEST(AgcEbuR128Test, BecomesActiveNineDecibelsOverTheEnvelope) {
  EbuPtr agc(VekAgcEbuR128_Create());
  ASSERT_TRUE(agc);
  EXPECT_EQ(0, agc->state);
  EXPECT_EQ(-1.0f, agc->voice_probability);
  // Peaks of 900 stay under 327.68 x 10^(9/20) = 923.
  std::vector<int16_t> x(kEbuFrame, 900);
  for (int f = 0; f < 5; ++f) {
    VekAgcEbuR128_SetVoiceProbability(agc.get(), 0.9f);
    ASSERT_EQ(0, VekAgcEbuR128_Process(agc.get(), x.data(), kEbuRate, 1, kEbuFrame));
  }
  EXPECT_EQ(0, agc->state);
  EXPECT_EQ(1, agc->block_counter);
  // 32768 x 10^(-40/20) = 327.68: after one block the envelope still stands at its floor.
  EXPECT_FLOAT_EQ(327.68f, agc->envelope);
  // Voice probabilities return to -1 after each block.
  EXPECT_EQ(-1.0f, agc->voice_probability);
  EXPECT_EQ(-1.0f, agc->music_probability);
  // Peaks of 1000 over an envelope that has crept up: active when voiced.
  std::vector<int16_t> y(kEbuFrame, 3000);
  for (int f = 0; f < 5; ++f) {
    // A peak of 3000 is well over the 923 needed here, so the voice probability alone, 0.5 against
    // a threshold of 0.75, keeps the state idle.
    VekAgcEbuR128_SetVoiceProbability(agc.get(), 0.5f);  // not voice
    ASSERT_EQ(0, VekAgcEbuR128_Process(agc.get(), y.data(), kEbuRate, 1, kEbuFrame));
  }
  EXPECT_EQ(0, agc->state);
  for (int f = 0; f < 5; ++f) {
    VekAgcEbuR128_SetVoiceProbability(agc.get(), 0.8f);
    std::vector<int16_t> z(kEbuFrame, 3000);
    ASSERT_EQ(0, VekAgcEbuR128_Process(agc.get(), z.data(), kEbuRate, 1, kEbuFrame));
  }
  EXPECT_EQ(1, agc->state);
  EXPECT_EQ(3, agc->block_counter);
}

TEST(AgcEbuR128Test, QuietSpeechIsRaisedTowardsTheTarget) {
  EbuPtr agc(VekAgcEbuR128_Create());
  ASSERT_TRUE(agc);
  int phase = 0;
  // 20 s are 200 decisions, enough for the smooth gain to close in on the desired one, which the
  // 0.5 dB check below relies on.
  RunSpeech(agc.get(), 0.05, 20, 0.9f, 0.0f, 1, &phase);
  EXPECT_EQ(1, agc->state);
  EXPECT_GT(agc->desired_gain, 5.0f);
  EXPECT_LE(agc->desired_gain, 30.0f);
  EXPECT_NEAR(agc->desired_gain, agc->smooth_gain, 0.5f);
  // Loud speech: desired 0 dB, never an attenuation of its own.
  EbuPtr loud(VekAgcEbuR128_Create());
  ASSERT_TRUE(loud);
  RunSpeech(loud.get(), 0.99, 10, 0.9f, 0.0f, 2, &phase);
  EXPECT_EQ(0.0f, loud->desired_gain);
  EXPECT_GE(loud->smooth_gain, 0.0f);
}

// Clicks loud enough to wake the AGC in an otherwise silent stream: far
// below the target, so the desired gain stops at 30 dB.
TEST(AgcEbuR128Test, DesiredGainStopsAtThirtyDecibels) {
  EbuPtr agc(VekAgcEbuR128_Create());
  ASSERT_TRUE(agc);
  std::vector<int16_t> x(kEbuFrame, 0);
  for (int f = 0; f < 100; ++f) {
    std::fill(x.begin(), x.end(), 0);
    // One click per block: a single 3000 in 4800 samples is a mean square of 1875, about -57.6
    // dBFS before any weighting, so -14 LUFS is far more than 30 dB away.
    if (f % 5 == 0)
      x[10] = 3000;
    VekAgcEbuR128_SetVoiceProbability(agc.get(), 0.9f);
    ASSERT_EQ(0, VekAgcEbuR128_Process(agc.get(), x.data(), kEbuRate, 1, kEbuFrame));
    EXPECT_GE(agc->desired_gain, 0.0f);
    EXPECT_LE(agc->desired_gain, 30.0f);
  }
  EXPECT_EQ(1, agc->state);
  EXPECT_EQ(30.0f, agc->desired_gain);
  EXPECT_LE(agc->smooth_gain, 30.0f);
}

TEST(AgcEbuR128Test, GoesIdleAfterFiveUnvoicedOrThreeQuietBlocks) {
  struct Case {
    float voice, music;
    double peak;
    int blocks_to_idle;
  };
  // 0.7 misses the plain voice threshold of 0.75; 0.85 would pass it but misses the 0.9 that holds
  // during music; a peak of 0.005 x 32767 = 163 lies under the floor of 328 in spite of the high
  // voice probability.
  const Case cases[] = {{0.7f, 0.0f, 0.3, 5}, {0.85f, 0.9f, 0.3, 5}, {0.9f, 0.0f, 0.005, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.voice << " " << c.music << " " << c.peak);
    EbuPtr agc(VekAgcEbuR128_Create());
    ASSERT_TRUE(agc);
    int phase = 0;
    // 3 s are exactly 30 blocks, so the next sample opens a new block and the weak blocks are
    // counted from 1.
    RunSpeech(agc.get(), 0.3, 3, 0.9f, 0.0f, 1, &phase);
    ASSERT_EQ(1, agc->state);
    // Whole blocks of the weak kind; the state flips at the given block.
    std::vector<int16_t> x(4800);
    for (int block = 1; block <= c.blocks_to_idle; ++block) {
      for (int i = 0; i < 4800; ++i)
        x[i] = static_cast<int16_t>(c.peak * 32767 * sin(0.05 * i));
      // Once per block is enough: the values stay until the decision in the fifth call.
      VekAgcEbuR128_SetVoiceProbability(agc.get(), c.voice);
      VekAgcEbuR128_SetMusicProbability(agc.get(), c.music);
      for (int f = 0; f < 5; ++f)
        ASSERT_EQ(0, VekAgcEbuR128_Process(agc.get(), x.data() + f * kEbuFrame, kEbuRate, 1, kEbuFrame));
      EXPECT_EQ(block < c.blocks_to_idle ? 1 : 0, agc->state) << "block " << block;
    }
    EXPECT_EQ(agc->held_gain, agc->desired_gain);
  }
}

TEST(AgcEbuR128Test, MusicRisesWithItsOwnCoefficient) {
  for (float music : {0.0f, 0.9f}) {
    SCOPED_TRACE(music);
    EbuPtr agc(VekAgcEbuR128_Create());
    ASSERT_TRUE(agc);
    // Written directly: the 961 frames processed below never complete a block, so no decision
    // replaces it.
    agc->desired_gain = 10.0f;
    VekAgcEbuR128_SetMusicProbability(agc.get(), music);
    // The flag normally follows the probability at a block decision, which does not come here, so
    // it is set by hand.
    agc->music = music > 0.5f;
    std::vector<int16_t> x(kEbuFrame, 0);
    ASSERT_EQ(0, VekAgcEbuR128_Process(agc.get(), x.data(), kEbuRate, 1, kEbuFrame));
    const double c = music > 0.5f ? 3.0994415e-06 : 6.240606e-05;
    // Each sample closes the fraction c of the remaining distance. After 960 samples 0.58 dB of
    // the 10 dB are covered for speech, but only 0.030 dB for music.
    EXPECT_NEAR(10.0 * (1 - pow(1 - c, kEbuFrame)), agc->smooth_gain, 1e-4);
    agc->desired_gain = 0.0f;
    const float before = agc->smooth_gain;
    // One sample shows a single falling step, for speech 0.5815 x (1 - 0.00622) = 0.5779 dB.
    // Falling is about a hundred times faster than rising.
    ASSERT_EQ(0, VekAgcEbuR128_Process(agc.get(), x.data(), kEbuRate, 1, 1));
    const double fall = music > 0.5f ? 3.120303e-04 : 0.006221652;
    EXPECT_NEAR(before * (1 - fall), agc->smooth_gain, 1e-6);
  }
}

TEST(AgcEbuR128Test, LogsWhenTheSmoothGainHasMoved) {
  VekLogCapture log;
  EbuPtr agc(VekAgcEbuR128_Create());
  ASSERT_TRUE(agc);
  int phase = 0;
  RunSpeech(agc.get(), 0.05, 8, 0.9f, 0.0f, 1, &phase);
  const std::vector<VekLogLine> lines = log.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_LE(lines.size(), 80u);  // at most one per block
  for (const VekLogLine& line : lines) {
    EXPECT_EQ(kVekLogGainChanged, line.level);
    EXPECT_EQ(0u, line.text.find("ebur128 agc: state=1, desired_gain=")) << line.text;
    EXPECT_NE(std::string::npos, line.text.find(" dB, smooth_gain=")) << line.text;
    EXPECT_NE(std::string::npos, line.text.find(", music=0")) << line.text;
  }
}

TEST(AgcEbuR128Test, BadInputIsHarmless) {
  EbuPtr agc(VekAgcEbuR128_Create());
  ASSERT_TRUE(agc);
  // 1922 samples hold even the largest refused call, 2 x 961.
  std::vector<int16_t> x(1922, 5000);
  EXPECT_EQ(-1, VekAgcEbuR128_Process(agc.get(), x.data(), kEbuRate, 3, 160));
  EXPECT_EQ(-1, VekAgcEbuR128_Process(agc.get(), x.data(), kEbuRate, 0, 160));
  EXPECT_EQ(-1, VekAgcEbuR128_Process(agc.get(), x.data(), kEbuRate, 1, 1921));
  EXPECT_EQ(-1, VekAgcEbuR128_Process(agc.get(), x.data(), kEbuRate, 2, 961));
  EXPECT_EQ(-1, VekAgcEbuR128_Process(agc.get(), x.data(), kEbuRate, 1, 0));
  EXPECT_EQ(-1, VekAgcEbuR128_Process(agc.get(), nullptr, kEbuRate, 1, 10));
  EXPECT_EQ(-1, VekAgcEbuR128_Process(nullptr, x.data(), kEbuRate, 1, 10));
  EXPECT_EQ(std::vector<int16_t>(1922, 5000), x);
  for (float p : {NAN, -0.5f, -INFINITY}) {
    VekAgcEbuR128_SetVoiceProbability(agc.get(), p);
    VekAgcEbuR128_SetMusicProbability(agc.get(), p);
    EXPECT_EQ(-1.0f, agc->voice_probability);
    EXPECT_EQ(-1.0f, agc->music_probability);
  }
  int phase = 0;
  // Probabilities have no upper bound: these are >= 0 and therefore stored, and the gain has to
  // stay finite with them.
  for (float p : {INFINITY, 40.0f}) {
    RunSpeech(agc.get(), 1.0, 2, p, p, 2, &phase);
    EXPECT_TRUE(std::isfinite(agc->smooth_gain));
  }
  // Full scale and silence at a rate the limiter cannot work at.
  std::vector<int16_t> full(kEbuFrame, 32767), silent(kEbuFrame, 0);
  EXPECT_EQ(0, VekAgcEbuR128_Process(agc.get(), full.data(), 500, 1, kEbuFrame));
  EXPECT_EQ(0, VekAgcEbuR128_Process(agc.get(), silent.data(), kEbuRate, 1, kEbuFrame));
  EXPECT_EQ(std::vector<int16_t>(kEbuFrame, 0), silent);
  EXPECT_TRUE(std::isfinite(agc->smooth_gain));
  VekAgcEbuR128_SetVoiceProbability(nullptr, 1.0f);
  VekAgcEbuR128_SetMusicProbability(nullptr, 1.0f);
  VekAgcEbuR128_Reset(nullptr);
  VekAgcEbuR128_Free(nullptr);
}

}  // namespace
