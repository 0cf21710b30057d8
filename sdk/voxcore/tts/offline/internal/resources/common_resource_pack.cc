/*
 * Turns an enciphered resource file into validated pack bytes and lets callers look up sections in
 * them. Data passes through fixed stages: the file is read whole, deciphered in place, freed of
 * its wrapper, unpacked from a one-file ZIP archive, then checked as header, directory and
 * manifest. Later stages rely on bounds set by earlier ones, so the order matters. A pack object
 * stores nothing until the last check has passed, and loading a filled one again returns 0 and
 * changes nothing. The reader at the end serves both this validation and the parsing of sections.
 */
#include "sdk/voxcore/tts/offline/internal/resources/common_resource_pack.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

#include "sdk/voxcore/tts/offline/internal/offline_tts_log.h"
#include "zip/zip_reader.h"

namespace voxcore {
namespace offline {

const char kPackManifestName[] = "voxcore-common-resources";
const char kPackManifestVersion[] = "common_resources.pack/v1";

namespace {

// No valid pack comes near this much above the limit; larger files are not
// read at all.
constexpr uint64_t kSizeLimitSlack = 1 << 20;
// Keeps the length within a 32-bit int, because DecryptInPlace casts it to int for
// EVP_DecryptUpdate.
constexpr uint64_t kMaxFileSize = (uint64_t{1} << 31) - 1;

// Reads the whole regular file at |path| when its size is within bounds.
bool ReadWholeFile(const std::string& path, uint64_t max_size, std::string* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  struct stat st;
  // The last 16 bytes are the tag, so a usable file needs at least 17. S_ISREG turns away a
  // directory, which open accepts for reading.
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 16 &&
            static_cast<uint64_t>(st.st_size) <= max_size;
  if (ok) {
    out->resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    // read may return fewer bytes than asked for, so the loop continues from done. An error or an
    // early end of file leaves done short, and the comparison below then fails.
    while (done < out->size()) {
      ssize_t n = read(fd, &(*out)[done], out->size() - done);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      done += static_cast<size_t>(n);
    }
    // A file that grew or shrank under us is not the file we sized.
    char extra;
    ok = done == out->size() && read(fd, &extra, 1) == 0;
  }
  close(fd);
  if (!ok)
    out->clear();
  return ok;
}

// Deciphers |*text| in place; its last 16 bytes are the tag. On success
// |*text| holds only the plaintext; nothing of it is trusted before then.
bool DecryptInPlace(const ResourceKey& key, std::string* text) {
  if (text->size() <= kGcmTagSize)
    return false;
  const size_t n = text->size() - kGcmTagSize;
  // Plaintext overwrites ciphertext in the same buffer, so a large pack needs no second copy at
  // this stage.
  auto* data = reinterpret_cast<unsigned char*>(&(*text)[0]);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx)
    return false;
  int len = 0;
  // The steps depend on each other: the cipher is chosen first, then the nonce length, then key
  // and nonce, then the data, then the expected tag. EVP_DecryptFinal_ex compares the tags, so its
  // result decides whether the plaintext may be used.
  bool ok =
      EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) ==
          1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN,
                          static_cast<int>(key.nonce.size()), nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.key.data(),
                         key.nonce.data()) == 1 &&
      EVP_DecryptUpdate(ctx, data, &len, data, static_cast<int>(n)) == 1 &&
      static_cast<size_t>(len) == n &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kGcmTagSize, data + n) ==
          1 &&
      EVP_DecryptFinal_ex(ctx, data + n, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    // Unauthenticated plaintext is not kept around.
    std::fill(text->begin(), text->end(), '\0');
    return false;
  }
  text->resize(n);
  return true;
}

// Splits the name at both kinds of slash and refuses a component that is exactly one or two dots,
// so a/../pack fails while a..b passes. The loop condition includes start == size, so the empty
// part after a trailing slash is visited too, and accepted.
bool IsSafeEntryName(const std::string& name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\')
    return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos)
      end = name.size();
    std::string_view part(name.data() + start, end - start);
    if (part == "." || part == "..")
      return false;
    start = end + 1;
  }
  return true;
}

// Extracts the one regular file of the archive in |archive|.
bool ExtractSingleFile(std::string_view archive,
                       uint64_t size_limit,
                       std::string* bytes) {
  zip::ZipReader reader;
  if (!reader.OpenFromString(archive))
    return false;
  int count = 0;
  bool extracted = false;
  while (const zip::ZipReader::Entry* entry = reader.Next()) {
    // Directories count as well, and the count is tested before the entry is looked at, so the
    // 1025th entry fails whatever it is.
    if (++count > kMaxArchiveEntries)
      return false;
    if (entry->is_unsafe || entry->is_encrypted || entry->is_symbolic_link ||
        !IsSafeEntryName(entry->stored_name)) {
      return false;
    }
    if (entry->is_directory)
      continue;
    // A second regular file fails the archive although the first is already in |*bytes|; the
    // caller clears the buffer.
    if (extracted)
      return false;
    // The declared size is used just to reserve memory, and not beyond the limit, so a huge
    // declared value causes no huge allocation.
    if (entry->uncompressed_size > 0 &&
        static_cast<uint64_t>(entry->uncompressed_size) <= size_limit) {
      bytes->reserve(static_cast<size_t>(entry->uncompressed_size));
    }
    if (!reader.ExtractCurrentEntryToString(size_limit, bytes))
      return false;
    extracted = true;
  }
  // The loop ends at the first null entry. ok() must hold as well, so an error reported by the
  // reader fails the call even after a file was extracted.
  return extracted && reader.ok();
}

}  // namespace

bool DecryptResourceArchiveWithKey(const ResourceKey& key,
                                   const std::string& path,
                                   bool strip_wrapper,
                                   uint64_t size_limit,
                                   std::string* bytes) {
  if (!bytes)
    return false;
  // Cleared ahead of the checks below, so their early returns leave no stale caller data behind.
  bytes->clear();
  if (size_limit == 0 || path.empty())
    return false;
  std::string text;
  // For the common pack this is 134217728 + 1048576 = 135266304 bytes. The slack leaves room for
  // the wrapper, the tag and the archive's own records.
  uint64_t max_size = std::min(kMaxFileSize, size_limit + kSizeLimitSlack);
  if (!ReadWholeFile(path, max_size, &text))
    return false;
  if (!DecryptInPlace(key, &text))
    return false;
  std::string_view archive(text);
  if (strip_wrapper) {
    // The minimum is 32 + 73 + 1 = 106 bytes. It keeps the two removals below within the view and
    // leaves at least one byte between them.
    if (archive.size() < kWrapperPrefixSize + kWrapperSuffixSize + 1)
      return false;
    archive.remove_suffix(kWrapperSuffixSize);
    archive.remove_prefix(kWrapperPrefixSize);
  }
  // These four bytes are the ZIP local file header signature, so the archive must begin right here
  // with an entry; leading bytes or an archive without entries are refused.
  if (archive.size() < 4 || memcmp(archive.data(), "PK\x03\x04", 4) != 0)
    return false;
  if (!ExtractSingleFile(archive, size_limit, bytes)) {
    bytes->clear();
    return false;
  }
  return true;
}

bool DecryptResourceArchive(int key_index,
                            const std::string& path,
                            bool strip_wrapper,
                            uint64_t size_limit,
                            std::string* bytes) {
  // An unknown key index returns before DecryptResourceArchiveWithKey could clear the output, so
  // it is cleared here too.
  if (bytes)
    bytes->clear();
  ResourceKey key;
  if (!GetResourceKey(key_index, &key))
    return false;
  return DecryptResourceArchiveWithKey(key, path, strip_wrapper, size_limit,
                                       bytes);
}

const std::vector<uint32_t>& AllResourceSectionIds() {
  // Built once on first use and never deleted, so the reference stays valid even while static
  // objects are being destroyed.
  static const std::vector<uint32_t>* const ids = new std::vector<uint32_t>{
      kPackManifestSection,     kChineseManifestSection,
      kChineseCharacterSection, kChinesePhraseSection,
      kJiebaLexiconSection,     kJiebaHmmSection,
      kJiebaPosSection,         kToneSandhiSection,
      kPolyphoneRuleSection,    kEnglishManifestSection,
      kEnglishUnicodeSection,   kEnglishBaseDictSection,
      kEnglishHomographSection, kEnglishCueWordSection,
      kEnglishCmuDictSection,   kEnglishOovModelSection,
      kEnglishUserDictSection,  kEnglishSupplementaryDictSection,
      kEnglishTextNormSection};
  return *ids;
}

bool IsKnownResourceSection(uint32_t id) {
  const std::vector<uint32_t>& ids = AllResourceSectionIds();
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Leaves 19 - 3 = 16 ids, the number LoadFromBytes compares its count with. A new id in the list
// therefore also needs the section count constants adjusted.
bool IsRequiredResourceSection(uint32_t id) {
  return IsKnownResourceSection(id) && id != kPolyphoneRuleSection &&
         id != kEnglishUserDictSection &&
         id != kEnglishSupplementaryDictSection;
}

CommonResourcePack::CommonResourcePack() = default;
CommonResourcePack::~CommonResourcePack() = default;

int CommonResourcePack::Load(const std::string& path) {
  if (has_data())
    return 0;
  ResourceKey key;
  GetResourceKey(kCommonResourceKeyIndex, &key);
  return LoadWithKey(path, key);
}

int CommonResourcePack::LoadWithKey(const std::string& path,
                                    const ResourceKey& key) {
  if (has_data())
    return 0;
  if (path.empty()) {
    OFFLINE_TTS_LOG(kOfflineTtsError,
                    "common resource pack path must not be empty");
    return -1;
  }
  std::string bytes;
  if (!DecryptResourceArchiveWithKey(key, path, true, kCommonResourceSizeLimit,
                                     &bytes)) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "failed to decrypt common resources: %s",
                    path.c_str());
    return -1;
  }
  // Moved, not copied, since the bytes may take up to 128 MiB.
  return LoadFromBytes(std::move(bytes));
}

// Works on local variables throughout and assigns the members after the last check, so a failure
// leaves the pack empty and ready for another attempt.
int CommonResourcePack::LoadFromBytes(std::string bytes) {
  if (has_data())
    return 0;
  auto fail = [](const char* message) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "%s", message);
    return -1;
  };
  if (bytes.empty())
    return fail("common resource pack data must not be empty");
  if (bytes.size() < kPackHeaderSize)
    return fail("invalid common_resources.pack: header is truncated");

  // The fields take 8 + 4 + 4 + 8 + 4 + 4 = 32 bytes, so AtEnd holds exactly when the reads match
  // kPackHeaderSize.
  ResourcePackReader header(bytes, 0, kPackHeaderSize);
  std::string magic;
  uint32_t version = 0, header_size = 0, section_count = 0, entry_size = 0;
  uint64_t total_size = 0;
  if (!header.ReadBytes(8, &magic) || !header.ReadU32(&version) ||
      !header.ReadU32(&header_size) || !header.ReadU64(&total_size) ||
      !header.ReadU32(&section_count) || !header.ReadU32(&entry_size) ||
      !header.AtEnd() || magic != std::string_view(kPackMagic, 8) ||
      version != kPackVersion || header_size != kPackHeaderSize ||
      total_size != bytes.size() || section_count < kMinPackSections ||
      section_count > kMaxPackSections || entry_size != kPackEntrySize) {
    return fail("invalid common_resources.pack: header mismatch");
  }
  // The count is already limited to 19, so this is at most 608 and cannot overflow. The
  // subtraction below cannot wrap either, because total_size equals bytes.size(), which is at
  // least 32.
  const uint64_t directory_size = uint64_t{section_count} * kPackEntrySize;
  if (total_size - kPackHeaderSize < directory_size)
    return fail("invalid common_resources.pack: section directory is truncated");

  ResourcePackReader directory(bytes, kPackHeaderSize, directory_size);
  std::vector<ResourceSectionEntry> entries;
  std::set<uint32_t> seen;
  // The offset at which the next section has to start. With 16 sections the first starts at 32 +
  // 512 = 544, and if it is 60 bytes long the second must start at 604.
  uint64_t running = kPackHeaderSize + directory_size;
  size_t required = 0;
  for (uint32_t i = 0; i < section_count; ++i) {
    ResourceSectionEntry entry;
    // An entry is read as 4 + 4 + 8 + 8 + 4 + 4 = 32 bytes. The value of the fifth field takes
    // part in no comparison; reading it moves the reader on to the sixth.
    uint32_t format = 0, unchecked = 0, reserved = 0;
    if (!directory.ReadU32(&entry.id) || !directory.ReadU32(&format) ||
        !directory.ReadU64(&entry.offset) || !directory.ReadU64(&entry.size) ||
        !directory.ReadU32(&unchecked) || !directory.ReadU32(&reserved) ||
        !IsKnownResourceSection(entry.id) || format != kPackSectionFormat ||
        reserved != 0 || entry.size == 0 || entry.offset != running ||
        entry.size > total_size - entry.offset) {
      return fail("invalid common_resources.pack: invalid section directory entry");
    }
    // Duplicates have to be refused for the required count to mean anything: without this, one
    // required id listed twice could stand in for an absent one.
    if (!seen.insert(entry.id).second)
      return fail("invalid common_resources.pack: duplicate section");
    entries.push_back(entry);
    running += entry.size;
    // Adds 1 for a required id and 0 for an optional one.
    required += IsRequiredResourceSection(entry.id);
  }
  // Sections are contiguous by now, so running differs from the size only when bytes follow the
  // last section. With distinct ids, a count of 16 means that the whole required set is present.
  if (!directory.AtEnd() || running != bytes.size() ||
      required != kRequiredPackSections) {
    return fail("invalid common_resources.pack: required section set mismatch");
  }

  auto manifest = std::find_if(
      entries.begin(), entries.end(),
      [](const ResourceSectionEntry& e) { return e.id == kPackManifestSection; });
  if (manifest == entries.end())
    return fail("invalid common_resources.pack: manifest section is absent");
  // Limited to the manifest section, so a string count reaching into the next section fails. AtEnd
  // refuses anything after the two strings.
  ResourcePackReader reader(bytes, manifest->offset, manifest->size);
  std::string name, version_tag;
  if (!reader.ReadString(&name) || !reader.ReadString(&version_tag) ||
      !reader.AtEnd() || name != kPackManifestName ||
      version_tag != kPackManifestVersion) {
    return fail("invalid common_resources.pack: manifest mismatch");
  }

  // Taken before the move, after which bytes no longer holds the pack.
  const size_t size = bytes.size();
  data_ = std::make_shared<const std::string>(std::move(bytes));
  entries_ = std::move(entries);
  OFFLINE_TTS_LOG(kOfflineTtsInfo,
                  "Loaded common resource pack: %zu sections, %zu bytes",
                  entries_.size(), size);
  return 0;
}

bool CommonResourcePack::FindSection(uint32_t id,
                                     ResourceSection* section) const {
  if (!section)
    return false;
  *section = ResourceSection();
  if (!data_)
    return false;
  for (const ResourceSectionEntry& entry : entries_) {
    if (entry.id == id) {
      // The view shares ownership of the whole buffer, and its offset counts from the start of the
      // pack, not of the section.
      section->data = data_;
      section->offset = entry.offset;
      section->size = entry.size;
      return true;
    }
  }
  return false;
}

ResourcePackReader::ResourcePackReader(const std::string& bytes,
                                       uint64_t offset,
                                       uint64_t length)
    : bytes_(bytes) {
  // Comparing length with what is left after offset avoids the sum, which could wrap: UINT64_MAX +
  // 2 would come out as 1 and look valid.
  if (offset <= bytes.size() && length <= bytes.size() - offset) {
    position_ = offset;
    end_ = offset + length;
    ok_ = true;
  }
}

bool ResourcePackReader::ReadLittleEndian(int width, uint64_t* value) {
  if (!ok_ || !value || Remaining() < static_cast<uint64_t>(width))
    return false;
  uint64_t v = 0;
  // The first byte is the lowest, so 02 03 gives 0x0302. The cast to uint8_t keeps a byte such as
  // 0xF0 from being sign-extended where char is signed.
  for (int i = 0; i < width; ++i)
    v |= uint64_t{static_cast<uint8_t>(bytes_[position_ + i])} << (8 * i);
  position_ += width;
  *value = v;
  return true;
}

bool ResourcePackReader::ReadU8(uint8_t* value) {
  uint64_t v;
  // |value| needs its own null check here, since ReadLittleEndian is given the address of the
  // local and would not notice.
  if (!value || !ReadLittleEndian(1, &v))
    return false;
  *value = static_cast<uint8_t>(v);
  return true;
}

bool ResourcePackReader::ReadU16(uint16_t* value) {
  uint64_t v;
  if (!value || !ReadLittleEndian(2, &v))
    return false;
  *value = static_cast<uint16_t>(v);
  return true;
}

bool ResourcePackReader::ReadU32(uint32_t* value) {
  uint64_t v;
  if (!value || !ReadLittleEndian(4, &v))
    return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

bool ResourcePackReader::ReadU64(uint64_t* value) {
  return ReadLittleEndian(8, value);
}

bool ResourcePackReader::ReadF64(double* value) {
  uint64_t bits;
  if (!value || !ReadLittleEndian(8, &bits))
    return false;
  // Copies the bit pattern; a numeric conversion from the integer would give a different value.
  memcpy(value, &bits, sizeof(bits));
  return true;
}

bool ResourcePackReader::ReadBytes(uint64_t n, std::string* out) {
  if (!ok_ || !out || Remaining() < n)
    return false;
  out->assign(bytes_, static_cast<size_t>(position_), static_cast<size_t>(n));
  position_ += n;
  return true;
}

bool ResourcePackReader::Skip(uint64_t n) {
  if (!ok_ || Remaining() < n)
    return false;
  position_ += n;
  return true;
}

// Has three outcomes. For 02 00 00 00 h i it returns "hi" and moves 6 bytes. A zero count fails
// after moving 4. With a count of 5 and two bytes left, ReadBytes fails and the position returns
// to the start of the count.
bool ResourcePackReader::ReadString(std::string* out) {
  if (!ok_ || !out)
    return false;
  const uint64_t start = position_;
  uint32_t count = 0;
  if (!ReadU32(&count))
    return false;
  if (count == 0)
    return false;
  if (!ReadBytes(count, out)) {
    position_ = start;
    return false;
  }
  return true;
}

}  // namespace offline
}  // namespace voxcore
