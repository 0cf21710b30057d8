// The platform's temporary directory, ending with a separator, for the
// Objective-C++ helpers (whose Foundation declares a function of the same
// name with another result type).
#ifndef AUDIO_ENGINE2_BGM_SERVICE_MUSIC_RESOURCE_DECODER_TEMPORARY_DIRECTORY_H_
#define AUDIO_ENGINE2_BGM_SERVICE_MUSIC_RESOURCE_DECODER_TEMPORARY_DIRECTORY_H_

#include <string>

namespace nuvela {

std::string MusicTemporaryDirectory();

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_BGM_SERVICE_MUSIC_RESOURCE_DECODER_TEMPORARY_DIRECTORY_H_
