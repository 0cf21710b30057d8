// Tests of the enhancement handle: life cycle, requests and their mirror,
// frame checks, the stage order and whole echo scenes.
#include "src/vek_audio_enhance.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/aecns/test/allocation_counter.h"
#include "src/aecns/test/echo_scene.h"
#include "src/common/test/log_capture.h"
#include "src/vad/vek_vad.h"

namespace {

std::vector<int16_t> Noise(size_t n, double rms, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal(0.0, rms);
  std::vector<int16_t> out(n);
  for (auto& x : out)
    x = static_cast<int16_t>(
        std::max(-32768.0, std::min(32767.0, normal(rng))));
  return out;
}

double EnergyDb(const int16_t* x, size_t n) {
  double e = 1e-3;
  for (size_t i = 0; i < n; ++i)
    e += static_cast<double>(x[i]) * x[i];
  return 10.0 * log10(e / std::max<size_t>(n, 1));
}

struct HandleDeleter {
  void operator()(VekAudioEnhance* h) const { VekAudioEnhance_Free(h); }
};
using Handle = std::unique_ptr<VekAudioEnhance, HandleDeleter>;

Handle Make(int use_32k = 0, int filter_type = 0, int low_power = 0) {
  return Handle(VekAudioEnhance_Create(use_32k, filter_type, low_power));
}

void SetAec(VekAudioEnhance* h,
            int enable,
            int nlp,
            int soundcard_mode = -1,
            int mute = 0) {
  const VekAecConfig aec = {enable, nlp,     soundcard_mode, 0, mute,
                            0,      nullptr, nullptr,        0};
  VekAudioEnhance_SetConfig(h, kVekRequestAec, &aec);
}

void SetAns(VekAudioEnhance* h, int level, int weak_suppress = 0) {
  const VekAnsConfig ans = {level, 1, nullptr, nullptr, 0.0f, weak_suppress};
  VekAudioEnhance_SetConfig(h, kVekRequestAns, &ans);
}

void SetAgc(VekAudioEnhance* h, int level, int mode) {
  const VekAgcConfig agc = {level, mode, 0.0f};
  VekAudioEnhance_SetConfig(h, kVekRequestAgc, &agc);
}

// Runs whole 20 ms frames of |near| (pushing |far| first when given) and
// returns the output.
std::vector<int16_t> RunFrames(VekAudioEnhance* h,
                               const std::vector<int16_t>& near,
                               const std::vector<int16_t>* far,
                               int rate,
                               int channels) {
  const size_t frame = static_cast<size_t>(rate / 50) * channels;
  std::vector<int16_t> out = near;
  for (size_t at = 0; at + frame <= near.size(); at += frame) {
    if (far)
      VekAudioEnhance_PushFarend(h, far->data() + at, rate, channels,
                                 rate / 50);
    VekAudioEnhance_Process(h, out.data() + at, rate, channels, rate / 50);
  }
  return out;
}

TEST(AudioEnhanceTest, LifeCycleIsLogged) {
  VekLogCapture log;
  VekAudioEnhance* h = VekAudioEnhance_Create(0, 0, 0);
  ASSERT_NE(nullptr, h);
  char address[32];
  snprintf(address, sizeof(address), "[addr=%p]", static_cast<void*>(h));
  EXPECT_EQ(1u, log.Count(std::string(address) + " VekAudioEnhance_Create"));
  EXPECT_EQ(1u, log.Count(std::string(address) +
                          " VekAudioEnhance_ResetAecAnsState"));
  EXPECT_EQ(1u,
            log.Count(std::string(address) + " VekAudioEnhance_ResetAgcState"));
  VekAudioEnhance_ResetAecAnsState(h, 0);
  VekAudioEnhance_ResetAgcState(h);
  EXPECT_EQ(2u, log.Count("VekAudioEnhance_ResetAecAnsState"));
  EXPECT_EQ(2u, log.Count("VekAudioEnhance_ResetAgcState"));
  VekAudioEnhance_Free(h);
  EXPECT_EQ(1u, log.Count(std::string(address) + " VekAudioEnhance_Free"));
  VekAudioEnhance_Free(nullptr);
  EXPECT_EQ(2u, log.Count("VekAudioEnhance_Free"));
  VekAudioEnhance_ResetAecAnsState(nullptr, 1);
  VekAudioEnhance_ResetAgcState(nullptr);
  EXPECT_EQ(2u, log.Count("VekAudioEnhance_ResetAecAnsState"));
  EXPECT_EQ(9u, strlen(VekAudioEnhance_GetVersion()));
}

void Delegate(void* user, int32_t, const char* text) {
  static_cast<std::vector<std::string>*>(user)->push_back(text);
}

TEST(AudioEnhanceTest, LogDelegateRequestWorksWithoutAHandle) {
  std::vector<std::string> lines;
  const VekLogDelegateConfig config = {&Delegate, &lines};
  VekAudioEnhance_SetConfig(nullptr, kVekRequestLogDelegate, &config);
  VekAudioEnhance_Free(nullptr);
  const VekLogDelegateConfig back = {nullptr, nullptr};
  VekAudioEnhance_SetConfig(nullptr, kVekRequestLogDelegate, &back);
  ASSERT_EQ(2u, lines.size());
  EXPECT_NE(std::string::npos,
            lines[0].find("VekAudioEnhance_SetConfig: request 300, config "
                          "[log_delegate="));
  EXPECT_NE(std::string::npos, lines[1].find("VekAudioEnhance_Free"));
}

TEST(AudioEnhanceTest, EachRequestLogsItsRecord) {
  Handle h = Make();
  const VekDelayConfig delay = {120.0f, 0.5f};
  const VekAecConfig aec = {1, 2, -1, 1, 1, 0, nullptr, nullptr, 4};
  const VekAnsConfig ans = {3, 1, nullptr, nullptr, 0.25f, 0};
  const VekAgcConfig agc = {1, 0, 3.0f};
  const VekAiVadConfig vad = {0, 2, "", ""};
  const VekAiChannelConfig channel = {1};
  const VekAiFilterObjects filters = {};
  const VekMusicDetectConfig music = {5, nullptr, nullptr};
  const VekKwsConfig kws = {-1, nullptr, nullptr};
  struct Row {
    int request;
    const void* record;
    const char* text;  // null: nothing logged
  };
  const Row rows[] = {
      {100, &delay,
       "request 100, config [delay_ms=120.000000, "
       "delay_confidence=0.500000]"},
      {101, &aec,
       "request 101, config [aec_enable=1, aec_nlp_level=2, "
       "convergence_mute_enable=1, aiec_version=4]"},
      {102, &ans,
       "request 102, config [ans_level=3, "
       "ains_farfield_threshold=0.250000]"},
      {103, &agc, "request 103, config [agc_level=1, mode=0]"},
      {301, &vad, nullptr},
      {302, &channel, nullptr},
      {303, &filters,
       "request 303, config [aiec_60m_amdf={(nil), (nil)}, "
       "aiec_95m_amdf={(nil),(nil)}"},
      {304, &music, "request 304, config [asd_mode=5]"},
      {305, &kws, "request 305, config [kws_mode=-1]"},
      {99, &delay, nullptr},
      {200, &delay, nullptr},
      {306, &delay, nullptr},
      {-1, &delay, nullptr},
      {101, nullptr, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.request);
    VekLogCapture log;
    VekAudioEnhance_SetConfig(h.get(), row.request, row.record);
    const std::vector<VekLogLine> lines = log.Lines();
    if (!row.text) {
      EXPECT_EQ(0u, log.Count("VekAudioEnhance_SetConfig"));
      continue;
    }
    ASSERT_EQ(1u, log.Count("VekAudioEnhance_SetConfig"));
    EXPECT_EQ(1u,
              log.Count(std::string("VekAudioEnhance_SetConfig: ") + row.text));
  }
}

TEST(AudioEnhanceTest, GetConfigMirrorsTheRequests) {
  struct Row {
    int enable, nlp, soundcard_mode, mute;
    int want_nlp, want_mute;
  };
  // nlp is -1 with AEC off; the convergence mute needs soundcard mode -1.
  const Row rows[] = {{1, 2, -1, 1, 2, 1},
                      {0, 2, -1, 1, -1, 1},
                      {1, 1, 0, 1, 1, 0},
                      {1, 0, 1, 1, 0, 0},
                      {1, 1, -1, 0, 1, 0}};
  for (const Row& row : rows) {
    Handle h = Make();
    const VekAecConfig in = {row.enable, row.nlp,  row.soundcard_mode,
                             1,          row.mute, 1,
                             nullptr,    nullptr,  0};
    VekAudioEnhance_SetConfig(h.get(), kVekRequestAec, &in);
    VekAecConfig out;
    memset(&out, 0x5a, sizeof(out));
    VekAudioEnhance_GetConfig(h.get(), kVekRequestAec, &out);
    EXPECT_EQ(row.enable, out.aec_enable);
    EXPECT_EQ(row.want_nlp, out.aec_nlp_level);
    EXPECT_EQ(row.soundcard_mode, out.soundcard_mode);
    EXPECT_EQ(1, out.exact_compensation);
    EXPECT_EQ(row.want_mute, out.convergence_mute_enable);
    EXPECT_EQ(1, out.comfort_noise);
  }

  Handle h = Make();
  SetAgc(h.get(), 2, 1);
  VekAgcConfig agc = {9, 9, 9.0f};
  VekAudioEnhance_GetConfig(h.get(), kVekRequestAgc, &agc);
  EXPECT_EQ(2, agc.agc_level);
  EXPECT_EQ(1, agc.mode);

  const VekDelayConfig seed = {250.0f, 0.0f};
  VekAudioEnhance_SetConfig(h.get(), kVekRequestDelay, &seed);
  VekDelayConfig delay = {-5.0f, -5.0f};
  VekAudioEnhance_GetConfig(h.get(), kVekRequestDelay, &delay);
  EXPECT_EQ(250.0f, delay.delay_ms);
  EXPECT_EQ(0.0f, delay.delay_confidence);
  const VekDelayConfig ignored = {-1.0f, 0.0f};
  VekAudioEnhance_SetConfig(h.get(), kVekRequestDelay, &ignored);
  VekAudioEnhance_GetConfig(h.get(), kVekRequestDelay, &delay);
  EXPECT_EQ(250.0f, delay.delay_ms);

  VekAudioEnhance_GetConfig(h.get(), kVekRequestAec, nullptr);
  VekAudioEnhance_GetConfig(nullptr, kVekRequestAec, &delay);
}

TEST(AudioEnhanceTest, AnsMirrorWritesOnlyTheRecordsOwnFields) {
  // The record sits in a larger block: nothing past it may change.
  struct Block {
    VekAnsConfig record;
    unsigned char guard[64];
  } block;
  memset(&block, 0x5a, sizeof(block));
  Handle h = Make();
  SetAns(h.get(), 6, 1);
  VekAudioEnhance_GetConfig(h.get(), kVekRequestAns, &block.record);
  EXPECT_EQ(6, block.record.ans_level);
  // No AI noise filter is loaded: no far-field threshold.
  EXPECT_EQ(-1.0f, block.record.ains_farfield_threshold);
  EXPECT_EQ(0, block.record.weak_suppress);
  for (unsigned char byte : block.guard)
    ASSERT_EQ(0x5a, byte);
}

TEST(AudioEnhanceTest, AnsLevelsMapOntoClassicSuppression) {
  // Noise alone; the classic level under each request decides how much of
  // it goes (the AI noise filters hold no model in this build).
  const int rate = 16000;
  const std::vector<int16_t> noise = Noise(rate * 4, 1000.0, 3);
  struct Row {
    int level, weak_suppress;
    bool suppressed;
  };
  const Row rows[] = {{2, 0, true},  {6, 0, false}, {6, 1, true},
                      {8, 0, false}, {8, 1, true},  {-1, 0, false}};
  const size_t tail = static_cast<size_t>(rate);
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message()
                 << "level " << row.level << " weak " << row.weak_suppress);
    VekLogCapture log;  // the empty AI holders log every frame
    Handle h = Make();
    SetAns(h.get(), row.level, row.weak_suppress);
    SetAgc(h.get(), 0, 0);  // keeps Process running with ANS off
    SetAgc(h.get(), -1, 0);
    const VekAiVadConfig vad = {0, 2, nullptr, nullptr};
    VekAudioEnhance_SetConfig(h.get(), kVekRequestAiVad, &vad);
    const std::vector<int16_t> out =
        RunFrames(h.get(), noise, nullptr, rate, 1);
    const double drop = EnergyDb(noise.data() + noise.size() - tail, tail) -
                        EnergyDb(out.data() + out.size() - tail, tail);
    EXPECT_EQ(row.suppressed, drop > 6.0) << "drop " << drop << " dB";
  }
}

TEST(AudioEnhanceTest, OnlyWhole20MsFramesOfKnownShapesAreProcessed) {
  struct Row {
    int rate, channels, samples;
    bool processed;
  };
  const Row rows[] = {
      {16000, 1, 320, true},  {16000, 2, 320, true},  {32000, 1, 640, true},
      {44100, 1, 882, true},  {44100, 2, 882, true},  {48000, 2, 960, true},
      {48000, 1, 959, false}, {44100, 1, 880, false}, {8000, 1, 160, false},
      {16000, 3, 320, false}, {16000, 0, 320, false}, {0, 1, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message()
                 << row.rate << " Hz x" << row.channels << " " << row.samples);
    VekLogCapture log;
    Handle h = Make();
    SetAns(h.get(), 3);
    const size_t n = static_cast<size_t>(std::max(row.samples, 1)) *
                     std::max(row.channels, 1);
    bool changed = false;
    for (int f = 0; f < 50; ++f) {
      const std::vector<int16_t> in = Noise(n, 1000.0, 100 + f);
      std::vector<int16_t> out = in;
      VekAudioEnhance_Process(h.get(), out.data(), row.rate, row.channels,
                              row.samples);
      changed = changed || out != in;
      EXPECT_EQ(row.processed ? 1 : 0,
                VekAudioEnhance_LastFrameProcessed(h.get()));
    }
    EXPECT_EQ(row.processed, changed);
    // Fifty refused frames, one line.
    EXPECT_EQ(row.processed ? 0u : 1u, log.Count("unprocessed"));
  }
  VekAudioEnhance_Process(nullptr, nullptr, 16000, 1, 320);
  EXPECT_EQ(0, VekAudioEnhance_LastFrameProcessed(nullptr));
}

TEST(AudioEnhanceTest, LastFrameProcessedFollowsEachFrame) {
  VekLogCapture log;
  Handle h = Make();
  EXPECT_EQ(0, VekAudioEnhance_LastFrameProcessed(h.get()));
  SetAns(h.get(), 2);
  std::vector<int16_t> frame = Noise(960, 1000.0, 3);
  VekAudioEnhance_Process(h.get(), frame.data(), 16000, 1, 320);
  EXPECT_EQ(1, VekAudioEnhance_LastFrameProcessed(h.get()));
  VekAudioEnhance_Process(h.get(), frame.data(), 16000, 1, 321);
  EXPECT_EQ(0, VekAudioEnhance_LastFrameProcessed(h.get()));
  VekAudioEnhance_Process(h.get(), nullptr, 16000, 1, 320);
  EXPECT_EQ(0, VekAudioEnhance_LastFrameProcessed(h.get()));
  VekAudioEnhance_Process(h.get(), frame.data(), 48000, 1, 960);
  EXPECT_EQ(1, VekAudioEnhance_LastFrameProcessed(h.get()));
  // Every stage off: the frame comes back as it was.
  SetAns(h.get(), -1);
  VekAudioEnhance_Process(h.get(), frame.data(), 16000, 1, 320);
  EXPECT_EQ(0, VekAudioEnhance_LastFrameProcessed(h.get()));
  // Logged once for the handle, however many frames were refused.
  EXPECT_EQ(1u, log.Count("unprocessed"));
  Handle other = Make();
  VekAudioEnhance_Process(other.get(), frame.data(), 8000, 1, 160);
  EXPECT_EQ(2u, log.Count("unprocessed"));
}

TEST(AudioEnhanceTest, EveryStageOffLeavesTheFrameUntouched) {
  Handle h = Make();
  SetAec(h.get(), 0, 1);
  SetAgc(h.get(), -1, 0);
  const std::vector<int16_t> in = Noise(320 * 50, 3000.0, 5);
  EXPECT_EQ(in, RunFrames(h.get(), in, &in, 16000, 1));
}

TEST(AudioEnhanceTest, FarEndIsTakenOnlyWithAecOnAndOneToEightChannels) {
  // The far end is white noise, the near end that noise 100 ms later. The
  // delay can be found only from far frames that were accepted.
  const int rate = 16000;
  const std::vector<int16_t> far = Noise(rate * 2, 3000.0, 9);
  std::vector<int16_t> near(far.size(), 0);
  for (size_t i = 1600; i < far.size(); ++i)
    near[i] = static_cast<int16_t>(far[i - 1600] / 2);
  struct Row {
    const char* name;
    int channels, samples;
    bool aec_while_pushing;
    bool found;
  };
  const Row rows[] = {{"mono", 1, 320, true, true},
                      {"eight channels", 8, 320, true, true},
                      {"nine channels", 9, 320, true, false},
                      {"one sample short", 1, 319, true, false},
                      {"AEC off", 1, 320, false, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    VekLogCapture log;
    Handle h = Make();
    SetAec(h.get(), row.aec_while_pushing ? 1 : 0, 1);
    SetAns(h.get(), 2);
    std::vector<int16_t> far_frame(static_cast<size_t>(320) * row.channels);
    std::vector<int16_t> near_frame(320);
    for (size_t at = 0; at + 320 <= far.size(); at += 320) {
      for (int i = 0; i < 320; ++i)
        for (int c = 0; c < row.channels; ++c)
          far_frame[static_cast<size_t>(i) * row.channels + c] = far[at + i];
      VekAudioEnhance_PushFarend(h.get(), far_frame.data(), rate, row.channels,
                                 row.samples);
      if (!row.aec_while_pushing)
        SetAec(h.get(), 1, 1);
      std::copy(near.begin() + at, near.begin() + at + 320, near_frame.begin());
      VekAudioEnhance_Process(h.get(), near_frame.data(), rate, 1, 320);
      if (!row.aec_while_pushing)
        SetAec(h.get(), 0, 1);
    }
    VekDelayConfig delay = {0.0f, 0.0f};
    VekAudioEnhance_GetConfig(h.get(), kVekRequestDelay, &delay);
    if (row.found)
      EXPECT_NEAR(120.0, delay.delay_ms, 1.0);  // 100 ms, one frame skew
    else
      EXPECT_EQ(0.0f, delay.delay_ms);
    // A malformed far-end frame is logged once; one merely ignored while
    // AEC is off is not.
    const bool malformed = row.channels > 8 || row.samples != 320;
    EXPECT_EQ(malformed ? 1u : 0u, log.Count("refused a far-end frame"));
  }
}

TEST(AudioEnhanceTest, AiChannelOneRoutesMonoThroughCoreOne) {
  const std::vector<int16_t> in = Noise(320 * 20, 2000.0, 4);
  for (int channel : {-1, 0, 1}) {
    SCOPED_TRACE(channel);
    VekLogCapture log;
    Handle h = Make();
    SetAns(h.get(), 2);
    const VekAiChannelConfig config = {channel};
    VekAudioEnhance_SetConfig(h.get(), kVekRequestAiChannel, &config);
    RunFrames(h.get(), in, nullptr, 16000, 1);
    static VekStatusSnapshot snapshot;
    VekAudioEnhance_GetConfig(h.get(), kVekRequestStatus, &snapshot);
    const int used = channel == 1 ? 1 : 0;
    double power[2] = {0.0, 0.0};
    for (int side = 0; side < 2; ++side)
      for (float p : snapshot.near_power[side])
        power[side] += p;
    EXPECT_GT(power[used], 0.0);
    EXPECT_EQ(0.0, power[1 - used]);
  }
}

TEST(AudioEnhanceTest, StereoFramesUseBothCores) {
  VekLogCapture log;
  Handle h = Make();
  SetAns(h.get(), 2);
  RunFrames(h.get(), Noise(640 * 20, 2000.0, 6), nullptr, 16000, 2);
  static VekStatusSnapshot snapshot;
  VekAudioEnhance_GetConfig(h.get(), kVekRequestStatus, &snapshot);
  for (int side = 0; side < 2; ++side) {
    double power = 0.0;
    for (float p : snapshot.near_power[side])
      power += p;
    EXPECT_GT(power, 0.0) << "core " << side;
  }
}

TEST(AudioEnhanceTest, ClassicVoiceProbabilityIsTheMeanOfTwoHalfFrames) {
  if (!EspeakAvailable())
    GTEST_SKIP() << "espeak-ng is not installed";
  const int rate = 16000;
  const std::vector<float> voice =
      SpeakAt("en", "Voices carry further over water at night.", rate, -20.0);
  ASSERT_FALSE(voice.empty());
  std::vector<int16_t> pcm(voice.size());
  for (size_t i = 0; i < voice.size(); ++i)
    pcm[i] =
        static_cast<int16_t>(std::max(-32768.0f, std::min(32767.0f, voice[i])));
  Handle h = Make();
  const VekAiVadConfig config = {0, 2, nullptr, nullptr};
  VekAudioEnhance_SetConfig(h.get(), kVekRequestAiVad, &config);
  VekVad* reference = VekVad_Create(1);
  static VekStatusSnapshot snapshot;
  int voiced = 0;
  for (size_t at = 0; at + 320 <= pcm.size(); at += 320) {
    std::vector<int16_t> frame(pcm.begin() + at, pcm.begin() + at + 320);
    VekAudioEnhance_Process(h.get(), frame.data(), rate, 1, 320);
    ASSERT_EQ(0, memcmp(frame.data(), pcm.data() + at, 640));
    const float first = VekVad_Process(reference, frame.data(), rate, 1, 160);
    const float second =
        VekVad_Process(reference, frame.data() + 160, rate, 1, 160);
    VekAudioEnhance_GetConfig(h.get(), kVekRequestStatus, &snapshot);
    ASSERT_EQ((first + second) * 0.5f, snapshot.voice_probability);
    voiced += snapshot.voice_probability > 0.7f;
  }
  EXPECT_GT(voiced, 10);
  EXPECT_EQ(-1.0f, snapshot.music_probability);
  VekVad_Free(reference);
}

TEST(AudioEnhanceTest, SoundcardModeZeroWithoutEchoPassesTheFrame) {
  VekLogCapture log;
  Handle h = Make();
  SetAec(h.get(), 1, 1, 0);
  SetAns(h.get(), 4);
  SetAgc(h.get(), 1, 0);
  const std::vector<int16_t> in = Noise(320 * 100, 2000.0, 12);
  const std::vector<int16_t> silence(in.size(), 0);
  EXPECT_EQ(in, RunFrames(h.get(), in, &silence, 16000, 1));
}

class AudioEnhanceSceneTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!EspeakAvailable())
      GTEST_SKIP() << "espeak-ng is not installed";
  }
  VekLogCapture log_;  // keeps the empty AI holders' lines off the output
};

// Interleaves a mono scene into identical stereo channels.
std::vector<int16_t> Stereo(const std::vector<int16_t>& mono) {
  std::vector<int16_t> out(mono.size() * 2);
  for (size_t i = 0; i < mono.size(); ++i)
    out[2 * i] = out[2 * i + 1] = mono[i];
  return out;
}

std::vector<int16_t> Left(const std::vector<int16_t>& stereo) {
  std::vector<int16_t> out(stereo.size() / 2);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = stereo[2 * i];
  return out;
}

struct SceneCase {
  int rate;
  int channels;
};

std::atomic<uint64_t> g_lines{0};
void CountLine(void*, int32_t, const char*) {
  g_lines.fetch_add(1);
}

class AudioEnhanceEndToEnd : public AudioEnhanceSceneTest,
                             public testing::WithParamInterface<SceneCase> {};

TEST_P(AudioEnhanceEndToEnd, ErleOfAtLeast30DbInFarOnlySpeech) {
  const SceneCase c = GetParam();
  EchoSceneSettings settings;
  settings.rate = c.rate;
  settings.echo_delay_ms = 120.0;
  settings.segments = {
      {kFarOnly, 6.0}, {kNearOnly, 2.0}, {kDoubleTalk, 2.0}, {kFarOnly, 4.0}};
  settings.noise = kWhiteNoise;
  settings.snr_db = 20.0;
  const EchoScene scene = MakeEchoScene(settings);
  ASSERT_FALSE(scene.empty());
  Handle h = Make(0, 0, 0);
  ASSERT_NE(nullptr, h);
  SetAec(h.get(), 1, 1);
  SetAns(h.get(), 2);
  SetAgc(h.get(), 1, 0);
  const VekAiVadConfig vad = {0, 2, nullptr, nullptr};
  VekAudioEnhance_SetConfig(h.get(), kVekRequestAiVad, &vad);

  const std::vector<int16_t> near =
      c.channels == 2 ? Stereo(scene.near) : scene.near;
  const std::vector<int16_t> far =
      c.channels == 2 ? Stereo(scene.far) : scene.far;
  const size_t frame = static_cast<size_t>(c.rate / 50) * c.channels;
  std::vector<int16_t> out = near;
  // The log sink formats each line in a buffer of its own: count the lines
  // with a delegate that allocates nothing, and allow one buffer a line.
  uint64_t allocations = 0;
  uint64_t lines = 0;
  VekLog_SetDelegate(&CountLine, nullptr);
  for (size_t at = 0, f = 0; at + frame <= near.size(); at += frame, ++f) {
    // The first frames make the cores' rate converters.
    const uint64_t before = VekAllocationCount();
    const uint64_t lines_before = g_lines.load();
    VekAudioEnhance_PushFarend(h.get(), far.data() + at, c.rate, c.channels,
                               c.rate / 50);
    VekAudioEnhance_Process(h.get(), out.data() + at, c.rate, c.channels,
                            c.rate / 50);
    if (f >= 2) {
      allocations += VekAllocationCount() - before;
      lines += g_lines.load() - lines_before;
    }
  }
  VekLog_SetDelegate(nullptr, nullptr);
  const std::vector<int16_t> result = c.channels == 2 ? Left(out) : out;
  const size_t latency = static_cast<size_t>(c.rate * 12 / 1000);
  const double erle =
      ErleDb(scene.near, result, scene.Range(kFarOnly, 3.0), latency);
  printf(
      "%d Hz x%d, GCC-PHAT, type 0, nlp 1, NS 2, adaptive AGC: ERLE %.1f "
      "dB in far-only speech after 3 s\n",
      c.rate, c.channels, erle);
  EXPECT_GE(erle, 30.0);
  VekDelayConfig delay = {0.0f, 0.0f};
  VekAudioEnhance_GetConfig(h.get(), kVekRequestDelay, &delay);
  // 120 ms and the one-frame skew of a far end pushed before the near
  // frame, plus up to a few ms to the room response's strongest path.
  EXPECT_NEAR(142.0, delay.delay_ms, 6.0);
  if (VekAllocationCounterAvailable()) {
    EXPECT_EQ(lines, allocations);
  }
}

INSTANTIATE_TEST_SUITE_P(Scenes,
                         AudioEnhanceEndToEnd,
                         testing::Values(SceneCase{16000, 1},
                                         SceneCase{48000, 2}));

TEST_F(AudioEnhanceSceneTest, SoundcardModeOneRunsAecOnceEchoIsSeen) {
  EchoSceneSettings settings;
  settings.rate = 16000;
  settings.echo_delay_ms = 60.0;
  settings.segments = {{kFarOnly, 12.0}};
  const EchoScene scene = MakeEchoScene(settings);
  ASSERT_FALSE(scene.empty());
  Handle h = Make();
  SetAec(h.get(), 1, 1, 1);
  VekAecConfig mirror;
  VekAudioEnhance_GetConfig(h.get(), kVekRequestAec, &mirror);
  EXPECT_EQ(1, mirror.aec_enable);
  const std::vector<int16_t> out =
      RunFrames(h.get(), scene.near, &scene.far, 16000, 1);
  EXPECT_EQ(1u, log_.Count("detected echo in soundcard mode"));
  VekAudioEnhance_GetConfig(h.get(), kVekRequestAec, &mirror);
  EXPECT_EQ(1, mirror.aec_enable);
  // The last 4 s are well after detection: the echo is removed there.
  const size_t from = scene.near.size() - 4 * 16000;
  const double erle = ErleDb(scene.near, out, {{from, scene.near.size()}}, 192);
  EXPECT_GE(erle, 20.0);
}

// The pts in ms of every change of the aligner's compensation.
std::vector<int> CompensationChangesMs(const VekLogCapture& log) {
  std::vector<int> changes;
  for (const VekLogLine& line : log.Lines()) {
    const size_t at = line.text.find("delay compenstate: pts ");
    double from = 0, to = 0;
    int pts = 0;
    if (at != std::string::npos &&
        sscanf(line.text.c_str() + at,
               "delay compenstate: pts %d ms, compenstated_ms %lf -> %lf", &pts,
               &from, &to) == 3)
      changes.push_back(pts);
  }
  return changes;
}

// |far| through one room whose bulk delay jumps from 12 to 130 ms at
// sample |jump|, as when a playout buffer grows.
std::vector<float> JumpingEcho(const std::vector<float>& far, int rate,
                               size_t jump) {
  const std::vector<float> early =
      Convolve(far, RoomResponse(rate, 12.0, 100.0, -6.0, 1));
  std::vector<float> echo =
      Convolve(far, RoomResponse(rate, 130.0, 100.0, -6.0, 1));
  std::copy(early.begin(), early.begin() + std::min(jump, early.size()),
            echo.begin());
  return echo;
}

TEST(AudioEnhanceTest, BadInputKeepsTheFrameLength) {
  VekLogCapture log;
  Handle h = Make();
  SetAec(h.get(), 1, 2);
  SetAns(h.get(), 4);
  SetAgc(h.get(), 2, 0);
  const VekAecConfig odd = {1, 7, 5, 3, 9, 4, "", "", 99};
  VekAudioEnhance_SetConfig(h.get(), kVekRequestAec, &odd);
  const VekAnsConfig odd_ans = {42, 0, nullptr, nullptr, NAN, 7};
  VekAudioEnhance_SetConfig(h.get(), kVekRequestAns, &odd_ans);
  // Full scale, DC and alternating extremes, with a guard after the frame.
  for (int16_t value : {int16_t{32767}, int16_t{-32768}, int16_t{1000}}) {
    std::vector<int16_t> frame(960 * 2 + 16, value);
    for (size_t i = 960 * 2; i < frame.size(); ++i)
      frame[i] = 0x1234;
    for (int f = 0; f < 30; ++f) {
      VekAudioEnhance_PushFarend(h.get(), frame.data(), 48000, 2, 960);
      VekAudioEnhance_Process(h.get(), frame.data(), 48000, 2, 960);
    }
    for (size_t i = 960 * 2; i < frame.size(); ++i)
      ASSERT_EQ(0x1234, frame[i]);
  }
}

}  // namespace

// Far-only speech whose echo path jumps from 12 to 130 ms of bulk delay
// (the same room) 10 s in, as when a playout buffer grows. The estimator
// needs most of its 0.77 s correlation window to see the new delay; once
// the aligner has switched, the linear filter starts from nothing, and the
// post-filter must treat it as converging again: from 0.3 s after the
// switch, the echo is held down as it was before the jump.
struct DelayJumpCase {
  const char* name;
  int filter_type;
  int low_power;
};

class AudioEnhanceDelayJump
    : public AudioEnhanceSceneTest,
      public testing::WithParamInterface<DelayJumpCase> {};

TEST_P(AudioEnhanceDelayJump, EchoIsHeldDownSoonAfterTheSwitch) {
  const DelayJumpCase c = GetParam();
  const int rate = 16000;
  const size_t n = 14 * rate;
  const size_t jump = 10 * rate;
  const std::vector<float> voice = SpeakAt(
      "en-us",
      "The quick brown fox jumps over the lazy dog. Echo cancellation keeps "
      "a call clear when the loudspeaker is loud. Please read the numbers "
      "again slowly, one after the other.",
      rate, -20.0);
  ASSERT_FALSE(voice.empty());
  std::vector<float> far(n);
  for (size_t i = 0; i < n; ++i)
    far[i] = voice[i % voice.size()];
  const std::vector<float> echo = JumpingEcho(far, rate, jump);
  std::vector<int16_t> far_pcm(n), near(n);
  for (size_t i = 0; i < n; ++i) {
    far_pcm[i] = static_cast<int16_t>(far[i]);
    near[i] = static_cast<int16_t>(
        std::max(-32768.0f, std::min(32767.0f, echo[i])));
  }
  Handle h = Make(0, c.filter_type, c.low_power);
  SetAec(h.get(), 1, 1);
  SetAns(h.get(), 2);
  log_.Clear();
  const std::vector<int16_t> out = RunFrames(h.get(), near, &far_pcm, rate, 1);
  // The aligner's switch to the new delay, the last compensation change.
  const std::vector<int> changes = CompensationChangesMs(log_);
  const int switch_ms = changes.empty() ? -1 : changes.back();
  ASSERT_GT(switch_ms, 10000);
  ASSERT_LT(switch_ms, 11500);
  const size_t latency = rate * 12 / 1000;
  const size_t settled = static_cast<size_t>(switch_ms + 300) * rate / 1000;
  const double before = ErleDb(near, out, {{jump - 2 * rate, jump}}, latency);
  const double after =
      ErleDb(near, out, {{settled, settled + rate / 2}}, latency);
  const double jump_2s = ErleDb(near, out, {{jump, jump + 2 * rate}}, latency);
  printf("%s: ERLE %.1f dB in the 2 s before the jump, %.1f dB in the 2 s "
         "after it; switch at %.2f s, %.1f dB from 0.3 to 0.8 s after it\n",
         c.name, before, jump_2s, switch_ms / 1000.0, after);
  EXPECT_GE(before, 30.0);
  EXPECT_GE(after, 25.0);
}

INSTANTIATE_TEST_SUITE_P(
    FilterTypes,
    AudioEnhanceDelayJump,
    testing::Values(DelayJumpCase{"FilterType0", 0, 0},
                    DelayJumpCase{"FilterType1", 1, 0},
                    DelayJumpCase{"FilterType2", 2, 0},
                    DelayJumpCase{"FingerprintEstimator", 0, 1}),
    [](const testing::TestParamInfo<DelayJumpCase>& info) {
      return std::string(info.param.name);
    });

namespace {

// The handle's latency: the lag, under |max_lag|, that best matches the
// talker's first appearance at |at| in |out|.
size_t TalkerLatency(const std::vector<float>& talker,
                     const std::vector<int16_t>& out,
                     size_t at,
                     size_t max_lag) {
  size_t latency = 0;
  double best = -1e300;
  for (size_t lag = 0; lag < max_lag; ++lag) {
    double dot = 0.0;
    for (size_t i = 0; i < talker.size(); ++i)
      dot += talker[i] * out[at + i + lag];
    if (dot > best) {
      best = dot;
      latency = lag;
    }
  }
  return latency;
}

// The talker's least-squares gain in |out| over his samples [from, to),
// the talk starting at |at|, dB.
double TalkerGainDb(const std::vector<float>& talker,
                    const std::vector<int16_t>& out,
                    size_t at,
                    size_t latency,
                    size_t from,
                    size_t to) {
  double dot = 0.0, energy = 1e-3;
  for (size_t i = from; i < to; ++i) {
    dot += talker[i] * out[at + i + latency];
    energy += static_cast<double>(talker[i]) * talker[i];
  }
  return 20.0 * log10(std::max(dot / energy, 1e-6));
}

// A near talker who starts 0.2 s after the echo path's bulk delay jumped
// from 12 to 130 ms, so that the aligner switches while he speaks, against
// the same talker one far-end sentence earlier, before the jump, in double
// talk with a settled filter. From the switch on, his least-squares gain
// per 0.5 s must stay within 3 dB of that: a delay change may not silence
// him. The fingerprint estimator switches once here; the GCC-PHAT one also
// jumps to false delays in this double talk.
struct TalkerJumpCase {
  const char* name;
  int filter_type;
  EchoNoiseKind noise;
};

class AudioEnhanceTalkerAfterJump
    : public AudioEnhanceSceneTest,
      public testing::WithParamInterface<TalkerJumpCase> {};

// The scene of one noise kind, made once for the filter types: the talker,
// where he starts before and after the jump, and both ends.
struct TalkerJumpScene {
  std::vector<float> talker;
  size_t before_at = 0, after_at = 0;
  std::vector<int16_t> far, near;
};

const TalkerJumpScene& MakeTalkerJumpScene(EchoNoiseKind kind) {
  static std::map<int, TalkerJumpScene> scenes;
  auto found = scenes.find(kind);
  if (found != scenes.end())
    return found->second;
  TalkerJumpScene& scene = scenes[kind];
  const int rate = 16000;
  // The far end repeats one sentence, so that both talkers meet the same
  // far speech.
  const std::vector<float> sentence = SpeakAt(
      "en-us",
      "The quick brown fox jumps over the lazy dog. Echo cancellation keeps "
      "a call clear.",
      rate, -20.0);
  std::vector<float> talker = SpeakAt(
      "en-gb",
      "Hello, can you hear me now? I am speaking from the kitchen and the "
      "window is open.",
      rate, -26.0);
  const size_t talk = static_cast<size_t>(2.5 * rate);
  if (sentence.empty() || talker.size() < talk)
    return scene;
  talker.resize(talk);
  const size_t period = sentence.size();
  const size_t jump = static_cast<size_t>(11 * rate);
  const size_t after_at = jump + rate / 5;
  // The first talker starts once the filter has settled.
  if (after_at < period + 5 * rate)
    return scene;
  const size_t before_at = after_at - period;
  const size_t n = after_at + talk + rate / 4;
  std::vector<float> noise = RoomNoise(kind, rate, n, 77);
  if (noise.size() != n)
    return scene;
  ScaleTo(&noise, -60.0);
  std::vector<float> far(n);
  for (size_t i = 0; i < n; ++i)
    far[i] = sentence[i % period];
  const std::vector<float> echo = JumpingEcho(far, rate, jump);
  scene.far.resize(n);
  scene.near.resize(n);
  for (size_t i = 0; i < n; ++i) {
    scene.far[i] = static_cast<int16_t>(far[i]);
    float v = echo[i] + noise[i];
    if (i >= before_at && i < before_at + talk)
      v += talker[i - before_at];
    if (i >= after_at && i < after_at + talk)
      v += talker[i - after_at];
    scene.near[i] =
        static_cast<int16_t>(std::max(-32768.0f, std::min(32767.0f, v)));
  }
  scene.talker = talker;
  scene.before_at = before_at;
  scene.after_at = after_at;
  return scene;
}

TEST_P(AudioEnhanceTalkerAfterJump, DelayChangeKeepsTheTalkersLevel) {
  const TalkerJumpCase c = GetParam();
  const int rate = 16000;
  const TalkerJumpScene& scene = MakeTalkerJumpScene(c.noise);
  ASSERT_FALSE(scene.near.empty());
  const std::vector<float>& talker = scene.talker;
  const size_t talk = talker.size();
  const size_t before_at = scene.before_at;
  const size_t after_at = scene.after_at;
  Handle h = Make(0, c.filter_type, 1);
  SetAec(h.get(), 1, 1);
  SetAns(h.get(), 2);
  log_.Clear();
  const std::vector<int16_t> out =
      RunFrames(h.get(), scene.near, &scene.far, rate, 1);
  // Past the first estimate, one switch, to the new delay, while the
  // second talker speaks.
  std::vector<int> switches;
  for (int ms : CompensationChangesMs(log_)) {
    if (ms > 1000)
      switches.push_back(ms);
  }
  ASSERT_EQ(1u, switches.size());
  const size_t switch_at = static_cast<size_t>(switches[0]) * rate / 1000;
  ASSERT_GT(switch_at, after_at);
  ASSERT_LT(switch_at + rate, after_at + talk);
  const size_t latency = TalkerLatency(talker, out, before_at, 480);
  auto gain_db = [&](size_t at, size_t from, size_t to) {
    return TalkerGainDb(talker, out, at, latency, from, to);
  };
  std::string gains;
  const size_t window = rate / 2;
  for (size_t from = switch_at - after_at; from + window <= talk;
       from += window) {
    const double before = gain_db(before_at, from, from + window);
    const double after = gain_db(after_at, from, from + window);
    char cell[48];
    snprintf(cell, sizeof(cell), " %.1f/%.1f", before, after);
    gains += cell;
    EXPECT_GE(after, before - 3.0) << "from " << from * 1000 / rate
                                   << " ms into the talk";
  }
  printf("%s: switch %.2f s into the talk; gain per 0.5 s from it, dB, "
         "before/after the jump:%s\n",
         c.name, static_cast<double>(switch_at - after_at) / rate,
         gains.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    NoiseScenes,
    AudioEnhanceTalkerAfterJump,
    testing::Values(TalkerJumpCase{"FanType0", 0, kFanNoise},
                    TalkerJumpCase{"FanType1", 1, kFanNoise},
                    TalkerJumpCase{"FanType2", 2, kFanNoise},
                    TalkerJumpCase{"BabbleType0", 0, kBabbleNoise},
                    TalkerJumpCase{"BabbleType1", 1, kBabbleNoise},
                    TalkerJumpCase{"BabbleType2", 2, kBabbleNoise}),
    [](const testing::TestParamInfo<TalkerJumpCase>& info) {
      return std::string(info.param.name);
    });

// Two bulk-delay changes 1 to 3 s apart in a reverberant room (60 dB in
// 300 ms): 40 -> 120 ms, then shorter or longer again, while the window the
// first opened may still run. In such a room the far end at any one lag
// explains less of the echo's tail, most of all once the far end pauses;
// those moments may not pass for a talker, or the fresh filter stops
// learning while the echo goes through. Nor may echo at the old lag, which
// until the aligner follows looks like a talker, keep its hold past the
// switch. Nor may a far end that pauses as the aligner switches, while
// only the fan and the echo's tail reach the microphone, pass for a talker
// once it speaks again (a 100 ms room). From 1 s after the second change
// every 0.5 s window keeps the echo 20 dB down.
struct TwoChangesCase {
  const char* name;
  int filter_type;
  double second_ms;  // the bulk delay after the second change
  int rate = 16000;
  double gap_s = 1.0;  // from the first change to the second
  bool fan = false;    // a fan at -50 dBFS under the echo
  double decay_ms = 300.0;  // the room's 60 dB decay
  uint32_t room_seed = 4;
};

void PrintTo(const TwoChangesCase& c, std::ostream* os) { *os << c.name; }

class AudioEnhanceTwoDelayChanges
    : public AudioEnhanceSceneTest,
      public testing::WithParamInterface<TwoChangesCase> {};

TEST_P(AudioEnhanceTwoDelayChanges, EchoIsRemovedFromOneSecondAfterEach) {
  const TwoChangesCase c = GetParam();
  const int rate = c.rate;
  const std::vector<float> sentence = SpeakAt(
      "en-us",
      "The quick brown fox jumps over the lazy dog. Echo cancellation keeps "
      "a call clear.",
      rate, -20.0);
  ASSERT_FALSE(sentence.empty());
  const size_t frame = rate / 50;
  const size_t first = 10 * rate;
  const size_t second =
      static_cast<size_t>((10.0 + c.gap_s) * rate) / frame * frame;
  const size_t n = second + 3 * rate;
  std::vector<float> far(n);
  for (size_t i = 0; i < n; ++i)
    far[i] = sentence[i % sentence.size()];
  const double delays[] = {40.0, 120.0, c.second_ms};
  const size_t starts[] = {0, first, second, n};
  std::vector<int16_t> far_pcm(n), near(n);
  std::vector<float> noise(n, 0.0f);
  if (c.fan) {
    noise = RoomNoise(kFanNoise, rate, n, 77);
    ScaleTo(&noise, -50.0);
  }
  for (int part = 0; part < 3; ++part) {
    const std::vector<float> echo =
        Convolve(far, RoomResponse(rate, delays[part], c.decay_ms, -6.0,
                                   c.room_seed));
    for (size_t i = starts[part]; i < starts[part + 1]; ++i)
      near[i] = static_cast<int16_t>(
          std::max(-32768.0f, std::min(32767.0f, echo[i] + noise[i])));
  }
  for (size_t i = 0; i < n; ++i)
    far_pcm[i] = static_cast<int16_t>(far[i]);
  Handle h = Make(0, c.filter_type, 0);
  SetAec(h.get(), 1, 1);
  SetAns(h.get(), 2);
  log_.Clear();
  const std::vector<int16_t> out = RunFrames(h.get(), near, &far_pcm, rate, 1);
  // The aligner followed both changes, the second after the first's switch.
  std::vector<int> switches;
  for (int ms : CompensationChangesMs(log_)) {
    if (ms > 10000)
      switches.push_back(ms);
  }
  ASSERT_EQ(2u, switches.size());
  EXPECT_GT(switches[1], static_cast<int>(second * 1000 / rate));
  const size_t latency = rate * 12 / 1000;
  const size_t window = rate / 2;
  std::string cells;
  for (size_t from = second; from + window <= n; from += window) {
    const double erle = ErleDb(near, out, {{from, from + window}}, latency);
    char cell[16];
    snprintf(cell, sizeof(cell), " %.1f", erle);
    cells += cell;
    if (from >= second + rate) {
      EXPECT_GE(erle, 20.0) << (from - second) * 1000 / rate
                            << " ms after the second change";
    }
  }
  printf("%s: switches at %.2f and %.2f s; ERLE per 0.5 s after the second "
         "change:%s\n",
         c.name, switches[0] / 1000.0, switches[1] / 1000.0, cells.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    ReverberantRoom,
    AudioEnhanceTwoDelayChanges,
    testing::Values(TwoChangesCase{"ShorterType0", 0, 60.0},
                    TwoChangesCase{"ShorterType1", 1, 60.0},
                    TwoChangesCase{"ShorterType2", 2, 60.0},
                    TwoChangesCase{"LongerType0", 0, 200.0},
                    TwoChangesCase{"LongerType1", 1, 200.0},
                    TwoChangesCase{"LongerType2", 2, 200.0},
                    TwoChangesCase{"TwoSecondsShorterType1", 1, 60.0, 16000,
                                   2.0},
                    TwoChangesCase{"TwoSecondsShorterType2", 2, 60.0, 16000,
                                   2.0},
                    TwoChangesCase{"ThreeSecondsShorterType2", 2, 60.0, 16000,
                                   3.0},
                    TwoChangesCase{"Fan48kThreeSecondsShorterType2", 2, 60.0,
                                   48000, 3.0, true},
                    TwoChangesCase{"SmallRoomFan48kLongerType1", 1, 200.0,
                                   48000, 1.0, true, 100.0, 1}),
    [](const testing::TestParamInfo<TwoChangesCase>& info) {
      return std::string(info.param.name);
    });

// A talker at -26 dBFS in a room of voices at -36 dBFS, from 0.1 s after
// the bulk delay went 40 -> 120 ms, so that the aligner switches while he
// speaks; against the same talker one far-end sentence earlier. The voices
// keep the far end's share of the microphone low, and the echo's return
// swings with them: until the share is known, the talker is told by his
// level over the echo the settled path returns on average. Type 0 keeps
// within 4 dB of his level before; types 1 and 2, whose fresh filters cut
// more in such a room, no 0.5 s window under -15 and -25 dB.
struct TalkerInVoicesCase {
  const char* name;
  int rate;
  int filter_type;
  double least_db;  // the lowest gain allowed (0: 4 dB under before)
};

void PrintTo(const TalkerInVoicesCase& c, std::ostream* os) { *os << c.name; }

class AudioEnhanceTalkerInVoices
    : public AudioEnhanceSceneTest,
      public testing::WithParamInterface<TalkerInVoicesCase> {};

TEST_P(AudioEnhanceTalkerInVoices, DelayChangeKeepsTheTalkersLevel) {
  const TalkerInVoicesCase c = GetParam();
  const int rate = c.rate;
  const std::vector<float> sentence = SpeakAt(
      "en-us",
      "The quick brown fox jumps over the lazy dog. Echo cancellation keeps "
      "a call clear.",
      rate, -20.0);
  std::vector<float> talker = SpeakAt(
      "en-gb",
      "Hello, can you hear me now? I am speaking from the kitchen and the "
      "window is open.",
      rate, -26.0);
  const size_t talk = static_cast<size_t>(2.5 * rate);
  ASSERT_FALSE(sentence.empty());
  ASSERT_GE(talker.size(), talk);
  talker.resize(talk);
  const size_t period = sentence.size();
  const size_t change = 10 * rate;
  const size_t after_at = change + rate / 10;
  const size_t before_at = after_at - period;
  ASSERT_LT(before_at + talk, change);
  const size_t n = change + 3 * rate;
  std::vector<float> far(n);
  for (size_t i = 0; i < n; ++i)
    far[i] = sentence[i % period];
  const std::vector<float> early =
      Convolve(far, RoomResponse(rate, 40.0, 100.0, -6.0, 1));
  const std::vector<float> late =
      Convolve(far, RoomResponse(rate, 120.0, 100.0, -6.0, 1));
  std::vector<float> voices = RoomNoise(kBabbleNoise, rate, n, 77);
  ASSERT_EQ(n, voices.size());
  ScaleTo(&voices, -36.0);
  std::vector<int16_t> far_pcm(n), near(n);
  for (size_t i = 0; i < n; ++i) {
    far_pcm[i] = static_cast<int16_t>(far[i]);
    float v = (i < change ? early[i] : late[i]) + voices[i];
    if (i >= before_at && i < before_at + talk)
      v += talker[i - before_at];
    if (i >= after_at && i < after_at + talk)
      v += talker[i - after_at];
    near[i] = static_cast<int16_t>(std::max(-32768.0f, std::min(32767.0f, v)));
  }
  Handle h = Make(0, c.filter_type, 0);
  SetAec(h.get(), 1, 1);
  SetAns(h.get(), 2);
  log_.Clear();
  const std::vector<int16_t> out = RunFrames(h.get(), near, &far_pcm, rate, 1);
  // One switch past the first estimate, while the talker speaks.
  std::vector<int> switches;
  for (int ms : CompensationChangesMs(log_)) {
    if (ms > 1000)
      switches.push_back(ms);
  }
  ASSERT_EQ(1u, switches.size());
  const size_t switch_at = static_cast<size_t>(switches[0]) * rate / 1000;
  ASSERT_GT(switch_at, after_at);
  ASSERT_LT(switch_at, after_at + talk);
  const size_t latency = TalkerLatency(
      talker, out, before_at, static_cast<size_t>(rate) * 30 / 1000);
  auto gain_db = [&](size_t at, size_t from, size_t to) {
    return TalkerGainDb(talker, out, at, latency, from, to);
  };
  std::string gains;
  const size_t window = rate / 2;
  for (size_t from = 0; from + window <= talk; from += window) {
    const double before = gain_db(before_at, from, from + window);
    const double after = gain_db(after_at, from, from + window);
    char cell[48];
    snprintf(cell, sizeof(cell), " %.1f/%.1f", before, after);
    gains += cell;
    EXPECT_GE(after, c.least_db < 0.0 ? c.least_db : before - 4.0)
        << from * 1000 / rate << " ms into the talk";
  }
  printf("%s: switch %.2f s into the talk; gain per 0.5 s, dB, before/after "
         "the change:%s\n",
         c.name, static_cast<double>(switch_at - after_at) / rate,
         gains.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Babble,
    AudioEnhanceTalkerInVoices,
    testing::Values(TalkerInVoicesCase{"Type0", 16000, 0, 0.0},
                    TalkerInVoicesCase{"Type1", 16000, 1, -21.0},
                    TalkerInVoicesCase{"Type0At48k", 48000, 0, 0.0},
                    TalkerInVoicesCase{"Type1At48k", 48000, 1, -11.0},
                    TalkerInVoicesCase{"Type2At48k", 48000, 2, -25.0}),
    [](const testing::TestParamInfo<TalkerInVoicesCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
