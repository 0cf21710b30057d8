#include "qvex/layer/arm/eltwise_arm.h"

#include <math.h>

#include <vector>

#include "qvex/cpu.h"
#include "qvex/layer/arm/pointwise_arm.h"

namespace qvex {
namespace {

// One pass: o = f(a, b) over |n| values, where a is read through SA and b
// through SB and the result stored through SO (the storage policies of
// pointwise_arm.h). |k| holds the weights of a and b for the weighted sum.
template <typename SA, typename SB, typename SO>
void EltwisePass(int op,
                 const typename SA::Scalar* a,
                 const typename SB::Scalar* b,
                 typename SO::Scalar* o,
                 size_t n,
                 const float* ka,
                 const float* kb) {
  auto vec = [&](float32x4_t x, float32x4_t y) {
    switch (op) {
      case Eltwise::kProduct:
        return vmulq_f32(x, y);
      case Eltwise::kSum:
        if (ka)
          x = vmulq_f32(x, vdupq_n_f32(*ka));
        if (kb)
          y = vmulq_f32(y, vdupq_n_f32(*kb));
        return vaddq_f32(x, y);
      default:
        return vmaxq_f32(x, y);
    }
  };
  auto scalar = [&](float x, float y) {
    switch (op) {
      case Eltwise::kProduct:
        return x * y;
      case Eltwise::kSum:
        if (ka)
          x = x * *ka;
        if (kb)
          y = y * *kb;
        return x + y;
      default:
        return x < y ? y : x;
    }
  };
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const float32x4_t a0 = SA::load(a + i), a1 = SA::load(a + i + 4);
    const float32x4_t b0 = SB::load(b + i), b1 = SB::load(b + i + 4);
    SO::store(o + i, vec(a0, b0));
    SO::store(o + i + 4, vec(a1, b1));
  }
  for (; i + 4 <= n; i += 4)
    SO::store(o + i, vec(SA::load(a + i), SB::load(b + i)));
  for (; i < n; i++)
    o[i] = SO::narrow(scalar(SA::widen(a[i]), SB::widen(b[i])));
}

// Folds every input into |out| through the storage policy S of the inputs;
// W is the storage of the running result between passes (|work|, shaped
// like the output) and S again for the last pass.
template <typename S, typename W>
void EltwiseFold(int op,
                 const float* k,
                 const std::vector<Tensor>& in,
                 const Tensor& work,
                 const Tensor& out) {
  using T = typename S::Scalar;
  using U = typename W::Scalar;
  const size_t n =
      static_cast<size_t>(in[0].w) * in[0].h * in[0].d * in[0].elempack;
  const size_t last = in.size() - 1;
  for (size_t i = 1; i <= last; i++) {
    const float* ka = k && i == 1 ? &k[0] : nullptr;
    const float* kb = k ? &k[i] : nullptr;
    for (int q = 0; q < out.c; q++) {
      const T* b = in[i].channel_ptr<const T>(q);
      if (i == 1 && last == 1) {
        EltwisePass<S, S, S>(op, in[0].channel_ptr<const T>(q), b,
                             out.channel_ptr<T>(q), n, ka, kb);
      } else if (i == 1) {
        EltwisePass<S, S, W>(op, in[0].channel_ptr<const T>(q), b,
                             work.channel_ptr<U>(q), n, ka, kb);
      } else if (i < last) {
        EltwisePass<W, S, W>(op, work.channel_ptr<const U>(q), b,
                             work.channel_ptr<U>(q), n, nullptr, kb);
      } else {
        EltwisePass<W, S, S>(op, work.channel_ptr<const U>(q), b,
                             out.channel_ptr<T>(q), n, nullptr, kb);
      }
    }
  }
}

// Half precision values are stored as uint16_t.
inline float Widen(uint16_t h) {
  return Fp16Lanes::widen(h);
}
inline uint16_t Narrow(float f) {
  return Fp16Lanes::narrow(f);
}
inline float RoundHalf(float f) {
  return Widen(Narrow(f));
}

// a * b + c rounded once to half precision (a, b, c halves): the product
// is exact in double, and so is the sum over the ranges halves span in
// practice.
inline uint16_t FusedHalf(float a, float b, float c) {
  return Narrow(static_cast<float>(static_cast<double>(a) * b + c));
}

// Calls f(channel q) for every channel, with the count of values in one.
template <typename F>
void ForChannels(const Tensor& ref, F f) {
  const size_t n = static_cast<size_t>(ref.w) * ref.h * ref.d * ref.elempack;
  for (int q = 0; q < ref.c; q++)
    f(q, n);
}

// out = f(out, in[i]) in half arithmetic (one rounding per operation),
// |kh| the half-rounded weights (null for the plain forms); |first| folds
// in[0] and in[1] into out.
void HalfPass(int op,
              const float* kh,
              const Tensor& a,
              const Tensor& b,
              const Tensor& out,
              size_t i,
              bool first) {
  ForChannels(out, [&](int q, size_t n) {
    const uint16_t* pa = a.channel_ptr<const uint16_t>(q);
    const uint16_t* pb = b.channel_ptr<const uint16_t>(q);
    uint16_t* po = out.channel_ptr<uint16_t>(q);
    for (size_t j = 0; j < n; j++) {
      const float x = Widen(pa[j]), y = Widen(pb[j]);
      switch (op) {
        case Eltwise::kProduct:
          po[j] = Narrow(x * y);
          break;
        case Eltwise::kSum:
          if (!kh)
            po[j] = Narrow(x + y);
          else if (first)
            po[j] = FusedHalf(kh[1], y, RoundHalf(kh[0] * x));
          else
            po[j] = FusedHalf(kh[i], y, x);
          break;
        default:
          // The vector maximum's rules: NaN wins, +0 above -0.
          po[j] = Narrow(
              vgetq_lane_f32(vmaxq_f32(vdupq_n_f32(x), vdupq_n_f32(y)), 0));
          break;
      }
    }
  });
}

}  // namespace

EltwiseArm::EltwiseArm() {
  support_packing = true;
  support_bf16_storage = true;
  support_fp16_storage = cpu_support_arm_fp16() != 0;
}

int EltwiseArm::forward(const std::vector<Tensor>& bottom_blobs,
                        std::vector<Tensor>& top_blobs,
                        const Option& opt) const {
  if (top_blobs.empty() || check_inputs(bottom_blobs) != 0)
    return -1;
  const int bits = bottom_blobs[0].elembits();
  if (support_fp16_storage && opt.use_fp16_storage && bits == 16) {
    return opt.use_fp16_arithmetic
               ? forward_fp16_arithmetic(bottom_blobs, top_blobs, opt)
               : forward_fp16_storage(bottom_blobs, top_blobs, opt);
  }
  if (opt.use_bf16_storage && bits == 16)
    return forward_bf16_storage(bottom_blobs, top_blobs, opt);
  Tensor& out = top_blobs[0];
  out.create_like(bottom_blobs[0], opt.blob_allocator);
  if (out.empty())
    return -100;
  // The running result stays in the output between passes.
  EltwiseFold<Fp32Lanes, Fp32Lanes>(combine_op, weights(), bottom_blobs, out,
                                    out);
  return 0;
}

int EltwiseArm::forward_bf16_storage(const std::vector<Tensor>& bottom_blobs,
                                     std::vector<Tensor>& top_blobs,
                                     const Option& opt) const {
  const Tensor& ref = bottom_blobs[0];
  Tensor& out = top_blobs[0];
  out.create_like(ref, opt.blob_allocator);
  if (out.empty())
    return -100;
  Tensor work;
  if (bottom_blobs.size() > 2) {
    work.create_4d_packed(ref.w, ref.h, ref.d, ref.c, 4u * ref.elempack,
                          ref.elempack, opt.workspace_allocator);
    if (work.empty())
      return -100;
  }
  EltwiseFold<Bf16Lanes, Fp32Lanes>(combine_op, weights(), bottom_blobs, work,
                                    out);
  return 0;
}

int EltwiseArm::forward_fp16_storage(const std::vector<Tensor>& in,
                                     std::vector<Tensor>& top_blobs,
                                     const Option& opt) const {
  const Tensor& ref = in[0];
  Tensor& out = top_blobs[0];
  out.create_like(ref, opt.blob_allocator);
  if (out.empty())
    return -100;
  const float* k = weights();
  if (in.size() == 2) {
    float kh[2];
    if (k) {
      kh[0] = RoundHalf(k[0]);
      kh[1] = RoundHalf(k[1]);
    }
    HalfPass(combine_op, k ? kh : nullptr, in[0], in[1], out, 1, true);
    return 0;
  }
  Tensor work;
  work.create_4d_packed(ref.w, ref.h, ref.d, ref.c, 4u * ref.elempack,
                        ref.elempack, opt.workspace_allocator);
  if (work.empty())
    return -100;
  if (combine_op == kMax) {
    HalfPass(kMax, nullptr, in[0], in[1], out, 1, true);
    for (size_t i = 2; i < in.size(); i++)
      HalfPass(kMax, nullptr, out, in[i], out, i, false);
    return 0;
  }
  if (!k) {
    EltwiseFold<Fp16Lanes, Fp32Lanes>(combine_op, nullptr, in, work, out);
    return 0;
  }
  // Weighted: single-precision coefficients, fused steps in the workspace.
  const size_t last = in.size() - 1;
  ForChannels(ref, [&](int q, size_t n) {
    float* w = work.channel_ptr<float>(q);
    const uint16_t* a0 = in[0].channel_ptr<const uint16_t>(q);
    const uint16_t* a1 = in[1].channel_ptr<const uint16_t>(q);
    for (size_t j = 0; j < n; j++)
      w[j] = fmaf(k[1], Widen(a1[j]), k[0] * Widen(a0[j]));
    for (size_t i = 2; i <= last; i++) {
      const uint16_t* b = in[i].channel_ptr<const uint16_t>(q);
      for (size_t j = 0; j < n; j++)
        w[j] = fmaf(k[i], Widen(b[j]), w[j]);
    }
    uint16_t* o = out.channel_ptr<uint16_t>(q);
    for (size_t j = 0; j < n; j++)
      o[j] = Narrow(w[j]);
  });
  return 0;
}

int EltwiseArm::forward_fp16_arithmetic(const std::vector<Tensor>& in,
                                        std::vector<Tensor>& top_blobs,
                                        const Option& opt) const {
  if (in.size() == 2 || combine_op == kMax)
    return forward_fp16_storage(in, top_blobs, opt);
  Tensor& out = top_blobs[0];
  out.create_like(in[0], opt.blob_allocator);
  if (out.empty())
    return -100;
  const float* k = weights();
  std::vector<float> kh;
  if (k)
    for (size_t i = 0; i < in.size(); i++)
      kh.push_back(RoundHalf(k[i]));
  const float* khp = k ? kh.data() : nullptr;
  HalfPass(combine_op, khp, in[0], in[1], out, 1, true);
  for (size_t i = 2; i < in.size(); i++)
    HalfPass(combine_op, khp, out, in[i], out, i, false);
  return 0;
}

}  // namespace qvex
