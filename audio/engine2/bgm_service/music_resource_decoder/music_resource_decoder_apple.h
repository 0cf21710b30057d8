// MusicResourceDecoderApple: the MusicResourceDecoder face of the platform
// decoder (VoxCore_ZRCMusicResourceDecoderApple), whose delegate messages an
// adapter turns into MusicResourceDecodeCallback calls.
//
//   auto decoder = nuvela::CreateMusicResourceDecoderApple();
//   decoder->Open("FILE:///music/a.mp3");   // 0: opens "/music/a.mp3"
//
// Open answers 0 or -1; Seek always answers true; the limit, the track
// count and the transfer counters mean nothing here (ignored, 0, (0, 0)).
//
// Threading: one thread at a time; the callback runs inside Decode.
#ifndef AUDIO_ENGINE2_BGM_SERVICE_MUSIC_RESOURCE_DECODER_MUSIC_RESOURCE_DECODER_APPLE_H_
#define AUDIO_ENGINE2_BGM_SERVICE_MUSIC_RESOURCE_DECODER_MUSIC_RESOURCE_DECODER_APPLE_H_

#include <memory>

#include "audio/engine2/bgm_service/music_resource_decoder/music_resource_decoder.h"

namespace nuvela {

struct MusicResourceDecoderApplePlatform;

class MusicResourceDecoderApple : public MusicResourceDecoder {
 public:
  MusicResourceDecoderApple();
  MusicResourceDecoderApple(const MusicResourceDecoderApple&) = delete;
  MusicResourceDecoderApple& operator=(const MusicResourceDecoderApple&) = delete;
  ~MusicResourceDecoderApple() override;

  int32_t Open(const std::string& url) override;
  void Close() override;
  bool Seek(int64_t position_ms) override;
  void SetOutputFormat(int32_t sample_rate, int32_t channels) override;
  void SetOpenLimit(int64_t) override {}
  void SetCallback(MusicResourceDecodeCallback* callback) override;
  bool SetMusicTrack(int32_t) override { return true; }
  void Decode() override;
  int64_t GetDuration() override;
  int32_t GetMusicTrackCount() override { return 0; }
  std::pair<int64_t, int64_t> GetTransferCounters() override { return {0, 0}; }

  // The platform decoder (a VoxCore_ZRCMusicResourceDecoderApple*), for
  // Objective-C++ code that inspects it.
  void* platform_decoder() const;

 private:
  std::unique_ptr<MusicResourceDecoderApplePlatform> platform_;
};

std::unique_ptr<MusicResourceDecoder> CreateMusicResourceDecoderApple();

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_BGM_SERVICE_MUSIC_RESOURCE_DECODER_MUSIC_RESOURCE_DECODER_APPLE_H_
