/*
 * Checks the wrapper's own logic against a fake library that records each request and lets a test
 * script the status, delay and failures it reports. A test sets levels, models or creators, runs
 * frames if needed, then compares the recorded requests, the collected log lines and the
 * observer's events with hand-worked values. The fake and the test clock are shared by the whole
 * process, so the fixture resets them before each test. Some state, such as the last delay and
 * gain, outlives a wrapper by design, and tests that change it must allow for that.
 */
#include "vek_wrapper/vek_wrapper.h"

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/common/vek_log.h"
#include "vek_wrapper/test/fake_audio_enhance.h"
#include "vek_wrapper/test/wrapper_test_support.h"

namespace {

using WrapperPtr = std::unique_ptr<VekWrapper, decltype(&VekWrapper::Destroy)>;

// Linear filter type 1, no network factory, and a clock that moves just when a test changes
// g_test_clock_ms. Destroy is the deleter, so reset() runs the wrapper's full teardown.
WrapperPtr NewWrapper(bool use_32k = false) {
  return WrapperPtr(VekWrapper::Create(use_32k, 1, false, nullptr, &TestClock),
                    &VekWrapper::Destroy);
}

// SetUp clears the shared fake, so request counts in a test start from zero. The collector lives
// as long as the fixture and therefore also sees lines logged while a wrapper is created or
// destroyed.
class VekWrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeAudioEnhance::Get().Clear();
    g_test_clock_ms = 0;
  }
  FakeAudioEnhance& fake() { return FakeAudioEnhance::Get(); }
  // Runs |n| frames of 16 kHz mono.
  void Frames(VekWrapper* w, int n) {
    // 320 zero samples are 20 ms at 16 kHz, so 50 calls stand for one second. The content does not
    // matter, as the results come from the fake's snapshot.
    int16_t pcm[320] = {};
    for (int i = 0; i < n; ++i)
      w->Process(pcm, 16000, 1, 320, true);
  }
  CallbackLines lines_;
};

// The requests are checked by position: the log delegate first and without a handle, then the
// starting delay, then voice detection. The fake shows a null path as "<null>", which keeps it
// apart from an empty one.
TEST_F(VekWrapperTest, CreationNamesTheWrapperAndStartsFromTheLastDelay) {
  WrapperPtr w = NewWrapper();
  const std::vector<FakeRequest> r = fake().Config();
  ASSERT_EQ(3u, r.size());
  EXPECT_EQ(kVekRequestLogDelegate, r[0].request);
  EXPECT_FALSE(r[0].with_handle);
  EXPECT_EQ(&VekWrapper::OnLibraryLog, r[0].log.log_delegate);
  EXPECT_EQ(w.get(), r[0].log.user_data);
  EXPECT_EQ(kVekRequestDelay, r[1].request);
  EXPECT_EQ(-1.0f, r[1].delay.delay_confidence);
  EXPECT_EQ(kVekRequestAiVad, r[2].request);
  EXPECT_EQ(0, r[2].vad.mode);
  EXPECT_EQ("<null>", r[2].model);
  EXPECT_EQ(1u, lines_.Count("create vek processor: "));
  EXPECT_EQ(1u, lines_.Count("use 32k: 0, filter type: 1, use low power delay estimation: 0"));
}

// Create still returns an object when the library gives no handle, so callers get a usable
// pointer. Every setter and frame call after that must leave the library alone, even with valid
// levels and a model.
TEST_F(VekWrapperTest, WithoutALibraryHandleEverythingIsInert) {
  fake().fail_create = true;
  WrapperPtr w = NewWrapper();
  ASSERT_TRUE(w);
  EXPECT_EQ(1u, lines_.Count("create vek processor failed."));
  fake().requests.clear();
  w->SetAecLevel(60);
  w->SetAnsLevel(40);
  w->SetAgcLevel(100);
  w->SetModelInfo(12, "m", "p");
  w->SetAinsDf2MeetingCreator([](NetFactory) -> AinsFilter* { return nullptr; });
  Frames(w.get(), 3);
  w->PushFarend(nullptr, 16000, 1, 320);
  w->ResetAecAnsState(1);
  EXPECT_TRUE(fake().requests.empty());
  EXPECT_EQ(0, fake().processes);
  EXPECT_EQ(0, fake().resets);
}

// A setter compares with the stored value and sends nothing when it is unchanged, so repeating the
// defaults costs no request. The same holds later on: level 60 set twice gives one request.
TEST_F(VekWrapperTest, InitialValuesSendNothing) {
  WrapperPtr w = NewWrapper();
  fake().requests.clear();
  w->SetAecLevel(0);
  w->SetAgcLevel(0);
  w->SetAecSoundcardMode(-1);
  w->SetAdaptiveAnsMode(-1);
  w->SetAecBeginningMute(true);
  w->SetAinsWeakSuppress(false);
  // The threshold is compared with a tolerance; a difference of 5e-7 counts as no change.
  w->SetFarFieldThreshold(-1.0f + 5e-7f);
  w->SetAgcMode(0);
  EXPECT_TRUE(fake().requests.empty());
  w->SetAecLevel(60);
  w->SetAecLevel(60);
  EXPECT_EQ(1u, fake().Of(kVekRequestAec).size());
}

TEST_F(VekWrapperTest, EchoLevelsBecomeNlpLevels) {
  const struct {
    // Levels 40, 60, 80 and 100 have an nlp code. A level off that list, such as 50, keeps echo
    // control on with code -1, while 0 switches it off. Neighbouring rows must differ, or the
    // setter would send no request to check.
    int32_t level, enable, nlp;
  } kCases[] = {{40, 1, 0}, {60, 1, 1}, {80, 1, 1}, {100, 1, 2}, {50, 1, -1}, {0, 0, -1}};
  WrapperPtr w = NewWrapper();
  w->SetAecLevel(1);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.level);
    fake().requests.clear();
    w->SetAecLevel(c.level);
    ASSERT_EQ(1u, fake().Of(kVekRequestAec).size());
    const VekAecConfig a = fake().Of(kVekRequestAec)[0].aec;
    EXPECT_EQ(c.enable, a.aec_enable);
    EXPECT_EQ(c.nlp, a.aec_nlp_level);
    EXPECT_EQ(-1, a.soundcard_mode);
    EXPECT_EQ(1, a.exact_compensation);
    EXPECT_EQ(1, a.convergence_mute_enable);
    EXPECT_EQ(0, a.comfort_noise);
    EXPECT_EQ(2, a.aiec_version);
    EXPECT_STREQ("", a.model_path);
  }
}

// The requested level 120 is remembered while the classic level 60 is applied. Giving a fitting
// model later is therefore enough to move to nlp level 3, without setting the level again.
TEST_F(VekWrapperTest, AiEchoNeedsAFittingModelAndBothFiles) {
  WrapperPtr w = NewWrapper();
  w->SetAecLevel(120);
  EXPECT_EQ(1u, lines_.Count("AIEC model id -1 is invalid for aec_level 120AI, downgrade to 60"));
  EXPECT_EQ(1, fake().applied_aec.aec_nlp_level);
  EXPECT_EQ(1u, lines_.Count("Set aec level: 60, nlp level: 1"));

  fake().requests.clear();
  w->SetModelInfo(6, "/m/aec.bin", "/m/aec.param");
  ASSERT_EQ(1u, fake().Of(kVekRequestAec).size());
  FakeRequest r = fake().Of(kVekRequestAec)[0];
  EXPECT_EQ(3, r.aec.aec_nlp_level);
  EXPECT_EQ(3, r.aec.aiec_version);
  EXPECT_EQ("/m/aec.bin", r.model);
  EXPECT_EQ("/m/aec.param", r.proto);
  EXPECT_EQ(1u, lines_.Count(
      "Set aec level: 120, nlp level: 3, soundcard mode: -1, enable aec beginning mute: 1, "
      "proto_file_path: /m/aec.param, model_file_path: /m/aec.bin, aiec_version: 3"));

  const struct {
    int32_t id, version;
  } kVersions[] = {{3, 0}, {5, 2}, {6, 3}, {7, 4}, {10, 5}, {11, 6}, {15, 7}, {16, 8}};
  for (const auto& v : kVersions) {
    SCOPED_TRACE(v.id);
    // Null leaves the stored path as it is, even under a new id, so both files from the first call
    // still count and the level stays 3 while the version follows the id.
    w->SetModelInfo(v.id, nullptr, nullptr);
    EXPECT_EQ(v.version, fake().applied_aec.aiec_version);
    EXPECT_EQ(3, fake().applied_aec.aec_nlp_level);
  }
  // One file missing: the classic level, with the record's paths kept.
  w->SetModelInfo(3, "", nullptr);
  // The empty string did replace the model path, so one of the two files is gone and level 120
  // falls to 60, which is nlp level 1. The version still follows id 3.
  EXPECT_EQ(1, fake().applied_aec.aec_nlp_level);
  EXPECT_EQ(0, fake().applied_aec.aiec_version);
}

TEST_F(VekWrapperTest, NoiseLevelsBecomeCodes) {
  WrapperPtr w = NewWrapper();
  const struct {
    int32_t level, code;
  } kClassic[] = {{10, 1}, {20, 1}, {40, 2}, {60, 2}, {80, 3}, {100, 3}, {30, -1}, {0, -1}};
  for (const auto& c : kClassic) {
    SCOPED_TRACE(c.level);
    // Moves to a different level first, since setting the current one sends nothing: 10 before the
    // case 0, and 0 before the others.
    w->SetAnsLevel(c.level == 0 ? 10 : 0);
    w->SetAnsLevel(c.level);
    EXPECT_EQ(c.code, fake().applied_ans.ans_level);
    EXPECT_EQ(-1.0f, fake().applied_ans.ains_farfield_threshold);
  }
  // No noise model is set yet, so 120 falls back to 80, which is code 3.
  w->SetAnsLevel(120);
  EXPECT_EQ(1u, lines_.Count("AINS model id -1 is invalid for ans_level 120AI, downgrade to 80"));
  EXPECT_EQ(3, fake().applied_ans.ans_level);

  const struct {
    int32_t id, code;
  } kAi[] = {{12, 8}, {9, 7}, {2, 6}, {0, 5}, {1, 5}};
  // Set before the AI cases to show that the threshold travels with the AI noise requests.
  w->SetFarFieldThreshold(0.5f);
  for (const auto& c : kAi) {
    SCOPED_TRACE(c.id);
    w->SetModelInfo(c.id, "ns.bin", "ns.param");
    EXPECT_EQ(c.code, fake().applied_ans.ans_level);
    EXPECT_EQ(0.5f, fake().applied_ans.ains_farfield_threshold);
    EXPECT_STREQ("ns.bin", fake().applied_ans.model_path);
  }
  // Both files empty: classic; either one given: AI.
  w->SetModelInfo(12, "", "");
  EXPECT_EQ(3, fake().applied_ans.ans_level);
  w->SetModelInfo(12, nullptr, "only.param");
  // One file is enough here, whereas AI echo control needs both.
  EXPECT_EQ(8, fake().applied_ans.ans_level);
  // The model path prints as empty because the null in the last call kept the empty string of the
  // call before it.
  EXPECT_EQ(1u, lines_.Count(
      "Set ans level: 120, adaptive ans mode: -1, proto_file_path: only.param, "
      "model_file_path: , far field threshold: 0.500000, weak suppress: 0"));
}

TEST_F(VekWrapperTest, GainLevelsBecomeCodesAndTheThresholdIgnoresTinyChanges) {
  WrapperPtr w = NewWrapper();
  const struct {
    int32_t level, code;
  } kCases[] = {{50, 0}, {100, 1}, {120, 2}, {0, -1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.level);
    w->SetAgcLevel(c.level);
    EXPECT_EQ(c.code, fake().applied_agc.agc_level);
    EXPECT_EQ(0, fake().applied_agc.mode);
  }
  // The mode is sent at once although the last case has left the gain level at 0.
  w->SetAgcMode(2);
  EXPECT_EQ(2, fake().applied_agc.mode);
  fake().requests.clear();
  w->SetFarFieldThreshold(0.3f);
  w->SetFarFieldThreshold(0.3f + 5e-7f);
  // The threshold travels in the noise request. 0.3 sends one, and the second value is within the
  // tolerance and sends none.
  EXPECT_EQ(1u, fake().Of(kVekRequestAns).size());
}

TEST_F(VekWrapperTest, CreatorsFillTheirPairAndAlwaysSendTheObjects) {
  // Static, because the creator is a plain function pointer: its lambda may not capture, so a
  // local counter would be out of reach.
  static int made = 0;
  struct Aiec : AiecFilter {
    void Reset() override {}
    int32_t Process(const VekComplexBuffer&, const VekComplexBuffer&, const VekComplexBuffer&,
                    const VekComplexBuffer&, int32_t, float*, float*) override { return 0; }
    int32_t SetEnable(int32_t) override { return 0; }
    int32_t GetEnable() override { return 0; }
    int32_t SetModelFilePath(const char*, const char*) override { return 0; }
    void SetVariantFlag(int32_t) override {}
  };
  auto creator = [](NetFactory) -> AiecFilter* { ++made; return new Aiec; };
  const struct {
    int32_t id;
    // Several ids share a pair: 5 and 7 use pair 3, 15 and 16 use pair 7. An id without a pair
    // makes no object, yet both requests still go out.
    int pair;  // 1-based; 0: none
  } kCases[] = {{3, 2}, {5, 3}, {7, 3}, {6, 4}, {10, 5}, {11, 6}, {15, 7}, {16, 7}, {4, 0}, {12, 0}};
  WrapperPtr w = NewWrapper();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id);
    made = 0;
    fake().requests.clear();
    // The wrapper is reused across the cases, so the checks below also show that a request carries
    // just the new pair and not those of earlier calls.
    w->SetAiecFilterCreator(c.id, creator);
    const std::vector<FakeRequest> r = fake().Config();
    ASSERT_EQ(2u, r.size());
    EXPECT_EQ(kVekRequestAiFilters, r[0].request);
    EXPECT_EQ(kVekRequestAec, r[1].request);
    EXPECT_EQ(c.pair ? 2 : 0, made);
    // The order here defines the pair numbers used in the table, so it must not be changed alone.
    AiecFilter* const* pairs[7] = {r[0].objects.aiec_60m_amdf, r[0].objects.aiec_95m_amdf,
                                   r[0].objects.aiec_95m_mdf, r[0].objects.aiec_105m_mdf,
                                   r[0].objects.aiec_80m_smdf, r[0].objects.aiec_v6,
                                   r[0].objects.aiec_v7};
    for (int p = 1; p <= 7; ++p) {
      EXPECT_EQ(p == c.pair, pairs[p - 1][0] != nullptr) << "pair " << p;
      EXPECT_EQ(p == c.pair, pairs[p - 1][1] != nullptr) << "pair " << p;
      if (p == c.pair)
        EXPECT_NE(pairs[p - 1][0], pairs[p - 1][1]) << "one object per core";
    }
  }
  w.reset();
  // The wrapper hands the filters over and does not delete them; deleting them there as well would
  // free each one twice.
  EXPECT_EQ(0, fake().live_filters) << "the library owns what it was given";

  w = NewWrapper();
  fake().requests.clear();
  // A null creator is ignored instead of sending empty pairs.
  w->SetAiecFilterCreator(3, nullptr);
  EXPECT_TRUE(fake().Of(kVekRequestAiFilters).empty());
}

TEST_F(VekWrapperTest, NoiseCreatorsFillPairsEightToEleven) {
  WrapperPtr w = NewWrapper();
  w->SetModelInfo(9, "m", "p");
  // An inert stub: the test looks at which slot the objects land in, not at what they do.
  struct Ains : AinsFilter {
    void Reset() override {}
    void lowband_process(int16_t*, int32_t, int32_t) override {}
    void Process32khz(int16_t*, int32_t) override {}
    void SetEnable(int32_t) override {}
    int32_t GetEnable() override { return 0; }
    int32_t SetModelFilePath(const char*, const char*) override { return 0; }
    void SetFarFieldThreshold(float) override {}
    void SetNoiseLevel(float) override {}
    int32_t SetAdaptiveMode(int32_t) override { return -1; }
    int32_t GetAdaptiveMode(int32_t*) override { return -1; }
    int32_t GetBufferedFrameCount() override { return 0; }
  };
  w->SetAinsDf2AsrFriendlyCreator([](NetFactory) -> AinsFilter* { return new Ains; });
  const std::vector<FakeRequest> r = fake().Of(kVekRequestAiFilters);
  ASSERT_EQ(1u, r.size());
  EXPECT_NE(nullptr, r[0].objects.ains_level7[0]);
  EXPECT_NE(nullptr, r[0].objects.ains_level7[1]);
  EXPECT_EQ(nullptr, r[0].objects.ains_level8[0]);
  // The noise request comes after the filters, so the level is applied once the library holds
  // them.
  EXPECT_EQ(kVekRequestAns, fake().Config().back().request);
}

// Music detection and keywords wait for different things. A music mode set before the model is
// kept and sent when model 8 arrives; a keyword model given while keywords are off is kept and
// sent when the mode is set.
TEST_F(VekWrapperTest, MusicAndKeywordRequestsNeedTheirModel) {
  WrapperPtr w = NewWrapper();
  w->SetMusicDetectMode(0);
  EXPECT_TRUE(fake().Of(kVekRequestMusicDetect).empty()) << "no music model yet";
  w->SetModelInfo(8, "music.bin", "music.param");
  ASSERT_EQ(1u, fake().Of(kVekRequestMusicDetect).size());
  EXPECT_EQ("music.bin", fake().Of(kVekRequestMusicDetect)[0].model);
  w->SetMusicDetectMode(2);
  ASSERT_EQ(2u, fake().Of(kVekRequestMusicDetect).size());
  EXPECT_EQ(2, fake().Of(kVekRequestMusicDetect)[1].music.asd_mode);
  // A mode change alone passes a null path, as the model went out with the first request.
  EXPECT_EQ("<null>", fake().Of(kVekRequestMusicDetect)[1].model);

  w->SetModelInfo(13, "kws.bin", "kws.param");
  EXPECT_TRUE(fake().Of(kVekRequestKws).empty()) << "keywords are off";
  w->SetKwsMode(0);
  ASSERT_EQ(1u, fake().Of(kVekRequestKws).size());
  EXPECT_EQ("kws.param", fake().Of(kVekRequestKws)[0].proto);
  w->SetKwsMode(-1);
  ASSERT_EQ(2u, fake().Of(kVekRequestKws).size());
  EXPECT_EQ(-1, fake().Of(kVekRequestKws)[1].kws.kws_mode);
  // Switching keywords off sends an empty path in place of the stored one.
  EXPECT_EQ("", fake().Of(kVekRequestKws)[1].model);
}

TEST_F(VekWrapperTest, PathsAreCutAndAlwaysTerminated) {
  WrapperPtr w = NewWrapper();
  // Level 120 comes first, so that giving the model leads to an echo request whose path can be
  // read.
  w->SetAecLevel(120);
  const std::string long_path(4096, 'x');
  w->SetModelInfo(6, long_path.c_str(), "p");
  // 2047 characters plus the terminator fill 2048 bytes; the rest of the 4096 is dropped without
  // an error.
  EXPECT_EQ(std::string(2047, 'x'), fake().Of(kVekRequestAec).back().model);
}

// While an AI level is active the wrapper holds back inference failure lines, since it handles
// them itself by falling back. Without an AI level they pass through, and so do other codes such
// as a failed model load.
TEST_F(VekWrapperTest, LibraryLinesAndInferenceErrors) {
  WrapperPtr w = NewWrapper();
  VEK_LOG(kVekLogInferenceFailed, "aiec inference failed");
  EXPECT_EQ(1u, lines_.Count("aiec inference failed")) << "no AI level: passed on";
  w->SetModelInfo(12, "m", "p");
  w->SetAnsLevel(120);
  VEK_LOG(kVekLogInferenceFailed, "ains inference failed");
  EXPECT_EQ(0u, lines_.Count("ains inference failed")) << "not passed on";
  VEK_LOG(kVekLogModelLoadFailed, "load failed");
  EXPECT_EQ(1u, lines_.Count("load failed"));
  for (const auto& line : CallbackLines::Lines())
    if (line.second == "load failed") EXPECT_EQ(11, line.first);
}

// The library must not name a wrapper that is gone, but its lines (the
// release of the handle among them) keep reaching the callback: no line is
// left to the library's own default sink.
TEST_F(VekWrapperTest, DestroyingTheNamedWrapperUnnamesTheDelegate) {
  // Each new wrapper names itself to the library's delegate, so after these two lines the second
  // is the named one. Destroying the first must not disturb that.
  WrapperPtr first = NewWrapper();
  WrapperPtr second = NewWrapper();
  fake().requests.clear();
  first.reset();
  EXPECT_TRUE(fake().Of(kVekRequestLogDelegate).empty()) << "the first is not named";
  second.reset();
  ASSERT_EQ(1u, fake().Of(kVekRequestLogDelegate).size());
  EXPECT_EQ(&VekWrapper::OnLibraryLog,
            fake().Of(kVekRequestLogDelegate)[0].log.log_delegate);
  // The function stays and just the user data becomes null, so OnLibraryLog has to cope with
  // having no wrapper.
  EXPECT_EQ(nullptr, fake().Of(kVekRequestLogDelegate)[0].log.user_data);
  // A failure line is said once until the configuration changes: each run
  // of the test has its own, which a repeated run has not said yet.
  static int run = 0;
  const std::string failed =
      "unnamed inference failed " + std::to_string(++run);
  // Capturing both streams proves that the lines did not go to a default sink as well as to the
  // callback.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  VEK_LOG(kVekLogDiagnostic, "after the last wrapper");
  VEK_LOG(kVekLogInferenceFailed, "%s", failed.c_str());
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_EQ(1u, lines_.Count("after the last wrapper"));
  EXPECT_EQ(1u, lines_.Count(failed));
}

TEST_F(VekWrapperTest, AnInstalledCallbackIsNotReplacedByAnotherIfNone) {
  // The fixture's collector is installed; a wrapper routes the library's
  // lines to it, whichever test ran before.
  WrapperPtr w = NewWrapper();
  // The return value tells the caller that its function was not installed. Had it been, the line
  // below would vanish into the empty lambda.
  EXPECT_FALSE(VekWrapper::SetLogCallbackIfNone([](void*, int32_t, const char*) {}));
  VEK_LOG(kVekLogDiagnostic, "still collected");
  EXPECT_EQ(1u, lines_.Count("still collected"));
}

TEST_F(VekWrapperTest, TheGainOutlivesTheWrapper) {
  WrapperPtr w = NewWrapper();
  // No frame runs after this, so the gain is read from the snapshot while the wrapper is being
  // destroyed, then kept for the next wrapper in the process.
  fake().snapshot.agc_gain_db = 7.5f;
  w.reset();
  w = NewWrapper();
  w->SetAgcLevel(100);
  EXPECT_EQ(7.5f, fake().applied_agc.gain);
  EXPECT_EQ(1u, lines_.Count("Set agc level: 100, agc mode: 0, agc gain: 7.500000"));
  // Destroying a wrapper with gain 0 puts the kept value back, so later tests do not start from
  // 7.5.
  fake().snapshot.agc_gain_db = 0.0f;
  w.reset();
}

TEST_F(VekWrapperTest, FramesRunOnlyWithSomethingOn) {
  WrapperPtr w = NewWrapper();
  w->SetMusicDetectMode(0);
  Frames(w.get(), 2);
  EXPECT_EQ(0, fake().processes) << "music detection alone runs nothing";
  int16_t pcm[320] = {};
  w->SetAnsLevel(40);
  w->Process(nullptr, 16000, 1, 320, true);
  // A null buffer or a length of 0 is turned away before the library is touched; the count of two
  // core requests below shows that not even the core was selected.
  w->Process(pcm, 16000, 1, 0, true);
  EXPECT_EQ(0, fake().processes);
  w->Process(pcm, 16000, 1, 320, true);
  w->Process(pcm, 16000, 1, 320, false);
  EXPECT_EQ(2, fake().processes);
  const std::vector<FakeRequest> cores = fake().Of(kVekRequestAiChannel);
  ASSERT_EQ(2u, cores.size());
  // The last argument of Process picks the core: true is core 0, false is core 1. It is sent again
  // with each frame.
  EXPECT_EQ(0, cores[0].channel.ai_channel);
  EXPECT_EQ(1, cores[1].channel.ai_channel);

  w->PushFarend(pcm, 16000, 1, 320);
  EXPECT_EQ(0, fake().farends) << "echo control is off";
  w->SetAecLevel(60);
  w->PushFarend(pcm, 16000, 1, 320);
  EXPECT_EQ(1, fake().farends);
  w->ResetAecAnsState(1);
  EXPECT_EQ(1, fake().last_reset_flag);
}

TEST_F(VekWrapperTest, ConfidentDelaysAreKeptForEveryWrapper) {
  WrapperPtr w = NewWrapper();
  w->SetAecLevel(60);
  // A confidence of 0.1 is just enough: 120 ms is kept, while 80 ms at 0.09 is ignored. The kept
  // value belongs to the process, so the next wrapper starts from 120 and sends it to the library.
  fake().delay = {120.0f, 0.1f};
  Frames(w.get(), 1);
  EXPECT_EQ(120.0f, w->GetEstimatedDelay());
  fake().delay = {80.0f, 0.09f};
  Frames(w.get(), 1);
  EXPECT_EQ(120.0f, w->GetEstimatedDelay());
  WrapperPtr next = NewWrapper();
  EXPECT_EQ(120.0f, fake().Of(kVekRequestDelay).back().delay.delay_ms);
  EXPECT_EQ(120.0f, next->GetEstimatedDelay());
}

TEST_F(VekWrapperTest, ElevenInferenceErrorsFallBackToClassic) {
  // The limit is passed at 11 failures; 10 change nothing.
  for (int errors : {10, 11}) {
    SCOPED_TRACE(errors);
    FakeAudioEnhance::Get().Clear();
    WrapperPtr w = NewWrapper();
    ObserverRecorder observer;
    w->SetObserver(&observer);
    w->SetModelInfo(6, "m", "p");
    w->SetAecLevel(120);
    // The library says the failure once and counts every one.
    fake().on_process = [errors] {
      VEK_LOG(kVekLogInferenceFailed, "aiec inference failed, check ai filter settings.");
      // The fallback follows this counter and not the number of log lines, which is why one line
      // can stand for 11 failures.
      FakeAudioEnhance::Get().inference_failures += errors;
    };
    Frames(w.get(), 1);
    fake().on_process = nullptr;
    fake().requests.clear();
    // The failures of the first frame take effect on the next one. The requests were cleared in
    // between, so the echo request found below comes from this second frame.
    Frames(w.get(), 1);
    if (errors == 10) {
      EXPECT_TRUE(observer.events.empty());
      EXPECT_TRUE(fake().Of(kVekRequestAec).empty());
      continue;
    }
    EXPECT_EQ(std::vector<std::string>{"downgrade"}, observer.events);
    ASSERT_EQ(1u, fake().Of(kVekRequestAec).size());
    EXPECT_EQ(1, fake().Of(kVekRequestAec)[0].aec.aec_nlp_level);
    EXPECT_EQ(1u, lines_.Count(
        "downgrade to classic 3a, old aec level: 120, new aec level: 60, old ans level: 0, "
        "new ans level: 0, old adaptive ans mode: -1, new adaptive ans mode: -1, "
        "inference error count: 11"));
  }
}

TEST_F(VekWrapperTest, KeywordRisingEdges) {
  const struct {
    std::vector<int32_t> results;
    size_t keywords;
  } kCases[] = {{{1, 1, 1}, 1}, {{1, 0, 1}, 2}, {{0, 0}, 0}};
  for (const auto& c : kCases) {
    WrapperPtr w = NewWrapper();
    ObserverRecorder observer;
    w->SetObserver(&observer);
    w->SetKwsMode(0);
    for (int32_t r : c.results) {
      fake().snapshot.keyword_result = r;
      Frames(w.get(), 1);
    }
    EXPECT_EQ(c.keywords, observer.events.size());
  }
  fake().snapshot.keyword_result = 0;
}

TEST_F(VekWrapperTest, DetectionIsReportedOnce) {
  WrapperPtr w = NewWrapper();
  ObserverRecorder observer;
  w->SetObserver(&observer);
  w->SetAecLevel(60);
  // A value on the second channel alone is enough, and holding it for three frames still gives a
  // single event.
  fake().snapshot.detection_value[1] = 1.0f;
  Frames(w.get(), 3);
  EXPECT_EQ(std::vector<std::string>{"detection"}, observer.events);
  fake().snapshot.detection_value[1] = 0.0f;
}

// Scenes from hand-counted statistics over one 30-second window.
TEST_F(VekWrapperTest, ScenesEveryThirtySeconds) {
  struct Case {
    const char* name;
    // The counts are out of 1500 frames of 20 ms, or 30 s. Music has to exceed 900 frames, which
    // is 60 percent, and fewer than 150 speech frames, 10 percent, give scene 5. For the indoor
    // rows the gap between speech and noise decides: -20 - (-45) = 25 dB is quiet, 24.5 dB is
    // noisy.
    int music_frames, speech_frames;
    float speech, noise, ai_noise;
    std::string scene;
  } kCases[] = {
      {"901 music frames", 901, 1500, -20, -50, -50, "scene 4"},
      {"900 music frames", 900, 1500, -20, -50, -50, "scene 0"},
      {"149 speech frames", 0, 149, -20, -50, -50, "scene 5"},
      {"150 speech frames", 0, 150, -20, -50, -50, "scene 0"},
      {"quiet indoor, 25 dB", 0, 1500, -20, -45, -50, "scene 0"},
      {"noisy indoor, 24.5 dB", 0, 1500, -20, -44.5f, -50, "scene 1"},
      {"noisy outdoor", 0, 1500, -35, -50, -40, "scene 3"},
      {"quiet outdoor", 0, 1500, -30, -50, -40, "scene 2"},
      {"too quiet for outdoors", 0, 1500, -20, -70, -60, "scene 0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    WrapperPtr w = NewWrapper();
    ObserverRecorder observer;
    w->SetObserver(&observer);
    w->SetAnsLevel(40);
    w->SetAdaptiveAnsMode(0);
    int frame = 0;
    // Runs inside each library call, before the wrapper reads the snapshot, so every frame sees
    // its own statistics. The first music_frames frames count as music and the first speech_frames
    // as speech.
    fake().on_process = [&] {
      VekStatusSnapshot& s = fake().snapshot;
      s.music_probability = frame < c.music_frames ? 1.0f : 0.0f;
      const float speech = frame < c.speech_frames ? c.speech : -95.0f;
      s.dccrn_value2[0] = speech;
      s.dccrn_value2[1] = 0.0f;  // the smaller channel counts
      s.noise_level_db[0] = s.noise_level_db[1] = c.noise;
      s.dccrn_value1[0] = s.dccrn_value1[1] = c.ai_noise;
      ++frame;
    };
    // One frame short of the window nothing is reported; frame 1500 brings the scene.
    Frames(w.get(), 1499);
    EXPECT_TRUE(observer.events.empty());
    Frames(w.get(), 1);
    EXPECT_EQ(std::vector<std::string>{c.scene}, observer.events);
    // The callback refers to locals of this loop pass, so it has to be removed before they go out
    // of scope.
    fake().on_process = nullptr;
    fake().snapshot = VekStatusSnapshot();
  }
}

TEST_F(VekWrapperTest, OneStatusLinePerBurstOfChanges) {
  WrapperPtr w = NewWrapper(true);
  w->SetAnsLevel(40);
  w->SetAgcLevel(50);
  w->SetModelInfo(12, "m", "p");
  // The three setters before this form one burst. The line waits for 50 frames, one second, and
  // then shows the final values once; the 100 further frames without a change add nothing.
  Frames(w.get(), 49);
  EXPECT_EQ(0u, lines_.Count("Real-time dsp status: "));
  Frames(w.get(), 1);
  ASSERT_EQ(1u, lines_.Count("Real-time dsp status: "));
  std::string line;
  for (const auto& l : CallbackLines::Lines())
    if (l.second.find("Real-time dsp status: ") == 0) line = l.second;
  // The first part shows the codes in force (level 40 as ns 2, level 50 as agc 0), the second the
  // levels as requested. The two are joined without a separator, and the comparison covers the
  // exact text.
  EXPECT_EQ(
      "Real-time dsp status: vek dsp version: fake-1.0, aec: 0, aec nlp level: 0, ns: 2, "
      "agc: 0Vek dsp config, aec level: 0, agc level: 50, ans level: 40, adaptive aec "
      "mode: -1, adaptive ans mode: -1, use_32k_process: 1, linear_filter_type: 1, "
      "enable_aec_beginning_mute: 1, agc_mode: 0, model_id: kModelAiNsDf2Meeting32K, "
      "far_field_threshold: -1, enable_ains_weak_suppress: 0, asd_mode: -1, kws_mode: -1",
      line);
  Frames(w.get(), 100);
  EXPECT_EQ(1u, lines_.Count("Real-time dsp status: "));
}

TEST(VekWrapperNamesTest, ModelIdNames) {
  const struct {
    int32_t id;
    // The unknown name covers ids past the end (17), below the start (-1) and a gap in the middle
    // (4), so a caller gets a printable string for each of them.
    const char* name;
  } kCases[] = {{0, "kModelAiSuperNoiseReduction"},
                {2, "kModelAiNsPercepnet"},
                {4, "kModelUnknown"},
                {12, "kModelAiNsDf2Meeting32K"},
                {16, "kModelAiEchoCancellationIccrnSpeech32KLargeNs"},
                {17, "kModelUnknown"},
                {-1, "kModelUnknown"}};
  for (const auto& c : kCases)
    EXPECT_STREQ(c.name, VekWrapper::GetModelIdName(c.id)) << c.id;
}

}  // namespace
