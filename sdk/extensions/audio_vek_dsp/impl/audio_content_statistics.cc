/*
 * Accumulates per-frame capture measurements into counters, sums and histograms and publishes the
 * results to the capture state store. Update drives it: it measures the frame, picks the levels of
 * one core from the snapshot, adds what is usable to the running totals, then recomputes the
 * packed summary from those totals. The totals are not reset here, so each published value covers
 * the object's whole life. The helpers squeeze shares and averages into single bytes so that eight
 * of them fit in one 64-bit word.
 */
#include "sdk/extensions/audio_vek_dsp/impl/audio_content_statistics.h"

#include <math.h>
#include <stdlib.h>

#include <algorithm>

namespace nuvela {
namespace {

constexpr float kSilenceRatio = 3e-5f;
constexpr float kSilenceDb = -90.0f;
constexpr float kFullScale = 32767.0f;

// Both ends are excluded, so a level of exactly -90 or exactly 0 counts as no reading and stays
// out of the averages.
bool Valid(float level) {
  return level > -90.0f && level < 0.0f;
}

// Integer division drops the fraction: 2 of 3 frames gives 66. A zero whole gives 0 instead of
// dividing by it.
uint8_t Percent(int64_t part, int64_t whole) {
  return whole > 0 ? static_cast<uint8_t>(std::min<int64_t>(
                         100, part * 100 / whole))
                   : 0;
}

// Drops the sign and the fraction, so an average of -30.7 dB is stored as 30.
uint8_t Magnitude(double value) {
  return static_cast<uint8_t>(std::min(255.0, fabs(value)));
}

}  // namespace

ContentHistogram::ContentHistogram(float low, float high, int32_t bins)
    : low_(low), high_(high), bins_(static_cast<size_t>(bins), 0) {}

void ContentHistogram::Add(float value) {
  // Clamping comes before the index is computed, because a value below low_ would give a negative
  // number that cannot be converted to size_t.
  value = std::min(std::max(value, low_), high_);
  const float width = (high_ - low_) / static_cast<float>(bins_.size());
  size_t bin = static_cast<size_t>((value - low_) / width);
  // A value equal to high_ computes one index too many: 16000 in 16 bins of 1000 gives 16, which
  // is brought back to 15.
  bin = std::min(bin, bins_.size() - 1);
  ++bins_[bin];
  ++total_;
}

float ContentHistogram::Percentile(float p) const {
  if (p < 0.0f || p > 1.0f || total_ < 100)
    return 0.0f;
  const float width = (high_ - low_) / static_cast<float>(bins_.size());
  const double target = static_cast<double>(total_) * p;
  int64_t running = 0;
  for (size_t i = 0; i < bins_.size(); ++i) {
    running += bins_[i];
    if (static_cast<double>(running) >= target)
      return low_ + width * static_cast<float>(i);
  }
  return high_;
}

AudioContentStatistics::AudioContentStatistics() = default;

float AudioContentStatistics::FrameLevelDb(const AudioFrame& frame) {
  const int32_t rate = frame.sample_rate();
  const int32_t channels = frame.channels();
  const bool rate_ok = rate == 8000 || rate == 16000 || rate == 24000 ||
                       rate == 32000 || rate == 44100 || rate == 48000;
  if (!rate_ok || (channels != 1 && channels != 2) || !frame.data())
    return 0.0f;
  const int32_t n = frame.SamplesPerChannel();
  if (n <= 0)
    return 0.0f;
  const int16_t* pcm = frame.data();
  double sum = 0;
  for (int32_t i = 0; i < n; ++i) {
    int32_t s = pcm[i * channels];
    // Widening to int before abs keeps -32768 representable, which a 16-bit result could not hold.
    if (channels == 2 && abs(pcm[i * 2 + 1]) > abs(s))
      s = pcm[i * 2 + 1];
    sum += static_cast<double>(s) * s;
  }
  const double ratio = sqrt(sum / n) / kFullScale;
  // Returning here also keeps a ratio of zero away from log10, which would give minus infinity.
  if (ratio < kSilenceRatio)
    return kSilenceDb;
  return static_cast<float>(20.0 * log10(ratio));
}

uint64_t AudioContentStatistics::Pack(const uint8_t bytes[8]) {
  uint64_t packed = 0;
  for (int i = 0; i < 8; ++i)
    packed = (packed << 8) | bytes[i];
  return packed;
}

void AudioContentStatistics::Update(const AudioFrame& frame,
                                    const VekStatusSnapshot& snapshot,
                                    const AudioDeviceStatus& status,
                                    bool flag) {
  const int core = flag ? 0 : 1;
  const float level_db = FrameLevelDb(frame);
  const float levels[3] = {snapshot.echo_level_db[core],
                           snapshot.noise_level_db[core], snapshot.agc_gain_db};
  ++frames_;
  const bool detected = fabsf(snapshot.detection_value[core] - 1.0f) <= 1e-5f;
  if (detected)
    ++detected_;
  for (int i = 0; i < 3; ++i) {
    if (Valid(levels[i])) {
      ++level_counts_[i];
      level_sums_[i] += levels[i];
    }
  }
  // Frames with neither a detection nor a valid echo level still count in frames_ but enter no
  // histogram, so the percentiles can need more than 100 updates to appear.
  if (detected || Valid(levels[0])) {
    frame_levels_.Add(level_db);
    (status.is_VOIP_mode ? voip_ : non_voip_)
        .Add(static_cast<float>(snapshot.bandwidth_hz[core]));
  }
  std::shared_ptr<AudioCaptureState> state = Get();
  if (state)
    state->content_level.Set(static_cast<int32_t>(levels[1]));

  uint8_t bytes[8];
  bytes[0] = Percent(level_counts_[0], frames_);
  bytes[1] = Percent(detected_, frames_);
  bytes[2] = Percent(level_counts_[1], frames_);
  bytes[3] = Percent(level_counts_[2], frames_);
  for (int i = 0; i < 3; ++i) {
    bytes[4 + i] = level_counts_[i] > 0
                       ? Magnitude(level_sums_[i] / level_counts_[i])
                       : 0;
  }
  bytes[7] = Magnitude(frame_levels_.Percentile(0.95f));
  summary_ = Pack(bytes);
  // Without a state store the totals and summary_ are still up to date; just the publishing is
  // skipped.
  if (!state)
    return;
  state->content_summary_high.Set(static_cast<int32_t>(summary_ >> 32));
  state->content_summary_low.Set(static_cast<int32_t>(summary_ & 0xffffffffu));
  state->content_p95_non_voip.Set(
      static_cast<int32_t>(non_voip_.Percentile(0.95f)));
  state->content_p95_voip.Set(static_cast<int32_t>(voip_.Percentile(0.95f)));
}

}  // namespace nuvela
