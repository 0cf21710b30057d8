/*
 * Recovers data from RSA blocks made with a private key, using the matching public key, and offers
 * base64 and digest helpers. A PEM text is decoded to DER, stripped down to the bare RSA key and
 * parsed by OpenSSL; the data is then processed one modulus-sized block at a time. The digest
 * functions share a DigestContext and must run as init, updates, final, with a flag per algorithm
 * guarding that order. Failures come back as an empty optional, an empty string or 0, depending on
 * the function.
 */
#include "nuvela_base/cipher/ZRCRSA.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "base/base64.h"
#include "base/logging.h"

namespace nuvela {
namespace {

const char kPemBegin[] = "-----BEGIN PUBLIC KEY-----";
const char kPemEnd[] = "-----END PUBLIC KEY-----";

// The algorithm identifier of rsaEncryption with NULL parameters.
const unsigned char kRsaAlgorithmId[15] = {0x30, 0x0D, 0x06, 0x09, 0x2A,
                                           0x86, 0x48, 0x86, 0xF7, 0x0D,
                                           0x01, 0x01, 0x01, 0x05, 0x00};

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
}

void LogBadIndex(size_t index) {
  LOG(ERROR) << "stripPublicKeyHeader failed, c_key error, idx:" << index;
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};

// The key of |pem|; logs and gives null when it cannot be made.
std::unique_ptr<EVP_PKEY, PkeyDeleter> KeyFromPem(const std::string& pem) {
  std::optional<std::string> der = VoxCore_ZRCRSA::DecodePublicKey(pem);
  std::optional<std::string> bare;
  if (der)
    bare = VoxCore_ZRCRSA::StripPublicKeyHeader(*der);
  if (!bare) {
    LOG(ERROR) << "addPublicKey failed, empty data";
    return nullptr;
  }
  // d2i_PublicKey expects the bare key, without the algorithm wrapper, hence the stripping above.
  // It advances the pointer it is given, so it gets a copy of the address.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bare->data());
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(
      d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(bare->size())));
  return key;
}


}  // namespace

std::optional<std::string> VoxCore_ZRCRSA::DecodePublicKey(
    const std::string& pem) {
  std::string text = pem;
  size_t begin = text.find(kPemBegin);
  size_t end = text.find(kPemEnd);
  // Unless both markers are found, the whole text is taken as base64, so a bare key body works
  // too.
  if (begin != std::string::npos && end != std::string::npos) {
    begin += sizeof(kPemBegin) - 1;
    // An end marker that precedes the body leaves an empty text, which ends as no key.
    text = end > begin ? text.substr(begin, end - begin) : std::string();
  }
  std::string compact;
  for (char c : text) {
    if (c != '\r' && c != '\n' && c != '\t' && c != ' ')
      compact.push_back(c);
  }
  std::string der = PlatformBase64Decode(compact);
  if (der.empty())
    return std::nullopt;
  return der;
}

// Walks the DER wrapper: outer sequence, algorithm identifier, bit string tag and length, then a
// zero byte for the unused bits; what follows is the key. For a 2048-bit key starting 30 82 01 22,
// the identifier begins at 4, the bit string at 19 and the zero byte is at 23, so the result
// starts at 24.
std::optional<std::string> VoxCore_ZRCRSA::StripPublicKeyHeader(
    const std::string& der) {
  if (der.empty()) {
    LOG(ERROR) << "stripPublicKeyHeader failed, empty d_key.";
    return std::nullopt;
  }
  const auto* b = reinterpret_cast<const unsigned char*>(der.data());
  const size_t size = der.size();
  if (b[0] != 0x30) {
    LOG(ERROR) << "stripPublicKeyHeader failed, d_key.len is 0.";
    LogBadIndex(1);
    return std::nullopt;
  }
  if (size < 2) {
    LogBadIndex(1);
    return std::nullopt;
  }
  // Up to 0x80 the length takes this one byte. Above it, the low bits tell how many length bytes
  // follow: 0x82 gives 2 + 2 = 4. The sum can point past the data, so the next check compares it
  // with the size first.
  size_t idx = b[1] <= 0x80 ? 2 : b[1] - 0x80 + 2;
  if (idx + sizeof(kRsaAlgorithmId) > size ||
      memcmp(b + idx, kRsaAlgorithmId, sizeof(kRsaAlgorithmId)) != 0) {
    LogBadIndex(idx);
    return std::nullopt;
  }
  idx += sizeof(kRsaAlgorithmId);
  if (idx >= size || b[idx] != 0x03) {
    LogBadIndex(idx + 1);
    return std::nullopt;
  }
  if (idx + 1 >= size) {
    LogBadIndex(idx + 2);
    return std::nullopt;
  }
  size_t length_byte = b[idx + 1];
  size_t p = length_byte <= 0x80 ? idx + 2 : idx + 2 + (length_byte - 0x80);
  if (p >= size || b[p] != 0) {
    LogBadIndex(p + 1);
    return std::nullopt;
  }
  // p is below the size, so p + 1 is at most the size and substr cannot throw; at the limit it
  // gives an empty string.
  return der.substr(p + 1);
}

std::optional<std::string> VoxCore_ZRCRSA::DecryptData(const std::string& data,
                                                       const std::string& pem) {
  if (data.empty() || pem.empty()) {
    LOG(ERROR) << "decryptData failed, empty data or pubKey.";
    return std::nullopt;
  }
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key = KeyFromPem(pem);
  if (!key) {
    LOG(ERROR) << "decryptData failed, empty keyRef.";
    return std::nullopt;
  }
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(
      EVP_PKEY_CTX_new(key.get(), nullptr));
  // Verify-recover is the public-key operation that returns the signed content itself. No digest
  // is set, so the recovered bytes come back as they are.
  if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    LOG(ERROR) << "decryptData failed, empty keyRef.";
    return std::nullopt;
  }
  // The modulus size in bytes: 256 for a 2048-bit key, so 512 bytes of data take two rounds.
  const size_t block = static_cast<size_t>(EVP_PKEY_get_size(key.get()));
  std::vector<unsigned char> out(block);
  std::string result;
  for (size_t offset = 0; offset < data.size(); offset += block) {
    size_t n = std::min(block, data.size() - offset);
    // Reset in each round, because the call takes the room available here and replaces it with the
    // number of bytes recovered.
    size_t out_length = out.size();
    // Checks the block's padding (type 1, at least eight 0xFF bytes, a zero
    // separator) and strips it; anything else fails the whole decryption.
    if (EVP_PKEY_verify_recover(
            ctx.get(), out.data(), &out_length,
            reinterpret_cast<const unsigned char*>(data.data()) + offset,
            n) != 1) {
      LOG(ERROR) << "SecKeyEncrypt failed, error:" << -1;
      return std::nullopt;
    }
    result.append(reinterpret_cast<const char*>(out.data()), out_length);
  }
  return result;
}

std::string RsaPublicDecrypt(const std::string& data, const std::string& pem) {
  std::optional<std::string> result = VoxCore_ZRCRSA::DecryptData(data, pem);
  // Failure and an empty plaintext look alike here; DecryptData keeps them apart.
  return result ? std::move(*result) : std::string();
}

std::string PlatformBase64Decode(const std::string& text) {
  std::string filtered;
  filtered.reserve(text.size());
  // Characters outside the standard alphabet are dropped, not refused: "QUJD\n" decodes to "ABC".
  // The URL variants '-' and '_' are dropped as well, not translated.
  for (char c : text) {
    if (IsBase64Char(c))
      filtered.push_back(c);
  }
  std::string decoded;
  if (!base::Base64Decode(filtered, &decoded))
    return std::string();
  return decoded;
}

std::optional<std::string> PlatformBase64Encode(const std::string& bytes) {
  if (bytes.empty())
    return std::nullopt;
  // Four characters per started group of three bytes, plus one for the zero EVP_EncodeBlock
  // appends. Four bytes need 4 * 2 + 1 = 9; the call returns 8 and the resize cuts the zero off.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[0]),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  if (n <= 0)
    return std::nullopt;
  text.resize(n);
  return text;
}

DigestContext::~DigestContext() {
  // A computation never finished still holds what Init made.
  unsigned char scratch[CC_SHA1_DIGEST_LENGTH];
  // The scratch buffer has SHA-1's 20 bytes, which also covers MD5's 16.
  if (md5_started)
    CC_MD5_Final(scratch, &md5);
  if (sha1_started)
    CC_SHA1_Final(scratch, &sha1);
}

int Md5Init(DigestContext* context) {
  // A second init before the final gives 0 and leaves the running computation alone. MD5 and SHA-1
  // have separate flags, so one context can run both.
  if (!context || context->md5_started)
    return 0;
  context->md5_started = CC_MD5_Init(&context->md5) == 1;
  return context->md5_started;
}
int Md5Update(DigestContext* context, const void* data, size_t length) {
  // CC_LONG has 32 bits and the cast would cut a longer length; larger data has to be passed in
  // several updates.
  if (!context || !context->md5_started || length > UINT32_MAX)
    return 0;
  return CC_MD5_Update(&context->md5, data, static_cast<CC_LONG>(length));
}
int Md5Final(DigestContext* context, unsigned char* out) {
  if (!context || !context->md5_started)
    return 0;
  // Cleared before finishing, so the destructor does not finish it again and the context can be
  // initialised anew. The output needs room for 16 bytes.
  context->md5_started = false;
  return CC_MD5_Final(out, &context->md5);
}
int Sha1Init(DigestContext* context) {
  if (!context || context->sha1_started)
    return 0;
  context->sha1_started = CC_SHA1_Init(&context->sha1) == 1;
  return context->sha1_started;
}
int Sha1Update(DigestContext* context, const void* data, size_t length) {
  if (!context || !context->sha1_started || length > UINT32_MAX)
    return 0;
  return CC_SHA1_Update(&context->sha1, data, static_cast<CC_LONG>(length));
}
int Sha1Final(DigestContext* context, unsigned char* out) {
  // Same order rule as for MD5, with 20 bytes of output.
  if (!context || !context->sha1_started)
    return 0;
  context->sha1_started = false;
  return CC_SHA1_Final(out, &context->sha1);
}

std::string Md5LowerHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  DigestContext context;
  unsigned char digest[kMd5DigestLength];
  // Stops at the first step that fails; the context's destructor then finishes what was started.
  // Empty input still gives 32 digits, so an empty return means failure.
  if (!Md5Init(&context) || !Md5Update(&context, bytes.data(), bytes.size()) ||
      !Md5Final(&context, digest)) {
    return std::string();
  }
  std::string hex;
  for (unsigned char byte : digest) {
    // High half first: 0x4F becomes "4f".
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 15]);
  }
  return hex;
}

}  // namespace nuvela
