/*
 * Checks mixed VITS synthesis from token ids to PCM against a tiny voice in a temporary directory,
 * whose layers are simple enough for the expected numbers to be recomputed here. The steps build
 * on each other: Initialize once, Prepare for durations and encoder outputs, BuildLatent for one
 * column a frame, BuildClauseLatentRanges to cut the frames, DecodeLatentRanges for samples. Noise
 * is compared with a second generator started from the same seed. Refusal tests look for -1 and a
 * particular log message, and several fill the outputs beforehand to see them cleared.
 */
#include "sdk/voxcore/tts/offline/internal/inference/mixed_vits_synthesizer.h"

#include <math.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "base/files/scoped_temp_dir.h"
#include "gtest/gtest.h"
#include "qvex/testing/layer_fixture.h"
#include "sdk/voxcore/tts/offline/internal/inference/test/tiny_voice.h"
#include "sdk/voxcore/tts/offline/internal/resources/model_config.h"
#include "sdk/voxcore/tts/offline/internal/test/offline_log_capture.h"

namespace voxcore {
namespace offline {
namespace {

using test::OfflineLogCapture;
using test::TinyVoiceFault;
using test::TinyVoiceSpec;

// SplitMix64 from 1234, computed with Python's integers.
const uint64_t kSplitMixFrom1234[] = {0xbb0cf61b2f181cdbull,
                                      0x97c7a1364df06524ull,
                                      0x33befae49bc025daull};

// The test's own generator and Gaussian pairs (double arithmetic).
class ReferenceRandom {
 public:
  uint64_t Next() {
    state_ += 0x9E3779B97F4A7C15ull;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // The draw is narrowed to float before scaling, which keeps 24 significant bits; without the
  // cast the values would differ slightly from the float ones under test. Rounding can reach 2^64,
  // so the range is [0, 1] with 1 included.
  double Uniform() { return ldexp(static_cast<double>(static_cast<float>(Next())), -64); }
  // (r cos, r sin) of one pair of draws.
  void Pair(double* a, double* b) {
    const double u1 = Uniform();
    const double u2 = Uniform();
    // The floor keeps log away from 0, where it would be minus infinity. It caps the radius at
    // sqrt(-2 ln 1e-7), about 5.68; u1 = 1 gives radius 0.
    const double r = sqrt(-2.0 * log(fmax(u1, 1e-7)));
    *a = r * cos(2 * M_PI * u2);
    *b = r * sin(2 * M_PI * u2);
  }

 private:
  // Has to equal kSynthesisSeed, or the noise expectations below would not match.
  uint64_t state_ = 1234;
};

class MixedVitsSynthesizerTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(temp_.CreateUniqueTempDir()); }

  std::string Dir() const { return temp_.GetPath().value() + "/voice"; }

  // Writes |spec| and initializes |synth_| from it; the Initialize result.
  int32_t Init(const TinyVoiceSpec& spec, int32_t rate = 16000) {
    // Failures to write or load the voice are only recorded, since a fatal gtest assertion cannot
    // be used in a function that returns a value; callers assert on the returned result.
    EXPECT_TRUE(test::WriteTinyVoice(Dir(), spec, rate));
    VoiceModelConfig config;
    PhonemeSymbolTable symbols;
    EXPECT_EQ(VoiceModelConfig::Load(Dir(), &config, &symbols, rate), 0);
    return synth_.Initialize(Dir(), config, 1, false, rate);
  }

  // The frames |synth_| predicts for |n| tokens at |speed|.
  std::vector<int32_t> Frames(size_t n, float speed) {
    PreparedSynthesis prepared;
    EXPECT_EQ(synth_.Prepare(std::vector<int32_t>(n, 3), &prepared, nullptr, speed), 0);
    return prepared.durations;
  }

  base::ScopedTempDir temp_;
  MixedVitsSynthesizer synth_;
};

TEST(SplitMix64Test, MatchesTheReferenceSequence) {
  SplitMix64 random(kSynthesisSeed);
  for (uint64_t want : kSplitMixFrom1234)
    EXPECT_EQ(random.Next(), want);
  SplitMix64 uniform(kSynthesisSeed);
  EXPECT_FLOAT_EQ(uniform.NextUniform(),
                  static_cast<float>(ldexp(static_cast<double>(kSplitMixFrom1234[0]), -64)));
}

TEST_F(MixedVitsSynthesizerTest, DurationsFollowTheSpeedAndTheCeiling) {
  struct Case {
    const char* name;
    float log_duration;
    float speed;
    int32_t frames;
  };
  // Frames are exp(log_duration) / speed rounded up: 0.2 gives 1, 2.6 gives 3, 2.6 / 2 = 1.3 gives
  // 2 and 2.6 / 0.5 = 5.2 gives 6. The d 1.0 row uses 0.0f because exp(0) is exactly 1, and the
  // slightest excess would round up to 2.
  const Case cases[] = {
      {"d 0.2", logf(0.2f), 1.0f, 1},    {"d 1.0", 0.0f, 1.0f, 1},
      {"d 1.01", logf(1.01f), 1.0f, 2},  {"d 2.6", logf(2.6f), 1.0f, 3},
      {"speed 0 is 1", logf(2.6f), 0.0f, 3}, {"speed 2 halves", logf(2.6f), 2.0f, 2},
      {"speed 0.5 doubles", logf(2.6f), 0.5f, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TinyVoiceSpec spec;
    spec.log_duration = c.log_duration;
    // A loaded synthesizer refuses a second Initialize, so each case needs an object of its own;
    // the fixture's synth_ would serve only the first.
    MixedVitsSynthesizer fresh;
    ASSERT_TRUE(test::WriteTinyVoice(Dir(), spec, 16000));
    VoiceModelConfig config;
    PhonemeSymbolTable symbols;
    ASSERT_EQ(VoiceModelConfig::Load(Dir(), &config, &symbols, 16000), 0);
    ASSERT_EQ(fresh.Initialize(Dir(), config, 1, false, 16000), 0);
    PreparedSynthesis prepared;
    int64_t encoder_us = -1;
    ASSERT_EQ(fresh.Prepare({5, 6, 7}, &prepared, &encoder_us, c.speed), 0);
    EXPECT_EQ(prepared.durations, std::vector<int32_t>(3, c.frames));
    EXPECT_GE(encoder_us, 0);
    // The log durations are gone; mean and log scale stay for the latent.
    EXPECT_TRUE(prepared.encoder_outputs[2].empty());
    EXPECT_FALSE(prepared.encoder_outputs[0].empty());
  }
}

// length_scale multiplies where speed divides: 2.6 * 2.0 = 5.2 rounds up to 6 frames, the same as
// speed 0.5 gives in the test above.
TEST_F(MixedVitsSynthesizerTest, LengthScaleStretchesDurations) {
  TinyVoiceSpec spec;
  spec.log_duration = logf(2.6f);
  spec.config.length_scale = "2.0";
  ASSERT_EQ(Init(spec), 0);
  EXPECT_EQ(Frames(2, 1.0f), std::vector<int32_t>(2, 6));
}

TEST_F(MixedVitsSynthesizerTest, RefusesBadSpeedsAndEmptyInput) {
  ASSERT_EQ(Init(TinyVoiceSpec()), 0);
  // Zero is not in this list: Prepare takes it as speed 1, as the durations test shows.
  const float bad[] = {-1.0f, NAN, INFINITY};
  for (float speed : bad) {
    SCOPED_TRACE(speed);
    OfflineLogCapture log;
    PreparedSynthesis prepared;
    prepared.durations = {9};
    EXPECT_EQ(synth_.Prepare({1, 2}, &prepared, nullptr, speed), -1);
    EXPECT_TRUE(prepared.durations.empty());
    EXPECT_TRUE(log.Contains("speed must be finite and positive")) << log.Text();
  }
  OfflineLogCapture log;
  EXPECT_EQ(synth_.Prepare({1}, nullptr, nullptr, 1.0f), -1);
  EXPECT_TRUE(log.Contains("prepared synthesis output must not be null"));

  // An empty token list is valid input: Prepare succeeds with no durations, and BuildLatent turns
  // that into an empty latent of 0 frames. Callers have to recognize failure by the return value,
  // not by the empty result.
  PreparedSynthesis empty;
  ASSERT_EQ(synth_.Prepare({}, &empty, nullptr, 1.0f), 0);
  EXPECT_TRUE(empty.durations.empty());
  qvex::Tensor latent;
  int32_t frames = -1;
  ASSERT_EQ(synth_.BuildLatent(empty, &latent, &frames), 0);
  EXPECT_TRUE(latent.empty());
  EXPECT_EQ(frames, 0);
}

TEST_F(MixedVitsSynthesizerTest, NoiseZeroRepeatsTheSeededMean) {
  TinyVoiceSpec spec;
  spec.log_duration = logf(2.6f);  // 3 frames a token
  spec.config.noise_w = "0.5";
  ASSERT_EQ(Init(spec), 0);
  const size_t tokens = 4;
  PreparedSynthesis prepared;
  ASSERT_EQ(synth_.Prepare(std::vector<int32_t>(tokens, 2), &prepared, nullptr, 1.0f), 0);
  qvex::Tensor latent;
  int32_t frames = 0;
  ASSERT_EQ(synth_.BuildLatent(prepared, &latent, &frames), 0);
  ASSERT_EQ(frames, 12);
  ASSERT_EQ(latent.w, 12);
  ASSERT_EQ(latent.h, 2);

  // The tiny encoder's mean is the duration noise: pairs in memory order,
  // times noise_w; channel c of token t is element c * T + t.
  ReferenceRandom reference;
  std::vector<double> noise(2 * tokens);
  for (size_t k = 0; k < noise.size(); k += 2) {
    reference.Pair(&noise[k], &noise[k + 1]);
    noise[k] *= 0.5;
    noise[k + 1] *= 0.5;
  }
  for (int c = 0; c < 2; c++)
    for (int f = 0; f < frames; f++) {
      SCOPED_TRACE(::testing::Message() << "channel " << c << " frame " << f);
      // f / 3 is the token that owns the frame. Channel 1, frame 7 sits at latent index 1 * 12 + 7
      // = 19 and belongs to token 2, so it is compared with noise[1 * 4 + 2] = noise[6].
      EXPECT_NEAR(latent.ptr<float>()[c * frames + f], noise[c * tokens + f / 3], 1e-5);
    }
}

TEST_F(MixedVitsSynthesizerTest, LatentNoiseIsSeededAndScaled) {
  TinyVoiceSpec spec;
  spec.config.noise_scale = "0.667";
  spec.config.noise_w = "0.8";
  ASSERT_EQ(Init(spec), 0);  // 1 frame a token
  const size_t tokens = 5;
  PreparedSynthesis prepared;
  ASSERT_EQ(synth_.Prepare(std::vector<int32_t>(tokens, 2), &prepared, nullptr, 1.0f), 0);
  qvex::Tensor first, second;
  int32_t frames = 0;
  // Both latents come from the same prepared outputs. For them to be equal, BuildLatent has to
  // restart its generator at each call and leave |prepared| as it was; a generator kept between
  // calls would make repeated synthesis of one text differ.
  ASSERT_EQ(synth_.BuildLatent(prepared, &first, &frames), 0);
  ASSERT_EQ(synth_.BuildLatent(prepared, &second, &frames), 0);
  ASSERT_EQ(frames, 5);
  EXPECT_EQ(qvex::testing::Scalars(first), qvex::testing::Scalars(second));

  ReferenceRandom duration_noise;
  std::vector<double> mean(2 * tokens);
  for (size_t k = 0; k < mean.size(); k += 2) {
    duration_noise.Pair(&mean[k], &mean[k + 1]);
    mean[k] *= 0.8;
    mean[k + 1] *= 0.8;
  }
  // Frame by frame, channel by channel, one Gaussian (the cosine half) each;
  // the log scale is the mean too in this voice.
  ReferenceRandom latent_noise;
  // The loop order decides which draw belongs to which value: token 1, channel 0 takes the third
  // pair though it is stored at index 1. The generator starts from the seed again here instead of
  // going on after the duration noise.
  for (size_t t = 0; t < tokens; t++)
    for (int c = 0; c < 2; c++) {
      double z, unused;
      latent_noise.Pair(&z, &unused);
      const double m = mean[c * tokens + t];
      // The log scale is limited to [-10, 10] before exp, which bounds the factor at e^10. Means
      // here stay within 0.8 * 5.68, about 4.5, so the limit is mirrored but not reached.
      const double want = m + exp(fmin(fmax(m, -10.0), 10.0)) * z * 0.667;
      EXPECT_NEAR(first.ptr<float>()[c * frames + t], want, 1e-4) << t << " " << c;
    }
}

// synth_ is not initialized in this test: cutting frames into clauses needs only the durations and
// separators, not a voice. A separator is the index of the last token of its clause, and the
// context on each side is one whole neighbouring token.
TEST_F(MixedVitsSynthesizerTest, ClauseRangesCarryTheirContext) {
  const std::vector<int32_t> d = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  std::vector<ClauseLatentRange> ranges;
  ASSERT_EQ(synth_.BuildClauseLatentRanges(d, {3, 7}, &ranges), 0);
  ASSERT_EQ(ranges.size(), 3u);
  // Clause 0: tokens 0..3 (frames 0..10), right context token 4 (5 frames).
  // Clause 1: tokens 4..7 (frames 10..36), left token 3 (4), right token 8 (9).
  // Clause 2: tokens 8..9 (frames 36..55), left token 7 (8).
  const int32_t want[3][4] = {{0, 10, 0, 5}, {10, 36, 4, 9}, {36, 55, 8, 0}};
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ranges[i].begin_frame, want[i][0]);
    EXPECT_EQ(ranges[i].end_frame, want[i][1]);
    EXPECT_EQ(ranges[i].left_context_frames, want[i][2]);
    EXPECT_EQ(ranges[i].right_context_frames, want[i][3]);
  }
  ASSERT_EQ(synth_.BuildClauseLatentRanges(d, {}, &ranges), 0);
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(ranges[0].end_frame, 55);

  struct Bad {
    const char* name;
    std::vector<int32_t> durations;
    std::vector<size_t> separators;
    const char* message;
  };
  // Separators must rise strictly and stay below T - 1; with 10 tokens, 9 would leave nothing for
  // the last clause. In the overflow row each duration is valid alone, but 2147483647 + 1 does not
  // fit in int32_t, so the sum has to be checked too.
  const Bad bad[] = {
      {"separator T - 1", d, {3, 9}, "clause separator Token index is invalid"},
      {"repeated separator", d, {3, 3}, "clause separator Token index is invalid"},
      {"decreasing", d, {7, 3}, "clause separator Token index is invalid"},
      {"zero duration", {1, 0, 2}, {}, "clause latent duration is invalid"},
      {"no durations", {}, {}, "clause latent durations must not be empty"},
      {"frame sum overflows", {2147483647, 1}, {}, "clause latent duration is invalid"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    OfflineLogCapture log;
    ranges.assign(2, ClauseLatentRange());
    EXPECT_EQ(synth_.BuildClauseLatentRanges(b.durations, b.separators, &ranges), -1);
    EXPECT_TRUE(ranges.empty());
    EXPECT_TRUE(log.Contains(b.message)) << log.Text();
  }
}

// What the tiny flow-decoder makes of latent frames [lo, hi): TanH of the
// two rows swapped, row by row.
std::vector<double> TinyDecode(const qvex::Tensor& latent, int lo, int hi) {
  std::vector<double> out;
  // Row 1 comes out before row 0, so an output position depends on the span's length. Frames [0,
  // 5) give ten values with row 0 starting at index 5, which makes a wrong span visible in the
  // samples.
  for (int row = 1; row >= 0; row--)
    for (int f = lo; f < hi; f++)
      out.push_back(tanh(latent.ptr<float>()[row * latent.w + f]));
  return out;
}

TEST_F(MixedVitsSynthesizerTest, DecodesClauseByClauseWithContext) {
  TinyVoiceSpec spec;
  spec.config.noise_scale = "0.5";
  ASSERT_EQ(Init(spec), 0);  // 1 frame a token, hop 2
  const std::vector<int32_t> ids(10, 4);
  PreparedSynthesis prepared;
  ASSERT_EQ(synth_.Prepare(ids, &prepared, nullptr, 1.0f), 0);
  qvex::Tensor latent;
  int32_t frames = 0;
  ASSERT_EQ(synth_.BuildLatent(prepared, &latent, &frames), 0);
  // Comes after BuildLatent, which still reads the mean and log scale. The durations survive
  // because the clause ranges are built from them.
  synth_.ReleaseEncoderOutputs(&prepared);
  EXPECT_TRUE(prepared.encoder_outputs[0].empty());
  EXPECT_EQ(prepared.durations.size(), 10u);

  std::vector<ClauseLatentRange> ranges;
  ASSERT_EQ(synth_.BuildClauseLatentRanges(prepared.durations, {3, 7}, &ranges), 0);
  std::vector<float> pcm;
  int64_t decoder_us = -1;
  ASSERT_EQ(synth_.DecodeLatentRanges(latent, ranges, &pcm, &decoder_us), 0);
  ASSERT_EQ(pcm.size(), static_cast<size_t>(frames) * 2);
  EXPECT_GE(decoder_us, 0);
  // Each clause's span [b - l, e + r) is decoded alone; its own samples
  // start at (b - lo) * hop in the span's output.
  std::vector<double> want;
  // With one frame a token, the clauses [0, 4), [4, 8) and [8, 10) are decoded as spans [0, 5),
  // [3, 9) and [7, 10). Clause 1 thus skips (4 - 3) * 2 = 2 samples and keeps 8 of its span's 12;
  // the clauses together keep 8 + 8 + 4 = 20, the size of |pcm|.
  for (const ClauseLatentRange& r : ranges) {
    const int lo = std::max(0, r.begin_frame - r.left_context_frames);
    const int hi = std::min(frames, r.end_frame + r.right_context_frames);
    const std::vector<double> span = TinyDecode(latent, lo, hi);
    for (int i = 0; i < (r.end_frame - r.begin_frame) * 2; i++)
      want.push_back(span[(r.begin_frame - lo) * 2 + i]);
  }
  for (size_t i = 0; i < pcm.size(); i++)
    EXPECT_NEAR(pcm[i], want[i], 1e-6) << i;

  // One clause over the whole latent: the decoder sees the latent itself.
  ASSERT_EQ(synth_.BuildClauseLatentRanges(prepared.durations, {}, &ranges), 0);
  ASSERT_EQ(synth_.DecodeLatentRanges(latent, ranges, &pcm, nullptr), 0);
  const std::vector<double> whole = TinyDecode(latent, 0, frames);
  ASSERT_EQ(pcm.size(), whole.size());
  for (size_t i = 0; i < pcm.size(); i++)
    EXPECT_NEAR(pcm[i], whole[i], 1e-6) << i;
}

TEST_F(MixedVitsSynthesizerTest, DecodeRefusesBadRanges) {
  ASSERT_EQ(Init(TinyVoiceSpec()), 0);
  PreparedSynthesis prepared;
  ASSERT_EQ(synth_.Prepare(std::vector<int32_t>(4, 1), &prepared, nullptr, 1.0f), 0);
  qvex::Tensor latent;
  int32_t frames = 0;
  ASSERT_EQ(synth_.BuildLatent(prepared, &latent, &frames), 0);
  struct Bad {
    const char* name;
    std::vector<ClauseLatentRange> ranges;
    const char* message;
  };
  // The latent has 4 frames, one a token. Ranges that are empty or begin below 0 fail on the PCM
  // size; {0, 5} has a valid size by itself and fails only against the latent, and a negative
  // context gets that same message.
  const Bad bad[] = {
      {"no ranges", {}, "latent ranges input is invalid"},
      {"empty range", {{2, 2, 0, 0}}, "latent range PCM size cannot be represented"},
      {"negative begin", {{-1, 2, 0, 0}}, "latent range PCM size cannot be represented"},
      {"past the latent", {{0, 5, 0, 0}}, "latent range input is invalid"},
      {"negative context", {{0, 2, -1, 0}}, "latent range input is invalid"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    OfflineLogCapture log;
    std::vector<float> pcm = {1.0f};
    EXPECT_EQ(synth_.DecodeLatentRanges(latent, b.ranges, &pcm, nullptr), -1);
    EXPECT_TRUE(pcm.empty());
    EXPECT_TRUE(log.Contains(b.message)) << log.Text();
  }
}

TEST_F(MixedVitsSynthesizerTest, RefusesBrokenVoices) {
  struct Case {
    const char* name;
    TinyVoiceFault fault;
    const char* message;
  };
  // The two interface faults are found by counting inputs and outputs after loading; the other two
  // fail inside QvexExecution::Load, whose messages appear here. Those strings stop at the path
  // because the directory differs on each run.
  const Case cases[] = {
      {"encdp with 3 inputs", TinyVoiceFault::kEncdpThreeInputs,
       "unexpected encdp graph interface, inputs:3 outputs:4"},
      {"flowdec with 2 outputs", TinyVoiceFault::kFlowdecTwoOutputs,
       "unexpected flowdec graph interface, inputs:1 outputs:2"},
      {"missing flowdec weights", TinyVoiceFault::kMissingFlowdecWeights,
       "qvex load_model failed, path:"},
      {"garbage encdp params", TinyVoiceFault::kGarbageEncdpParam,
       "qvex load_param failed, path:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::ScopedTempDir dir;
    ASSERT_TRUE(dir.CreateUniqueTempDir());
    TinyVoiceSpec spec;
    spec.fault = c.fault;
    ASSERT_TRUE(test::WriteTinyVoice(dir.GetPath().value(), spec, 16000));
    VoiceModelConfig config;
    config.hop_length = 2;
    config.hidden_channels = 2;
    config.length_scale = 1.0f;
    config.noise_scale = 0.0f;
    config.noise_w = 0.0f;
    OfflineLogCapture log;
    MixedVitsSynthesizer synth;
    EXPECT_EQ(synth.Initialize(dir.GetPath().value(), config, 1, false, 16000), -1);
    EXPECT_FALSE(synth.initialized());
    EXPECT_TRUE(log.Contains(c.message)) << log.Text();
    PreparedSynthesis prepared;
    EXPECT_EQ(synth.Prepare({1}, &prepared, nullptr, 1.0f), -1);
    EXPECT_TRUE(log.Contains("mixed VITS synthesizer is not initialized"));
  }
}

TEST_F(MixedVitsSynthesizerTest, RefusesMissingMetadataAndPicksFilesByRate) {
  // No voice has been written yet, so the metadata error also shows that the config is checked
  // before the files are needed.
  VoiceModelConfig config;
  config.hop_length = 2;
  config.hidden_channels = 2;  // length_scale and the noise scales absent
  {
    OfflineLogCapture log;
    EXPECT_EQ(synth_.Initialize(Dir(), config, 1, false, 16000), -1);
    EXPECT_TRUE(log.Contains("model synthesis metadata is invalid"));
  }
  config.length_scale = 1.0f;
  config.noise_scale = 0.0f;
  config.noise_w = 0.0f;
  {
    // A 22050 Hz voice has only _22k files; asking for 16000 names them.
    ASSERT_TRUE(test::WriteTinyVoice(Dir(), TinyVoiceSpec(), 22050));
    OfflineLogCapture log;
    EXPECT_EQ(synth_.Initialize(Dir(), config, 1, false, 16000), -1);
    EXPECT_TRUE(log.Contains("encdp_16k.qvex.nuvelaparams")) << log.Text();
    EXPECT_EQ(synth_.Initialize(Dir(), config, 0, false, 22050), -1);
    EXPECT_TRUE(log.Contains("inference thread count must be positive"));
  }
  // The same object failed to initialize three times above and succeeds here, so a refusal must
  // leave no state that blocks a later try.
  EXPECT_EQ(synth_.Initialize(Dir(), config, 1, false, 22050), 0);
  EXPECT_TRUE(synth_.initialized());
  {
    OfflineLogCapture log;
    EXPECT_EQ(synth_.Initialize(Dir(), config, 1, false, 22050), -1);
    EXPECT_TRUE(log.Contains("mixed VITS model is already loaded"));
  }
  // Rate 0: plain names.
  MixedVitsSynthesizer plain;
  base::ScopedTempDir other;
  ASSERT_TRUE(other.CreateUniqueTempDir());
  ASSERT_TRUE(test::WriteTinyVoice(other.GetPath().value(), TinyVoiceSpec(), 0));
  EXPECT_EQ(plain.Initialize(other.GetPath().value(), config, 1, false, 0), 0);
}

TEST(PathAttentionTest, RefusesBadInputs) {
  const qvex::Tensor two = qvex::testing::Floats(2, 2, 2, 1, 1, {0, 1, 2, 3});
  const qvex::Tensor nan = qvex::testing::Floats(2, 2, 2, 1, 1, {0, NAN, 2, 3});
  qvex::Tensor packed;
  packed.create_1d_packed(1, 16u, 4, nullptr);
  struct Bad {
    const char* name;
    std::vector<int32_t> durations;
    const qvex::Tensor* mean;
    int64_t tokens;
    float noise;
    const char* message;
  };
  // The NaN mean passes the shape and duration checks and is caught by testing the results, which
  // is why its message speaks of the output. In the size mismatch row the durations and the token
  // count agree at 3, but the tensors are made for 2 tokens.
  const Bad bad[] = {
      {"no tokens", {}, &two, 0, 0.0f, "PathAttention dimensions must be positive"},
      {"NaN noise", {1, 1}, &two, 2, NAN, "PathAttention noise scale is invalid"},
      {"count mismatch", {1}, &two, 2, 0.0f, "PathAttention input shape mismatch"},
      {"size mismatch", {1, 1, 1}, &two, 3, 0.0f, "PathAttention input shape mismatch"},
      {"zero duration", {1, 0}, &two, 2, 0.0f, "PathAttention token duration is invalid"},
      {"packed mean", {1, 1}, &packed, 2, 0.0f, "encoder mean tensor has an unsupported packing layout"},
      {"NaN mean", {1, 1}, &nan, 2, 0.0f, "PathAttention output is not finite"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    OfflineLogCapture log;
    qvex::Tensor latent = two;
    int32_t frames = 7;
    EXPECT_EQ(PathAttention(b.durations, *b.mean, two, b.tokens, b.noise, 2, &latent, &frames), -1);
    EXPECT_TRUE(latent.empty());
    EXPECT_EQ(frames, 0);
    EXPECT_TRUE(log.Contains(b.message)) << log.Text();
  }
}

}  // namespace
}  // namespace offline
}  // namespace voxcore
