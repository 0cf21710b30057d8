// AudioContentStatistics: running statistics of the processed capture while
// the audio-processing filter's content detection is on, published into the
// capture state store (they change no audio).
//
//   AudioContentStatistics stats;
//   stats.Update(frame, wrapper->GetStatus(), status, /*flag=*/true);
//   GetAudioCaptureState()->content_summary_high.Get(0);   // packed bytes
//
// Per frame: the frame level in dB (RMS over full scale; -90 below 3e-5),
// the library's detection value, three level values (echo, noise, gain; dB)
// and the near-end bandwidth (Hz). The packed summary holds eight bytes,
// from the top: the share of frames with a valid echo level, the detected
// share, the shares with valid noise and gain levels (percent), the three
// average magnitudes (dB), and the magnitude of the 95th percentile of the
// frame-level histogram.
//
// Threading: one thread (the one processing capture).
#ifndef SDK_EXTENSIONS_AUDIO_VEK_DSP_IMPL_AUDIO_CONTENT_STATISTICS_H_
#define SDK_EXTENSIONS_AUDIO_VEK_DSP_IMPL_AUDIO_CONTENT_STATISTICS_H_

#include <stdint.h>

#include <vector>

#include "audio/common/audio_frame.h"
#include "audio/common/audio_state.h"
#include "audio/common/audio_types.h"
#include "src/vek_audio_enhance.h"

namespace nuvela {

// Equal-width bins over [low, high]; values outside are clamped.
class ContentHistogram {
 public:
  ContentHistogram(float low, float high, int32_t bins);
  void Add(float value);
  // The lower edge of the first bin where the running total reaches
  // total × p; |high| when none does; 0 for p outside 0..1 or fewer than 100
  // entries.
  float Percentile(float p) const;
  int64_t total() const { return total_; }

 private:
  const float low_;
  const float high_;
  std::vector<int32_t> bins_;
  int64_t total_ = 0;
};

class AudioContentStatistics : public AudioCaptureStateHolder {
 public:
  AudioContentStatistics();
  AudioContentStatistics(const AudioContentStatistics&) = delete;
  AudioContentStatistics& operator=(const AudioContentStatistics&) = delete;

  // |flag| selects the processing core (true: the first).
  void Update(const AudioFrame& frame,
              const VekStatusSnapshot& snapshot,
              const AudioDeviceStatus& status,
              bool flag);

  // dB of the frame: 8, 16, 24, 32, 44.1 or 48 kHz with one or two channels
  // (the larger magnitude of a pair), else 0.
  static float FrameLevelDb(const AudioFrame& frame);
  // The summary's eight bytes, the first the most significant.
  static uint64_t Pack(const uint8_t bytes[8]);

  uint64_t summary() const { return summary_; }

 private:
  int64_t frames_ = 0;
  int64_t detected_ = 0;
  int64_t level_counts_[3] = {0, 0, 0};
  double level_sums_[3] = {0, 0, 0};
  ContentHistogram frame_levels_{-100.0f, 0.0f, 100};
  ContentHistogram voip_{0.0f, 16000.0f, 16};
  ContentHistogram non_voip_{0.0f, 16000.0f, 16};
  uint64_t summary_ = 0;
};

}  // namespace nuvela

#endif  // SDK_EXTENSIONS_AUDIO_VEK_DSP_IMPL_AUDIO_CONTENT_STATISTICS_H_
