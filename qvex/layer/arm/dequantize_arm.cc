/*
 * Converts 32-bit integers to scaled, optionally biased floats stored in 4 or 2 bytes each. The
 * storage format is settled first because output packing and allocation depend on it. Unpacked
 * units then apply one scale and bias to the whole run, while packed units gather one pair per
 * lane and work on four lanes at a time.
 */
#include "qvex/layer/arm/dequantize_arm.h"

#include "qvex/cpu.h"
#include "qvex/layer/arm/int8_neon.h"

namespace qvex {

using int8_neon::Storage;

DequantizeArm::DequantizeArm() {
  support_packing = true;
  support_bf16_storage = true;
  support_fp16_storage = cpu_support_arm_fp16() != 0;
}

int DequantizeArm::forward(const Tensor& in, Tensor& out, const Option& opt) const {
  Storage st = Storage::kFloat32;
  // Half precision wins when both 16-bit storages are enabled; the arithmetic option alone changes
  // nothing.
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
  // Splitting 8 lanes into 4 doubles the units: 3 units of 8 become 3 * 8 / 4 = 6.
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
      void* y = int8_unit_ptr<unsigned char>(out, i);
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
          int8_neon::store4(st, y, j, v);
        }
      }
      for (; j < n; j++) {
        float v = static_cast<float>(x[j]) * scale;
        // Without biases the add is skipped, because 0 times a negative scale is -0 and adding 0
        // would turn it into +0.
        if (has_bias)
          v = v + bias;
        int8_neon::store1(st, y, j, v);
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
      // With pin 8, i = 1 and k0 = 4 the group starts at entry 12: output unit 3 when pout is 4,
      // or lane 4 of unit 1 when pout is 8.
      const int8_neon::Placement p = int8_neon::place(i * pin + k0, pout);
      for (size_t j = 0; j < n; j++) {
        float32x4_t v = vmulq_f32(vcvtq_f32_s32(vld1q_s32(x + j * pin + k0)), sv);
        if (has_bias)
          v = vaddq_f32(v, bv);
        int8_neon::store4(st, int8_neon::lane_ptr(out, p.unit, j, p.lane, lane_bytes), 0, v);
      }
    }
  }
  return 0;
}

}  // namespace qvex
