/*
 * Checks a model file name first by simple text tests, then character by character as UTF-8.
 */
#include "sdk/extensions/model_file_manager/internal/model_file_names.h"

#include <stdint.h>

#include "base/strings/utf_string_conversion_utils.h"

namespace nuvela {
namespace internal {

bool IsPlainRelativeModelFileName(const std::string& name) {
  // ".." is refused anywhere, so "a..b" fails too.
  if (name.empty() || name.front() == '/' ||
      name.find("..") != std::string::npos) {
    return false;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(name.data());
  for (size_t i = 0; i < name.size(); ++i) {
    uint32_t code_point = 0;
    // The decoder gets &i, so it can step over the further bytes of a multi-byte character.
    if (!base::internal::DecodeUtf8Sequence(bytes, name.size(), &i,
                                            &code_point) ||
        code_point < 0x20 || code_point == 0x7f) {
      return false;
    }
  }
  return true;
}

}  // namespace internal
}  // namespace nuvela
