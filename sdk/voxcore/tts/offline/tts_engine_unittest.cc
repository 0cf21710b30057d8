/*
 * Runs the engine, mostly through its holder, on a tiny voice written into a temporary directory,
 * and checks PCM lengths, timings and logged error lines. The fixture writes the common resources
 * before each test; most tests then call Init, which writes a voice and initializes the holder
 * from it. Option validation and the 16-bit conversion need no voice and are called directly.
 * Expected lengths rest on fixed token durations and two samples a frame, so they change if the
 * tiny voice does. Failures are told apart by their log text, since the return value is -1 for
 * each of them.
 */
#include "sdk/voxcore/tts/offline/tts_engine.h"

#include <math.h>

#include <memory>
#include <string>
#include <vector>

#include "base/files/scoped_temp_dir.h"
#include "gtest/gtest.h"
#include "sdk/voxcore/tts/offline/internal/frontend/test/frontend_voice.h"
#include "sdk/voxcore/tts/offline/internal/inference/test/scripted_preflight.h"
#include "sdk/voxcore/tts/offline/internal/test/offline_log_capture.h"
#include "sdk/voxcore/tts/offline/test/engine_fixture.h"

namespace voxcore {
namespace offline {
namespace {

using test::OfflineLogCapture;

class TtsEngineTest : public testing::Test {
 protected:
  // Only the common resources are written here. The voice is left to each test, so that one can
  // vary its symbols or durations and another can initialize with no voice present.
  void SetUp() override {
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    ASSERT_TRUE(test::WriteCommonResources(CommonDir()));
  }

  std::string CommonDir() const { return temp_.GetPath().value() + "/common"; }
  std::string VoiceDir() const { return temp_.GetPath().value() + "/voice"; }

  // Both paths lie under this test's temporary directory. The rate must match the one the voice
  // was written with, which is why Init passes one value to both.
  TtsEngineOptions Options(int32_t rate = 16000) const {
    TtsEngineOptions o;
    o.model_dir = VoiceDir();
    o.voice_name = "aurela";
    o.frontend_resource_dir = CommonDir();
    o.model_sample_rate = rate;
    return o;
  }

  // Writes |voice| and initializes |holder_| from it.
  int32_t Init(const test::EngineVoiceSpec& voice = test::EngineVoiceSpec(),
               int32_t rate = 16000) {
    // EXPECT rather than ASSERT, because ASSERT returns void and cannot stand in a function with a
    // result. After a failed write the code still goes on to Initialize.
    EXPECT_TRUE(test::WriteEngineVoice(VoiceDir(), voice, rate));
    return holder_.Initialize(Options(rate));
  }

  base::ScopedTempDir temp_;
  TtsEngineHolder holder_;
};

TEST(ConvertToPcm16Test, ScalesRoundsAndClips) {
  struct Case {
    float sample;
    float volume;
    int16_t want;
  };
  // The scale is 32768, so 0.5 gives 16384 and -1.0 just fits as -32768, while 1.0 would give
  // 32768 and is clipped to 32767. Volume applies before the clip: 0.75 x 2 is 1.5 and clips too.
  // 0.5f / 32768 scales to exactly 0.5 and rounds away from zero to 1, whereas 0.49 falls to 0.
  const Case cases[] = {
      {0.5f, 1.0f, 16384},           {-0.5f, 1.0f, -16384},
      {0.75f, 2.0f, 32767},          {-0.75f, 2.0f, -32768},
      {1.0f, 1.0f, 32767},           {-1.0f, 1.0f, -32768},
      {0.5f / 32768, 1.0f, 1},       {-0.5f / 32768, 1.0f, -1},
      {0.49f / 32768, 1.0f, 0},      {NAN, 1.0f, 0},
      {INFINITY, 1.0f, 0},           {0.3f, 0.0f, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sample << " x " << c.volume);
    // The 7 already in the vector shows that the conversion appends: it must survive in front of
    // the new sample.
    std::vector<int16_t> pcm = {7};
    ConvertToPcm16({c.sample}, c.volume, &pcm);
    ASSERT_EQ(pcm.size(), 2u);
    EXPECT_EQ(pcm[0], 7);
    EXPECT_EQ(pcm[1], c.want);
  }
}

TEST_F(TtsEngineTest, OptionsAreValidatedInOrder) {
  struct Case {
    const char* name;
    TtsEngineOptions options;
    const char* message;
  };
  TtsEngineOptions base = Options();
  TtsEngineOptions no_dir = base, rate = base, no_common = base, no_voice = base,
                   threads = base;
  no_dir.model_dir.clear();
  rate.model_sample_rate = 44100;
  // This case breaks two rules at once. Expecting the rate message and a single error line pins
  // down that the rate is checked before the voice name and that checking stops at the first
  // failure.
  rate.voice_name.clear();
  no_common.frontend_resource_dir.clear();
  no_voice.voice_name.clear();
  threads.num_inference_threads = 0;
  const Case cases[] = {
      {"model_dir", no_dir, "model_dir must not be empty"},
      {"44100", rate, "unsupported model_sample_rate:44100"},
      {"common", no_common, "frontend_resource_dir must not be empty"},
      {"voice", no_voice, "voice_name must not be empty"},
      {"threads", threads, "num_inference_threads must be positive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OfflineLogCapture log;
    TtsEngine engine;
    EXPECT_EQ(engine.ValidateOptions(c.options), -1);
    EXPECT_TRUE(log.Contains(c.message)) << log.Text();
    EXPECT_EQ(log.ErrorCount(), 1);
  }
  TtsEngine engine;
  TtsEngineOptions zero = base;
  // Zero is accepted as a rate alongside 16000 and 22050, unlike 44100 above.
  zero.model_sample_rate = 0;
  EXPECT_EQ(engine.ValidateOptions(zero), 0);
}

TEST_F(TtsEngineTest, SynthesizesTextThroughTheTinyVoice) {
  ASSERT_EQ(Init(), 0);
  EXPECT_EQ(holder_.OutputSampleRate(), 16000);
  TtsSynthesisResult result;
  ASSERT_EQ(holder_.Synthesize("中国人，你好。hello world.", TtsSynthesisOptions(), &result), 0);
  EXPECT_EQ(result.sample_rate, 16000);
  EXPECT_EQ(result.channels, 1);
  ASSERT_FALSE(result.pcm.empty());
  // One frame a token, two samples a frame.
  EXPECT_EQ(result.pcm.size() % 2, 0u);
  EXPECT_EQ(result.timings.samples, static_cast<int64_t>(result.pcm.size()));
  EXPECT_GE(result.timings.groups, 1);
  EXPECT_GE(result.timings.total_us, result.timings.frontend_us);
  // The tiny decoder ends in TanH: every sample within full scale, and the
  // seeded noise makes them non-zero.
  int nonzero = 0;
  // Counting non-zero samples guards against output of the right length that is silent.
  for (int16_t v : result.pcm)
    nonzero += v != 0;
  EXPECT_GT(nonzero, static_cast<int>(result.pcm.size()) / 2);

  // Reproducible; volume 0 gives silence of the same length.
  TtsSynthesisResult again, silent;
  ASSERT_EQ(holder_.Synthesize("中国人，你好。hello world.", TtsSynthesisOptions(), &again), 0);
  // Both calls go to the same engine, so equality also means that no noise state carries over from
  // one call to the next.
  EXPECT_EQ(again.pcm, result.pcm);
  TtsSynthesisOptions quiet;
  quiet.volume = 0.0f;
  ASSERT_EQ(holder_.Synthesize("中国人，你好。hello world.", quiet, &silent), 0);
  EXPECT_EQ(silent.pcm, std::vector<int16_t>(result.pcm.size(), 0));
}

TEST_F(TtsEngineTest, SpeedStretchesTheAudio) {
  test::EngineVoiceSpec voice;
  voice.tiny.log_duration = logf(2.6f);  // 3 frames a token at speed 1
  ASSERT_EQ(Init(voice), 0);
  TtsSynthesisResult normal, fast;
  ASSERT_EQ(holder_.Synthesize("你好。", TtsSynthesisOptions(), &normal), 0);
  TtsSynthesisOptions two;
  two.speed = 2.0f;  // 1.3 -> 2 frames a token
  ASSERT_EQ(holder_.Synthesize("你好。", two, &fast), 0);
  ASSERT_FALSE(normal.pcm.empty());
  // With n tokens, normal speed gives 3n frames or 6n samples, and double speed 2n frames or 4n
  // samples. The 2:3 ratio is compared by cross-multiplying, 4n x 3 = 6n x 2, which avoids integer
  // division.
  EXPECT_EQ(fast.pcm.size() * 3, normal.pcm.size() * 2);
}

TEST_F(TtsEngineTest, TextFailures) {
  ASSERT_EQ(Init(), 0);
  struct Case {
    const char* name;
    std::string text;
    float volume;
    const char* message;
  };
  const Case cases[] = {
      {"empty", "", 1.0f, "text must not be empty"},
      {"invalid UTF-8", "ab\xff", 1.0f, "input text is not valid UTF-8"},
      // The normalisers keep white space, so it reaches the segmenter.
      {"whitespace", " \n\t ", 1.0f, "text produced no synthesis segments"},
      {"negative volume", "你好", -1.0f, "volume must be a finite non-negative value"},
      {"NaN volume", "你好", NAN, "volume must be a finite non-negative value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OfflineLogCapture log;
    TtsSynthesisOptions options;
    options.volume = c.volume;
    TtsSynthesisResult result;
    // Stale samples are put in first, so the empty vector checked below proves that the holder
    // resets the result even when synthesis fails.
    result.pcm = {1, 2};
    EXPECT_EQ(holder_.Synthesize(c.text, options, &result), -1);
    EXPECT_TRUE(result.pcm.empty());
    EXPECT_EQ(result.sample_rate, 0);
    EXPECT_TRUE(log.Contains(c.message)) << log.Text();
  }
}

// Punctuation alone is a success with empty PCM, unlike white space, which fails with -1. The
// group is skipped before it is counted, hence zero groups.
TEST_F(TtsEngineTest, PunctuationOnlyGivesNoSamples) {
  ASSERT_EQ(Init(), 0);
  for (const char* text : {"。，！", "...", "、"}) {
    SCOPED_TRACE(text);
    OfflineLogCapture log;
    TtsSynthesisResult result;
    ASSERT_EQ(holder_.Synthesize(text, TtsSynthesisOptions(), &result), 0) << log.Text();
    EXPECT_TRUE(result.pcm.empty());
    EXPECT_EQ(result.timings.groups, 0);
    EXPECT_EQ(result.timings.samples, 0);
    EXPECT_TRUE(log.Contains("skip group without pronounceable Token"));
  }
}

TEST_F(TtsEngineTest, VoiceWithoutASibilantSkipsTheF0Repair) {
  test::EngineVoiceSpec voice;
  voice.tiny.config.symbols = test::Without(test::EngineVoiceSymbols(), {"zh"});
  // The capture opens before Init because the missing phoneme is reported while the voice loads,
  // not at synthesis.
  OfflineLogCapture log;
  ASSERT_EQ(Init(voice), 0) << log.Text();
  EXPECT_TRUE(log.Contains("Model has no F0 denoise target phoneme token: zh; "
                           "phoneme-gated F0 postprocess will be bypassed"))
      << log.Text();
  TtsSynthesisResult result;
  ASSERT_EQ(holder_.Synthesize("你好。", TtsSynthesisOptions(), &result), 0);
  EXPECT_FALSE(result.pcm.empty());
}

TEST_F(TtsEngineTest, VoiceWithoutACommaCannotSpeak) {
  // The pause repair's settings need the comma's id (its own tests cover
  // the check); the front end already needs it for the leading comma of
  // every group, so such a voice fails every group.
  test::EngineVoiceSpec voice;
  voice.tiny.config.symbols = test::Without(test::EngineVoiceSymbols(), {"，"});
  // Initialization succeeds without the comma; the error comes only when a group is prepared.
  ASSERT_EQ(Init(voice), 0);
  OfflineLogCapture log;
  TtsSynthesisResult result;
  EXPECT_EQ(holder_.Synthesize("你好。", TtsSynthesisOptions(), &result), -1);
  EXPECT_TRUE(result.pcm.empty());
  EXPECT_TRUE(log.Contains("model has no token ID for leading Chinese comma")) << log.Text();
}

TEST_F(TtsEngineTest, InitializationFailures) {
  {
    OfflineLogCapture log;
    // A failed attempt leaves the holder without an engine, so the same holder can be tried again,
    // as the steps below do.
    EXPECT_EQ(holder_.Initialize(Options()), -1);  // no voice yet
    EXPECT_TRUE(log.Contains("failed to load model configuration")) << log.Text();
    EXPECT_FALSE(holder_.HasEngine());
  }
  test::EngineVoiceSpec voice;
  ASSERT_TRUE(test::WriteEngineVoice(VoiceDir(), voice, 16000));
  {
    OfflineLogCapture log;
    TtsEngineOptions other = Options();
    other.voice_name = "tovaleon";
    EXPECT_EQ(holder_.Initialize(other), -1);
    EXPECT_TRUE(log.Contains("voice name is not supported by model, voice_name:tovaleon"));
  }
  {
    OfflineLogCapture log;
    TtsEngineOptions no_common = Options();
    // The voice directory exists and the voice itself is valid here, so the failure can come only
    // from the common resources.
    no_common.frontend_resource_dir = VoiceDir();
    EXPECT_EQ(holder_.Initialize(no_common), -1);
    EXPECT_TRUE(log.Contains("failed to load common resources"));
  }
  {
    OfflineLogCapture log;
    TtsSynthesisResult result;
    EXPECT_EQ(holder_.Synthesize("你好", TtsSynthesisOptions(), &result), -1);
    EXPECT_TRUE(log.Contains("Synthesize failed: TTS engine is not initialized"));
    EXPECT_EQ(holder_.OutputSampleRate(), 0);
  }
  // The same holder succeeds after three failed attempts.
  ASSERT_EQ(holder_.Initialize(Options()), 0);
  OfflineLogCapture log;
  EXPECT_EQ(holder_.Initialize(Options()), -1);
  EXPECT_TRUE(log.Contains("Initialize failed: TTS engine is already initialized"));
  TtsSynthesisResult result;
  // The refused second Initialize must leave the first engine working.
  EXPECT_EQ(holder_.Synthesize("你好。", TtsSynthesisOptions(), &result), 0);
  EXPECT_EQ(holder_.Synthesize("你好。", TtsSynthesisOptions(), nullptr), -1);
  EXPECT_TRUE(log.Contains("Synthesize failed: synthesis result must not be null"));
}

TEST_F(TtsEngineTest, RepairedPausesAreBlendedAway) {
  // The scripted predictor makes every in-word tone + PAD of 中国人 20 frames
  // long; the repair inserts a comma that the blend removes again.
  auto scripted = std::make_unique<test::ScriptedPreflight>();
  // The raw pointer is taken before ownership moves to the holder. It stays usable because the
  // synthesizer lives on inside the holder's engine, and the test reads its recorded calls
  // afterwards.
  test::ScriptedPreflight* synth = scripted.get();
  synth->script = [](const std::vector<int32_t>& ids)
      -> std::optional<std::vector<int32_t>> {
    // Ten frames for each id make a tone and its PAD 20 frames together, enough to trigger the
    // repair.
    return std::vector<int32_t>(ids.size(), 10);
  };
  // This has to come before Init, since the engine takes the injected synthesizer when it is made.
  holder_.SetSynthesizerForTesting(std::move(scripted));
  ASSERT_EQ(Init(), 0);
  TtsSynthesisResult result;
  OfflineLogCapture log;
  ASSERT_EQ(holder_.Synthesize("你中国人。", TtsSynthesisOptions(), &result), 0) << log.Text();
  ASSERT_GE(synth->calls.size(), 1u);
  const size_t first = synth->calls[0].size();
  // Each token lasts 10 frames of 2 samples. The repair adds two tokens,
  // shortens the syllable end and PAD before the comma to ceil(10 x 0.7) = 7
  // frames each, and the blend removes the comma (10 frames) and 7 frames of
  // its shorter neighbour: (first + 2) * 10 - 6 - 17 frames.
  ASSERT_EQ(synth->calls.size(), 2u) << log.Text();
  EXPECT_EQ(synth->calls[1].size(), first + 2);
  // As an example, 12 ids at first become 14 after the repair, 140 frames. Shortening two tokens
  // from 10 to 7 takes 6 and the blend takes 17, leaving 117 frames or 234 samples.
  EXPECT_EQ(result.pcm.size(), ((first + 2) * 10 - 6 - 17) * 2);
}

}  // namespace
}  // namespace offline
}  // namespace voxcore
