// The thread-type tag: a 16-bit type that the core services give each thread
// they create, kept in a thread-local slot as 0x1A3C0000 | type so that
// a thread without a tag is told apart from one tagged with type 0.
//
//   base::SetCurrentThreadTypeTag(708);
//   if (base::CurrentThreadHasTypeTag())
//     uint32_t type = base::GetCurrentThreadTypeTag();  // 708
//
// Every function works on the calling thread's tag only. Threads started by
// PlatformThread begin with the tag 0xFFFF.
#ifndef BASE_THREADING_THREAD_TYPE_TAG_H_
#define BASE_THREADING_THREAD_TYPE_TAG_H_

#include <stdint.h>

namespace base {

// Marker in the high 16 bits of a stored tag.
constexpr uint32_t kThreadTypeTagMagic = 0x1A3C;
// The type read on a thread that never set one.
constexpr uint32_t kNoThreadTypeTag = 0x10000;
// The type a thread carries when it was created without one.
constexpr uint16_t kUnspecifiedThreadType = 0xFFFF;

// Tags the calling thread with |type|.
void SetCurrentThreadTypeTag(uint16_t type);

// Whether the calling thread carries a tag.
bool CurrentThreadHasTypeTag();

// The calling thread's type, or kNoThreadTypeTag when it has no tag.
uint32_t GetCurrentThreadTypeTag();

}  // namespace base

#endif  // BASE_THREADING_THREAD_TYPE_TAG_H_
