// MusicResourceDecoderDummy: the slot of a software decoder that this build
// does not have. It refuses every resource (Open logs once per interval
// and answers -1), so the factory goes on to the platform decoder.
//
// Threading: stateless; any thread.
#ifndef AUDIO_ENGINE2_BGM_SERVICE_MUSIC_RESOURCE_DECODER_MUSIC_RESOURCE_DECODER_DUMMY_H_
#define AUDIO_ENGINE2_BGM_SERVICE_MUSIC_RESOURCE_DECODER_MUSIC_RESOURCE_DECODER_DUMMY_H_

#include "audio/engine2/bgm_service/music_resource_decoder/music_resource_decoder.h"

namespace nuvela {

class MusicResourceDecoderDummy : public MusicResourceDecoder {
 public:
  MusicResourceDecoderDummy() = default;
  MusicResourceDecoderDummy(const MusicResourceDecoderDummy&) = delete;
  MusicResourceDecoderDummy& operator=(const MusicResourceDecoderDummy&) = delete;

  int32_t Open(const std::string& url) override;
  void Close() override {}
  bool Seek(int64_t) override { return false; }
  void SetOutputFormat(int32_t, int32_t) override {}
  void SetOpenLimit(int64_t) override {}
  void SetCallback(MusicResourceDecodeCallback*) override {}
  bool SetMusicTrack(int32_t) override { return false; }
  void Decode() override {}
  int64_t GetDuration() override { return 0; }
  int32_t GetMusicTrackCount() override { return 0; }
  std::pair<int64_t, int64_t> GetTransferCounters() override { return {0, 0}; }
};

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_BGM_SERVICE_MUSIC_RESOURCE_DECODER_MUSIC_RESOURCE_DECODER_DUMMY_H_
