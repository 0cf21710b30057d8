// The faces of the filters the audio preprocessor runs: record filters
// (3A processing at positions 0 to 4, effects at 5 to 8) and playout
// filters (the far-end reference of echo cancellation). The audio-processing
// filter of the voice-enhancement subsystem implements both; ear monitoring
// runs record filters' Process on the monitored voice.
//
//   class Gain : public nuvela::AudioFilter {
//     void Process(nuvela::AudioFrame* frame) override { ... }  // in place
//   };
//   io_service->AddRecordFilter(5, std::make_shared<Gain>());
//
// Frames are 20 ms of interleaved signed 16-bit PCM, at 16000 Hz (capture
// rates up to 16000 Hz) or 48000 Hz, one or two channels. Every operation
// has an empty default.
//
// Threading: the preprocessor calls every operation on its processing
// thread (thread type 101), never two at once; ear monitoring calls Process
// on the playout thread. A frame lives only during the call.
#ifndef AUDIO_ENGINE2_IO_SERVICE_PREPROCESSOR_AUDIO_FILTER_H_
#define AUDIO_ENGINE2_IO_SERVICE_PREPROCESSOR_AUDIO_FILTER_H_

#include "audio/common/audio_frame.h"
#include "audio/common/audio_types.h"
#include "audio/engine2/io_service/preprocessor/audio_power_save_controller.h"

namespace nuvela {

class AudioFilter {
 public:
  virtual ~AudioFilter() = default;
  // Before any filter processes the frame, with the frame as captured
  // (format-normalised).
  virtual void OnBeforeProcess(AudioFrame* /*frame*/) {}
  // Processes the frame in place.
  virtual void Process(AudioFrame* /*frame*/) {}
  // The device state, before each frame and whenever it changes.
  virtual void UpdateDeviceStatus(const AudioDeviceStatus& /*status*/) {}
  // Switches |feature| off (|downgraded|) or back on to save power.
  virtual void SetPowerSaveFeature(PowerSaveFeature /*feature*/,
                                   bool /*downgraded*/) {}
};

class AudioPlayoutFilter {
 public:
  virtual ~AudioPlayoutFilter() = default;
  // A 20 ms frame of what was played: the echo reference. The service's
  // playout effect filter (position 9) may change it in place.
  virtual void OnPlayoutFrame(AudioFrame* /*frame*/) {}
};

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_IO_SERVICE_PREPROCESSOR_AUDIO_FILTER_H_
