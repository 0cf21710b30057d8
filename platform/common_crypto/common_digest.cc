/*
 * Computes MD5 and SHA-1, in steps or in one call, over OpenSSL's EVP digests. The two algorithms
 * differ only in the EVP_MD handed to Init or OneShot; after that the object behind the context's
 * pointer carries the whole state. Final frees that object and clears the pointer, which is why a
 * successful Init must be followed by one Final.
 */
#include "platform/common_crypto/common_digest.h"

#include <openssl/evp.h>

namespace {

// Both digests keep an OpenSSL digest object in the context's |impl|.
int Init(void** impl, const EVP_MD* md) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
    // EVP_MD_CTX_free accepts null, so one branch serves both a failed allocation and a failed
    // digest setup.
    EVP_MD_CTX_free(ctx);
    *impl = nullptr;
    return 0;
  }
  *impl = ctx;
  return 1;
}

int Update(void* impl, const void* data, CC_LONG len) {
  if (!impl)
    return 0;
  return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(impl), data, len) == 1;
}

int Final(unsigned char* md, void** impl) {
  EVP_MD_CTX* ctx = static_cast<EVP_MD_CTX*>(*impl);
  if (!ctx)
    return 0;
  int ok = EVP_DigestFinal_ex(ctx, md, nullptr) == 1;
  // Freed even when finalizing failed; with the pointer cleared, a later Update or Final returns 0
  // instead of touching freed memory.
  EVP_MD_CTX_free(ctx);
  *impl = nullptr;
  return ok;
}

unsigned char* OneShot(const EVP_MD* type,
                       const void* data,
                       CC_LONG len,
                       unsigned char* md) {
  void* impl = nullptr;
  if (!Init(&impl, type))
    return nullptr;
  int ok = Update(impl, data, len);
  // Final always runs so the context is released.
  ok = Final(md, &impl) && ok;
  return ok ? md : nullptr;
}

}  // namespace

extern "C" {

int CC_MD5_Init(CC_MD5_CTX* c) {
  return Init(&c->impl, EVP_md5());
}

int CC_MD5_Update(CC_MD5_CTX* c, const void* data, CC_LONG len) {
  return Update(c->impl, data, len);
}

int CC_MD5_Final(unsigned char* md, CC_MD5_CTX* c) {
  return Final(md, &c->impl);
}

unsigned char* CC_MD5(const void* data, CC_LONG len, unsigned char* md) {
  return OneShot(EVP_md5(), data, len, md);
}

int CC_SHA1_Init(CC_SHA1_CTX* c) {
  return Init(&c->impl, EVP_sha1());
}

int CC_SHA1_Update(CC_SHA1_CTX* c, const void* data, CC_LONG len) {
  return Update(c->impl, data, len);
}

int CC_SHA1_Final(unsigned char* md, CC_SHA1_CTX* c) {
  return Final(md, &c->impl);
}

unsigned char* CC_SHA1(const void* data, CC_LONG len, unsigned char* md) {
  return OneShot(EVP_sha1(), data, len, md);
}

}  // extern "C"
