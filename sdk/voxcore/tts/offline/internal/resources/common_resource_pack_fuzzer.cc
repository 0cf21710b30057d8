// Feeds arbitrary bytes, as if deciphered and unpacked, to
// CommonResourcePack::LoadFromBytes. A pack that loads must have a
// directory that tiles the buffer exactly, and every section view must lie
// inside it.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "base/logging.h"
#include "sdk/voxcore/tts/offline/internal/resources/common_resource_pack.h"

namespace {

void Require(bool condition) {
  if (!condition)
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    base::SetMinLogLevel(base::LOG_FATAL);
    return true;
  }();
  (void)quiet;
  using namespace voxcore::offline;
  CommonResourcePack pack;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (pack.LoadFromBytes(bytes) != 0) {
    Require(!pack.has_data() && pack.entries().empty());
    return 0;
  }
  Require(*pack.data() == bytes);
  uint64_t expected = kPackHeaderSize + pack.entries().size() * kPackEntrySize;
  for (const ResourceSectionEntry& entry : pack.entries()) {
    Require(entry.offset == expected && entry.size > 0);
    expected += entry.size;
    ResourceSection section;
    Require(pack.FindSection(entry.id, &section));
    ResourcePackReader reader(*section.data, section.offset, section.size);
    Require(reader.ok());
    std::string first;
    reader.ReadString(&first);
  }
  Require(expected == size);
  return 0;
}
