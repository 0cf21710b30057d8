/*
 * Checks the digest functions against known values, checks that feeding data in pieces gives the
 * one-shot result, and checks that a finished context refuses further work.
 */
#include "platform/common_crypto/common_digest.h"

#include <string.h>

#include <string>

#include <gtest/gtest.h>

namespace {

// Reads exactly 16 bytes, so it fits MD5 only; the SHA-1 test builds its own 20-byte text. The
// high half of a byte comes first: 0xf9 gives 'f', then '9'.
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
  // With a length of 0 the data pointer may be null, and the digest of the empty message is still
  // written.
  EXPECT_EQ(md, CC_MD5(nullptr, 0, md));
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", Hex(md));
}

TEST(CommonDigestTest, IncrementalEqualsOneShotForAnySplit) {
  std::string data(1000, '\0');
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>(i * 31 + 7);
  unsigned char expected[CC_MD5_DIGEST_LENGTH];
  ASSERT_NE(nullptr, CC_MD5(data.data(), data.size(), expected));
  // The splits surround MD5's 64-byte block: 63 stops one byte short, 64 fills a block exactly and
  // 65 carries one byte over. 0 and 1000 make one of the two updates empty.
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
  // Final cleared the context's pointer, so both calls fail on their null check without reaching
  // OpenSSL.
  EXPECT_EQ(0, CC_MD5_Update(&ctx, "x", 1));
  EXPECT_EQ(0, CC_MD5_Final(md, &ctx));
}

}  // namespace

namespace {

TEST(CommonDigestTest, Sha1KnownDigestsAndIncremental) {
  struct Case {
    const char* text;
    const char* hex;
  } const kCases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    unsigned char md[CC_SHA1_DIGEST_LENGTH];
    ASSERT_EQ(md, CC_SHA1(c.text, strlen(c.text), md));
    std::string hex;
    for (unsigned char byte : md) {
      hex += "0123456789abcdef"[byte >> 4];
      hex += "0123456789abcdef"[byte & 15];
    }
    EXPECT_EQ(c.hex, hex);
    CC_SHA1_CTX ctx;
    ASSERT_EQ(1, CC_SHA1_Init(&ctx));
    // For "abc" half is 1, giving updates of "a" and "bc"; for the empty text both updates have
    // length 0.
    const size_t half = strlen(c.text) / 2;
    EXPECT_EQ(1, CC_SHA1_Update(&ctx, c.text, half));
    EXPECT_EQ(1, CC_SHA1_Update(&ctx, c.text + half, strlen(c.text) - half));
    unsigned char incremental[CC_SHA1_DIGEST_LENGTH];
    ASSERT_EQ(1, CC_SHA1_Final(incremental, &ctx));
    EXPECT_EQ(0, memcmp(md, incremental, sizeof(md)));
    EXPECT_EQ(0, CC_SHA1_Update(&ctx, "x", 1));  // finished
  }
}

}  // namespace
