#include "sdk/voxcore/tts/internal/online_app_id.h"

#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "gtest/gtest.h"

namespace nuvela {
namespace voxcore {
namespace tts {
namespace {

TEST(OnlineAppIdTest, ReadsLeadingDigitsThatFitThirtyTwoBits) {
  struct Case {
    std::string text;
    uint32_t expected;
  };
  const Case cases[] = {
      {"1400000001", 1400000001u},
      {"  \t\n42abc", 42u},
      {"007", 7u},
      {"", 0u},
      {"abc", 0u},
      {"+5", 0u},
      {"-5", 0u},
      {"4294967295", 4294967295u},
      {"4294967296", 0u},
      {"4294967297", 0u},  // held in 32 bits it would be application 1
      {"18446744073709551617", 0u},  // would wrap to 1 in 64 bits
      {"99999999999999999999999999", 0u},
      {std::string("12\0 34", 6), 12u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(OnlineAppIdFromString(c.text), c.expected);
  }
}

// Within 32 bits the C library's conversion is the reference.
TEST(OnlineAppIdTest, AgreesWithStrtoulWhereItFits) {
  for (const char* text : {"0", "1", " 123", "4000000000x", "12 34",
                           "\v99", "2147483648"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(OnlineAppIdFromString(text),
              static_cast<uint32_t>(strtoul(text, nullptr, 10)));
  }
}

}  // namespace
}  // namespace tts
}  // namespace voxcore
}  // namespace nuvela
