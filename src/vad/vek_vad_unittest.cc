/*
 * Exercises the detector through its public calls, then its voicing stage, mixture densities and
 * probability history on their own. The detector tests rest on one pattern: samples gather into
 * frames of 480 at 16 kHz, and a call that completes no frame repeats the last result. A new
 * detector starts from 1.0, while computed results stop at 0.99, so 1.0 marks a detector that has
 * not yet finished a frame. The later tests compare the stage and the history with values worked
 * out by hand or from the model densities.
 */
#include "src/vad/vek_vad.h"

#include <math.h>

#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "src/vad/test/vad_test_support.h"

namespace {

// The first argument of VoicedPulses is the pulse period in samples, so 100 at 16 kHz is a 160 Hz
// voice. A length of 0.03 s gives 480 samples, exactly one frame.
std::vector<int16_t> Voiced(double seconds) {
  return vad_test::VoicedPulses(100.0, 16000,
                                static_cast<size_t>(16000 * seconds), 10000.0);
}

// Feeds |signal| (16 kHz mono) in chunks of |chunk| samples; the results.
std::vector<float> Feed(VekVad* vad, const std::vector<int16_t>& signal,
                        int chunk) {
  std::vector<float> out;
  // A tail shorter than |chunk| is dropped, so out[i] belongs to the i-th full chunk. |chunk| must
  // be positive or the loop never advances.
  for (size_t at = 0; at + chunk <= signal.size(); at += chunk)
    out.push_back(VekVad_Process(vad, signal.data() + at, 16000, 1, chunk));
  return out;
}

TEST(VekVadTest, CreateAcceptsModesZeroToThree) {
  for (int mode : {-1, 0, 1, 2, 3, 4, 100}) {
    SCOPED_TRACE(mode);
    VekVad* vad = VekVad_Create(mode);
    EXPECT_EQ(vad != nullptr, mode >= 0 && mode <= 3);
    // For the refused modes this frees a null pointer, which must be harmless.
    VekVad_Free(vad);
  }
  VekVad_Free(nullptr);
  VekVad_Reset(nullptr);
  EXPECT_EQ(VekVad_Process(nullptr, nullptr, 16000, 1, 160), -1.0f);
}

TEST(VekVadTest, RefusedArgumentsGiveMinusOne) {
  VekVad* vad = VekVad_Create(1);
  const std::vector<int16_t> pcm(3840, 100);
  struct Case {
    const char* name;
    const int16_t* pcm;
    int rate, channels, frames;
  };
  // Each row spoils one argument and keeps the others valid, so the -1 can be put down to the
  // argument it names.
  const Case cases[] = {
      {"no samples", nullptr, 16000, 1, 160}, {"rate 0", pcm.data(), 0, 1, 160},
      {"negative rate", pcm.data(), -16000, 1, 160},
      {"no channel", pcm.data(), 16000, 0, 160},
      {"three channels", pcm.data(), 16000, 3, 160},
      {"no frames", pcm.data(), 16000, 1, 0},
      {"negative frames", pcm.data(), 16000, 1, -160},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VekVad_Process(vad, c.pcm, c.rate, c.channels, c.frames), -1.0f);
  }
  // None of them left anything behind: a fresh frame still takes 480.
  const std::vector<int16_t> voiced = Voiced(0.03);
  // Half a frame still returns the initial 1.0, so the -1 of the refusals was not kept as the last
  // result. The second half reaches 480 samples and gives a computed value.
  EXPECT_EQ(VekVad_Process(vad, voiced.data(), 16000, 1, 240), 1.0f);
  EXPECT_NE(VekVad_Process(vad, voiced.data() + 240, 16000, 1, 240), 1.0f);
  VekVad_Free(vad);
}

TEST(VekVadTest, FreshDetectorRepeatsOneUntilItsFirstFrame) {
  VekVad* vad = VekVad_Create(1);
  const std::vector<float> p = Feed(vad, Voiced(0.5), 160);
  EXPECT_EQ(p[0], 1.0f);
  EXPECT_EQ(p[1], 1.0f);
  EXPECT_NE(p[2], 1.0f);
  for (size_t i = 2; i < p.size(); ++i) {
    EXPECT_GE(p[i], 0.0f);
    EXPECT_LE(p[i], 0.99f);
    // Frames of 3 x 160 samples complete at calls 2, 5, 8 and so on: p[3] and p[4] must equal
    // p[2], while p[5] may differ.
    if (i % 3 != 2) {  // between frames the last result is repeated
      EXPECT_EQ(p[i], p[i - 1]) << i;
    }
  }
  EXPECT_GT(p.back(), 0.5f) << "a steady vowel is voice";
  VekVad_Free(vad);
}

TEST(VekVadTest, SilentFrameGivesOneHundredthAndRestartsTheFrame) {
  VekVad* vad = VekVad_Create(1);
  // These zeros fill one frame, finished at p[2]. The buffer has to be empty afterwards: p[3] and
  // p[4] only collect voiced samples and repeat 0.01, and p[5] is the first result from the voice.
  std::vector<int16_t> signal(480, 0);
  const std::vector<int16_t> voiced = Voiced(0.3);
  signal.insert(signal.end(), voiced.begin(), voiced.end());
  const std::vector<float> p = Feed(vad, signal, 160);
  EXPECT_EQ(p[2], 0.01f);
  EXPECT_EQ(p[3], 0.01f);
  EXPECT_EQ(p[4], 0.01f);
  EXPECT_NE(p[5], 0.01f) << "the next three chunks make a new frame";
  VekVad_Free(vad);
}

TEST(VekVadTest, ChunkSizesThatDivideTheFrameCompleteIt) {
  struct Case {
    int chunk;
    int calls_per_frame;  // 0: never completes
  };
  // Chunks of 100 never land on 480: four make 400 and a fifth would make 500, too many for the
  // frame. No frame is ever analysed and the result stays at 1.0.
  const Case cases[] = {{80, 6}, {160, 3}, {240, 2}, {480, 1}, {100, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chunk);
    VekVad* vad = VekVad_Create(1);
    const std::vector<float> p = Feed(vad, Voiced(0.6), c.chunk);
    for (size_t i = 0; i < p.size(); ++i) {
      // The first condition also keeps the remainder from dividing by zero in the row of 100.
      const bool completes =
          c.calls_per_frame > 0 && (i + 1) % c.calls_per_frame == 0;
      if (!completes && i > 0) {
        EXPECT_EQ(p[i], p[i - 1]) << "call " << i;
      }
      if (c.calls_per_frame == 0) {
        EXPECT_EQ(p[i], 1.0f) << "call " << i;
      }
    }
    // The 0.6 s are 9600 samples, 20 whole frames for the dividing sizes, so the last call is one
    // that completes a frame.
    if (c.calls_per_frame > 0) {
      EXPECT_NE(p.back(), 1.0f);
    }
    VekVad_Free(vad);
  }
}

TEST(VekVadTest, ChunkLongerThanAFrameIsRefusedAndNothingBuffered) {
  // Each row would convert to more than 480 samples at 16 kHz.
  struct Case {
    int rate, channels, frames;
  };
  // At 16 kHz the rows come to 481, 640, 500, 600 and about 508 samples per channel. The first is
  // a single sample over the limit.
  const Case cases[] = {{16000, 1, 481}, {48000, 2, 1920}, {32000, 1, 1000},
                        {8000, 1, 300},  {44100, 2, 1400}};
  const std::vector<int16_t> loud = Voiced(0.2);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz x" << c.channels << " "
                                    << c.frames);
    VekVad* vad = VekVad_Create(1);
    std::vector<int16_t> pcm(static_cast<size_t>(c.frames) * c.channels, 1000);
    EXPECT_EQ(VekVad_Process(vad, pcm.data(), c.rate, c.channels, c.frames),
              -1.0f);
    // Had it buffered anything, 480 more samples would overflow and drop it;
    // instead they complete a frame.
    EXPECT_EQ(VekVad_Process(vad, loud.data(), 16000, 1, 240), 1.0f);
    EXPECT_NE(VekVad_Process(vad, loud.data() + 240, 16000, 1, 240), 1.0f);
    VekVad_Free(vad);
  }
}

TEST(VekVadTest, AnyRateAndChannelCountReachesAProbability) {
  const int rates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000};
  for (int rate : rates) {
    for (int channels : {1, 2}) {
      SCOPED_TRACE(testing::Message() << rate << " Hz x" << channels);
      // Integer division makes this slightly less than 10 ms at some rates: 11025 gives 110
      // samples, not 110.25.
      const int frames = rate / 100;
      // A period of rate / 160 samples keeps the voice at 160 Hz whatever the rate, for instance
      // 50 samples at 8000 Hz and 300 at 48000 Hz.
      const std::vector<int16_t> mono = vad_test::VoicedPulses(
          rate / 160.0, rate, static_cast<size_t>(rate), 10000.0);
      std::vector<int16_t> pcm(mono.size() * channels);
      for (size_t i = 0; i < mono.size(); ++i)
        for (int c = 0; c < channels; ++c)
          pcm[i * channels + c] = mono[i];
      VekVad* vad = VekVad_Create(1);
      float last = 1.0f;
      for (size_t at = 0; at + frames <= mono.size(); at += frames) {
        // |at| counts samples per channel, so the offset into the interleaved buffer is multiplied
        // by the channel count.
        last = VekVad_Process(vad, pcm.data() + at * channels, rate, channels,
                              frames);
        ASSERT_TRUE(last == 1.0f || (last >= 0.0f && last <= 0.99f)) << last;
      }
      EXPECT_GT(last, 0.5f);
      VekVad_Free(vad);
    }
  }
}

TEST(VekVadTest, ExtremeSignalsStayWithinRange) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing. The argument
    // is the position in time, so both channels of a stereo pair get the same value.
    int16_t (*sample)(size_t i);
  };
  const Case cases[] = {
      {"silence", [](size_t) -> int16_t { return 0; }},
      {"dc", [](size_t) -> int16_t { return 20000; }},
      {"negative full scale", [](size_t) -> int16_t { return -32768; }},
      {"full-scale square",
       [](size_t i) -> int16_t { return (i / 40) % 2 ? 32767 : -32768; }},
      {"alternating", [](size_t i) -> int16_t { return i % 2 ? 32767 : -32768; }},
  };
  for (const Case& c : cases) {
    for (int rate : {16000, 48000}) {
      for (int channels : {1, 2}) {
        SCOPED_TRACE(testing::Message() << c.name << " " << rate << " x"
                                        << channels);
        VekVad* vad = VekVad_Create(3);
        // The largest chunk the callers pass: 1920 samples per channel
        // is refused; 10 ms chunks are used.
        std::vector<int16_t> pcm(1920 * channels);
        for (size_t i = 0; i < pcm.size(); ++i)
          pcm[i] = c.sample(i / channels);
        EXPECT_EQ(VekVad_Process(vad, pcm.data(), rate, channels, 1920), -1.0f);
        // Every call passes the same first 10 ms. The square wave's period of 80 samples fits 160
        // and 480 exactly, so the repeats join without a break; 60 calls make 20 frames.
        for (int call = 0; call < 60; ++call) {
          const float p =
              VekVad_Process(vad, pcm.data(), rate, channels, rate / 100);
          // A noise decision fuses 0.01 with p down to about 1e-4.
          ASSERT_TRUE(p == 1.0f || (p >= 0.0f && p <= 0.99f)) << p;
        }
        VekVad_Free(vad);
      }
    }
  }
}

TEST(VekVadTest, ResetKeepsTheModeAndReturnsToTheFreshState) {
  if (!vad_test::EspeakAvailable())
    GTEST_SKIP() << "espeak-ng is missing";
  const std::vector<int16_t> clean =
      vad_test::Speak("en-us", "Testing the detector after a reset");
  ASSERT_FALSE(clean.empty());
  const std::vector<int> labels = vad_test::LabelChunks(clean);
  const std::vector<int16_t> noisy =
      vad_test::Mix(clean, labels, vad_test::WhiteNoise(clean.size(), 3), 20.0);

  auto fresh = [&](int mode) {
    VekVad* vad = VekVad_Create(mode);
    std::vector<float> p = Feed(vad, noisy, 160);
    VekVad_Free(vad);
    return p;
  };
  // If modes 0 and 3 gave equal results here, a reset that fell back to mode 0 would go unnoticed.
  const std::vector<float> mode3 = fresh(3);
  ASSERT_NE(mode3, fresh(0)) << "the modes must tell apart on this signal";

  VekVad* vad = VekVad_Create(3);
  Feed(vad, noisy, 160);
  // A second of zeros settles the high-pass, which a reset keeps, to 0.
  Feed(vad, std::vector<int16_t>(16000, 0), 160);
  // The reset has to follow the zeros, since they change the last result and the other state too.
  // The exact comparison below includes the leading 1.0 values before the first frame.
  VekVad_Reset(vad);
  const std::vector<float> after = Feed(vad, noisy, 160);
  EXPECT_EQ(after, mode3);
  VekVad_Free(vad);
}

// --- voicing stage -----------------------------------------------------------

TEST(VekPitchGmmVadTest, RangeRulesOverrideTheModels) {
  // |q| is the probability handed to the stage, which Combine overwrites with the fused one. The
  // expected values fit p q / (p q + (1 - p)(1 - q)): q = 0.5 returns p itself, and p = 0.99 with
  // q = 0.01 gives 0.0099 / 0.0198 = 0.5.
  struct Case {
    double gain, peak, pitch, q, expected;
  };
  // Outside the voiced range the voice density is 1e-12 of the noise one,
  // so p clamps to 0.01; a gain above -0.9 makes p 0.99.
  const Case cases[] = {
      {-1.0, 150.0, 200.0, 0.5, 0.01},
      {-1.0, 2500.0, 200.0, 0.5, 0.01},
      {-2.5, 500.0, 200.0, 0.5, 0.01},
      {-0.5, 500.0, 200.0, 0.5, 0.99},
      {-0.5, 199.0, 200.0, 0.5, 0.01},
      {std::numeric_limits<double>::quiet_NaN(), 500.0, 200.0, 0.5, 0.01},
      {-1.0, std::numeric_limits<double>::quiet_NaN(), 200.0, 0.5, 0.01},
      // A noise decision (0.01) with p = 0.99 fuses to 0.5.
      {-0.5, 500.0, 200.0, 0.01, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.gain << " " << c.peak << " " << c.q);
    // A new stage for each row keeps earlier results out of the history, from which the prior is
    // taken.
    VekPitchGmmVad* stage = VekPitchGmmVad_Create();
    double prob = c.q;
    ASSERT_EQ(VekPitchGmmVad_Combine(stage, &c.gain, &c.peak, &c.pitch, 1,
                                     &prob),
              0);
    EXPECT_NEAR(prob, c.expected, 1e-9);
    VekPitchGmmVad_Free(stage);
  }
}

TEST(VekPitchGmmVadTest, SpeechDecisionGivesThePitchProbability) {
  // With q = 0.5 the fused value is the clamped model probability, computed
  // here from the densities and the prior of 0.3.
  const double x[3] = {-1.5, 300.0, 150.0};
  // The models take their three values in the order gain, peak, pitch. These lie inside the voiced
  // range and the gain is below -0.9, so the densities decide.
  const double pv = VekGmm_Density(VekGmm_VoiceModel(), x);
  const double pn = VekGmm_Density(VekGmm_NoiseModel(), x);
  const double expected = fmin(fmax(0.3 * pv / (0.3 * pv + 0.7 * pn), 0.01), 0.99);
  VekPitchGmmVad* stage = VekPitchGmmVad_Create();
  double prob = 0.5;
  VekPitchGmmVad_Combine(stage, &x[0], &x[1], &x[2], 1, &prob);
  EXPECT_NEAR(prob, expected, 1e-12);
  // Were the expected value at a clamp limit, the comparison above would pass without testing the
  // densities.
  EXPECT_GT(expected, 0.01);
  EXPECT_LT(expected, 0.99);
  // The prior follows the history: its only value.
  EXPECT_NEAR(VekPitchGmmVad_Prior(stage), fmax(prob, 0.01), 1e-12);
  // Emptying the history brings back the starting prior of 0.3.
  VekPitchGmmVad_Reset(stage);
  EXPECT_EQ(VekPitchGmmVad_Prior(stage), 0.3);
  VekPitchGmmVad_Free(stage);
}

TEST(VekPitchGmmVadTest, NoiseDecisionKeepsEverySubframeAtMostHalf) {
  VekPitchGmmVad* stage = VekPitchGmmVad_Create();
  for (int frame = 0; frame < 200; ++frame) {
    // The first and third gains stay above -0.9, which drives p to 0.99 and the fused value to the
    // limit of 0.5; the middle one leaves the decision to the models.
    const double gains[3] = {-0.5 - 0.01 * (frame % 7), -1.5, -0.8};
    const double peaks[3] = {400.0 + frame, 700.0, 1500.0};
    const double pitch[3] = {100.0, 200.0 + frame % 50, 300.0};
    // Set again for each frame because Combine writes its results over the input.
    double prob[3] = {0.01, 0.01, 0.01};
    ASSERT_EQ(VekPitchGmmVad_Combine(stage, gains, peaks, pitch, 3, prob), 0);
    for (double p : prob) {
      EXPECT_LE(p, 0.5 + 1e-12);
      EXPECT_GE(p, 0.0);
    }
    EXPECT_GE(VekPitchGmmVad_Prior(stage), 0.01);
    EXPECT_LE(VekPitchGmmVad_Prior(stage), 0.99);
  }
  VekPitchGmmVad_Free(stage);
}

TEST(VekGmmTest, DimensionAndMixtureLimits) {
  const double x[11] = {0};
  const double w[1] = {0.0};
  // The fields are log weights, means, inverse covariances, dimension and number of mixtures. Too
  // large a dimension is reported as -1, which no density can be, while a model without mixtures
  // has density 0.
  const VekGmm too_wide = {w, x, x, 11, 1};
  EXPECT_EQ(VekGmm_Density(too_wide, x), -1.0);
  const VekGmm empty = {w, x, x, 3, 0};
  EXPECT_EQ(VekGmm_Density(empty, x), 0.0);
  // One standard Gaussian in one dimension with its log-normalisation.
  const double mean[1] = {1.0};
  // An inverse variance of 4 means a standard deviation of 0.5, hence the factor 2 in the
  // normalisation. At 1.5 the exponent is -0.5 x 4 x 0.25 = -0.5, a density of about 0.484.
  const double inv[1] = {4.0};
  const double lw[1] = {log(2.0 / sqrt(2.0 * M_PI))};
  const VekGmm one = {lw, mean, inv, 1, 1};
  const double at[1] = {1.5};
  EXPECT_NEAR(VekGmm_Density(one, at),
              2.0 / sqrt(2.0 * M_PI) * exp(-0.5 * 4.0 * 0.25), 1e-15);
}

// --- probability history -----------------------------------------------------

std::vector<double> Positions(const VekProbHistory* h, int count) {
  // Position 0 is the newest value. The list ends at the first position the history refuses, so it
  // can be shorter than |count|.
  std::vector<double> out;
  for (int k = 0; k < count; ++k) {
    double v = -1.0;
    if (!VekProbHistory_At(h, k, &v))
      break;
    out.push_back(v);
  }
  return out;
}

TEST(VekProbHistoryTest, ZeroShortBurstErasesBurstsClosedByALowValue) {
  struct Case {
    const char* name;
    std::vector<double> newest_first;
    std::vector<double> expected;
  };
  // When the newest value is low, everything from it back to the oldest low value within reach
  // becomes 0, both ends included. In the first row that low value is at position 4, so positions
  // 0 to 4 are cleared; in the second it is at 9, out of reach, and only position 0 is.
  const Case cases[] = {
      {"burst of three",
       {0.1, 0.9, 0.9, 0.9, 0.1, 0.9, 0.9, 0.9, 0.9, 0.5},
       {0, 0, 0, 0, 0, 0.9, 0.9, 0.9, 0.9, 0.5}},
      {"low value beyond the width",
       {0.1, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.1},
       {0, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.1}},
      {"oldest low value within the width wins",
       {0.1, 0.9, 0.9, 0.9, 0.1, 0.9, 0.9, 0.1, 0.9, 0.9},
       {0, 0, 0, 0, 0, 0, 0, 0, 0.9, 0.9}},
      {"newest value high",
       {0.3, 0.1, 0.9, 0.1, 0.9, 0.1, 0.9, 0.1, 0.9, 0.1},
       {0.3, 0.1, 0.9, 0.1, 0.9, 0.1, 0.9, 0.1, 0.9, 0.1}},
      {"fewer than width + 2 values",
       {0.1, 0.9, 0.1, 0.9, 0.9, 0.9, 0.9, 0.9},
       {0.1, 0.9, 0.1, 0.9, 0.9, 0.9, 0.9, 0.9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VekProbHistory* h = VekProbHistory_Create(500);
    // Inserted from the back of the list, so that its first element goes in last and becomes
    // position 0.
    for (auto it = c.newest_first.rbegin(); it != c.newest_first.rend(); ++it)
      VekProbHistory_Insert(h, *it);
    // Having too few values so far is no error: the call returns 0 and changes nothing.
    EXPECT_EQ(VekProbHistory_ZeroShortBurst(h, 7, 0.2), 0);
    const int n = static_cast<int>(c.expected.size());
    // Asking for one position more than expected would reveal a surplus value.
    EXPECT_EQ(Positions(h, n + 1), c.expected);
    double sum = 0.0;
    for (double v : c.expected)
      sum += v;
    // Clearing values must lower the mean as well: the first row leaves 4 x 0.9 + 0.5 = 4.1 over
    // 10 values, or 0.41.
    EXPECT_NEAR(VekProbHistory_Mean(h), sum / n, 1e-12) << "sum follows";
    VekProbHistory_Free(h);
  }
}

TEST(VekProbHistoryTest, WrapsAtCapacityAndReportsInvalidPositions) {
  EXPECT_EQ(VekProbHistory_Create(0), nullptr);
  EXPECT_EQ(VekProbHistory_Create(-3), nullptr);
  VekProbHistory* h = VekProbHistory_Create(4);
  // An empty history has mean 0 instead of dividing by a count of zero.
  EXPECT_EQ(VekProbHistory_Mean(h), 0.0);
  for (double v : {1.0, 2.0, 3.0, 4.0, 5.0, 6.0})
    VekProbHistory_Insert(h, v);
  // The fifth and sixth inserts overwrite 1 and 2, the oldest values, and the mean covers only the
  // four that remain.
  EXPECT_EQ(Positions(h, 5), (std::vector<double>{6, 5, 4, 3}));
  EXPECT_DOUBLE_EQ(VekProbHistory_Mean(h), 4.5);
  // Width 7 needs positions up to 8 of a history of 4.
  VekProbHistory_Insert(h, 0.1);
  // Here the capacity itself is too small for the width, which is an error, unlike a large history
  // that is not yet filled.
  EXPECT_EQ(VekProbHistory_ZeroShortBurst(h, 7, 0.2), -1);
  VekProbHistory_Clear(h);
  EXPECT_EQ(VekProbHistory_Mean(h), 0.0);
  EXPECT_TRUE(Positions(h, 1).empty());
  VekProbHistory_Free(h);
}

}  // namespace
