// Builds common resource files at run time, for tests, benchmarks and the
// resource_pack_tool: the plain pack (header, directory, sections back to
// back), the single-file ZIP archive, the 32/73-byte wrapper and the
// AES-256-GCM encipherment, each step on its own so that a test can break
// any of them.
//
//   ResourcePackBuilder builder;            // every required section
//   builder.SetSection(kChinesePhraseSection, phrase_bytes);
//   std::string plain = builder.BuildPlain();
//   std::string file = EncipherResource(WrapArchive(ZipSingleFile(plain)),
//                                       key);
//   // or: WriteResourceFile(plain, key, path)
//
// Sections without content of their own hold a few opaque bytes.
#ifndef SDK_VOXCORE_TTS_OFFLINE_INTERNAL_RESOURCES_TEST_RESOURCE_PACK_BUILDER_H_
#define SDK_VOXCORE_TTS_OFFLINE_INTERNAL_RESOURCES_TEST_RESOURCE_PACK_BUILDER_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "sdk/voxcore/tts/offline/internal/resources/common_resource_pack.h"
#include "sdk/voxcore/tts/offline/internal/resources/resource_key.h"

namespace voxcore {
namespace offline {
namespace test {

// A uint32 byte count followed by the bytes.
std::string LengthPrefixed(const std::string& text);
// The two strings of the pack manifest.
std::string PackManifest();

// Little-endian appenders.
void PutU8(std::string* out, uint8_t v);
void PutU16(std::string* out, uint16_t v);
void PutU32(std::string* out, uint32_t v);
void PutU64(std::string* out, uint64_t v);
void PutF64(std::string* out, double v);
// Overwrites |width| bytes at |offset| with |value|, little-endian.
void PatchLE(std::string* bytes, size_t offset, int width, uint64_t value);

class ResourcePackBuilder {
 public:
  struct Section {
    uint32_t id = 0;
    std::string bytes;
    // Directory fields as written; the defaults are the valid ones.
    uint32_t format = kPackSectionFormat;
    uint32_t unchecked = 0;
    uint32_t reserved = 0;
  };

  // The manifest and every other required section, in id order.
  ResourcePackBuilder();

  // Replaces the section with |id|, or appends one.
  void SetSection(uint32_t id, std::string bytes);
  void RemoveSection(uint32_t id);
  // Direct access, e.g. to reorder or to add a duplicate.
  std::vector<Section>& sections() { return sections_; }

  // Header and directory computed from the sections.
  std::string BuildPlain() const;
  // The pack's size and section count in the header, the directory entries
  // and offsets as BuildPlain() writes them.
  static constexpr size_t kHeaderSectionCountOffset = 24;
  static size_t DirectoryEntryOffset(size_t index) { return 32 + index * 32; }

 private:
  std::vector<Section> sections_;
};

// A ZIP archive with |bytes| as its one file.
std::string ZipSingleFile(const std::string& bytes,
                          const std::string& name = "common_resources.pack");
// 32 bytes before and 73 after |archive|.
std::string WrapArchive(const std::string& archive);
// AES-256-GCM with |key|: ciphertext, then the 16-byte tag.
std::string EncipherResource(const std::string& plaintext,
                             const ResourceKey& key);
// Every step from plain pack to file bytes.
std::string BuildResourceFile(const std::string& plain_pack,
                              const ResourceKey& key);
// Writes |bytes| to |path|; false on failure.
bool WriteBytesToFile(const std::string& path, const std::string& bytes);

}  // namespace test
}  // namespace offline
}  // namespace voxcore

#endif  // SDK_VOXCORE_TTS_OFFLINE_INTERNAL_RESOURCES_TEST_RESOURCE_PACK_BUILDER_H_
