// The public key that model packages are signed with: a NIST P-256 point
// compiled into the SDK (the build option NUVELA_MODEL_SIGNING_POINT names
// another), and the OpenSSL key made from it once, on first use.
//
//   EVP_PKEY* key = internal::AcquireModelSigningKey();  // a new reference
//   if (key) { ...EVP_PKEY_verify...; EVP_PKEY_free(key); }
//
// Threading: any thread. The key is shared read-only; a test that swaps the
// point must do so while no verification runs.
#ifndef SDK_EXTENSIONS_MODEL_FILE_MANAGER_INTERNAL_MODEL_SIGNING_KEY_H_
#define SDK_EXTENSIONS_MODEL_FILE_MANAGER_INTERNAL_MODEL_SIGNING_KEY_H_

#include <stddef.h>
#include <stdint.h>

#include <array>

typedef struct evp_pkey_st EVP_PKEY;

namespace nuvela {

// Uncompressed point: 0x04, then X and Y, 32 bytes each, big-endian.
constexpr size_t kModelSigningPointLength = 65;
using ModelSigningPoint = std::array<uint8_t, kModelSigningPointLength>;

// The point compiled into this build.
const ModelSigningPoint& BuiltInModelSigningPoint();

namespace internal {

// The key of the current point, as a reference the caller frees with
// EVP_PKEY_free; null when OpenSSL cannot make it.
EVP_PKEY* AcquireModelSigningKey();

// EC public key of |point| on P-256; null when it is not a point of the
// curve.
EVP_PKEY* MakeP256PublicKey(const uint8_t* point, size_t length);

// Tests only: verifications use |point| until reset. False, with nothing
// changed, when |point| is not on the curve.
bool SetModelSigningPointForTesting(const ModelSigningPoint& point);
// Back to the built-in point.
void ResetModelSigningPointForTesting();

}  // namespace internal
}  // namespace nuvela

#endif  // SDK_EXTENSIONS_MODEL_FILE_MANAGER_INTERNAL_MODEL_SIGNING_KEY_H_
