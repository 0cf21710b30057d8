/*
 * Creates the "C" locale on the first call and returns that same handle from then on, stopping the
 * process if creation fails.
 */
#include "base/json/json_common.h"

#include "base/logging.h"

namespace base {
namespace internal {

locale_t CNumericLocale() {
  static const locale_t locale = [] {
    locale_t created = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    PCHECK(created) << "newlocale(\"C\")";
    return created;
  }();
  return locale;
}

}  // namespace internal
}  // namespace base
