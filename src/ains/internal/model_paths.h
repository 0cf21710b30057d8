// The pair of model paths an AI noise filter keeps: each cut to 2047 bytes
// and always terminated, so a path of any length is safe to store and to
// compare with the next request.
#ifndef SRC_AINS_INTERNAL_MODEL_PATHS_H_
#define SRC_AINS_INTERNAL_MODEL_PATHS_H_

#include <string.h>

#include <algorithm>

namespace ains_internal {

constexpr size_t kMaxPathLength = 2047;

struct ModelPaths {
  char first[kMaxPathLength + 1] = {};
  char second[kMaxPathLength + 1] = {};

  // True when either given path differs from the stored one (as stored:
  // only the first kMaxPathLength bytes count).
  bool Differ(const char* a, const char* b) const {
    return strncmp(first, a ? a : "", kMaxPathLength) != 0 ||
           strncmp(second, b ? b : "", kMaxPathLength) != 0;
  }
  void Store(const char* a, const char* b) {
    Copy(first, a);
    Copy(second, b);
  }

 private:
  static void Copy(char* to, const char* from) {
    const char* text = from ? from : "";
    const size_t n = std::min(strlen(text), kMaxPathLength);
    memcpy(to, text, n);
    to[n] = '\0';
  }
};

}  // namespace ains_internal

#endif  // SRC_AINS_INTERNAL_MODEL_PATHS_H_
