/*
 * Converts PCM frames in up to three steps: averaging of three or more channels, stereo-to-mono
 * mixing, and resampling. SetFormat fixes the format and clears the state when a value changes;
 * Convert then picks the steps and ends in Finish, whichever way it leaves. Between calls the
 * object keeps the resampler's filter state and the votes on anti-phase stereo. The votes advance
 * only in StereoToMono, so other conversions never touch that decision.
 */
#include "audio/engine2/io_service/pcm_format_converter.h"

#include <math.h>
#include <string.h>

#include "audio/common/audio_log_tags.h"
#include "nuvela_base/logger/logging.h"
#include "src/common/resample_core_ex.h"

namespace nuvela {
namespace {

// The stereo-to-mono decision is taken once this much audio has passed.
constexpr int32_t kAntiPhaseDecisionMs = 2000;
constexpr double kAntiPhaseCorrelation = -0.80001;

struct ResamplerDeleter {
  void operator()(ResampleCoreEx* core) const { ResampleCoreEx_Free(core); }
};

// Correlates the two channels after removing their means, so a constant offset does not count as
// likeness. The result lies near 1 for equal channels and near -1 for opposite ones. The small
// term under the root avoids a division by zero: silence gives 0, which StereoToMono counts as in
// phase.
double StereoCorrelation(const int16_t* s, int32_t pairs) {
  if (pairs < 1)
    return 0;
  double mean_l = 0, mean_r = 0;
  for (int32_t i = 0; i < pairs; ++i) {
    mean_l += s[2 * i];
    mean_r += s[2 * i + 1];
  }
  mean_l /= pairs;
  mean_r /= pairs;
  double cross = 0, var_l = 0, var_r = 0;
  for (int32_t i = 0; i < pairs; ++i) {
    double l = s[2 * i] - mean_l;
    double r = s[2 * i + 1] - mean_r;
    cross += l * r;
    var_l += l * l;
    var_r += r * r;
  }
  return cross / sqrt(var_l * var_r + 0.0001);
}

class PcmFormatConverterImpl : public PcmFormatConverter {
 public:
  void SetFormat(int32_t in_rate,
                 int32_t in_channels,
                 int32_t out_rate,
                 int32_t out_channels) override {
    // Callers may set the format before each frame; without this early return, every call would
    // throw away the filter state and the votes.
    if (in_rate == in_rate_ && in_channels == in_channels_ &&
        out_rate == out_rate_ && out_channels == out_channels_) {
      return;
    }
    resampler_.reset();
    elapsed_ms_ = 0;
    anti_phase_frames_ = 0;
    in_phase_frames_ = 0;
    use_difference_ = false;
    in_rate_ = in_rate;
    in_channels_ = in_channels;
    out_rate_ = out_rate;
    out_channels_ = out_channels;
  }

  void Convert(const AudioFrame& input, AudioFrame* output) override {
    // The format values start at 0, so a Convert before the first SetFormat also ends here. The
    // same frame cannot serve as both sides because the output is resized while the input is still
    // being read.
    if (in_rate_ <= 0 || in_channels_ <= 0 || out_rate_ <= 0 ||
        out_channels_ <= 0 || input.codec() != kAudioCodecPcm ||
        &input == output) {
      LogPrintTaggedLimited(
          1, __FILE__, __LINE__, &kAudioIoLogTag, kAudioBadInputLogIntervalMs,
          "%sformat converter: cannot convert %d Hz x%d (codec %d) to %d Hz "
          "x%d",
          "", in_rate_, in_channels_, input.codec(), out_rate_, out_channels_);
      output->SetSize(0);
      Finish(input, output);
      return;
    }
    const int16_t* src = input.data();
    int32_t channels = in_channels_;
    // Division by the bytes of one sample frame drops an incomplete tail: 3840 bytes of stereo
    // give 960 frames.
    int32_t frames = static_cast<int32_t>(input.size() / (2 * channels));
    if (!src)
      frames = 0;

    if (channels >= 3) {
      scratch_.SetSize(uint64_t{2} * frames * out_channels_);
      int16_t* mixed = scratch_.MutableData();
      for (int32_t i = 0; i < frames; ++i) {
        // The sum needs 32 bits, and the integer division truncates toward zero, so a sum of 21
        // over six channels gives 3.
        int32_t sum = 0;
        for (int32_t c = 0; c < channels; ++c)
          sum += src[i * channels + c];
        int16_t average = static_cast<int16_t>(sum / channels);
        for (int32_t c = 0; c < out_channels_; ++c)
          mixed[i * out_channels_ + c] = average;
      }
      // From here on the source lies in scratch_ and already has the output's channel count. The
      // stereo-to-mono step below is therefore skipped, and cannot resize scratch_ while it is
      // being read.
      src = scratch_.data();
      channels = out_channels_;
    }

    if (in_rate_ == out_rate_) {
      if (channels == out_channels_) {
        output->SetData(src, uint64_t{2} * frames * channels);
      } else if (channels == 2 && out_channels_ == 1) {
        output->SetSize(uint64_t{2} * frames);
        StereoToMono(src, frames, output->MutableData());
      } else if (channels == 1 && out_channels_ == 2) {
        output->SetSize(uint64_t{4} * frames);
        int16_t* out = output->MutableData();
        for (int32_t i = 0; i < frames; ++i)
          out[2 * i] = out[2 * i + 1] = src[i];
      }
      Finish(input, output);
      return;
    }

    // Mixing before resampling leaves one channel to filter instead of two.
    if (channels == 2 && out_channels_ == 1) {
      scratch_.SetSize(uint64_t{2} * frames);
      StereoToMono(src, frames, scratch_.MutableData());
      src = scratch_.data();
      channels = 1;
    }
    if (!resampler_)
      resampler_.reset(ResampleCoreEx_Create());
    // The resampler writes up to frames x out / in + 1 samples per channel.
    const int64_t room = int64_t{frames} * out_rate_ / in_rate_ + 1;
    output->SetSize(static_cast<uint64_t>(2 * room * out_channels_));
    int produced = 0;
    if (resampler_ && frames > 0) {
      produced = ResampleCoreEx_Process(resampler_.get(), src, in_rate_,
                                        channels, frames, out_rate_,
                                        out_channels_, output->MutableData());
    }
    // The buffer was sized for the largest result, so it is cut to what was produced. With no
    // resampler, no input or a failed call, it becomes empty.
    output->SetSize(uint64_t{2} * out_channels_ * (produced > 0 ? produced : 0));
    Finish(input, output);
  }

  bool StereoAsDifference() const override { return use_difference_; }

 private:
  void Finish(const AudioFrame& input, AudioFrame* output) {
    output->set_timestamp(input.timestamp());
    output->set_sample_rate(out_rate_);
    output->set_channels(out_channels_);
  }

  void StereoToMono(const int16_t* stereo, int32_t pairs, int16_t* mono) {
    // With 20 ms frames, the hundredth brings the time to 2000 ms and still votes. The next one
    // reaches 2020 ms, casts no vote, compares the counts and is already mixed by the result. The
    // time then stays above the limit, so this block is skipped until SetFormat clears it.
    if (elapsed_ms_ <= kAntiPhaseDecisionMs) {
      // The cast drops fractions of a millisecond: 1024 pairs at 48 kHz count as 21 ms.
      elapsed_ms_ += static_cast<int32_t>(
          static_cast<float>(pairs) * 1000.0f / static_cast<float>(in_rate_));
      if (elapsed_ms_ <= kAntiPhaseDecisionMs) {
        double correlation = pairs * 4 < 4 ? 0 : StereoCorrelation(stereo, pairs);
        if (correlation < kAntiPhaseCorrelation)
          ++anti_phase_frames_;
        else
          ++in_phase_frames_;
      } else if (anti_phase_frames_ > 0 || in_phase_frames_ > 0) {
        // A tie keeps the sum.
        use_difference_ = in_phase_frames_ < anti_phase_frames_;
        anti_phase_frames_ = 0;
        in_phase_frames_ = 0;
      }
    }
    if (use_difference_) {
      // Halving brings the difference back into 16 bits: (32767 + 32768) / 2 = 32767. Opposite
      // channels would cancel in the sum but keep their level here.
      for (int32_t i = 0; i < pairs; ++i)
        mono[i] = static_cast<int16_t>(
            (int32_t{stereo[2 * i]} - stereo[2 * i + 1]) / 2);
    } else {
      for (int32_t i = 0; i < pairs; ++i)
        mono[i] = static_cast<int16_t>(
            (int32_t{stereo[2 * i]} + stereo[2 * i + 1]) / 2);
    }
  }

  int32_t in_rate_ = 0;
  int32_t in_channels_ = 0;
  int32_t out_rate_ = 0;
  int32_t out_channels_ = 0;
  // Holds the mixed samples while the output is written, because the resampler cannot read from
  // the frame it fills.
  AudioFrame scratch_;
  std::unique_ptr<ResampleCoreEx, ResamplerDeleter> resampler_;
  int32_t elapsed_ms_ = 0;
  int32_t anti_phase_frames_ = 0;
  int32_t in_phase_frames_ = 0;
  bool use_difference_ = false;
};

}  // namespace

std::unique_ptr<PcmFormatConverter> CreatePcmFormatConverter() {
  return std::make_unique<PcmFormatConverterImpl>();
}

}  // namespace nuvela
