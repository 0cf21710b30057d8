#include "sdk/voxcore/include/zr_soundtouch.h"

#include <cmath>
#include <vector>

#include "gtest/gtest.h"
#include "sdk/voxcore/c_interface/test/soundtouch_c_caller.h"

namespace {

std::vector<float> StereoTone(double frequency, int frames) {
  std::vector<float> pcm;
  for (int i = 0; i < frames; ++i) {
    const float v =
        static_cast<float>(0.4 * std::sin(2 * M_PI * frequency * i / 48000));
    pcm.push_back(v);
    pcm.push_back(v);
  }
  return pcm;
}

double ToneFrequency(const float* pcm, int frames) {
  bool low = false;
  int first = -1, last = -1, crossings = 0;
  for (int i = 0; i < frames; ++i) {
    const float v = pcm[2 * i];
    if (v < -0.05f) {
      low = true;
    } else if (low && v >= 0) {
      low = false;
      if (first < 0)
        first = i;
      last = i;
      ++crossings;
    }
  }
  return crossings < 2 ? 0 : (crossings - 1) * 48000.0 / (last - first);
}

TEST(SoundtouchCInterfaceTest, NullInstancesAnswerTheirDefaults) {
  SoundtouchNullResults r;
  SoundtouchCallWithNull(&r);
  EXPECT_EQ(r.create_null_out, -1);
  EXPECT_EQ(r.destroy, -1);
  EXPECT_EQ(r.put, 0);
  EXPECT_EQ(r.set_setting, 0);
  EXPECT_EQ(r.get_setting, -1);
  EXPECT_EQ(r.unprocessed, 0u);
  EXPECT_EQ(r.received_from_buf, 0u);
  EXPECT_EQ(r.received, 0u);
  EXPECT_EQ(r.samples, 0u);
  EXPECT_EQ(r.is_empty, 1);
  EXPECT_EQ(r.channel_null, -1);
  EXPECT_EQ(r.channel_any, 1);
  EXPECT_EQ(r.sderror_null, -1);
  EXPECT_EQ(r.sderror_any, 0);
}

// Semitones from C: 12 up doubles a tone, 12 down halves it. Calls of
// more than 1920 values are split (3000 stereo frames a call).
TEST(SoundtouchCInterfaceTest, SemitonesMoveATone) {
  struct {
    int semitones;
    unsigned chunk;
    double expected;
  } cases[] = {{12, 480, 800}, {-12, 480, 200}, {12, 3000, 800}, {0, 960, 400}};
  const int frames = 48000;
  const std::vector<float> in = StereoTone(400, frames);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.semitones);
    std::vector<float> out(2 * frames + 2 * 4096 + 2, 7.0f);
    const unsigned room = frames + 4096;
    const int got = SoundtouchShiftStereo(in.data(), frames, c.semitones,
                                          c.chunk, out.data(), room);
    // Stereo counts are frames: about as many come out as went in.
    EXPECT_NEAR(got, frames, 48000 * 0.03);
    EXPECT_NEAR(ToneFrequency(out.data() + 2 * 12000, 24000), c.expected,
                c.expected * 0.01);
    // Nothing written past what was received.
    EXPECT_EQ(out[2 * got], 7.0f);
    for (int i = 0; i < got; ++i)
      ASSERT_EQ(out[2 * i], out[2 * i + 1]) << i;
  }
}

// Mono samples through a fresh instance, received as 16-bit steps.
std::vector<float> RunMono(const std::vector<float>& in) {
  void* st = nullptr;
  EXPECT_EQ(createSoundtouchInst(&st), 0);
  soundtouchSetSampleRate(st, 48000);
  soundtouchSetChannels(st, 1);
  EXPECT_EQ(soundtouchputSamples(st, in.data(), in.size()), 0);
  soundtouchflush(st);
  std::vector<float> out(in.size() + 9600);
  out.resize(soundtouchreceiveSamplesFromBuf(st, out.data(), out.size()));
  EXPECT_EQ(destroySoundtouchInst(st), 0);
  return out;
}

// Values pass through the 16-bit buffer: x 32768, rounded half away from
// zero and saturated. Fed the stored values themselves (exact in float),
// an instance must give the very same output.
TEST(SoundtouchCInterfaceTest, SamplesPassThroughSixteenBits) {
  struct {
    float in;
    int16_t stored;
  } cases[] = {{1.0f, 32767},     {-1.0f, -32768},     {0.5f, 16384},
               {2.0f, 32767},     {-3.0f, -32768},     {0.25f, 8192},
               {1.5f / 32768, 2}, {-1.5f / 32768, -2}, {0.4f / 32768, 0}};
  std::vector<float> raw, stored;
  for (const auto& c : cases) {
    raw.insert(raw.end(), 1200, c.in);
    stored.insert(stored.end(), 1200, c.stored / 32768.0f);
  }
  const std::vector<float> from_raw = RunMono(raw);
  const std::vector<float> from_stored = RunMono(stored);
  ASSERT_GT(from_raw.size(), raw.size() / 2);
  EXPECT_EQ(from_raw, from_stored);
  for (float v : from_raw) {
    const float scaled = v * 32768.0f;
    ASSERT_EQ(scaled, std::round(scaled));  // whole 16-bit steps
  }
  // And the identity check can fail: truncating 1.5 would store 1.
  std::vector<float> truncated = stored;
  for (size_t i = 6 * 1200; i < 7 * 1200; ++i)
    truncated[i] = 1.0f / 32768;
  EXPECT_NE(RunMono(truncated), from_raw);
}

TEST(SoundtouchCInterfaceTest, SettingsAndCounts) {
  void* st = nullptr;
  ASSERT_EQ(createSoundtouchInst(&st), 0);
  soundtouchSetSampleRate(st, 48000);
  soundtouchSetChannels(st, 2);
  EXPECT_EQ(soundtouchsetSetting(st, 3, 40), 1);  // sequence ms
  EXPECT_EQ(soundtouchgetSetting(st, 3), 40);
  EXPECT_EQ(soundtouchsetSetting(st, 99, 1), 0);
  EXPECT_EQ(soundtouchisEmpty(st), 1);
  const std::vector<float> in = StereoTone(440, 4800);
  soundtouchputSamples(st, in.data(), 4800);
  EXPECT_GT(soundtouchnumSamples(st) + soundtouchnumUnprocessedSamples(st), 0u);
  soundtouchflush(st);
  const unsigned ready = soundtouchnumSamples(st);
  EXPECT_GT(ready, 0u);
  EXPECT_EQ(soundtouchreceiveSamples(st, ready), ready);
  EXPECT_EQ(soundtouchisEmpty(st), 1);
  soundtouchputSamples(st, in.data(), 4800);
  soundtouchclear(st);
  EXPECT_EQ(soundtouchnumSamples(st), 0u);
  // Channel counts the engine refuses are ignored rather than thrown.
  soundtouchSetChannels(st, 0);
  soundtouchSetChannels(st, 17);
  EXPECT_EQ(destroySoundtouchInst(st), 0);
}

TEST(SoundtouchCInterfaceTest, ADestroyedHandleHasNoBuffer) {
  void* st = nullptr;
  ASSERT_EQ(createSoundtouchInst(&st), 0);
  soundtouchSetSampleRate(st, 48000);
  soundtouchSetChannels(st, 1);
  ASSERT_EQ(destroySoundtouchInst(st), 0);
  float samples[4] = {0.1f, 0.2f, 0.3f, 0.4f};
  // The engine is gone: these must not reach it (ASan would tell).
  EXPECT_EQ(soundtouchputSamples(st, samples, 4), 0);
  EXPECT_EQ(soundtouchreceiveSamplesFromBuf(st, samples, 4), 0u);
}

TEST(SoundtouchCInterfaceTest, MisuseDoesNotThrowThroughC) {
  void* st = nullptr;
  ASSERT_EQ(createSoundtouchInst(&st), 0);
  float samples[4] = {0.1f, 0.2f, 0.3f, 0.4f};
  // No sample rate set: SoundTouch throws, the interface answers 0.
  EXPECT_EQ(soundtouchputSamples(st, samples, 2), 0);
  EXPECT_EQ(soundtouchreceiveSamplesFromBuf(st, samples, 2), 0u);
  EXPECT_EQ(destroySoundtouchInst(st), 0);
}

}  // namespace
