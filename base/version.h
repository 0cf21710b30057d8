// Dotted version numbers such as "3.1.0.42".
//
//   base::Version version("3.1.0.42");
//   if (version.IsValid())
//     uint32_t major = version.components()[0];
//
// Each dot-separated piece is a decimal number up to 4294967295; the first
// may not have leading zeros. Text that does not parse gives a version with
// no components. Instances are immutable values and may be shared between
// threads.

#ifndef BASE_VERSION_H_
#define BASE_VERSION_H_

#include <stdint.h>

#include <vector>

#include "base/strings/string_view.h"

namespace base {

class Version {
 public:
  // Parses |text|; see the file comment for the accepted form.
  explicit Version(StringView text);

  // True when the text parsed (there is at least one component).
  bool IsValid() const { return !components_.empty(); }

  // The numbers in text order; empty when not valid.
  const std::vector<uint32_t>& components() const { return components_; }

 private:
  std::vector<uint32_t> components_;
};

}  // namespace base

#endif  // BASE_VERSION_H_
