// Two doubles or four floats side by side in one 16-byte register (SSE2 on
// x86, NEON on arm64), through the compilers' vector types. Each lane is
// rounded as its scalar would be: the compilers fuse multiplies and adds
// (where a folder lets them) alike in both, so a loop over lanes gives the
// bits of the scalar loop.
#ifndef SRC_COMMON_VEK_LANES_H_
#define SRC_COMMON_VEK_LANES_H_

#include <stdint.h>
#include <string.h>

typedef double VekPair __attribute__((vector_size(16)));
typedef float VekQuad __attribute__((vector_size(16)));
typedef int32_t VekQuadInts __attribute__((vector_size(16)));

// Loads and stores at any alignment.
inline VekPair VekLoadPair(const double* p) {
  VekPair v;
  memcpy(&v, p, sizeof(v));
  return v;
}

inline void VekStorePair(double* p, VekPair v) { memcpy(p, &v, sizeof(v)); }

inline VekQuad VekLoadQuad(const float* p) {
  VekQuad v;
  memcpy(&v, p, sizeof(v));
  return v;
}

inline void VekStoreQuad(float* p, VekQuad v) { memcpy(p, &v, sizeof(v)); }

// truncf of each lane, without the library call. (A cast between vector
// types of one size keeps the bits.)
inline VekQuad VekTruncateQuad(VekQuad x) {
  const VekQuadInts bits = (VekQuadInts)x;
  // 2^23 and above hold no fraction; NaN compares false and stays.
  const VekQuadInts fraction = (VekQuad)(bits & INT32_MAX) < VekQuad{} + 8388608.0f;
  const VekQuad whole = __builtin_convertvector(
      __builtin_convertvector((VekQuad)(bits & fraction), VekQuadInts), VekQuad);
  const VekQuadInts sign = bits & INT32_MIN;
  return (VekQuad)((((VekQuadInts)whole | sign) & fraction) | (bits & ~fraction));
}

#endif  // SRC_COMMON_VEK_LANES_H_
