/*
 * Offers one URL to at most two decoders in turn and hands the caller ownership of the one that
 * opened it, already open. The short overload delegates with empty settings, so both slots fall
 * back to their defaults. The second decoder is reached only when the first answers something
 * other than 0 or an unavailable code.
 */
#include "audio/engine2/bgm_service/music_resource_decoder/music_resource_decoder_factory.h"

#include "audio/engine2/bgm_service/music_resource_decoder/music_resource_decoder_apple.h"
#include "audio/engine2/bgm_service/music_resource_decoder/music_resource_decoder_dummy.h"
#include "nuvela_base/logger/logging.h"

namespace nuvela {
namespace {

constexpr int32_t kLogInfo = 0;
constexpr int32_t kLogError = 2;
// Codes of the first decoder that mean no decoder can serve the resource.
constexpr int32_t kUnavailableCodes[] = {5, 60};

}  // namespace

std::unique_ptr<MusicResourceDecoder> CreateMusicResourceDecoder(
    const std::string& url,
    int32_t* out_code,
    int64_t limit) {
  return CreateMusicResourceDecoder(url, out_code, limit,
                                    MusicResourceDecoderFactorySettings());
}

std::unique_ptr<MusicResourceDecoder> CreateMusicResourceDecoder(
    const std::string& url,
    int32_t* out_code,
    int64_t limit,
    const MusicResourceDecoderFactorySettings& settings) {
  std::unique_ptr<MusicResourceDecoder> decoder =
      settings.make_first ? settings.make_first()
                          : std::make_unique<MusicResourceDecoderDummy>();
  decoder->SetOpenLimit(limit);
  const int32_t code = decoder->Open(url);
  // Written once, from the first decoder: with the default slots it stays -1 even when the
  // platform decoder then succeeds, so success shows in the returned pointer.
  if (out_code)
    *out_code = code;
  for (int32_t unavailable : kUnavailableCodes) {
    if (code == unavailable) {
      LogPrint(kLogError, __FILE__, __LINE__, "Url is unavailable: %s",
               url.c_str());
      return nullptr;
    }
  }
  if (code == 0) {
    LogPrint(kLogInfo, __FILE__, __LINE__,
             "Use ffmpeg decoder for music resource.");
    return decoder;
  }
  // The refused decoder is destroyed before the next one is made.
  decoder.reset();
  decoder = settings.make_platform ? settings.make_platform()
                                   : CreateMusicResourceDecoderApple();
  if (decoder) {
    decoder->SetOpenLimit(limit);
    if (decoder->Open(url) == 0) {
      LogPrint(kLogInfo, __FILE__, __LINE__,
               "Use Apple system decoder for music resource.");
      return decoder;
    }
  }
  LogPrint(kLogError, __FILE__, __LINE__,
           "Can't create decoder or open url.Error Code: %d", code);
  return nullptr;
}

}  // namespace nuvela
