// The four-column step of a pair of output rows of the packed 3x3 stride-1
// depthwise kernels, as one arm64 assembly loop over the steps of the pair.
// Single precision packed by 4 and half precision packed by 8 both have
// 16-byte elements, so the two kernels share the loop and differ only in
// the lane arrangement of the multiply-adds (.4s or .8h).
//
//   // r0 = input row y at column x, |row| bytes per padded row; o0, o1 =
//   // output rows y and y + 1 at column x; k[0..8], b as the kernel holds
//   // them
//   depthwise_3x3s1_tiles_f32(r0, row, o0, o1, outw / 4, k, b);
//   // outputs x .. x + 4 * (outw / 4) - 1 of both rows written
//
// Each output vector starts from |b| and adds, fused: the first row
// k3, k4, k5 times input row y + 1, k6, k7, k8 times row y + 2, k0, k1, k2
// times row y; the second row k0, k1, k2 times row y + 1, k3, k4, k5 times
// row y + 2, k6, k7, k8 times row y + 3 (positions left to right): the
// order of the intrinsic step it replaces, so every bit stays the same.
//
// Why assembly: written with intrinsics, gcc keeps the nine weights on the
// stack, copies the accumulators between registers and computes each load
// address apart, about twice the instructions of the multiply-adds. Here a
// step is 72 multiply-adds in 103 instructions: 12 register-pair loads
// (post-indexed), 8 copies of the bias, 4 pair stores, 5 prefetch hints
// (256 bytes ahead on every row, 512 on the first) and the loop branch.
// Each step reads 6 elements of each of the 4 input rows and writes 4 of
// each output row; |tiles| must be at least 1. Runs on the calling thread.
#ifndef QVEX_LAYER_ARM_CONVOLUTION_DEPTHWISE_TILES_ARM64_H_
#define QVEX_LAYER_ARM_CONVOLUTION_DEPTHWISE_TILES_ARM64_H_

#if defined(__aarch64__)

#include <arm_neon.h>
#include <stddef.h>
#include <stdint.h>

// Accumulators: the first row's four columns in v6, v7, v16, v17, the
// second row's in v18 to v21. A loaded input row (six elements) sits in
// v0 to v5 or v22 to v27, so that the next row loads while the last one is
// used. The weights and the bias are the compiler's to place.
#define QVEX_DW_FMLA(T, acc, k, v) \
  "fmla " acc "." T ", %[" k "]." T ", " v "." T "\n"
#define QVEX_DW_COLUMN(T, a0, a1, a2, a3, k, v0, v1, v2, v3)            \
  QVEX_DW_FMLA(T, a0, k, v0) QVEX_DW_FMLA(T, a1, k, v1)               \
      QVEX_DW_FMLA(T, a2, k, v2) QVEX_DW_FMLA(T, a3, k, v3)
#define QVEX_DW_FIRST(T, k, v0, v1, v2, v3) \
  QVEX_DW_COLUMN(T, "v6", "v7", "v16", "v17", k, v0, v1, v2, v3)
#define QVEX_DW_SECOND(T, k, v0, v1, v2, v3) \
  QVEX_DW_COLUMN(T, "v18", "v19", "v20", "v21", k, v0, v1, v2, v3)
// Kernel row (f0, f1, f2) of the first output row and (s0, s1, s2) of the
// second over one loaded input row, alternating so that neighbouring
// multiply-adds never share an accumulator.
#define QVEX_DW_BOTH(T, f0, f1, f2, s0, s1, s2, v0, v1, v2, v3, v4, v5) \
  QVEX_DW_FIRST(T, f0, v0, v1, v2, v3)                                  \
  QVEX_DW_SECOND(T, s0, v0, v1, v2, v3)                                 \
  QVEX_DW_FIRST(T, f1, v1, v2, v3, v4)                                  \
  QVEX_DW_SECOND(T, s1, v1, v2, v3, v4)                                 \
  QVEX_DW_FIRST(T, f2, v2, v3, v4, v5)                                  \
  QVEX_DW_SECOND(T, s2, v2, v3, v4, v5)
#define QVEX_DW_ONE(T, ROW, k0, k1, k2, v0, v1, v2, v3, v4, v5) \
  ROW(T, k0, v0, v1, v2, v3)                                    \
  ROW(T, k1, v1, v2, v3, v4)                                    \
  ROW(T, k2, v2, v3, v4, v5)
// Six elements of row |r|, the pointer moved on by four.
#define QVEX_DW_LOAD(r, q0, q1, q2, q3, q4, q5)          \
  "ldp " q2 ", " q3 ", [%[" r "], #32]\n"                \
  "ldp " q4 ", " q5 ", [%[" r "], #64]\n"                \
  "ldp " q0 ", " q1 ", [%[" r "]], #64\n"
#define QVEX_DW_A "v0", "v1", "v2", "v3", "v4", "v5"
#define QVEX_DW_B "v22", "v23", "v24", "v25", "v26", "v27"
#define QVEX_DW_LOAD_A(r) QVEX_DW_LOAD(r, "q0", "q1", "q2", "q3", "q4", "q5")
#define QVEX_DW_LOAD_B(r) \
  QVEX_DW_LOAD(r, "q22", "q23", "q24", "q25", "q26", "q27")
#define QVEX_DW_EXPAND(m, ...) m(__VA_ARGS__)
#define QVEX_DW_TILES(T)                                                  \
  "0:\n"                                                                  \
  "prfm pldl1keep, [%[r0], #256]\n"                                       \
  "prfm pldl1keep, [%[r1], #256]\n"                                       \
  "prfm pldl1keep, [%[r2], #256]\n"                                       \
  "prfm pldl1keep, [%[r3], #256]\n"                                       \
  "prfm pldl1keep, [%[r0], #512]\n"                                       \
  QVEX_DW_LOAD_A("r1") QVEX_DW_LOAD_B("r2")                               \
  "mov v6.16b, %[b].16b\n"                                                \
  "mov v7.16b, %[b].16b\n"                                                \
  "mov v16.16b, %[b].16b\n"                                               \
  "mov v17.16b, %[b].16b\n"                                               \
  "mov v18.16b, %[b].16b\n"                                               \
  "mov v19.16b, %[b].16b\n"                                               \
  "mov v20.16b, %[b].16b\n"                                               \
  "mov v21.16b, %[b].16b\n"                                               \
  QVEX_DW_EXPAND(QVEX_DW_BOTH, T, "k3", "k4", "k5", "k0", "k1", "k2",     \
                 QVEX_DW_A)                                               \
  QVEX_DW_LOAD_A("r0")                                                    \
  QVEX_DW_EXPAND(QVEX_DW_BOTH, T, "k6", "k7", "k8", "k3", "k4", "k5",     \
                 QVEX_DW_B)                                               \
  QVEX_DW_LOAD_B("r3")                                                    \
  QVEX_DW_EXPAND(QVEX_DW_ONE, T, QVEX_DW_FIRST, "k0", "k1", "k2",         \
                 QVEX_DW_A)                                               \
  QVEX_DW_EXPAND(QVEX_DW_ONE, T, QVEX_DW_SECOND, "k6", "k7", "k8",        \
                 QVEX_DW_B)                                               \
  "stp q6, q7, [%[o0]], #32\n"                                            \
  "stp q16, q17, [%[o0]], #32\n"                                          \
  "stp q18, q19, [%[o1]], #32\n"                                          \
  "stp q20, q21, [%[o1]], #32\n"                                          \
  "subs %w[n], %w[n], #1\n"                                               \
  "b.ne 0b\n"
#define QVEX_DW_OPERANDS(k, b)                                            \
  : [r0] "+r"(r0), [r1] "+r"(r1), [r2] "+r"(r2), [r3] "+r"(r3),           \
    [o0] "+r"(o0), [o1] "+r"(o1), [n] "+r"(tiles)                         \
  : [k0] "w"(k[0]), [k1] "w"(k[1]), [k2] "w"(k[2]), [k3] "w"(k[3]),       \
    [k4] "w"(k[4]), [k5] "w"(k[5]), [k6] "w"(k[6]), [k7] "w"(k[7]),       \
    [k8] "w"(k[8]), [b] "w"(b)                                            \
  : "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v16", "v17", "v18",  \
    "v19", "v20", "v21", "v22", "v23", "v24", "v25", "v26", "v27",        \
    "memory", "cc"

namespace qvex {

// Always inlined: called, the loop would be a function of its own, and the
// weights would go through memory once more per pair of rows.
__attribute__((always_inline)) inline void depthwise_3x3s1_tiles_f32(
    const float* in, size_t row_bytes, float* out0, float* out1, int tiles,
    const float32x4_t* k, float32x4_t b) {
  const unsigned char* r0 = reinterpret_cast<const unsigned char*>(in);
  const unsigned char* r1 = r0 + row_bytes;
  const unsigned char* r2 = r1 + row_bytes;
  const unsigned char* r3 = r2 + row_bytes;
  float* o0 = out0;
  float* o1 = out1;
  asm volatile(QVEX_DW_TILES("4s") QVEX_DW_OPERANDS(k, b));
}

#if defined(__ARM_FEATURE_FP16_VECTOR_ARITHMETIC)
__attribute__((always_inline)) inline void depthwise_3x3s1_tiles_f16(
    const uint16_t* in, size_t row_bytes, uint16_t* out0, uint16_t* out1,
    int tiles, const float16x8_t* k, float16x8_t b) {
  const unsigned char* r0 = reinterpret_cast<const unsigned char*>(in);
  const unsigned char* r1 = r0 + row_bytes;
  const unsigned char* r2 = r1 + row_bytes;
  const unsigned char* r3 = r2 + row_bytes;
  uint16_t* o0 = out0;
  uint16_t* o1 = out1;
  asm volatile(QVEX_DW_TILES("8h") QVEX_DW_OPERANDS(k, b));
}
#endif

}  // namespace qvex

#undef QVEX_DW_FMLA
#undef QVEX_DW_COLUMN
#undef QVEX_DW_FIRST
#undef QVEX_DW_SECOND
#undef QVEX_DW_BOTH
#undef QVEX_DW_ONE
#undef QVEX_DW_LOAD
#undef QVEX_DW_A
#undef QVEX_DW_B
#undef QVEX_DW_LOAD_A
#undef QVEX_DW_LOAD_B
#undef QVEX_DW_EXPAND
#undef QVEX_DW_TILES
#undef QVEX_DW_OPERANDS

#endif  // defined(__aarch64__)

#endif  // QVEX_LAYER_ARM_CONVOLUTION_DEPTHWISE_TILES_ARM64_H_
