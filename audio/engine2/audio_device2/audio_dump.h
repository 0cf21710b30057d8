// The audio dump points: PCM and raw bytes that a debug build of the device
// layer writes to files under a named point. This build writes no dumps (no
// dump writer is built); every call costs one atomic load, and a test may
// observe the point names the engine passes.
//
//   nuvela::DumpPcmData("audio_remote_tracks", 48000, 2, 3840, pcm);
//   nuvela::DumpAudioFrame("audio_user_capture_processed", frame);
//
// Threading: any thread, including the real-time audio threads.
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_DUMP_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_DUMP_H_

#include <stdint.h>

#include "audio/common/audio_frame.h"

namespace nuvela {

// PCM of |length| bytes under |point|, file "<rate>-<channels>.pcm".
void DumpPcmData(const char* point,
                 int32_t sample_rate,
                 int32_t channels,
                 int32_t length,
                 const void* data);
// A PCM frame's payload under |point|.
void DumpAudioFrame(const char* point, const AudioFrame& frame);
// Bytes under |point| in |file_name|.
void DumpRawData(const char* point,
                 const char* file_name,
                 const void* bytes,
                 int32_t length);
// Closes the files of every audio dump point.
void CloseAllAudioDumps();

// Told the point of every dump call while installed (tests).
class AudioDumpObserver {
 public:
  // On the dumping thread; |point| lives during the call.
  virtual void OnAudioDump(const char* point) = 0;
  virtual ~AudioDumpObserver() = default;
};

// Installs |observer| (null removes it); it must outlive its installation
// and every dump call that may have read it.
void SetAudioDumpObserverForTesting(AudioDumpObserver* observer);

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_DUMP_H_
