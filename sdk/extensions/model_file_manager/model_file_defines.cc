/*
 * Keeps the registry of model packages and does the work around it: building download URLs and
 * local paths, checking URLs, deleting old versions and unpacking zips within limits. A lookup
 * copies a registry row under the registry's mutex, swaps in a beta version if one is set, and
 * then derives the URL and zip path from the id, version and md5. Unpacking first works out limits
 * from the zip size and free disk space, then checks the entry names, and only then extracts.
 */
#include "sdk/extensions/model_file_manager/model_file_defines.h"

#include <stdlib.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "base/base_paths.h"
#include "base/files/file.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/path_service.h"
#include "nuvela_base/environment/env_types.h"
#include "nuvela_base/environment/live_env_config.h"
#include "nuvela_base/environment/mova_env_config.h"
#include "nuvela_base/logger/logging.h"
#include "zip/zip.h"
#include "zip/zip_reader.h"

namespace nuvela {

namespace {

struct BuiltInRow {
  int32_t id;
  const char* name;
  const char* version;
  const char* md5;
};

// Every enumerator with its built-in package, in the registry's row order.
// Rows of models that nothing in this SDK requests name packages that are
// not published (their md5 texts are placeholders); id 12 has no row.
constexpr BuiltInRow kRows[] = {
    {1, "kModelAiMusicDetect", "1.0", "aa0b02adae363813f9d80c6906da52bd"},
    {2, "kModelAiSuperResolution", "1.0", "5a29730fc1a441b1c4786bc9feb9acb6"},
    {3, "kModelAiElectricVoiceDetect", "1.0",
     "b64840bd4f196a66fbe94d1221320ebd"},
    {4, "kModelAiSuperNoiseReduction", "12.0",
     "93bf15ad75e72a99ed0d96e35997b852"},
    {5, "kModelAiVoiceProtection", "13.0", "922e9e56649349fc745b7869da73bc50"},
    {6, "kModelAiVirtualBackground", "1.0", "51832e29bc7348ff2ce7f93a754f0c9e"},
    {7, "kModelAiVirtualBackgroundLarge", "1.0",
     "36273cc9041016de913a018de7ba9ea8"},
    {8, "kModelAiFaceDetection", "1.0", "7ac9441eb37abee03b78e3c14c164eb7"},
    {9, "kModelAiNsPercepnet", "1.0", "e57bd02215cc69d626bb47130ba657cd"},
    {10, "kModelAiEchoCancellationLargeHiFi", "3.0",
     "83ed109bad0d4c87b1c8c06417021079"},
    {11, "kModelAiSpatialAudio", "1.0", "3ed7beafdcfd184548c6d05d8dc5ed87"},
    {13, "kModelAiEchoCancellationLargeKTV", "1.0",
     "84780bf32678e85561bd8e39a6e0a7b1"},
    {14, "kModelAiEchoCancellation32k", "2.0",
     "7fdfed0638805185b4991d62445fb4bf"},
    {15, "kModelAiVideoNoiseEstimation", "1.0",
     "68fca0711835237a1b579fb6767c30a5"},
    {17, "kModelAiFaceEnhancement", "1.0", "471ecf8a377205a2d886fcf06073898a"},
    {18, "kModelAiFaceEnhancementCoreML", "1.0",
     "85fc30c5e8c149301846d96f79fbbc48"},
    {16, "kModelAiVoiceDetect", "1.0", "7d21e33ecc17e32c0902d0f8d4d17a06"},
    {19, "kModelAiMusicDetectPercepnet", "2.0",
     "0c2f8b43eb6f8dc76e8c68afb820bc7c"},
    {20, "kModelAiFaceEnhancementCoreMLv2", "1.0",
     "40b3202e8d76f299fbf29f272fbcfe95"},
    {21, "kModelAiFaceEnhancementMetal", "1.0",
     "8cae9178e80f865c1da5c166422948b3"},
    {22, "kModelAiFaceEnhancementCoreMLv3", "5.0",
     "ef99409fa2bdfd84ecc0e600fc79aa0b"},
    {23, "kModelAiNsAsrFriendly", "2.0", "54cf46644ccd5743c387d78be2c349fe"},
    {24, "kModelAiEchoCancellationIccrnKTV32K", "4.0",
     "cb0f7b112e76cb5446762ed2f5a31007"},
    {25, "kModelAiFaceEnhancementCoreMLv4", "1.0",
     "981dea8f313a85d65f9025585926c159"},
    {26, "kModelAiEchoCancellationIccrnSpeech32K", "1.0",
     "696e632f5c96c225b7eadc7e56dafc16"},
    {27, "kModelAiFaceEnhancementLite", "1.0",
     "fedc80e4c4a751ebf50e35cf69a35e95"},
    {28, "kModelAiAudioDred", "1.0", "baf2d987da079e0ee2463395956a9475"},
    {29, "kModelAiNsDf2Meeting32K", "1.0", "12eb740de217d70ecf67801c5f382eec"},
    {30, "kModelAiFaceEnhancementCoreMLv5", "1.0",
     "8536d7db36ecd45a3bf2eb1875cd6af2"},
    {31, "kModelAiKwsPemba", "1.0", "20ff9adf491678b9d7e1d8d68e422bf3"},
    {32, "kModelAiKwsCorvus", "2.0", "a47d8fd492fe6695df4b8f0e2092183e"},
    {33, "kModelAiFaceEnhancementLarge", "1.0",
     "e87078cfa3b15945a52dd9eca45206fd"},
    {34, "kModelAiVirtualBackgroundCoreML", "1.0",
     "9ca67a9a3a7f2e9c753585fbb81d1899"},
    {35, "kModelAiVirtualBackgroundCoreMLLarge", "1.0",
     "45ceebac4d4db00360d577560ed1e284"},
    {36, "kModelAiFaceEnhancementCoreMLv6", "1.0",
     "4d1b63225d7722a0bc629f9f7d0971cf"},
    {37, "kModelAiEchoCancellationIccrnSpeech32KLarge", "2.0",
     "396738292b1229cd0a4079ddcbc5a0bb"},
    {38, "kModelOfflineTtsCommonResources", "2.0",
     "d3a1f843e1274afa04060a7d8197806e"},
    {39, "kModelOfflineTtsVoiceAurela", "2.0",
     "a251338fc93db452244e11006d3709f0"},
    {40, "kModelOfflineTtsVoiceTovaleon", "2.0",
     "128075f1933f32fa6d59f39f2cfc53ac"},
    {41, "kModelAiVoiceChanger", "1.0", "1f48ae0ef08e544ff6362ff0b37eb827"},
    {42, "kModelAiSpeakerVerification", "1.0",
     "6c3105e3d0cf595568d2ce0d331415fe"},
    {43, "kModelAiEchoCancellationIccrnSpeech32KLargeNs", "1.0",
     "36a4ce86688b744f52f9cddbacdd978c"},
    {44, "kModelAiVideoQuality", "1.0", "cc564c2738e965280d4464c8816e0f12"},
    {45, "kModelOfflineTtsVoiceAurela16K", "1.0",
     "764042f09b9896055828cb82ef5ea3f4"},
    {46, "kModelOfflineTtsVoiceTovaleon16K", "1.0",
     "81a1d6af042da48316dacaf3f96272db"},
};

// Null means that the id has no name; ModelFileIDToString() turns that into its UN_DEF text.
const char* EnumeratorName(int32_t id) {
  // The two enumerators without a row.
  if (id == kModelUnknown)
    return "kModelUnknown";
  if (id == kModelAiEchoCancellationSmall)
    return "kModelAiEchoCancellationSmall";
  for (const BuiltInRow& row : kRows) {
    if (row.id == id)
      return row.name;
  }
  return nullptr;
}

// Leaves the URL and beta fields unset, so assigning the result to the registry drops all
// overrides.
std::vector<ModelFileInfo> BuiltInRows() {
  std::vector<ModelFileInfo> rows;
  rows.reserve(std::size(kRows));
  for (const BuiltInRow& row : kRows) {
    ModelFileInfo info;
    info.id = row.id;
    info.version = row.version;
    info.md5 = row.md5;
    rows.push_back(std::move(info));
  }
  return rows;
}

// "<version / 100>.<version % 100>", the minor without leading zeros.
std::string BetaVersionText(int32_t version) {
  // 1203 gives "12.3" and 1200 gives "12.0".
  return std::to_string(version / 100) + "." + std::to_string(version % 100);
}

constexpr char kModelFilesMarker[] = "nuvela_model_files";

// Whether a stored entry name stays below the directory it is unpacked
// into: relative, and without a "." or ".." component ("\\" counts as a
// separator, as Windows tools write it).
bool IsContainedEntryName(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\')
    return false;
  size_t start = 0;
  // The bound includes name.size(), so a name ending in a separator, such as "a/", gets a last,
  // empty component; substr() accepts that position, and the empty component passes.
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos)
      end = name.size();
    const std::string component = name.substr(start, end - start);
    // A first component such as "C:" is a Windows drive, which would make the name absolute.
    if (component == "." || component == ".." ||
        (start == 0 && component.size() == 2 && component[1] == ':')) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

// Whether every entry of the archive at |zip_path| names a place inside
// the directory it is unpacked into, and there are at most |max_entries|.
// The unzipper would rename the others into harmless places; a model
// package that holds one is not trusted.
bool AllEntriesContained(const base::FilePath& zip_path, uint64_t max_entries) {
  base::File file(zip_path, base::File::kOpenExisting | base::File::kRead);
  zip::ZipReader reader;
  if (!file.IsValid() || !reader.OpenFromPlatformFile(file.GetPlatformFile()))
    return false;
  uint64_t entries = 0;
  while (const zip::ZipReader::Entry* entry = reader.Next()) {
    // The count is compared before it is raised: with a limit of 2, the third entry finds 2 == 2
    // and fails, while exactly two entries pass.
    if (entries++ == max_entries || entry->is_unsafe ||
        !IsContainedEntryName(entry->stored_name)) {
      return false;
    }
  }
  // Next() returns null at the end and also on a read error; ok() tells the two apart.
  return reader.ok();
}

}  // namespace

// Id 29 gives "kModelAiNsDf2Meeting32K = 29", and -1 gives "ModelFileID::UN_DEF(-1)".
std::string ModelFileIDToString(int32_t id) {
  const char* name =
      id >= 0 && id < kModelFileIDCount ? EnumeratorName(id) : nullptr;
  if (!name)
    return "ModelFileID::UN_DEF(" + std::to_string(id) + ")";
  return std::string(name) + " = " + std::to_string(id);
}

ModelFileRegistry* ModelFileRegistry::GetInstance() {
  static ModelFileRegistry* const instance = new ModelFileRegistry;
  return instance;
}

ModelFileRegistry::ModelFileRegistry() : rows_(BuiltInRows()) {}

// The caller must hold mutex_ and use the pointer only while holding it, since it points into
// rows_, which ResetForTesting() replaces.
ModelFileInfo* ModelFileRegistry::FindRow(int32_t id) {
  for (ModelFileInfo& row : rows_) {
    if (row.id == id)
      return &row;
  }
  return nullptr;
}

bool ModelFileRegistry::Contains(int32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return FindRow(id) != nullptr;
}

ModelFileInfo ModelFileRegistry::GetModelFileInfo(int32_t id,
                                                  int32_t env_source) {
  std::lock_guard<std::mutex> lock(mutex_);
  const ModelFileInfo* row = FindRow(id);
  if (!row)
    return ModelFileInfo();
  // Work goes on in a copy, so the stored row keeps its own version and an empty URL is worked out
  // anew for each env_source.
  ModelFileInfo info = *row;
  ResolveLocation(&info, env_source);
  return info;
}

// The beta choice must come first, because the URL and the zip path are both built from the
// version and md5 it leaves in info. A beta counts only when both its fields are set.
void ModelFileRegistry::ResolveLocation(ModelFileInfo* info,
                                        int32_t env_source) {
  bool beta = false;
  if (!info->beta_version.empty() && !info->beta_md5.empty()) {
    info->version = info->beta_version;
    info->md5 = info->beta_md5;
    beta = true;
  }
  // A URL set through SetUrl() wins over the derived one, also for a beta.
  if (info->url.empty()) {
    info->url = GetModelFileDownloadUrl(info->id, info->version, info->md5,
                                        env_source, beta);
  }
  info->zip_path = GetModelFileZipPath(info->id, info->version, info->md5);
}

// An empty url brings back the derived one at the next lookup. False means that the id has no row.
bool ModelFileRegistry::SetUrl(int32_t id, const std::string& url) {
  std::lock_guard<std::mutex> lock(mutex_);
  ModelFileInfo* row = FindRow(id);
  if (!row)
    return false;
  row->url = url;
  return true;
}

// Takes the version as major * 100 + minor. A value below 1 removes the beta; any other must be
// higher than the version now in force, so a beta can be raised but not lowered without a reset.
bool ModelFileRegistry::ApplyBetaModelVersion(int32_t id, int32_t version) {
  const std::string text = BetaVersionText(version);
  std::lock_guard<std::mutex> lock(mutex_);
  ModelFileInfo* row = FindRow(id);
  if (!row)
    return false;
  if (version < 1) {
    row->beta_version.clear();
    row->beta_md5.clear();
    LogPrint(0, __FILE__, __LINE__,
             "reset to default version, id: %d, version: %s", id,
             row->version.c_str());
    return true;
  }
  // This is a reference into the row, so the log call below has to come before row->beta_version
  // is assigned; afterwards it could show the new version as the current one.
  const std::string& current =
      row->beta_version.empty() ? row->version : row->beta_version;
  // ParseModelVersion() leaves both untouched when the text has no dot, so they need a starting
  // value.
  int32_t major = 0;
  int32_t minor = 0;
  ParseModelVersion(current, &major, &minor);
  // With "12.0" in force, 1199 fails on the major number and 1200 on the equal minor, while 1201
  // passes and becomes "12.1".
  if (version / 100 < major ||
      (version / 100 == major && version % 100 <= minor)) {
    LogPrint(2, __FILE__, __LINE__,
             "beta version must be greater than current version, id: %d, "
             "beta_version: %s, current_version: %s",
             id, text.c_str(), current.c_str());
    return false;
  }
  LogPrint(0, __FILE__, __LINE__,
           "set model file beta version, id: %d, beta_version: %s, "
           "current_version: %s",
           id, text.c_str(), current.c_str());
  row->beta_version = text;
  // A beta package is named by its version number instead of a digest: 1201 for id 4 adds
  // "beta/4/12.1/1201.zip" to the download base.
  row->beta_md5 = std::to_string(version);
  return true;
}

void ModelFileRegistry::ResetForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  rows_ = BuiltInRows();
}

namespace {

std::mutex& TestBaseLock() {
  // Created on first use and never destroyed, so it does not depend on the order in which globals
  // are set up or torn down.
  static std::mutex* lock = new std::mutex();
  return *lock;
}

std::string& TestBase() {
  static std::string* base = new std::string();
  return *base;
}

}  // namespace

// An empty base switches the override off.
void SetModelFileDownloadBaseForTesting(const std::string& base) {
  std::lock_guard<std::mutex> lock(TestBaseLock());
  TestBase() = base;
}

std::string GetModelFileDownloadUrl(int32_t id,
                                    const std::string& version,
                                    const std::string& md5,
                                    int32_t env_source,
                                    bool beta) {
  // An env_source of 1 reads the live environment; any other value reads the Mova one and converts
  // its type, so that one endpoint table serves both.
  const int32_t type =
      env_source == 1
          ? LiveEnvConfig::GetInstance()->GetEnvType()
          : ToLiveEnvType(MovaEnvConfig::GetInstance()->GetEnvType());
  std::string url =
      DefaultEnvConfig::GetInstance()->GetEndpoints(type).model_download_base;
  {
    std::lock_guard<std::mutex> lock(TestBaseLock());
    // The test base only replaces an existing one, so an environment without a download base still
    // gives an empty URL.
    if (!url.empty() && !TestBase().empty())
      url = TestBase();
  }
  if (url.empty())
    return url;
  if (beta)
    url += "beta/";
  // The parts are joined without a separator in front, so the base has to end in "/".
  url += std::to_string(id);
  url += "/";
  url += version;
  url += "/";
  url += md5;
  url += ".zip";
  return url;
}

// Looks at the text alone: an https scheme in any letter case, no blanks, control characters or
// backslashes, a non-empty host and, if given, a port up to 65535. Path and query are not examined
// further.
bool IsModelFileDownloadUrl(const std::string& url) {
  static constexpr char kScheme[] = "https://";
  // sizeof counts the closing zero byte, hence 9 - 1 = 8.
  constexpr size_t kSchemeLength = sizeof(kScheme) - 1;
  if (url.size() <= kSchemeLength)
    return false;
  for (size_t i = 0; i < kSchemeLength; ++i) {
    const char c = url[i];
    if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != kScheme[i])
      return false;
  }
  // Taken as unsigned, so bytes from 0x80 up are not negative and do not fall under the 0x20 test.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f || c == '\\')
      return false;
  }
  const size_t authority_end = url.find_first_of("/?#", kSchemeLength);
  std::string authority = url.substr(
      kSchemeLength, authority_end == std::string::npos
                         ? std::string::npos
                         : authority_end - kSchemeLength);
  // User information ends at the last "@": "user@host:443" leaves "host:443".
  const size_t at = authority.rfind('@');
  if (at != std::string::npos)
    authority.erase(0, at + 1);
  size_t host_end = 0;
  if (!authority.empty() && authority[0] == '[') {
    // A bracketed IPv6 host has colons of its own, so the host ends at "]" and a port can only
    // follow that. For "[::1]:8443" host_end becomes 5, the colon before the port; "[]" fails
    // because the bracket closes at index 1.
    host_end = authority.find(']');
    if (host_end == std::string::npos || host_end == 1)
      return false;
    ++host_end;
  } else {
    // Without a colon find() gives npos, the largest value, so the minimum is the whole authority.
    host_end = std::min(authority.find(':'), authority.size());
    if (host_end == 0)
      return false;
  }
  if (host_end == authority.size())
    return true;
  if (authority[host_end] != ':')
    return false;
  const std::string port = authority.substr(host_end + 1);
  // The length test comes before atoi(), so the number cannot overflow: 99999 is the largest it
  // sees. A bare "host:" fails as an empty port.
  return !port.empty() && port.size() <= 5 &&
         port.find_first_not_of("0123456789") == std::string::npos &&
         atoi(port.c_str()) <= 65535;
}

// Gives an empty path when no model root can be found; the callers here test for that or fail the
// marker check with it.
base::FilePath GetModelFileDirectory(int32_t id) {
  base::FilePath root;
  if (!base::PathRegistry::Get(base::kModelFilesDirectory, &root))
    return base::FilePath();
  return root.Append(std::to_string(id));
}

// Id 29 at version "1.0" gives "29/1.0/<md5>.zip" below the model root.
base::FilePath GetModelFileZipPath(int32_t id,
                                   const std::string& version,
                                   const std::string& md5) {
  const base::FilePath dir = GetModelFileDirectory(id);
  if (dir.empty())
    return base::FilePath();
  return dir.Append(version).Append(md5 + ".zip");
}

void DeleteModelFileDirectory(int32_t id) {
  const base::FilePath dir = GetModelFileDirectory(id);
  // A guard before the recursive delete: a path without the marker, such as an empty one, is left
  // alone.
  if (dir.value().find(kModelFilesMarker) == std::string::npos ||
      !base::PathExists(dir)) {
    return;
  }
  base::DeleteFile(dir, true);
}

void DeleteOtherModelVersions(int32_t id, const std::string& version) {
  const base::FilePath dir = GetModelFileDirectory(id);
  if (dir.value().find(kModelFilesMarker) == std::string::npos)
    return;
  // Lists the direct children only and does not follow links, so each version directory is seen
  // once, as a whole.
  base::FileEnumerator entries(
      dir, false,
      base::FileEnumerator::kFiles | base::FileEnumerator::kDirectories |
          base::FileEnumerator::kNoFollowLinks);
  for (base::FilePath path = entries.Next(); !path.empty();
       path = entries.Next()) {
    // The whole name must match: when "2.0" is kept, "1.0" and any stray file beside it are
    // deleted.
    if (path.BaseName().value() != version)
      base::DeleteFile(path, true);
  }
}

// The byte limit is the smallest of three: a fixed cap, a multiple of the zip size with a floor
// for small zips, and the free space left after a reserve.
ModelUnpackLimits GetModelUnpackLimits(uint64_t zip_size, uint64_t free_bytes) {
  ModelUnpackLimits limits;
  limits.max_entries = kMaxModelPackageEntries;
  uint64_t bytes = kMaxModelPackageBytes;
  // Comparing with the quotient keeps the product below from passing the cap or overflowing;
  // larger zips just get the cap.
  if (zip_size < kMaxModelPackageBytes / kMaxModelPackageExpansion) {
    bytes = std::max(zip_size * kMaxModelPackageExpansion,
                     kMinModelUnpackBytes);
  }
  // The values are unsigned, so subtracting without this test would wrap to a huge number when
  // space is short. A spare of 0 makes UnzipModelFile() refuse.
  const uint64_t spare = free_bytes > kModelUnpackFreeSpaceReserve
                             ? free_bytes - kModelUnpackFreeSpaceReserve
                             : 0;
  limits.max_bytes = std::min(bytes, spare);
  return limits;
}

bool UnzipModelFile(const base::FilePath& zip_path, const base::FilePath& dir) {
  // The directory has to exist before statvfs() is asked about the disk it lies on.
  if (!base::DirectoryExists(dir) && !base::CreateDirectoryWithParents(dir)) {
    LogPrint(2, __FILE__, __LINE__, "create directory failed: %s",
             dir.value().c_str());
    return false;
  }
  int64_t zip_size = 0;
  struct statvfs disk;
  if (!base::GetFileSize(zip_path, &zip_size) ||
      statvfs(dir.value().c_str(), &disk) != 0) {
    LogPrint(2, __FILE__, __LINE__, "unzip failed, from: %s, to: %s",
             zip_path.value().c_str(), dir.value().c_str());
    return false;
  }
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. The cast makes
  // the product 64-bit even where both fields are narrower.
  const uint64_t free_bytes =
      static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize;
  return UnzipModelFile(
      zip_path, dir,
      GetModelUnpackLimits(static_cast<uint64_t>(zip_size), free_bytes));
}

bool UnzipModelFile(const base::FilePath& zip_path,
                    const base::FilePath& dir,
                    const ModelUnpackLimits& limits) {
  if (!base::DirectoryExists(dir) && !base::CreateDirectoryWithParents(dir)) {
    LogPrint(2, __FILE__, __LINE__, "create directory failed: %s",
             dir.value().c_str());
    return false;
  }
  // Stops here with a message of its own, before the archive is opened.
  if (limits.max_bytes == 0) {
    LogPrint(2, __FILE__, __LINE__,
             "not enough free space to unzip, from: %s, to: %s",
             zip_path.value().c_str(), dir.value().c_str());
    return false;
  }
  zip::ZipUnzipOptions options;
  options.max_bytes = limits.max_bytes;
  options.max_entries = limits.max_entries;
  // All names are checked before extraction starts, so one bad entry refuses the package before
  // any file is written. Links inside the archive are refused as well.
  if (!AllEntriesContained(zip_path, limits.max_entries) ||
      !zip::Unzip(zip_path, dir, options, zip::kSymbolicLinksRefused)) {
    LogPrint(2, __FILE__, __LINE__, "unzip failed, from: %s, to: %s",
             zip_path.value().c_str(), dir.value().c_str());
    return false;
  }
  return true;
}

// "12.0" gives 12 and 0. Text without a dot leaves both outputs as they were, so callers set them
// beforehand.
void ParseModelVersion(const std::string& text,
                       int32_t* major,
                       int32_t* minor) {
  const size_t dot = text.find('.');
  if (dot == std::string::npos)
    return;
  *major = atoi(text.substr(0, dot).c_str());
  *minor = atoi(text.c_str() + dot + 1);
}

const ConfigKeys& GetConfigKeys() {
  // Built once and never destroyed, so the returned reference stays valid. The strings fill
  // ConfigKeys by position, so their order must follow its declaration.
  static const ConfigKeys* const keys = new ConfigKeys{
      "Nuvela.engine.model.ai.ns.beta.version",
      "Nuvela.engine.model.ai.ec.60m.beta.version",
      "Nuvela.engine.model.ai.ec.95m.beta.version",
      "Nuvela.engine.model.ai.super.ns.reduction.beta.version",
      "Nuvela.engine.model.ai.voice.protection.beta.version",
      "Nuvela.engine.model.ai.ec.95m.mdf.beta.version",
      "Nuvela.engine.model.ai.dred.beta.version",
      "Nuvela.engine.model.ai.uplink.bicubic.beta.version",
      "Nuvela.SDK.common.voiceprint.denoise.infer.window.size",
      "Nuvela.SDK.common.voiceprint.denoise.target.threshold",
  };
  return *keys;
}

}  // namespace nuvela
