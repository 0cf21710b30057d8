#include "platform/common_crypto/common_digest.h"

#include <openssl/evp.h>

extern "C" {

int CC_MD5_Init(CC_MD5_CTX* c) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    c->impl = nullptr;
    return 0;
  }
  c->impl = ctx;
  return 1;
}

int CC_MD5_Update(CC_MD5_CTX* c, const void* data, CC_LONG len) {
  if (!c->impl)
    return 0;
  return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(c->impl), data, len) == 1;
}

int CC_MD5_Final(unsigned char* md, CC_MD5_CTX* c) {
  EVP_MD_CTX* ctx = static_cast<EVP_MD_CTX*>(c->impl);
  if (!ctx)
    return 0;
  int ok = EVP_DigestFinal_ex(ctx, md, nullptr) == 1;
  EVP_MD_CTX_free(ctx);
  c->impl = nullptr;
  return ok;
}

unsigned char* CC_MD5(const void* data, CC_LONG len, unsigned char* md) {
  CC_MD5_CTX c;
  if (!CC_MD5_Init(&c))
    return nullptr;
  int ok = CC_MD5_Update(&c, data, len);
  // Final always runs so the context is released.
  ok = CC_MD5_Final(md, &c) && ok;
  return ok ? md : nullptr;
}

}  // extern "C"
