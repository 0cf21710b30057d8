// The voiceprint (target-speaker) processors of recognition. The realtime
// processor (mode 0) gates the audio itself: it lets a frame through, delayed
// by W/2 + 20·C ms, only while the target speaker talks, and mutes it
// otherwise. The timeline processor (mode 1) leaves the audio alone, labels
// the stream's time line with target and non-target ranges (dated the same
// W/2 + 20·C ms earlier) and afterwards keeps only the words of each
// recognition result spoken in target ranges. Both drive one
// SpeakerVerificationEngine (W: its window, C: its judgement period).
//
//   std::shared_ptr<VoiceprintDenoiseProcessor> p =
//       VoiceprintDenoiseTimelineProcessor::Create();
//   p->SetConfig(config);
//   p->StartDetection();
//   p->Process(&frame, stream_ms);      // every 20 ms of captured audio
//   std::string out;
//   p->FilterText(word_list_json, 0, 900, 0, true, text, &out);
//   // out: the words spoken by the target speaker
//
// Frames are interleaved 16-bit PCM at any rate and channel count; the
// engine hears them as 16 kHz mono. Times are stream milliseconds.
//
// Threading: every operation on the recognition worker; the timeline's
// labels are also guarded by its own mutex.
#ifndef SDK_EXTENSIONS_VOICEPRINT_DENOISE_VOICEPRINT_DENOISE_PROCESSOR_H_
#define SDK_EXTENSIONS_VOICEPRINT_DENOISE_VOICEPRINT_DENOISE_PROCESSOR_H_

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "audio/common/audio_frame.h"
#include "nuvela_base/core/ring_buffer.h"
#include "sdk/extensions/voiceprint_denoise/impl/speaker_verification_engine.h"

namespace nuvela {

class PcmFormatConverter;

namespace voxcore {

class VoiceprintDenoiseProcessor {
 public:
  virtual ~VoiceprintDenoiseProcessor() = default;
  virtual void StartDetection() = 0;
  virtual void StopDetection() = 0;
  virtual void SetConfig(const VoiceprintDenoiseConfig& config) = 0;
  // Whether results must carry per-word times ("&word_info=1").
  virtual bool NeedsWordInfo() = 0;
  // |timestamp_ms|: stream time of the frame's first sample.
  virtual void Process(AudioFrame* frame, int64_t timestamp_ms) = 0;
  // One recognition result: its "word_list" JSON text (empty: absent), its
  // start and end with the session's |offset_ms| added, whether it is final,
  // and its text. Writes the kept text to |out|; false leaves |out| alone.
  virtual bool FilterText(const std::string& word_list_json,
                          int32_t segment_start_ms,
                          int32_t segment_end_ms,
                          int64_t offset_ms,
                          bool is_final,
                          const std::string& text,
                          std::string* out) = 0;
};

class VoiceprintDenoiseRealtimeProcessor : public VoiceprintDenoiseProcessor {
 public:
  static std::shared_ptr<VoiceprintDenoiseProcessor> Create();
  // Over |engine| (tests).
  static std::shared_ptr<VoiceprintDenoiseProcessor> Create(
      std::shared_ptr<SpeakerVerificationEngine> engine);

  explicit VoiceprintDenoiseRealtimeProcessor(
      std::shared_ptr<SpeakerVerificationEngine> engine);
  VoiceprintDenoiseRealtimeProcessor(
      const VoiceprintDenoiseRealtimeProcessor&) = delete;
  VoiceprintDenoiseRealtimeProcessor& operator=(
      const VoiceprintDenoiseRealtimeProcessor&) = delete;
  ~VoiceprintDenoiseRealtimeProcessor() override;

  void StartDetection() override;
  void StopDetection() override;
  void SetConfig(const VoiceprintDenoiseConfig& config) override;
  bool NeedsWordInfo() override { return false; }
  void Process(AudioFrame* frame, int64_t out_t) override;
  // Copies |text| to |out|.
  bool FilterText(const std::string& word_list_json,
                  int32_t segment_start_ms,
                  int32_t segment_end_ms,
                  int64_t offset_ms,
                  bool is_final,
                  const std::string& text,
                  std::string* out) override;

  // The delay line, bytes (0 before the first frame).
  uint32_t delay_line_bytes() const;

 private:
  const std::shared_ptr<SpeakerVerificationEngine> engine_;
  RingBufferHolder delay_line_;
  int32_t delay_samples_ = 0;
  int32_t delay_rate_ = 0;
  int32_t delay_channels_ = 0;
  std::unique_ptr<PcmFormatConverter> converter_;
  AudioFrame scratch_;
  std::string delayed_;
  bool previous_target_ = true;
};

class VoiceprintDenoiseTimelineProcessor : public VoiceprintDenoiseProcessor {
 public:
  struct Label {
    int64_t start_ms;
    int64_t end_ms;
    bool is_target;
  };

  static std::shared_ptr<VoiceprintDenoiseProcessor> Create();
  static std::shared_ptr<VoiceprintDenoiseProcessor> Create(
      std::shared_ptr<SpeakerVerificationEngine> engine);

  explicit VoiceprintDenoiseTimelineProcessor(
      std::shared_ptr<SpeakerVerificationEngine> engine);
  VoiceprintDenoiseTimelineProcessor(
      const VoiceprintDenoiseTimelineProcessor&) = delete;
  VoiceprintDenoiseTimelineProcessor& operator=(
      const VoiceprintDenoiseTimelineProcessor&) = delete;
  ~VoiceprintDenoiseTimelineProcessor() override;

  void StartDetection() override;
  void StopDetection() override;
  void SetConfig(const VoiceprintDenoiseConfig& config) override;
  bool NeedsWordInfo() override { return true; }
  void Process(AudioFrame* frame, int64_t t) override;
  bool FilterText(const std::string& word_list_json,
                  int32_t segment_start_ms,
                  int32_t segment_end_ms,
                  int64_t offset_ms,
                  bool is_final,
                  const std::string& text,
                  std::string* out) override;

  // Extends or starts a label at |label_t| with the engine's decision.
  void AddLabel(int64_t label_t);
  std::deque<Label> labels();

 private:
  const std::shared_ptr<SpeakerVerificationEngine> engine_;
  std::unique_ptr<PcmFormatConverter> converter_;
  AudioFrame scratch_;
  std::mutex mutex_;
  std::deque<Label> labels_;  // guarded by |mutex_|
};

}  // namespace voxcore
}  // namespace nuvela

#endif  // SDK_EXTENSIONS_VOICEPRINT_DENOISE_VOICEPRINT_DENOISE_PROCESSOR_H_
