// The tile-kernel driver shared by gemm_kernels.cc and, on arm64,
// gemm_kernels_fp16.cc: block walk, start values, sums in single precision,
// output stores, over a storage type S (Fp32, Bf16, Fp16s here).
//
// Everything is in an unnamed namespace on purpose: the two files are built
// for different instruction sets, and a shared inline instantiation chosen
// by the linker from the half-precision file would run half instructions on
// processors without them.
#ifndef QVEX_LAYER_ARM_GEMM_KERNELS_INTERNAL_H_
#define QVEX_LAYER_ARM_GEMM_KERNELS_INTERNAL_H_

#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include <type_traits>

#include "qvex/half.h"
#include "qvex/layer/arm/float_storage.h"
#include "qvex/layer/arm/neon.h"
#include "qvex/tensor.h"

namespace qvex {
namespace {

// The storage forms with what the Gemm blocks add: the bfloat16 2 x 2
// corner takes its depth steps in pairs, and the half corners narrow with
// float32_to_float16 (truncating) where the vector blocks round.
struct Fp32 : storage::Fp32 {
  static constexpr bool kPairedCorner = false;
  // When true, ColumnBlock hands its whole depth loop to S::ColumnSteps<H, W>, so a storage type
  // that sets it must supply that member.
  static constexpr bool kWideningMultiplyAdd = false;
  // CornerBlock stores through this one; the single values ColumnBlock writes go through store1
  // instead. The two may round differently, so they are not interchangeable.
  static void store1_corner(T* p, float v) { *p = v; }
};

struct Bf16 : storage::Bf16 {
  static constexpr bool kPairedCorner = true;
  static constexpr bool kWideningMultiplyAdd = false;
  static void store1_corner(T* p, float v) { *p = float32_to_bfloat16(v); }
};

struct Fp16s : storage::Fp16 {
  static constexpr bool kPairedCorner = false;
  static constexpr bool kWideningMultiplyAdd = false;
  static void store1_corner(T* p, float v) { *p = float32_to_float16(v); }
};

// What a block needs to know about its place in the tile. PackedTile fills the tile-wide fields
// once and moves A, B, sum, c_tile, ii and jj on from block to block; the blocks only read the
// struct but write through sum and top.
template <class S>
struct Context {
  using T = typename S::T;
  // Packed values of the current row block: H consecutive rows for each depth step, so step kk
  // starts at A + kk * H.
  const T* A;
  // Packed values of the current column block, W per depth step.
  const T* B;
  // Null means the sums start from zero.
  const float* C;
  // H * W partial sums of this block, column after column: row r of column c is at c * H + r. It
  // may be null only if the tile both starts at depth 0 and ends the depth, since it is then
  // neither read nor written.
  float* sum;
  // Start values for type 3 alone, in the same order as sum.
  const float* c_tile;
  T* top;
  // Shape of C: 0 is one value, 1 and 2 are one value per output row, 3 is one per element in tile
  // order, 4 is one per output column.
  int type;
  // Values per output element: 4 interleaves four rows, 1 is plain rows. The column blocks write
  // nothing for other values.
  int p;
  // Output row step: cstep for 3-D, else w.
  size_t out_hstep;
  // i and j place the tile in the output, ii and jj place the block in the tile; max_kk counts the
  // depth steps packed in A and B.
  int i, ii, j, jj, max_kk;
  // Set at depth 0: the sums start from C or zero rather than from sum.
  bool first;
  // Set for the last piece of the depth: results go to top rather than to sum.
  bool k_end;
  // Scales the start value together with the products, and does so before the k_end test, so sums
  // kept for a later call are stored already scaled.
  float alpha;
};

// Blocks of 8 or 4 rows: one vector of 4 rows per column.
template <class S, int H, int W>
void ColumnBlock(const Context<S>& x) {
  using T = typename S::T;
  // Vectors per column: 2 for 8 rows, 1 for 4.
  constexpr int G = H / 4;
  float32x4_t acc[W][G];
  if (!x.first) {
    for (int c = 0; c < W; c++)
      for (int g = 0; g < G; g++)
        acc[c][g] = vld1q_f32(x.sum + c * H + 4 * g);
  } else if (!x.C) {
    for (int c = 0; c < W; c++)
      for (int g = 0; g < G; g++)
        acc[c][g] = vdupq_n_f32(0.f);
  } else {
    for (int c = 0; c < W; c++)
      for (int g = 0; g < G; g++) {
        switch (x.type) {
          case 0: acc[c][g] = vdupq_n_f32(x.C[0]); break;
          case 1:
          // One value per row, so each column of the block loads the same vectors.
          case 2: acc[c][g] = vld1q_f32(x.C + x.i + x.ii + 4 * g); break;
          // Unlike the other types this takes no i or j: the offset in c_tile already stands for
          // the block's position.
          case 3: acc[c][g] = vld1q_f32(x.c_tile + c * H + 4 * g); break;
          // One value per column, spread over its rows.
          case 4: acc[c][g] = vdupq_n_f32(x.C[x.j + x.jj + c]); break;
          default: acc[c][g] = vdupq_n_f32(0.f); break;
        }
      }
  }
  const T* a = x.A;
  const T* b = x.B;
  // Must stay a compile-time test: storage types with the flag off need not have ColumnSteps.
  if constexpr (S::kWideningMultiplyAdd) {
    S::template ColumnSteps<H, W>(acc, a, b, x.max_kk);
  } else {
  for (int kk = 0; kk < x.max_kk; kk++) {
    float32x4_t av[G];
    for (int g = 0; g < G; g++)
      av[g] = S::load4(a + 4 * g);
    // Column c collects a's column times b[c], one step of an outer product. No products are added
    // across a vector, so no horizontal sum is needed at the end.
    for (int c = 0; c < W; c++) {
      const float bv = S::load1(b + c);
      for (int g = 0; g < G; g++)
        acc[c][g] = vfmaq_f32(acc[c][g], av[g], vdupq_n_f32(bv));
    }
    a += H;
    b += W;
  }
  }
  if (x.alpha != 1.f)
    for (int c = 0; c < W; c++)
      for (int g = 0; g < G; g++)
        acc[c][g] = vmulq_n_f32(acc[c][g], x.alpha);
  // More depth is to come: keep the sums in the layout the next call loads, and leave the output
  // alone.
  if (!x.k_end) {
    for (int c = 0; c < W; c++)
      for (int g = 0; g < G; g++)
        vst1q_f32(x.sum + c * H + 4 * g, acc[c][g]);
    return;
  }
  const int row0 = x.i + x.ii;
  const int col0 = x.j + x.jj;
  if (x.p == 4) {
    for (int g = 0; g < G; g++) {
      // With four rows interleaved, row0 has to be a multiple of 4. For row0 = 8, g = 1, a row
      // step of 10 and col0 = 2 the offset is (3 * 10 + 2) * 4 = 128 values.
      T* out = x.top + (static_cast<size_t>((row0 + 4 * g) / 4) * x.out_hstep + col0) * 4;
      for (int c = 0; c < W; c++)
        S::store4(out + 4 * c, acc[c][g]);
    }
  } else if (x.p == 1) {
    // The sums are held by column but plain output runs along rows, so they are spilled to memory
    // and gathered again lane by lane.
    for (int g = 0; g < G; g++) {
      float lanes[W][4];
      for (int c = 0; c < W; c++)
        vst1q_f32(lanes[c], acc[c][g]);
      for (int r = 0; r < 4; r++) {
        T* out = x.top + static_cast<size_t>(row0 + 4 * g + r) * x.out_hstep + col0;
        int c = 0;
        // Four columns of row r are joined into one vector so that they narrow through store4.
        // Widths 12, 8 and 4 are used up here.
        for (; c + 3 < W; c += 4)
          S::store4(out + c, vsetq_lane_f32(lanes[c + 3][r],
                                            vsetq_lane_f32(lanes[c + 2][r],
                                                           vsetq_lane_f32(lanes[c + 1][r],
                                                                          vdupq_n_f32(lanes[c][r]), 1),
                                                           2),
                                            3));
        // Reached only by widths 2 and 1.
        for (; c < W; c++)
          S::store1(out + c, lanes[c][r]);
      }
    }
  }
}

// Blocks of 2 or 1 rows and 4, 8 or 12 columns: vectors along the columns.
template <class S, int H, int W>
void RowBlock(const Context<S>& x) {
  using T = typename S::T;
  // Vectors per row: 3, 2 or 1 for widths 12, 8 and 4.
  constexpr int Q = W / 4;
  float32x4_t acc[H][Q];
  if (!x.first) {
    for (int q = 0; q < Q; q++) {
      if (H == 1) {
        acc[0][q] = vld1q_f32(x.sum + 4 * q);
      } else {
        // With two rows the column-by-column layout alternates row 0 and row 1, so a
        // de-interleaving load yields one vector per row. For q = 1 it reads sums 8 to 15, which
        // are columns 4 to 7.
        const float32x4x2_t v = vld2q_f32(x.sum + 8 * q);
        acc[0][q] = v.val[0];
        // H - 1 rather than 1 keeps the index inside the array in the H == 1 instantiation, where
        // this branch is still compiled.
        acc[H - 1][q] = v.val[1];
      }
    }
  } else if (!x.C) {
    for (int r = 0; r < H; r++)
      for (int q = 0; q < Q; q++)
        acc[r][q] = vdupq_n_f32(0.f);
  } else {
    for (int q = 0; q < Q; q++) {
      for (int r = 0; r < H; r++) {
        switch (x.type) {
          case 0: acc[r][q] = vdupq_n_f32(x.C[0]); break;
          case 1:
          case 2: acc[r][q] = vdupq_n_f32(x.C[x.i + x.ii + r]); break;
          case 4: acc[r][q] = vld1q_f32(x.C + x.j + x.jj + 4 * q); break;
          case 3:
            if (H == 1) {
              acc[r][q] = vld1q_f32(x.c_tile + 4 * q);
            } else {
              // c_tile alternates the two rows just as sum does; val[r] picks the row.
              acc[r][q] = vld2q_f32(x.c_tile + 8 * q).val[r];
            }
            break;
          default: acc[r][q] = vdupq_n_f32(0.f); break;
        }
      }
    }
  }
  const T* a = x.A;
  const T* b = x.B;
  for (int kk = 0; kk < x.max_kk; kk++) {
    float32x4_t bv[Q];
    for (int q = 0; q < Q; q++)
      bv[q] = S::load4(b + 4 * q);
    for (int r = 0; r < H; r++) {
      // Here a's single value is broadcast and b supplies the vector, the reverse of ColumnBlock,
      // because the rows are too few to fill a vector.
      const float32x4_t ar = vdupq_n_f32(S::load1(a + r));
      for (int q = 0; q < Q; q++)
        acc[r][q] = vfmaq_f32(acc[r][q], bv[q], ar);
    }
    a += H;
    b += W;
  }
  if (x.alpha != 1.f)
    for (int r = 0; r < H; r++)
      for (int q = 0; q < Q; q++)
        acc[r][q] = vmulq_n_f32(acc[r][q], x.alpha);
  if (!x.k_end) {
    for (int q = 0; q < Q; q++) {
      if (H == 1) {
        vst1q_f32(x.sum + 4 * q, acc[0][q]);
      } else {
        float32x4x2_t v;
        v.val[0] = acc[0][q];
        v.val[1] = acc[H - 1][q];
        // Interleaves the rows again, the inverse of the vld2q_f32 above, so the next call finds
        // the same layout.
        vst2q_f32(x.sum + 8 * q, v);
      }
    }
    return;
  }
  // Writes plain rows without looking at p, so row counts that leave a remainder below 4 need an
  // output of elempack 1.
  for (int r = 0; r < H; r++) {
    T* out = x.top + static_cast<size_t>(x.i + x.ii + r) * x.out_hstep + x.j + x.jj;
    for (int q = 0; q < Q; q++)
      S::store4(out + 4 * q, acc[r][q]);
  }
}

// The 2 x 2, 2 x 1, 1 x 2 and 1 x 1 corners: a multiply, then an add.
template <class S, int H, int W>
void CornerBlock(const Context<S>& x) {
  using T = typename S::T;
  float acc[H][W];
  for (int r = 0; r < H; r++)
    for (int c = 0; c < W; c++) {
      float v = 0.f;
      if (!x.first) {
        v = x.sum[c * H + r];
      } else if (x.C) {
        switch (x.type) {
          case 0: v = x.C[0]; break;
          case 1:
          case 2: v = x.C[x.i + x.ii + r]; break;
          case 3: v = x.c_tile[c * H + r]; break;
          case 4: v = x.C[x.j + x.jj + c]; break;
          default: break;
        }
      }
      acc[r][c] = v;
    }
  const T* a = x.A;
  const T* b = x.B;
  int kk = 0;
  // Only the full 2 x 2 corner is paired; the narrower ones go straight to the plain loop,
  // whatever the flag says.
  if (S::kPairedCorner && H == 2 && W == 2) {
    // Even and odd steps summed apart from zero, then joined.
    float even[2][2] = {{0.f, 0.f}, {0.f, 0.f}};
    float odd[2][2] = {{0.f, 0.f}, {0.f, 0.f}};
    // For max_kk = 5 this takes steps 0 to 3 and leaves step 4 to the loop below.
    for (; kk + 1 < x.max_kk; kk += 2) {
      for (int r = 0; r < 2; r++)
        for (int c = 0; c < 2; c++) {
          even[r][c] = fmaf(S::load1(a + r), S::load1(b + c), even[r][c]);
          // Two rows and two columns are packed per step, so an offset of 2 in both a and b is the
          // next depth step.
          odd[r][c] = fmaf(S::load1(a + 2 + r), S::load1(b + 2 + c), odd[r][c]);
        }
      a += 4;
      b += 4;
    }
    // The start value joins after the two halves are added. Float addition is not associative, so
    // regrouping this can change the last bits of the result.
    for (int r = 0; r < 2; r++)
      for (int c = 0; c < 2; c++)
        acc[r][c] = acc[r][c] + (even[r][c] + odd[r][c]);
  }
  // Runs all steps of the unpaired corners, or the odd last step of a paired one.
  for (; kk < x.max_kk; kk++) {
    for (int r = 0; r < H; r++) {
      const float ar = S::load1(a + r);
      for (int c = 0; c < W; c++) {
        const float prod = ar * S::load1(b + c);
        acc[r][c] = acc[r][c] + prod;
      }
    }
    a += H;
    b += W;
  }
  if (x.alpha != 1.f)
    for (int r = 0; r < H; r++)
      for (int c = 0; c < W; c++)
        acc[r][c] = acc[r][c] * x.alpha;
  if (!x.k_end) {
    // Same c * H + r order as the other blocks, so sum has one layout rule for every block size.
    for (int r = 0; r < H; r++)
      for (int c = 0; c < W; c++)
        x.sum[c * H + r] = acc[r][c];
    return;
  }
  for (int r = 0; r < H; r++) {
    T* out = x.top + static_cast<size_t>(x.i + x.ii + r) * x.out_hstep + x.j + x.jj;
    for (int c = 0; c < W; c++)
      S::store1_corner(out + c, acc[r][c]);
  }
}

// The 8 x 12 block of the single-precision kernel: 24 sum vectors, the
// depth loop unrolled four times.
inline void Fp32Block8x12(const Context<Fp32>& x) {
  float32x4_t s[12][2];
  if (!x.first) {
    for (int c = 0; c < 12; c++) {
      s[c][0] = vld1q_f32(x.sum + c * 8);
      s[c][1] = vld1q_f32(x.sum + c * 8 + 4);
    }
  } else if (x.C && x.type == 3) {
    for (int c = 0; c < 12; c++) {
      s[c][0] = vld1q_f32(x.c_tile + c * 8);
      s[c][1] = vld1q_f32(x.c_tile + c * 8 + 4);
    }
  } else if (x.C && (x.type == 1 || x.type == 2)) {
    // The row values are loaded once and shared by all twelve columns.
    const float32x4_t r0 = vld1q_f32(x.C + x.i + x.ii);
    const float32x4_t r1 = vld1q_f32(x.C + x.i + x.ii + 4);
    for (int c = 0; c < 12; c++) {
      s[c][0] = r0;
      s[c][1] = r1;
    }
  } else {
    for (int c = 0; c < 12; c++) {
      // Types 1 to 3 with a C were taken above; what remains is the same for all eight rows of a
      // column, so one broadcast fills both vectors.
      const float v = !x.C                ? 0.f
                      : x.type == 0       ? x.C[0]
                      : x.type == 4       ? x.C[x.j + x.jj + c]
                                          : 0.f;
      s[c][0] = vdupq_n_f32(v);
      s[c][1] = s[c][0];
    }
  }
#if defined(__aarch64__)
  // Named sums: an array would be kept in memory across the loop.
  float32x4_t s0_0 = s[0][0], s0_1 = s[0][1];
  float32x4_t s1_0 = s[1][0], s1_1 = s[1][1];
  float32x4_t s2_0 = s[2][0], s2_1 = s[2][1];
  float32x4_t s3_0 = s[3][0], s3_1 = s[3][1];
  float32x4_t s4_0 = s[4][0], s4_1 = s[4][1];
  float32x4_t s5_0 = s[5][0], s5_1 = s[5][1];
  float32x4_t s6_0 = s[6][0], s6_1 = s[6][1];
  float32x4_t s7_0 = s[7][0], s7_1 = s[7][1];
  float32x4_t s8_0 = s[8][0], s8_1 = s[8][1];
  float32x4_t s9_0 = s[9][0], s9_1 = s[9][1];
  float32x4_t s10_0 = s[10][0], s10_1 = s[10][1];
  float32x4_t s11_0 = s[11][0], s11_1 = s[11][1];
  const float* a = x.A;
  const float* b = x.B;
// One depth step: A0 holds rows 0-3 and A1 rows 4-7, while the lanes of B0, B1 and B2 are columns
// 0-3, 4-7 and 8-11. Each line carries its own semicolon, so uses are written without one.
#define QVEX_GEMM_STEP(A0, A1, B0, B1, B2) \
  s0_0 = vfmaq_laneq_f32(s0_0, A0, B0, 0);  \
  s0_1 = vfmaq_laneq_f32(s0_1, A1, B0, 0);  \
  s1_0 = vfmaq_laneq_f32(s1_0, A0, B0, 1);  \
  s1_1 = vfmaq_laneq_f32(s1_1, A1, B0, 1);  \
  s2_0 = vfmaq_laneq_f32(s2_0, A0, B0, 2);  \
  s2_1 = vfmaq_laneq_f32(s2_1, A1, B0, 2);  \
  s3_0 = vfmaq_laneq_f32(s3_0, A0, B0, 3);  \
  s3_1 = vfmaq_laneq_f32(s3_1, A1, B0, 3);  \
  s4_0 = vfmaq_laneq_f32(s4_0, A0, B1, 0);  \
  s4_1 = vfmaq_laneq_f32(s4_1, A1, B1, 0);  \
  s5_0 = vfmaq_laneq_f32(s5_0, A0, B1, 1);  \
  s5_1 = vfmaq_laneq_f32(s5_1, A1, B1, 1);  \
  s6_0 = vfmaq_laneq_f32(s6_0, A0, B1, 2);  \
  s6_1 = vfmaq_laneq_f32(s6_1, A1, B1, 2);  \
  s7_0 = vfmaq_laneq_f32(s7_0, A0, B1, 3);  \
  s7_1 = vfmaq_laneq_f32(s7_1, A1, B1, 3);  \
  s8_0 = vfmaq_laneq_f32(s8_0, A0, B2, 0);  \
  s8_1 = vfmaq_laneq_f32(s8_1, A1, B2, 0);  \
  s9_0 = vfmaq_laneq_f32(s9_0, A0, B2, 1);  \
  s9_1 = vfmaq_laneq_f32(s9_1, A1, B2, 1);  \
  s10_0 = vfmaq_laneq_f32(s10_0, A0, B2, 2);  \
  s10_1 = vfmaq_laneq_f32(s10_1, A1, B2, 2);  \
  s11_0 = vfmaq_laneq_f32(s11_0, A0, B2, 3);  \
  s11_1 = vfmaq_laneq_f32(s11_1, A1, B2, 3);  \

  int kk = 0;
  // For max_kk = 10 this runs twice and leaves two steps to the loop below. Unrolling saves loop
  // overhead only; the steps still reach each sum in depth order.
  for (; kk + 3 < x.max_kk; kk += 4) {
#pragma GCC unroll 4
    for (int u = 0; u < 4; u++) {
      const float32x4_t a0 = vld1q_f32(a);
      const float32x4_t a1 = vld1q_f32(a + 4);
      const float32x4_t b0 = vld1q_f32(b);
      const float32x4_t b1 = vld1q_f32(b + 4);
      const float32x4_t b2 = vld1q_f32(b + 8);
      QVEX_GEMM_STEP(a0, a1, b0, b1, b2)
      a += 8;
      b += 12;
    }
  }
  for (; kk < x.max_kk; kk++) {
    const float32x4_t a0 = vld1q_f32(a);
    const float32x4_t a1 = vld1q_f32(a + 4);
    const float32x4_t b0 = vld1q_f32(b);
    const float32x4_t b1 = vld1q_f32(b + 4);
    const float32x4_t b2 = vld1q_f32(b + 8);
    QVEX_GEMM_STEP(a0, a1, b0, b1, b2)
    a += 8;
    b += 12;
  }
#undef QVEX_GEMM_STEP
  // Back into the array, which the store code below shares with the 32-bit branch.
  s[0][0] = s0_0, s[0][1] = s0_1;
  s[1][0] = s1_0, s[1][1] = s1_1;
  s[2][0] = s2_0, s[2][1] = s2_1;
  s[3][0] = s3_0, s[3][1] = s3_1;
  s[4][0] = s4_0, s[4][1] = s4_1;
  s[5][0] = s5_0, s[5][1] = s5_1;
  s[6][0] = s6_0, s[6][1] = s6_1;
  s[7][0] = s7_0, s[7][1] = s7_1;
  s[8][0] = s8_0, s[8][1] = s8_1;
  s[9][0] = s9_0, s[9][1] = s9_1;
  s[10][0] = s10_0, s[10][1] = s10_1;
  s[11][0] = s11_0, s[11][1] = s11_1;
#else
  // Sixteen vector registers here: rows 0-3, then rows 4-7, each in its own
  // pass over the depth. Every sum takes the same multiply-adds in order.
  for (int g = 0; g < 2; g++) {
    float32x4_t t[12];
    for (int c = 0; c < 12; c++)
      t[c] = s[c][g];
    // Both passes step a by the full 8 rows and differ only in this starting offset; b is read
    // again from its start.
    const float* a = x.A + 4 * g;
    const float* b = x.B;
    for (int kk = 0; kk < x.max_kk; kk++) {
      const float32x4_t av = vld1q_f32(a);
      const float32x4_t b0 = vld1q_f32(b);
      const float32x4_t b1 = vld1q_f32(b + 4);
      const float32x4_t b2 = vld1q_f32(b + 8);
      t[0] = vfmaq_laneq_f32(t[0], av, b0, 0);
      t[1] = vfmaq_laneq_f32(t[1], av, b0, 1);
      t[2] = vfmaq_laneq_f32(t[2], av, b0, 2);
      t[3] = vfmaq_laneq_f32(t[3], av, b0, 3);
      t[4] = vfmaq_laneq_f32(t[4], av, b1, 0);
      t[5] = vfmaq_laneq_f32(t[5], av, b1, 1);
      t[6] = vfmaq_laneq_f32(t[6], av, b1, 2);
      t[7] = vfmaq_laneq_f32(t[7], av, b1, 3);
      t[8] = vfmaq_laneq_f32(t[8], av, b2, 0);
      t[9] = vfmaq_laneq_f32(t[9], av, b2, 1);
      t[10] = vfmaq_laneq_f32(t[10], av, b2, 2);
      t[11] = vfmaq_laneq_f32(t[11], av, b2, 3);
      a += 8;
      b += 12;
    }
    for (int c = 0; c < 12; c++)
      s[c][g] = t[c];
  }
#endif
  if (!x.k_end) {
    for (int c = 0; c < 12; c++) {
      vst1q_f32(x.sum + c * 8, s[c][0]);
      vst1q_f32(x.sum + c * 8 + 4, s[c][1]);
    }
    return;
  }
  const int row0 = x.i + x.ii;
  const int col0 = x.j + x.jj;
  if (x.p == 4) {
    // out1 is the next group of four rows, out_hstep elements of 4 values further on.
    float* out0 = x.top + (static_cast<size_t>(row0 / 4) * x.out_hstep + col0) * 4;
    float* out1 = out0 + x.out_hstep * 4;
    for (int c = 0; c < 12; c++) {
      vst1q_f32(out0 + 4 * c, s[c][0]);
      vst1q_f32(out1 + 4 * c, s[c][1]);
    }
  } else if (x.p == 1) {
    // 4 x 4 pieces transposed into rows.
    for (int g = 0; g < 2; g++)
      for (int q = 0; q < 3; q++) {
        // Four columns by four rows. For g = 1 and q = 2 these are columns 8 to 11 of rows 4 to 7.
        const float32x4_t c0 = s[4 * q][g], c1 = s[4 * q + 1][g];
        const float32x4_t c2 = s[4 * q + 2][g], c3 = s[4 * q + 3][g];
        // t0 pairs the first two columns for rows 0 and 1, t1 for rows 2 and 3; t2 and t3 do the
        // same for the other two columns.
        const float32x4_t t0 = vzip1q_f32(c0, c1), t1 = vzip2q_f32(c0, c1);
        const float32x4_t t2 = vzip1q_f32(c2, c3), t3 = vzip2q_f32(c2, c3);
        float* out = x.top + static_cast<size_t>(row0 + 4 * g) * x.out_hstep + col0 + 4 * q;
        // Zipping as 64-bit lanes joins the column pairs: the low halves of t0 and t2 make row 0,
        // the high halves row 1, and t1 with t3 give rows 2 and 3.
        vst1q_f32(out, vreinterpretq_f32_f64(vzip1q_f64(vreinterpretq_f64_f32(t0),
                                                        vreinterpretq_f64_f32(t2))));
        vst1q_f32(out + x.out_hstep, vreinterpretq_f32_f64(vzip2q_f64(vreinterpretq_f64_f32(t0),
                                                              vreinterpretq_f64_f32(t2))));
        vst1q_f32(out + 2 * x.out_hstep, vreinterpretq_f32_f64(vzip1q_f64(vreinterpretq_f64_f32(t1),
                                                                  vreinterpretq_f64_f32(t3))));
        vst1q_f32(out + 3 * x.out_hstep, vreinterpretq_f32_f64(vzip2q_f64(vreinterpretq_f64_f32(t1),
                                                                  vreinterpretq_f64_f32(t3))));
      }
  }
}

template <class S, int H, int W>
void Block(const Context<S>& x) {
  // The choice is made at compile time so that only the matching body is instantiated: RowBlock
  // with W below 4, or ColumnBlock with H below 4, would declare arrays of length zero.
  if constexpr (std::is_same<S, Fp32>::value && H == 8 && W == 12)
    Fp32Block8x12(x);
  else if constexpr (H >= 4)
    ColumnBlock<S, H, W>(x);
  else if constexpr (W >= 4)
    RowBlock<S, H, W>(x);
  else
    CornerBlock<S, H, W>(x);
}

// Turns the run-time width into a template argument. PackedTile passes only 12, 8, 4, 2 or 1, so
// the default stands for 1.
template <class S, int H>
void BlockOfWidth(const Context<S>& x, int W) {
  switch (W) {
    case 12: Block<S, H, 12>(x); break;
    case 8: Block<S, H, 8>(x); break;
    case 4: Block<S, H, 4>(x); break;
    case 2: Block<S, H, 2>(x); break;
    default: Block<S, H, 1>(x); break;
  }
}

// Walks one tile as row blocks, each crossed by column blocks, and runs the kernel for each pair.
// A and B must be packed with the same greedy splits as here, and calls continuing a tile along
// the depth must keep max_ii and max_jj, or sum_tile would be read in another layout.
template <class S>
void PackedTile(const Tensor& A_tile, const Tensor& B_tile, const Tensor& C,
                Tensor& sum_tile, Tensor& top, int broadcast_type_C, int i,
                int max_ii, float alpha, int j, int max_jj, int k, int max_kk,
                bool k_end) {
  using T = typename S::T;
  Context<S> x;
  x.C = C.data ? static_cast<const float*>(C.data) : nullptr;
  x.type = broadcast_type_C;
  // An unknown broadcast type is treated as no C at all.
  if (x.type < 0 || x.type > 4)
    x.C = nullptr;
  x.sum = static_cast<float*>(sum_tile.data);
  x.top = static_cast<T*>(top.data);
  x.p = top.elempack;
  // In a 3-D output the rows are channels, which lie cstep apart.
  x.out_hstep = top.dims == 3 ? top.cstep : static_cast<size_t>(top.w);
  x.i = i;
  x.j = j;
  x.max_kk = max_kk;
  x.first = k == 0;
  x.k_end = k_end;
  x.alpha = alpha;
  const T* A = static_cast<const T*>(A_tile.data);
  // Values of sum_tile used by the blocks so far; it runs on across row blocks and is never reset.
  size_t sum_offset = 0;
  for (int ii = 0; ii < max_ii;) {
    const int left = max_ii - ii;
    // Largest block that fits: 15 rows split into 8, 4, 2 and 1.
    const int H = left >= 8 ? 8 : left >= 4 ? 4 : left >= 2 ? 2 : 1;
    x.ii = ii;
    x.A = A;
    // Every row block meets all the column blocks, so B starts over while A moves on.
    x.B = static_cast<const T*>(B_tile.data);
    for (int jj = 0; jj < max_jj;) {
      const int wl = max_jj - jj;
      // For example, 27 columns split into 12, 12, 2 and 1.
      const int W = wl >= 12 ? 12 : wl >= 8 ? 8 : wl >= 4 ? 4 : wl >= 2 ? 2 : 1;
      x.jj = jj;
      // No partial sums when the tile is finished in one step.
      x.sum = sum_tile.data ? static_cast<float*>(sum_tile.data) + sum_offset
                            : nullptr;
      // C shares the offset of the sums, so a type 3 C must hold just this tile's values in block
      // order, starting at its first value.
      x.c_tile = x.C ? x.C + sum_offset : nullptr;
      switch (H) {
        case 8: BlockOfWidth<S, 8>(x, W); break;
        case 4: BlockOfWidth<S, 4>(x, W); break;
        case 2: BlockOfWidth<S, 2>(x, W); break;
        default: BlockOfWidth<S, 1>(x, W); break;
      }
      // With 14 columns and H = 8 the blocks start at 0 and 96, and the next row block at 112.
      sum_offset += static_cast<size_t>(H) * W;
      x.B += static_cast<size_t>(W) * max_kk;
      jj += W;
    }
    // Only now is this row block's panel finished: all of its column blocks read the same H *
    // max_kk values.
    A += static_cast<size_t>(H) * max_kk;
    ii += H;
  }
}


}  // namespace
}  // namespace qvex

#endif  // QVEX_LAYER_ARM_GEMM_KERNELS_INTERNAL_H_
