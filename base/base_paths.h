// The directory keys of the path service, and the providers that answer
// them. Look keys up through PathRegistry (base/path_service.h):
//
//   base::FilePath logs;
//   if (base::PathRegistry::Get(base::kLogDirectory, &logs))
//     ...;  // <Documents>/voxcore/log, made on the first lookup
//
// The key numbers and the relative paths below the Documents and Caches
// directories are fixed: every file the system keeps lies under them. Keys
// marked "made" are created, with missing parents, on their first successful
// lookup in the process; the path service then caches them, so a directory
// deleted later is not made again.
#ifndef BASE_BASE_PATHS_H_
#define BASE_BASE_PATHS_H_

#include "base/files/file_path.h"
#include "base/strings/string_view.h"

namespace base {

enum BasePathKey : int {
  // The current working directory of the moment; never cached.
  kCurrentDirectory = 1,
  // The directory of kExecutableFile.
  kExecutableDirectory = 2,
  // The directory of kModuleFile.
  kModuleDirectory = 3,
  // The same as kModuleDirectory.
  kModuleDirectoryAlias = 4,
  // $MAC_NUVELA_TMPDIR when set (taken as it is; empty fails), else the
  // platform's temporary directory.
  kTempDirectory = 5,
  // The platform's home directory, else the kTempDirectory rule, else "/tmp".
  kHomeDirectory = 6,
  // The main executable, links resolved.
  kExecutableFile = 7,
  // The loaded image that holds the path providers.
  kModuleFile = 8,
  // The directory of kExecutableFile.
  kApplicationDirectory = 9,
  // kApplicationDirectory/base/test/data, only when it exists.
  kTestDataDirectory = 11,
  // <Documents>/config, made; a failure to make it is not reported, but a
  // missing Documents directory fails the key.
  kConfigDirectory = 12,
  // <Documents>/voxcore/nuvela/res/dsp_model, made.
  kDspModelDirectory = 13,
  // <Documents>/voxcore/nuvela/res/nuvela_model_files, made.
  kModelFilesDirectory = 14,
  // <Documents>/voxcore/nuvela/config/cdn, made.
  kCdnConfigDirectory = 15,
  // <Documents>/voxcore/nuvela/config/tessel, made.
  kRemoteConfigDirectory = 16,
  // <Documents>/voxcore/nuvela/config/persist_storage, made.
  kPersistStorageDirectory = 17,
  // <Caches>/voxcore/nuvela/cache/exceptions, made.
  kExceptionsCacheDirectory = 18,
  // <Caches>/voxcore/nuvela/cache/reliable_report, made.
  kReliableReportCacheDirectory = 19,
  // <Caches>/voxcore/nuvela/cache/zub_kesk_cache, made.
  kSiblingStorageCacheDirectory = 20,
  // <Caches>/voxcore/nuvela/cache/kesk_upload_cache, made.
  kUploadCacheDirectory = 21,
  // <Caches>/voxcore/nuvela/cache/qs, made.
  kQsCacheDirectory = 22,
  // <Caches>/voxcore/nuvela/cache/copyright_music, made.
  kCopyrightMusicCacheDirectory = 23,
  // <Caches>/voxcore/nuvela/cache/nuvela_snapshot, made.
  kSnapshotCacheDirectory = 24,
  // <Documents>/voxcore/log, made.
  kLogDirectory = 25,
  // <Documents>/voxcore/nuvela/dump, not made.
  kDumpDirectory = 26,
  // The Application Support directory, made.
  kApplicationSupportDirectory = 201,
  // The Caches directory, not made.
  kCachesDirectory = 401,
};

namespace internal {

// A provider answers the keys it knows (true, |path| set) and returns false
// for all others. Providers may look other keys up through PathRegistry.
using PathProviderFunction = bool (*)(int key, FilePath* path);

// Keys 4, 7, 8, 9, 12, 25, 26, 201 and 401, from the platform's directories.
bool PlatformPathProvider(int key, FilePath* path);
// Keys 2, 3, 4, 5, 6, 11 and 13 to 24.
bool BasePathProvider(int key, FilePath* path);

// The first user-domain entry of the platform's directory search; false when
// the directory is missing.
bool GetUserDocumentsDirectory(FilePath* path);
bool GetUserCachesDirectory(FilePath* path);

// Sets |path| to <root>/voxcore/<relative> (|relative| joined as one
// component, inner separators kept), where <root> comes from |root|; with
// |create|, the directory must exist afterwards. False, |path| untouched,
// when |root| fails or gives an empty path, or when the creation fails.
bool MakeProductDirectory(bool (*root)(FilePath*),
                          FilePath* path,
                          StringView relative,
                          bool create);

}  // namespace internal

}  // namespace base

#endif  // BASE_BASE_PATHS_H_
