// VolumeProcessor: scales 16-bit PCM by a volume from 0 to 150 (100 is
// unity). Above 100 the volume is a boost: the gain is held back so the
// buffer's peak does not clip, a new gain enters each channel at its first
// zero crossing, and a peak limiter runs after it. Gains are Q16 fixed
// point (65536 = 1.0).
//
//   std::unique_ptr<nuvela::VolumeProcessor> volume =
//       nuvela::CreateVolumeProcessor();   // law chosen by configuration
//   volume->SetVolume(80);                 // control thread
//   volume->ProcessFrame(&frame);          // audio thread: returns 80
//
// Laws: LinearVolumeProcessor, gain v / 100 up to 100 and 1 + (v - 100) / 10
// above (6.0 at 150); DecibelVolumeProcessor, (v - 100) x 0.3 dB from 51
// (+15 dB at 150), steeper below 51 and below 26. Volume 0 zeroes the
// samples. The key "Nuvela.Audio.common.volume.adjuster.strategy" picks the
// law at creation: 1 linear, else decibel. A change into a boost range sets
// the status 11030 (101..110) ... 11034 (141..150).
//
// Threading: SetVolume, GetVolume, IsMuted and Reset may run on any thread
// while one thread processes; a processing call sees the old or the new
// gain, never a torn one.
#ifndef AUDIO_ENGINE2_IO_SERVICE_VOLUME_PROCESSOR_H_
#define AUDIO_ENGINE2_IO_SERVICE_VOLUME_PROCESSOR_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>

#include "audio/common/audio_frame.h"
#include "audio/engine2/io_service/audio_stream_format.h"

namespace nuvela {

inline constexpr int32_t kUnityVolume = 100;
inline constexpr int32_t kMaxVolume = 150;
inline constexpr int32_t kUnityGainQ16 = 65536;

// The peak limiter that follows a boost: a static curve (0 dB up to
// -2 dBFS, then 0.4 dB out per dB in, -1.2 dBFS out at full scale) driven by
// a peak envelope, with 1 ms attack and 130 ms release. Mono and stereo
// only; other channel counts pass unchanged. One thread at a time.
class PeakLimiter {
 public:
  PeakLimiter();
  PeakLimiter(const PeakLimiter&) = delete;
  PeakLimiter& operator=(const PeakLimiter&) = delete;

  // Limits |count| samples in place.
  void Process(int16_t* samples, size_t count, const AudioStreamFormat& format);

  // The static curve's gain in dB for an input level in dBFS.
  float CurveGainDb(float level_db) const;
  float envelope_db() const { return envelope_db_; }
  float smoothed_gain() const { return smoothed_gain_; }

  // The level in whole dB of a sample magnitude 0..32768 (table: 0 gives
  // -32768); exposed for tests.
  static float LevelDb(int32_t magnitude);
  static bool LevelTableReady();

 private:
  static constexpr int kMaxSegments = 3;

  void SetUp(const AudioStreamFormat& format);

  AudioStreamFormat format_;
  float smoothed_gain_ = 1.0f;
  float target_gain_ = 1.0f;
  float breakpoints_[kMaxSegments - 1] = {};
  float slopes_[kMaxSegments] = {};
  float intercepts_[kMaxSegments] = {};
  int segments_ = 0;
  double attack_ = 0;
  double release_ = 0;
  float envelope_db_ = -150.0f;
  float decay_db_ = 0;
};

class VolumeProcessor {
 public:
  VolumeProcessor(const VolumeProcessor&) = delete;
  VolumeProcessor& operator=(const VolumeProcessor&) = delete;
  virtual ~VolumeProcessor();

  // Clamps to 0..150; a change stores the law's gain and reports a boost.
  virtual void SetVolume(int32_t volume);
  virtual int32_t GetVolume() const;
  virtual bool IsMuted() const;
  // Processes a PCM frame in place with its own format; volume 0 also sets
  // its level to 0. Returns the volume used. Non-PCM frames are left alone.
  virtual int32_t ProcessFrame(AudioFrame* frame);
  // Processes |bytes| / 2 samples in place.
  virtual void ProcessBuffer(size_t bytes,
                             int16_t* samples,
                             const AudioStreamFormat& format);
  // Volume 100 with its gain; the limiter keeps its state.
  virtual void Reset();

  // The law: Q16 gain of a volume 0..150.
  virtual int32_t GainForVolume(int32_t volume) const = 0;

  // What ProcessBuffer does at a volume from 1 to 100, whose Q16 gain it
  // keeps as applied_gain(): each of |count| samples times |gain_q16|,
  // clamped to 16 bits.
  static void ScaleBy(int32_t gain_q16, int16_t* samples, size_t count);

  int32_t gain() const { return gain_.load(); }
  int32_t applied_gain() const { return applied_gain_.load(); }

 protected:
  VolumeProcessor() = default;

 private:
  std::atomic<int32_t> volume_{kUnityVolume};
  std::atomic<int32_t> gain_{kUnityGainQ16};
  std::atomic<int32_t> applied_gain_{0};
  PeakLimiter limiter_;
};

class LinearVolumeProcessor : public VolumeProcessor {
 public:
  int32_t GainForVolume(int32_t volume) const override;
};

class DecibelVolumeProcessor : public VolumeProcessor {
 public:
  int32_t GainForVolume(int32_t volume) const override;
};

std::unique_ptr<VolumeProcessor> CreateVolumeProcessor();

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_IO_SERVICE_VOLUME_PROCESSOR_H_
