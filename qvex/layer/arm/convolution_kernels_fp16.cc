// Half-arithmetic convolution kernels, built only for arm64 with
// armv8.2-a+fp16 (convolution_half_kernels.h).
#include <arm_neon.h>
#include <assert.h>
#include <math.h>
#include <string.h>

#include <initializer_list>
#include <utility>
#include <vector>

#include "qvex/layer/arm/activation_half.h"
#include "qvex/layer/arm/convolution_half_kernels.h"
#include "qvex/layer/arm/convolution_kernels.h"
#include "qvex/layer/arm/vec_math_half.h"

namespace qvex {
namespace {

// The memcpy reinterprets the 16 bits as a half without breaking aliasing rules. Widening half to
// single is exact, so in the scalar paths below values lose precision only in the single-precision
// arithmetic and in FromFloat.
inline float ToFloat(uint16_t h) {
  __fp16 v;
  memcpy(&v, &h, 2);
  return static_cast<float>(v);
}
// Nearest, ties to even, as the conversion instruction does.
inline uint16_t FromFloat(float f) {
  const __fp16 v = static_cast<__fp16>(f);
  uint16_t h;
  memcpy(&h, &v, 2);
  return h;
}
inline float16x8_t Load8(const uint16_t* p) {
  return vreinterpretq_f16_u16(vld1q_u16(p));
}
inline float16x4_t Load4(const uint16_t* p) {
  return vreinterpret_f16_u16(vld1_u16(p));
}
inline void Store8(uint16_t* p, float16x8_t v) {
  vst1q_u16(p, vreinterpretq_u16_f16(v));
}
inline void Store4(uint16_t* p, float16x4_t v) {
  vst1_u16(p, vreinterpret_u16_f16(v));
}
// Broadcasts raw half bits, so a value taken straight from a tensor is never converted on the way
// into a vector.
inline float16x8_t Dup8(uint16_t h) {
  return vreinterpretq_f16_u16(vdupq_n_u16(h));
}

// acc + a * b[L], one FMLA by element: GCC 12 would rather broadcast each
// lane into a register of its own and multiply whole vectors (the same
// result, twice the instructions).
template <int L>
inline float16x8_t FmaLane(float16x8_t acc, float16x8_t a, float16x8_t b) {
  // The half-precision by-element form can name only registers v0 to v15 as the indexed operand,
  // which is what constraint "x" demands of b; "w" would allow registers the instruction cannot
  // encode. The lane is an immediate in the instruction, so L has to be a template argument and
  // not a run-time value.
  asm("fmla %0.8h, %1.8h, %2.h[%3]" : "+w"(acc) : "w"(a), "x"(b), "i"(L));
  return acc;
}

// ---------------------------------------------------------------------------
// Blocked direct convolution.

struct DirectConvHalf {
  // State of one call, filled in by DirectConvBlockedFp16 and only read by the block methods. All
  // pointers are borrowed: the tensors, the bias and the offset table must outlive the block
  // calls. A null bias means that sums start from zero.
  const Tensor* bottom;
  Tensor* top;
  const Tensor* weights;
  const uint16_t* bias;
  HalfActivationParams hp;
  const int* offsets;
  // ks is the number of kernel positions, and ep and op are the lanes per packed input and output
  // channel. Cin counts scalar channels, not packed ones; W is the padded input width that base_of
  // uses as row stride.
  int ks, ep, op, W, Cin, OW, OH, sx, sy, act;

  const uint16_t* in_channel(int q) const {
    return bottom->channel_ptr<const uint16_t>(q);
  }
  uint16_t* out_channel(int q) const { return top->channel_ptr<uint16_t>(q); }

  // The g input values of the group at scalar channel q, position t.
  void load_group(int g, int q, size_t base, int t, uint16_t* x) const {
    // q must be a multiple of the input packing, and x needs room for 8 values whatever g is,
    // because packing by 8 stores 8 regardless of g. That is enough since Cin is a multiple of the
    // packing: packed by 8 only groups of 8 occur, packed by 4 only groups of 8 and 4. Packed by
    // 4, g = 8 and q = 8 read packed channels 2 and 3.
    const size_t at = base + offsets[t];
    if (ep == 8) {
      vst1q_u16(x, vld1q_u16(in_channel(q / 8) + at));
    } else if (ep == 4) {
      vst1_u16(x, vld1_u16(in_channel(q / 4) + at));
      if (g == 8)
        vst1_u16(x + 4, vld1_u16(in_channel(q / 4 + 1) + at));
    } else {
      for (int l = 0; l < g; l++)
        x[l] = in_channel(q + l)[at];
    }
  }

  size_t base_of(int i, int j) const {
    // Element offset of the window's top left corner for output row i, column j; load_group adds
    // the kernel position's own offset to it. With ep = 8, W = 10 and strides of 1, output (2, 3)
    // gives 8 * (2 * 10 + 3) = 184. The casts come before the products so that large tensors do
    // not overflow int.
    return static_cast<size_t>(ep) * (static_cast<size_t>(i) * sy * W +
                                      static_cast<size_t>(j) * sx);
  }

  void finish8(int p, int i, int j, const float16x8_t (&acc)[4]) const {
    // The pairing (A + B) + (C + D) is part of the result: half additions round, so another order
    // can change the last bit.
    float16x8_t r = vaddq_f16(vaddq_f16(acc[0], acc[1]),
                              vaddq_f16(acc[2], acc[3]));
    r = apply_fused_activation_fp16_vec(act, hp, r);
    const size_t pix = static_cast<size_t>(i) * OW + j;
    // p is a multiple of 8 here, so with 8 lanes the block is one packed channel. With 4 lanes it
    // covers two neighbouring channels, p = 8 going to channels 2 and 3, and unpacked output is
    // scattered one lane per channel.
    if (op == 8) {
      Store8(out_channel(p / 8) + pix * 8, r);
    } else if (op == 4) {
      Store4(out_channel(p / 4) + pix * 4, vget_low_f16(r));
      Store4(out_channel(p / 4 + 1) + pix * 4, vget_high_f16(r));
    } else {
      uint16_t v[8];
      Store8(v, r);
      for (int k = 0; k < 8; k++)
        out_channel(p + k)[pix] = v[k];
    }
  }

  void start8(int p, float16x8_t (&acc)[4]) const {
    // The bias enters the first sum only; finish8 adds the sums together, so putting it in more of
    // them would count it more than once.
    acc[0] = bias ? Load8(bias + p) : vdupq_n_f16(0.f);
    acc[1] = acc[2] = acc[3] = vdupq_n_f16(0.f);
  }

  // Input packed by 8, P neighbouring positions of row i from column j:
  // each weight vector loaded serves them all, and each position's sums
  // keep the order they have alone (lanes of the loaded input vector).
  template <int P>
  void packed8_positions(int p, int b, int i, int j) const {
    // Requires Cin to be a multiple of 8 and j + P to stay within OW. The positions differ only in
    // their input address, so grouping them saves weight loads without changing a result: P = 4
    // and P = 1 give the same bits for a pixel, and block8 can mix them in one row.
    size_t base[P];
    float16x8_t acc[P][4];
    for (int n = 0; n < P; n++) {
      base[n] = base_of(i, j + n);
      start8(p, acc[n]);
    }
    // Local sums: the compiler keeps them in registers over the walk.
    float16x8_t a[P][4];
#pragma GCC unroll 4
    for (int n = 0; n < P; n++)
      for (int l = 0; l < 4; l++)
        a[n][l] = acc[n][l];
    // Restarts at the block's first weight for each call and then moves strictly forward, 64
    // values (8 inputs by 8 outputs) per kernel position, in the order of the packed layout.
    const uint16_t* w = weights->channel_ptr<const uint16_t>(b);
    for (int q = 0; q + 7 < Cin; q += 8) {
      const uint16_t* c[P];
      for (int n = 0; n < P; n++)
        c[n] = in_channel(q / 8) + base[n];
      for (int t = 0; t < ks; t++) {
        const int o = offsets[t];
        float16x8_t x[P];
#pragma GCC unroll 4
        for (int n = 0; n < P; n++)
          x[n] = Load8(c[n] + o);
        // Weight vectors are taken four at a time: with P = 4 that makes 16 sums, 4 inputs and 4
        // weights, 24 of the 32 vector registers, so the sums need not go through memory.
        const float16x8_t w0 = Load8(w + 0), w1 = Load8(w + 8);
        const float16x8_t w2 = Load8(w + 16), w3 = Load8(w + 24);
#pragma GCC unroll 4
        for (int n = 0; n < P; n++) {
          // Input lane l goes to sum l & 3, lanes 0 to 3 first and 4 to 7 afterwards. This is the
          // sequence the generic walk in block8 follows, so both walks round alike.
          a[n][0] = FmaLane<0>(a[n][0], w0, x[n]);
          a[n][1] = FmaLane<1>(a[n][1], w1, x[n]);
          a[n][2] = FmaLane<2>(a[n][2], w2, x[n]);
          a[n][3] = FmaLane<3>(a[n][3], w3, x[n]);
        }
        const float16x8_t w4 = Load8(w + 32), w5 = Load8(w + 40);
        const float16x8_t w6 = Load8(w + 48), w7 = Load8(w + 56);
#pragma GCC unroll 4
        for (int n = 0; n < P; n++) {
          a[n][0] = FmaLane<4>(a[n][0], w4, x[n]);
          a[n][1] = FmaLane<5>(a[n][1], w5, x[n]);
          a[n][2] = FmaLane<6>(a[n][2], w6, x[n]);
          a[n][3] = FmaLane<7>(a[n][3], w7, x[n]);
        }
        w += 64;
      }
    }
    for (int n = 0; n < P; n++)
      finish8(p, i, j + n, a[n]);
  }

  void block8(int p, int b) const {
    // Computes output channels p to p + 7 from weight channel b. Input packed by 8 takes the
    // multi-position walk, four columns at a time and then singly; other packings go pixel by
    // pixel through load_group.
    const uint16_t* kernel = weights->channel_ptr<const uint16_t>(b);
    for (int i = 0; i < OH; i++) {
      int j = 0;
      if (ep == 8) {
        // Cin is a multiple of 8: the packed walk covers it.
        for (; j + 3 < OW; j += 4)
          packed8_positions<4>(p, b, i, j);
        for (; j < OW; j++)
          packed8_positions<1>(p, b, i, j);
        continue;
      }
      for (; j < OW; j++) {
        const size_t base = base_of(i, j);
        float16x8_t acc[4];
        start8(p, acc);
        const uint16_t* w = kernel;
        int q = 0;
        uint16_t x[8];
        // Consumes one input group over all kernel positions, advancing w and q, which it captures
        // by reference. The calls below must therefore follow the order in which the groups were
        // packed.
        auto walk = [&](int group) {
          for (int t = 0; t < ks; t++) {
            load_group(group, q, base, t, x);
            for (int l = 0; l < group; l++)
              acc[l & 3] = vfmaq_f16(acc[l & 3], Load8(w + l * 8), Dup8(x[l]));
            w += group * 8;
          }
          q += group;
        };
        // Groups of 8 repeat, after which fewer than 8 channels remain and 4, 2 and 1 can each
        // occur at most once. Cin = 15 runs 8, 4, 2, 1, while Cin = 13 runs 8, 4, 1.
        while (q + 7 < Cin)
          walk(8);
        if (q + 3 < Cin)
          walk(4);
        if (q + 1 < Cin)
          walk(2);
        if (q < Cin)
          walk(1);
        finish8(p, i, j, acc);
      }
    }
  }

  void block4(int p, int b) const {
    // The 4-output counterpart of block8: the same groups, the same four partial sums and the same
    // final pairing, with a weight vector of 4 outputs per input channel. It runs at most once per
    // convolution, for p to p + 3.
    const uint16_t* kernel = weights->channel_ptr<const uint16_t>(b);
    for (int i = 0; i < OH; i++)
      for (int j = 0; j < OW; j++) {
        const size_t base = base_of(i, j);
        float16x4_t acc[4];
        acc[0] = bias ? Load4(bias + p) : vdup_n_f16(0.f);
        acc[1] = acc[2] = acc[3] = vdup_n_f16(0.f);
        const uint16_t* w = kernel;
        int q = 0;
        uint16_t x[8];
        auto walk = [&](int group) {
          for (int t = 0; t < ks; t++) {
            load_group(group, q, base, t, x);
            for (int l = 0; l < group; l++)
              acc[l & 3] = vfma_f16(acc[l & 3], Load4(w + l * 4),
                                    vreinterpret_f16_u16(vdup_n_u16(x[l])));
            w += group * 4;
          }
          q += group;
        };
        while (q + 7 < Cin)
          walk(8);
        if (q + 3 < Cin)
          walk(4);
        if (q + 1 < Cin)
          walk(2);
        if (q < Cin)
          walk(1);
        float16x4_t r = vadd_f16(vadd_f16(acc[0], acc[1]),
                                 vadd_f16(acc[2], acc[3]));
        r = apply_fused_activation_fp16_vec(act, hp, r);
        const size_t pix = static_cast<size_t>(i) * OW + j;
        // Packing by 8 cannot get here, because Cout is then a multiple of 8 and leaves no block
        // of 4. The other branch is thus the unpacked layout.
        if (op == 4) {
          Store4(out_channel(p / 4) + pix * 4, r);
        } else {
          uint16_t v[4];
          Store4(v, r);
          for (int k = 0; k < 4; k++)
            out_channel(p + k)[pix] = v[k];
        }
      }
  }

  template <int BW>
  void scalar_block(int p, int b) const {
    // The last 2 or 1 output channels. Here vector lanes run over input channels rather than
    // outputs, so each output has one 8-lane sum in s and a separate scalar sum in r. Results are
    // written with one channel per output, which holds because Cout divides evenly by op: a
    // remainder of 2 or 1 implies unpacked output.
    const uint16_t* kernel = weights->channel_ptr<const uint16_t>(b);
    for (int i = 0; i < OH; i++)
      for (int j = 0; j < OW; j++) {
        const size_t base = base_of(i, j);
        float16x8_t s[BW];
        uint16_t r[BW];
        for (int o = 0; o < BW; o++) {
          s[o] = vdupq_n_f16(0.f);
          // The bias starts the scalar sum as raw half bits; the vector sums start at zero and are
          // folded onto it at the end.
          r[o] = bias ? bias[p + o] : FromFloat(0.f);
        }
        const uint16_t* w = kernel;
        int q = 0;
        uint16_t x[8];
        while (q + 7 < Cin) {
          for (int t = 0; t < ks; t++) {
            load_group(8, q, base, t, x);
            const float16x8_t xv = Load8(x);
            for (int o = 0; o < BW; o++)
              s[o] = vfmaq_f16(s[o], Load8(w + o * 8), xv);
            w += 8 * BW;
          }
          q += 8;
        }
        if (q + 3 < Cin) {
          for (int t = 0; t < ks; t++) {
            load_group(4, q, base, t, x);
            const float16x4_t xv = Load4(x);
            // The group of 4 continues in the low half of the same sums and carries the high half
            // over unchanged. A separate 4-lane sum would be added at a different point and could
            // round differently.
            for (int o = 0; o < BW; o++)
              s[o] = vcombine_f16(
                  vfma_f16(vget_low_f16(s[o]), Load4(w + o * 4), xv),
                  vget_high_f16(s[o]));
            w += 4 * BW;
          }
          q += 4;
        }
        auto terms = [&](int group) {
          for (int t = 0; t < ks; t++) {
            load_group(group, q, base, t, x);
            for (int l = 0; l < group; l++)
              for (int o = 0; o < BW; o++)
                r[o] = FromFloat(ToFloat(r[o]) +
                                 ToFloat(x[l]) * ToFloat(w[l * BW + o]));
            w += group * BW;
          }
          q += group;
        };
        if (q + 1 < Cin)
          terms(2);
        if (q < Cin)
          terms(1);
        const size_t pix = static_cast<size_t>(i) * OW + j;
        for (int o = 0; o < BW; o++) {
          // Folds the 8 lanes in a fixed order: l0 + l4, l1 + l5, l2 + l6 and l3 + l7 first, then
          // neighbouring pairs of those, then the two pair sums. Only after that is the scalar
          // sum, which holds the bias, added and the activation applied.
          float16x4_t v = vadd_f16(vget_low_f16(s[o]), vget_high_f16(s[o]));
          v = vpadd_f16(v, v);
          v = vpadd_f16(v, v);
          const float16x4_t sum =
              vadd_f16(vreinterpret_f16_u16(vdup_n_u16(r[o])), v);
          const uint16_t result =
              vget_lane_u16(vreinterpret_u16_f16(sum), 0);
          out_channel(p + o)[pix] = apply_fused_activation_fp16(act, hp, result);
        }
      }
  }
};

void DirectConvBlockedFp16(const Tensor& bottom, Tensor& top,
                           const Tensor& weights, const Tensor& bias,
                           int kw, int kh, int dx, int dy, int sx, int sy,
                           int act, const Tensor& params) {
  // Gathers the shapes once and then walks the output channels in the block sizes of the packed
  // weights. The weights must be packed in exactly this order, since nothing in the tensor is
  // examined to find out.
  DirectConvHalf k;
  k.ep = bottom.elempack;
  k.op = top.elempack;
  k.W = bottom.w;
  k.Cin = bottom.c * k.ep;
  k.OW = top.w;
  k.OH = top.h;
  k.sx = sx;
  k.sy = sy;
  k.act = act;
  k.ks = kw * kh;
  const int Cout = top.c * k.op;
  assert(k.ep == 1 || k.ep == 4 || k.ep == 8);
  assert(k.op == 1 || k.op == 4 || k.op == 8);
  // These conditions ensure that the smaller blocks meet only layouts they can write: the block of
  // 4 never sees output packed by 8, and the blocks of 2 and 1 see only unpacked output.
  assert(k.op == 1 || Cout % k.op == 0);
  assert(k.op != 8 || Cout % 8 == 0);
  // The last window has to end inside the padded input. For OW = 8, stride 1, kernel 3 and
  // dilation 1 the width must be at least 7 + 2 + 1 = 10; the kernels do not test bounds
  // themselves.
  assert(bottom.w >= (k.OW - 1) * sx + (kw - 1) * dx + 1);
  assert(bottom.h >= (k.OH - 1) * sy + (kh - 1) * dy + 1);
  // k.offsets points into this vector, so it has to stay alive and unchanged until the last block
  // call.
  std::vector<int> kernel_offsets;
  build_kernel_offsets(kernel_offsets, kw, kh, dx, dy, k.W, k.ep);
  k.offsets = kernel_offsets.data();
  k.bottom = &bottom;
  k.top = &top;
  k.weights = &weights;
  k.bias = bias.empty() ? nullptr : bias.ptr<const uint16_t>();
  // The activation parameters arrive as floats and are turned into their half form once, before
  // any pixel is computed.
  k.hp = round_activation_params(
      act, params.empty() ? nullptr : params.ptr<const float>());
  // b counts weight blocks and is not p / 8 once the small blocks begin. Cout = 13 gives p = 0, 8,
  // 12 with b = 0, 1, 2, the last block holding a single channel.
  int p = 0, b = 0;
  for (; p + 7 < Cout; p += 8, b++)
    k.block8(p, b);
  if (p + 3 < Cout) {
    k.block4(p, b);
    p += 4;
    b++;
  }
  if (p + 1 < Cout) {
    k.scalar_block<2>(p, b);
    p += 2;
    b++;
  }
  if (p < Cout)
    k.scalar_block<1>(p, b);
}

// ---------------------------------------------------------------------------
// Winograd input transforms.

inline float16x8_t add(float16x8_t a, float16x8_t b) { return vaddq_f16(a, b); }
// These helpers are overloaded for 8 and 4 lanes, so each transform is written once as a template
// over its vector type. The constant arguments become halves inside them; fma rounds once, whereas
// mul followed by add would round twice.
inline float16x8_t sub(float16x8_t a, float16x8_t b) { return vsubq_f16(a, b); }
inline float16x8_t mul(float16x8_t a, float c) {
  return vmulq_f16(a, vdupq_n_f16(c));
}
inline float16x8_t fma(float16x8_t acc, float16x8_t x, float c) {
  return vfmaq_f16(acc, x, vdupq_n_f16(c));
}
inline float16x4_t add(float16x4_t a, float16x4_t b) { return vadd_f16(a, b); }
inline float16x4_t sub(float16x4_t a, float16x4_t b) { return vsub_f16(a, b); }
inline float16x4_t mul(float16x4_t a, float c) {
  return vmul_f16(a, vdup_n_f16(c));
}
inline float16x4_t fma(float16x4_t acc, float16x4_t x, float c) {
  return vfma_f16(acc, x, vdup_n_f16(c));
}

// Half constants of F(4,3): s = 1.4140625 (0x3DA8), s/2 = 0.70703125.
const float kS = 1.4140625f, kHalfS = 0.70703125f;

// Vector forms (blocks of 8 and 4 channels): every step in half precision,
// the twins of the single-precision transforms.
struct V23 {
  // T is the window length and m the number of outputs along one axis; consecutive windows start m
  // apart and so overlap by T - m = 2.
  static constexpr int T = 4, m = 2;
  template <class V>
  static void run(const V* d, V* r) {
    r[0] = sub(d[0], d[2]);
    r[1] = add(d[1], d[2]);
    r[2] = sub(d[2], d[1]);
    r[3] = sub(d[3], d[1]);
  }
  static void scalar(const uint16_t* d, uint16_t* r) {
    auto f = [&](int i) { return ToFloat(d[i]); };
    r[0] = FromFloat(f(0) - f(2));
    r[1] = FromFloat(f(1) + f(2));
    r[2] = FromFloat(f(2) - f(1));
    r[3] = FromFloat(f(3) - f(1));
  }
};

struct V43 {
  static constexpr int T = 6, m = 4;
  template <class V>
  static void run(const V* d, V* r) {
    // Each pair of results shares an even part (alpha, gamma) and an odd part (beta, delta) and
    // differs only in the sign of the odd one. Six ones give r0 = r5 = -0.5; alpha = -1 and beta =
    // 0.70703125, so r1 = -1.70703125 and r2 = -0.29296875.
    r[0] = fma(add(d[0], d[4]), d[2], -2.5f);
    const V alpha = fma(d[4], d[2], -2.f);
    const V beta = fma(mul(d[1], kS), d[3], -kHalfS);
    r[1] = sub(alpha, beta);
    r[2] = add(alpha, beta);
    const V gamma = fma(d[4], d[2], -0.5f);
    const V delta = fma(mul(d[3], kS), d[1], -kHalfS);
    r[3] = add(gamma, delta);
    r[4] = sub(gamma, delta);
    r[5] = fma(add(d[1], d[5]), d[3], -2.5f);
  }
  // Blocks of 2 and 1: terms in single precision, each rounded to half;
  // r1 .. r4 half sums of the rounded terms; r0 and r5 rounded once.
  static void scalar(const uint16_t* dh, uint16_t* r) {
    float d[6];
    for (int i = 0; i < 6; i++)
      d[i] = ToFloat(dh[i]);
    // Rounds an intermediate to half and widens it again, so that the sums below start from values
    // a half can hold, as they do in the vector form.
    auto h = [](float v) { return ToFloat(FromFloat(v)); };
    r[0] = FromFloat((d[0] + d[4]) - 2.5f * d[2]);
    const float alpha = h(d[4] - 2.f * d[2]);
    const float beta = h(kS * d[1] - kHalfS * d[3]);
    r[1] = FromFloat(alpha - beta);
    r[2] = FromFloat(alpha + beta);
    const float gamma = h(d[4] - 0.5f * d[2]);
    const float delta = h(kS * d[3] - kHalfS * d[1]);
    r[3] = FromFloat(gamma + delta);
    r[4] = FromFloat(gamma - delta);
    r[5] = FromFloat((d[1] + d[5]) - 2.5f * d[3]);
  }
};

struct V63 {
  static constexpr int T = 8, m = 6;
  template <class V>
  static void run(const V* d, V* r) {
    // Eight equal values make a quick check of the constants: with all ones, alpha and beta are
    // both 2 - 4.25 = -2.25, so r1 = -4.5, while every other result cancels to 0.
    r[0] = fma(sub(d[0], d[6]), sub(d[4], d[2]), 5.25f);
    const V alpha = fma(add(d[2], d[6]), d[4], -4.25f);
    const V beta = fma(add(d[1], d[5]), d[3], -4.25f);
    r[1] = add(alpha, beta);
    r[2] = sub(alpha, beta);
    const V gamma = fma(fma(d[6], d[2], 0.25f), d[4], -1.25f);
    const V delta = fma(fma(mul(d[1], 0.5f), d[3], -2.5f), d[5], 2.f);
    r[3] = add(gamma, delta);
    r[4] = sub(gamma, delta);
    // The vector form takes the factor 4 outside, 4 * (d2 - 1.25 d4) + d6, with the inner
    // difference already rounded to half. The scalar form evaluates 4 d2 - 5 d4 + d6 in single
    // precision and rounds once to half, so the two may differ in the last bit.
    const V epsilon = fma(d[6], fma(d[2], d[4], -1.25f), 4.f);
    const V zeta = fma(fma(mul(d[1], 2.f), d[3], -2.5f), d[5], 0.5f);
    r[5] = add(epsilon, zeta);
    r[6] = sub(epsilon, zeta);
    r[7] = fma(sub(d[7], d[1]), sub(d[3], d[5]), 5.25f);
  }
  static void scalar(const uint16_t* dh, uint16_t* r) {
    float d[8];
    for (int i = 0; i < 8; i++)
      d[i] = ToFloat(dh[i]);
    auto h = [](float v) { return ToFloat(FromFloat(v)); };
    r[0] = FromFloat((d[0] - d[6]) + 5.25f * (d[4] - d[2]));
    const float alpha = h((d[2] + d[6]) - 4.25f * d[4]);
    const float beta = h((d[1] + d[5]) - 4.25f * d[3]);
    r[1] = FromFloat(alpha + beta);
    r[2] = FromFloat(alpha - beta);
    const float gamma = h((d[6] + 0.25f * d[2]) - 1.25f * d[4]);
    const float delta = h((0.5f * d[1] - 2.5f * d[3]) + 2.f * d[5]);
    r[3] = FromFloat(gamma + delta);
    r[4] = FromFloat(gamma - delta);
    const float epsilon = h((4.f * d[2] - 5.f * d[4]) + d[6]);
    const float zeta = h((2.f * d[1] - 2.5f * d[3]) + 0.5f * d[5]);
    r[5] = FromFloat(epsilon + zeta);
    r[6] = FromFloat(epsilon - zeta);
    r[7] = FromFloat((d[7] - d[1]) + 5.25f * (d[3] - d[5]));
  }
};

template <class F>
struct InputTransformHalf {
  static constexpr int kT = F::T, kB = kT * kT;
  const Tensor* bottom;
  uint16_t* out;
  // tw is the number of tiles per image row; j is the first tile and J the tile count of this
  // call, and k is the first input channel. out is written from its start for every call, indexed
  // relative to j and k.
  int w, h, ep, tw, j, J, k;

  const uint16_t* at(int packed, int y, int x) const {
    return bottom->channel_ptr<const uint16_t>(packed) +
           (static_cast<size_t>(y) * w + x) * ep;
  }

  // The window of a block of 8 channels from |c|, one 8-lane vector a position.
  void window8(int c, int u, float16x8_t d[kT][kT]) const {
    // Tiles are numbered row by row. With tw = 3 and m = 6, tile 4 is row 1, column 1, and its
    // window starts at (6, 6).
    const int tile = j + u;
    const int y0 = tile / tw * F::m, x0 = tile % tw * F::m;
    for (int y = 0; y < kT; y++)
      for (int x = 0; x < kT; x++) {
        const int yy = y0 + y, xx = x0 + x;
        // Windows of the last tile row and column may reach beyond the image; those positions
        // count as zero and are never read from memory.
        if (yy >= h || xx >= w) {
          d[y][x] = vdupq_n_f16(0.f);
        } else if (ep == 8) {
          d[y][x] = Load8(at(c / 8, yy, xx));
        } else if (ep == 4) {
          // c is a multiple of the packing, because both k and the block offset are. Eight
          // channels are therefore two whole packed channels here, and no lane shuffling is
          // needed.
          d[y][x] = vcombine_f16(Load4(at(c / 4, yy, xx)),
                                 Load4(at(c / 4 + 1, yy, xx)));
        } else {
          uint16_t lanes[8];
          for (int v = 0; v < 8; v++)
            lanes[v] = *at(c + v, yy, xx);
          d[y][x] = Load8(lanes);
        }
      }
  }

  // Same window as window8 for 4 channels. Input packed by 8 never arrives here, since its channel
  // count is a multiple of 8 and splits into blocks of 8 only.
  void window4(int c, int u, float16x4_t d[kT][kT]) const {
    const int tile = j + u;
    const int y0 = tile / tw * F::m, x0 = tile % tw * F::m;
    for (int y = 0; y < kT; y++)
      for (int x = 0; x < kT; x++) {
        const int yy = y0 + y, xx = x0 + x;
        if (yy >= h || xx >= w) {
          d[y][x] = vdup_n_f16(0.f);
        } else if (ep == 4) {
          d[y][x] = Load4(at(c / 4, yy, xx));
        } else {
          uint16_t lanes[4];
          for (int v = 0; v < 4; v++)
            lanes[v] = *at(c + v, yy, xx);
          d[y][x] = Load4(lanes);
        }
      }
  }

  template <class V>
  static void two_passes(V d[kT][kT], V out_v[kT][kT]) {
    // The first pass transforms each image row; its result is stored transposed, so that the
    // second pass finds the T values of one column index b next to each other. In out_v[a][b], a
    // is the vertical and b the horizontal index.
    V rows[kT][kT];  // [b][y]
    for (int y = 0; y < kT; y++) {
      V r[kT];
      F::run(d[y], r);
      for (int b = 0; b < kT; b++)
        rows[b][y] = r[b];
    }
    for (int b = 0; b < kT; b++) {
      V r[kT];
      F::run(rows[b], r);
      for (int a = 0; a < kT; a++)
        out_v[a][b] = r[a];
    }
  }

  void block(int c0, int W) const {
    // The blocks before c0 fill kB * J values per channel, so every block starts at a fixed place
    // whatever the widths before it. Within a block the order is transformed position, tile,
    // channel.
    uint16_t* base = out + static_cast<size_t>(kB) * J * c0;
    const int c = k + c0;
    for (int u = 0; u < J; u++) {
      if (W == 8) {
        float16x8_t d[kT][kT], v[kT][kT];
        window8(c, u, d);
        two_passes(d, v);
        // The position number is b * kT + a, with the horizontal index outermost. The output
        // transform reads its sums with the same numbering. For T = 8, b = 1, a = 2 the position
        // is 10; with J = 12, u = 3 and W = 8 the vector goes to (10 * 12 + 3) * 8 = 984.
        for (int b = 0; b < kT; b++)
          for (int a = 0; a < kT; a++)
            Store8(base + (static_cast<size_t>(b * kT + a) * J + u) * 8,
                   v[a][b]);
      } else if (W == 4) {
        float16x4_t d[kT][kT], v[kT][kT];
        window4(c, u, d);
        two_passes(d, v);
        for (int b = 0; b < kT; b++)
          for (int a = 0; a < kT; a++)
            Store4(base + (static_cast<size_t>(b * kT + a) * J + u) * 4,
                   v[a][b]);
      } else {
        const int tile = j + u;
        const int y0 = tile / tw * F::m, x0 = tile % tw * F::m;
        for (int ch = 0; ch < W; ch++) {
          // Blocks of 2 and 1 work channel by channel with the scalar transform: the same two
          // passes and the same output order, but every pass ends in stored halves.
          uint16_t rows[kT][kT];  // [b][y]
          for (int y = 0; y < kT; y++) {
            uint16_t d[kT], r[kT];
            for (int x = 0; x < kT; x++) {
              const int yy = y0 + y, xx = x0 + x;
              d[x] = (yy >= h || xx >= w) ? 0 : *at(c + ch, yy, xx);
            }
            F::scalar(d, r);
            for (int b = 0; b < kT; b++)
              rows[b][y] = r[b];
          }
          for (int b = 0; b < kT; b++) {
            uint16_t r[kT];
            F::scalar(rows[b], r);
            for (int a = 0; a < kT; a++)
              base[(static_cast<size_t>(b * kT + a) * J + u) * W + ch] = r[a];
          }
        }
      }
    }
  }
};

template <class F>
void TransformInputHalf(const Tensor& bottom, Tensor& scratch, int j, int J,
                        int k, int C) {
  InputTransformHalf<F> t;
  t.bottom = &bottom;
  t.out = scratch.ptr<uint16_t>();
  t.w = bottom.w;
  t.h = bottom.h;
  t.ep = bottom.elempack;
  // Rounds (w - 2) / m up, the tiles needed for the w - 2 output columns of a 3-wide kernel. With
  // m = 6, w = 14 gives 2 tiles and w = 15 gives 3, the third starting at column 12 with columns
  // 15 to 19 taken as zero. The output transform derives its tile count from the output width, and
  // the two must agree for tile numbers to match.
  t.tw = (bottom.w - 2 + F::m - 1) / F::m;
  t.j = j;
  t.J = J;
  t.k = k;
  assert(t.ep == 1 || t.ep == 4 || t.ep == 8);
  assert(k % t.ep == 0 && C % t.ep == 0);
  int c0 = 0;
  for (; C - c0 >= 8; c0 += 8)
    t.block(c0, 8);
  // Fewer than 8 channels are left, so each width is used at most once: C = 14 is split into 8, 4
  // and 2.
  for (int width = 4; width >= 1; width /= 2)
    if (C - c0 >= width) {
      t.block(c0, width);
      c0 += width;
    }
}

void Transform23(const Tensor& b, Tensor& s, int j, int J, int k, int C) {
  TransformInputHalf<V23>(b, s, j, J, k, C);
}
void Transform43(const Tensor& b, Tensor& s, int j, int J, int k, int C) {
  TransformInputHalf<V43>(b, s, j, J, k, C);
}
void Transform63(const Tensor& b, Tensor& s, int j, int J, int k, int C) {
  TransformInputHalf<V63>(b, s, j, J, k, C);
}

// ---------------------------------------------------------------------------
// Winograd multiply.

struct GemmCall {
  // One block of R rows by S columns. A holds R values and B holds S values for each of the Q
  // steps; sums holds S groups of R values. When first is set the old contents of sums are
  // ignored, otherwise they are continued.
  const uint16_t* A;
  const uint16_t* B;
  uint16_t* sums;
  int Q;
  bool first;
};

// 8 rows: one 8-lane sum per column; |split| fills each A operand from two
// 64-bit loads. Nothing beyond the call's operands is read.
template <int S, bool kSplit>
void Rows8(const GemmCall& c) {
  float16x8_t acc[S];
#pragma GCC unroll 16
  // Sums are kept in half precision in registers and in memory alike, so storing them between two
  // K tiles and loading them again costs no accuracy.
  for (int s = 0; s < S; s++)
    acc[s] = c.first ? vdupq_n_f16(0.f) : Load8(c.sums + s * 8);
  const uint16_t* a = c.A;
  const uint16_t* b = c.B;
  auto step = [&]() __attribute__((always_inline)) {
    const float16x8_t av =
        kSplit ? vcombine_f16(Load4(a), Load4(a + 4)) : Load8(a);
    // These are ordinary conditions on a template constant, so every branch is compiled for every
    // S even when it cannot run. The "% S" in the indices keeps them inside acc in those branches
    // and changes nothing in the ones that do run.
    if (S >= 8) {
      // Columns 0-7 by lanes of one B vector, 8-11 of a second.
      const float16x8_t b0 =
          kSplit ? vcombine_f16(Load4(b), Load4(b + 4)) : Load8(b);
      acc[0] = FmaLane<0>(acc[0], av, b0);
      acc[1 % S] = FmaLane<1>(acc[1 % S], av, b0);
      acc[2 % S] = FmaLane<2>(acc[2 % S], av, b0);
      acc[3 % S] = FmaLane<3>(acc[3 % S], av, b0);
      acc[4 % S] = FmaLane<4>(acc[4 % S], av, b0);
      acc[5 % S] = FmaLane<5>(acc[5 % S], av, b0);
      acc[6 % S] = FmaLane<6>(acc[6 % S], av, b0);
      acc[7 % S] = FmaLane<7>(acc[7 % S], av, b0);
      if (S == 12) {
        // Columns 4-11 in one load (the by-element form wants a full
        // register), of which lanes 4-7 are columns 8-11.
        const float16x8_t b1 =
            kSplit ? vcombine_f16(Load4(b + 4), Load4(b + 8)) : Load8(b + 4);
        // Because the second load starts at b + 4, columns 8 to 11 sit in lanes 4 to 7. Loading
        // from b + 8 would read 4 values beyond a 12-column step, and on the last step beyond the
        // operand.
        acc[8 % S] = FmaLane<4>(acc[8 % S], av, b1);
        acc[9 % S] = FmaLane<5>(acc[9 % S], av, b1);
        acc[10 % S] = FmaLane<6>(acc[10 % S], av, b1);
        acc[11 % S] = FmaLane<7>(acc[11 % S], av, b1);
      }
    } else if (S == 4) {
      // Only 4 values exist per step, so just 64 bits are loaded and then doubled to fill the full
      // register that the by-element form needs.
      const float16x4_t b0h = Load4(b);
      const float16x8_t b0 = vcombine_f16(b0h, b0h);
      acc[0] = FmaLane<0>(acc[0], av, b0);
      acc[1 % S] = FmaLane<1>(acc[1 % S], av, b0);
      acc[2 % S] = FmaLane<2>(acc[2 % S], av, b0);
      acc[3 % S] = FmaLane<3>(acc[3 % S], av, b0);
    } else {
#pragma GCC unroll 16
      for (int s = 0; s < S; s++)
        acc[s] = vfmaq_f16(acc[s], av, Dup8(b[s]));
    }
    a += 8;
    b += S;
  };
  // K in groups of four steps with one loop test, the remainder one by one.
  int q = 0;
  // Four steps per loop test leave at most three single ones: Q = 10 runs two groups and two
  // singles. The steps run in the same order either way, so the sums are not affected.
  for (; q + 3 < c.Q; q += 4) {
    step();
    step();
    step();
    step();
  }
  for (; q < c.Q; q++)
    step();
#pragma GCC unroll 16
  for (int s = 0; s < S; s++)
    Store8(c.sums + s * 8, acc[s]);
}

template <int S>
void Rows4(const GemmCall& c) {
  // One 4-lane sum per column, the lanes being the rows; each B value is broadcast. The layout of
  // sums matches Rows8 with 4 in place of 8.
  float16x4_t acc[S];
  #pragma GCC unroll 16
  for (int s = 0; s < S; s++)
    acc[s] = c.first ? vdup_n_f16(0.f) : Load4(c.sums + s * 4);
  for (int q = 0; q < c.Q; q++) {
    const float16x4_t av = Load4(c.A + q * 4);
    #pragma GCC unroll 16
    for (int s = 0; s < S; s++)
      acc[s] = vfma_f16(acc[s], av,
                        vreinterpret_f16_u16(vdup_n_u16(c.B[q * S + s])));
  }
  #pragma GCC unroll 16
  for (int s = 0; s < S; s++)
    Store4(c.sums + s * 4, acc[s]);
}

// 2 and 1 rows of 12, 8 or 4 columns: columns in the lanes (4 at a time);
// the sums keep their row-interleaved format.
template <int R, int S>
void Columns(const GemmCall& c) {
  constexpr int NB = S / 4;
  float16x4_t acc[R][NB];
  #pragma GCC unroll 16
  for (int r = 0; r < R; r++)
    #pragma GCC unroll 16
    for (int n = 0; n < NB; n++) {
      // Gathers the sums of one row out of the interleaved format. Column 4 * n + l of row r lies
      // at (4 * n + l) * R + r, so with R = 2, n = 1, l = 3, r = 1 it is element 15. The store at
      // the end uses the same index, which keeps the format common to all block shapes.
      uint16_t lanes[4] = {0, 0, 0, 0};
      if (!c.first)
        #pragma GCC unroll 16
        for (int l = 0; l < 4; l++)
          lanes[l] = c.sums[(4 * n + l) * R + r];
      acc[r][n] = Load4(lanes);
    }
  for (int q = 0; q < c.Q; q++)
    #pragma GCC unroll 16
    for (int n = 0; n < NB; n++) {
      const float16x4_t bv = Load4(c.B + q * S + 4 * n);
      #pragma GCC unroll 16
      for (int r = 0; r < R; r++)
        acc[r][n] = vfma_f16(acc[r][n], bv,
                             vreinterpret_f16_u16(vdup_n_u16(c.A[q * R + r])));
    }
  #pragma GCC unroll 16
  for (int r = 0; r < R; r++)
    #pragma GCC unroll 16
    for (int n = 0; n < NB; n++) {
      uint16_t lanes[4];
      Store4(lanes, acc[r][n]);
      #pragma GCC unroll 16
      for (int l = 0; l < 4; l++)
        c.sums[(4 * n + l) * R + r] = lanes[l];
    }
}

// 2 x 2 and smaller: product and sum in single precision, rounded to half
// after every step.
template <int R, int S>
void Corner(const GemmCall& c) {
  // Zero bits are the half value 0, so the first K tile needs no conversion. Each step rounds the
  // sum to single and then to half, unlike the fused steps of the larger blocks.
  uint16_t acc[S][R];
  #pragma GCC unroll 16
  for (int s = 0; s < S; s++)
    #pragma GCC unroll 16
    for (int r = 0; r < R; r++)
      acc[s][r] = c.first ? 0 : c.sums[s * R + r];
  for (int q = 0; q < c.Q; q++)
    #pragma GCC unroll 16
    for (int s = 0; s < S; s++)
      #pragma GCC unroll 16
      for (int r = 0; r < R; r++)
        acc[s][r] = FromFloat(ToFloat(acc[s][r]) +
                              ToFloat(c.A[q * R + r]) * ToFloat(c.B[q * S + s]));
  #pragma GCC unroll 16
  for (int s = 0; s < S; s++)
    #pragma GCC unroll 16
    for (int r = 0; r < R; r++)
      c.sums[s * R + r] = acc[s][r];
}

using BlockFn = void (*)(const GemmCall&);

// Indexed by split, then rows 8, 4, 2, 1, then columns 12, 8, 4, 2, 1 in the order Index gives.
// Only the blocks of 8 rows with 12 or 8 columns have a form with split loads; the other entries
// are the same functions in both halves.
const BlockFn kBlocks[2][4][5] = {
    {{Rows8<12, false>, Rows8<8, false>, Rows8<4, false>, Rows8<2, false>,
      Rows8<1, false>},
     {Rows4<12>, Rows4<8>, Rows4<4>, Rows4<2>, Rows4<1>},
     {Columns<2, 12>, Columns<2, 8>, Columns<2, 4>, Corner<2, 2>, Corner<2, 1>},
     {Columns<1, 12>, Columns<1, 8>, Columns<1, 4>, Corner<1, 2>, Corner<1, 1>}},
    {{Rows8<12, true>, Rows8<8, true>, Rows8<4, false>, Rows8<2, false>,
      Rows8<1, false>},
     {Rows4<12>, Rows4<8>, Rows4<4>, Rows4<2>, Rows4<1>},
     {Columns<2, 12>, Columns<2, 8>, Columns<2, 4>, Corner<2, 2>, Corner<2, 1>},
     {Columns<1, 12>, Columns<1, 8>, Columns<1, 4>, Corner<1, 2>, Corner<1, 1>}},
};

int Width(int remaining, bool columns) {
  // Picks the widest block that still fits; 12 is offered to columns only. Twenty-three columns
  // split into 12, 8, 2, 1. The 0 returned when nothing remains is what ends the loops of the
  // callers. The packed operands must be cut in this same sequence.
  if (columns && remaining >= 12)
    return 12;
  for (int width : {8, 4, 2, 1})
    if (remaining >= width)
      return width;
  return 0;
}
int Index(int width) {
  return width == 12 ? 0 : width == 8 ? 1 : width == 4 ? 2 : width == 2 ? 3 : 4;
}

void WinogradGemmFp16(const Tensor& atile, const Tensor& btile, Tensor& sums,
                      int B, int P, int J, int k0, int Q, bool split) {
  assert(atile.w >= P * Q && btile.w >= J * Q);
  GemmCall c;
  c.sums = sums.ptr<uint16_t>();
  c.Q = Q;
  // The K tile starting at channel 0 begins new sums and later tiles add to them, so for a given
  // block of sums the call with k0 = 0 has to come first.
  c.first = k0 == 0;
  for (int o0 = 0, R = 0; (R = Width(P - o0, false)) != 0; o0 += R) {
    const int row = R == 8 ? 0 : R == 4 ? 1 : R == 2 ? 2 : 3;
    for (int e = 0; e < B; e++) {
      // Each transformed position e has its own row in both operand tensors, found through the
      // tensor width, which may exceed P * Q or J * Q. Within the row, the o0 earlier output
      // channels occupy o0 * Q values.
      c.A = atile.ptr<const uint16_t>() + static_cast<size_t>(e) * atile.w +
            static_cast<size_t>(o0) * Q;
      const uint16_t* brow =
          btile.ptr<const uint16_t>() + static_cast<size_t>(e) * btile.w;
      for (int u0 = 0, S = 0; (S = Width(J - u0, true)) != 0; u0 += S) {
        c.B = brow + static_cast<size_t>(u0) * Q;
        kBlocks[split ? 1 : 0][row][Index(S)](c);
        // The sums are written without gaps in the order row block, position, column block. A row
        // block therefore takes R * B * J values, and tile u of position e lies at (e * J + u) * R
        // inside it, however the columns were cut. OutputTransformHalf relies on exactly this.
        c.sums += R * S;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Winograd output transforms: A^T over one pass of T values into m outputs.
// The F(4,3) constants are the halves nearest 1/sqrt2, sqrt2, sqrt2/4 and
// 2 sqrt2; the scalar forms take the same values in single precision.

const float kO1 = 0.70703125f, kO2 = 1.4140625f, kO3 = 0.353515625f,
            kO4 = 2.828125f;

struct O23 {
  static constexpr int T = 4, m = 2;
  template <class V>
  static void run(const V* t, V* o) {
    // Half additions round, so the parentheses fix the result; the scalar form groups its terms
    // the same way in single precision.
    o[0] = add(add(t[0], t[1]), t[2]);
    o[1] = add(sub(t[1], t[2]), t[3]);
  }
  static void scalar(const float* t, float* o) {
    o[0] = (t[0] + t[1]) + t[2];
    o[1] = (t[1] - t[2]) + t[3];
  }
};

struct O43 {
  static constexpr int T = 6, m = 4;
  template <class V>
  static void run(const V* t, V* o) {
    // The outputs with even index need only the pair sums e1 and e2, and those with odd index only
    // the differences f1 and f2. t[0] enters just the first output and t[5] just the last.
    const V e1 = add(t[1], t[2]), e2 = add(t[3], t[4]);
    const V f1 = sub(t[1], t[2]), f2 = sub(t[3], t[4]);
    o[0] = add(add(t[0], e1), e2);
    o[1] = fma(mul(f1, kO1), f2, kO2);
    o[2] = fma(mul(e1, 0.5f), e2, 2.f);
    o[3] = fma(fma(t[5], f1, kO3), f2, kO4);
  }
  static void scalar(const float* t, float* o) {
    const float e1 = t[1] + t[2], e2 = t[3] + t[4];
    const float f1 = t[1] - t[2], f2 = t[3] - t[4];
    o[0] = (t[0] + e1) + e2;
    o[1] = f1 * kO1 + f2 * kO2;
    o[2] = e1 * 0.5f + e2 * 2.f;
    o[3] = (t[5] + f1 * kO3) + f2 * kO4;
  }
};

struct O63 {
  static constexpr int T = 8, m = 6;
  template <class V>
  static void run(const V* t, V* o) {
    const V a1 = add(t[1], t[2]), b1 = sub(t[1], t[2]);
    const V a2 = add(t[3], t[4]), b2 = sub(t[3], t[4]);
    const V a3 = add(t[5], t[6]), b3 = sub(t[5], t[6]);
    // Same even and odd split as for four outputs, with three pairs. Terms are added from left to
    // right, each product fused into the running sum; only the last b3 in o[5] has factor 1 and is
    // a plain addition.
    o[0] = fma(add(add(t[0], a1), a2), a3, 32.f);
    o[1] = fma(fma(b1, b2, 2.f), b3, 16.f);
    o[2] = fma(fma(a1, a2, 4.f), a3, 8.f);
    o[3] = fma(fma(b1, b2, 8.f), b3, 4.f);
    o[4] = fma(fma(a1, a2, 16.f), a3, 2.f);
    o[5] = add(fma(add(t[7], b1), b2, 32.f), b3);
  }
  static void scalar(const float* t, float* o) {
    const float a1 = t[1] + t[2], b1 = t[1] - t[2];
    const float a2 = t[3] + t[4], b2 = t[3] - t[4];
    const float a3 = t[5] + t[6], b3 = t[5] - t[6];
    o[0] = ((t[0] + a1) + a2) + 32.f * a3;
    o[1] = (b1 + 2.f * b2) + 16.f * b3;
    o[2] = (a1 + 4.f * a2) + 8.f * a3;
    o[3] = (b1 + 8.f * b2) + 4.f * b3;
    o[4] = (a1 + 16.f * a2) + 2.f * a3;
    o[5] = ((t[7] + b1) + 32.f * b2) + b3;
  }
};

// Lanes of a group of channels: their place in |top| by its elempack.
struct OutputPlace {
  Tensor* top;
  int op;
  uint16_t* at(int channel, size_t pixel) const {
    // With op = 4, channel 6 and pixel 10 this is packed channel 1, element 10 * 4 + 2 = 42.
    return top->channel_ptr<uint16_t>(channel / op) + pixel * op + channel % op;
  }
};

template <class F>
void OutputTransformHalf(const Tensor& sums, Tensor& top, const Tensor& bias,
                         int i, int P, int j, int J) {
  constexpr int T = F::T, m = F::m, B = T * T;
  const int outw = top.w, outh = top.h, op = top.elempack;
  // Output tiles per row, rounded up, which turns a tile number into its place in the image. It
  // must equal the tile count per row used by the input transform.
  const int tiles_w = (outw + m - 1) / m;
  const uint16_t* b16 = bias.empty() ? nullptr : bias.ptr<const uint16_t>();
  const OutputPlace place{&top, op};
  for (int o0 = 0, R = 0; (R = Width(P - o0, false)) != 0; o0 += R) {
    const uint16_t* block =
        sums.ptr<const uint16_t>() + static_cast<size_t>(o0) * B * J;
    const int ch = i + o0;
    for (int u = 0; u < J; u++) {
      const int tile = j + u;
      const int row0 = tile / tiles_w * m, col0 = tile % tiles_w * m;
      // Points at the R channel values of transformed position e for tile u, following the order
      // in which WinogradGemmFp16 writes its sums.
      auto sum_at = [&](int e) {
        return block + (static_cast<size_t>(e) * J + u) * R;
      };
      if (R == 8 || R == 4) {
        // One vector per transformed value, lane = output channel.
        uint16_t out[m][m][8];
        if (R == 8) {
          const float16x8_t beta = b16 ? Load8(b16 + ch) : vdupq_n_f16(0.f);
          float16x8_t tmp[T][m];  // [u][row]
          // x is the horizontal and v the vertical index, as the input transform numbered them.
          // The first pass thus turns T vertical values into m image rows, and the second turns T
          // horizontal values into m image columns.
          for (int x = 0; x < T; x++) {
            float16x8_t t[T];
            for (int v = 0; v < T; v++)
              t[v] = Load8(sum_at(x * T + v));
            F::run(t, tmp[x]);
          }
          for (int r = 0; r < m; r++) {
            float16x8_t t[T], o[m];
            for (int x = 0; x < T; x++)
              t[x] = tmp[x][r];
            F::run(t, o);
            // The bias is added once, after both passes. The fused activation is not applied in
            // this function.
            for (int c = 0; c < m; c++)
              Store8(out[r][c], add(o[c], beta));
          }
        } else {
          const float16x4_t beta = b16 ? Load4(b16 + ch) : vdup_n_f16(0.f);
          float16x4_t tmp[T][m];
          for (int x = 0; x < T; x++) {
            float16x4_t t[T];
            for (int v = 0; v < T; v++)
              t[v] = Load4(sum_at(x * T + v));
            F::run(t, tmp[x]);
          }
          for (int r = 0; r < m; r++) {
            float16x4_t t[T], o[m];
            for (int x = 0; x < T; x++)
              t[x] = tmp[x][r];
            F::run(t, o);
            for (int c = 0; c < m; c++)
              Store4(out[r][c], add(o[c], beta));
          }
        }
        // Tiles at the right and bottom edge produce more pixels than the image has, and the
        // surplus is dropped. With outw = 10 and m = 6, the second tile starts at column 6 and
        // writes 4 of its 6 columns.
        for (int r = 0; r < m && row0 + r < outh; r++)
          for (int c = 0; c < m && col0 + c < outw; c++) {
            const size_t pixel = static_cast<size_t>(row0 + r) * outw + col0 + c;
            if (op == R && ch % op == 0) {
              memcpy(place.at(ch, pixel), out[r][c], 2 * R);
            } else if (op == 4 && ch % 4 == 0) {
              // Reaching this branch with aligned channels packed by 4 means R is 8, so the vector
              // is divided over two neighbouring packed channels.
              memcpy(place.at(ch, pixel), out[r][c], 8);
              memcpy(place.at(ch + 4, pixel), out[r][c] + 4, 8);
            } else {
              // Covers everything else, such as unpacked output or a block of 4 channels inside a
              // channel packed by 8, by placing each lane individually.
              for (int l = 0; l < R; l++)
                *place.at(ch + l, pixel) = out[r][c][l];
            }
          }
        continue;
      }
      // Two or one channels: single precision, rounded to half each pass.
      for (int l = 0; l < R; l++) {
        const float beta = b16 ? ToFloat(b16[ch + l]) : 0.f;
        float tmp[T][m];
        for (int x = 0; x < T; x++) {
          float t[T], o[m];
          for (int v = 0; v < T; v++)
            t[v] = ToFloat(sum_at(x * T + v)[l]);
          F::scalar(t, o);
          // The intermediate values are rounded to half although they are kept as floats, while
          // the second pass and the bias addition share a single rounding to half when the pixel
          // is stored.
          for (int r = 0; r < m; r++)
            tmp[x][r] = ToFloat(FromFloat(o[r]));
        }
        for (int r = 0; r < m && row0 + r < outh; r++) {
          float t[T], o[m];
          for (int x = 0; x < T; x++)
            t[x] = tmp[x][r];
          F::scalar(t, o);
          for (int c = 0; c < m && col0 + c < outw; c++)
            *place.at(ch + l, static_cast<size_t>(row0 + r) * outw + col0 + c) =
                FromFloat(o[c] + beta);
        }
      }
    }
  }
}

void WinogradOutputTransformFp16(const Tensor& sums, Tensor& top,
                                 const Tensor& bias, int T, int i, int P,
                                 int j, int J) {
  assert(T == 4 || T == 6 || T == 8);
  // T fixes the variant: windows of 4, 6 and 8 values yield 2, 4 and 6 outputs per axis. It must
  // match the transform that produced the inputs.
  if (T == 4)
    OutputTransformHalf<O23>(sums, top, bias, i, P, j, J);
  else if (T == 6)
    OutputTransformHalf<O43>(sums, top, bias, i, P, j, J);
  else
    OutputTransformHalf<O63>(sums, top, bias, i, P, j, J);
}

// ---------------------------------------------------------------------------
// Pack-block direct convolution.

template <int OP>
struct LaneVector;
template <>
struct LaneVector<8> {
  using V = float16x8_t;
  // Gives PackBlockHalf one set of names for 8 and 4 lanes. fma returns acc + w * x, rounded once.
  static V load(const uint16_t* p) { return Load8(p); }
  static void store(uint16_t* p, V v) { Store8(p, v); }
  static V dup(uint16_t h) { return Dup8(h); }
  static V zero() { return vdupq_n_f16(0.f); }
  static V fma(V acc, V w, V x) { return vfmaq_f16(acc, w, x); }
};
template <>
struct LaneVector<4> {
  using V = float16x4_t;
  static V load(const uint16_t* p) { return Load4(p); }
  static void store(uint16_t* p, V v) { Store4(p, v); }
  static V dup(uint16_t h) { return vreinterpret_f16_u16(vdup_n_u16(h)); }
  static V zero() { return vdup_n_f16(0.f); }
  static V fma(V acc, V w, V x) { return vfma_f16(acc, w, x); }
};

template <int OP>
void PackBlockHalf(const Tensor& bottom, Tensor& top, const Tensor& weights,
                   const Tensor& bias, int kw, int kh, int sw, int sh) {
  using L = LaneVector<OP>;
  const int ep = bottom.elempack, W = bottom.w;
  const int outw = top.w, outh = top.h, maxk = kw * kh;
  const uint16_t* b16 = bias.empty() ? nullptr : bias.ptr<const uint16_t>();
  for (int g = 0; g < top.c; g++) {
    uint16_t* out = top.channel_ptr<uint16_t>(g);
    // The output memory itself holds the running sums: it is filled with the bias first, then each
    // input channel adds its share. The order of terms per pixel is bias, input channels, kernel
    // positions, input lanes, in one single sum.
    const typename L::V beta = b16 ? L::load(b16 + g * OP) : L::zero();
    for (size_t n = 0; n < static_cast<size_t>(outw) * outh; n++)
      L::store(out + n * OP, beta);
    const uint16_t* wg = weights.channel_ptr<const uint16_t>(g);
    for (int p = 0; p < bottom.c; p++) {
      const uint16_t* in = bottom.channel_ptr<const uint16_t>(p);
      // Weights are ordered by input channel, kernel position, input lane and output lane. For ep
      // = 4, OP = 8 and a 3 x 3 kernel, position ky = 1, kx = 2 starts at 5 * 32 = 160 within its
      // input channel.
      const uint16_t* wp = wg + static_cast<size_t>(p) * maxk * ep * OP;
      for (int y = 0; y < outh; y++)
        for (int x = 0; x < outw; x++) {
          uint16_t* o = out + (static_cast<size_t>(y) * outw + x) * OP;
          typename L::V acc = L::load(o);
          for (int ky = 0; ky < kh; ky++) {
            const uint16_t* row =
                in + (static_cast<size_t>(y * sh + ky) * W +
                      static_cast<size_t>(x) * sw) * ep;
            for (int kx = 0; kx < kw; kx++) {
              const uint16_t* k = wp + static_cast<size_t>(ky * kw + kx) * ep * OP;
              for (int l = 0; l < ep; l++)
                acc = L::fma(acc, L::load(k + l * OP), L::dup(row[kx * ep + l]));
            }
          }
          L::store(o, acc);
        }
    }
  }
}

void PackBlockConvFp16Plain(const Tensor& bottom, Tensor& top,
                            const Tensor& weights, const Tensor& bias, int kw,
                            int kh, int sw, int sh) {
  // The packing of the output selects the vector width, and there is no unpacked form. Dilation
  // and activation play no part in these kernels.
  assert(top.elempack == 4 || top.elempack == 8);
  if (top.elempack == 8)
    PackBlockHalf<8>(bottom, top, weights, bias, kw, kh, sw, sh);
  else
    PackBlockHalf<4>(bottom, top, weights, bias, kw, kh, sw, sh);
}

// The specialised forms: a step of STEP output pixels keeps its sums in
// registers over all kernel positions of one input group and multiplies by
// lane (fmla by element), so each weight vector is loaded once per step.
// Per pixel the operations are those of the plain loop, in its order.

template <int L>
inline float16x4_t FmaLane4(float16x4_t acc, float16x4_t a, float16x8_t b) {
  // The lane index refers to a full 8-lane register even though only 4 lanes are computed, because
  // an unpacked step of 8 pixels uses lanes 0 to 7. The register limit is the same as in FmaLane.
  asm("fmla %0.4h, %1.4h, %2.h[%3]" : "+w"(acc) : "w"(a), "x"(b), "i"(L));
  return acc;
}

template <int OP>
struct HalfLanes;
template <>
struct HalfLanes<8> {
  using V = float16x8_t;
  static V load(const uint16_t* p) { return Load8(p); }
  static void store(uint16_t* p, V v) { Store8(p, v); }
  template <int L>
  static V fma(V acc, V w, float16x8_t x) { return FmaLane<L>(acc, w, x); }
};
template <>
struct HalfLanes<4> {
  using V = float16x4_t;
  static V load(const uint16_t* p) { return Load4(p); }
  static void store(uint16_t* p, V v) { Store4(p, v); }
  template <int L>
  static V fma(V acc, V w, float16x8_t x) { return FmaLane4<L>(acc, w, x); }
};

template <int EP, int OP, int K, int S>
struct SpecialHalf {
  using H = HalfLanes<OP>;
  using V = typename H::V;

  // acc += w[i] * x[i] for input lanes i in order.
  template <int... I>
  static V lanes(V acc, const V* w, float16x8_t x,
                 std::integer_sequence<int, I...>) {
    ((acc = H::template fma<I>(acc, w[I], x)), ...);
    return acc;
  }
  // acc[p] += w * x[p] for the pixels p of an elempack-1 step.
  template <int... P>
  static void pixels(V* acc, V w, float16x8_t x,
                     std::integer_sequence<int, P...>) {
    ((acc[P] = H::template fma<P>(acc[P], w, x)), ...);
  }

  template <int STEP>
  static void step(const uint16_t* in, size_t row, const uint16_t* w,
                   uint16_t* out) {
    // Adds one input channel's share to STEP neighbouring output pixels. The sums are loaded from
    // the output and stored back, so the output must already hold the bias or the sums of earlier
    // channels.
    V acc[STEP];
#pragma GCC unroll 8
    for (int p = 0; p < STEP; p++)
      acc[p] = H::load(out + p * OP);
#pragma GCC unroll 7
    for (int ky = 0; ky < K; ky++)
#pragma GCC unroll 7
      for (int kx = 0; kx < K; kx++) {
        const uint16_t* r = in + ky * row + kx * EP;
        const uint16_t* wk = w + (ky * K + kx) * EP * OP;
        if constexpr (EP == 1) {
          // Gathers the inputs of the STEP pixels, S apart, into one vector so that each pixel
          // becomes a lane. Reading them one at a time touches no input beyond the last pixel
          // needed; unused lanes stay zero and are never selected.
          uint16_t xs[8] = {0};
      #pragma GCC unroll 8
    for (int p = 0; p < STEP; p++)
            xs[p] = r[p * S];
          pixels(acc, H::load(wk), Load8(xs),
                 std::make_integer_sequence<int, STEP>());
        } else {
          // The EP weight vectors of this kernel position are loaded once and serve all STEP
          // pixels, while each pixel brings its own input vector.
          V wv[EP];
#pragma GCC unroll 8
          for (int i = 0; i < EP; i++)
            wv[i] = H::load(wk + i * OP);
#pragma GCC unroll 8
          for (int p = 0; p < STEP; p++) {
            const uint16_t* px = r + p * S * EP;
            float16x8_t x;
            if constexpr (EP == 8)
              x = Load8(px);
            else
              x = vcombine_f16(Load4(px), Load4(px));
            acc[p] = lanes(acc[p], wv, x, std::make_integer_sequence<int, EP>());
          }
        }
      }
#pragma GCC unroll 8
    for (int p = 0; p < STEP; p++)
      H::store(out + p * OP, acc[p]);
  }

  template <int... STEPS>
  static void run(const Tensor& bottom, Tensor& top, const Tensor& weights,
                  const Tensor& bias) {
    const size_t row = static_cast<size_t>(bottom.w) * EP;
    const int outw = top.w, outh = top.h;
    const uint16_t* b16 = bias.empty() ? nullptr : bias.ptr<const uint16_t>();
    for (int g = 0; g < top.c; g++) {
      uint16_t* out = top.channel_ptr<uint16_t>(g);
      // Without a bias the zero bits serve as the half value 0.
      uint16_t beta[OP] = {0};
      if (b16)
        memcpy(beta, b16 + g * OP, sizeof(beta));
      for (size_t n = 0; n < static_cast<size_t>(outw) * outh; n++)
        memcpy(out + n * OP, beta, sizeof(beta));
      const uint16_t* wg = weights.channel_ptr<const uint16_t>(g);
      for (int q = 0; q < bottom.c; q++) {
        const uint16_t* in = bottom.channel_ptr<const uint16_t>(q);
        const uint16_t* wq = wg + static_cast<size_t>(q) * K * K * EP * OP;
        for (int y = 0; y < outh; y++) {
          const uint16_t* in_row = in + static_cast<size_t>(y) * S * row;
          uint16_t* o = out + static_cast<size_t>(y) * outw * OP;
          int x = 0;
          ((void)(
               [&] {
                 // Runs each step size in the order listed, all sharing x. The list has to descend
                 // and end in 1, or the last columns of a row would keep incomplete sums. With 8,
                 // 4, 1 and outw = 23 the steps are 8, 8, 4, 1, 1, 1.
                 for (; x + STEPS <= outw; x += STEPS)
                   step<STEPS>(in_row + static_cast<size_t>(x) * S * EP, row,
                               wq, o + static_cast<size_t>(x) * OP);
               }(),
               0),
           ...);
        }
      }
    }
  }
};

void PackBlockConvFp16(const Tensor& bottom, Tensor& top,
                       const Tensor& weights, const Tensor& bias, int kw,
                       int kh, int sw, int sh) {
  const int ep = bottom.elempack, op = top.elempack;
  // A kernel or stride that is not square becomes 0, matches no case below and falls through to
  // the plain loop.
  const int k = kw == kh ? kw : 0, s = sw == sh ? sw : 0;
  // The cases differ only in speed, since each specialised form performs the plain loop's
  // operations per pixel in the same order. Mixed packings, such as 4 in and 8 out, always take
  // the plain loop. A new case needs a step list ending in 1.
  if (ep == 8 && op == 8) {
    if (k == 3 && s == 1)
      return SpecialHalf<8, 8, 3, 1>::run<4, 2, 1>(bottom, top, weights, bias);
    if (k == 3 && s == 2)
      return SpecialHalf<8, 8, 3, 2>::run<2, 1>(bottom, top, weights, bias);
    if (k == 5 && s == 1)
      return SpecialHalf<8, 8, 5, 1>::run<4, 2, 1>(bottom, top, weights, bias);
    if (k == 5 && s == 2)
      return SpecialHalf<8, 8, 5, 2>::run<4, 2, 1>(bottom, top, weights, bias);
  } else if (ep == 1 && op == 8) {
    if (k == 3 && s == 1)
      return SpecialHalf<1, 8, 3, 1>::run<8, 4, 2, 1>(bottom, top, weights,
                                                       bias);
    if (k == 3 && s == 2)
      return SpecialHalf<1, 8, 3, 2>::run<4, 2, 1>(bottom, top, weights, bias);
    if (k == 7 && s == 2)
      return SpecialHalf<1, 8, 7, 2>::run<8, 4, 1>(bottom, top, weights, bias);
  } else if (ep == 4 && op == 4) {
    if (k == 3 && s == 1)
      return SpecialHalf<4, 4, 3, 1>::run<4, 2, 1>(bottom, top, weights, bias);
  } else if (ep == 1 && op == 4) {
    if (k == 3 && s == 1)
      return SpecialHalf<1, 4, 3, 1>::run<8, 4, 2, 1>(bottom, top, weights,
                                                       bias);
    if (k == 3 && s == 2)
      return SpecialHalf<1, 4, 3, 2>::run<4, 2, 1>(bottom, top, weights, bias);
  }
  PackBlockConvFp16Plain(bottom, top, weights, bias, kw, kh, sw, sh);
}

}  // namespace

// A const object at namespace scope has internal linkage by default; this declaration gives the
// table external linkage so that other translation units can refer to it. The initialisers are
// positional and must follow the member order of ConvolutionHalfKernels.
extern const ConvolutionHalfKernels kConvolutionHalfKernels;
const ConvolutionHalfKernels kConvolutionHalfKernels = {
    DirectConvBlockedFp16,       Transform23,      Transform43,
    Transform63,                 WinogradGemmFp16, WinogradOutputTransformFp16,
    PackBlockConvFp16,           PackBlockConvFp16Plain,
};

}  // namespace qvex
