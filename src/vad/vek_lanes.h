// Two doubles or four floats side by side in one 16-byte register (SSE2 on
// x86, NEON on arm64), through the compilers' vector types. Each lane is
// rounded as its scalar would be (the folder compiles without fused
// multiply-adds), so a loop over lanes gives the bits of the scalar loop.
#ifndef SRC_VAD_VEK_LANES_H_
#define SRC_VAD_VEK_LANES_H_

#include <string.h>

typedef double VekPair __attribute__((vector_size(16)));
typedef float VekQuad __attribute__((vector_size(16)));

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

#endif  // SRC_VAD_VEK_LANES_H_
