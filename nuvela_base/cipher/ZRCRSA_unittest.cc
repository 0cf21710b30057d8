/*
 * Checks RSA public-key decryption, the lenient base64 reader and the digests. The RSA tests share
 * two 1024-bit keys made once for the suite: the public half of one goes as PEM through
 * DecodePublicKey, StripPublicKeyHeader and DecryptData, while OpenSSL signs with the private half
 * to produce matching cipher text. The base64 and digest tests need no key and call the free
 * functions directly.
 */
#include "nuvela_base/cipher/ZRCRSA.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace nuvela {
namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using ScopedPkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// An RSA key made for the test, with its public half as PEM and helpers
// that encrypt with the private half as the switch-file signer does.
class RsaKeyTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the tests must leave both keys unchanged.
  // pem_ belongs to key_; other_key_ supplies cipher text of the right length that pem_ must not
  // open.
  static void SetUpTestSuite() {
    key_ = EVP_RSA_gen(1024);
    ASSERT_NE(nullptr, key_);
    pem_ = PemOf(key_);
    other_key_ = EVP_RSA_gen(1024);
    ASSERT_NE(nullptr, other_key_);
  }
  static void TearDownTestSuite() {
    EVP_PKEY_free(key_);
    EVP_PKEY_free(other_key_);
  }

  static std::string PemOf(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* text = nullptr;
    // The pointer leads into the BIO's own buffer, which is not null-terminated, so the text is
    // copied by length before BIO_free releases it.
    long n = BIO_get_mem_data(bio, &text);
    std::string pem(text, n);
    BIO_free(bio);
    return pem;
  }

  // One block: |plain| (at most 117 bytes) padded and raised to the private
  // exponent; 128 bytes.
  static std::string PrivateEncrypt(EVP_PKEY* key, const std::string& plain) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    std::string out(EVP_PKEY_get_size(key), '\0');
    size_t n = out.size();
    // No digest is set on the context, so OpenSSL pads the bytes as they are, without a digest
    // header. n goes in as the buffer size and comes back as the bytes written. A null ctx or a
    // failing step stops the chain and gives an empty string.
    bool ok = ctx && EVP_PKEY_sign_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(&out[0]), &n,
                            reinterpret_cast<const unsigned char*>(plain.data()),
                            plain.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok ? out.substr(0, n) : std::string();
  }

  static EVP_PKEY* key_;
  static EVP_PKEY* other_key_;
  static std::string pem_;
};

EVP_PKEY* RsaKeyTest::key_ = nullptr;
EVP_PKEY* RsaKeyTest::other_key_ = nullptr;
std::string RsaKeyTest::pem_;

TEST_F(RsaKeyTest, StripsTheSubjectPublicKeyInfoHeader) {
  std::optional<std::string> der = VoxCore_ZRCRSA::DecodePublicKey(pem_);
  ASSERT_TRUE(der);
  // A 1024-bit key: 162 bytes with one-byte long-form lengths (0x81).
  ASSERT_EQ(162u, der->size());
  std::optional<std::string> bare = VoxCore_ZRCRSA::StripPublicKeyHeader(*der);
  ASSERT_TRUE(bare);
  // The header is 22 bytes: 3 for the outer sequence, 15 for the algorithm and 4 for the bit
  // string's tag, two-byte length and unused-bits byte. 162 - 22 leaves the 140 bytes that start
  // with the key's own sequence tag 0x30.
  EXPECT_EQ(der->substr(22), *bare);
  EXPECT_EQ(140u, bare->size());
  EXPECT_EQ(0x30, static_cast<unsigned char>((*bare)[0]));
}

TEST_F(RsaKeyTest, PemWithoutMarkersIsPlainBase64) {
  std::string body = pem_;
  body.erase(0, body.find('\n') + 1);
  body.erase(body.find("-----END"));
  // Whitespace of every kind is dropped.
  std::string spaced;
  for (size_t i = 0; i < body.size(); ++i) {
    spaced.push_back(body[i]);
    if (i % 10 == 0)
      spaced += " \t\r";
  }
  EXPECT_EQ(VoxCore_ZRCRSA::DecodePublicKey(pem_),
            VoxCore_ZRCRSA::DecodePublicKey(spaced));
}

TEST_F(RsaKeyTest, MalformedHeadersAreRejected) {
  std::string der = *VoxCore_ZRCRSA::DecodePublicKey(pem_);
  // Offsets count from the start of the DER: the algorithm begins at 3, the bit string's tag
  // stands at 3 + 15 = 18, its length at 19 and 20 and the unused-bits byte at 3 + 18 = 21. A
  // prefix of 20 bytes thus ends inside the length.
  struct Case {
    const char* name;
    size_t index;  // byte to change; npos changes nothing
    char value;
    size_t length;  // prefix kept
  } cases[] = {
      {"empty", std::string::npos, 0, 0},
      {"not a sequence", 0, 0x31, der.size()},
      {"only the tag", std::string::npos, 0, 1},
      {"another algorithm", 3 + 8, 0x02, der.size()},
      {"no bit string", 3 + 15, 0x04, der.size()},
      {"unused bits", 3 + 18, 0x01, der.size()},
      {"cut in the algorithm", std::string::npos, 0, 10},
      {"cut before the bit string", std::string::npos, 0, 18},
      {"cut in the bit string length", std::string::npos, 0, 20},
      {"cut before the unused-bits byte", std::string::npos, 0, 21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string input = der.substr(0, c.length);
    if (c.index != std::string::npos)
      input[c.index] = c.value;
    EXPECT_FALSE(VoxCore_ZRCRSA::StripPublicKeyHeader(input));
  }
}

TEST_F(RsaKeyTest, DecryptsBlockByBlock) {
  // A 128-byte block gives up 11 bytes to PKCS #1 v1.5 padding, so 117 is the longest plain text
  // one block holds.
  std::string first(117, 'a');
  std::string second = "{\"timestamp\":1}";
  struct Case {
    const char* name;
    std::string cipher;
    std::string plain;
  } cases[] = {
      {"one block", PrivateEncrypt(key_, second), second},
      {"two blocks",
       PrivateEncrypt(key_, first) + PrivateEncrypt(key_, second),
       first + second},
      {"empty plain text", PrivateEncrypt(key_, ""), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.cipher.empty());
    std::optional<std::string> plain = VoxCore_ZRCRSA::DecryptData(c.cipher, pem_);
    ASSERT_TRUE(plain);
    EXPECT_EQ(c.plain, *plain);
    // For the empty plain text RsaPublicDecrypt answers the same empty string as on failure;
    // DecryptData tells the two apart.
    EXPECT_EQ(c.plain, RsaPublicDecrypt(c.cipher, pem_));
  }
}

TEST_F(RsaKeyTest, ShortLastBlockIsDecryptedFromWhatRemains) {
  // A block whose cipher text starts with a zero byte is the same number
  // without it: search for one.
  std::string cipher;
  std::string plain;
  // Private-key padding has no random part, so each try needs another text to get another block.
  // Roughly one block in 256 starts with zero, which makes 20000 tries ample. The 127 bytes left
  // must go last, since blocks are cut every 128 bytes.
  for (int i = 0; i < 20000 && cipher.empty(); ++i) {
    std::string candidate = "block " + std::to_string(i);
    std::string block = PrivateEncrypt(key_, candidate);
    if (!block.empty() && block[0] == '\0') {
      cipher = block.substr(1);
      plain = candidate;
    }
  }
  ASSERT_FALSE(cipher.empty());
  std::string first(100, 'f');
  EXPECT_EQ(first + plain,
            RsaPublicDecrypt(PrivateEncrypt(key_, first) + cipher, pem_));
}

TEST_F(RsaKeyTest, BadInputGivesNothing) {
  std::string good = PrivateEncrypt(key_, "secret");
  std::string flipped = good;
  flipped[60] ^= 0x40;
  struct Case {
    const char* name;
    std::string data;
    std::string pem;
  } cases[] = {
      {"empty data", "", pem_},
      {"empty key", good, ""},
      {"another key's cipher text", PrivateEncrypt(other_key_, "secret"), pem_},
      {"a flipped bit", flipped, pem_},
      {"a key that is not base64", good, "-----BEGIN PUBLIC KEY-----\n!!\n"
                                         "-----END PUBLIC KEY-----"},
      {"a key of the wrong kind", good, "MIIBIjANBgkqhkiG9w0BAQEFAAOC"},
      {"cipher text longer than a block plus garbage", good + "xyz", pem_},
  };
  // DecryptData must give no value rather than an empty one. In the last case the first 128 bytes
  // are a good block, but the three left over do not decrypt to padded data, and the whole result
  // is dropped.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(VoxCore_ZRCRSA::DecryptData(c.data, c.pem));
    EXPECT_EQ("", RsaPublicDecrypt(c.data, c.pem));
  }
}

TEST(PlatformBase64Test, DecodeSkipsUnknownCharacters) {
  struct Case {
    const char* text;
    const char* bytes;
  } cases[] = {
      {"aGk=", "hi"},        {"aG\nk=", "hi"},   {"a*G k=\r\n", "hi"},
      {"aGVsbG8=", "hello"}, {"aGk", ""},        {"", ""},
      {"!!!!", ""},          {"aG=k", ""},
  };
  // Skipped characters do not count towards the groups of four, but what remains must still be
  // whole: aGk without its padding and aG=k with padding in the middle give nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.bytes, PlatformBase64Decode(c.text));
  }
}

TEST(PlatformBase64Test, EncodeRoundTripsAndRefusesEmptyInput) {
  EXPECT_FALSE(PlatformBase64Encode(""));
  EXPECT_EQ("aGk=", PlatformBase64Encode("hi"));
  std::string bytes;
  for (int i = 0; i < 256; ++i)
    bytes.push_back(static_cast<char>(i));
  // Lengths 1 to 7 meet each remainder of 3, hence two, one and no padding characters. The first
  // byte is zero, so a conversion that stopped at a null byte would fail here.
  for (size_t n = 1; n < 8; ++n) {
    SCOPED_TRACE(n);
    std::optional<std::string> text = PlatformBase64Encode(bytes.substr(0, n));
    ASSERT_TRUE(text);
    EXPECT_EQ(std::string::npos, text->find('\n'));
    EXPECT_EQ(bytes.substr(0, n), PlatformBase64Decode(*text));
  }
  EXPECT_EQ(bytes, PlatformBase64Decode(*PlatformBase64Encode(bytes)));
}

std::string Hex(const unsigned char* bytes, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < n; ++i) {
    hex.push_back(kDigits[bytes[i] >> 4]);
    hex.push_back(kDigits[bytes[i] & 15]);
  }
  return hex;
}

TEST(DigestTest, KnownDigestsInAnySplit) {
  const std::string abc = "abc";
  // Splits 0 and 3 make one of the two updates empty, which must succeed and leave the digest
  // unchanged.
  for (size_t split = 0; split <= abc.size(); ++split) {
    SCOPED_TRACE(split);
    auto md5 = std::make_unique<DigestContext>();
    unsigned char digest[kSha1DigestLength];
    ASSERT_EQ(1, Md5Init(md5.get()));
    ASSERT_EQ(1, Md5Update(md5.get(), abc.data(), split));
    ASSERT_EQ(1, Md5Update(md5.get(), abc.data() + split, abc.size() - split));
    ASSERT_EQ(1, Md5Final(md5.get(), digest));
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72",
              Hex(digest, kMd5DigestLength));
    auto sha1 = std::make_unique<DigestContext>();
    ASSERT_EQ(1, Sha1Init(sha1.get()));
    ASSERT_EQ(1, Sha1Update(sha1.get(), abc.data(), split));
    ASSERT_EQ(1, Sha1Update(sha1.get(), abc.data() + split, abc.size() - split));
    ASSERT_EQ(1, Sha1Final(sha1.get(), digest));
    EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d",
              Hex(digest, kSha1DigestLength));
  }
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", Md5LowerHex(""));
}

TEST(DigestTest, FinalWithoutInitFailsAndAnUnfinishedContextIsFreed) {
  DigestContext never_started;
  unsigned char digest[kSha1DigestLength];
  EXPECT_EQ(0, Md5Final(&never_started, digest));
  EXPECT_EQ(0, Sha1Update(&never_started, "a", 1));
  DigestContext unfinished;
  ASSERT_EQ(1, Sha1Init(&unfinished));
  ASSERT_EQ(1, Sha1Update(&unfinished, "a", 1));
  // Destroyed without Final: the leak checker of the sanitizer run watches.
}

}  // namespace
}  // namespace nuvela
