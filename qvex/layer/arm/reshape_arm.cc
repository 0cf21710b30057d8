#include "qvex/layer/arm/reshape_arm.h"

#include <string.h>

#include "qvex/cpu.h"
#include "qvex/layer/arm/neon.h"
#include "qvex/layer/arm/shape_arm.h"
#include "qvex/tensor_helpers.h"

namespace qvex {
namespace {

// Output element i of packed row (or channel) q, lane k, takes flat scalar
// (q * p + k) * n + i; the output is written in order.
template <typename T>
void Interleave(const T* flat, T* out, size_t out_step, int rows, int p,
                size_t n) {
  for (int q = 0; q < rows; q++) {
    T* dst = out + q * out_step * p;
    const T* src = flat + static_cast<size_t>(q) * p * n;
    for (size_t i = 0; i < n; i++)
      for (int k = 0; k < p; k++)
        dst[i * p + k] = src[k * n + i];
  }
}

void Interleave4F32(const float* flat, float* out, size_t out_step, int rows,
                    size_t n) {
  for (int q = 0; q < rows; q++) {
    float* dst = out + q * out_step * 4;
    const float* src = flat + static_cast<size_t>(q) * 4 * n;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      float32x4_t v[4] = {vld1q_f32(src + i), vld1q_f32(src + n + i),
                          vld1q_f32(src + 2 * n + i), vld1q_f32(src + 3 * n + i)};
      shape_arm::transpose4x4(v);
      for (int j = 0; j < 4; j++)
        vst1q_f32(dst + (i + j) * 4, v[j]);
    }
    for (; i < n; i++)
      for (int k = 0; k < 4; k++)
        dst[i * 4 + k] = src[k * n + i];
  }
}

void InterleaveLanes(const Tensor& flat, Tensor& out, int rows, int p, size_t n,
                     size_t lane) {
  const size_t step = out.dims == 2 ? out.w : out.cstep;
  if (lane == 4 && p == 4)
    Interleave4F32(flat.ptr<const float>(), out.ptr<float>(), step, rows, n);
  else if (lane == 4)
    Interleave(flat.ptr<const uint32_t>(), out.ptr<uint32_t>(), step, rows, p, n);
  else
    Interleave(flat.ptr<const uint16_t>(), out.ptr<uint16_t>(), step, rows, p, n);
}

}  // namespace

ReshapeArm::ReshapeArm() {
  support_packing = true;
  support_bf16_storage = true;
  support_fp16_storage = cpu_support_arm_fp16() != 0;
}

int ReshapeArm::forward(const Tensor& bottom_blob, Tensor& top_blob,
                        const Option& opt) const {
  if (target_dims == 0)
    return -100;
  const int dims = bottom_blob.dims;
  if (dims < 1 || dims > 4)
    return 0;
  const int elembits = bottom_blob.elembits();
  const bool path16 = shape_arm::takes_16bit_path(*this, bottom_blob, opt);
  const int pack = bottom_blob.elempack;
  if (!path16 && elembits != 32) {
    Tensor unpacked = bottom_blob;
    if (pack != 1) {
      convert_packing(bottom_blob, unpacked, 1, shape_arm::scratch_option(opt));
      if (unpacked.empty() || unpacked.elempack != 1)
        return -100;
    }
    return Reshape::forward(unpacked, top_blob, opt);
  }
  if (permute == 1)
    return forward_channel_last(bottom_blob, top_blob, path16, opt);

  const long long total = static_cast<long long>(bottom_blob.w) * bottom_blob.h *
                          bottom_blob.d * bottom_blob.c * pack;
  const int outer = (dims == 1 ? bottom_blob.w : dims == 2 ? bottom_blob.h : bottom_blob.c) * pack;
  int outw, outh, outd, outc;
  if (!resolve_shape(bottom_blob, outer, total, &outw, &outh, &outd, &outc))
    return -100;
  const size_t lane = bottom_blob.elemsize / pack;
  if (target_dims == 1) {
    flatten(bottom_blob, top_blob, opt);
    return top_blob.empty() ? -100 : 0;
  }
  const int x = target_dims == 2 ? outh : outc;
  const int p = shape_arm::output_pack(path16, *this, opt, x % 8 == 0 ? 8 : x % 8);
  if (target_dims == 2) {
    if (dims == 2 && bottom_blob.h * pack == outh && pack == p) {
      top_blob = bottom_blob;
      return 0;
    }
    if (p == 1) {
      flatten(bottom_blob, top_blob, opt);
      if (top_blob.empty())
        return -100;
      top_blob.dims = 2;
      top_blob.w = outw;
      top_blob.h = outh;
      top_blob.d = 1;
      top_blob.c = 1;
      top_blob.cstep = static_cast<size_t>(outw) * outh;
      top_blob.elemsize = lane;
      top_blob.elempack = 1;
      return 0;
    }
  } else if (dims >= 3 && bottom_blob.c * pack == outc && pack == p) {
    top_blob = bottom_blob;
    top_blob.dims = target_dims;
    top_blob.w = outw;
    top_blob.h = outh;
    top_blob.d = outd;
    return 0;
  }
  Tensor flat;
  flatten(bottom_blob, flat, shape_arm::scratch_option(opt));
  if (flat.empty())
    return -100;
  if (target_dims == 2)
    top_blob.create_2d_packed(outw, outh / p, lane * p, p, opt.blob_allocator);
  else
    top_blob.create_nd_packed(target_dims, outw, outh, outd, outc / p, lane * p, p,
                              opt.blob_allocator);
  if (top_blob.empty())
    return -100;
  if (target_dims == 2)
    InterleaveLanes(flat, top_blob, outh / p, p, outw, lane);
  else
    InterleaveLanes(flat, top_blob, outc / p, p,
                    static_cast<size_t>(outw) * outh * outd, lane);
  return 0;
}

int ReshapeArm::forward_channel_last(const Tensor& bottom, Tensor& top,
                                     bool path16, const Option& opt) const {
  const Option scratch = shape_arm::scratch_option(opt);
  Tensor unpacked;
  convert_packing(bottom, unpacked, 1, scratch);
  if (unpacked.empty() || unpacked.elempack != 1)
    return -100;
  Tensor words = unpacked;
  if (path16) {
    // Each 16-bit scalar in the upper half of a 32-bit word, whatever its
    // format; Reshape moves words, so narrowing gives the bits back.
    cast_bfloat16_to_float32(unpacked, words, scratch);
    if (words.empty())
      return -100;
  }
  Tensor result;
  const int ret = Reshape::forward(words, result, scratch);
  if (ret != 0)
    return ret;
  Tensor narrowed = result;
  if (path16) {
    cast_float32_to_bfloat16(result, narrowed, scratch);
    if (narrowed.empty())
      return -100;
  }
  const int x = narrowed.dims == 1 ? narrowed.w : narrowed.dims == 2 ? narrowed.h : narrowed.c;
  const int p = shape_arm::output_pack(path16, *this, opt, x % 8 == 0 ? 8 : x % 8);
  convert_packing(narrowed, top, p, opt);
  return top.empty() ? -100 : 0;
}

}  // namespace qvex
