// AudioBgmDataProvider: where a background-music source reads its PCM. A
// provider opens a path within a play range and hands out frames of 48 kHz
// stereo 16-bit PCM from a ring buffer; the decode provider fills the ring
// on a runner of its own, the cache provider wraps a file decoded earlier.
//
//   provider->SetListener(source_weak);
//   provider->Open(params, 0, 0, false, base::BindOnce(&OnOpened));
//   // OnOpened(path, 0, "") on "nuvela_main"
//   provider->Start(10);
//   auto frame = provider->ReadFrame(20);   // 3840 bytes, or null
//
// Units: positions, durations and ranges in ms of the file; p ms is byte
// p x 192 of the stream (48000 Hz x 2 channels x 2 bytes).
//
// Threading: Open, SetListener, Start, Stop, Seek, SetTrackIndex and
// Destroy come from "nuvela_main"; ReadFrame, ReadFrameBackward and
// IsEnded from the real-time audio thread; the getters from any thread.
// Completions and listener calls arrive on "nuvela_main".
#ifndef AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_DATA_PROVIDER_H_
#define AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_DATA_PROVIDER_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <utility>

#include "audio/common/audio_frame.h"
#include "audio/engine2/bgm_service/audio_bgm_params.h"
#include "base/callback.h"
#include "nuvela_base/core/shared_byte_buffer.h"

namespace nuvela {

// The PCM every provider hands out.
inline constexpr int32_t kBgmSampleRate = 48000;
inline constexpr int32_t kBgmChannels = 2;
inline constexpr int64_t kBgmBytesPerMs = 192;
// Less than this ahead of the read position counts as the end (20 ms).
inline constexpr int64_t kBgmEndMarginBytes = 3840;

// GetDurationMs and GetEndMs of a stream without a length (a live
// stream): it plays from its start until it ends, and does not seek.
inline constexpr int64_t kBgmDurationUnknown = -1;

// Whole ms of |bytes| of the providers' PCM: sample frames x 1000 / 48000.
// In double: a float rounds many exact positions down by a whole ms.
inline int64_t BgmBytesToMs(int64_t bytes) {
  return static_cast<int64_t>(static_cast<double>((bytes / 2) / 2) * 1000.0 /
                              48000.0);
}

// Implemented by the source; called on "nuvela_main".
class AudioBgmDataProviderListener {
 public:
  virtual ~AudioBgmDataProviderListener() = default;
  // Decoding has reached |decoded_ms| of the range |start_ms|..|end_ms|.
  virtual void OnDecodeProgress(const std::string& path, int64_t decoded_ms,
                                int64_t start_ms, int64_t end_ms) = 0;
  // Decoding failed for good with the decoder's |code| and |message|.
  virtual void OnProviderError(const std::string& path, int32_t code,
                               const std::string& message) = 0;
};

// (path, code: 0 or a failure code, message: empty on success).
using AudioBgmOpenCallback = base::OnceCallback<void(
    const std::string& path, int32_t code, const std::string& message)>;

class AudioBgmDataProvider {
 public:
  virtual ~AudioBgmDataProvider() = default;

  // Hands the provider a fully decoded file to play; true when it took it.
  virtual bool SetPcmBuffer(const SharedByteBuffer& buffer) = 0;
  // The decoded PCM held, for the PCM cache; empty when there is none to
  // give.
  virtual SharedByteBuffer GetPcmBuffer() = 0;
  // Opens |params.path| for the range |start_ms|..|end_ms| (0 for the end
  // means the file's end); |precise| keeps the whole range in memory.
  // |done| runs once on "nuvela_main".
  virtual void Open(const AudioBgmParams& params, int64_t start_ms,
                    int64_t end_ms, bool precise,
                    AudioBgmOpenCallback done) = 0;
  virtual void SetListener(
      std::weak_ptr<AudioBgmDataProviderListener> listener) = 0;
  // Starts producing, one decoder step every |decode_interval_ms|.
  virtual void Start(int32_t decode_interval_ms) = 0;
  virtual void Stop() = 0;
  // Moves the read position to |position_ms|; |request_time_ms| (0 for
  // none) is when the user asked, so the provider may skip the latency.
  virtual void Seek(int64_t position_ms, int64_t request_time_ms) = 0;
  // |duration_ms| of PCM from the read position, advancing it; null when
  // less is ready (nothing moves).
  virtual std::shared_ptr<AudioFrame> ReadFrame(int64_t duration_ms) = 0;
  // The |duration_ms| of PCM just before the read position, which moves
  // back by as much; null when less history is held.
  virtual std::shared_ptr<AudioFrame> ReadFrameBackward(
      int64_t duration_ms) = 0;
  virtual int64_t GetPositionMs() = 0;
  // The range has been played out.
  virtual bool IsEnded() = 0;
  virtual std::string GetMusicInfo(int64_t what) = 0;
  // kBgmDurationUnknown for a stream without a length.
  virtual int64_t GetDurationMs() = 0;
  virtual int64_t GetStartMs() = 0;
  virtual int64_t GetEndMs() = 0;
  virtual int32_t GetRetryCount() = 0;
  // The whole file from position 0 is in memory (the PCM cache may take it).
  virtual bool IsFullyDecoded() = 0;
  // Bytes received and the time spent, as the decoder last counted them.
  virtual std::pair<int64_t, int64_t> GetTransferStats() = 0;
  // Selects the track of a multi-track file.
  virtual void SetTrackIndex(int32_t index) = 0;
  // -1 until known.
  virtual int32_t GetTrackCount() = 0;
  // Stops and lets go of decoder and runner; the object dies with its last
  // owner.
  virtual void Destroy() = 0;
};

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_DATA_PROVIDER_H_
