// CreateMusicResourceDecoder: tries the decoders in a fixed order (the
// software decoder's slot, then the platform decoder) and returns the first
// that opens the resource.
//
//   int32_t code = 0;
//   auto decoder = nuvela::CreateMusicResourceDecoder("/music/a.mp3", &code,
//                                                     10000000);
//   // a decoder; or none, with code -1 ("Can't create decoder or open
//   // url.Error Code: -1" logged)
//
// The first slot's code is stored in |*out_code|; its codes 5 and 60 mean
// the resource is unavailable and stop the search. |limit| is handed to
// each decoder's SetOpenLimit.
//
// Threading: any thread; the decoder is then used by one thread at a time.
#ifndef AUDIO_ENGINE2_BGM_SERVICE_MUSIC_RESOURCE_DECODER_MUSIC_RESOURCE_DECODER_FACTORY_H_
#define AUDIO_ENGINE2_BGM_SERVICE_MUSIC_RESOURCE_DECODER_MUSIC_RESOURCE_DECODER_FACTORY_H_

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>

#include "audio/engine2/bgm_service/music_resource_decoder/music_resource_decoder.h"

namespace nuvela {

// The decoders the factory tries; production fills both with defaults.
struct MusicResourceDecoderFactorySettings {
  // The software decoder's slot (default: MusicResourceDecoderDummy).
  std::function<std::unique_ptr<MusicResourceDecoder>()> make_first;
  // The platform decoder (default: MusicResourceDecoderApple).
  std::function<std::unique_ptr<MusicResourceDecoder>()> make_platform;
};

std::unique_ptr<MusicResourceDecoder> CreateMusicResourceDecoder(
    const std::string& url,
    int32_t* out_code,
    int64_t limit);

std::unique_ptr<MusicResourceDecoder> CreateMusicResourceDecoder(
    const std::string& url,
    int32_t* out_code,
    int64_t limit,
    const MusicResourceDecoderFactorySettings& settings);

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_BGM_SERVICE_MUSIC_RESOURCE_DECODER_MUSIC_RESOURCE_DECODER_FACTORY_H_
