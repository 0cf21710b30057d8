// AudioTrack: a buffered stream of 20 ms frames of 16-bit PCM between one
// producer (the writer face) and one consumer (the reader face).
//
//   std::shared_ptr<nuvela::AudioTrack> track = nuvela::CreateAudioTrack(
//       nuvela::kVoicePublish, "voxcore_asr_capture_1");
//   track->GetWriter()->WriteFrame(frame);            // producer thread
//   auto out = track->GetReader()->ReadFrame({16000, 1}, 20);
//   // consumer thread: 20 ms of 16 kHz mono, or null while too little is
//   // cached
//
// A listener hears when frames arrive; a provider is asked for data before
// each read and normally writes from inside that call. Both are held weakly
// and called without the track's lock, so they may call back into it.
// Durations are whole ms; volumes 0..150 (100 unity).
//
// Threading: the writer and the reader may run on different threads; every
// operation is safe from any thread.
#ifndef AUDIO_ENGINE2_AUDIO_TRACK_H_
#define AUDIO_ENGINE2_AUDIO_TRACK_H_

#include <stdint.h>

#include <memory>
#include <string>

#include "audio/common/audio_frame.h"
#include "audio/engine2/io_service/audio_stream_format.h"

namespace base {
class TickClock;
}  // namespace base

namespace nuvela {

class PresentationTimestamp;

enum AudioTrackType : int32_t {
  kVoicePublish = 0,
  kSystemLoopbackPublish = 1,
  kSystemLoopbackPlayout = 2,
  kBgmSourcePublish = 3,
  kBgmSourcePlayout = 4,
  kExternalPublish = 5,
  kExternalPlayout = 6,
  kRemoteAudioJitterBuffer = 7,
  kCustomVirtualMicrophoneIO = 8,
  kCustomVirtualSpeakerIO = 9,
  kEncodedFramePublish = 10,
  kAecReference = 11,
};

// The types CreateAudioTrack makes: all of 0..11 but 7 and 10.
inline constexpr uint32_t kCreatableTrackTypeMask = 0xb7f;

// "VoicePublish" ... "kAecReference"; "Unspecified" for other values.
std::string AudioTrackTypeToString(int32_t type);

// Told when frames arrive. Called on the writer's thread, without the
// track's lock, after each write that appended at least one frame.
class AudioTrackDataListener {
 public:
  // |cached_ms|: 20 x frames now in the list; |first_frame|: the first call
  // since creation or Clear.
  virtual void OnDataAvailable(const std::string& track_id,
                               int32_t cached_ms,
                               bool first_frame) = 0;
  virtual ~AudioTrackDataListener() = default;
};

// Asked for data on the reader's thread, without the track's lock, before
// each read when |ms| more would fit the cache.
class AudioTrackDataProvider {
 public:
  virtual void OnDataRequested(const std::string& track_id, int32_t ms) = 0;
  virtual ~AudioTrackDataProvider() = default;
};

class AudioTrackReader;
class AudioTrackWriter;

class AudioTrack {
 public:
  virtual ~AudioTrack() = default;
  virtual int32_t GetType() const = 0;
  virtual std::string GetId() const = 0;
  // Listed frames, the slicing remainder and the splitter's partial frame.
  virtual int32_t GetCachedDurationMs() = 0;
  // The two faces share the track's ownership.
  virtual std::shared_ptr<AudioTrackReader> GetReader() = 0;
  virtual std::shared_ptr<AudioTrackWriter> GetWriter() = 0;
};

class AudioTrackReader : public virtual AudioTrack {
 public:
  virtual void SetDataListener(std::weak_ptr<AudioTrackDataListener> l) = 0;
  virtual void SetVolume(int32_t volume) = 0;
  virtual int32_t GetVolume() = 0;
  // Clamped to 20..2000.
  virtual void SetMaxCacheMs(int32_t ms) = 0;
  // Clamped to 0..2000: reads leave this much in the list.
  virtual void SetMinCacheMs(int32_t ms) = 0;
  // At most max - 20: once the cache falls below it, reads return null
  // until it is refilled to it.
  virtual void SetForceLoadingMs(int32_t ms) = 0;
  virtual bool HasReceivedFirstFrame() = 0;
  // The peak since the last call (0..32767).
  virtual int32_t GetLevel() = 0;
  // |duration_ms| of audio in the track's format, or null.
  virtual std::shared_ptr<AudioFrame> ReadFrame(int32_t duration_ms) = 0;
  // The same converted to |format| (on the calling thread).
  virtual std::shared_ptr<AudioFrame> ReadFrame(const AudioStreamFormat& format,
                                                int32_t duration_ms) = 0;
};

class AudioTrackWriter : public virtual AudioTrack {
 public:
  virtual void SetDataProvider(std::weak_ptr<AudioTrackDataProvider> p) = 0;
  // Empties the track; the next listener call is a first-frame call.
  virtual void Clear() = 0;
  // Bytes accepted: the frame's size, 0 for null.
  virtual int32_t WriteFrame(std::shared_ptr<AudioFrame> frame) = 0;
  // Encoded frames waiting: none in a PCM track.
  virtual int32_t GetPendingEncodedFrames() = 0;
};

// A track of a type in kCreatableTrackTypeMask, else null. |timestamps|
// and |clock| (null: the process-wide ones) must outlive the track.
std::shared_ptr<AudioTrack> CreateAudioTrack(
    int32_t type,
    const std::string& id,
    PresentationTimestamp* timestamps = nullptr,
    const base::TickClock* clock = nullptr);

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_AUDIO_TRACK_H_
