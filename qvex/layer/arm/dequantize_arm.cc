#include "qvex/layer/arm/dequantize_arm.h"

#include <string.h>

#include "qvex/cpu.h"
#include "qvex/half.h"
#include "qvex/layer/arm/int8_neon.h"

namespace qvex {
namespace {

using int8_neon::Storage;

// Stores four single-precision results in the output storage.
inline void Store4(Storage st, unsigned char* p, float32x4_t v) {
  if (st == Storage::kFloat32)
    vst1q_f32(reinterpret_cast<float*>(p), v);
  else if (st == Storage::kBfloat16)
    vst1_u16(reinterpret_cast<uint16_t*>(p), vshrn_n_u32(vreinterpretq_u32_f32(v), 16));
  else
    vst1_u16(reinterpret_cast<uint16_t*>(p), vreinterpret_u16_f16(vcvt_f16_f32(v)));
}

inline void Store1(Storage st, unsigned char* p, float v) {
  if (st == Storage::kFloat32) {
    memcpy(p, &v, 4);
  } else {
    uint16_t h;
    if (st == Storage::kBfloat16) {
      h = float32_to_bfloat16(v);
    } else {
      // Nearest even, as the vector lanes: the scalar helper truncates.
      h = vget_lane_u16(vreinterpret_u16_f16(vcvt_f16_f32(vdupq_n_f32(v))), 0);
    }
    memcpy(p, &h, 2);
  }
}

}  // namespace

DequantizeArm::DequantizeArm() {
  support_packing = true;
  support_bf16_storage = true;
  support_fp16_storage = cpu_support_arm_fp16() != 0;
}

int DequantizeArm::forward(const Tensor& in, Tensor& out, const Option& opt) const {
  Storage st = Storage::kFloat32;
  if (support_fp16_storage && opt.use_fp16_storage)
    st = opt.use_fp16_arithmetic ? Storage::kHalfArithmetic : Storage::kHalf;
  else if (opt.use_bf16_storage)
    st = Storage::kBfloat16;
  const int pin = in.elempack;
  if (pin != 1 && pin != 4 && pin != 8)
    return -1;
  if (check_input(in) != 0)
    return -1;
  const size_t lane_bytes = st == Storage::kFloat32 ? 4 : 2;
  const int pout = pin == 8 && st != Storage::kHalfArithmetic ? 4 : pin;
  const int units = int8_unit_count(in);
  if (!create_int8_output(in, units * pin / pout, lane_bytes * pout, pout, out,
                          opt.blob_allocator))
    return -100;

  const size_t n = int8_unit_size(in);
  const float* s = scales.ptr<const float>();
  const float* b = biases.ptr<const float>();
  const bool has_bias = bias_count != 0;
  for (int i = 0; i < units; i++) {
    const int32_t* x = int8_unit_ptr<const int32_t>(in, i);
    if (pin == 1) {
      unsigned char* y = int8_unit_ptr<unsigned char>(out, i);
      const float scale = entry_value(s, scale_count, i);
      const float bias = has_bias ? entry_value(b, bias_count, i) : 0.f;
      const float32x4_t sv = vdupq_n_f32(scale);
      const float32x4_t bv = vdupq_n_f32(bias);
      size_t j = 0;
      // A 1-D tensor has one value per entry: nothing to block.
      if (in.dims != 1) {
        for (; j + 4 <= n; j += 4) {
          float32x4_t v = vmulq_f32(vcvtq_f32_s32(vld1q_s32(x + j)), sv);
          if (has_bias)
            v = vaddq_f32(v, bv);
          Store4(st, y + j * lane_bytes, v);
        }
      }
      for (; j < n; j++) {
        float v = static_cast<float>(x[j]) * scale;
        if (has_bias)
          v = v + bias;
        Store1(st, y + j * lane_bytes, v);
      }
      continue;
    }
    // Four lanes at a time; each group of four lands contiguously.
    for (int k0 = 0; k0 < pin; k0 += 4) {
      float ls[4], lb[4];
      for (int k = 0; k < 4; k++) {
        ls[k] = entry_value(s, scale_count, i * pin + k0 + k);
        lb[k] = has_bias ? entry_value(b, bias_count, i * pin + k0 + k) : 0.f;
      }
      const float32x4_t sv = vld1q_f32(ls);
      const float32x4_t bv = vld1q_f32(lb);
      const int8_neon::Placement p = int8_neon::place(i * pin + k0, pout);
      for (size_t j = 0; j < n; j++) {
        float32x4_t v = vmulq_f32(vcvtq_f32_s32(vld1q_s32(x + j * pin + k0)), sv);
        if (has_bias)
          v = vaddq_f32(v, bv);
        Store4(st, int8_neon::lane_ptr(out, p.unit, j, p.lane, lane_bytes), v);
      }
    }
  }
  return 0;
}

}  // namespace qvex
