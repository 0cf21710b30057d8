// AudioTimestampCorrectionTool: timestamps for captured audio that arrives
// without one. Counting bytes gives smooth timestamps that drift; the
// presentation clock alone gives jittery ones. The tool derives each
// timestamp from the data length since a base time and keeps it near the
// clock: lagging by more than a threshold it jumps to the clock, running
// ahead it is pulled back 10 ms per chunk.
//
//   AudioTimestampCorrectionTool tool(1);
//   tool.SetFormat(48000, 2, 3840);
//   tool.GetTimestamp(3840);   // now
//   tool.GetTimestamp(3840);   // now + 20 when the chunk came on time
//
// Modes: 0 presentation clock only; 1 data length corrected by the clock;
// any other, data length only. Timestamps are presentation timestamps in ms;
// the threshold (ms) is read once from the configuration key
// "Nuvela.Audio.common.timestamp.correction.threshold.ms" (default 100).
//
// Threading: not thread-safe; its owner's thread only.
#ifndef AUDIO_ENGINE2_IO_SERVICE_AUDIO_TIMESTAMP_CORRECTION_TOOL_H_
#define AUDIO_ENGINE2_IO_SERVICE_AUDIO_TIMESTAMP_CORRECTION_TOOL_H_

#include <stdint.h>

#include "nuvela_base/core/frequency_limiter.h"

namespace base {
class TickClock;
}  // namespace base

namespace nuvela {

class PresentationTimestamp;

class AudioTimestampCorrectionTool {
 public:
  // Interval of the slow-down report line.
  static constexpr int32_t kReportIntervalMs = 5000;

  // |timestamps| (null: the process-wide presentation clock) and
  // |tick_clock| (null: the default clock) must outlive the tool.
  explicit AudioTimestampCorrectionTool(
      int32_t mode,
      PresentationTimestamp* timestamps = nullptr,
      const base::TickClock* tick_clock = nullptr);
  AudioTimestampCorrectionTool(const AudioTimestampCorrectionTool&) = delete;
  AudioTimestampCorrectionTool& operator=(const AudioTimestampCorrectionTool&) =
      delete;

  // A new format restarts the count (and sets a new base at the next
  // chunk); the same format changes nothing.
  void SetFormat(int32_t sample_rate, int32_t channels, int32_t chunk_bytes);
  // Restarts the count.
  void Reset();
  // The timestamp of the next chunk of |bytes| bytes. Without a valid format
  // (rate or channels <= 0) the clock's time.
  uint32_t GetTimestamp(int32_t bytes);

  uint32_t threshold_ms() const { return threshold_ms_; }

 private:
  uint32_t Now();
  uint32_t TimestampByDataLength(int32_t bytes);
  uint32_t CorrectTimestampkByPTS(uint32_t t);

  int32_t sample_rate_ = 0;
  int32_t channels_ = 0;
  int32_t chunk_bytes_ = 0;
  uint32_t threshold_ms_;
  int64_t data_length_ = 0;
  uint32_t base_timestamp_ = 0;
  int32_t slow_down_count_ = 0;
  FrequencyLimiter report_limiter_;
  const int32_t mode_;
  PresentationTimestamp* const timestamps_;
};

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_IO_SERVICE_AUDIO_TIMESTAMP_CORRECTION_TOOL_H_
