/*
 * Runs the speaker verification engine on hand-made PCM blocks and a scripted embedder, so that
 * similarity values, not real voices, decide each outcome. A test builds an engine through the
 * fixture, plays the model download by calling the observer captured at creation, queues
 * similarities, then feeds 320-sample blocks and checks the decision, the log text and what the
 * embedder was given. The fixture and the embedder share one script object, which stays reachable
 * after the engine has taken the embedder. Configuration keys live outside the fixture and are
 * reset around each test. The last test checks the vector helpers alone.
 */
#include "sdk/extensions/voiceprint_denoise/impl/speaker_verification_engine.h"

#include <math.h>
#include <stdio.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/files/file_enumerator.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "gtest/gtest.h"
#include "nuvela_base/config_center/config_center.h"
#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/logger/log_filter.h"
#include "sdk/extensions/voiceprint_denoise/test/scripted_embedder.h"

namespace nuvela {
namespace voxcore {
namespace {

using test::EmbedderScript;
using test::ScriptedEmbedder;
using MatchState = SpeakerVerificationEngine::MatchState;

// An integer in steps of 100 ms: 15 gives a window of 1500 ms.
constexpr char kWindowKey[] =
    "Nuvela.SDK.common.voiceprint.denoise.infer.window.size";
// An integer in hundredths: 55 gives a threshold of 0.55.
constexpr char kThresholdKey[] =
    "Nuvela.SDK.common.voiceprint.denoise.target.threshold";

class SpeakerVerificationEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogFilterRegistry::GetInstance()->ForgetAllSitesForTesting();
    // Reset both before and after each test, because a value set through SetConfigValue outlives
    // the engine and would change the defaults the next test counts on.
    ResetConfig(kWindowKey, kMemory);
    ResetConfig(kThresholdKey, kMemory);
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
  }
  void TearDown() override {
    ResetConfig(kWindowKey, kMemory);
    ResetConfig(kThresholdKey, kMemory);
  }

  std::shared_ptr<SpeakerVerificationEngine> Make(bool use_vad = true) {
    SpeakerVerificationEngine::Settings settings;
    // The callback runs while the engine is being created. It captures the fixture by pointer, so
    // an engine must not outlive the test that made it.
    settings.request_model = [this](std::weak_ptr<ModelFileObserver> o) {
      ++requests_;
      observer_ = o;
    };
    settings.embedder = std::make_unique<ScriptedEmbedder>(script_);
    // Read at each call, so the engine sees the current value of dumping_ and not the one at
    // creation.
    settings.dumping_enabled = [this] { return dumping_; };
    settings.dump_directory = temp_.GetPath().value();
    settings.use_vad = use_vad;
    return SpeakerVerificationEngine::Create(std::move(settings));
  }

  void ModelArrives(bool success) {
    // The lock holds the observer alive during the call. The assertion fails if the engine is
    // already gone, but it leaves only this helper, not the calling test.
    std::shared_ptr<ModelFileObserver> o = observer_.lock();
    ASSERT_NE(o, nullptr);
    // A failed download carries an empty path. The successful one uses backslashes on purpose: the
    // engine is expected to build its file names with forward slashes.
    o->OnModelFileCompleted(42, success, false,
                            base::FilePath(success ? "C:\\models\\42" : ""),
                            "1");
  }

  // Adds to the queue rather than replacing it. Each Extract takes one value, whether it serves a
  // judgement or an enrolment, and the last value then repeats.
  void Script(std::initializer_list<float> sims) {
    std::lock_guard<std::mutex> lock(script_->mutex);
    script_->similarities.insert(script_->similarities.end(), sims);
  }

  // |blocks| blocks of 320 samples of |value|; the judgements made.
  int Feed(SpeakerVerificationEngine* engine, int blocks, int16_t value = 0) {
    // At 16 kHz one block is 20 ms, so 50 blocks make one second.
    std::vector<int16_t> block(320, value);
    int judged = 0;
    for (int i = 0; i < blocks; ++i)
      judged += engine->Switch(block.data(), 320) ? 1 : 0;
    return judged;
  }

  std::shared_ptr<EmbedderScript> script_ = std::make_shared<EmbedderScript>();
  base::ScopedTempDir temp_;
  int requests_ = 0;
  // Weak, so that the fixture does not prolong the life of the observer.
  std::weak_ptr<ModelFileObserver> observer_;
  bool dumping_ = false;
};

// A configured voiceprint alone must not mute anyone: while the model is pending, and after its
// download failed, nothing is judged and the state stays at target.
TEST_F(SpeakerVerificationEngineTest, FailsOpenWithoutTheModel) {
  for (bool download_fails : {false, true}) {
    SCOPED_TRACE(download_fails);
    nuvela::test::LogCapture log;
    auto engine = Make();
    // The fixture lives through both passes of the loop, so the count goes on from 1 to 2, one
    // request per engine.
    EXPECT_EQ(requests_, download_fails ? 2 : 1);
    VoiceprintDenoiseConfig config;
    config.voiceprint_file_path = "/x/me.wav";
    engine->SetConfig(config);
    engine->StartDetection();
    if (download_fails) {
      ModelArrives(false);
      EXPECT_EQ(log.Count("Speaker diarization model download failed."), 1);
    }
    EXPECT_EQ(Feed(engine.get(), 50), 0);
    EXPECT_TRUE(engine->is_target());
  }
}

TEST_F(SpeakerVerificationEngineTest, FileVoiceprintStartsNonTargetUntilAMatch) {
  nuvela::test::LogCapture log;
  auto engine = Make();
  VoiceprintDenoiseConfig config;
  // The doubled separator leaves an empty entry, which must be skipped: two files are loaded, not
  // three.
  config.voiceprint_file_path = "/x/a.wav;;/x/b.wav";
  engine->SetConfig(config);
  ModelArrives(true);
  EXPECT_EQ(log.Count("LazyInit"), 0);  // lazily, on the worker
  engine->StartDetection();
  // Against the default threshold of 0.4, the first two values stay below and the third meets it
  // exactly, which is enough to enter.
  Script({0.3f, 0.39f, 0.4f});
  // The first block is judged (phase starts at C - 1), then every fifth.
  EXPECT_EQ(Feed(engine.get(), 1), 1);
  EXPECT_FALSE(engine->is_target());
  EXPECT_EQ(log.Count("LoadVoiceprints: loaded voiceprint from "), 2);
  EXPECT_EQ(script_->files,
            (std::vector<std::string>{"/x/a.wav", "/x/b.wav"}));
  EXPECT_EQ(log.Count("LazyInit: initializing extractor, param="
                      "C:/models/42/campplus.qvex.nuvelaparams, "
                      "bin=C:/models/42/campplus.qvex.nuvelabin"),
            1);
  // Blocks 2 to 5 pass without a judgement, and block 6 brings the second one. The third falls on
  // block 11.
  EXPECT_EQ(Feed(engine.get(), 4), 0);
  EXPECT_EQ(Feed(engine.get(), 1), 1);
  EXPECT_FALSE(engine->is_target());
  EXPECT_EQ(Feed(engine.get(), 5), 1);
  EXPECT_TRUE(engine->is_target());
  EXPECT_NEAR(engine->last_similarity(), 0.4f, 1e-5);
  // Only 11 blocks, 3520 samples, have been fed by now, yet the embedder is given the full window
  // length.
  EXPECT_EQ(script_->last_count, 16000);  // the whole 1 s window
  EXPECT_EQ(log.Count("Switch: match_state NON_TARGET->TARGET, sim=0.4000"), 1);

  // Stopping clears the voiceprints; a new start loads them again.
  engine->StopDetection();
  // A stopped engine reports target again, so a user of is_target() does not go on muting.
  EXPECT_TRUE(engine->is_target());
  engine->StartDetection();
  Feed(engine.get(), 1);
  EXPECT_EQ(log.Count("LoadVoiceprints: loaded voiceprint from "), 4);
}

TEST_F(SpeakerVerificationEngineTest, FilesThatFailKeepItMuted) {
  nuvela::test::LogCapture log;
  auto engine = Make();
  VoiceprintDenoiseConfig config;
  // The scripted embedder returns an empty embedding for a path containing "bad". Unlike a missing
  // model, a voiceprint that cannot be used leaves the speaker muted.
  config.voiceprint_file_path = "/x/bad.wav";
  engine->SetConfig(config);
  ModelArrives(true);
  engine->StartDetection();
  // With no voiceprint there is nothing to compare against, so 600 ms of audio brings no
  // judgement, and the failure is logged once rather than per block.
  EXPECT_EQ(Feed(engine.get(), 30), 0);
  EXPECT_FALSE(engine->is_target());
  EXPECT_EQ(log.Count("LoadVoiceprints: failed to extract embedding from "
                      "/x/bad.wav."),
            1);
}

TEST_F(SpeakerVerificationEngineTest, MatchStateHysteresis) {
  // (state, direction, count) after one judgement with the defaults
  // (threshold 0.4, exit 0.35, confirm 1 / 6).
  const struct {
    MatchState before;
    float sim;
    MatchState after;
  } cases[] = {
      {{false, 0, 0}, 0.4f, {true, 0, 0}},
      {{false, 0, 0}, 0.39f, {false, 0, 0}},
      {{true, 0, 0}, 0.36f, {true, 0, 0}},
      {{true, 0, 0}, 0.34f, {true, -1, 1}},
      {{true, -1, 4}, 0.2f, {true, -1, 5}},
      {{true, -1, 5}, 0.2f, {false, 0, 0}},
      {{true, -1, 5}, 0.36f, {true, 0, 0}},
      {{false, -1, 3}, 0.5f, {true, 0, 0}},
  };
  // A similarity from 0.35 up to 0.4 keeps the target state and clears a pending exit: {true, -1,
  // 5} returns to {true, 0, 0} at 0.36. At 0.2 the same state reaches its sixth low value and
  // flips. A count gathered in the other direction does not delay entry, as the last case shows.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.before.state << " " << c.before.count
                                    << " " << c.sim);
    // The two counts are the confirmations to enter and to leave; the two values after the
    // similarity are the enter and exit thresholds.
    const MatchState s = SpeakerVerificationEngine::UpdateMatchState(
        c.before, 1, 6, c.sim, 0.4f, 0.35f);
    EXPECT_EQ(s.state, c.after.state);
    EXPECT_EQ(s.direction, c.after.direction);
    EXPECT_EQ(s.count, c.after.count);
  }
  // With three confirmations to enter, two high values are not enough.
  MatchState s;
  // The function keeps no state of its own, so each result must be passed back in for the
  // confirmations to add up.
  s = SpeakerVerificationEngine::UpdateMatchState(s, 3, 6, 0.9f, 0.4f, 0.35f);
  s = SpeakerVerificationEngine::UpdateMatchState(s, 3, 6, 0.9f, 0.4f, 0.35f);
  EXPECT_FALSE(s.state);
  s = SpeakerVerificationEngine::UpdateMatchState(s, 3, 6, 0.9f, 0.4f, 0.35f);
  EXPECT_TRUE(s.state);
}

TEST_F(SpeakerVerificationEngineTest, ConfigClampsAndKeys) {
  auto engine = Make();
  const struct {
    int32_t in;
    // Enrolment lengths are held between 8000 and 20000 ms, and a value inside that range is left
    // alone.
    int32_t out;
  } clamps[] = {{5000, 8000}, {30000, 20000}, {12000, 12000}};
  for (const auto& c : clamps) {
    VoiceprintDenoiseConfig config;
    config.auto_enroll_duration_ms = c.in;
    engine->SetConfig(config);
    EXPECT_EQ(engine->GetConfig().auto_enroll_duration_ms, c.out) << c.in;
  }
  ModelArrives(true);
  VoiceprintDenoiseConfig config;
  config.voiceprint_file_path = "/x/a.wav";
  engine->SetConfig(config);
  engine->StartDetection();
  Script({0.5f});
  Feed(engine.get(), 1);  // builds the 1000 ms window
  // Set while detection runs: GetConfig() must show the new values without another SetConfig or
  // restart.
  SetConfigValue(kThresholdKey, 55, kMemory, std::nullopt);
  SetConfigValue(kWindowKey, 15, kMemory, std::nullopt);
  const VoiceprintDenoiseConfig effective = engine->GetConfig();
  EXPECT_FLOAT_EQ(effective.target_threshold, 0.55f);
  EXPECT_EQ(effective.infer_window_size_ms, 1500);
  // Entered TARGET at 0.5 before; 0.52 is above the new exit (0.5).
  Script({0.52f, 0.49f});
  // Five blocks make one judgement, which takes the 0.52. That is too low to enter at 0.55 but
  // high enough to stay.
  Feed(engine.get(), 5);
  EXPECT_TRUE(engine->is_target());
  EXPECT_EQ(script_->last_count, 16000);  // the window keeps its length
  // Values whose window overflows or passes the ring's cap are ignored.
  for (int64_t bad : {int64_t{30000000}, int64_t{3300}}) {
    // 30000000 steps of 100 ms are 3,000,000,000 ms, more than an int32_t holds; 3300 steps are
    // 330000 ms. Both fall back to the configured 1000 ms, not to the 1500 ms set before.
    SetConfigValue(kWindowKey, bad, kMemory, std::nullopt);
    EXPECT_EQ(engine->GetConfig().infer_window_size_ms, 1000) << bad;
  }
  // A window of 0 or less stops judging.
  for (int64_t none : {int64_t{0}, int64_t{-5}}) {
    SetConfigValue(kWindowKey, none, kMemory, std::nullopt);
    EXPECT_EQ(Feed(engine.get(), 10), 0) << none;
  }
}

TEST_F(SpeakerVerificationEngineTest, EnrolsTenSecondsWithoutVad) {
  nuvela::test::LogCapture log;
  auto engine = Make(/*use_vad=*/false);
  ModelArrives(true);
  engine->StartDetection();
  Script({0.9f});
  // 499 blocks are 9980 ms, one block short of the 10 s. Nothing can be judged until a voiceprint
  // exists.
  EXPECT_EQ(Feed(engine.get(), 499, 7), 0);
  EXPECT_EQ(log.Count("AutoEnroll: start, duration_ms=10000, vad=off"), 1);
  EXPECT_EQ(log.Count("AutoEnroll: voiceprint enrolled"), 0);
  Feed(engine.get(), 1, 7);
  EXPECT_EQ(log.Count("AutoEnroll: collected 10000ms valid speech, "
                      "pcm_samples=160000"),
            1);
  EXPECT_EQ(log.Count("AutoEnroll: voiceprint enrolled, total_count=1"), 1);
  EXPECT_TRUE(engine->is_target());
  // Dumping is off: no file.
  EXPECT_EQ(log.Count("AutoEnroll: dumped pcm to"), 0);
  EXPECT_FALSE(base::DirectoryExists(temp_.GetPath().Append("nuvela_debug")));
  // Judgements follow against the enrolled voiceprint.
  EXPECT_EQ(Feed(engine.get(), 5, 7), 1);
}

TEST_F(SpeakerVerificationEngineTest, EnrolmentSpeechIsWrittenWhileDumping) {
  dumping_ = true;
  nuvela::test::LogCapture log;
  auto engine = Make(/*use_vad=*/false);
  VoiceprintDenoiseConfig config;
  config.auto_enroll_duration_ms = 8000;
  engine->SetConfig(config);
  ModelArrives(true);
  engine->StartDetection();
  std::vector<int16_t> block(320);
  // Feeds 400 blocks of 20 ms, exactly the 8000 ms wanted. The samples form a ramp that depends
  // only on the running index n, as n % 20000 - 10000, so the file can be checked without keeping
  // a copy. Index 12345, for instance, holds 2345.
  for (int i = 0; i < 400; ++i) {
    for (int j = 0; j < 320; ++j)
      block[j] = static_cast<int16_t>((i * 320 + j) % 20000 - 10000);
    engine->Switch(block.data(), 320);
  }
  EXPECT_EQ(log.Count("AutoEnroll: dumped pcm to "), 1);
  base::FileEnumerator files(temp_.GetPath().Append("nuvela_debug"), false,
                             base::FileEnumerator::kFiles);
  const base::FilePath wav = files.Next();
  ASSERT_FALSE(wav.empty());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(wav.BaseName().value().rfind("voiceprint_auto_enroll_", 0), 0u);
  std::string bytes;
  ASSERT_TRUE(base::ReadFileToString(wav, &bytes));
  // The canonical 44-byte header, read by hand, then the samples as fed.
  ASSERT_EQ(bytes.size(), 44u + 128000u * 2);
  // Builds a little-endian value. Each char goes through uint8_t first, since a signed char of
  // 0x80 or more would otherwise spread its sign into the upper bytes.
  auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3])) << 24;
  };
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
  // The field is two bytes wide, and the mask drops the sample rate bytes that follow it.
  EXPECT_EQ(u32(22) & 0xffff, 1u);  // channels
  EXPECT_EQ(u32(24), 16000u);
  EXPECT_EQ(u32(34) & 0xffff, 16u);
  EXPECT_EQ(bytes.substr(36, 4), "data");
  EXPECT_EQ(u32(40), 256000u);
  for (size_t i : {size_t{0}, size_t{12345}, size_t{127999}}) {
    const int16_t sample = static_cast<int16_t>(u32(44 + 2 * i) & 0xffff);
    EXPECT_EQ(sample, static_cast<int16_t>(i % 20000 - 10000)) << i;
  }
}

TEST_F(SpeakerVerificationEngineTest, VadKeepsOnlySpeechBursts) {
  nuvela::test::LogCapture log;
  auto engine = Make(/*use_vad=*/true);
  ModelArrives(true);
  engine->StartDetection();
  // 12 s: alternating seconds of silence and of loud noise bursts.
  std::vector<int16_t> block(320);
  // A fixed seed makes the noise the same on each run, so the voice detector's result does not
  // vary.
  uint32_t seed = 1;
  for (int i = 0; i < 600; ++i) {
    // Fifty blocks are one second; the even seconds, starting with the first, are silent, which
    // leaves 6 s of noise.
    const bool loud = (i / 50) % 2 == 1;
    for (int16_t& s : block) {
      // Bits 16 to 30 give 0 to 32767; less 16384 this is -16384 to 16383, which fits a sample.
      seed = seed * 1103515245u + 12345u;
      s = loud ? static_cast<int16_t>(((seed >> 16) & 0x7fff) - 16384) : 0;
    }
    engine->Switch(block.data(), 320);
  }
  EXPECT_EQ(log.Count("AutoEnroll: start, duration_ms=10000, vad=on"), 1);
  // Half the audio is silence: 10 s of speech cannot have been collected.
  EXPECT_EQ(log.Count("AutoEnroll: voiceprint enrolled"), 0);
  // Thirty seconds of unbroken noise is three times the length needed, so the test does not depend
  // on how much of it the detector keeps.
  for (int i = 0; i < 1500; ++i) {
    for (int16_t& s : block) {
      seed = seed * 1103515245u + 12345u;
      s = static_cast<int16_t>(((seed >> 16) & 0x7fff) - 16384);
    }
    engine->Switch(block.data(), 320);
  }
  EXPECT_EQ(log.Count("AutoEnroll: voiceprint enrolled, total_count=1"), 1);
}

TEST_F(SpeakerVerificationEngineTest, ShortWindowDisablesSecondEnrolment) {
  nuvela::test::LogCapture log;
  auto engine = Make();
  VoiceprintDenoiseConfig config;
  config.voiceprint_file_path = "/x/a.wav";
  // 150 ms at 16 kHz are 2400 samples, the first figure in the expected log line.
  config.infer_window_size_ms = 150;
  engine->SetConfig(config);
  ModelArrives(true);
  engine->StartDetection();
  Script({0.8f});
  Feed(engine.get(), 1);
  EXPECT_EQ(log.Count("SecondEnroll: window too short, disabled. "
                      "infer_window_samples=2400, segment_samples=1600"),
            1);
}

TEST_F(SpeakerVerificationEngineTest, SecondVoiceprintFromConfidentSpeech) {
  nuvela::test::LogCapture log;
  auto engine = Make();
  VoiceprintDenoiseConfig config;
  config.voiceprint_file_path = "/x/a.wav";
  config.auto_enroll_duration_ms = 8000;
  engine->SetConfig(config);
  ModelArrives(true);
  engine->StartDetection();
  Script({0.8f});
  // 100 ms per judgement: 80 judgements collect 8 s.
  Feed(engine.get(), 1 + 5 * 78);
  // 391 blocks give 79 judgements, that is 7900 ms; the next five blocks add the eightieth.
  EXPECT_EQ(log.Count("SecondEnroll: voiceprint enrolled"), 0);
  Feed(engine.get(), 5);
  EXPECT_EQ(log.Count("SecondEnroll: collected 8000ms high-confidence speech, "
                      "pcm_samples=128000"),
            1);
  // The new voiceprint is built from vectors scripted at 0.8 to the file's one. The -1 stands for
  // having no earlier second voiceprint to compare with.
  EXPECT_EQ(log.Count("SecondEnroll: voiceprint enrolled, sim_to_primary="
                      "0.8000, sim_to_prev_second=-1.0000"),
            1);
}

TEST(SpeakerVectorsTest, CosineAndNormalisation) {
  EXPECT_FLOAT_EQ(SpeakerVerificationEngine::CosineSimilarity({1, 0}, {0, 1}),
                  0.0f);
  // The dot product is 50 and the lengths are 5 and 10, so scale does not matter.
  EXPECT_FLOAT_EQ(SpeakerVerificationEngine::CosineSimilarity({3, 4}, {6, 8}),
                  1.0f);
  // Vectors that cannot be compared, being of different sizes or empty, give -1, the lowest
  // similarity, and so cannot pass as a match.
  EXPECT_FLOAT_EQ(SpeakerVerificationEngine::CosineSimilarity({1}, {1, 2}),
                  -1.0f);
  EXPECT_FLOAT_EQ(SpeakerVerificationEngine::CosineSimilarity({}, {}), -1.0f);
  // A zero vector has no direction; the result is 0 rather than a division by zero.
  EXPECT_FLOAT_EQ(SpeakerVerificationEngine::CosineSimilarity({0, 0}, {1, 1}),
                  0.0f);
  const std::vector<float> n = SpeakerVerificationEngine::L2Normalize({3, 4});
  ASSERT_EQ(n.size(), 2u);
  EXPECT_FLOAT_EQ(n[0], 0.6f);
  EXPECT_FLOAT_EQ(n[1], 0.8f);
  // An empty result marks a vector that cannot be normalised, so callers must check the size
  // before indexing.
  EXPECT_TRUE(SpeakerVerificationEngine::L2Normalize({0, 0}).empty());
  EXPECT_TRUE(SpeakerVerificationEngine::L2Normalize({}).empty());
}

}  // namespace
}  // namespace voxcore
}  // namespace nuvela
