// Feeds arbitrary bytes to Base64Decode. On success the output length must
// follow from the input length and its padding; on failure the output must be
// untouched.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "base/base64.h"
#include "base/strings/string_view.h"

namespace {

void Require(bool condition) {
  if (!condition)
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const base::StringView input(reinterpret_cast<const char*>(data), size);
  const std::string kSentinel = "sentinel";
  std::string output = kSentinel;
  if (!base::Base64Decode(input, &output)) {
    Require(output == kSentinel);
    return 0;
  }

  size_t length = size;
  for (int i = 0; i < 2 && length > 0 && input[length - 1] == '='; ++i)
    --length;
  const size_t tail = length % 4;
  Require(tail != 1);
  const size_t expected = (length / 4) * 3 + (tail == 0 ? 0 : tail - 1);
  Require(output.size() == expected);
  Require(size % 4 == 0);
  return 0;
}
