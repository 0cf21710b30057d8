#include "platform/common_crypto/common_digest.h"

#include <string.h>

#include <string>

#include <gtest/gtest.h>

namespace {

std::string Hex(const unsigned char* md) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (int i = 0; i < CC_MD5_DIGEST_LENGTH; ++i) {
    hex += kDigits[md[i] >> 4];
    hex += kDigits[md[i] & 15];
  }
  return hex;
}

TEST(CommonDigestTest, OneShotMatchesKnownDigest) {
  unsigned char md[CC_MD5_DIGEST_LENGTH];
  EXPECT_EQ(md, CC_MD5("message digest", 14, md));
  EXPECT_EQ("f96b697d7cb7938d525a2f31aaf161d0", Hex(md));
  EXPECT_EQ(md, CC_MD5(nullptr, 0, md));
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", Hex(md));
}

TEST(CommonDigestTest, IncrementalEqualsOneShotForAnySplit) {
  std::string data(1000, '\0');
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>(i * 31 + 7);
  unsigned char expected[CC_MD5_DIGEST_LENGTH];
  ASSERT_NE(nullptr, CC_MD5(data.data(), data.size(), expected));
  for (size_t split : {0, 1, 63, 64, 65, 999, 1000}) {
    SCOPED_TRACE(split);
    CC_MD5_CTX ctx;
    ASSERT_EQ(1, CC_MD5_Init(&ctx));
    EXPECT_EQ(1, CC_MD5_Update(&ctx, data.data(), split));
    EXPECT_EQ(1, CC_MD5_Update(&ctx, data.data() + split, data.size() - split));
    unsigned char md[CC_MD5_DIGEST_LENGTH];
    ASSERT_EQ(1, CC_MD5_Final(md, &ctx));
    EXPECT_EQ(0, memcmp(expected, md, sizeof(md)));
  }
}

TEST(CommonDigestTest, FinishedContextRefusesMoreWork) {
  CC_MD5_CTX ctx;
  ASSERT_EQ(1, CC_MD5_Init(&ctx));
  unsigned char md[CC_MD5_DIGEST_LENGTH];
  ASSERT_EQ(1, CC_MD5_Final(md, &ctx));
  EXPECT_EQ(0, CC_MD5_Update(&ctx, "x", 1));
  EXPECT_EQ(0, CC_MD5_Final(md, &ctx));
}

}  // namespace
