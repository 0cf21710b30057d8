// DspCommandRecorder: a text trace of the 3A processing for debugging. One
// line per processed capture or playout frame, the 3A settings whenever they
// change and a full listing at most every 5 s, written through the dump
// point "audio_dsp_command" (file "dsp_command.txt"; kind 1, the loopback
// path: "audio_dsp_command_loopback", "loopback_dsp_command.txt") and to an
// attached 3A sampling inspector.
//
//   auto recorder = nuvela::CreateDspCommandRecorder(0);
//   recorder->Record(frame, config, /*direction=*/1, "extra");
//   // [03-07/09:05:01.123]\tAecLevel\t2 ... (first call: full listing)
//   // [03-07/09:05:01.123]\tProcessRecordData\t48000\t2\t1920\t0\t<ts>\textra
//
// While the dump point is off and no inspector is attached, Record builds
// no text and allocates nothing; only the running totals advance, and the
// first Record after output resumes lists every setting.
//
// Threading: Record and Reset on one thread (the preprocessing thread);
// AttachInspector and EnableDspCommandSampling on any thread.
#ifndef AUDIO_ENGINE2_IO_SERVICE_DSP_COMMAND_RECORDER_H_
#define AUDIO_ENGINE2_IO_SERVICE_DSP_COMMAND_RECORDER_H_

#include <stdint.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/common/audio_frame.h"
#include "audio/engine2/io_service/audio_3a_sampling_inspector.h"
#include "audio/engine2/io_service/vek_dsp_config.h"
#include "nuvela_base/core/frequency_limiter.h"

namespace base {
class TickClock;
}  // namespace base

namespace nuvela {

// Directions of Record.
inline constexpr int32_t kDspCommandCapture = 1;
inline constexpr int32_t kDspCommandPlayout = 0;
// The kind of the loopback path's recorder.
inline constexpr int32_t kDspCommandLoopbackKind = 1;

class DspCommandRecorder {
 public:
  DspCommandRecorder(int32_t kind, const base::TickClock* clock);
  DspCommandRecorder(const DspCommandRecorder&) = delete;
  DspCommandRecorder& operator=(const DspCommandRecorder&) = delete;
  virtual ~DspCommandRecorder();

  // Logs |config| (fully, or the fields that changed), then the frame line,
  // then adds the frame's duration to the direction's total.
  // |direction|: kDspCommandCapture, anything else is playout.
  virtual void Record(const AudioFrame& frame,
                      const VekDspConfig& config,
                      int32_t direction,
                      const std::string& extra);
  // Zeroes the totals, forgets the last settings and writes "ResetDsp".
  virtual void Reset();

  // Lines also go to |inspector| (null detaches).
  void AttachInspector(std::shared_ptr<Audio3ASamplingInspector> inspector);

  int32_t kind() const { return kind_; }
  int64_t capture_total_ms() const { return capture_total_ms_; }
  int64_t playout_total_ms() const { return playout_total_ms_; }

 private:
  // Where the lines of one call go.
  struct Outputs {
    bool dump = false;
    std::shared_ptr<Audio3ASamplingInspector> inspector;
  };

  void LogConfig(const VekDspConfig& config, const Outputs& outputs);
  void WriteLine(const std::string& text, const Outputs& outputs);

  const int32_t kind_;
  const std::string point_;
  const char* const file_name_;
  std::optional<VekDspConfig> last_config_;
  FrequencyLimiter full_listing_limiter_;
  int64_t playout_total_ms_ = 0;
  int64_t capture_total_ms_ = 0;
  int32_t device_buffer_[2] = {0, 0};

  std::mutex inspector_lock_;
  std::shared_ptr<Audio3ASamplingInspector> inspector_;  // Guarded.
};

// A recorder of |kind|; |clock| (not owned, null: the default) times the
// full listings. Recorders of kind 0 get the sampling inspector that
// EnableDspCommandSampling set, now and whenever it changes.
std::shared_ptr<DspCommandRecorder> CreateDspCommandRecorder(
    int32_t kind,
    const base::TickClock* clock = nullptr);

// |enabled|: one inspector over |path| for every recorder of kind 0, present
// or later; false detaches it.
void EnableDspCommandSampling(
    bool enabled,
    const std::string& path,
    Audio3ASamplingInspector::Settings settings =
        Audio3ASamplingInspector::Settings());

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_IO_SERVICE_DSP_COMMAND_RECORDER_H_
