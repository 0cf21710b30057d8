// The keys that come from the platform: Foundation's standard directories,
// the dynamic loader's executable path and the image that holds this code.

#include <stdint.h>

#include <string>
#include <vector>

#include "base/base_paths.h"
#include "base/files/file_util.h"
#include "base/path_service.h"
#include "platform/dlfcn.h"
#include "platform/foundation/dyld.h"
#include "platform/foundation/ns_path_utilities.h"

namespace base {
namespace internal {

namespace {

bool GetUserDirectory(NSSearchPathDirectory directory, FilePath* path) {
  std::vector<std::string> paths =
      NSSearchPathForDirectoriesInDomains(directory, NSUserDomainMask, true);
  if (paths.empty())
    return false;
  *path = FilePath(paths.front());
  return true;
}

bool GetExecutableFile(FilePath* path) {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  if (size == 0)
    return false;
  std::vector<char> buffer(size);
  if (_NSGetExecutablePath(buffer.data(), &size) != 0)
    return false;
  // FilePath cuts the text at its NUL.
  *path = ResolveRealPath(FilePath(StringView(buffer.data(), buffer.size())));
  return !path->empty();
}

bool GetModuleFile(FilePath* path) {
  const void* address = reinterpret_cast<const void*>(&PlatformPathProvider);
  Dl_info info = {};
  if (!dladdr(address, &info))
    return false;
  if (!info.dli_fname)
    return false;
  *path = FilePath(info.dli_fname);
  return !path->empty();
}

}  // namespace

bool GetUserDocumentsDirectory(FilePath* path) {
  return GetUserDirectory(NSDocumentDirectory, path);
}

bool GetUserCachesDirectory(FilePath* path) {
  return GetUserDirectory(NSCachesDirectory, path);
}

bool PlatformPathProvider(int key, FilePath* path) {
  switch (key) {
    case kModuleDirectoryAlias:
      return PathRegistry::Get(kModuleDirectory, path);
    case kExecutableFile:
      return GetExecutableFile(path);
    case kModuleFile:
      return GetModuleFile(path);
    case kApplicationDirectory: {
      FilePath executable;
      if (!PathRegistry::Get(kExecutableFile, &executable))
        return false;
      *path = executable.DirName();
      return true;
    }
    case kConfigDirectory: {
      // Without a Documents directory the path would be relative to
      // wherever the process happens to run; that is no answer.
      FilePath documents;
      if (!GetUserDocumentsDirectory(&documents) || documents.empty())
        return false;
      FilePath config = documents.Append("config");
      // The directory is wanted, not required: users report their own
      // failures when they write there.
      if (!DirectoryExists(config))
        CreateDirectoryWithParents(config);
      *path = std::move(config);
      return true;
    }
    case kLogDirectory:
      return MakeProductDirectory(GetUserDocumentsDirectory, path, "log",
                                  /*create=*/true);
    case kDumpDirectory:
      return MakeProductDirectory(GetUserDocumentsDirectory, path,
                                  "nuvela/dump", /*create=*/false);
    case kApplicationSupportDirectory: {
      FilePath support;
      if (!GetUserDirectory(NSApplicationSupportDirectory, &support) ||
          support.empty()) {
        return false;
      }
      if (!DirectoryExists(support) && !CreateDirectoryWithParents(support))
        return false;
      *path = std::move(support);
      return true;
    }
    case kCachesDirectory:
      return GetUserCachesDirectory(path);
  }
  return false;
}

}  // namespace internal
}  // namespace base
