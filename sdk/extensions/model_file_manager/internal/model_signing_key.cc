/*
 * Builds a P-256 public key through OpenSSL and keeps one in a process-wide slot under a mutex.
 * AcquireModelSigningKey() fills the slot on demand and hands out counted references; the test
 * functions replace or empty it.
 */
#include "sdk/extensions/model_file_manager/internal/model_signing_key.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <mutex>

namespace nuvela {
namespace internal {

namespace {

struct KeySlot {
  std::mutex mutex;
  // Guarded by |mutex|; made on first use from the built-in point unless a
  // test put another key there.
  EVP_PKEY* key = nullptr;
};

KeySlot& Slot() {
  // Never deleted, so the slot stays usable while the process shuts down.
  static KeySlot* const slot = new KeySlot;
  return *slot;
}

}  // namespace

EVP_PKEY* MakeP256PublicKey(const uint8_t* point, size_t length) {
  EVP_PKEY* key = nullptr;
  OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  // The chain stops at the first failing step; the cleanup below serves each outcome, since these
  // OpenSSL free functions accept null.
  const bool made =
      builder && context &&
      OSSL_PARAM_BLD_push_utf8_string(builder, OSSL_PKEY_PARAM_GROUP_NAME,
                                      "prime256v1", 0) == 1 &&
      OSSL_PARAM_BLD_push_octet_string(builder, OSSL_PKEY_PARAM_PUB_KEY, point,
                                       length) == 1 &&
      (params = OSSL_PARAM_BLD_to_param(builder)) != nullptr &&
      EVP_PKEY_fromdata_init(context) == 1 &&
      EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  if (!made) {
    EVP_PKEY_free(key);
    key = nullptr;
  }
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(builder);
  EVP_PKEY_CTX_free(context);
  return key;
}

EVP_PKEY* AcquireModelSigningKey() {
  KeySlot& slot = Slot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  if (!slot.key) {
    const ModelSigningPoint& point = BuiltInModelSigningPoint();
    slot.key = MakeP256PublicKey(point.data(), point.size());
    // The slot stays null, so the next call tries again.
    if (!slot.key)
      return nullptr;
  }
  // The slot keeps its own reference, so the caller's EVP_PKEY_free() does not destroy the shared
  // key.
  EVP_PKEY_up_ref(slot.key);
  return slot.key;
}

bool SetModelSigningPointForTesting(const ModelSigningPoint& point) {
  // Made before the slot is touched, so a bad point leaves the current key in place.
  EVP_PKEY* key = MakeP256PublicKey(point.data(), point.size());
  if (!key)
    return false;
  KeySlot& slot = Slot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  EVP_PKEY_free(slot.key);
  slot.key = key;
  return true;
}

void ResetModelSigningPointForTesting() {
  KeySlot& slot = Slot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  EVP_PKEY_free(slot.key);
  slot.key = nullptr;
}

}  // namespace internal
}  // namespace nuvela
