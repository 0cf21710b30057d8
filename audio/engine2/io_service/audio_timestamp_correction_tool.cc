/*
 * Turns a running byte count into timestamps by converting it to milliseconds and adding a base
 * time taken from the clock. A count of zero means that no base is set, so Reset and a format
 * change only clear it and the next chunk sets the base. In mode 1 the correction step rewrites
 * the same base and count, so an adjustment carries over to later chunks.
 */
#include "audio/engine2/io_service/audio_timestamp_correction_tool.h"

#include <set>

#include "audio/common/audio_config_keys.h"
#include "audio/common/audio_log_tags.h"
#include "audio/common/value_range_log_filter.h"
#include "base/logging.h"
#include "nuvela_base/config_center/config_center.h"
#include "nuvela_base/core/presentation_timestamp.h"
#include "nuvela_base/logger/log_stream.h"

namespace nuvela {

AudioTimestampCorrectionTool::AudioTimestampCorrectionTool(
    int32_t mode,
    PresentationTimestamp* timestamps,
    const base::TickClock* tick_clock)
    : threshold_ms_(static_cast<uint32_t>(GetConfigInt(
          AudioConfigKeys::GetInstance().timestamp_correction_threshold_ms,
          100))),
      report_limiter_(kReportIntervalMs, tick_clock),
      mode_(mode),
      timestamps_(timestamps ? timestamps
                             : PresentationTimestamp::GetInstance()) {}

void AudioTimestampCorrectionTool::SetFormat(int32_t sample_rate,
                                             int32_t channels,
                                             int32_t chunk_bytes) {
  if (sample_rate == sample_rate_ && channels == channels_ &&
      chunk_bytes == chunk_bytes_) {
    return;
  }
  data_length_ = 0;
  slow_down_count_ = 0;
  sample_rate_ = sample_rate;
  channels_ = channels;
  chunk_bytes_ = chunk_bytes;
}

void AudioTimestampCorrectionTool::Reset() {
  data_length_ = 0;
  slow_down_count_ = 0;
}

uint32_t AudioTimestampCorrectionTool::Now() {
  return timestamps_->Now();
}

uint32_t AudioTimestampCorrectionTool::GetTimestamp(int32_t bytes) {
  if (mode_ == 0)
    return Now();
  if (sample_rate_ <= 0 || channels_ <= 0) {
    LogPrintTaggedLimited(1, __FILE__, __LINE__, &kAudioIoLogTag,
                          kAudioBadInputLogIntervalMs,
                          "%sno timestamp by data length: rate %d channels %d",
                          "", sample_rate_, channels_);
    return Now();
  }
  uint32_t t = TimestampByDataLength(bytes);
  return mode_ == 1 ? CorrectTimestampkByPTS(t) : t;
}

uint32_t AudioTimestampCorrectionTool::TimestampByDataLength(int32_t bytes) {
  const uint32_t now = Now();
  uint32_t t;
  if (data_length_ != 0) {
    // The factor 0.5 stands for two bytes per sample: 3840 bytes at 48000 Hz stereo give 3840 *
    // 1000 / 2 * 0.5 / 48000 = 20 ms.
    float ms = static_cast<float>(data_length_) * 1000.0f /
               static_cast<float>(channels_) * 0.5f /
               static_cast<float>(sample_rate_);
    // Chunks shorter than 10 ms can leave the count negative after a pull-back. Going through
    // int64_t keeps that conversion defined, and the unsigned sum wraps to a time before the base.
    t = base_timestamp_ + static_cast<uint32_t>(static_cast<int64_t>(ms));
  } else {
    base_timestamp_ = now;
    t = now;
  }
  data_length_ += bytes;
  return t;
}

uint32_t AudioTimestampCorrectionTool::CorrectTimestampkByPTS(uint32_t t) {
  const uint32_t now = Now();
  if (now > t && now - t > threshold_ms_) {
    base_timestamp_ = now;
    slow_down_count_ = 0;
    // This chunk starts at the new base, so its own length is already counted: 3840 bytes put the
    // next one 20 ms after the jump.
    data_length_ = chunk_bytes_;
    t = now;
  } else if (now < t) {
    ++slow_down_count_;
    // Removes 10 ms of 16-bit data, 48000 * 2 * 20 / 1000 = 1920 bytes, to match the 10 ms taken
    // off t.
    data_length_ -= int64_t{sample_rate_} * channels_ * 20 / 1000;
    t -= 10;
  }
  if (slow_down_count_ >= 1 && report_limiter_.Allow()) {
    if (base::ShouldCreateLogMessage(1)) {
      LogStream line(__FILE__, __LINE__, "CorrectTimestampkByPTS", 1);
      line.AppendTag({"audio_log", true}).AppendTag({"audio-io", true});
      line << "timestamp by data length slow down count: " << slow_down_count_
           << ", max timestamp offset: " << threshold_ms_;
      line.AddArgument(MakeValueRangeDescription(slow_down_count_, {30}));
      line.AddArgument(
          MakeValueRangeDescription(static_cast<int32_t>(threshold_ms_)));
    }
    slow_down_count_ = 0;
  }
  return t;
}

}  // namespace nuvela
