// Test helpers of the element-wise layers: seeded tensors of any rank,
// element access by coordinates, packing and bfloat16 round trips through
// the runtime's own helpers, ulp distances and a refusing allocator.
//
//   Tensor t = elementwise_testing::Random(3, 5, 3, 1, 8, -2.f, 2.f, 7);
//   Tensor p = elementwise_testing::Packed(t, 4);   // c 2, elempack 4
//   float v = elementwise_testing::At(elementwise_testing::Unpacked(p), 1, 2, 0, 5);
#ifndef QVEX_LAYER_ELEMENTWISE_TESTING_H_
#define QVEX_LAYER_ELEMENTWISE_TESTING_H_

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <random>

#include "qvex/allocator.h"
#include "qvex/option.h"
#include "qvex/tensor.h"
#include "qvex/tensor_helpers.h"

namespace qvex {
namespace elementwise_testing {

inline Tensor Empty(int dims, int w, int h, int d, int c) {
  Tensor t;
  t.create_nd_packed(dims, w, h, d, c, 4u, 1, nullptr);
  return t;
}

// Values uniform in [lo, hi]; channel padding holds a marker (-777).
inline Tensor Random(int dims, int w, int h, int d, int c, float lo, float hi,
                     uint32_t seed) {
  Tensor t = Empty(dims, w, h, d, c);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  const size_t n = static_cast<size_t>(t.w) * t.h * t.d;
  for (int q = 0; q < t.c; q++)
    for (size_t i = 0; i < t.cstep; i++)
      t.channel_ptr<float>(q)[i] = i < n ? dist(rng) : -777.f;
  return t;
}

// Integer values in [lo, hi] (exact in every storage).
inline Tensor RandomIntegers(int dims, int w, int h, int d, int c, int lo,
                             int hi, uint32_t seed) {
  Tensor t = Random(dims, w, h, d, c, 0.f, 1.f, seed);
  std::mt19937 rng(seed);
  const size_t n = static_cast<size_t>(t.w) * t.h * t.d;
  for (int q = 0; q < t.c; q++)
    for (size_t i = 0; i < n; i++)
      t.channel_ptr<float>(q)[i] =
          static_cast<float>(lo + static_cast<int>(rng() % (hi - lo + 1)));
  return t;
}

inline float& At(const Tensor& t, int x, int y, int z, int q) {
  return t.channel_ptr<float>(q)[(static_cast<size_t>(z) * t.h + y) * t.w + x];
}

inline Tensor Packed(const Tensor& t, int pack) {
  Tensor p;
  Option opt;
  convert_packing(t, p, pack, opt);
  return p;
}

inline Tensor Unpacked(const Tensor& t) { return Packed(t, 1); }

inline Tensor ToBf16(const Tensor& t) {
  Tensor b;
  cast_float32_to_bfloat16(t, b, Option());
  return b;
}

inline Tensor FromBf16(const Tensor& t) {
  Tensor f;
  cast_bfloat16_to_float32(t, f, Option());
  return f;
}

inline float Bf16Truncate(float v) {
  uint32_t u;
  memcpy(&u, &v, 4);
  u &= 0xffff0000u;
  memcpy(&v, &u, 4);
  return v;
}

inline uint32_t Bits(float v) {
  uint32_t u;
  memcpy(&u, &v, 4);
  return u;
}

// Distance in units in the last place between two finite floats of any
// signs (0 for equal values, +0 and -0 included).
inline int64_t UlpDistance(float a, float b) {
  auto key = [](float v) {
    const int32_t i = static_cast<int32_t>(Bits(v));
    return i < 0 ? static_cast<int64_t>(INT32_MIN) - i : static_cast<int64_t>(i);
  };
  return a == b ? 0 : llabs(key(a) - key(b));
}

// Bit equality, with every NaN equal to every NaN.
inline bool SameFloat(float a, float b) {
  return (isnan(a) && isnan(b)) || Bits(a) == Bits(b);
}

// Refuses every allocation.
class FailingAllocator : public Allocator {
 public:
  void* fast_malloc(size_t) override { return nullptr; }
  void fast_free(void*) override {}
};

}  // namespace elementwise_testing
}  // namespace qvex

#endif  // QVEX_LAYER_ELEMENTWISE_TESTING_H_
