#include "audio/engine2/io_service/volume_processor.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "audio/common/audio_config_keys.h"
#include "audio/common/audio_log_tags.h"
#include "audio/common/audio_util.h"
#include "nuvela_base/config_center/config_center.h"
#include "nuvela_base/logger/logging.h"
#include "nuvela_base/statistics/status_center.h"

namespace nuvela {
namespace {

// The static curve's defining values.
constexpr float kFirstSlope = 1.0f;
constexpr float kCurveX[] = {-4.5f, -2.0f};
constexpr float kCurveY[] = {-4.5f, -2.0f};
constexpr float kFullScaleOutDb = -1.2f;
constexpr float kAttackMs = 1.0f;
constexpr float kReleaseMs = 130.0f;
constexpr float kDecayTimeBaseMs = 250.0f;
constexpr float kEnvelopeFloorDb = -150.0f;

constexpr int32_t kLevelTableSize = 32769;
int16_t g_level_table[kLevelTableSize];
std::atomic<bool> g_level_table_unbuilt{true};
std::atomic<bool> g_level_table_ready{false};

void BuildLevelTableOnce() {
  bool expected = true;
  if (!g_level_table_unbuilt.compare_exchange_strong(expected, false))
    return;
  g_level_table[0] = -32768;
  for (int32_t i = 1; i < kLevelTableSize; ++i)
    g_level_table[i] = static_cast<int16_t>(20.0 * log10(i / 32768.0));
  g_level_table_ready.store(true, std::memory_order_release);
}

double OnePoleCoefficient(float time_ms, int32_t sample_rate) {
  return pow(static_cast<double>(0.05f),
             1.0 / (time_ms / 1000.0 * sample_rate));
}

int16_t Clamp16(int64_t v) {
  return static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
}

int32_t GainToQ16(double x) {
  double q = x * 65536.0;
  if (q >= 2147483647.0)
    return 2147483647;
  return static_cast<int32_t>(lround(q));
}

uint64_t BoostStatusKey(int32_t volume) {
  if (volume <= kUnityVolume)
    return 0;
  return 11030 + static_cast<uint64_t>((volume - 101) / 10);
}

}  // namespace

PeakLimiter::PeakLimiter() {
  format_.sample_rate = 0;
  format_.channels = 0;
  format_.codec = kAudioCodecPcm;
}

bool PeakLimiter::LevelTableReady() {
  return g_level_table_ready.load(std::memory_order_acquire);
}

float PeakLimiter::LevelDb(int32_t magnitude) {
  if (LevelTableReady())
    return g_level_table[magnitude];
  return 20.0f * log10f(static_cast<float>(magnitude) / 32768.0f);
}

void PeakLimiter::SetUp(const AudioStreamFormat& format) {
  format_ = format;
  envelope_db_ = kEnvelopeFloorDb;
  smoothed_gain_ = 1.0f;
  target_gain_ = 1.0f;
  constexpr int kPoints = sizeof(kCurveX) / sizeof(kCurveX[0]);
  segments_ = kPoints + 1;
  slopes_[0] = kFirstSlope - 1;
  intercepts_[0] = kCurveY[0] - kFirstSlope * kCurveX[0];
  for (int i = 1; i < kPoints; ++i) {
    float dx = kCurveX[i] - kCurveX[i - 1];
    slopes_[i] = (kCurveY[i] - kCurveY[i - 1]) / dx - 1;
    intercepts_[i] =
        (kCurveX[i] * kCurveY[i - 1] - kCurveX[i - 1] * kCurveY[i]) / dx;
  }
  slopes_[kPoints] =
      (kCurveY[kPoints - 1] - kFullScaleOutDb) / kCurveX[kPoints - 1] - 1;
  intercepts_[kPoints] = kFullScaleOutDb;
  for (int i = 0; i < kPoints; ++i)
    breakpoints_[i] = kCurveX[i];
  attack_ = OnePoleCoefficient(kAttackMs, format.sample_rate);
  release_ = OnePoleCoefficient(kReleaseMs, format.sample_rate);
  decay_db_ = 80000.0f / (kDecayTimeBaseMs * format.sample_rate);
  BuildLevelTableOnce();
}

float PeakLimiter::CurveGainDb(float level_db) const {
  int segment = segments_ - 1;
  for (int i = 0; i < segments_ - 1; ++i) {
    if (level_db <= breakpoints_[i]) {
      segment = i;
      break;
    }
  }
  return slopes_[segment] * level_db + intercepts_[segment];
}

void PeakLimiter::Process(int16_t* samples,
                          size_t count,
                          const AudioStreamFormat& format) {
  if (!samples || format.sample_rate <= 0)
    return;
  if (format != format_)
    SetUp(format);
  if (format.channels != 1 && format.channels != 2)
    return;
  const size_t step = static_cast<size_t>(format.channels);
  const size_t instants = count / step;
  for (size_t i = 0; i < instants; ++i) {
    int16_t* at = samples + i * step;
    int32_t magnitude = abs(int32_t{at[0]});
    if (step == 2)
      magnitude = std::max(magnitude, abs(int32_t{at[1]}));
    envelope_db_ = std::max(LevelDb(magnitude), envelope_db_ - decay_db_);
    target_gain_ =
        static_cast<float>(pow(10.0, CurveGainDb(envelope_db_) / 20.0));
    const double a = target_gain_ <= smoothed_gain_ ? attack_ : release_;
    smoothed_gain_ =
        static_cast<float>((1 - a) * target_gain_ + a * smoothed_gain_);
    for (size_t c = 0; c < step; ++c)
      at[c] = Clamp16(static_cast<int64_t>(at[c] * smoothed_gain_));
  }
}

VolumeProcessor::~VolumeProcessor() = default;

void VolumeProcessor::SetVolume(int32_t volume) {
  volume = std::min(std::max(volume, 0), kMaxVolume);
  if (volume == volume_.load())
    return;
  volume_.store(volume);
  if (uint64_t key = BoostStatusKey(volume))
    SetStatusInt(key, 1);
  const int32_t gain = GainForVolume(volume);
  gain_.store(gain);
  applied_gain_.store(gain);
}

int32_t VolumeProcessor::GetVolume() const {
  return volume_.load();
}

bool VolumeProcessor::IsMuted() const {
  return volume_.load() == 0;
}

void VolumeProcessor::Reset() {
  volume_.store(kUnityVolume);
  const int32_t gain = GainForVolume(kUnityVolume);
  gain_.store(gain);
  applied_gain_.store(gain);
}

int32_t VolumeProcessor::ProcessFrame(AudioFrame* frame) {
  const int32_t volume = volume_.load();
  if (!frame || frame->codec() != kAudioCodecPcm)
    return volume;
  AudioStreamFormat format;
  format.sample_rate = frame->sample_rate();
  format.channels = frame->channels();
  if (frame->size() > 0)
    ProcessBuffer(frame->size(), frame->MutableData(), format);
  if (volume == 0)
    frame->set_level(0);
  return volume;
}

void VolumeProcessor::ProcessBuffer(size_t bytes,
                                    int16_t* samples,
                                    const AudioStreamFormat& format) {
  if (!samples || bytes == 0)
    return;
  const int32_t volume = volume_.load();
  if (volume == 0) {
    memset(samples, 0, bytes);
    return;
  }
  const size_t n = bytes / 2;
  int32_t gain = gain_.load();
  const bool boost = volume > kUnityVolume;
  if (!boost) {
    // Unity gives every sample back.
    if (gain != kUnityGainQ16)
      ScaleBy(gain, samples, n);
    applied_gain_.store(gain);
    return;
  }
  if (boost) {
    int64_t peak = PeakMagnitude(samples, n);
    int64_t product = (peak * gain) >> 16;
    if (product >= 32768)
      gain = static_cast<int32_t>(int64_t{gain} * 32767 / product);
  }
  int32_t applied = applied_gain_.load();
  if (applied == 0)
    applied = gain;
  const size_t channels = format.channels > 0 ? format.channels : 1;
  int32_t last_used = applied;
  for (size_t c = 0; c < channels && c < n; ++c) {
    int32_t use = boost ? applied : gain;
    bool crossed = !boost;
    int32_t previous = 0;  // last non-zero output sample
    for (size_t i = c; i < n; i += channels) {
      const int32_t s = samples[i];
      if (!crossed && ((previous > 0 && s < 0) || (previous < 0 && s > 0))) {
        crossed = true;
        use = gain;
      }
      const int64_t out =
          ((int64_t{use & 0xFFFF} * s) >> 16) + int64_t{use >> 16} * s;
      samples[i] = Clamp16(out);
      if (samples[i] != 0)
        previous = samples[i];
    }
    last_used = use;
  }
  applied_gain_.store(last_used);
  if (boost)
    limiter_.Process(samples, n, format);
}

void VolumeProcessor::ScaleBy(int32_t gain_q16, int16_t* samples,
                              size_t count) {
  if (gain_q16 == kUnityGainQ16)
    return;
  for (size_t i = 0; i < count; ++i) {
    const int32_t s = samples[i];
    samples[i] = Clamp16(((int64_t{gain_q16 & 0xFFFF} * s) >> 16) +
                         int64_t{gain_q16 >> 16} * s);
  }
}

int32_t LinearVolumeProcessor::GainForVolume(int32_t volume) const {
  if (volume <= 0)
    return 0;
  double x = volume <= kUnityVolume ? volume / 100.0
                                    : 1.0 + (volume - kUnityVolume) / 10.0;
  return GainToQ16(x);
}

int32_t DecibelVolumeProcessor::GainForVolume(int32_t volume) const {
  if (volume <= 0)
    return 0;
  double db;
  if (volume >= 51)
    db = (volume - 100) * 0.3;
  else if (volume >= 26)
    db = (volume - 100) * 0.4 + 4.999999;
  else
    db = (volume - 100) * 0.6 + 4.999999 + 15;
  float x = static_cast<float>(pow(10.0, db / 20.0));
  return GainToQ16(x);
}

std::unique_ptr<VolumeProcessor> CreateVolumeProcessor() {
  if (GetConfigInt(AudioConfigKeys::GetInstance().volume_adjuster_strategy,
                   0) == 1) {
    return std::make_unique<LinearVolumeProcessor>();
  }
  return std::make_unique<DecibelVolumeProcessor>();
}

}  // namespace nuvela
