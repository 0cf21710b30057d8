/*
 * Normalises a tensor in place so that the values along one axis become exp(x) divided by their
 * sum. forward_inplace resolves the axis and picks a kernel set by storage format; Forward then
 * maps the axis to a memory layout and calls one of two kernels. The contiguous kernel handles
 * runs that lie along a row, the strided one many runs side by side. Both make three passes: find
 * the maximum, replace values by exponentials while summing, and scale by the reciprocal sum. The
 * strided kernel keeps its maxima and sums in scratch that Forward allocates.
 */
#include "qvex/layer/arm/softmax_arm.h"

#include <math.h>

#include "qvex/cpu.h"
#include "qvex/layer/arm/half_kernels.h"
#include "qvex/layer/arm/pointwise_arm.h"
#include "qvex/layer/arm/vec_math.h"

namespace qvex {
namespace {

// Starting value of each maximum, low enough for any finite input to replace or equal it.
constexpr float kLowest = -3.4028235e38f;

// |count| packed elements of |elempack| lanes at |p|. Elempack 1: one run;
// otherwise each lane is its own run.
template <typename S>
void softmax_contiguous(typename S::Scalar* p, int count, int elempack) {
  if (elempack == 1) {
    const size_t n = static_cast<size_t>(count);
    float32x4_t m4 = vdupq_n_f32(kLowest);
    size_t i = 0;
    for (; i + 4 <= n; i += 4)
      m4 = vmaxq_f32(m4, S::load(p + i));
    float m = kLowest;
    float lanes[4];
    vst1q_f32(lanes, m4);
    for (float v : lanes)
      m = v > m ? v : m;
    for (; i < n; i++) {
      const float v = S::widen(p[i]);
      m = v > m ? v : m;
    }
    // Subtracting the maximum keeps the exponents at or below 0, so finite inputs cannot overflow,
    // and the largest contributes exp(0) = 1 to the sum. Inputs 1 and 3 become about 0.135 and 1,
    // sum 1.135, and end as 0.119 and 0.881.
    const float32x4_t mv = vdupq_n_f32(m);
    float32x4_t s4 = vdupq_n_f32(0.f);
    float s = 0.f;
    for (i = 0; i + 4 <= n; i += 4) {
      const float32x4_t e = vec_exp(vsubq_f32(S::load(p + i), mv));
      S::store(p + i, e);
      // The sum takes the exponential as computed, before the narrowing that a 16-bit store
      // applies.
      s4 = vaddq_f32(s4, e);
    }
    for (; i < n; i++) {
      const float e = expf(S::widen(p[i]) - m);
      p[i] = S::narrow(e);
      s += e;
    }
    vst1q_f32(lanes, s4);
    s += (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    const float inv = 1.f / s;
    const float32x4_t iv = vdupq_n_f32(inv);
    run_lanes<S>(p, n, [&](float32x4_t v) { return vmulq_f32(v, iv); },
                 [&](float x) { return x * inv; });
    return;
  }
  // Packed: groups of four lanes, elempack apart.
  for (int g = 0; g < elempack / 4; g++) {
    // Group g covers lanes 4g to 4g + 3 of each element. With elempack 8 the second group starts
    // four scalars in and still steps by 8.
    typename S::Scalar* base = p + 4 * g;
    float32x4_t m = vdupq_n_f32(kLowest);
    for (int i = 0; i < count; i++)
      m = vmaxq_f32(m, S::load(base + static_cast<size_t>(i) * elempack));
    float32x4_t s = vdupq_n_f32(0.f);
    for (int i = 0; i < count; i++) {
      typename S::Scalar* q = base + static_cast<size_t>(i) * elempack;
      const float32x4_t e = vec_exp(vsubq_f32(S::load(q), m));
      S::store(q, e);
      s = vaddq_f32(s, e);
    }
    const float32x4_t inv = vdivq_f32(vdupq_n_f32(1.f), s);
    for (int i = 0; i < count; i++) {
      typename S::Scalar* q = base + static_cast<size_t>(i) * elempack;
      S::store(q, vmulq_f32(S::load(q), inv));
    }
  }
}

// |columns| side-by-side runs going down |rows| packed rows |stride|
// scalars apart; with elempack 4 or 8 a packed element's lanes are further
// rows of its column. |max| and |sum| hold |columns| floats.
template <typename S>
void softmax_strided(typename S::Scalar* p, int rows, int elempack,
                     size_t stride, int columns, float* max, float* sum) {
  using T = typename S::Scalar;
  // Reset on each call, because Forward passes the same scratch for one chunk after another.
  for (int j = 0; j < columns; j++) {
    max[j] = kLowest;
    sum[j] = 0.f;
  }
  auto row = [&](int r) { return p + static_cast<size_t>(r) * stride; };
  if (elempack == 1) {
    // Each pass goes through the rows in memory order and updates all columns, instead of
    // following one column down the stride. That is why a maximum and a sum are kept per column.
    for (int r = 0; r < rows; r++) {
      T* x = row(r);
      int j = 0;
      for (; j + 4 <= columns; j += 4)
        vst1q_f32(max + j, vmaxq_f32(vld1q_f32(max + j), S::load(x + j)));
      for (; j < columns; j++) {
        const float v = S::widen(x[j]);
        max[j] = v > max[j] ? v : max[j];
      }
    }
    for (int r = 0; r < rows; r++) {
      T* x = row(r);
      int j = 0;
      for (; j + 4 <= columns; j += 4) {
        const float32x4_t e = vec_exp(vsubq_f32(S::load(x + j), vld1q_f32(max + j)));
        S::store(x + j, e);
        vst1q_f32(sum + j, vaddq_f32(vld1q_f32(sum + j), e));
      }
      for (; j < columns; j++) {
        const float e = expf(S::widen(x[j]) - max[j]);
        x[j] = S::narrow(e);
        sum[j] += e;
      }
    }
    // From here on sum[j] holds the reciprocal, so the last pass only multiplies.
    for (int j = 0; j < columns; j++)
      sum[j] = 1.f / sum[j];
    for (int r = 0; r < rows; r++) {
      T* x = row(r);
      int j = 0;
      for (; j + 4 <= columns; j += 4)
        S::store(x + j, vmulq_f32(S::load(x + j), vld1q_f32(sum + j)));
      for (; j < columns; j++)
        x[j] = S::narrow(S::widen(x[j]) * sum[j]);
    }
    return;
  }
  float lanes[4];
  for (int r = 0; r < rows; r++) {
    T* x = row(r);
    for (int j = 0; j < columns; j++) {
      for (int g = 0; g < elempack; g += 4) {
        // The four lanes belong to one column, so they are folded into a single max[j] rather than
        // kept as a vector of maxima.
        vst1q_f32(lanes, S::load(x + static_cast<size_t>(j) * elempack + g));
        for (float v : lanes)
          max[j] = v > max[j] ? v : max[j];
      }
    }
  }
  for (int r = 0; r < rows; r++) {
    T* x = row(r);
    for (int j = 0; j < columns; j++) {
      const float32x4_t m = vdupq_n_f32(max[j]);
      for (int g = 0; g < elempack; g += 4) {
        T* q = x + static_cast<size_t>(j) * elempack + g;
        const float32x4_t e = vec_exp(vsubq_f32(S::load(q), m));
        S::store(q, e);
        vst1q_f32(lanes, e);
        // With 3 rows packed by 4, sum[j] collects 12 exponentials, one per scalar of the column.
        sum[j] += (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
      }
    }
  }
  for (int j = 0; j < columns; j++)
    sum[j] = 1.f / sum[j];
  for (int r = 0; r < rows; r++) {
    T* x = row(r);
    for (int j = 0; j < columns; j++) {
      const float32x4_t inv = vdupq_n_f32(sum[j]);
      for (int g = 0; g < elempack; g += 4) {
        T* q = x + static_cast<size_t>(j) * elempack + g;
        S::store(q, vmulq_f32(S::load(q), inv));
      }
    }
  }
}

// The two kernels over a storage type, computing in single precision.
template <typename S>
struct SinglePrecisionKernels {
  using Scalar = typename S::Scalar;
  using Scratch = float;
  void contiguous(Scalar* p, int count, int elempack) const {
    softmax_contiguous<S>(p, count, elempack);
  }
  void strided(Scalar* p, int rows, int elempack, size_t stride, int columns,
               float* max, float* sum) const {
    softmax_strided<S>(p, rows, elempack, stride, columns, max, sum);
  }
};

// The half-arithmetic kernels, with half-precision scratch.
struct HalfKernels {
  using Scalar = uint16_t;
  using Scratch = uint16_t;
  // Must not be null, as both methods call through it; forward_inplace builds this struct only
  // after testing the table.
  const HalfArithmeticKernels* k;
  void contiguous(uint16_t* p, int count, int elempack) const {
    k->softmax_contiguous(p, static_cast<size_t>(count), elempack);
  }
  void strided(uint16_t* p, int rows, int elempack, size_t stride, int columns,
               uint16_t* max, uint16_t* sum) const {
    k->softmax_strided(p, rows, elempack, stride, columns, max, sum);
  }
};

template <typename K>
int Forward(const K& kernels, const Tensor& t, int p, const Option& opt) {
  using T = typename K::Scalar;
  using Scratch = typename K::Scratch;
  const int ep = t.elempack;
  const size_t w = t.w, h = t.h, d = t.d;
  T* data = static_cast<T*>(t.data);
  if (t.dims == 1) {
    // The lanes of a packed 1-D tensor are consecutive scalars of one run, so it is passed as w *
    // ep values of elempack 1.
    kernels.contiguous(data, t.w * ep, 1);
    return 0;
  }
  if (p < 0)
    return 0;
  // Renumbers the axis as in a 4-D tensor: 0 channels, 1 depth, 2 rows, 3 width. In 2-D axis 0
  // becomes 2; in 3-D axis 1 becomes 2, while axis 0 stays 0.
  const int q4 = t.dims == 2 ? p + 2 : t.dims == 3 ? (p == 0 ? 0 : p + 1) : p;
  // True when the run goes along the packed axis, where the lanes of an element are part of the
  // same run.
  const bool chunked = q4 == 0 || (q4 == 2 && t.dims == 2);
  if (q4 == 3) {
    // Rows: every channel, depth slice and row.
    const int outer = t.dims == 2 ? t.h : t.c;
    // Rows along w are contiguous and each lane is a separate run, so the kernel is given the real
    // elempack.
    const size_t rows = t.dims == 2 ? 1 : h * d;
    for (int q = 0; q < outer; q++) {
      T* base = t.dims == 2 ? data + q * w * ep : t.channel_ptr<T>(q);
      for (size_t r = 0; r < rows; r++)
        kernels.contiguous(base + r * w * ep, t.w, ep);
    }
    return 0;
  }
  // The thread count is a divisor and a scratch extent below, so it has to be at least 1.
  if (opt.num_threads < 1)
    return -100;
  size_t columns;
  if (chunked)
    columns = t.dims == 2 ? w : w * h * d;
  else
    columns = q4 == 1 ? w * h * ep : w * ep;
  // Rounded up so that the chunks cover all columns: 10 columns with 4 threads give k = 3 and
  // chunks of 3, 3, 3 and 1.
  size_t k = chunked ? (columns + opt.num_threads - 1) / opt.num_threads : columns;
  Tensor scratch;
  scratch.create_3d(static_cast<int>(k), 2, opt.num_threads, sizeof(Scratch),
                    opt.workspace_allocator);
  if (scratch.empty())
    return -100;
  // Each scratch channel has two rows of |k| values, maxima first and sums after them; the thread
  // index selects the channel.
  Scratch* mx = scratch.channel_ptr<Scratch>(get_worker_thread_index());
  Scratch* sm = mx + k;
  if (chunked) {
    const int rows = t.dims == 2 ? t.h : t.c;
    const size_t stride = t.dims == 2 ? w * ep : t.cstep * ep;
    for (size_t start = 0; start < columns; start += k) {
      // The last chunk may be shorter than |k|, and the kernel must not run past the end of the
      // row or channel.
      const size_t n = columns - start < k ? columns - start : k;
      kernels.strided(data + start * ep, rows, ep, stride, static_cast<int>(n),
                      mx, sm);
    }
    return 0;
  }
  // Here the packed axis is not the one normalised, so each lane is its own column: elempack is
  // passed as 1 and |columns| already includes it. Width 5 packed by 4 gives 20 columns per slice.
  for (int q = 0; q < t.c; q++) {
    T* ch = t.channel_ptr<T>(q);
    if (q4 == 1) {
      kernels.strided(ch, t.d, 1, w * h * ep, static_cast<int>(columns), mx, sm);
    } else {
      for (size_t z = 0; z < d; z++)
        kernels.strided(ch + z * w * h * ep, t.h, 1, w * ep,
                        static_cast<int>(columns), mx, sm);
    }
  }
  return 0;
}

}  // namespace

SoftmaxArm::SoftmaxArm() {
  support_packing = true;
  support_bf16_storage = true;
  support_fp16_storage = cpu_support_arm_fp16() != 0;
}

int SoftmaxArm::forward_inplace(Tensor& t, const Option& opt) const {
  if (t.empty())
    return 0;  // nothing to normalise, no scratch to size
  const int p = resolved_axis(t);
  switch (select_storage_path(*this, t, opt)) {
    case StoragePath::kFp16Arithmetic:
    case StoragePath::kFp16Storage:
      // One half kernel whatever the arithmetic switch says.
      if (const HalfArithmeticKernels* k = half_arithmetic_kernels())
        return Forward(HalfKernels{k}, t, p, opt);
      return Forward(SinglePrecisionKernels<Fp16Lanes>(), t, p, opt);
    case StoragePath::kBf16:
      return Forward(SinglePrecisionKernels<Bf16Lanes>(), t, p, opt);
    case StoragePath::kFp32:
      return Forward(SinglePrecisionKernels<Fp32Lanes>(), t, p, opt);
    case StoragePath::kInt8:
      return 0;
  }
  return 0;
}

}  // namespace qvex
