/*
 * Resizes 1-D, 2-D and 3-D tensors by nearest, bilinear or bicubic sampling, for float32, bfloat16
 * and half data. forward picks a path from the element bits and the options, and most paths meet
 * in RunInterp, which reads the target size from the second input, creates the output and copies
 * elements or hands over to Resizer. Interpolation is separable: offset and weight tables are
 * built first, source rows are resized along the width, and neighbouring resized rows are then
 * blended along the height. The half arithmetic path repeats that scheme in HalfResizer, with
 * half-precision tables and a table of kernels.
 */
#include "qvex/layer/arm/interp_arm.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <utility>

#include "qvex/cpu.h"
#include "qvex/half.h"
#include "qvex/layer/arm/interp_half_kernels.h"
#include "qvex/layer/arm/neon.h"
#include "qvex/tensor_helpers.h"

namespace qvex {
namespace {

// Selects the storage format at compile time. Both 16-bit formats use uint16_t elements, so the
// element type alone could not tell bfloat16 from half.
enum class Fmt { kF32, kBf16, kHalf };

template <Fmt F>
struct Lanes;

// Each specialization supplies the element type and the scalar and four-lane conversions to and
// from float, so Resizer is written once in floats. For kF32 the conversions are plain loads and
// stores.
template <>
struct Lanes<Fmt::kF32> {
  using T = float;
  static float Load1(const T* p) { return *p; }
  static void Store1(T* p, float v) { *p = v; }
  static float32x4_t Load4(const T* p) { return vld1q_f32(p); }
  static void Store4(T* p, float32x4_t v) { vst1q_f32(p, v); }
};

// bfloat16 widens exactly and is stored truncated to its upper 16 bits.
template <>
struct Lanes<Fmt::kBf16> {
  using T = uint16_t;
  static float Load1(const T* p) { return bfloat16_to_float32(*p); }
  static void Store1(T* p, float v) {
    // The bits are copied out with memcpy because reading a float through an integer pointer would
    // break the aliasing rules.
    uint32_t bits;
    memcpy(&bits, &v, 4);
    *p = static_cast<uint16_t>(bits >> 16);
  }
  static float32x4_t Load4(const T* p) {
    // A bfloat16 is the upper half of a float, so widening to 32 bits and shifting left by 16
    // rebuilds the float with zero low bits.
    return vreinterpretq_f32_u32(vshlq_n_u32(vmovl_u16(vld1_u16(p)), 16));
  }
  static void Store4(T* p, float32x4_t v) {
    // The narrowing shift drops the low 16 bits without rounding, matching Store1, so a value is
    // stored alike whichever of the two writes it.
    vst1_u16(p, vshrn_n_u32(vreinterpretq_u32_f32(v), 16));
  }
};

// Half precision widens exactly and is stored rounded to nearest even.
template <>
struct Lanes<Fmt::kHalf> {
  using T = uint16_t;
  static float Load1(const T* p) { return float16_to_float32(*p); }
  // The scalar store goes through the same vector conversion as Store4, which makes both round
  // identically.
  static void Store1(T* p, float v) {
    *p = vget_lane_u16(vreinterpret_u16_f16(vcvt_f16_f32(vdupq_n_f32(v))), 0);
  }
  static float32x4_t Load4(const T* p) {
    return vcvt_f32_f16(vreinterpret_f16_u16(vld1_u16(p)));
  }
  static void Store4(T* p, float32x4_t v) {
    vst1_u16(p, vreinterpret_u16_f16(vcvt_f16_f32(v)));
  }
};

// Owns one malloc block of four-byte entries that the callers carve into int offsets followed by
// weights. Copying is deleted because two owners would free the same pointer. Callers must test
// data for null before use.
struct WeightBlock {
  explicit WeightBlock(size_t entries) : data(malloc(entries * 4)) {}
  ~WeightBlock() { free(data); }
  WeightBlock(const WeightBlock&) = delete;
  WeightBlock& operator=(const WeightBlock&) = delete;
  void* data;
};

// One resize of packed rows of P lanes (P 1 or 4) stored as Lanes<F>::T,
// computed in single precision. kFuseCubic: the packed bicubic passes add
// their later products by fused multiply-add; kFuseBlend: so does the
// eight-column vertical blend of unpacked bilinear rows.
template <Fmt F, int P, bool kFuseCubic, bool kFuseBlend>
struct Resizer {
  using L = Lanes<F>;
  using T = typename L::T;

  // With fused set, the product is not rounded before the addition; otherwise product and sum are
  // rounded separately. The two can differ in the last bit, so the flag is part of the numeric
  // result and not just a speed choice.
  static float MulAdd(float acc, float x, float w, bool fused) {
    return fused ? fmaf(x, w, acc) : acc + x * w;
  }
  static float32x4_t MulAdd4(float32x4_t acc, float32x4_t x, float w,
                             bool fused) {
    return fused ? vfmaq_n_f32(acc, x, w) : vaddq_f32(acc, vmulq_n_f32(x, w));
  }

  // Element |i| of a row of |n| as floats; zeros outside the row.
  static float Get1(const T* row, int n, int i) {
    return i >= 0 && i < n ? L::Load1(row + i) : 0.f;
  }
  // The index counts packed elements, hence the factor of four when it becomes an address. The
  // range test lets callers ask for taps beyond either end of the row.
  static float32x4_t Get4(const T* row, int n, int i) {
    return i >= 0 && i < n ? L::Load4(row + 4 * i) : vdupq_n_f32(0.f);
  }

  // Horizontal pass of one row into |out| (outw elements of P floats).
  static void Linear(const T* in, int w, float* out, int outw, const int* xofs,
                     const float* alpha) {
    if (P == 4 && w >= 2) {
      // Offsets stay within [0, w - 2] here; neighbouring outputs mostly
      // share their source pair, so a pair is loaded once per offset.
      int held = -1;
      float32x4_t v0 = vdupq_n_f32(0.f), v1 = v0;
      for (int x = 0; x < outw; x++) {
        const int s = xofs[x];
        if (s != held) {
          v0 = L::Load4(in + 4 * s);
          v1 = L::Load4(in + 4 * s + 4);
          held = s;
        }
        vst1q_f32(out + 4 * x, vaddq_f32(vmulq_n_f32(v0, alpha[2 * x]),
                                         vmulq_n_f32(v1, alpha[2 * x + 1])));
      }
      return;
    }
    // One-lane rows and packed rows with fewer than two elements come here. Their source pair may
    // reach outside the row, so it is read through the checked getters, which give zero there.
    for (int x = 0; x < outw; x++) {
      const int s = xofs[x];
      const float a0 = alpha[2 * x], a1 = alpha[2 * x + 1];
      if (P == 4) {
        float32x4_t v0 = Get4(in, w, s), v1 = Get4(in, w, s + 1);
        vst1q_f32(out + 4 * x, vaddq_f32(vmulq_n_f32(v0, a0), vmulq_n_f32(v1, a1)));
      } else {
        out[x] = Get1(in, w, s) * a0 + Get1(in, w, s + 1) * a1;
      }
    }
  }

  // Offset s names the second of four taps, so output x combines source elements s - 1 to s + 2
  // with weights a[0] to a[3]. Taps outside the row contribute zero.
  static void Cubic(const T* in, int w, float* out, int outw, const int* xofs,
                    const float* alpha) {
    for (int x = 0; x < outw; x++) {
      const int s = xofs[x];
      const float* a = alpha + 4 * x;
      if (P == 4) {
        float32x4_t acc = vmulq_n_f32(Get4(in, w, s - 1), a[0]);
        acc = MulAdd4(acc, Get4(in, w, s), a[1], kFuseCubic);
        acc = MulAdd4(acc, Get4(in, w, s + 1), a[2], kFuseCubic);
        acc = MulAdd4(acc, Get4(in, w, s + 2), a[3], kFuseCubic);
        vst1q_f32(out + 4 * x, acc);
      } else {
        // The one-lane form ignores kFuseCubic, and its parentheses fix the order of the
        // additions. Regrouping the terms could change the last bits of the result.
        out[x] = ((Get1(in, w, s - 1) * a[0] + Get1(in, w, s) * a[1]) +
                  Get1(in, w, s + 1) * a[2]) +
                 Get1(in, w, s + 2) * a[3];
      }
    }
  }

  static void Horizontal(bool cubic, const T* in, int w, float* out, int outw,
                         const int* xofs, const float* alpha) {
    if (cubic)
      Cubic(in, w, out, outw, xofs, alpha);
    else
      Linear(in, w, out, outw, xofs, alpha);
  }

  // Converts a finished float row to the storage format. Rows needs it for the 16-bit formats,
  // whose horizontal pass cannot write floats straight into the output.
  static void StoreRow(const float* row, T* out, int outw) {
    if (P == 4) {
      for (int x = 0; x < outw; x++)
        L::Store4(out + 4 * x, vld1q_f32(row + 4 * x));
    } else {
      for (int x = 0; x < outw; x++)
        L::Store1(out + x, row[x]);
    }
  }

  static void BlendLinear(const float* r0, const float* r1, const float* b,
                          T* out, int outw) {
    if (P == 4) {
      // Weights broadcast once per row: a float store through |out| would
      // otherwise force them to be reloaded at every pixel.
      const float32x4_t b0 = vdupq_n_f32(b[0]), b1 = vdupq_n_f32(b[1]);
      // Counts floats, not pixels: the main loop takes four pixels of four lanes per turn and the
      // next loop takes single pixels. With outw = 6, n is 24, giving one turn of 16 floats and
      // two of 4.
      const int n = outw * 4;
      int i = 0;
      for (; i + 16 <= n; i += 16) {
        const float32x4_t p0 = vld1q_f32(r0 + i), p1 = vld1q_f32(r0 + i + 4);
        const float32x4_t p2 = vld1q_f32(r0 + i + 8), p3 = vld1q_f32(r0 + i + 12);
        const float32x4_t q0 = vld1q_f32(r1 + i), q1 = vld1q_f32(r1 + i + 4);
        const float32x4_t q2 = vld1q_f32(r1 + i + 8), q3 = vld1q_f32(r1 + i + 12);
        L::Store4(out + i, vaddq_f32(vmulq_f32(p0, b0), vmulq_f32(q0, b1)));
        L::Store4(out + i + 4, vaddq_f32(vmulq_f32(p1, b0), vmulq_f32(q1, b1)));
        L::Store4(out + i + 8, vaddq_f32(vmulq_f32(p2, b0), vmulq_f32(q2, b1)));
        L::Store4(out + i + 12, vaddq_f32(vmulq_f32(p3, b0), vmulq_f32(q3, b1)));
      }
      for (; i < n; i += 4)
        L::Store4(out + i, vaddq_f32(vmulq_f32(vld1q_f32(r0 + i), b0),
                                     vmulq_f32(vld1q_f32(r1 + i), b1)));
      return;
    }
    int x = 0;
    // Full groups of eight columns honour kFuseBlend, while the remaining columns below use
    // separate multiply and add. With outw = 11, columns 0 to 7 may be fused and 8 to 10 are not,
    // so moving this boundary can change output bits.
    for (; x + 8 <= outw; x += 8)
      for (int k = 0; k < 8; k++)
        L::Store1(out + x + k, MulAdd(r0[x + k] * b[0], r1[x + k], b[1], kFuseBlend));
    for (; x < outw; x++)
      L::Store1(out + x, r0[x] * b[0] + r1[x] * b[1]);
  }

  // Blends four cached rows given in source order from top to bottom, with b[k] weighting r[k].
  // The rows are reached through pointers so that the caller can reorder them without copying.
  static void BlendCubic(float* const* r, const float* b, T* out, int outw) {
    if (P == 4) {
      for (int x = 0; x < outw; x++) {
        float32x4_t acc = vmulq_n_f32(vld1q_f32(r[0] + 4 * x), b[0]);
        acc = MulAdd4(acc, vld1q_f32(r[1] + 4 * x), b[1], kFuseCubic);
        acc = MulAdd4(acc, vld1q_f32(r[2] + 4 * x), b[2], kFuseCubic);
        acc = MulAdd4(acc, vld1q_f32(r[3] + 4 * x), b[3], kFuseCubic);
        L::Store4(out + 4 * x, acc);
      }
      return;
    }
    for (int x = 0; x < outw; x++)
      L::Store1(out + x, ((r[0][x] * b[0] + r[1][x] * b[1]) + r[2][x] * b[2]) +
                             r[3][x] * b[3]);
  }

  // Rows of a 2-D tensor (packed along h) resized along the width.
  static int Rows(bool cubic, const Tensor& bottom, Tensor& top, int outw,
                  int align_corners) {
    const int w = bottom.w, h = bottom.h;
    // Per output column the block holds one offset plus four cubic or two linear weights, which
    // gives 5 or 3 entries.
    WeightBlock block(static_cast<size_t>(outw) * (cubic ? 5 : 3));
    if (!block.data)
      return -100;
    int* xofs = static_cast<int*>(block.data);
    float* alpha = static_cast<float*>(block.data) + outw;
    if (cubic)
      build_cubic_weights(w, outw, xofs, alpha, align_corners);
    else
      build_linear_weights(w, outw, xofs, alpha, align_corners);
    Tensor scratch;
    // The 16-bit formats compute into a float row first and convert it afterwards. Float output is
    // written in place and needs no scratch row.
    if (F != Fmt::kF32) {
      scratch.create_1d(outw * P, 4u, nullptr);
      if (scratch.empty())
        return -100;
    }
    for (int y = 0; y < h; y++) {
      internal::horizontal_pass_count()++;
      const T* in = bottom.ptr<const T>() + static_cast<size_t>(y) * w * P;
      T* out = top.ptr<T>() + static_cast<size_t>(y) * outw * P;
      if (F == Fmt::kF32) {
        // This branch is compiled for all formats, so the cast is needed even though it runs just
        // for float output, where it changes nothing.
        Horizontal(cubic, in, w, reinterpret_cast<float*>(out), outw, xofs, alpha);
      } else {
        Horizontal(cubic, in, w, scratch.ptr<float>(), outw, xofs, alpha);
        StoreRow(scratch.ptr<const float>(), out, outw);
      }
    }
    return 0;
  }

  // Planes of a 3-D tensor: tables once, then per channel the row cache.
  static int Planes(bool cubic, const Tensor& bottom, Tensor& top, int outw,
                    int outh, int align_corners) {
    const int w = bottom.w, h = bottom.h, c = bottom.c;
    const int taps = cubic ? 4 : 2;
    // Holds both offset tables and then both weight tables. For cubic with outw = 8 and outh = 6
    // that is 14 * 5 = 70 entries: 8 + 6 offsets, then 32 + 24 weights.
    WeightBlock block(static_cast<size_t>(outw + outh) * (taps + 1));
    if (!block.data)
      return -100;
    int* xofs = static_cast<int*>(block.data);
    int* yofs = xofs + outw;
    float* alpha = reinterpret_cast<float*>(yofs + outh);
    float* beta = alpha + static_cast<size_t>(outw) * taps;
    if (cubic) {
      build_cubic_weights(w, outw, xofs, alpha, align_corners);
      build_cubic_weights(h, outh, yofs, beta, align_corners);
    } else {
      build_linear_weights(w, outw, xofs, alpha, align_corners);
      build_linear_weights(h, outh, yofs, beta, align_corners);
    }
    const size_t row_floats = static_cast<size_t>(outw) * P;
    // Buffers for the resized source rows one output row needs. They are allocated once and reused
    // by all channels; only their contents are renewed.
    Tensor rows[4];
    for (int k = 0; k < taps; k++) {
      if (P == 4)
        rows[k].create_1d_packed(outw, 16u, 4, nullptr);
      else
        rows[k].create_1d(outw, 4u, nullptr);
      if (rows[k].empty())
        return -100;
    }
    for (int q = 0; q < c; q++) {
      const T* plane = bottom.channel_ptr<const T>(q);
      T* out = top.channel_ptr<T>(q);
      float* r[4];
      for (int k = 0; k < taps; k++)
        r[k] = rows[k].ptr<float>();
      // The cache starts invalid for each channel, because rows resized from the previous plane
      // would otherwise be taken for rows of this one.
      bool cached = false;
      int prev = 0;
      for (int y = 0; y < outh; y++) {
        const int sy = yofs[y];
        const int first = cubic ? sy - 1 : sy;
        // Tells how far the source window moved since the last output row. The first row uses
        // taps, which fills the whole window; zero means the cached rows still fit and only the
        // blend runs.
        const int step = cached ? sy - prev : taps;
        if (step != 0) {
          // Rows shared by the old and new windows are kept. For cubic with step 1, keep is 3 and
          // the swaps turn A B C D into B C D A, so only the last buffer is recomputed. A backward
          // move or a jump of taps or more keeps nothing.
          const int keep = step > 0 && step < taps ? taps - step : 0;
          for (int k = 0; k < keep; k++)
            std::swap(r[k], r[k + step]);
          for (int k = keep; k < taps; k++) {
            const int row = first + k;
            // Window rows above or below the image become zeros, the vertical counterpart of the
            // zero taps in Get1 and Get4. They are not counted as horizontal passes.
            if (row < 0 || row >= h) {
              memset(r[k], 0, row_floats * sizeof(float));
            } else {
              internal::horizontal_pass_count()++;
              Horizontal(cubic, plane + static_cast<size_t>(row) * w * P, w,
                         r[k], outw, xofs, alpha);
            }
          }
        }
        cached = true;
        prev = sy;
        T* dst = out + static_cast<size_t>(y) * outw * P;
        const float* b = beta + static_cast<size_t>(y) * taps;
        if (cubic)
          BlendCubic(r, b, dst, outw);
        else
          BlendLinear(r[0], r[1], b, dst, outw);
      }
    }
    return 0;
  }
};


// The half weight tables' folds are single half-precision operations: the
// operands are halves, so their sums are exact in double and each result
// below is rounded exactly once, as the instruction rounds.
uint16_t RoundToHalf(double d) {
  // The sign is taken with signbit and merged back at the end, so negative zero keeps its sign and
  // the rounding works on the magnitude.
  const uint16_t sign = signbit(d) ? 0x8000 : 0;
  if (isnan(d))
    return sign | 0x7E00;
  const double a = fabs(d);
  // 65520 lies halfway between the largest finite half, 65504, and 65536. Ties go to even, so this
  // value and larger ones become infinity.
  if (a >= 65520.0)
    return sign | 0x7C00;
  int e = 0;
  frexp(a, &e);
  // A half has 11 significant bits and no step finer than 2^-24, which covers the subnormals. For
  // 1/3, frexp gives e = -1, so the step is 2^-12: 1365.33 rounds to 1365, and the result is
  // 1365/4096, about 0.33325.
  const int quantum = e - 11 > -24 ? e - 11 : -24;
  const double r = ldexp(nearbyint(ldexp(a, -quantum)), quantum);
  // The value r is already representable as a half, so the conversion through float is exact and
  // adds no second rounding. The mask leaves the sign bit to the OR.
  return sign | Lanes<Fmt::kHalf>::T(
                    vget_lane_u16(vreinterpret_u16_f16(vcvt_f16_f32(
                                      vdupq_n_f32(static_cast<float>(r)))),
                                  0) &
                    0x7FFF);
}
inline float H(uint16_t h) { return float16_to_float32(h); }
inline uint16_t HAdd(uint16_t a, uint16_t b) {
  return RoundToHalf(static_cast<double>(H(a)) + static_cast<double>(H(b)));
}
inline uint16_t HSub(uint16_t a, uint16_t b) {
  return RoundToHalf(static_cast<double>(H(a)) - static_cast<double>(H(b)));
}
const uint16_t kHalfZero = 0x0000;
const uint16_t kHalfOne = 0x3C00;

// Resizing in half arithmetic through the kernel table: the weight tables
// in half precision and the row cache of the generic class around the
// kernels' horizontal pass and vertical blend.
struct HalfResizer {
  // Works like Resizer::Rows, but the kernel reads and writes halves directly, so no float scratch
  // row or final conversion is needed. The packing is a run-time argument here.
  static int Rows(const InterpHalfKernels& k, bool cubic, const Tensor& bottom,
                  Tensor& top, int pack, int outw, int align_corners) {
    const int w = bottom.w, h = bottom.h;
    const int taps = cubic ? 4 : 2;
    WeightBlock block(static_cast<size_t>(outw) * (1 + taps));
    if (!block.data)
      return -100;
    int* xofs = static_cast<int*>(block.data);
    // Weights are two bytes wide while the block reserves four for each, so the table ends well
    // within it.
    uint16_t* alpha = reinterpret_cast<uint16_t*>(xofs + outw);
    if (cubic)
      build_cubic_weights_half(w, outw, xofs, alpha, align_corners);
    else
      build_linear_weights_half(w, outw, xofs, alpha, align_corners);
    for (int y = 0; y < h; y++) {
      internal::horizontal_pass_count()++;
      k.resize_row(bottom.ptr<const uint16_t>() + static_cast<size_t>(y) * w * pack,
                   w, pack, taps, xofs, alpha,
                   top.ptr<uint16_t>() + static_cast<size_t>(y) * outw * pack, outw);
    }
    return 0;
  }

  // Keeps the same window of resized rows as Resizer::Planes, in halves. The two row caches must
  // treat offsets alike, since a window again starts at sy - 1 for cubic and at sy for linear.
  static int Planes(const InterpHalfKernels& k, bool cubic, const Tensor& bottom,
                    Tensor& top, int pack, int outw, int outh, int align_corners) {
    const int w = bottom.w, h = bottom.h, c = bottom.c;
    const int taps = cubic ? 4 : 2;
    WeightBlock block(static_cast<size_t>(outw + outh) * (1 + taps));
    if (!block.data)
      return -100;
    int* xofs = static_cast<int*>(block.data);
    int* yofs = xofs + outw;
    uint16_t* alpha = reinterpret_cast<uint16_t*>(yofs + outh);
    uint16_t* beta = alpha + static_cast<size_t>(outw) * taps;
    if (cubic) {
      build_cubic_weights_half(w, outw, xofs, alpha, align_corners);
      build_cubic_weights_half(h, outh, yofs, beta, align_corners);
    } else {
      build_linear_weights_half(w, outw, xofs, alpha, align_corners);
      build_linear_weights_half(h, outh, yofs, beta, align_corners);
    }
    const size_t row_halves = static_cast<size_t>(outw) * pack;
    for (int q = 0; q < c; q++) {
      const uint16_t* plane = bottom.channel_ptr<const uint16_t>(q);
      uint16_t* out = top.channel_ptr<uint16_t>(q);
      Tensor rows[4];
      uint16_t* r[4];
      for (int i = 0; i < taps; i++) {
        // The element size passed for a packed row covers all its lanes, such as 16 bytes for
        // eight halves.
        if (pack == 1)
          rows[i].create_1d(outw, 2u, nullptr);
        else
          rows[i].create_1d_packed(outw, 2u * pack, pack, nullptr);
        if (rows[i].empty())
          return -100;
        r[i] = rows[i].ptr<uint16_t>();
      }
      bool cached = false;
      int prev = 0;
      for (int y = 0; y < outh; y++) {
        const int sy = yofs[y];
        const int first = cubic ? sy - 1 : sy;
        // As the window slides, surviving rows are swapped to the front and the rest are resized
        // again. For linear with step 1, r[1] becomes r[0] and one new row is computed.
        const int step = cached ? sy - prev : taps;
        if (step != 0) {
          const int keep = step > 0 && step < taps ? taps - step : 0;
          for (int i = 0; i < keep; i++)
            std::swap(r[i], r[i + step]);
          for (int i = keep; i < taps; i++) {
            const int row = first + i;
            if (row < 0 || row >= h) {
              memset(r[i], 0, row_halves * sizeof(uint16_t));
            } else {
              internal::horizontal_pass_count()++;
              k.resize_row(plane + static_cast<size_t>(row) * w * pack, w, pack,
                           taps, xofs, alpha, r[i], outw);
            }
          }
        }
        cached = true;
        prev = sy;
        k.blend_rows(r, taps, pack, beta + static_cast<size_t>(y) * taps,
                     out + static_cast<size_t>(y) * outw * pack, outw);
      }
    }
    return 0;
  }
};

// Nearest neighbour: whole elements copied, any element size.
void NearestRows(const unsigned char* in, int w, unsigned char* out, int outw,
                 float ratio, size_t elemsize) {
  for (int x = 0; x < outw; x++)
    memcpy(out + x * elemsize, in + internal::NearestIndex(ratio, x, w) * elemsize,
           elemsize);
}

}  // namespace

#if defined(__aarch64__)
extern const InterpHalfKernels kInterpHalfKernels;
// Returns null where the kernels are not built, so callers must test the result.
// forward_half_arithmetic then computes in single precision.
const InterpHalfKernels* interp_half_kernels() {
  return &kInterpHalfKernels;
}
#else
const InterpHalfKernels* interp_half_kernels() {
  return nullptr;
}
#endif

InterpArm::InterpArm() {
  support_packing = true;
  support_bf16_storage = true;
  // Half storage depends on the CPU found at run time. Without it, forward does not read 16-bit
  // data as halves, whatever the options say.
  support_fp16_storage = cpu_support_arm_fp16() != 0;
}

// The frame shared by every path: size reference, the dims cases, sharing
// an unchanged size, nearest copies; interpolation goes to Resizer.
template <Fmt F, bool kFuseCubic, bool kFuseBlend>
static int RunInterp(const Interp& layer, const std::vector<Tensor>& bottom_blobs,
                     std::vector<Tensor>& top_blobs, const Option& opt) {
  const Tensor& bottom = bottom_blobs[0];
  Tensor& top = top_blobs[0];
  const int w = bottom.w, h = bottom.h, c = bottom.c, dims = bottom.dims;
  const size_t elemsize = bottom.elemsize;
  const int elempack = bottom.elempack;
  // The second input supplies only its width and height; its contents are not read.
  const int outw = bottom_blobs[1].w, outh = bottom_blobs[1].h;
  if (dims == 4)
    return -1;
  if (outw < 0 || outh < 0)
    return -100;

  // A 1-D input becomes one constant plane per element: element q fills channel q. elemsize spans
  // all lanes of a packed element, so the byte copies work for any format and packing.
  if (dims == 1) {
    top.create_3d_packed(outw, outh, w, elemsize, elempack, opt.blob_allocator);
    if (top.empty())
      return -100;
    const size_t plane = static_cast<size_t>(outw) * outh;
    for (int q = 0; q < w; q++) {
      const unsigned char* v = bottom.ptr<const unsigned char>() + q * elemsize;
      unsigned char* out = top.channel_ptr<unsigned char>(q);
      for (size_t i = 0; i < plane; i++)
        memcpy(out + i * elemsize, v, elemsize);
    }
    return 0;
  }
  // A 2-D tensor keeps its height, so its width alone decides whether anything changes.
  if (dims == 2 ? outw == w : (outw == w && outh == h)) {
    top = bottom;
    return 0;
  }
  if (dims == 2)
    top.create_2d_packed(outw, h, elemsize, elempack, opt.blob_allocator);
  else
    top.create_3d_packed(outw, outh, c, elemsize, elempack, opt.blob_allocator);
  if (top.empty())
    return -100;

  if (layer.resize_type == 1) {
    // The ratio maps output columns to source columns. With a fixed output width it comes from the
    // real sizes, so w = 4 and outw = 8 give 0.5; otherwise it is the inverse of the configured
    // scale.
    const float rw = layer.output_width
                         ? static_cast<float>(w) / static_cast<float>(outw)
                         : 1.f / layer.width_scale;
    if (dims == 2) {
      for (int y = 0; y < h; y++)
        NearestRows(bottom.ptr<const unsigned char>() + static_cast<size_t>(y) * w * elemsize,
                    w, top.ptr<unsigned char>() + static_cast<size_t>(y) * outw * elemsize,
                    outw, rw, elemsize);
      return 0;
    }
    const float rh = layer.output_height
                         ? static_cast<float>(h) / static_cast<float>(outh)
                         : 1.f / layer.height_scale;
    for (int q = 0; q < c; q++) {
      const unsigned char* in = bottom.channel_ptr<const unsigned char>(q);
      unsigned char* out = top.channel_ptr<unsigned char>(q);
      // The vertical step picks one source row per output row, and NearestRows then picks the
      // columns.
      for (int y = 0; y < outh; y++)
        NearestRows(in + static_cast<size_t>(internal::NearestIndex(rh, y, h)) * w * elemsize,
                    w, out + static_cast<size_t>(y) * outw * elemsize, outw, rw,
                    elemsize);
    }
    return 0;
  }

  // Type 1 has returned above and type 3 is bicubic; other values are handled as bilinear.
  const bool cubic = layer.resize_type == 3;
  if (elempack == 4) {
    using R = Resizer<F, 4, kFuseCubic, kFuseBlend>;
    return dims == 2 ? R::Rows(cubic, bottom, top, outw, layer.align_corners)
                     : R::Planes(cubic, bottom, top, outw, outh, layer.align_corners);
  }
  using R = Resizer<F, 1, kFuseCubic, kFuseBlend>;
  return dims == 2 ? R::Rows(cubic, bottom, top, outw, layer.align_corners)
                   : R::Planes(cubic, bottom, top, outw, outh, layer.align_corners);
}

// A 16-bit input packed by 8 runs packed by 4 on the paths that serve 4.
static bool RepackEightToFour(const std::vector<Tensor>& bottom_blobs,
                              std::vector<Tensor>& repacked, const Option& opt) {
  // Returns false without touching repacked when no conversion applies, and the caller then uses
  // the original inputs. 4-D inputs are left alone because RunInterp rejects them.
  if (bottom_blobs[0].elempack != 8 || bottom_blobs[0].dims == 4)
    return false;
  Option scratch = opt;
  scratch.blob_allocator = opt.workspace_allocator;
  // Copying the whole vector keeps the size reference at index 1; only entry 0 is replaced. The
  // converted tensor is temporary and comes from the workspace allocator, and callers must check
  // it for empty.
  repacked = bottom_blobs;
  convert_packing(bottom_blobs[0], repacked[0], 4, scratch);
  return true;
}

int InterpArm::forward(const std::vector<Tensor>& bottom_blobs,
                       std::vector<Tensor>& top_blobs, const Option& opt) const {
  const int bits = bottom_blobs[0].elembits();
  // Half is tested before bfloat16, so it wins when both storage options are on. The bits look the
  // same either way, which leaves the options to decide how they are read.
  if (bits == 16 && support_fp16_storage && opt.use_fp16_storage) {
    return opt.use_fp16_arithmetic
               ? forward_half_arithmetic(bottom_blobs, top_blobs, opt)
               : forward_half_storage(bottom_blobs, top_blobs, opt);
  }
  if (bits == 16 && opt.use_bf16_storage)
    return forward_bfloat16(bottom_blobs, top_blobs, opt);
  // 16-bit data without a 16-bit storage switch cannot be read as floats.
  if (bits != 32)
    return -1;
  return RunInterp<Fmt::kF32, false, false>(*this, bottom_blobs, top_blobs, opt);
}

int InterpArm::forward_bfloat16(const std::vector<Tensor>& bottom_blobs,
                                std::vector<Tensor>& top_blobs,
                                const Option& opt) const {
  std::vector<Tensor> repacked;
  if (RepackEightToFour(bottom_blobs, repacked, opt)) {
    if (repacked[0].empty())
      return -100;
    return RunInterp<Fmt::kBf16, false, false>(*this, repacked, top_blobs, opt);
  }
  return RunInterp<Fmt::kBf16, false, false>(*this, bottom_blobs, top_blobs, opt);
}

// Computes in single precision and stores halves, with fused multiply-adds switched on for the
// packed cubic passes and the eight-column blend. Pack-8 input yields pack-4 output.
int InterpArm::forward_half_storage(const std::vector<Tensor>& bottom_blobs,
                                    std::vector<Tensor>& top_blobs,
                                    const Option& opt) const {
  std::vector<Tensor> repacked;
  if (RepackEightToFour(bottom_blobs, repacked, opt)) {
    if (repacked[0].empty())
      return -100;
    return RunInterp<Fmt::kHalf, true, true>(*this, repacked, top_blobs, opt);
  }
  return RunInterp<Fmt::kHalf, true, true>(*this, bottom_blobs, top_blobs, opt);
}

int InterpArm::forward_half_arithmetic(const std::vector<Tensor>& bottom_blobs,
                                       std::vector<Tensor>& top_blobs,
                                       const Option& opt) const {
  const Tensor& bottom = bottom_blobs[0];
  const int elempack = bottom.elempack;
  const int dims = bottom.dims;
  // These cases do no arithmetic, and without packing by 8 the storage path handles them with no
  // repacking.
  if (elempack != 8 && (dims == 1 || resize_type == 1))
    return forward_half_storage(bottom_blobs, top_blobs, opt);
  // Broadcasts and nearest copies of pack-8 elements only move data.
  if (dims == 1 || dims == 4 || resize_type == 1)
    return RunInterp<Fmt::kHalf, true, true>(*this, bottom_blobs, top_blobs, opt);
  const InterpHalfKernels* k = interp_half_kernels();
  if (!k) {
    // No half arithmetic in this build: single precision, rounded once, in
    // the input's packing.
    if (elempack != 8)
      return forward_half_storage(bottom_blobs, top_blobs, opt);
    Option scratch = opt;
    // The pack-4 result is an intermediate, so it is placed in workspace memory. The final
    // conversion uses opt again, which puts the real output in the blob allocator.
    scratch.blob_allocator = opt.workspace_allocator;
    std::vector<Tensor> tops(1);
    const int ret = forward_half_storage(bottom_blobs, tops, scratch);
    if (ret != 0)
      return ret;
    convert_packing(tops[0], top_blobs[0], 8, opt);
    return top_blobs[0].empty() ? -100 : 0;
  }
  Tensor& top = top_blobs[0];
  const int w = bottom.w, h = bottom.h, c = bottom.c;
  const int outw = bottom_blobs[1].w, outh = bottom_blobs[1].h;
  if (outw < 0 || outh < 0)
    return -100;
  if (dims == 2 ? outw == w : (outw == w && outh == h)) {
    top = bottom;
    return 0;
  }
  const int pack = elempack == 8 || elempack == 4 ? elempack : 1;
  if (dims == 2)
    top.create_2d_packed(outw, h, bottom.elemsize, elempack, opt.blob_allocator);
  else
    top.create_3d_packed(outw, outh, c, bottom.elemsize, elempack, opt.blob_allocator);
  if (top.empty())
    return -100;
  const bool cubic = resize_type == 3;
  return dims == 2
             ? HalfResizer::Rows(*k, cubic, bottom, top, pack, outw, align_corners)
             : HalfResizer::Planes(*k, cubic, bottom, top, pack, outw, outh,
                                   align_corners);
}

void build_linear_weights_half(int in, int out, int* offsets,
                               uint16_t* weights, int align_corners) {
  for (int i = 0; i < out; i++) {
    int s;
    float t;
    internal::SourceCoordinate(in, out, i, align_corners, &s, &t);
    // Left of the first element the pair is pinned to the start with full weight on element 0.
    if (s < 0) {
      s = 0;
      t = 0.f;
    }
    // Past the last pair, full weight goes to the last element: with in = 4, s = 3 becomes 2 with
    // weights 0 and 1. This clamp must come second. For in = 1 it yields offset -1 and puts the
    // weight on element 0, while the tap at -1 has weight zero.
    if (s >= in - 1) {
      s = in - 2;
      t = 1.f;
    }
    offsets[i] = s;
    weights[2 * i] = RoundToHalf(1.f - t);
    weights[2 * i + 1] = RoundToHalf(t);
  }
}

void build_cubic_weights_half(int in, int out, int* offsets,
                              uint16_t* weights, int align_corners) {
  // Cubic weight for the two taps nearest the sample, at distances t and 1 - t. The outer tap at
  // distance t + 1 uses the other polynomial below.
  auto inner = [](float u) {
    const float u2 = u * u;
    return (1.25f * (u2 * u) - 2.25f * u2) + 1.f;
  };
  for (int i = 0; i < out; i++) {
    uint16_t* w = weights + 4 * i;
    // A single element cannot be served by the folds below. Offset 1 makes the first tap element
    // 0, which takes the full weight.
    if (in == 1) {
      offsets[i] = 1;
      w[0] = kHalfOne, w[1] = kHalfZero, w[2] = kHalfZero, w[3] = kHalfZero;
      continue;
    }
    int s;
    float t;
    internal::SourceCoordinate(in, out, i, align_corners, &s, &t);
    const float x = t + 1.f;
    const float x2 = x * x;
    uint16_t w0 = RoundToHalf(((3.75f * x2 + (-0.75f) * (x2 * x)) + (-6.f) * x) + 3.f);
    uint16_t w1 = RoundToHalf(inner(t));
    uint16_t w2 = RoundToHalf(inner(1.f - t));
    // The last weight is what the three rounded ones leave of 1, so their rounding errors are
    // absorbed here. For t = 0.5 the weights are -0.09375, 0.59375, 0.59375 and -0.09375.
    uint16_t w3 = RoundToHalf(((1.f - H(w0)) - H(w1)) - H(w2));
    // Taps before the start are folded onto element 0 and the window moves to elements 0 to 3. For
    // s = -1 only the fourth tap lies beyond element 0, so it keeps its weight at element 1 and
    // element 0 gets the remainder.
    if (s < 0) {
      s = 1;
      const uint16_t f3 = w3;
      w0 = HSub(kHalfOne, f3), w1 = f3, w2 = kHalfZero, w3 = kHalfZero;
    } else if (s == 0) {
      s = 1;
      const uint16_t f0 = HAdd(w0, w1), f1 = w2, f2 = w3;
      w0 = f0, w1 = f1, w2 = f2, w3 = kHalfZero;
    }
    // A separate test on the updated s, because a short input can need both folds. For in = 3 and
    // s = 0, the first fold sets s to 1 and this one shifts the weights by one tap, leaving weight
    // zero on the tap at -1.
    if (s == in - 2) {
      s = in - 3;
      const uint16_t f1 = w0, f2 = w1, f3 = HAdd(w2, w3);
      w0 = kHalfZero, w1 = f1, w2 = f2, w3 = f3;
    } else if (s >= in - 1) {
      s = in - 3;
      const uint16_t f2 = w0, f3 = HSub(kHalfOne, w0);
      w0 = kHalfZero, w1 = kHalfZero, w2 = f2, w3 = f3;
    }
    offsets[i] = s;
    w[0] = w0, w[1] = w1, w[2] = w2, w[3] = w3;
  }
}

}  // namespace qvex
