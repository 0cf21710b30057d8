// Cipher helpers of the base layer: RSA public-key decryption of data that
// was encrypted with the matching private key (PKCS #1 v1.5), base64 with
// the platform's lenient reader, and MD5 / SHA-1 digests.
//
//   std::string plain = RsaPublicDecrypt(cipher_bytes, kSwitchFileKeyPem);
//   // empty: bad key, bad padding or bad length (an error line says which)
//   std::string bytes = PlatformBase64Decode("aGk=\n");       // "hi"
//   std::optional<std::string> text = PlatformBase64Encode("hi");  // "aGk="
//
//   DigestContext* md5 = new DigestContext;
//   Md5Init(md5);  Md5Update(md5, "abc", 3);
//   unsigned char digest[16];  Md5Final(md5, digest);  delete md5;
//
// Everything here is stateless and may be called from any thread; a digest
// context belongs to one thread at a time. Byte strings are std::string.
//
// The key is parsed in memory by the TLS library; nothing is stored in a
// key store, so concurrent callers never share an item.
#ifndef NUVELA_BASE_CIPHER_ZRCRSA_H_
#define NUVELA_BASE_CIPHER_ZRCRSA_H_

#include <stddef.h>

#include <optional>
#include <string>

#include "platform/common_crypto/common_digest.h"


namespace nuvela {

// The RSA operations, as class functions over byte strings. No state.
class VoxCore_ZRCRSA {
 public:
  VoxCore_ZRCRSA() = delete;

  // The DER bytes of a PEM public key: the text between the PEM marker
  // lines when both are present (else the whole text), without carriage
  // returns, line feeds, tabs and blanks, base64-decoded with unknown
  // characters ignored. No value when decoding fails or gives nothing.
  static std::optional<std::string> DecodePublicKey(const std::string& pem);

  // The bare RSA public key (PKCS #1 RSAPublicKey) inside DER
  // SubjectPublicKeyInfo bytes of an rsaEncryption key; no value (and error
  // lines) when the header does not match.
  static std::optional<std::string> StripPublicKeyHeader(
      const std::string& der);

  // Decrypts |data|, block by block of the key's size (a shorter last block
  // as it is), each block checked for and stripped of its PKCS #1 v1.5
  // padding. No value with an error line when either input is empty, the
  // key is unusable or a block does not decrypt to padded data.
  static std::optional<std::string> DecryptData(const std::string& data,
                                                const std::string& pem);
};

// DecryptData, empty on failure.
std::string RsaPublicDecrypt(const std::string& data, const std::string& pem);

// Base64 text to bytes; characters outside the base64 alphabet are skipped.
// Empty when the rest is not whole padded base64.
std::string PlatformBase64Decode(const std::string& text);

// Bytes to base64 text without line breaks; no value for empty input.
std::optional<std::string> PlatformBase64Encode(const std::string& bytes);

// A digest in progress. Init starts it, Final ends it and releases what it
// holds; the destructor releases a computation that was never finished.
struct DigestContext {
  DigestContext() = default;
  DigestContext(const DigestContext&) = delete;
  DigestContext& operator=(const DigestContext&) = delete;
  ~DigestContext();
  // One of them is started at a time.
  CC_MD5_CTX md5 = {};
  CC_SHA1_CTX sha1 = {};
  bool md5_started = false;
  bool sha1_started = false;
};

constexpr size_t kMd5DigestLength = 16;
constexpr size_t kSha1DigestLength = 20;

// 1 on success, 0 on failure.
int Md5Init(DigestContext* context);
int Md5Update(DigestContext* context, const void* data, size_t length);
// Writes kMd5DigestLength bytes to |out|. 1 on success.
int Md5Final(DigestContext* context, unsigned char* out);
int Sha1Init(DigestContext* context);
int Sha1Update(DigestContext* context, const void* data, size_t length);
// Writes kSha1DigestLength bytes to |out|. 1 on success.
int Sha1Final(DigestContext* context, unsigned char* out);

// The MD5 of |bytes| as 32 lower-case hexadecimal digits.
std::string Md5LowerHex(const std::string& bytes);

}  // namespace nuvela

#endif  // NUVELA_BASE_CIPHER_ZRCRSA_H_
