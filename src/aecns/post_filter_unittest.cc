// The post-filter frame by frame: the pass-through with every stage off,
// the convergence mute, the echo flag's hangover, band limits, AEC mode 3
// without an AI filter, the upper-band gain, the echo-only output and the
// bandwidth estimate.
#include "src/aecns/post_filter.h"

#include <math.h>

#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/test/log_capture.h"

namespace post_filter_test {

// Lets a test leave through a failed ASSERT without leaking the record. unique_ptr skips the
// deleter for a null pointer, so a refused Create needs no special care.
struct PostFilterDeleter {
  void operator()(VekPostFilter* pf) const { VekPostFilter_Free(pf); }
};
using PostFilterPtr = std::unique_ptr<VekPostFilter, PostFilterDeleter>;

// One accepted pairing of hop and sample rate. The latency follows from the transform size: N =
// 512 at 16 kHz gives 512 - 320 = 192, and N = 1024 at 32 kHz gives 1024 - 640 = 384.
struct Rate {
  int hop;
  int rate;
  int latency;  // N - n
};
constexpr Rate kRates[] = {{320, 16000, 192}, {640, 32000, 384}};

// Gaussian noise from a generator seeded by the caller, so a run can be repeated exactly. Signals
// that must be unrelated need different seeds; the same seed and sigma give the same samples
// again.
std::vector<float> White(size_t n, float sigma, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, sigma);
  std::vector<float> x(n);
  for (float& v : x)
    v = g(rng);
  return x;
}

// Runs |frames| frames of the four signals (zeros where empty) and returns
// the output.
std::vector<float> RunFrames(VekPostFilter* pf, const std::vector<float>& near,
                             const std::vector<float>& error, const std::vector<float>& far,
                       const std::vector<float>& echo, int hop) {
  // The output is sized by the error signal, which therefore must not be empty. Any other signal
  // that is given must be at least as long; samples of a last partial hop are not processed and
  // stay 0.
  std::vector<float> out(error.size(), 0.0f);
  const std::vector<float> zeros(hop, 0.0f);
  // An empty signal yields the same single hop of zeros for every frame, whatever the offset, so
  // one short buffer serves a run of any length.
  auto at = [&](const std::vector<float>& v, size_t i) {
    return v.empty() ? zeros.data() : &v[i];
  };
  for (size_t i = 0; i + hop <= error.size(); i += hop)
    VekPostFilter_Process(pf, at(near, i), at(error, i), at(far, i), at(echo, i), &out[i], hop);
  return out;
}

TEST(PostFilterTest, BandLimitsAreComputedWithTheBinCount) {
  struct Case {
    int hop;
    int rate;
    int limits[8];
  };
  // The limits depend on K as well as on the frequency, which shows at 8000 Hz: 8000 x 257 / 16000
  // + 1.5 is exactly 130, while 8000 x 513 / 32000 + 1.5 = 129.75 floors to 129. Deriving one
  // rate's table from the other would miss this.
  const Case cases[] = {{320, 16000, {4, 6, 17, 46, 65, 97, 130, 241}},
                        {640, 32000, {4, 6, 17, 46, 65, 97, 129, 240}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    PostFilterPtr pf(VekPostFilter_Create(c.hop, c.rate, 0));
    ASSERT_NE(nullptr, pf);
    const int got[8] = {pf->b200, pf->b300, pf->b1000, pf->b2800,
                        pf->b4000, pf->b6000, pf->b8000, pf->b15000};
    for (int i = 0; i < 8; ++i)
      EXPECT_EQ(c.limits[i], got[i]) << i;
  }
  // Hop 320 and rate 32000 are each valid alone; it is the pairing that must be refused. Filter
  // types end at 2, so 3 is the first value past the range.
  EXPECT_EQ(nullptr, VekPostFilter_Create(320, 32000, 0));
  EXPECT_EQ(nullptr, VekPostFilter_Create(320, 16000, 3));
}

TEST(PostFilterTest, AllOffPassesTheErrorThroughAnalysisAndSynthesis) {
  for (const Rate& r : kRates) {
    SCOPED_TRACE(r.rate);
    PostFilterPtr pf(VekPostFilter_Create(r.hop, r.rate, 0));
    ASSERT_NE(nullptr, pf);
    // Error and near end come from different seeds, and the near end is the louder one. Any leak
    // of near, far or echo into the output would break the tight match with the error below.
    const std::vector<float> error = White(r.hop * 30, 3000.0f, 1);
    const std::vector<float> near = White(r.hop * 30, 5000.0f, 2);
    const std::vector<float> out = RunFrames(pf.get(), near, error, near, near, r.hop);
    // The overlap-add delays the signal by N - n samples, so at 16 kHz out[192] must equal
    // error[0]. The samples before that come from buffers that are still empty and must be near 0.
    for (size_t i = r.latency; i < out.size(); ++i)
      ASSERT_NEAR(error[i - r.latency], out[i], 0.05f) << i;
    for (int i = 0; i < r.latency; ++i)
      ASSERT_NEAR(0.0f, out[i], 0.05f) << i;
  }
}

TEST(PostFilterTest, ConvergenceMuteZeroesTheOutputUnlessComfortNoiseFills) {
  VekLogCapture log;
  for (int comfort : {0, 1}) {
    SCOPED_TRACE(comfort);
    PostFilterPtr pf(VekPostFilter_Create(320, 16000, 0));
    ASSERT_NE(nullptr, pf);
    VekPostFilter_SetAecMode(pf.get(), 1);
    VekPostFilter_SetAnsLevel(pf.get(), 2);
    VekPostFilter_SetComfortNoise(pf.get(), comfort);
    EXPECT_EQ(comfort, VekPostFilter_GetComfortNoise(pf.get()));
    VekPostFilter_SetConvergenceMute(pf.get(), 1);
    const std::vector<float> near = White(320 * 50, 2000.0f, 3);
    const std::vector<float> out = RunFrames(pf.get(), near, near, {}, {}, 320);
    double energy = 0.0;
    // The first hop is left out, so the level covers the remaining 49 frames.
    for (size_t i = 320; i < out.size(); ++i)
      energy += static_cast<double>(out[i]) * out[i];
    const double rms = sqrt(energy / (out.size() - 320));
    if (comfort) {
      // Noise at the near end's floor, far below the near end itself.
      EXPECT_GT(rms, 0.0);
      // The limit is a tenth of the input's sigma of 2000, that is, the fill must lie at least 20
      // dB below the near end.
      EXPECT_LT(rms, 200.0);
    } else {
      // Compared exactly, not within a tolerance: a single nonzero sample after the first hop
      // would make the sum positive.
      EXPECT_EQ(0.0, rms);
    }
  }
}

TEST(PostFilterTest, EchoFlagHoldsForFiftyFramesAfterTheLastEchoFrame) {
  VekLogCapture log;
  PostFilterPtr pf(VekPostFilter_Create(320, 16000, 0));
  ASSERT_NE(nullptr, pf);
  VekPostFilter_SetAecMode(pf.get(), 1);
  const std::vector<float> quiet = White(320, 1.0f, 4);
  const std::vector<float> zeros(320, 0.0f);
  std::vector<float> out(320);
  // A quiet echo estimate sets the tracker's floor, a loud one stands out.
  for (int i = 0; i < 60; ++i)
    VekPostFilter_Process(pf.get(), quiet.data(), quiet.data(), zeros.data(),
                          quiet.data(), out.data(), 320);
  EXPECT_EQ(0, pf->echo_flag);
  const std::vector<float> loud = White(320 * 10, 5000.0f, 5);
  for (int i = 0; i < 10; ++i)
    VekPostFilter_Process(pf.get(), &loud[320 * i], &loud[320 * i], zeros.data(),
                          &loud[320 * i], out.data(), 320);
  ASSERT_EQ(1, pf->echo_flag);
  // Silence the echo; the flag must drop after exactly 50 more frames. The
  // echo estimate's presence decays first, so find the last frame with
  // ry >= 0.5 (the hangover counter is 0 there).
  int frames = 0;
  // Stays -1 if no silent frame still counts as echo. The ASSERT after the loop catches that case
  // before the sentinel can enter the subtraction.
  int last_echo_frame = -1;
  // The cap of 200 frames ends the loop even if the flag never drops.
  while (pf->echo_flag && frames < 200) {
    VekPostFilter_Process(pf.get(), zeros.data(), zeros.data(), zeros.data(),
                          zeros.data(), out.data(), 320);
    ++frames;
    // The last frame seen with a zero counter marks the end of the echo. This relies on the
    // counter being nonzero on the frame that clears the flag; a reset to 0 there would make the
    // difference below 0 instead of 51.
    if (pf->echo_hangover == 0)
      last_echo_frame = frames;
  }
  ASSERT_GE(last_echo_frame, 0);
  // The flag holds for 50 frames after the last echo frame and is found cleared on the next. If
  // the echo last counts on silent frame 3, frames 4 to 53 keep the flag and frame 54 drops it.
  EXPECT_EQ(51, frames - last_echo_frame);
}

// With the AI echo mode and no AI filter installed, the gain is the noise
// suppressor's alone: NS2 with no echo, unshaped by the empty holders.
TEST(PostFilterTest, AiEchoModeWithoutAFilterLeavesTheNoiseGainAlone) {
  VekLogCapture log;
  for (int type : {1, 2}) {
    SCOPED_TRACE(type);
    PostFilterPtr pf(VekPostFilter_Create(320, 16000, type));
    ASSERT_NE(nullptr, pf);
    VekPostFilter_SetAecMode(pf.get(), 3);
    VekPostFilter_SetAnsLevel(pf.get(), 0);
    // A second suppressor with the same level runs beside the post-filter. It is fed once per
    // frame so that any state it carries between frames advances in step with the one inside.
    VekSuppressionGain* reference = VekSuppressionGain_Create(16000, 257, 1);
    ASSERT_NE(nullptr, reference);
    VekSuppressionGain_SetLevel(reference, 0);
    const std::vector<float> zeros(257, 0.0f);
    std::vector<float> expected(257);
    const std::vector<float> near = White(320 * 80, 1500.0f, 6);
    const std::vector<float> far = White(320 * 80, 3000.0f, 7);
    std::vector<float> out(320);
    // Drops messages from the setup, so that the count after the loop covers these 80 frames
    // alone.
    log.Clear();
    for (int i = 0; i < 80; ++i) {
      VekPostFilter_Process(pf.get(), &near[320 * i], &near[320 * i], &far[320 * i],
                            &far[320 * i], out.data(), 320);
      // Must follow the Process call, because it reads the error power and noise estimate which
      // that call has just left in the record. Zeros stand in for the residual echo although the
      // far end and echo signals are loud: without a filter, no echo may reach the gain.
      VekSuppressionGain_Process(reference, pf->error_power, zeros.data(), pf->noise1,
                                 expected.data(), nullptr);
      for (int k = 0; k < 257; ++k)
        ASSERT_EQ(std::min(std::max(expected[k], 0.0f), 1.0f), pf->final_gain[k])
            << "frame " << i << " bin " << k;
    }
    // One message per frame. The time must still be reported as 0 or more, since -1 would mean the
    // AI stage had not run; starting from -2 also exposes a getter that writes nothing.
    EXPECT_EQ(80u, log.Count("aiec inference failed, check ai filter settings."));
    int32_t ms = -2;
    VekPostFilter_GetAiecTime(pf.get(), &ms);
    EXPECT_GE(ms, 0);
    VekSuppressionGain_Free(reference);
  }
}

TEST(PostFilterTest, UpperBandGainIsTheSmallerOfTheMeanAndTheLowerThird) {
  PostFilterPtr pf(VekPostFilter_Create(320, 16000, 0));
  ASSERT_NE(nullptr, pf);
  const int first = 6 * 257 / 8;  // 192
  // With K = 257 and first = 192 this is 64, although bins 192 to 256 are 65 values. The mean thus
  // divides 65 values by 64, and the order statistic is sorted[21].
  const int count = 257 - first - 1;
  struct Case {
    const char* name;
    float (*attenuation)(int);
    float (*gain)(int);
  };
  // The cases separate the two candidates. All ones give a mean of 65 / 64, clamped to 1. The ramp
  // gives a mean of about 0.409 against an order statistic of 0.315, which wins. One loud bin
  // gives a mean of 1.64 / 64 = 0.0256 against 0.01. For zeros the mean is floored at 1e-10, but
  // the order statistic of 0 still wins.
  const Case cases[] = {
      {"ones", [](int) { return 1.0f; }, [](int) { return 1.0f; }},
      {"ramp", [](int k) { return 0.2f + 0.01f * (k % 50); }, [](int) { return 0.9f; }},
      {"one loud bin", [](int k) { return k == 256 ? 1.0f : 0.01f; }, [](int) { return 1.0f; }},
      {"zeros", [](int) { return 0.0f; }, [](int) { return 0.5f; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> g;
    double sum = 0.0;
    for (int k = first; k < 257; ++k) {
      // Both factors are written straight into the record, with no frame processed, so the result
      // depends on these values alone.
      pf->attenuation[k] = c.attenuation(k);
      pf->final_gain[k] = c.gain(k);
      g.push_back(static_cast<double>(pf->attenuation[k]) * pf->final_gain[k]);
      sum += g.back();
    }
    // Independent of the code: the sum over all K - d values divided by one
    // fewer, the order statistic among the first K - d - 1 values.
    std::vector<double> sorted(g.begin(), g.begin() + count);
    std::sort(sorted.begin(), sorted.end());
    const double mean = std::min(std::max(sum / count, 1e-10), 1.0);
    const double expected = std::min(mean, sorted[count / 3]);
    float root = -1.0f;
    const float gain = VekPostFilter_UpperBandGain(pf.get(), &root);
    // The returned gain is the chosen value to the power 1.5, while the second output is the root
    // of the chosen value, not of the returned gain. For 0.01 they are 0.001 and 0.1.
    EXPECT_NEAR(pow(expected, 1.5), gain, 1e-5);
    EXPECT_NEAR(sqrt(expected), root, 1e-5);
  }
  EXPECT_EQ(1.0f, VekPostFilter_UpperBandGain(nullptr, nullptr));
}

TEST(PostFilterTest, EchoOnlyOutputIsTheNearFrameWhileTheAecIsOff) {
  VekLogCapture log;
  PostFilterPtr pf(VekPostFilter_Create(320, 16000, 0));
  ASSERT_NE(nullptr, pf);
  std::vector<int16_t> pcm(320, 777);
  int32_t length = -1;
  int32_t rate = -1;
  VekPostFilter_GetEchoOnlyOutput(pf.get(), pcm.data(), &length, &rate);
  EXPECT_EQ(-1, length);
  EXPECT_EQ(777, pcm[0]);
  VekPostFilter_SetAnsLevel(pf.get(), 2);
  const std::vector<float> near = White(320, 1000.0f, 8);
  const std::vector<float> zeros(320, 0.0f);
  std::vector<float> out(320);
  // Only the near end carries signal, so a copy of it in the echo-only output cannot have come
  // from the error path.
  VekPostFilter_Process(pf.get(), near.data(), zeros.data(), zeros.data(), zeros.data(),
                        out.data(), 320);
  VekPostFilter_GetEchoOnlyOutput(pf.get(), pcm.data(), &length, &rate);
  EXPECT_EQ(320, length);
  EXPECT_EQ(16000, rate);
  // The near frame comes back without the N - n lag. Conversion clamps first and then truncates
  // toward zero, so -3.7 becomes -3; rounding would fail here.
  for (int i = 0; i < 320; ++i)
    ASSERT_EQ(static_cast<int16_t>(std::max(-32768.0f, std::min(32767.0f, near[i]))), pcm[i]);
}

TEST(PostFilterTest, EchoOnlyOutputKeepsTheNearEndWhenThereIsNoEcho) {
  VekLogCapture log;
  PostFilterPtr pf(VekPostFilter_Create(320, 16000, 0));
  ASSERT_NE(nullptr, pf);
  VekPostFilter_SetAecMode(pf.get(), 1);
  const std::vector<float> near = White(320 * 60, 2000.0f, 9);
  const std::vector<float> zeros(320, 0.0f);
  std::vector<float> out(320);
  std::vector<int16_t> echo_only(320 * 60);
  for (int i = 0; i < 60; ++i) {
    VekPostFilter_Process(pf.get(), &near[320 * i], &near[320 * i], zeros.data(),
                          zeros.data(), out.data(), 320);
    int32_t length = 0;
    int32_t rate = 0;
    VekPostFilter_GetEchoOnlyOutput(pf.get(), &echo_only[320 * i], &length, &rate);
    ASSERT_EQ(320, length);
  }
  // Without an echo estimate the echo gain stays near 1: the echo-only
  // output is the error, 192 samples late, within a dB.
  double in = 0.0;
  double got = 0.0;
  // Starts at frame 30 to leave out the settling of the estimators, which also keeps i - 192 from
  // going below 0.
  for (size_t i = 320 * 30; i < near.size(); ++i) {
    in += static_cast<double>(near[i - 192]) * near[i - 192];
    got += static_cast<double>(echo_only[i]) * echo_only[i];
  }
  EXPECT_NEAR(0.0, 10.0 * log10(got / in), 1.0);
}

TEST(PostFilterTest, BandwidthIsTheHighestBinWithNearPower) {
  PostFilterPtr pf(VekPostFilter_Create(320, 16000, 0));
  ASSERT_NE(nullptr, pf);
  int32_t hz = -1;
  // A fresh record has no near power in any bin, which must give 0 Hz.
  VekPostFilter_EstimateBandwidth(pf.get(), 16000, &hz);
  EXPECT_EQ(0, hz);
  struct Case {
    int top_bin;  // last bin with power
    int input_rate;
    int expected;
  };
  // The last powered bin still lifts the 5-bin average to 1/5 > 0.1 two
  // bins further: top 127 gives k = 129, (129 + 1) x 16000 / 512 = 4062 Hz.
  const Case cases[] = {{127, 0, 4062}, {127, 16000, 4062}, {127, 8000, 4000},
                        {250, 48000, 7906}};
  // An input rate of 0 sets no cap, while 8000 limits 4062 to 4000. Top bin 250 ends at k = 252,
  // and 253 x 16000 / 512 = 7906.25 is truncated to 7906, well under the cap of 24000.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.top_bin);
    for (int k = 0; k < kVekPostFilterMaxBins; ++k)
      pf->near_power_copy[k] = k <= c.top_bin ? 1.0f : 0.0f;
    VekPostFilter_EstimateBandwidth(pf.get(), c.input_rate, &hz);
    EXPECT_EQ(c.expected, hz);
  }
}

TEST(PostFilterTest, NullRecordIsIgnored) {
  EXPECT_EQ(-1, VekPostFilter_GetFarActive(nullptr));
  EXPECT_EQ(-1, VekPostFilter_GetNearActive(nullptr));
  EXPECT_EQ(-1, VekPostFilter_GetEchoActive(nullptr));
  float db = 5.0f;
  VekPostFilter_GetEchoLevelDb(nullptr, &db);
  VekPostFilter_SetAecMode(nullptr, 1);
  VekPostFilter_Reset(nullptr);
  // The output value must keep what the caller had stored, as the getter writes nothing for a null
  // record.
  EXPECT_EQ(5.0f, db);
}

}  // namespace post_filter_test
