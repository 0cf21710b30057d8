/*
 * Answers directory keys in one of three ways: from another key looked up through PathRegistry,
 * from the temporary and home directory rules, or from a table of product directories.
 * BasePathProvider tries its switch first and scans the table only for keys the switch does not
 * handle. Table entries go through MakeProductDirectory, which asks a root function for the base,
 * joins the path and creates it.
 */
#include "base/base_paths.h"

#include <stdlib.h>

#include <optional>

#include "base/files/file_util.h"
#include "base/path_service.h"
#include "platform/foundation/ns_path_utilities.h"

namespace base {
namespace internal {

namespace {

constexpr char kProductDirectoryName[] = "voxcore";
constexpr char kTempDirectoryVariable[] = "MAC_NUVELA_TMPDIR";

// The kTempDirectory rule: false when there is no usable value.
bool GetTempDirectory(FilePath* path) {
  if (const char* value = getenv(kTempDirectoryVariable)) {
    // An empty value is a setting too: it does not fall back.
    *path = FilePath(value);
    return !path->empty();
  }
  // Reached only when the variable is unset. The platform may give no value or an empty one, and
  // both count as failure.
  std::optional<std::string> temp = NSTemporaryDirectory();
  if (!temp)
    return false;
  *path = FilePath(*temp);
  return !path->empty();
}

// Returns true on every path, because "/tmp" needs no lookup. An empty platform answer is treated
// like a missing one.
bool GetHomeDirectory(FilePath* path) {
  std::optional<std::string> home = NSHomeDirectory();
  if (home && !home->empty()) {
    *path = FilePath(*home);
    return true;
  }
  // A failed temporary lookup may already have stored an empty path; the assignment below replaces
  // it.
  if (GetTempDirectory(path))
    return true;
  *path = FilePath("/tmp");
  return true;
}

// The product directory of a key of the Documents or Caches table.
struct ProductDirectory {
  int key;
  // Called at lookup time, so the constant table holds no path that depends on the user.
  bool (*root)(FilePath*);
  const char* relative;
};

constexpr ProductDirectory kProductDirectories[] = {
    {kDspModelDirectory, GetUserDocumentsDirectory, "nuvela/res/dsp_model"},
    {kModelFilesDirectory, GetUserDocumentsDirectory,
     "nuvela/res/nuvela_model_files"},
    {kCdnConfigDirectory, GetUserDocumentsDirectory, "nuvela/config/cdn"},
    {kRemoteConfigDirectory, GetUserDocumentsDirectory, "nuvela/config/tessel"},
    {kPersistStorageDirectory, GetUserDocumentsDirectory,
     "nuvela/config/persist_storage"},
    {kExceptionsCacheDirectory, GetUserCachesDirectory,
     "nuvela/cache/exceptions"},
    {kReliableReportCacheDirectory, GetUserCachesDirectory,
     "nuvela/cache/reliable_report"},
    {kSiblingStorageCacheDirectory, GetUserCachesDirectory,
     "nuvela/cache/zub_kesk_cache"},
    {kUploadCacheDirectory, GetUserCachesDirectory,
     "nuvela/cache/kesk_upload_cache"},
    {kQsCacheDirectory, GetUserCachesDirectory, "nuvela/cache/qs"},
    {kCopyrightMusicCacheDirectory, GetUserCachesDirectory,
     "nuvela/cache/copyright_music"},
    {kSnapshotCacheDirectory, GetUserCachesDirectory,
     "nuvela/cache/nuvela_snapshot"},
};

}  // namespace

bool MakeProductDirectory(bool (*root)(FilePath*),
                          FilePath* path,
                          StringView relative,
                          bool create) {
  FilePath base;
  // An empty base would leave a path relative to the current directory, so it is refused even when
  // the root function reports success.
  if (!root(&base) || base.empty())
    return false;
  FilePath directory = base.Append(kProductDirectoryName).Append(relative);
  // The result stays in a local until creation succeeds, so a failure cannot alter |path|. With
  // root "/d" and relative text "log", it is "/d/voxcore/log".
  if (create && !CreateDirectoryWithParents(directory))
    return false;
  *path = std::move(directory);
  return true;
}

bool BasePathProvider(int key, FilePath* path) {
  switch (key) {
    case kExecutableDirectory:
    case kModuleDirectory:
    case kModuleDirectoryAlias: {
      FilePath file;
      // Both module keys share kModuleFile. The file keys are answered by PlatformPathProvider, so
      // they are fetched through PathRegistry, and asking for a different key keeps this from
      // recursing into itself.
      const int file_key =
          key == kExecutableDirectory ? kExecutableFile : kModuleFile;
      if (!PathRegistry::Get(file_key, &file))
        return false;
      *path = file.DirName();
      return true;
    }
    case kTempDirectory:
      return GetTempDirectory(path);
    case kHomeDirectory:
      return GetHomeDirectory(path);
    case kTestDataDirectory: {
      FilePath application;
      if (!PathRegistry::Get(kApplicationDirectory, &application))
        return false;
      FilePath data = application.Append("base").Append("test").Append("data");
      if (!PathExists(data))
        return false;
      *path = std::move(data);
      return true;
    }
  }
  // The first match decides: if its directory cannot be made, the lookup fails without trying
  // further entries.
  for (const ProductDirectory& directory : kProductDirectories) {
    if (directory.key == key) {
      return MakeProductDirectory(directory.root, path, directory.relative,
                                  /*create=*/true);
    }
  }
  return false;
}

}  // namespace internal
}  // namespace base
