#include "qvex/layer/arm/cast_arm.h"

#include <stdint.h>

#include "qvex/cpu.h"
#include "qvex/half.h"
#include "qvex/layer/arm/neon.h"

namespace qvex {
namespace {

// Converts |n| scalars: vector blocks of 16, 8 and 4, then |Tail| for the
// 1 to 3 that remain.
template <typename In, typename Out, typename Block4, typename Tail>
void ConvertRun(const In* in, Out* out, size_t n, Block4 block4, Tail tail) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    block4(in + i, out + i);
    block4(in + i + 4, out + i + 4);
    block4(in + i + 8, out + i + 8);
    block4(in + i + 12, out + i + 12);
  }
  for (; i + 8 <= n; i += 8) {
    block4(in + i, out + i);
    block4(in + i + 4, out + i + 4);
  }
  for (; i + 4 <= n; i += 4)
    block4(in + i, out + i);
  for (; i < n; i++)
    out[i] = tail(in[i]);
}

void F32ToF16Block(const float* in, uint16_t* out) {
  vst1_u16(out, vreinterpret_u16_f16(vcvt_f16_f32(vld1q_f32(in))));
}

void F16ToF32Block(const uint16_t* in, float* out) {
  vst1q_f32(out, vcvt_f32_f16(vreinterpret_f16_u16(vld1_u16(in))));
}

void F32ToBf16TruncBlock(const float* in, uint16_t* out) {
  vst1_u16(out, vshrn_n_u32(vreinterpretq_u32_f32(vld1q_f32(in)), 16));
}

void F32ToBf16RoundBlock(const float* in, uint16_t* out) {
  // Lane by lane, with the processor conversion's rounding: the bf16
  // instructions have no portable intrinsic, so the same results are
  // computed in scalar code on every build.
  for (int k = 0; k < 4; k++)
    out[k] = float32_to_bfloat16_rounded(in[k]);
}

void Bf16ToF32Block(const uint16_t* in, float* out) {
  vst1q_f32(out, vreinterpretq_f32_u32(vshlq_n_u32(vmovl_u16(vld1_u16(in)), 16)));
}

}  // namespace

CastArm::CastArm() {
  support_packing = true;
  support_bf16_storage = true;
  support_fp16_storage = cpu_support_arm_fp16() != 0;
}

void CastArm::convert_channel(const void* in, void* out, size_t n) const {
  if (source_type == 1 && target_type == 2) {
    ConvertRun(static_cast<const float*>(in), static_cast<uint16_t*>(out), n,
               F32ToF16Block, float32_to_float16);
  } else if (source_type == 2 && target_type == 1) {
    ConvertRun(static_cast<const uint16_t*>(in), static_cast<float*>(out), n,
               F16ToF32Block, float16_to_float32);
  } else if (source_type == 1 && target_type == 4) {
    // Asked on every call: the processor may round.
    if (cpu_support_arm_bf16())
      ConvertRun(static_cast<const float*>(in), static_cast<uint16_t*>(out), n,
                 F32ToBf16RoundBlock, float32_to_bfloat16_rounded);
    else
      ConvertRun(static_cast<const float*>(in), static_cast<uint16_t*>(out), n,
                 F32ToBf16TruncBlock, float32_to_bfloat16);
  } else if (source_type == 4 && target_type == 1) {
    ConvertRun(static_cast<const uint16_t*>(in), static_cast<float*>(out), n,
               Bf16ToF32Block, bfloat16_to_float32);
  } else {
    // int8 -> float32 one scalar at a time, as the generic class does.
    Cast::convert_channel(in, out, n);
  }
}

}  // namespace qvex
