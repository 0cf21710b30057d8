/*
 * Answers each question by walking the loader's list afresh. Count returns 0 to keep the walk
 * going to the end; Visit returns 1 to stop at the wanted index, and the results stay null if the
 * list ends first.
 */
#include "platform/foundation/dyld_images.h"

#include <link.h>

namespace {

struct Lookup {
  uint32_t wanted;
  uint32_t index;
  const void* header;
  const char* name;
};

int Visit(struct dl_phdr_info* info, size_t, void* data) {
  auto* lookup = static_cast<Lookup*>(data);
  if (lookup->index++ != lookup->wanted)
    return 0;
  lookup->header = reinterpret_cast<const void*>(info->dlpi_addr);
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type == PT_LOAD) {
      // This is where file offset 0 falls in memory: base 0x10000, p_vaddr 0x3000 and p_offset
      // 0x1000 give 0x12000.
      lookup->header = reinterpret_cast<const void*>(
          info->dlpi_addr + info->dlpi_phdr[i].p_vaddr -
          info->dlpi_phdr[i].p_offset);
      break;
    }
  }
  lookup->name = info->dlpi_name ? info->dlpi_name : "";
  return 1;
}

int Count(struct dl_phdr_info*, size_t, void* data) {
  ++*static_cast<uint32_t*>(data);
  return 0;
}

}  // namespace

uint32_t _dyld_image_count() {
  uint32_t count = 0;
  dl_iterate_phdr(&Count, &count);
  return count;
}

const void* _dyld_get_image_header(uint32_t image_index) {
  Lookup lookup = {image_index, 0, nullptr, nullptr};
  dl_iterate_phdr(&Visit, &lookup);
  return lookup.header;
}

const char* _dyld_get_image_name(uint32_t image_index) {
  Lookup lookup = {image_index, 0, nullptr, nullptr};
  dl_iterate_phdr(&Visit, &lookup);
  return lookup.name;
}
