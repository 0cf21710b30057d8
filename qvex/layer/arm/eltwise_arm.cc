#include "qvex/layer/arm/eltwise_arm.h"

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

}  // namespace

EltwiseArm::EltwiseArm() {
  support_packing = true;
  support_bf16_storage = true;
}

int EltwiseArm::forward(const std::vector<Tensor>& bottom_blobs,
                        std::vector<Tensor>& top_blobs,
                        const Option& opt) const {
  if (top_blobs.empty() || check_inputs(bottom_blobs) != 0)
    return -1;
  if (opt.use_bf16_storage && bottom_blobs[0].elembits() == 16)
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

}  // namespace qvex
