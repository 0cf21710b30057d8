// File helpers of the offline resources: the model-rate suffix of a voice's
// file names, path joining, existence tests and reading a whole text file.
//
//   AppendModelSampleRateSuffix("config.json", 16000);  // "config_16k.json"
//   AppendModelSampleRateSuffix("notes", 22050);        // "notes_22k"
//   JoinResourcePath("voice/", "config.json");          // "voice/config.json"
//   std::string text;
//   ReadResourceTextFile("voice", "config.json", &text);  // 0 or -1 (logged)
//
// Stateless; callable on any thread.
#ifndef SDK_VOXCORE_TTS_OFFLINE_INTERNAL_RESOURCES_FILE_RESOURCE_READER_H_
#define SDK_VOXCORE_TTS_OFFLINE_INTERNAL_RESOURCES_FILE_RESOURCE_READER_H_

#include <stdint.h>

#include <string>

namespace voxcore {
namespace offline {

// Inserts "_16k" (16000) or "_22k" (22050) before the first "." of |name|,
// or appends it when there is none; other rates leave the name unchanged.
std::string AppendModelSampleRateSuffix(const std::string& name, int32_t rate);

// An empty name gives the directory; an empty directory or an absolute name
// gives the name; otherwise the two joined by one "/".
std::string JoinResourcePath(const std::string& directory,
                             const std::string& name);

// The path is not empty and names an existing non-directory entry.
bool ResourceFileExists(const std::string& path);
// The path is not empty and names an existing directory.
bool ResourceDirectoryExists(const std::string& path);

// Reads directory/name whole into |*text| (cleared first). 0, or -1 with
// "failed to read file: <path>" logged and |*text| empty.
int32_t ReadResourceTextFile(const std::string& directory,
                             const std::string& name,
                             std::string* text);

}  // namespace offline
}  // namespace voxcore

#endif  // SDK_VOXCORE_TTS_OFFLINE_INTERNAL_RESOURCES_FILE_RESOURCE_READER_H_
