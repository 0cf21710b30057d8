/*
 * Converts single-precision, bfloat16 or half-precision tensors to int8 by multiplying with
 * per-entry scales and rounding. forward first settles how the input values are read, then checks
 * packing and scale count, and only then picks the output packing and allocates, so the -1 returns
 * leave out untouched. Unpacked units run through a loop of eight values with a scalar tail;
 * packed units are scaled lane by lane and scattered into the output layout.
 */
#include "qvex/layer/arm/quantize_arm.h"

#include "qvex/cpu.h"
#include "qvex/layer/arm/int8_neon.h"

namespace qvex {

using int8_neon::Storage;

QuantizeArm::QuantizeArm() {
  support_packing = true;
  support_bf16_storage = true;
  support_fp16_storage = cpu_support_arm_fp16() != 0;
}

int QuantizeArm::forward(const Tensor& in, Tensor& out, const Option& opt) const {
  Storage st = Storage::kFloat32;
  if (support_fp16_storage && opt.use_fp16_storage && in.elembits() == 16)
    st = opt.use_fp16_arithmetic ? Storage::kHalfArithmetic : Storage::kHalf;
  else if (opt.use_bf16_storage && in.elembits() == 16)
    st = Storage::kBfloat16;
  if (!int8_neon::storage_matches(st, in))
    return -1;
  const int pin = in.elempack;
  const bool half_arith = st == Storage::kHalfArithmetic;
  if (pin != 1 && pin != 4 && !(pin == 8 && half_arith))
    return -1;
  const int entries = int8_entry_count(in);
  if (entries < 0 || !covers_entries(scale_count, scales, entries))
    return -1;
  const int units = int8_unit_count(in);
  int pout = 1;
  if (pin == 8)
    pout = 8;
  else if (pin == 4 && !half_arith)
    pout = int8_neon::int8_pack_for_pack4(opt.use_packing_layout, units);
  // The number of entries stays the same while elements are regrouped: 6 units at pack 4 become 6
  // * 4 / 8 = 3 at pack 8, or 24 at pack 1.
  if (!create_int8_output(in, units * pin / pout, pout, pout, out, opt.blob_allocator))
    return -100;

  const size_t n = int8_unit_size(in);
  const float* s = scales.ptr<const float>();
  auto scale_of = [&](int e) {
    const float v = entry_value(s, scale_count, e);
    return half_arith ? int8_neon::to_half_and_back(v) : v;
  };
  for (int i = 0; i < units; i++) {
    const void* x = int8_unit_ptr<const unsigned char>(in, i);
    if (pin == 1) {
      int8_t* y = int8_unit_ptr<int8_t>(out, i);
      const float scale = scale_of(i);
      const float32x4_t sv = vdupq_n_f32(scale);
      size_t j = 0;
      for (; j + 8 <= n; j += 8) {
        const float32x4_t lo = vmulq_f32(int8_neon::load4(st, x, j), sv);
        const float32x4_t hi = vmulq_f32(int8_neon::load4(st, x, j + 4), sv);
        vst1_s8(y + j, int8_neon::round8_to_int8(lo, hi));
      }
      for (; j < n; j++)
        y[j] = round_to_int8(int8_neon::load1(st, x, j) * scale);
      continue;
    }
    // Packed: the lanes of one element are pin consecutive entries.
    float lane_scales[8] = {};
    for (int k = 0; k < pin; k++)
      lane_scales[k] = scale_of(i * pin + k);
    const float32x4_t s0 = vld1q_f32(lane_scales);
    // At pack 4 s1 is just a filler; the loop below reads it at pack 8 alone.
    const float32x4_t s1 = pin == 8 ? vld1q_f32(lane_scales + 4) : s0;
    for (size_t j = 0; j < n; j++) {
      float32x4_t lo = vmulq_f32(int8_neon::load4(st, x, j * pin), s0);
      float32x4_t hi = lo;
      if (pin == 8) {
        // The product of two halves is exact in single precision; one
        // rounding to half gives the half-precision multiply.
        hi = int8_neon::to_half_and_back(vmulq_f32(int8_neon::load4(st, x, j * pin + 4), s1));
        lo = int8_neon::to_half_and_back(lo);
      }
      // vst1_s8 writes eight bytes whatever pin is, so q needs room for eight; at pack 4 the upper
      // four merely repeat the lower ones.
      int8_t q[8];
      vst1_s8(q, int8_neon::round8_to_int8(lo, hi));
      int8_neon::scatter_int8(out, i * pin, j, q, pin);
    }
  }
  return 0;
}

}  // namespace qvex
