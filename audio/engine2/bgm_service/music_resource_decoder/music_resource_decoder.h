// MusicResourceDecoder: opens a music file or stream and decodes it chunk
// by chunk into interleaved 16-bit PCM at the output format asked for,
// handing each chunk, an error or the end to a MusicResourceDecodeCallback.
// CreateMusicResourceDecoder (music_resource_decoder_factory.h) makes one.
//
//   int32_t code = 0;
//   auto decoder = nuvela::CreateMusicResourceDecoder(path, &code, 10000000);
//   if (decoder) {
//     decoder->SetOutputFormat(48000, 2);
//     decoder->SetCallback(&receiver);
//     decoder->Decode();   // receiver.OnDecodedData(frame), OnDecodeError
//                          // (code, message) or OnDecodeEnd()
//     decoder->SetCallback(nullptr);
//   }
//
// Durations and positions are ms. The output format is to be set before
// reading starts (before Open, or before a Seek): the conversion's output
// format is fixed at the first chunk after each start; each chunk is
// converted from its own rate and channels, which may change mid-stream.
//
// Threading: one thread at a time (the decoding runner); the callback runs
// on that thread, inside Decode.
#ifndef AUDIO_ENGINE2_BGM_SERVICE_MUSIC_RESOURCE_DECODER_MUSIC_RESOURCE_DECODER_H_
#define AUDIO_ENGINE2_BGM_SERVICE_MUSIC_RESOURCE_DECODER_MUSIC_RESOURCE_DECODER_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <utility>

#include "audio/common/audio_frame.h"

namespace nuvela {

// GetDuration of a stream without a length: it plays from its start to
// wherever it ends, and cannot seek.
constexpr int64_t kMusicDurationUnknown = -1;

class MusicResourceDecodeCallback {
 public:
  virtual ~MusicResourceDecodeCallback() = default;
  // One decoded chunk at the output format; |frame| lives during the call.
  virtual void OnDecodedData(std::shared_ptr<AudioFrame> frame) = 0;
  // Decoding stopped with |code| (-1 for the decoder's own errors).
  virtual void OnDecodeError(int64_t code, const std::string& message) = 0;
  // Everything was delivered.
  virtual void OnDecodeEnd() = 0;
};

class MusicResourceDecoder {
 public:
  virtual ~MusicResourceDecoder() = default;
  // 0 when |url| (a path, "file://" URL or http(s) URL) is open and readable.
  virtual int32_t Open(const std::string& url) = 0;
  // Stops reading and drops the network helpers; Open may follow.
  virtual void Close() = 0;
  // Restarts reading at |position_ms|.
  virtual bool Seek(int64_t position_ms) = 0;
  virtual void SetOutputFormat(int32_t sample_rate, int32_t channels) = 0;
  // Passed by the factory before Open; no decoder here reads it.
  virtual void SetOpenLimit(int64_t limit) = 0;
  // Null stops the deliveries. The callback must outlive its setting.
  virtual void SetCallback(MusicResourceDecodeCallback* callback) = 0;
  virtual bool SetMusicTrack(int32_t index) = 0;
  // Decodes the next chunk and reports it (data, error or end).
  virtual void Decode() = 0;
  // The resource's duration in ms; kMusicDurationUnknown for a stream
  // whose length only its end tells (a live stream), 0 when nothing
  // readable is open.
  virtual int64_t GetDuration() = 0;
  virtual int32_t GetMusicTrackCount() = 0;
  virtual std::pair<int64_t, int64_t> GetTransferCounters() = 0;
};

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_BGM_SERVICE_MUSIC_RESOURCE_DECODER_MUSIC_RESOURCE_DECODER_H_
