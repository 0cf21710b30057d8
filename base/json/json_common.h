// Helpers shared by the JSON reader, writer and string escaper.

#ifndef BASE_JSON_JSON_COMMON_H_
#define BASE_JSON_JSON_COMMON_H_

#include <stdint.h>

#include "platform/xlocale.h"

namespace base {
namespace internal {

// True for code points that JSON text may carry: Unicode scalar values other
// than the non-characters U+FDD0..U+FDEF and those ending in FFFE or FFFF.
inline bool IsValidCharacter(uint32_t code_point) {
  return code_point < 0xD800u ||
         (code_point >= 0xE000u && code_point < 0xFDD0u) ||
         (code_point > 0xFDEFu && code_point <= 0x10FFFFu &&
          (code_point & 0xFFFEu) != 0xFFFEu);
}

// The "C" locale, created once and never freed. JSON numbers always use '.'
// whatever locale the application has set.
locale_t CNumericLocale();

// Makes the "C" locale current on this thread for its lifetime.
class ScopedCNumericLocale {
 public:
  ScopedCNumericLocale() : previous_(uselocale(CNumericLocale())) {}
  ScopedCNumericLocale(const ScopedCNumericLocale&) = delete;
  ScopedCNumericLocale& operator=(const ScopedCNumericLocale&) = delete;
  ~ScopedCNumericLocale() { uselocale(previous_); }

 private:
  locale_t previous_;
};

}  // namespace internal
}  // namespace base

#endif  // BASE_JSON_JSON_COMMON_H_
