// What the convolution kernel tests share: tensors over exactly sized
// buffers followed by a guard page (any read past the data faults), a processor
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
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <vector>

#include "platform/sys/sysctl_testing.h"
#include "qvex/cpu_testing.h"
#include "qvex/tensor.h"

namespace qvex {
namespace testing {

// Memory whose last byte is followed by an inaccessible page: a read past
// the end faults at once, in plain builds and under qemu as well as under
// AddressSanitizer.
class GuardedBytes {
 public:
  explicit GuardedBytes(size_t bytes) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t data_pages = (bytes + page_ - 1) / page_;
    length_ = (data_pages + 1) * page_;
    void* m = mmap(nullptr, length_, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
      abort();
    base_ = static_cast<unsigned char*>(m);
    if (mprotect(base_ + data_pages * page_, page_, PROT_NONE) != 0)
      abort();
    data_ = base_ + data_pages * page_ - bytes;
  }
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;
  ~GuardedBytes() { munmap(base_, length_); }
  unsigned char* data() const { return data_; }

 private:
  size_t page_ = 0, length_ = 0;
  unsigned char* base_ = nullptr;
  unsigned char* data_ = nullptr;
};

// A tensor whose buffer ends with its last value: channel steps as the
// runtime aligns them, but nothing after the last channel's w x h x d.
struct ExactTensor {
  ExactTensor(int dims, int w, int h, int c, size_t elemsize, int elempack,
              int d = 1) {
    t = Tensor::create_external(nullptr, dims, w, h, d, c, elemsize, elempack);
    const size_t last = static_cast<size_t>(t.w) * t.h * t.d;
    const size_t bytes = (t.cstep * (t.c - 1) + last) * elemsize;
    buffer.reset(new GuardedBytes(bytes > 0 ? bytes : 1));
    memset(buffer->data(), 0, bytes);
    t.data = buffer->data();
  }
  Tensor t;
  std::unique_ptr<GuardedBytes> buffer;
};

// A flat buffer of exactly |n| values seen as a 1-D tensor (w = |n|) or as
// a 2-D one of |w| x |h| (only w and the data pointer are read).
template <typename E>
struct ExactBuffer {
  explicit ExactBuffer(size_t n, int w = 0, int h = 1)
      : bytes(new GuardedBytes((n > 0 ? n : 1) * sizeof(E))), size(n) {
    memset(bytes->data(), 0, size * sizeof(E));
    t = Tensor::create_external(bytes->data(), w ? 2 : 1,
                                w ? w : static_cast<int>(n), h, 1, 1,
                                sizeof(E), 1);
  }
  E* data() { return reinterpret_cast<E*>(bytes->data()); }
  std::unique_ptr<GuardedBytes> bytes;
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

// The kernel transform G (T x 3) and the output transform A^T (m x T) of
// F(2,3), F(4,3) (points 0, +-1/sqrt2, +-sqrt2) and F(6,3) (rows 5, 6 of G
// scaled by 1/32, A^T carrying 32), exactly.
inline double WinogradG(int T, int a, int x) {
  const double s = sqrt(2.0);
  static const double f23[4][3] = {{1, 0, 0}, {0.5, 0.5, 0.5}, {0.5, -0.5, 0.5}, {0, 0, 1}};
  const double f43[6][3] = {{1, 0, 0},
                            {-2.0 / 3, -s / 3, -1.0 / 3},
                            {-2.0 / 3, s / 3, -1.0 / 3},
                            {1.0 / 6, s / 6, 1.0 / 3},
                            {1.0 / 6, -s / 6, 1.0 / 3},
                            {0, 0, 1}};
  static const double f63[8][3] = {{1, 0, 0},
                                    {-2.0 / 9, -2.0 / 9, -2.0 / 9},
                                    {-2.0 / 9, 2.0 / 9, -2.0 / 9},
                                    {1.0 / 90, 1.0 / 45, 2.0 / 45},
                                    {1.0 / 90, -1.0 / 45, 2.0 / 45},
                                    {1.0 / 45, 1.0 / 90, 1.0 / 180},
                                    {1.0 / 45, -1.0 / 90, 1.0 / 180},
                                    {0, 0, 1}};
  return T == 4 ? f23[a][x] : T == 6 ? f43[a][x] : f63[a][x];
}

inline double WinogradAT(int T, int k, int a) {
  const double s = sqrt(2.0);
  if (T == 4) {
    static const double f23[2][4] = {{1, 1, 1, 0}, {0, 1, -1, 1}};
    return f23[k][a];
  }
  if (T == 6) {
    const double f43[4][6] = {{1, 1, 1, 1, 1, 0},
                              {0, s / 2, -s / 2, s, -s, 0},
                              {0, 0.5, 0.5, 2, 2, 0},
                              {0, s / 4, -s / 4, 2 * s, -2 * s, 1}};
    return f43[k][a];
  }
  const double row[8] = {k == 0 ? 1.0 : 0.0, 1, pow(-1, k), pow(2, k), pow(-2, k),
                         32 * pow(0.5, k), 32 * pow(-0.5, k), k == 5 ? 1.0 : 0.0};
  return row[a];
}

}  // namespace testing
}  // namespace qvex

#endif  // QVEX_LAYER_ARM_CONV_KERNELS_TESTING_H_
