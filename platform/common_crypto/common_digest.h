// MD5 of CommonCrypto: incremental (init, update, final) and one-shot.
//
//   unsigned char md[CC_MD5_DIGEST_LENGTH];
//   CC_MD5_CTX ctx;
//   CC_MD5_Init(&ctx);
//   CC_MD5_Update(&ctx, "ab", 2);
//   CC_MD5_Update(&ctx, "c", 1);
//   CC_MD5_Final(md, &ctx);     // md = 90 01 50 98 ... 7f 72, MD5("abc")
//   CC_MD5("abc", 3, md);       // the same in one call
//
// Each context belongs to one thread at a time; distinct contexts may be used
// on any threads, and no call takes a lock.
//
// How the stand-in differs from CommonCrypto. Apple's context is plain memory
// that may simply be dropped; here it holds an OpenSSL digest object that
// CC_*_Init creates and CC_*_Final frees, so every successful
// Init must be paired with a Final. Init can fail (0) when OpenSSL cannot
// make the object, where Apple's always returns 1.
#ifndef PLATFORM_COMMON_CRYPTO_COMMON_DIGEST_H_
#define PLATFORM_COMMON_CRYPTO_COMMON_DIGEST_H_

#include <stdint.h>

#define CC_MD5_DIGEST_LENGTH 16
#define CC_SHA1_DIGEST_LENGTH 20

#ifdef __cplusplus
extern "C" {
#endif

// Lengths of data handed to the digest functions, in bytes.
typedef uint32_t CC_LONG;

// An MD5 computation in progress.
typedef struct CC_MD5state_st {
  void* impl;
} CC_MD5_CTX;

// Starts a computation. 1 on success, 0 on failure (the context then holds
// nothing and must not be used).
int CC_MD5_Init(CC_MD5_CTX* c);
// Adds |len| bytes at |data|. 1 on success.
int CC_MD5_Update(CC_MD5_CTX* c, const void* data, CC_LONG len);
// Writes the 16-byte digest to |md| and ends the computation. 1 on success.
int CC_MD5_Final(unsigned char* md, CC_MD5_CTX* c);
// The digest of |len| bytes at |data| into |md|; returns |md|, or null on
// failure.
unsigned char* CC_MD5(const void* data, CC_LONG len, unsigned char* md);

// A SHA-1 computation in progress; the calls behave as their MD5 twins and
// write CC_SHA1_DIGEST_LENGTH bytes.
typedef struct CC_SHA1state_st {
  void* impl;
} CC_SHA1_CTX;

int CC_SHA1_Init(CC_SHA1_CTX* c);
int CC_SHA1_Update(CC_SHA1_CTX* c, const void* data, CC_LONG len);
int CC_SHA1_Final(unsigned char* md, CC_SHA1_CTX* c);
unsigned char* CC_SHA1(const void* data, CC_LONG len, unsigned char* md);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // PLATFORM_COMMON_CRYPTO_COMMON_DIGEST_H_
