// What the convolution kernel tests share: tensors over exactly sized
// buffers (AddressSanitizer sees any read past the data), a processor
// profile for the tile choosers, a half-precision rounding written from the
// IEEE rules, and seeded values.
//
//   ExactTensor in(3, 10, 8, 2, 4, 4);  // 10 x 8, 2 packed channels of 4 lanes
//   float* p = in.t.channel_ptr<float>(1);
//
// Header-only; test threads only.
#ifndef QVEX_LAYER_ARM_CONV_KERNELS_TESTING_H_
#define QVEX_LAYER_ARM_CONV_KERNELS_TESTING_H_

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <random>
#include <vector>

#include "platform/sys/sysctl_testing.h"
#include "qvex/cpu_testing.h"
#include "qvex/tensor.h"

namespace qvex {
namespace testing {

// A tensor whose buffer ends with its last value: channel steps as the
// runtime aligns them, but nothing after the last channel's w x h x d.
struct ExactTensor {
  ExactTensor(int dims, int w, int h, int c, size_t elemsize, int elempack,
              int d = 1) {
    t = Tensor::create_external(nullptr, dims, w, h, d, c, elemsize, elempack);
    const size_t last = static_cast<size_t>(t.w) * t.h * t.d;
    const size_t bytes = (t.cstep * (t.c - 1) + last) * elemsize;
    buffer.reset(new unsigned char[bytes > 0 ? bytes : 1]);
    memset(buffer.get(), 0, bytes);
    t.data = buffer.get();
  }
  Tensor t;
  std::unique_ptr<unsigned char[]> buffer;
};

// A flat buffer of exactly |n| values seen as a 1-D tensor (w = |n|) or as
// a 2-D one of |w| x |h| (only w and the data pointer are read).
template <typename E>
struct ExactBuffer {
  explicit ExactBuffer(size_t n, int w = 0, int h = 1)
      : values(new E[n > 0 ? n : 1]()), size(n) {
    t = Tensor::create_external(values.get(), w ? 2 : 1,
                                w ? w : static_cast<int>(n), h, 1, 1,
                                sizeof(E), 1);
  }
  E* data() { return values.get(); }
  std::unique_ptr<E[]> values;
  size_t size;
  Tensor t;
};

// The processor reports |l2| bytes of level-2 cache per core and |cores|
// cores for the life of the object, then its own values again.
class CpuProfile {
 public:
  CpuProfile(int l2, int cores)
      : l2_("hw.perflevel0.l2cachesize", l2),
        sharing_("hw.perflevel0.cpusperl2", 1),
        ncpu_("hw.ncpu", cores),
        physical_("hw.physicalcpu_max", cores),
        levels_("hw.nperflevels", 1) {
    redetect_cpu_for_testing();
  }

 private:
  struct Redetect {
    ~Redetect() { redetect_cpu_for_testing(); }
  };
  // Destroyed after the overrides: detection then sees the real values.
  Redetect redetect_;
  ScopedSysctlOverride l2_, sharing_, ncpu_, physical_, levels_;
};

// To the nearest half, ties to even (IEEE 754), in double arithmetic: a
// reference that shares no code with the kernels. Doubles round once.
inline uint16_t HalfNearest(double f) {
  const uint16_t sign = signbit(f) ? 0x8000u : 0;
  if (isnan(f))
    return sign | 0x7e00u;
  const double a = fabs(f);
  if (a >= 65520.0)
    return sign | 0x7c00u;
  if (a < ldexp(1.0, -14)) {
    const double q = nearbyint(a * ldexp(1.0, 24));  // may reach 0x400: normal
    return sign | static_cast<uint16_t>(q);
  }
  int e;
  const double m = frexp(a, &e);  // a = m * 2^e, m in [0.5, 1)
  double q = nearbyint((m * 2.0 - 1.0) * 1024.0);
  int exponent = e - 1;
  if (q == 1024.0) {
    q = 0;
    exponent++;
  }
  if (exponent > 15)
    return sign | 0x7c00u;
  return sign | static_cast<uint16_t>(((exponent + 15) << 10) | static_cast<int>(q));
}
inline uint16_t HalfNearest(float f) { return HalfNearest(static_cast<double>(f)); }

inline float HalfToFloat(uint16_t h) {
  const int exponent = (h >> 10) & 0x1f, mantissa = h & 0x3ff;
  double v;
  if (exponent == 0)
    v = ldexp(mantissa, -24);
  else if (exponent == 31)
    v = mantissa ? NAN : INFINITY;
  else
    v = ldexp(1024 + mantissa, exponent - 25);
  return static_cast<float>((h & 0x8000) ? -v : v);
}

inline uint16_t Bf16Truncated(float f) {
  uint32_t u;
  memcpy(&u, &f, 4);
  return static_cast<uint16_t>(u >> 16);
}

inline float Bf16ToFloat(uint16_t b) {
  const uint32_t u = static_cast<uint32_t>(b) << 16;
  float f;
  memcpy(&f, &u, 4);
  return f;
}

inline uint32_t Bits(float f) {
  uint32_t u;
  memcpy(&u, &f, 4);
  return u;
}

// |n| integers in [-range, range] as floats, from |seed|.
inline std::vector<float> SmallIntegers(size_t n, int range, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> dist(-range, range);
  std::vector<float> v(n);
  for (float& x : v)
    x = static_cast<float>(dist(rng));
  return v;
}

inline std::vector<float> Uniform(size_t n, float lo, float hi, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (float& x : v)
    x = dist(rng);
  return v;
}

}  // namespace testing
}  // namespace qvex

#endif  // QVEX_LAYER_ARM_CONV_KERNELS_TESTING_H_
