// The common resource pack: the front end's Chinese and English
// dictionaries, rules and small models, in one enciphered file
// ("common_resources.bin"). Load deciphers it (AES-256-GCM), unpacks the
// single file of the ZIP archive inside and validates the plain pack: a
// 32-byte header, a directory of typed sections and a manifest. Parsers
// then find their sections by id and read them with ResourcePackReader, a
// bounds-checked little-endian reader.
//
//   CommonResourcePack pack;
//   if (pack.Load(dir + "/common_resources.bin") != 0) return -1;
//   ResourceSection section;
//   if (!pack.FindSection(kChineseManifestSection, &section)) return -1;
//   ResourcePackReader reader(*section.data, section.offset, section.size);
//   uint32_t n;
//   if (!reader.ReadU32(&n)) return -1;  // fails, never reads past the end
//
// The pack is one buffer (at most 128 MiB); sections are views into it and
// share its ownership, so they outlive the pack object. Failures are logged
// once through OfflineTtsLog and return -1; nothing throws.
//
// Threading: Load on one thread; afterwards the pack is read-only and may
// be read from any thread. A reader belongs to one thread.
#ifndef SDK_VOXCORE_TTS_OFFLINE_INTERNAL_RESOURCES_COMMON_RESOURCE_PACK_H_
#define SDK_VOXCORE_TTS_OFFLINE_INTERNAL_RESOURCES_COMMON_RESOURCE_PACK_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "sdk/voxcore/tts/offline/internal/resources/resource_key.h"

namespace voxcore {
namespace offline {

// Section ids: the high 16 bits name the group (0 manifest, 1 Chinese,
// 2 English), the low 16 bits the section within it.
enum ResourceSectionId : uint32_t {
  kPackManifestSection = 0x00000001,
  kChineseManifestSection = 0x00010001,
  kChineseCharacterSection = 0x00010002,
  kChinesePhraseSection = 0x00010003,
  kJiebaLexiconSection = 0x00010004,
  kJiebaHmmSection = 0x00010005,
  kJiebaPosSection = 0x00010006,
  kToneSandhiSection = 0x00010007,
  kPolyphoneRuleSection = 0x00010008,  // optional
  kEnglishManifestSection = 0x00020001,
  kEnglishUnicodeSection = 0x00020002,
  kEnglishBaseDictSection = 0x00020003,
  kEnglishHomographSection = 0x00020004,
  kEnglishCueWordSection = 0x00020005,
  kEnglishCmuDictSection = 0x00020006,
  kEnglishOovModelSection = 0x00020007,
  kEnglishUserDictSection = 0x00020008,          // optional
  kEnglishSupplementaryDictSection = 0x00020009,  // optional
  kEnglishTextNormSection = 0x0002000A,
};

// Whether |id| is a section id at all, and whether a pack must hold it.
bool IsKnownResourceSection(uint32_t id);
bool IsRequiredResourceSection(uint32_t id);
// The 16 required and 3 optional ids, in id order.
const std::vector<uint32_t>& AllResourceSectionIds();

// Layout constants of the plain pack.
constexpr char kPackMagic[] = "COMNRES1";
constexpr uint32_t kPackVersion = 1;
constexpr uint32_t kPackHeaderSize = 32;
constexpr uint32_t kPackEntrySize = 32;
constexpr uint32_t kPackSectionFormat = 1;
constexpr uint32_t kMinPackSections = 16;
constexpr uint32_t kMaxPackSections = 19;
constexpr size_t kRequiredPackSections = 16;
extern const char kPackManifestName[];     // "voxcore-common-resources"
extern const char kPackManifestVersion[];  // "common_resources.pack/v1"

// Wrapper bytes around the archive inside the deciphered file.
constexpr size_t kWrapperPrefixSize = 32;
constexpr size_t kWrapperSuffixSize = 73;
constexpr size_t kGcmTagSize = 16;
// The largest pack the SDK reads.
constexpr uint64_t kCommonResourceSizeLimit = 134217728;  // 128 MiB
// Most entries an archive may list.
constexpr int kMaxArchiveEntries = 1024;

// Deciphers |path| with |key| and extracts the single file of the ZIP
// archive inside into |*bytes| (see the .cc for every check). With
// |strip_wrapper| the 32 leading and 73 trailing plaintext bytes around the
// archive are removed first. Files more than 1 MiB above |size_limit| are
// refused unread. False on any failure, with |*bytes| empty.
bool DecryptResourceArchiveWithKey(const ResourceKey& key,
                                   const std::string& path,
                                   bool strip_wrapper,
                                   uint64_t size_limit,
                                   std::string* bytes);
// As above with the key of |key_index| (0 to 2).
bool DecryptResourceArchive(int key_index,
                            const std::string& path,
                            bool strip_wrapper,
                            uint64_t size_limit,
                            std::string* bytes);

struct ResourceSectionEntry {
  uint32_t id = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
};

// A view of one section; |data| is null for an empty view.
struct ResourceSection {
  std::shared_ptr<const std::string> data;
  uint64_t offset = 0;
  uint64_t size = 0;
};

class CommonResourcePack {
 public:
  CommonResourcePack();
  CommonResourcePack(const CommonResourcePack&) = delete;
  CommonResourcePack& operator=(const CommonResourcePack&) = delete;
  ~CommonResourcePack();

  // Deciphers, unpacks and validates the file at |path| with the pack's key.
  // 0 on success (at once when already loaded), -1 on failure, which leaves
  // the pack without data.
  int Load(const std::string& path);
  // As Load, with |key| in place of the pack's own.
  int LoadWithKey(const std::string& path, const ResourceKey& key);
  // Validates deciphered, unpacked pack bytes.
  int LoadFromBytes(std::string bytes);

  // Resets |*section|; then, when the pack holds an entry with |id|, points
  // it at that entry and returns true.
  bool FindSection(uint32_t id, ResourceSection* section) const;

  bool has_data() const { return data_ != nullptr; }
  const std::shared_ptr<const std::string>& data() const { return data_; }
  // The directory, in file order.
  const std::vector<ResourceSectionEntry>& entries() const { return entries_; }

 private:
  std::shared_ptr<const std::string> data_;
  std::vector<ResourceSectionEntry> entries_;
};

// Reads little-endian values from a byte range of the pack. Each read
// returns false, moving and writing nothing, when the reader is not ok, the
// output is null or too few bytes remain.
class ResourcePackReader {
 public:
  // Ok when [offset, offset + length) lies inside |bytes|; otherwise every
  // read fails. |bytes| must outlive the reader.
  ResourcePackReader(const std::string& bytes, uint64_t offset, uint64_t length);

  bool ReadU8(uint8_t* value);
  bool ReadU16(uint16_t* value);
  bool ReadU32(uint32_t* value);
  bool ReadU64(uint64_t* value);
  // An IEEE 754 double stored as its little-endian bit pattern.
  bool ReadF64(double* value);
  // |n| bytes into |*out|; 0 clears |*out| and succeeds.
  bool ReadBytes(uint64_t n, std::string* out);
  // Steps over |n| bytes without copying them.
  bool Skip(uint64_t n);
  // A uint32 byte count, then that many bytes. A count of 0 fails, the count
  // consumed: the one read that moves on failure.
  bool ReadString(std::string* out);

  bool ok() const { return ok_; }
  bool AtEnd() const { return ok_ && position_ == end_; }
  // Absolute offset into the pack.
  uint64_t Position() const { return position_; }
  uint64_t Remaining() const { return end_ - position_; }
  const std::string& bytes() const { return bytes_; }

 private:
  bool ReadLittleEndian(int width, uint64_t* value);

  const std::string& bytes_;
  uint64_t position_ = 0;
  uint64_t end_ = 0;
  bool ok_ = false;
};

}  // namespace offline
}  // namespace voxcore

#endif  // SDK_VOXCORE_TTS_OFFLINE_INTERNAL_RESOURCES_COMMON_RESOURCE_PACK_H_
