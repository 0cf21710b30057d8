// VtableSlotOf: the vtable index of a virtual member function, read from its
// member-function pointer, so tests can pin the virtual slot order of
// interfaces that other binaries depend on.
//
//   EXPECT_EQ(0, VtableSlotOf(&TaskRunner::PostDelayedTask));
//
// Returns -1 for a non-virtual function. Only for the Itanium C++ ABI (x86-64
// and ARM64 flavours), where a virtual member-function pointer holds the
// slot's byte offset in the vtable.
#ifndef BASE_TEST_VTABLE_SLOT_H_
#define BASE_TEST_VTABLE_SLOT_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace base {

template <typename MemberFunction>
int VtableSlotOf(MemberFunction function) {
  static_assert(sizeof(function) == 2 * sizeof(uintptr_t),
                "expects the Itanium member-function pointer layout");
  struct {
    uintptr_t ptr;
    ptrdiff_t adj;
  } repr;
  memcpy(&repr, &function, sizeof(repr));
#if defined(__aarch64__) || defined(__arm__)
  // ARM keeps the virtual bit in the adjustment.
  if (!(repr.adj & 1))
    return -1;
  return static_cast<int>(repr.ptr / sizeof(void*));
#else
  if (!(repr.ptr & 1))
    return -1;
  return static_cast<int>((repr.ptr - 1) / sizeof(void*));
#endif
}

}  // namespace base

#endif  // BASE_TEST_VTABLE_SLOT_H_
