// The matrix-multiply kernels that need half-precision arithmetic or the
// half widening multiply-add, built only for arm64 with armv8.2-a+fp16fml
// and reached through gemm_half_kernels().
#include <arm_fp16.h>  // the scalar half-precision intrinsics
#include <arm_neon.h>
#include <string.h>

#include "qvex/layer/arm/gemm_kernels.h"
#include "qvex/layer/arm/gemm_kernels_internal.h"

namespace qvex {
namespace {

// Half storage whose vector blocks multiply by the widening multiply-add:
// half A lanes times a half B lane, the exact product added to the single-
// precision sums, as the plain variant's widened fused multiply-add does.
struct Fp16sFhm : Fp16s {
  // PackedTile is instantiated with this struct, so whatever is not redefined here is inherited
  // from Fp16s.
  static constexpr bool kWideningMultiplyAdd = true;

  // Adds max_kk depth steps to sums that already hold their start values. acc[c][0] has rows 0-3
  // of column c and, when H is 8, acc[c][1] has rows 4-7. Each step consumes H values of a and W
  // values of b, the order in which the packers lay them down.
  template <int H, int W>
  static void ColumnSteps(float32x4_t (&acc)[W][H / 4], const uint16_t* a,
                          const uint16_t* b, int max_kk) {
    if constexpr (H == 8 && W == 12) {
      // The 24 sums stay in registers through the depth loop (the compiler
      // would keep them in memory); by-element operands need v0-v15 ("x").
      float32x4_t s0 = acc[0][0], s1 = acc[0][1], s2 = acc[1][0], s3 = acc[1][1];
      float32x4_t s4 = acc[2][0], s5 = acc[2][1], s6 = acc[3][0], s7 = acc[3][1];
      float32x4_t s8 = acc[4][0], s9 = acc[4][1], s10 = acc[5][0], s11 = acc[5][1];
      float32x4_t s12 = acc[6][0], s13 = acc[6][1], s14 = acc[7][0], s15 = acc[7][1];
      float32x4_t s16 = acc[8][0], s17 = acc[8][1], s18 = acc[9][0], s19 = acc[9][1];
      float32x4_t s20 = acc[10][0], s21 = acc[10][1], s22 = acc[11][0], s23 = acc[11][1];
      for (int kk = 0; kk < max_kk; kk++) {
        // fmlal takes the lower four half lanes of av and fmlal2 the upper four, although both are
        // written .4h, so one load of a serves rows 0-3 and 4-7.
        const float16x8_t av = vld1q_f16(reinterpret_cast<const __fp16*>(a));
        // Column c sits in lane c of b0 for c up to 7, and in lane c - 4 of b1 for columns 8-11:
        // column 9 is b1 lane 5. The load from b + 4 ends at b[11], so even the last step reads
        // nothing beyond its 12 values; a full load from b + 8 would.
        const float16x8_t b0 = vld1q_f16(reinterpret_cast<const __fp16*>(b));
        // Columns 4-11 in one load, of which lanes 4-7 are columns 8-11
        // (clang places a by-element operand in a full register only).
        const float16x8_t b1 = vld1q_f16(reinterpret_cast<const __fp16*>(b + 4));
        // Rows 0-3 and 4-7 of columns 0-5, then of columns 6-11.
        asm("fmlal %[s0].4s, %[a].4h, %[b0].h[0]\n"
            "fmlal2 %[s1].4s, %[a].4h, %[b0].h[0]\n"
            "fmlal %[s2].4s, %[a].4h, %[b0].h[1]\n"
            "fmlal2 %[s3].4s, %[a].4h, %[b0].h[1]\n"
            "fmlal %[s4].4s, %[a].4h, %[b0].h[2]\n"
            "fmlal2 %[s5].4s, %[a].4h, %[b0].h[2]\n"
            "fmlal %[s6].4s, %[a].4h, %[b0].h[3]\n"
            "fmlal2 %[s7].4s, %[a].4h, %[b0].h[3]\n"
            "fmlal %[s8].4s, %[a].4h, %[b0].h[4]\n"
            "fmlal2 %[s9].4s, %[a].4h, %[b0].h[4]\n"
            "fmlal %[s10].4s, %[a].4h, %[b0].h[5]\n"
            "fmlal2 %[s11].4s, %[a].4h, %[b0].h[5]\n"
            : [s0] "+w"(s0), [s1] "+w"(s1), [s2] "+w"(s2), [s3] "+w"(s3),
              [s4] "+w"(s4), [s5] "+w"(s5), [s6] "+w"(s6), [s7] "+w"(s7),
              [s8] "+w"(s8), [s9] "+w"(s9), [s10] "+w"(s10), [s11] "+w"(s11)
            : [a] "w"(av), [b0] "x"(b0));
        // The step is split over two statements because GCC allows 30 operands per asm and counts
        // each "+w" twice: 12 sums and 2 inputs make 26 above, 12 sums and 3 inputs make 27 here.
        // All 24 sums in one statement would need 51.
        asm("fmlal %[s12].4s, %[a].4h, %[b0].h[6]\n"
            "fmlal2 %[s13].4s, %[a].4h, %[b0].h[6]\n"
            "fmlal %[s14].4s, %[a].4h, %[b0].h[7]\n"
            "fmlal2 %[s15].4s, %[a].4h, %[b0].h[7]\n"
            "fmlal %[s16].4s, %[a].4h, %[b1].h[4]\n"
            "fmlal2 %[s17].4s, %[a].4h, %[b1].h[4]\n"
            "fmlal %[s18].4s, %[a].4h, %[b1].h[5]\n"
            "fmlal2 %[s19].4s, %[a].4h, %[b1].h[5]\n"
            "fmlal %[s20].4s, %[a].4h, %[b1].h[6]\n"
            "fmlal2 %[s21].4s, %[a].4h, %[b1].h[6]\n"
            "fmlal %[s22].4s, %[a].4h, %[b1].h[7]\n"
            "fmlal2 %[s23].4s, %[a].4h, %[b1].h[7]\n"
            : [s12] "+w"(s12), [s13] "+w"(s13), [s14] "+w"(s14), [s15] "+w"(s15),
              [s16] "+w"(s16), [s17] "+w"(s17), [s18] "+w"(s18), [s19] "+w"(s19),
              [s20] "+w"(s20), [s21] "+w"(s21), [s22] "+w"(s22), [s23] "+w"(s23)
            : [a] "w"(av), [b0] "x"(b0), [b1] "x"(b1));
        a += 8;
        b += 12;
      }
      // The caller sees only acc, so the register copies have to go back before returning.
      acc[0][0] = s0, acc[0][1] = s1, acc[1][0] = s2, acc[1][1] = s3;
      acc[2][0] = s4, acc[2][1] = s5, acc[3][0] = s6, acc[3][1] = s7;
      acc[4][0] = s8, acc[4][1] = s9, acc[5][0] = s10, acc[5][1] = s11;
      acc[6][0] = s12, acc[6][1] = s13, acc[7][0] = s14, acc[7][1] = s15;
      acc[8][0] = s16, acc[8][1] = s17, acc[9][0] = s18, acc[9][1] = s19;
      acc[10][0] = s20, acc[10][1] = s21, acc[11][0] = s22, acc[11][1] = s23;
    } else {
      for (int kk = 0; kk < max_kk; kk++) {
        // With 4 rows a step holds just four A values, so only four are loaded and the upper half
        // is zero. A full load would run into the next step and, at the last one, past the block.
        const float16x8_t av =
            H == 8 ? vld1q_f16(reinterpret_cast<const __fp16*>(a))
                   : vcombine_f16(vld1_f16(reinterpret_cast<const __fp16*>(a)),
                                  vdup_n_f16(0));
        for (int c = 0; c < W; c++) {
          const float16x8_t bv =
              vld1q_dup_f16(reinterpret_cast<const __fp16*>(b + c));
          // The low lanes feed rows 0-3. For H 8 the index H / 4 - 1 below is 1, the vector of
          // rows 4-7.
          acc[c][0] = vfmlalq_low_f16(acc[c][0], av, bv);
          if constexpr (H == 8)
            acc[c][H / 4 - 1] = vfmlalq_high_f16(acc[c][H / 4 - 1], av, bv);
        }
        a += H;
        b += W;
      }
    }
  }
};

void gemm_packed_tile_fp16s_fhm(const Tensor& A_tile, const Tensor& B_tile,
                            const Tensor& C, Tensor& sum_tile, Tensor& top,
                            int broadcast_type_C, int i, int max_ii,
                            float alpha, int j, int max_jj, int k, int max_kk,
                            bool k_end) {
  PackedTile<Fp16sFhm>(A_tile, B_tile, C, sum_tile, top, broadcast_type_C, i,
                       max_ii, alpha, j, max_jj, k, max_kk, k_end);
}

// Half arithmetic.
struct SaContext {
  // A, B, sum and c_tile point at the current block and are moved by gemm_packed_tile_fp16sa; C
  // and top stay at the start of their data. C is null when there is nothing to start from.
  const __fp16* A;
  const __fp16* B;
  const __fp16* C;
  __fp16* sum;
  const __fp16* c_tile;
  __fp16* top;
  // The broadcast type of C, followed by the elempack of top.
  int type;
  int p;
  // Output row step: cstep for 3-D, else w.
  size_t out_hstep;
  // i and j are the tile's origin in the whole output, ii and jj the block's offset inside the
  // tile. C per row or column and top are indexed by their sum, while sum and c_tile are already
  // relative to the block.
  int i, ii, j, jj, max_kk;
  // True for the step with k 0, which starts from C and does not read sum.
  bool first;
  bool k_end;
};

// The start value of block element (r, c) (r < H), or 0.
template <int H>
__fp16 SaStart(const SaContext& x, int r, int c) {
  // Partial sums and a packed C tile share one layout, column after column with H values each:
  // with H 4, row 1 of column 2 is at 2 x 4 + 1 = 9.
  if (!x.first)
    return x.sum[c * H + r];
  if (!x.C)
    return 0;
  switch (x.type) {
    case 0: return x.C[0];
    case 1:
    case 2: return x.C[x.i + x.ii + r];
    case 3: return x.c_tile[c * H + r];
    case 4: return x.C[x.j + x.jj + c];
    default: return 0;
  }
}

// Element (row, col) of top packed by p along the rows.
inline __fp16* SaAt(const SaContext& x, int row, int col, int p) {
  // Example with p 4, a row step of 100, row 6 and column 3: group 1, lane 2, so (1 x 100 + 3) x 4
  // + 2 = 414. The widening to size_t comes before the multiplication, so large outputs do not
  // overflow int.
  return x.top + (static_cast<size_t>(row / p) * x.out_hstep + col) * p + row % p;
}

// Eight rows of 8 or 12 columns, given a vector per column, stored
// unpacked: transposed in registers so that each row is one or two
// stores, where a store per value would cost more than the multiply.
inline float16x8_t Trn16(float16x8_t a, float16x8_t b, bool second) {
  // The first form pairs the even lanes, a0 b0 a2 b2 and so on, the second the odd lanes. Trn32
  // does the same with pairs of lanes and Trn64 with halves of the vector.
  return second ? vtrn2q_f16(a, b) : vtrn1q_f16(a, b);
}
inline float16x8_t Trn32(float16x8_t a, float16x8_t b, bool second) {
  const float32x4_t x = vreinterpretq_f32_f16(a), y = vreinterpretq_f32_f16(b);
  return vreinterpretq_f16_f32(second ? vtrn2q_f32(x, y) : vtrn1q_f32(x, y));
}
inline float16x8_t Trn64(float16x8_t a, float16x8_t b, bool second) {
  const float64x2_t x = vreinterpretq_f64_f16(a), y = vreinterpretq_f64_f16(b);
  return vreinterpretq_f16_f64(second ? vtrn2q_f64(x, y) : vtrn1q_f64(x, y));
}

// Transposes each group of four columns in two rounds, then joins groups into rows. For rows 0 and
// 4, t0 begins c0r0 c1r0 and t2 begins c2r0 c3r0; Trn32 joins them to row 0 of columns 0-3 in the
// low half, and row 4 lands in the high half the same way.
template <int W>
void StoreRowsUnpacked8(const SaContext& x, int row0, int col0,
                        const float16x8_t (&acc)[W]) {
  static_assert(W == 8 || W == 12, "8 or 12 columns");
  // u[4h + r]: columns 4h..4h+3 of row r (low half) and of row r + 4.
  float16x8_t u[12];
  // With 8 columns only u[0] to u[7] are filled; u[8] to u[11] are read solely under W == 12.
  for (int h = 0; h < W / 4; h++) {
    const float16x8_t* c = acc + 4 * h;
    const float16x8_t t0 = Trn16(c[0], c[1], false), t1 = Trn16(c[0], c[1], true);
    const float16x8_t t2 = Trn16(c[2], c[3], false), t3 = Trn16(c[2], c[3], true);
    u[4 * h + 0] = Trn32(t0, t2, false);
    u[4 * h + 1] = Trn32(t1, t3, false);
    u[4 * h + 2] = Trn32(t0, t2, true);
    u[4 * h + 3] = Trn32(t1, t3, true);
  }
  for (int r = 0; r < 4; r++) {
    __fp16* low = SaAt(x, row0 + r, col0, 1);
    __fp16* high = SaAt(x, row0 + r + 4, col0, 1);
    // The low halves of both groups form row r, the high halves row r + 4, eight columns each.
    vst1q_f16(low, Trn64(u[r], u[4 + r], false));
    vst1q_f16(high, Trn64(u[r], u[4 + r], true));
    if (W == 12) {
      // Columns 8-11 go out as four lanes, so the store ends with the block and does not overwrite
      // what follows in the row.
      vst1_f16(low + 8, vget_low_f16(u[8 + r]));
      vst1_f16(high + 8, vget_high_f16(u[8 + r]));
    }
  }
}

// 8 rows: one 8-lane vector of sums per column.
template <int W>
void SaBlock8(const SaContext& x) {
  // The start values follow the same cases as SaStart, but are loaded as whole vectors where the
  // eight rows differ.
  float16x8_t acc[W];
  if (!x.first) {
    for (int c = 0; c < W; c++)
      acc[c] = vld1q_f16(x.sum + c * 8);
  } else if (x.C && x.type == 3) {
    for (int c = 0; c < W; c++)
      acc[c] = vld1q_f16(x.c_tile + c * 8);
  } else if (x.C && (x.type == 1 || x.type == 2)) {
    // One value per row, hence the same vector for every column of the block.
    const float16x8_t v = vld1q_f16(x.C + x.i + x.ii);
    for (int c = 0; c < W; c++)
      acc[c] = v;
  } else if (!x.C || x.type < 0 || x.type > 4) {
    for (int c = 0; c < W; c++)
      acc[c] = vdupq_n_f16(0);
  } else {
    // Only types 0 and 4 get here. Their value does not depend on the row, so row 0 is broadcast
    // to all eight lanes.
    for (int c = 0; c < W; c++)
      acc[c] = vdupq_n_f16(SaStart<8>(x, 0, c));
  }
  const __fp16* a = x.A;
  const __fp16* b = x.B;
  if constexpr (W == 12) {
    // Twelve sums in registers, two depth steps per pass, then a last
    // single one; the compiler would keep the sums in memory.
    float16x8_t s0 = acc[0], s1 = acc[1], s2 = acc[2], s3 = acc[3];
    float16x8_t s4 = acc[4], s5 = acc[5], s6 = acc[6], s7 = acc[7];
    float16x8_t s8 = acc[8], s9 = acc[9], s10 = acc[10], s11 = acc[11];
// One depth step: the eight A values times each of the 12 B values. B0 carries columns 0-7 and B1
// columns 8-11 in its lower lanes. Half-precision by-element operands can only be v0-v15, so the
// register names passed for B must stay in that range.
#define QVEX_SA_STEP(A, B0, B1)                       \
  "fmla %[s0].8h, " A ".8h, " B0 ".h[0]\n"           \
  "fmla %[s1].8h, " A ".8h, " B0 ".h[1]\n"           \
  "fmla %[s2].8h, " A ".8h, " B0 ".h[2]\n"           \
  "fmla %[s3].8h, " A ".8h, " B0 ".h[3]\n"           \
  "fmla %[s4].8h, " A ".8h, " B0 ".h[4]\n"           \
  "fmla %[s5].8h, " A ".8h, " B0 ".h[5]\n"           \
  "fmla %[s6].8h, " A ".8h, " B0 ".h[6]\n"           \
  "fmla %[s7].8h, " A ".8h, " B0 ".h[7]\n"           \
  "fmla %[s8].8h, " A ".8h, " B1 ".h[0]\n"           \
  "fmla %[s9].8h, " A ".8h, " B1 ".h[1]\n"           \
  "fmla %[s10].8h, " A ".8h, " B1 ".h[2]\n"          \
  "fmla %[s11].8h, " A ".8h, " B1 ".h[3]\n"
// a and b are read-write because the post-increment loads advance them, which lets the single step
// after the loop continue where the loop stopped.
#define QVEX_SA_OPERANDS                                                     \
  [s0] "+w"(s0), [s1] "+w"(s1), [s2] "+w"(s2), [s3] "+w"(s3), [s4] "+w"(s4), \
      [s5] "+w"(s5), [s6] "+w"(s6), [s7] "+w"(s7), [s8] "+w"(s8),            \
      [s9] "+w"(s9), [s10] "+w"(s10), [s11] "+w"(s11), [a] "+r"(a),          \
      [b] "+r"(b)
    // With max_kk 5 the loop makes 2 passes and the single step does the fifth; with max_kk 1
    // there is no pass at all.
    int pairs = x.max_kk / 2;
    // The loop tests its counter at the bottom, so entering with 0 would read a pair that does not
    // exist and then count down from -1.
    if (pairs > 0) {
      // Each pass consumes 16 values of a and 24 of b. Listing v0-v5 as clobbered keeps the
      // compiler from placing sums there, and "memory" tells it that the tiles are read through
      // the pointers. With the counter there are 15 read-write operands, which GCC counts as 30,
      // its limit, so no further one fits.
      asm volatile(
          "0:\n"
          "ldr q0, [%[a]], #16\n"
          "ldr q1, [%[b]], #16\n"
          "ldr d2, [%[b]], #8\n"
          "ldr q3, [%[a]], #16\n"
          "ldr q4, [%[b]], #16\n"
          "ldr d5, [%[b]], #8\n"
          QVEX_SA_STEP("v0", "v1", "v2")
          QVEX_SA_STEP("v3", "v4", "v5")
          "subs %w[n], %w[n], #1\n"
          "b.ne 0b\n"
          : QVEX_SA_OPERANDS, [n] "+r"(pairs)
          :
          : "v0", "v1", "v2", "v3", "v4", "v5", "memory", "cc");
    }
    // The odd last step, with a and b already moved past all pairs.
    if (x.max_kk % 2) {
      asm volatile(
          "ldr q0, [%[a]], #16\n"
          "ldr q1, [%[b]], #16\n"
          "ldr d2, [%[b]], #8\n"
          QVEX_SA_STEP("v0", "v1", "v2")
          : QVEX_SA_OPERANDS
          :
          : "v0", "v1", "v2", "memory");
    }
#undef QVEX_SA_STEP
#undef QVEX_SA_OPERANDS
    acc[0] = s0, acc[1] = s1, acc[2] = s2, acc[3] = s3, acc[4] = s4, acc[5] = s5;
    acc[6] = s6, acc[7] = s7, acc[8] = s8, acc[9] = s9, acc[10] = s10, acc[11] = s11;
  } else {
    for (int kk = 0; kk < x.max_kk; kk++) {
      const float16x8_t av = vld1q_f16(a);
      for (int c = 0; c < W; c++)
        acc[c] = vfmaq_f16(acc[c], av, vld1q_dup_f16(b + c));
      a += 8;
      b += W;
    }
  }
  // Not the last depth step: the sums are kept in the layout that the next call loads from, and
  // top is left untouched.
  if (!x.k_end) {
    for (int c = 0; c < W; c++)
      vst1q_f16(x.sum + c * 8, acc[c]);
    return;
  }
  const int row0 = x.i + x.ii, col0 = x.j + x.jj;
  // One store per column fills a whole group of eight rows, which requires row0 to be a multiple
  // of 8. The elempack 4 case below likewise needs a multiple of 4 and splits each vector over two
  // neighbouring row groups.
  if (x.p == 8) {
    for (int c = 0; c < W; c++)
      vst1q_f16(SaAt(x, row0, col0 + c, 8), acc[c]);
  } else if (x.p == 4) {
    for (int c = 0; c < W; c++) {
      vst1_f16(SaAt(x, row0, col0 + c, 4), vget_low_f16(acc[c]));
      vst1_f16(SaAt(x, row0 + 4, col0 + c, 4), vget_high_f16(acc[c]));
    }
  } else if (x.p == 1) {
    // Only widths 8 and 12 have the register transpose; 4, 2 and 1 columns are written value by
    // value.
    if constexpr (W == 8 || W == 12) {
      StoreRowsUnpacked8<W>(x, row0, col0, acc);
    } else {
      for (int c = 0; c < W; c++) {
        __fp16 lanes[8];
        vst1q_f16(lanes, acc[c]);
        for (int r = 0; r < 8; r++)
          *SaAt(x, row0 + r, col0 + c, 1) = lanes[r];
      }
    }
  }
}

// 4 rows: one 4-lane vector per column.
template <int W>
void SaBlock4(const SaContext& x) {
  float16x4_t acc[W];
  // Start values are gathered one at a time through SaStart, which covers partial sums, all
  // broadcast types and a missing C.
  for (int c = 0; c < W; c++) {
    __fp16 v[4];
    for (int r = 0; r < 4; r++)
      v[r] = SaStart<4>(x, r, c);
    acc[c] = vld1_f16(v);
  }
  const __fp16* a = x.A;
  const __fp16* b = x.B;
  for (int kk = 0; kk < x.max_kk; kk++) {
    const float16x4_t av = vld1_f16(a);
    for (int c = 0; c < W; c++)
      acc[c] = vfma_f16(acc[c], av, vld1_dup_f16(b + c));
    a += 4;
    b += W;
  }
  if (!x.k_end) {
    for (int c = 0; c < W; c++)
      vst1_f16(x.sum + c * 4, acc[c]);
    return;
  }
  // Stores exist here for elempack 4 and 1 only; for another value top is not written.
  if (x.p != 4 && x.p != 1)
    return;
  const int row0 = x.i + x.ii, col0 = x.j + x.jj;
  for (int c = 0; c < W; c++) {
    if (x.p == 4) {
      vst1_f16(SaAt(x, row0, col0 + c, 4), acc[c]);
    } else {
      __fp16 lanes[4];
      vst1_f16(lanes, acc[c]);
      for (int r = 0; r < 4; r++)
        *SaAt(x, row0 + r, col0 + c, 1) = lanes[r];
    }
  }
}

// 2 or 1 rows: fused half multiply-adds per value for 4 or more columns;
// the corners widen, multiply, add and narrow after every step.
template <int H, int W>
void SaBlockNarrow(const SaContext& x) {
  // Held row by row here, whereas sum is column by column, so loading and saving go through the c
  // * H + r index.
  __fp16 acc[H][W];
  for (int r = 0; r < H; r++)
    for (int c = 0; c < W; c++)
      acc[r][c] = SaStart<H>(x, r, c);
  const __fp16* a = x.A;
  const __fp16* b = x.B;
  for (int kk = 0; kk < x.max_kk; kk++) {
    for (int r = 0; r < H; r++)
      for (int c = 0; c < W; c++) {
        // The fused form rounds once, to half. In the corners the product of two halves is exact
        // in single precision, but the sum is rounded to single and then to half at every step, so
        // the two branches can differ in the last bit.
        if constexpr (W >= 4) {
          acc[r][c] = vfmah_f16(acc[r][c], a[r], b[c]);
        } else {
          const float prod = static_cast<float>(a[r]) * static_cast<float>(b[c]);
          const float sum = static_cast<float>(acc[r][c]) + prod;
          acc[r][c] = static_cast<__fp16>(sum);
        }
      }
    a += H;
    b += W;
  }
  if (!x.k_end) {
    for (int r = 0; r < H; r++)
      for (int c = 0; c < W; c++)
        x.sum[c * H + r] = acc[r][c];
    return;
  }
  // The address is computed for elempack 1 whatever x.p says, so blocks of 2 or 1 rows rely on an
  // unpacked top.
  for (int r = 0; r < H; r++)
    for (int c = 0; c < W; c++)
      *SaAt(x, x.i + x.ii + r, x.j + x.jj + c, 1) = acc[r][c];
}

// Turns the run-time width into a template argument, so that each block size gets its own
// fixed-size loops. The caller passes 12, 8, 4, 2 or 1; the default case stands for 1.
template <int H>
void SaBlockOfWidth(const SaContext& x, int W) {
  switch (W) {
    case 12:
      if constexpr (H == 8) SaBlock8<12>(x);
      else if constexpr (H == 4) SaBlock4<12>(x);
      else SaBlockNarrow<H, 12>(x);
      break;
    case 8:
      if constexpr (H == 8) SaBlock8<8>(x);
      else if constexpr (H == 4) SaBlock4<8>(x);
      else SaBlockNarrow<H, 8>(x);
      break;
    case 4:
      if constexpr (H == 8) SaBlock8<4>(x);
      else if constexpr (H == 4) SaBlock4<4>(x);
      else SaBlockNarrow<H, 4>(x);
      break;
    case 2:
      if constexpr (H == 8) SaBlock8<2>(x);
      else if constexpr (H == 4) SaBlock4<2>(x);
      else SaBlockNarrow<H, 2>(x);
      break;
    default:
      if constexpr (H == 8) SaBlock8<1>(x);
      else if constexpr (H == 4) SaBlock4<1>(x);
      else SaBlockNarrow<H, 1>(x);
      break;
  }
}

// Walks the row blocks and, inside each, the column blocks, in the order the packers produced. A
// tile of 13 rows and 23 columns is cut into rows 8, 4, 1 and columns 12, 8, 2, 1.
void gemm_packed_tile_fp16sa(const Tensor& A_tile, const Tensor& B_tile,
                          const Tensor& C, Tensor& sum_tile, Tensor& top,
                          int broadcast_type_C, int i, int max_ii, int j,
                          int max_jj, int k, int max_kk, bool k_end) {
  SaContext x;
  x.C = static_cast<const __fp16*>(C.data);
  x.type = broadcast_type_C;
  // An unknown type is treated like an absent C, so the sums start from zero.
  if (x.type < 0 || x.type > 4)
    x.C = nullptr;
  x.top = static_cast<__fp16*>(top.data);
  x.p = top.elempack;
  x.out_hstep = top.dims == 3 ? top.cstep : static_cast<size_t>(top.w);
  x.i = i;
  x.j = j;
  x.max_kk = max_kk;
  x.first = k == 0;
  x.k_end = k_end;
  const __fp16* A = static_cast<const __fp16*>(A_tile.data);
  // Runs on over all blocks without a reset. For 12 rows and 20 columns the blocks start at 0 (8 x
  // 12), 96 (8 x 8), 160 (4 x 12) and 208 (4 x 8), ending at 240 = 12 x 20.
  size_t sum_offset = 0;
  for (int ii = 0; ii < max_ii;) {
    const int left = max_ii - ii;
    const int H = left >= 8 ? 8 : left >= 4 ? 4 : left >= 2 ? 2 : 1;
    x.ii = ii;
    x.A = A;
    // Every row block goes over the whole B tile again, so B restarts here while A moves on only
    // after the last column block.
    x.B = static_cast<const __fp16*>(B_tile.data);
    for (int jj = 0; jj < max_jj;) {
      const int wl = max_jj - jj;
      const int W = wl >= 12 ? 12 : wl >= 8 ? 8 : wl >= 4 ? 4 : wl >= 2 ? 2 : 1;
      x.jj = jj;
      // sum may be null when a single step covers the full depth: it is read only if k is not 0
      // and written only if k_end is false.
      x.sum = sum_tile.data ? static_cast<__fp16*>(sum_tile.data) + sum_offset
                            : nullptr;
      // Dereferenced for type 3 only, where C is laid out like the partial sums and the same
      // offset finds the block.
      x.c_tile = x.C ? x.C + sum_offset : nullptr;
      switch (H) {
        case 8: SaBlockOfWidth<8>(x, W); break;
        case 4: SaBlockOfWidth<4>(x, W); break;
        case 2: SaBlockOfWidth<2>(x, W); break;
        default: SaBlockOfWidth<1>(x, W); break;
      }
      sum_offset += static_cast<size_t>(H) * W;
      x.B += static_cast<size_t>(W) * max_kk;
      jj += W;
    }
    A += static_cast<size_t>(H) * max_kk;
    ii += H;
  }
}

// Half sums copied unchanged into top transposed: sum (i+ii+r, j+jj) to
// output row n = j+jj, column m = i+ii+r, at ((n / p) s + m) p + n mod p; a
// tile starting 4 into a group of 8 fills the upper halves first.
void transpose_unpack_output_tile_fp16sa(const Tensor& sum_tile, Tensor& top, int i,
                           int max_ii, int j, int max_jj) {
  // The values are moved as 16-bit words, so no conversion or rounding can change them.
  const uint16_t* sum = static_cast<const uint16_t*>(sum_tile.data);
  uint16_t* out = static_cast<uint16_t*>(top.data);
  const int p = top.elempack;
  if (p != 1 && p != 4 && p != 8)
    return;
  const size_t s = top.dims == 3 ? top.cstep : static_cast<size_t>(top.w);
  for (int ii = 0; ii < max_ii;) {
    const int left = max_ii - ii;
    const int H = left >= 8 ? 8 : left >= 4 ? 4 : left >= 2 ? 2 : 1;
    for (int jj = 0; jj < max_jj; jj++) {
      const int n = j + jj;
      // Example with p 4, s 10, output row 5 and column 3: (1 x 10 + 3) x 4 + 1 = 53.
      for (int r = 0; r < H; r++)
        out[(static_cast<size_t>(n / p) * s + i + ii + r) * p + n % p] =
            sum[jj * H + r];
    }
    // The 12, 8, 4, 2, 1 column split need not be repeated here: within a row block the columns
    // follow each other without gaps, H sums each, whatever their block width was.
    sum += static_cast<size_t>(H) * max_jj;
    ii += H;
  }
}

}  // namespace

// A const object at namespace scope has internal linkage by default; this declaration makes the
// table visible to other source files, while the functions it points to stay local.
extern const GemmHalfKernels kGemmHalfKernels;
// Filled by position, so the order must match the members of GemmHalfKernels. The three signatures
// differ, so a swapped pair does not compile.
const GemmHalfKernels kGemmHalfKernels = {
    gemm_packed_tile_fp16s_fhm,
    gemm_packed_tile_fp16sa,
    transpose_unpack_output_tile_fp16sa,
};

}  // namespace qvex
