/*
 * Applies an elementwise operation, picked by a numeric code, to two broadcast tensors or to a
 * tensor and a stored scalar. The forward methods choose a storage format from the options and the
 * element width. TwoInputForm then brings both operands to one rank, checks that they broadcast,
 * allocates the output and puts the operand with the larger pack first. A table indexed by the
 * code leads to a kernel instantiated for that format and operation, which walks the tensors in
 * spans. Lanes are widened to single precision on load and narrowed again on store.
 */
#include "qvex/layer/arm/binary_op_arm.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <type_traits>

#include "qvex/cpu.h"
#include "qvex/layer/arm/pointwise_arm.h"
#include "qvex/layer/arm/vec_math.h"

namespace qvex {

// Add, multiply, max, min and unknown codes fall through unchanged. For the others, 5 - 3 with the
// operands exchanged becomes kRSub on (3, 5), which still computes 5 - 3.
int reversed_operation(int code) {
  switch (code) {
    case BinaryOp::kSub:
      return BinaryOp::kRSub;
    case BinaryOp::kRSub:
      return BinaryOp::kSub;
    case BinaryOp::kDiv:
      return BinaryOp::kRDiv;
    case BinaryOp::kRDiv:
      return BinaryOp::kDiv;
    case BinaryOp::kPow:
      return BinaryOp::kRPow;
    case BinaryOp::kRPow:
      return BinaryOp::kPow;
    case BinaryOp::kAtan2:
      return BinaryOp::kRAtan2;
    case BinaryOp::kRAtan2:
      return BinaryOp::kAtan2;
  }
  return code;
}

float32x4_t pow_approx4(float32x4_t a, float32x4_t b) {
  const float32x4_t r = vec_pow(a, b);
  // Bases <= 0 and NaN: the polynomial log has no value there, powf has.
  const uint32x4_t bad = vmvnq_u32(vcgtq_f32(a, vdupq_n_f32(0.f)));
  uint32_t mask[4];
  vst1q_u32(mask, bad);
  if ((mask[0] | mask[1] | mask[2] | mask[3]) == 0)
    return r;
  float x[4], y[4], z[4];
  vst1q_f32(x, a);
  vst1q_f32(y, b);
  vst1q_f32(z, r);
  // For bases {2, 0, 3, -1} only lanes 1 and 3 are replaced by powf; lanes 0 and 2 keep the
  // polynomial result.
  for (int k = 0; k < 4; k++)
    if (mask[k])
      z[k] = powf(x[k], y[k]);
  return vld1q_f32(z);
}

namespace {

// The operation is fixed at compile time, so each instantiation keeps a single branch. Reversed
// codes use the same intrinsic with a and b exchanged. A new code needs a branch here, since
// otherwise the final return would hand back a unchanged.
template <int kCode>
inline float32x4_t BinaryVec(float32x4_t a, float32x4_t b) {
  if constexpr (kCode == BinaryOp::kAdd)
    return vaddq_f32(a, b);
  if constexpr (kCode == BinaryOp::kSub)
    return vsubq_f32(a, b);
  if constexpr (kCode == BinaryOp::kMul)
    return vmulq_f32(a, b);
  if constexpr (kCode == BinaryOp::kDiv)
    return vdivq_f32(a, b);
  if constexpr (kCode == BinaryOp::kMax)
    return vmaxq_f32(a, b);
  if constexpr (kCode == BinaryOp::kMin)
    return vminq_f32(a, b);
  if constexpr (kCode == BinaryOp::kPow)
    return pow_approx4(a, b);
  if constexpr (kCode == BinaryOp::kRSub)
    return vsubq_f32(b, a);
  if constexpr (kCode == BinaryOp::kRDiv)
    return vdivq_f32(b, a);
  if constexpr (kCode == BinaryOp::kRPow)
    return pow_approx4(b, a);
  // These two codes go lane by lane through the same scalar formula as the span tails, so a value
  // does not depend on whether it falls in a group or in the tail.
  if constexpr (kCode == BinaryOp::kAtan2 || kCode == BinaryOp::kRAtan2) {
    float x[4], y[4];
    vst1q_f32(x, a);
    vst1q_f32(y, b);
    for (int k = 0; k < 4; k++)
      x[k] = binary_op_formula<kCode>(x[k], y[k]);
    return vld1q_f32(x);
  }
  return a;
}

// |n| first values against |n| second values: groups of four, then one at
// a time.
template <typename S, int kCode>
void Pairwise(const typename S::Scalar* a,
              const typename S::Scalar* b,
              typename S::Scalar* o,
              int n) {
  // For n = 13 the loops take 8 values, then 4, then 1; the last one uses the scalar formula.
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const float32x4_t a0 = S::load(a + i), a1 = S::load(a + i + 4);
    const float32x4_t b0 = S::load(b + i), b1 = S::load(b + i + 4);
    S::store(o + i, BinaryVec<kCode>(a0, b0));
    S::store(o + i + 4, BinaryVec<kCode>(a1, b1));
  }
  for (; i + 4 <= n; i += 4)
    S::store(o + i, BinaryVec<kCode>(S::load(a + i), S::load(b + i)));
  for (; i < n; i++)
    o[i] = S::narrow(binary_op_formula<kCode>(S::widen(a[i]), S::widen(b[i])));
}

// |n| first values against the single-precision scalar |s| (the second
// operand); |a| and |o| may be the same run.
template <typename S, int kCode>
void binary_scalar_span(const typename S::Scalar* a,
                        float s,
                        typename S::Scalar* o,
                        int n) {
  // The scalar is spread over four lanes once and stays in single precision for the whole run.
  // Each group is loaded before its result is stored, which is what lets a and o be the same run.
  const float32x4_t vb = vdupq_n_f32(s);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const float32x4_t a0 = S::load(a + i), a1 = S::load(a + i + 4);
    S::store(o + i, BinaryVec<kCode>(a0, vb));
    S::store(o + i + 4, BinaryVec<kCode>(a1, vb));
  }
  for (; i + 4 <= n; i += 4)
    S::store(o + i, BinaryVec<kCode>(S::load(a + i), vb));
  for (; i < n; i++)
    o[i] = S::narrow(binary_op_formula<kCode>(S::widen(a[i]), s));
}

// The bfloat16 instance with its own name: |n| values against the
// single-precision scalar |s| (never narrowed), in place or not.
template <int kCode>
void binary_scalar_span_bf16(const uint16_t* a, uint16_t* o, int n, float s) {
  // The argument order differs between the two functions: here the scalar comes last, there it
  // follows the input.
  binary_scalar_span<Bf16Lanes, kCode>(a, s, o, n);
}

// The scalar |s| (the first operand) against |n| second values.
template <typename S, int kCode>
void ScalarAgainst(float s,
                   const typename S::Scalar* b,
                   typename S::Scalar* o,
                   int n) {
  // The scalar stays on the left, so kSub gives s - b[i] and the code needs no reversal here.
  const float32x4_t va = vdupq_n_f32(s);
  int i = 0;
  for (; i + 4 <= n; i += 4)
    S::store(o + i, BinaryVec<kCode>(va, S::load(b + i)));
  for (; i < n; i++)
    o[i] = S::narrow(binary_op_formula<kCode>(s, S::widen(b[i])));
}

// One output span from a first span of |na| elements packed by |pa| and a
// second of |nb| packed by |pb| (pa >= pb); counts in packed elements.
template <typename S, int kCode>
void binary_span_kernel(const typename S::Scalar* a,
                        const typename S::Scalar* b,
                        typename S::Scalar* o,
                        int na,
                        int nb,
                        int pa,
                        int pb) {
  // Packed elements hold |pa| (4 or 8) lanes: pa / 4 vectors each.
  const int vectors = pa / 4;
  if (pa == pb) {
    // With equal packs and equal counts the lanes line up one to one, so packing can be ignored
    // and the span treated as na * pa plain scalars.
    if (na == nb) {
      Pairwise<S, kCode>(a, b, o, na * pa);
    } else if (nb == 1) {
      if (pa == 1) {
        binary_scalar_span<S, kCode>(a, S::widen(b[0]), o, na);
      } else {
        // The single packed element of b holds a separate value per lane, so it cannot be reduced
        // to one scalar. The outer loop walks its vectors to load each once: at pa = 8, v = 1
        // covers lanes 4 to 7 of every element, at offsets 8 * k + 4.
        for (int v = 0; v < vectors; v++) {
          const float32x4_t vb = S::load(b + 4 * v);
          for (int k = 0; k < na; k++)
            S::store(o + pa * k + 4 * v,
                     BinaryVec<kCode>(S::load(a + pa * k + 4 * v), vb));
        }
      }
    } else if (na == 1) {
      if (pa == 1) {
        ScalarAgainst<S, kCode>(S::widen(a[0]), b, o, nb);
      } else {
        // Mirror of the case above: the one packed element of a is reused for all nb elements of
        // b, and stays the left operand.
        for (int v = 0; v < vectors; v++) {
          const float32x4_t va = S::load(a + 4 * v);
          for (int k = 0; k < nb; k++)
            S::store(o + pa * k + 4 * v,
                     BinaryVec<kCode>(va, S::load(b + pa * k + 4 * v)));
        }
      }
    }
    return;
  }
  // TwoInputForm leaves only a pack of 4 or 8 against a pack of 1 for this part, with the packed
  // operand first.
  if ((pa != 4 && pa != 8) || pb != 1)
    return;
  if (na == nb) {
    // Each unpacked value applies to all pa lanes of the packed element at the same position,
    // because b has extent 1 along the packed axis.
    for (int k = 0; k < na; k++) {
      const float32x4_t vb = vdupq_n_f32(S::widen(b[k]));
      for (int v = 0; v < vectors; v++)
        S::store(o + pa * k + 4 * v,
                 BinaryVec<kCode>(S::load(a + pa * k + 4 * v), vb));
    }
  } else if (nb == 1) {
    // One value serves every lane, so the span is walked as a flat list of vectors: na = 5 at pa =
    // 8 makes 10 of them.
    const float32x4_t vb = vdupq_n_f32(S::widen(b[0]));
    for (int k = 0; k < na * vectors; k++)
      S::store(o + 4 * k, BinaryVec<kCode>(S::load(a + 4 * k), vb));
  } else if (na == 1) {
    // Here the packed operand is the one being repeated: its single element meets each b[k] in
    // turn and yields nb packed elements.
    for (int k = 0; k < nb; k++) {
      const float32x4_t vb = vdupq_n_f32(S::widen(b[k]));
      for (int v = 0; v < vectors; v++)
        S::store(o + pa * k + 4 * v, BinaryVec<kCode>(S::load(a + 4 * v), vb));
    }
  }
}

// The start of row (z, y) of channel q, in scalars.
template <typename T>
T* SpanRow(const Tensor& t, int q, int z, int y) {
  // Channels are cstep packed elements apart, so q is scaled by cstep and not by w * h * d. With w
  // = 3, h = 4, cstep = 12 and elempack = 4, row 2 of channel 1 starts at scalar (12 + 6) * 4 =
  // 72.
  return static_cast<T*>(t.data) +
         (t.cstep * q + (static_cast<size_t>(z) * t.h + y) * t.w) * t.elempack;
}

// Tries the cheapest walk first: one scalar against everything, then identical shapes, then spans
// as long as the second operand's shape allows. It relies on TwoInputForm for compatible extents
// and operand order, and does not check them again.
template <typename S, int kCode>
void binary_broadcast_spans(const Tensor& first,
                            const Tensor& second,
                            Tensor& out) {
  using T = typename S::Scalar;
  const size_t second_scalars = static_cast<size_t>(second.w) * second.h *
                                second.d * second.c * second.elempack;
  // Only the second operand is tested, because at equal packs the caller puts the one with fewer
  // values there. The output then has the shape of first, so one count fits both.
  if (second_scalars == 1) {
    const float s = S::widen(*static_cast<const T*>(second.data));
    const int n = first.w * first.h * first.d * first.elempack;
    for (int q = 0; q < first.c; q++) {
      if constexpr (std::is_same<S, Bf16Lanes>::value)
        binary_scalar_span_bf16<kCode>(first.channel_ptr<const T>(q),
                                       out.channel_ptr<T>(q), n, s);
      else
        binary_scalar_span<S, kCode>(first.channel_ptr<const T>(q), s,
                                     out.channel_ptr<T>(q), n);
    }
    return;
  }
  if (first.dims == second.dims && first.w == second.w && first.h == second.h &&
      first.d == second.d && first.c == second.c &&
      first.elempack == second.elempack) {
    // A whole channel is one run; going channel by channel steps over any gap that cstep leaves
    // between them.
    const int n = first.w * first.h * first.d * first.elempack;
    for (int q = 0; q < first.c; q++)
      Pairwise<S, kCode>(first.channel_ptr<const T>(q),
                         second.channel_ptr<const T>(q), out.channel_ptr<T>(q),
                         n);
    return;
  }
  const int pa = first.elempack, pb = second.elempack;
  if (out.dims == 2) {
    // An extent is either the output's or 1, so clamping the index repeats a lone row: with
    // second.h = 1, every y reads row 0.
    for (int y = 0; y < out.h; y++)
      binary_span_kernel<S, kCode>(
          SpanRow<const T>(first, 0, 0, std::min(y, first.h - 1)),
          SpanRow<const T>(second, 0, 0, std::min(y, second.h - 1)),
          SpanRow<T>(out, 0, 0, y), first.w, second.w, pa, pb);
    return;
  }
  // Rank-1 pairs have already returned above: they arrive unpacked, either with equal widths or
  // with a second operand of one value.
  if (out.dims < 3)
    return;
  for (int q = 0; q < out.c; q++) {
    const int fq = std::min(q, first.c - 1), sq = std::min(q, second.c - 1);
    // With one packed element per channel in second, a channel of the output is a single span, the
    // longest this walk can use.
    if (second.w * second.h * second.d == 1) {
      binary_span_kernel<S, kCode>(
          first.channel_ptr<const T>(fq), second.channel_ptr<const T>(sq),
          out.channel_ptr<T>(q), first.w * first.h * first.d, 1, pa, pb);
    } else if (second.w * second.h == 1) {
      // second varies only by depth here, so each depth slice of first, w * h elements, meets one
      // packed element.
      for (int z = 0; z < out.d; z++)
        binary_span_kernel<S, kCode>(
            SpanRow<const T>(first, fq, std::min(z, first.d - 1), 0),
            SpanRow<const T>(second, sq, std::min(z, second.d - 1), 0),
            SpanRow<T>(out, q, z, 0), first.w * first.h, 1, pa, pb);
    } else {
      // In the general case spans are single rows, and binary_span_kernel repeats whichever
      // operand has width 1.
      for (int z = 0; z < out.d; z++)
        for (int y = 0; y < out.h; y++)
          binary_span_kernel<S, kCode>(
              SpanRow<const T>(first, fq, std::min(z, first.d - 1),
                               std::min(y, first.h - 1)),
              SpanRow<const T>(second, sq, std::min(z, second.d - 1),
                               std::min(y, second.h - 1)),
              SpanRow<T>(out, q, z, y), first.w, second.w, pa, pb);
    }
  }
}

template <typename S, int kCode>
void ScalarForm(Tensor& t, float s) {
  using T = typename S::Scalar;
  // The same scalar applies to every lane, so the pack only multiplies the count and needs no
  // kernel of its own.
  const int n = t.w * t.h * t.d * t.elempack;
  for (int q = 0; q < t.c; q++) {
    if constexpr (std::is_same<S, Bf16Lanes>::value)
      binary_scalar_span_bf16<kCode>(t.channel_ptr<T>(q), t.channel_ptr<T>(q),
                                     n, s);
    else
      binary_scalar_span<S, kCode>(t.channel_ptr<T>(q), s, t.channel_ptr<T>(q),
                                   n);
  }
}

using BroadcastFn = void (*)(const Tensor&, const Tensor&, Tensor&);
using ScalarFn = void (*)(Tensor&, float);

// Turns the run-time code into a compile-time one: the entry at position k is the function
// instantiated for the k-th listed code. There is no bounds check, so callers must reject codes
// outside the list before indexing.
template <typename S, int... kCodes>
struct BinaryTable {
  static constexpr BroadcastFn broadcast[] = {
      binary_broadcast_spans<S, kCodes>...};
  static constexpr ScalarFn scalar[] = {ScalarForm<S, kCodes>...};
};
// The list has to run from 0 upwards without gaps, since the position is used as the code.
template <typename S>
using BinaryCodeTable = BinaryTable<S, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11>;

// Extents in scalars (the packed axis times its pack): w, h, d, c.
void RealExtents(const Tensor& t, int e[4]) {
  // The packed axis is w for rank 1, h for rank 2 and c above that. A rank-3 tensor with w = 6, h
  // = 5, c = 2 and elempack 4 gives {6, 5, 1, 8}.
  e[0] = t.w;
  e[1] = t.h;
  e[2] = t.d;
  e[3] = t.c;
  const int outer = t.dims == 1 ? 0 : t.dims == 2 ? 1 : 3;
  e[outer] *= t.elempack;
}

// A header over |t|'s scalars as one unpacked row of rank |dims|; shares the
// data (the caller keeps |t| alive).
Tensor UnpackedRow(const Tensor& t, int dims) {
  // Lanes of a packed row are consecutive, so only the header changes: w = 2 with elempack 4 and
  // elemsize 16 becomes 8 scalars of 4 bytes.
  const int n = t.w * t.elempack;
  return Tensor::create_external(t.data, dims, n, 1, 1, 1,
                                 t.elemsize / t.elempack, 1);
}

// Raises t to rank R by adding axes of extent 1 on the inside, so its outermost axis stays
// outermost; a rank-1 operand may become a row instead. The result can be empty if workspace
// storage is refused, which the caller must test.
Tensor Align(const Tensor& t, const Tensor& other, int R, const Option& opt) {
  Allocator* ws = opt.workspace_allocator;
  // Two rank-1 operands are both unpacked, so they can be compared and combined value by value
  // whatever their packs were.
  if (t.dims == R)
    return R == 1 && t.elempack != 1 ? UnpackedRow(t, 1) : t;
  if (t.dims == 1) {
    const int scalars = t.w * t.elempack;
    const int other_outer = (R == 2 ? other.h : other.c) * other.elempack;
    // Against 8 channels, a row of 8 values becomes one value per channel, while a row of 3 stays
    // a row along w. When the count matches the outermost axis, that reading wins even if it also
    // equals the width.
    if (scalars != other_outer)
      return UnpackedRow(t, R);
    return R == 2   ? t.reshape_2d(1, t.w, ws)
           : R == 3 ? t.reshape_3d(1, 1, t.w, ws)
                    : t.reshape_4d(1, 1, 1, t.w, ws);
  }
  // A (w, h) matrix turns into h channels of w rows with one value each; at rank 4, w becomes the
  // depth instead.
  if (t.dims == 2)
    return R == 3 ? t.reshape_3d(1, t.w, t.h, ws)
                  : t.reshape_4d(1, 1, t.w, t.h, ws);
  return t.reshape_4d(1, t.w, t.h, t.c, ws);
}

// A 16-bit tensor packed by 8 repacked by 4 (the bfloat16 kernels take 1
// and 4); empty when it cannot be allocated.
Tensor RepackBy4(const Tensor& t, Allocator* allocator) {
  const int outer = t.dims == 1 ? t.w : t.dims == 2 ? t.h : t.c;
  Tensor r;
  // The outermost count doubles as the pack halves, and 8 bytes hold four 16-bit lanes.
  r.create_nd_packed(t.dims, t.dims == 1 ? outer * 2 : t.w,
                     t.dims == 2 ? outer * 2 : t.h, t.d,
                     t.dims >= 3 ? outer * 2 : 1, 8u, 4, allocator);
  if (r.empty())
    return r;
  // Inner elements per outer index, and the distance between outer indexes.
  const size_t inner = t.dims == 1   ? 1
                       : t.dims == 2 ? t.w
                                     : static_cast<size_t>(t.w) * t.h * t.d;
  // The two tensors can have different channel distances, so each keeps its own step.
  const size_t src_step = t.dims >= 3 ? t.cstep : inner;
  const size_t dst_step = r.dims >= 3 ? r.cstep : inner;
  const uint16_t* src = static_cast<const uint16_t*>(t.data);
  uint16_t* dst = static_cast<uint16_t*>(r.data);
  // Group o splits into groups 2 * o and 2 * o + 1. For o = 1, lanes 4 to 7 are channels 12 to 15
  // and land in group 3. Each memcpy moves four 16-bit values.
  for (int o = 0; o < outer; o++)
    for (size_t i = 0; i < inner; i++)
      for (int half = 0; half < 2; half++)
        memcpy(dst + ((2 * o + half) * dst_step + i) * 4,
               src + (o * src_step + i) * 8 + half * 4, 8);
  return r;
}

// Returns -1 for shapes or packs that cannot be combined and -100 when storage cannot be had. The
// checks come before the output is created, so a refused pair leaves out untouched.
template <typename S>
int TwoInputForm(int operation_code,
                 const Tensor& a_in,
                 const Tensor& b_in,
                 Tensor& out,
                 const Option& opt) {
  const int R = std::max(a_in.dims, b_in.dims);
  Tensor A = Align(a_in, b_in, R, opt);
  Tensor B = Align(b_in, a_in, R, opt);
  if (A.empty() || B.empty())
    return -100;
  int ea[4], eb[4];
  RealExtents(A, ea);
  RealExtents(B, eb);
  // Extents that are neither equal nor 1 would leave spans unwritten, and
  // so would an unpacked operand whose outermost axis does not broadcast
  // against a packed one.
  for (int k = 0; k < 4; k++)
    if (ea[k] != eb[k] && ea[k] != 1 && eb[k] != 1)
      return -1;
  // Pack 8 is accepted in half precision only; bfloat16 inputs packed by 8 have been repacked
  // before they get here.
  const int max_pack = std::is_same<S, Fp16Lanes>::value ? 8 : 4;
  for (int pack : {A.elempack, B.elempack})
    if (pack != 1 && pack != 4 && pack != max_pack)
      return -1;
  const int outer = R == 1 ? 0 : R == 2 ? 1 : 3;
  // Eight channels packed by 4 have c = 2, which cannot be stepped together with eight unpacked
  // channels at c = 8. One unpacked channel can, as it is repeated for every lane.
  if (A.elempack != B.elempack && ((A.elempack != 1 && B.elempack != 1) ||
                                   (A.elempack == 1 ? ea : eb)[outer] != 1))
    return -1;
  // These are packed extents: c = 2 at pack 4 against one unpacked channel gives c = 2 at pack 4,
  // which is again 8 channels.
  const int w = std::max(A.w, B.w), h = std::max(A.h, B.h);
  const int d = std::max(A.d, B.d), c = std::max(A.c, B.c);
  const int pack = std::max(A.elempack, B.elempack);
  const size_t elemsize = std::max(A.elemsize, B.elemsize);
  out.create_nd_packed(R, w, h, d, c, elemsize, pack, opt.blob_allocator);
  if (out.empty())
    return -100;
  // The code indexes a table without a bounds check, so it must be in range before the lookup.
  if (operation_code < BinaryOp::kAdd || operation_code > BinaryOp::kRAtan2)
    return 0;
  int code = operation_code;
  const Tensor* first = &A;
  const Tensor* second = &B;
  const int size_a = A.w * A.elempack * A.h * A.d * A.c;
  const int size_b = B.w * B.elempack * B.h * B.d * B.c;
  // binary_span_kernel needs the larger pack first, and the one-scalar path looks only at the
  // second operand. For one value minus 19 values, the 19 go first and code 1 becomes 7.
  if (A.elempack < B.elempack ||
      (A.elempack == B.elempack && size_a < size_b)) {
    std::swap(first, second);
    code = reversed_operation(code);
  }
  BinaryCodeTable<S>::broadcast[code](*first, *second, out);
  return 0;
}

}  // namespace

BinaryOpArm::BinaryOpArm() {
  support_packing = true;
  support_bf16_storage = true;
  // Both forward methods test this flag before taking the half path, so a processor without half
  // arithmetic never enters it.
  support_fp16_storage = cpu_support_arm_fp16() != 0;
}

int BinaryOpArm::forward(const std::vector<Tensor>& bottom_blobs,
                         std::vector<Tensor>& top_blobs,
                         const Option& opt) const {
  if (bottom_blobs.size() < 2 || top_blobs.empty())
    return -1;
  // The wider input decides, so a 16-bit path needs both inputs to be at most 16 bits wide. The
  // width cannot tell half from bfloat16; the options do, and half is tested first.
  const int bits =
      std::max(bottom_blobs[0].elembits(), bottom_blobs[1].elembits());
  if (support_fp16_storage && opt.use_fp16_storage && bits == 16)
    return forward_fp16_storage(bottom_blobs, top_blobs, opt);
  if (opt.use_bf16_storage && bits == 16)
    return forward_bf16_storage(bottom_blobs, top_blobs, opt);
  return TwoInputForm<Fp32Lanes>(operation_code, bottom_blobs[0],
                                 bottom_blobs[1], top_blobs[0], opt);
}

int BinaryOpArm::forward_bf16_storage(const std::vector<Tensor>& bottom_blobs,
                                      std::vector<Tensor>& top_blobs,
                                      const Option& opt) const {
  // Local tensors let a repacked version stand in for an input. Two inputs packed by 8 therefore
  // produce an output packed by 4.
  Tensor a = bottom_blobs[0], b = bottom_blobs[1];
  if (a.elempack == 8)
    a = RepackBy4(a, opt.workspace_allocator);
  if (b.elempack == 8)
    b = RepackBy4(b, opt.workspace_allocator);
  if (a.empty() || b.empty())
    return -100;
  return TwoInputForm<Bf16Lanes>(operation_code, a, b, top_blobs[0], opt);
}

int BinaryOpArm::forward_fp16_storage(const std::vector<Tensor>& bottom_blobs,
                                      std::vector<Tensor>& top_blobs,
                                      const Option& opt) const {
  // No repacking is needed, as the half instance takes pack 8 directly.
  return TwoInputForm<Fp16Lanes>(operation_code, bottom_blobs[0],
                                 bottom_blobs[1], top_blobs[0], opt);
}

int BinaryOpArm::forward_inplace_fp16_storage(Tensor& t) const {
  if (operation_code < kAdd || operation_code > kRAtan2)
    return 0;
  // The scalar is rounded to half precision first.
  const float s = Fp16Lanes::widen(Fp16Lanes::narrow(scalar_operand));
  BinaryCodeTable<Fp16Lanes>::scalar[operation_code](t, s);
  return 0;
}

// Uses the same order of format tests as forward, here on the one tensor, which is overwritten
// with the result.
int BinaryOpArm::forward_inplace(Tensor& t, const Option& opt) const {
  if (support_fp16_storage && opt.use_fp16_storage && t.elembits() == 16)
    return forward_inplace_fp16_storage(t);
  if (opt.use_bf16_storage && t.elembits() == 16)
    return forward_inplace_bf16_storage(t);
  if (operation_code < kAdd || operation_code > kRAtan2)
    return 0;
  BinaryCodeTable<Fp32Lanes>::scalar[operation_code](t, scalar_operand);
  return 0;
}

int BinaryOpArm::forward_inplace_bf16_storage(Tensor& t) const {
  if (operation_code < kAdd || operation_code > kRAtan2)
    return 0;
  // The scalar keeps full precision: 1.0078125 - 1.0078124 gives about 1.2e-7, whereas a scalar
  // truncated to bfloat16 would be 1 and give 0.0078125.
  BinaryCodeTable<Bf16Lanes>::scalar[operation_code](t, scalar_operand);
  return 0;
}

}  // namespace qvex
