/*
 * Builds a cipher key and nonce for an index from a 24-byte seed in the table. GetResourceKey()
 * checks the index, then calls Derive() twice with different label bytes; each call unmasks the
 * seed, appends the label and takes the SHA-256. The key is one whole digest and the nonce the
 * first 12 bytes of the other.
 */
#include "sdk/voxcore/tts/offline/internal/resources/resource_key.h"

#include <openssl/sha.h>

#include <string.h>

namespace voxcore {
namespace offline {

namespace {

// Seeds, stored masked so the binary holds no key material in the clear.
constexpr uint8_t kMask = 0x5A;
constexpr uint8_t kSeeds[kResourceKeyCount][24] = {
    {0x1b, 0x33, 0x6e, 0x0f, 0x29, 0x2d, 0x35, 0x3e, 0x61, 0x7c, 0x4b, 0x0a,
     0x3f, 0x12, 0x75, 0x39, 0x2c, 0x6a, 0x19, 0x57, 0x03, 0x46, 0x2e, 0x68},
    {0x37, 0x14, 0x2a, 0x63, 0x0c, 0x72, 0x1f, 0x48, 0x25, 0x3b, 0x51, 0x06,
     0x6d, 0x22, 0x1a, 0x4e, 0x79, 0x10, 0x33, 0x5c, 0x2b, 0x67, 0x09, 0x41},
    {0x4c, 0x08, 0x71, 0x26, 0x5f, 0x13, 0x3a, 0x6b, 0x02, 0x58, 0x2f, 0x7d,
     0x15, 0x44, 0x36, 0x0e, 0x62, 0x1d, 0x4a, 0x27, 0x70, 0x0b, 0x59, 0x34},
};

void Derive(int index, char label, uint8_t digest[SHA256_DIGEST_LENGTH]) {
  uint8_t material[sizeof(kSeeds[0]) + 1];
  for (size_t i = 0; i < sizeof(kSeeds[0]); ++i)
    material[i] = kSeeds[index][i] ^ kMask;
  material[sizeof(kSeeds[0])] = static_cast<uint8_t>(label);
  SHA256(material, sizeof(material), digest);
  memset(material, 0, sizeof(material));
}

}  // namespace

bool GetResourceKey(int index, ResourceKey* key) {
  // The range check must come first, because index goes straight into kSeeds.
  if (!key || index < 0 || index >= kResourceKeyCount)
    return false;
  uint8_t digest[SHA256_DIGEST_LENGTH];
  // The labels give key and nonce separate digests of one seed.
  Derive(index, 'k', digest);
  memcpy(key->key.data(), digest, key->key.size());
  Derive(index, 'n', digest);
  memcpy(key->nonce.data(), digest, key->nonce.size());
  memset(digest, 0, sizeof(digest));
  return true;
}

}  // namespace offline
}  // namespace voxcore
