/*
 * Asks the platform for its temporary directory, falls back to /tmp, and adds a slash only where
 * missing.
 */
#include "audio/engine2/bgm_service/music_resource_decoder/temporary_directory.h"

#include "platform/foundation/ns_path_utilities.h"

namespace nuvela {

std::string MusicTemporaryDirectory() {
  std::string directory = NSTemporaryDirectory().value_or("/tmp");
  if (directory.empty() || directory.back() != '/')
    directory += '/';
  return directory;
}

}  // namespace nuvela
