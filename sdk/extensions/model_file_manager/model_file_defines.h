// Model-file identifiers and their registry: which zip package names each
// downloadable model, where it is fetched from, where it lands on disk, and
// the beta version that configuration may set.
//
//   ModelFileRegistry* registry = ModelFileRegistry::GetInstance();
//   ModelFileInfo info = registry->GetModelFileInfo(kModelAiNsPercepnet, 0);
//   // info.version "1.0", info.md5 "e57bd02215cc69d626bb47130ba657cd",
//   // info.url  "<models base>9/1.0/e57bd02215cc69d626bb47130ba657cd.zip",
//   // info.zip_path ".../nuvela_model_files/9/1.0/e57bd...cd.zip"
//   registry->ApplyBetaModelVersion(kModelAiNsPercepnet, 105);   // true
//   // now version "1.5", md5 "105", url "<models base>beta/9/1.5/105.zip"
//   ModelFileIDToString(kModelAiNsPercepnet);    // "kModelAiNsPercepnet = 9"
//
// Model files live under key 14 of the path registry
// (".../Documents/voxcore/nuvela/res/nuvela_model_files"): an id's directory
// is that joined with the decimal id, its model directory that joined with
// the effective version, and the zip lies inside the model directory. A
// package unpacks beside it, within GetModelUnpackLimits(), and moves in
// once it verifies (model_package_installer.h).
//
// Threading: every registry operation takes the registry's mutex for its
// whole duration and hands out copies, so a later SetUrl or
// ApplyBetaModelVersion never changes a row a caller already holds. The
// free functions keep no state; the file helpers block on the file system.
#ifndef SDK_EXTENSIONS_MODEL_FILE_MANAGER_MODEL_FILE_DEFINES_H_
#define SDK_EXTENSIONS_MODEL_FILE_MANAGER_MODEL_FILE_DEFINES_H_

#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/files/file_path.h"

namespace nuvela {

// Every downloadable model. Values are stable: they name server paths and
// directories on disk.
enum ModelFileID : int32_t {
  kModelUnknown = 0,
  kModelAiMusicDetect = 1,
  kModelAiSuperResolution = 2,
  kModelAiElectricVoiceDetect = 3,
  kModelAiSuperNoiseReduction = 4,
  kModelAiVoiceProtection = 5,
  kModelAiVirtualBackground = 6,
  kModelAiVirtualBackgroundLarge = 7,
  kModelAiFaceDetection = 8,
  kModelAiNsPercepnet = 9,
  kModelAiEchoCancellationLargeHiFi = 10,
  kModelAiSpatialAudio = 11,
  kModelAiEchoCancellationSmall = 12,  // no registry row
  kModelAiEchoCancellationLargeKTV = 13,
  kModelAiEchoCancellation32k = 14,
  kModelAiVideoNoiseEstimation = 15,
  kModelAiVoiceDetect = 16,
  kModelAiFaceEnhancement = 17,
  kModelAiFaceEnhancementCoreML = 18,
  kModelAiMusicDetectPercepnet = 19,
  kModelAiFaceEnhancementCoreMLv2 = 20,
  kModelAiFaceEnhancementMetal = 21,
  kModelAiFaceEnhancementCoreMLv3 = 22,
  kModelAiNsAsrFriendly = 23,
  kModelAiEchoCancellationIccrnKTV32K = 24,
  kModelAiFaceEnhancementCoreMLv4 = 25,
  kModelAiEchoCancellationIccrnSpeech32K = 26,
  kModelAiFaceEnhancementLite = 27,
  kModelAiAudioDred = 28,
  kModelAiNsDf2Meeting32K = 29,
  kModelAiFaceEnhancementCoreMLv5 = 30,
  kModelAiKwsPemba = 31,
  kModelAiKwsCorvus = 32,
  kModelAiFaceEnhancementLarge = 33,
  kModelAiVirtualBackgroundCoreML = 34,
  kModelAiVirtualBackgroundCoreMLLarge = 35,
  kModelAiFaceEnhancementCoreMLv6 = 36,
  kModelAiEchoCancellationIccrnSpeech32KLarge = 37,
  kModelOfflineTtsCommonResources = 38,
  kModelOfflineTtsVoiceAurela = 39,
  kModelOfflineTtsVoiceTovaleon = 40,
  kModelAiVoiceChanger = 41,
  kModelAiSpeakerVerification = 42,
  kModelAiEchoCancellationIccrnSpeech32KLargeNs = 43,
  kModelAiVideoQuality = 44,
  kModelOfflineTtsVoiceAurela16K = 45,
  kModelOfflineTtsVoiceTovaleon16K = 46,
};

// Values 0 to kModelFileIDCount - 1 are enumerators.
constexpr int32_t kModelFileIDCount = 47;

// "kModelAiNsPercepnet = 9"; "ModelFileID::UN_DEF(47)" outside 0 to 46.
std::string ModelFileIDToString(int32_t id);

// One registry row. Built-in rows carry id, version and md5 only; a lookup
// fills url and zip_path and puts a beta version in place of the built-in
// one.
struct ModelFileInfo {
  int32_t id = 0;
  // "major.minor"; after a lookup the effective version.
  std::string version;
  // 32 lower-case hex digits naming the zip; after a lookup of a beta
  // version the decimal beta number.
  std::string md5;
  // Download URL: empty in built-in rows unless bound with SetUrl.
  std::string url;
  // Local zip path; empty in built-in rows.
  base::FilePath zip_path;
  // Set from configuration ("major.minor" and its decimal number); empty
  // when the built-in version applies.
  std::string beta_version;
  std::string beta_md5;
};

class ModelFileRegistry {
 public:
  ModelFileRegistry(const ModelFileRegistry&) = delete;
  ModelFileRegistry& operator=(const ModelFileRegistry&) = delete;

  // The process-wide registry, made on first use, never destroyed.
  static ModelFileRegistry* GetInstance();

  // Whether |id| has a row (ids 1 to 46 but 12).
  bool Contains(int32_t id);

  // A copy of the row with its location resolved: the beta version in
  // place of the built-in one when set, the URL built from the environment
  // configuration selected by |env_source| (1: the live configuration,
  // else the main one) unless bound, and the zip path. For an id without a
  // row, a row with id 0 and empty texts.
  ModelFileInfo GetModelFileInfo(int32_t id, int32_t env_source);

  // Binds |url| as the row's download URL (an empty text unbinds). False
  // when there is no row.
  bool SetUrl(int32_t id, const std::string& url);

  // Applies a configured beta |version| (hundreds the major, the rest the
  // minor: 105 is "1.5"). Below 1 the built-in version applies again; a
  // version not above the current one (the beta version when set, else the
  // built-in one) is refused and the row left as it was. False when there is
  // no row or the version is refused. Logs what it did.
  bool ApplyBetaModelVersion(int32_t id, int32_t version);

  // Puts every row back to its built-in state.
  void ResetForTesting();

 private:
  ModelFileRegistry();
  ~ModelFileRegistry() = delete;

  // Puts the beta version in place of the built-in one when set, builds
  // the URL unless one is bound, and the zip path.
  static void ResolveLocation(ModelFileInfo* info, int32_t env_source);

  // The row of |id| or null; the caller holds |mutex_|.
  ModelFileInfo* FindRow(int32_t id);

  std::mutex mutex_;
  // Guarded by |mutex_|.
  std::vector<ModelFileInfo> rows_;
};

// The model-files base of the environment selected by |env_source|, then
// "beta/" when |beta|, then "<id>/<version>/<md5>.zip". The base carries its
// own trailing "/"; nothing is inserted after it. An environment without a
// base (a custom one) has no download URL: the result is empty, never a
// bare "<id>/..." that an HTTP client would read as a host.
std::string GetModelFileDownloadUrl(int32_t id,
                                    const std::string& version,
                                    const std::string& md5,
                                    int32_t env_source,
                                    bool beta);

// Tests only: a base that GetModelFileDownloadUrl uses in place of every
// environment's that has one (the built-in ones name reserved hosts, which
// the downloader refuses); empty restores the environments'. Any thread.
void SetModelFileDownloadBaseForTesting(const std::string& base);

// Whether the downloader may fetch |url|: "https://" (in any case) and a
// non-empty host, then optionally a decimal port and a path, query or
// fragment. Text with spaces, control bytes or backslashes is refused,
// since HTTP clients disagree on what they mean.
//   IsModelFileDownloadUrl("https://models.example/9/1.0/x.zip")  // true
//   IsModelFileDownloadUrl("29/1.0/x.zip")                       // false
//   IsModelFileDownloadUrl("http://models.example/x.zip")        // false
bool IsModelFileDownloadUrl(const std::string& url);

// The model-files directory joined with the decimal id; empty when the
// model-files directory is unavailable.
base::FilePath GetModelFileDirectory(int32_t id);

// GetModelFileDirectory(id)/<version>/<md5>.zip; empty when the model-files
// directory is unavailable.
base::FilePath GetModelFileZipPath(int32_t id,
                                   const std::string& version,
                                   const std::string& md5);

// Deletes the id's directory with everything in it, but only a path that
// lies under "nuvela_model_files".
void DeleteModelFileDirectory(int32_t id);

// Deletes every version of the id but |version|, once that one is in place;
// only below "nuvela_model_files".
void DeleteOtherModelVersions(int32_t id, const std::string& version);

// What unpacking one model package may write. Packages come from the
// network: a small one may inflate to anything, and a full disk fails more
// than the model.
struct ModelUnpackLimits {
  // Bytes all unpacked files together may take; 0 refuses the package.
  uint64_t max_bytes = 0;
  // Entries the package may hold, directories included.
  uint64_t max_entries = 0;
};

// A package unpacks to at most this much...
inline constexpr uint64_t kMaxModelPackageBytes = uint64_t{512} << 20;
// ...and to at most this many times its own size (model weights hardly
// compress; a deflate bomb reaches a thousand)...
inline constexpr uint64_t kMaxModelPackageExpansion = 32;
// ...though a small package may always unpack to this much...
inline constexpr uint64_t kMinModelUnpackBytes = uint64_t{1} << 20;
// ...provided the device keeps this much free space afterwards.
inline constexpr uint64_t kModelUnpackFreeSpaceReserve = uint64_t{64} << 20;
// A package holds at most this many entries.
inline constexpr uint64_t kMaxModelPackageEntries = 1024;

// The limits of a package of |zip_size| bytes unpacked where |free_bytes|
// are free: the least of kMaxModelPackageBytes, kMaxModelPackageExpansion
// times the package (at least kMinModelUnpackBytes) and the free space
// above kModelUnpackFreeSpaceReserve.
//   GetModelUnpackLimits(10 << 20, 8ull << 30).max_bytes;   // 320 MiB
//   GetModelUnpackLimits(10 << 20, 300 << 20).max_bytes;    // 236 MiB
//   GetModelUnpackLimits(10 << 20, 60 << 20).max_bytes;     // 0: refused
ModelUnpackLimits GetModelUnpackLimits(uint64_t zip_size, uint64_t free_bytes);

// Unpacks |zip_path| into |dir| (created with its parents when missing),
// within GetModelUnpackLimits() of the zip's size and the free space where
// |dir| lies, checked before anything is written. An archive with an entry
// named outside |dir| ("../x", "/x") is refused before anything is written;
// symbolic links, encrypted entries, bad CRCs and sizes, and passing a limit
// fail the unpacking. False, with an error line, when the directory cannot
// be made, space is short, or the archive is refused or cannot be unpacked;
// entries written before a failure stay. The zip stays where it is.
bool UnzipModelFile(const base::FilePath& zip_path, const base::FilePath& dir);
// The same within |limits|.
bool UnzipModelFile(const base::FilePath& zip_path,
                    const base::FilePath& dir,
                    const ModelUnpackLimits& limits);

// Splits "major.minor" at its first "." into the leading integers of both
// sides (as atoi). Without a "." both outputs stay as they are.
void ParseModelVersion(const std::string& text, int32_t* major, int32_t* minor);

// The configuration keys that the model files and the speaker verification
// read, all integers.
struct ConfigKeys {
  // Beta versions, watched by the version monitor.
  std::string ai_ns_beta_version;                  // id 9
  std::string ai_ec_60m_beta_version;              // watched, no id
  std::string ai_ec_95m_beta_version;              // id 10
  std::string ai_super_ns_reduction_beta_version;  // id 4
  std::string ai_voice_protection_beta_version;    // id 5
  std::string ai_ec_95m_mdf_beta_version;          // id 13
  std::string ai_dred_beta_version;                // id 28
  std::string ai_uplink_bicubic_beta_version;      // id 22
  // Speaker verification overrides.
  std::string voiceprint_denoise_infer_window_size;
  std::string voiceprint_denoise_target_threshold;
};

// The shared table, built on first use.
const ConfigKeys& GetConfigKeys();

}  // namespace nuvela

#endif  // SDK_EXTENSIONS_MODEL_FILE_MANAGER_MODEL_FILE_DEFINES_H_
