/*
 * Builds the file names and paths of offline voice resources, tests what exists on disk and loads
 * a text file whole. The functions keep no state. The reader joins its path itself, while a caller
 * that wants a rate-specific file must add the suffix to the name first.
 */
#include "sdk/voxcore/tts/offline/internal/resources/file_resource_reader.h"

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "sdk/voxcore/tts/offline/internal/offline_tts_log.h"

namespace voxcore {
namespace offline {

std::string AppendModelSampleRateSuffix(const std::string& name, int32_t rate) {
  const char* suffix = nullptr;
  if (rate == 16000)
    suffix = "_16k";
  else if (rate == 22050)
    suffix = "_22k";
  else
    return name;
  // The first dot counts, so "flowdec.qvex.nuvelabin" at 16000 becomes
  // "flowdec_16k.qvex.nuvelabin". Pass a bare file name: a dot in a leading directory would take
  // the suffix instead.
  size_t dot = name.find('.');
  if (dot == std::string::npos)
    return name + suffix;
  return name.substr(0, dot) + suffix + name.substr(dot);
}

std::string JoinResourcePath(const std::string& directory,
                             const std::string& name) {
  if (name.empty())
    return directory;
  if (directory.empty() || name[0] == '/')
    return name;
  if (directory.back() == '/')
    return directory + name;
  return directory + "/" + name;
}

bool ResourceFileExists(const std::string& path) {
  if (path.empty())
    return false;
  base::FilePath p(path);
  // PathExists is also true for directories, hence the second test.
  return base::PathExists(p) && !base::DirectoryExists(p);
}

bool ResourceDirectoryExists(const std::string& path) {
  return !path.empty() && base::DirectoryExists(base::FilePath(path));
}

int32_t ReadResourceTextFile(const std::string& directory,
                             const std::string& name,
                             std::string* text) {
  if (text == nullptr) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "text output must not be null");
    return -1;
  }
  text->clear();
  const std::string path = JoinResourcePath(directory, name);
  if (!base::ReadFileToString(base::FilePath(path), text)) {
    // A failed read can leave partial content behind, and callers are promised an empty string.
    text->clear();
    OFFLINE_TTS_LOG(kOfflineTtsError, "failed to read file: %s", path.c_str());
    return -1;
  }
  return 0;
}

}  // namespace offline
}  // namespace voxcore
