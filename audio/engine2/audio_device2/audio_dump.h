// The audio dump points: PCM and raw bytes that the audio engine hands to
// the debug-dump writer under a named point. The writer keeps them only
// while a valid switch file enables the point; otherwise a call costs a
// monotonic clock read and copies nothing.
//
//   nuvela::DumpPcmData("audio_remote_tracks", 48000, 2, 3840, pcm);
//   // file "audio_remote_tracks-<local time>-48000-2.pcm" when enabled
//   nuvela::DumpAudioFrame("audio_user_capture_processed", frame);
//   nuvela::CloseAllAudioDumps();   // the next writes start new files
//
// Threading: any thread, including the real-time audio threads; no call
// waits for file work.
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_DUMP_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_DUMP_H_

#include <stddef.h>
#include <stdint.h>

#include "audio/common/audio_frame.h"

namespace nuvela {

class DumpWriter;

// The engine's dump points, in the order CloseAllAudioDumps closes them.
inline constexpr size_t kAudioDumpPointCount = 17;
extern const char* const kAudioDumpPoints[kAudioDumpPointCount];

// The process-wide dump writer the helpers use (made on first use).
DumpWriter* GetAudioDumpWriter();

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
// Finishes the current files of the seventeen engine points.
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

// Makes the helpers use |writer| instead of the process-wide one (null puts
// the process-wide one back); |writer| must outlive its installation. For
// development tools and tests that dump into a directory of their own with
// a switch key of their own.
void SetAudioDumpWriter(DumpWriter* writer);

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_DUMP_H_
