// AudioBgmVolumeEqualizer: evens out the loudness of long background-music
// files through the audio-processing library's automatic gain control.
//
//   auto equalizer = std::make_shared<AudioBgmVolumeEqualizer>();
//   equalizer->Reset();            // a play's first frame: fresh gain state
//   equalizer->Process(frame);     // 20 ms of 48 kHz stereo, in place
//
// The library handle is made on the first frame (adaptive gain control, AI
// voice detection off); the library works on frames of exactly 20 ms and
// passes others unchanged. When no handle can be made, frames pass
// unchanged and the library is asked nothing.
//
// Threading: Process and Reset run on the real-time audio thread inside a
// source's data request; there is no lock. The background-music service
// makes the equaliser on "nuvela_main" before any source sees it and
// shares it by shared pointer, so a source that holds it may go on using it
// after the service let go.
#ifndef AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_VOLUME_EQUALIZER_H_
#define AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_VOLUME_EQUALIZER_H_

#include <memory>

#include "audio/common/audio_frame.h"
#include "src/vek_audio_enhance.h"

namespace nuvela {

class AudioBgmVolumeEqualizer {
 public:
  struct Settings {
    // Makes the library handle (use 32 kHz, filter type, low-power delay
    // estimation).
    VekAudioEnhance* (*create_handle)(int, int, int) = &VekAudioEnhance_Create;
  };

  AudioBgmVolumeEqualizer() : AudioBgmVolumeEqualizer(Settings()) {}
  explicit AudioBgmVolumeEqualizer(const Settings& settings);
  AudioBgmVolumeEqualizer(const AudioBgmVolumeEqualizer&) = delete;
  AudioBgmVolumeEqualizer& operator=(const AudioBgmVolumeEqualizer&) = delete;
  ~AudioBgmVolumeEqualizer();

  // Equalises |frame| in place; nothing without a frame.
  void Process(const std::shared_ptr<AudioFrame>& frame);
  // Starts the gain control afresh; nothing before the first frame.
  void Reset();

  // The library handle: null before the first frame, or when none could be
  // made. Not const: the library's read-back calls take a plain handle.
  VekAudioEnhance* handle() const { return handle_.get(); }

 private:
  struct HandleDeleter {
    void operator()(VekAudioEnhance* handle) const {
      VekAudioEnhance_Free(handle);
    }
  };

  const Settings settings_;
  // Making the handle is tried once: the audio thread must not retry an
  // allocation that failed on every frame.
  bool create_tried_ = false;
  std::unique_ptr<VekAudioEnhance, HandleDeleter> handle_;
};

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_VOLUME_EQUALIZER_H_
