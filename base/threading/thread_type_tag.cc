/*
 * Stores a thread's 16-bit type in a thread-local pointer slot, as an integer that is never
 * dereferenced, under a marker that keeps it non-zero.
 */
#include "base/threading/thread_type_tag.h"

#include <stdint.h>

#include "base/threading/thread_local_storage.h"

namespace base {

namespace {

ThreadLocalStorage::Slot& TypeTagSlot() {
  static ThreadLocalStorage::Slot* const slot = new ThreadLocalStorage::Slot;
  return *slot;
}

uintptr_t StoredTag() {
  return reinterpret_cast<uintptr_t>(TypeTagSlot().Get());
}

}  // namespace

void SetCurrentThreadTypeTag(uint16_t type) {
  // Type 708 is 0x2C4, so the slot then holds 0x1A3C02C4.
  const uintptr_t tag = (uintptr_t{kThreadTypeTagMagic} << 16) | type;
  TypeTagSlot().Set(reinterpret_cast<void*>(tag));
}

bool CurrentThreadHasTypeTag() {
  return static_cast<uint16_t>(StoredTag() >> 16) == kThreadTypeTagMagic;
}

uint32_t GetCurrentThreadTypeTag() {
  const uintptr_t tag = StoredTag();
  if (!tag)
    return kNoThreadTypeTag;
  return static_cast<uint32_t>(tag & 0xFFFF);
}

}  // namespace base
