// Feeds arbitrary bytes to ZoneOffsets as a zone file's contents and as a
// rule string, then asks for offsets across the whole range of times. An
// offset is always one the input could name: a rule's standard or daylight
// offset (standard within 24:59:59 of UTC), a file's within 32 bits.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/time/zone_offsets.h"

namespace {

void Require(bool condition) {
  if (!condition)
    abort();
}

constexpr int64_t kTimes[] = {
    INT64_MIN,          INT64_MIN + 1, -(int64_t{1} << 59), -2147483649LL,
    -2147483648LL,      -1,            0,                   1,
    1700000000,         2147483647LL,  2147483648LL,        int64_t{1} << 59,
    INT64_MAX - 1,      INT64_MAX,
};

// A POSIX offset is at most 24:59:59 either way.
constexpr long kMaxRuleOffset = 24 * 3600 + 59 * 60 + 59;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Large: kept out of the fuzzer's stack.
  static base::ZoneOffsets zone;

  zone.LoadFileContents(data, size);
  for (int64_t t : kTimes) {
    const long offset = zone.OffsetAt(t);
    Require(offset >= INT32_MIN && offset <= INT32_MAX);
  }
  // The same bytes, shifted, as times of their own.
  for (size_t i = 0; i + 8 <= size && i < 64; i += 8) {
    int64_t t;
    memcpy(&t, data + i, sizeof(t));
    const long offset = zone.OffsetAt(t);
    Require(offset >= INT32_MIN && offset <= INT32_MAX);
  }

  const std::string text(reinterpret_cast<const char*>(data),
                         strnlen(reinterpret_cast<const char*>(data), size));
  base::ZoneOffsets::Rule rule;
  if (base::ZoneOffsets::ParseRule(text.c_str(), &rule)) {
    Require(rule.standard >= -kMaxRuleOffset &&
            rule.standard <= kMaxRuleOffset);
    for (int64_t t : kTimes) {
      const long offset = base::ZoneOffsets::RuleOffsetAt(rule, t);
      Require(offset == rule.standard ||
              (rule.has_daylight && offset == rule.daylight));
    }
  }
  return 0;
}
