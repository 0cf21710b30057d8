/*
 * Splits a matrix product into cache-sized tiles, packs them, multiplies them and writes the sums
 * out, for float and for 16-bit elements. The tile choosers turn the L2 size into extents for M, N
 * and K, and the pack functions copy windows of A and B into narrow blocks stored depth step after
 * depth step. The packed tiles then go to the PackedTile template, and the unpack functions write
 * float sums into the output with rows and columns exchanged. Packing A and unpacking split rows
 * into the same 8, 4, 2, 1 blocks, so a change to one split needs the other changed too.
 */
#include "qvex/layer/arm/gemm_kernels.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

#include "qvex/cpu.h"
#include "qvex/half.h"
#include "qvex/layer/arm/gemm_kernels_internal.h"
#include "qvex/layer/arm/neon.h"

namespace qvex {
namespace {

// Rounds up to a multiple of 8, so 150 gives 152 and 8 stays 8; meant for x of zero or more.
int Up8(int x) { return (x + 7) / 8 * 8; }
// Needs a positive b; CeilDiv(300, 208) is 2, the number of tiles of 208 that cover 300.
int CeilDiv(int a, int b) { return (a + b - 1) / b; }
int Min(int a, int b) { return a < b ? a : b; }
int Max(int a, int b) { return a > b ? a : b; }

// The common chooser over the budgets F (tiles of unknown depth) and G (all
// of K in one tile), both in elements.
void ChooseTiles(int M, int N, int K, int constant_TILE_M, int constant_TILE_N,
                 int constant_TILE_K, int& TILE_M, int& TILE_N, int& TILE_K,
                 int nT, float F, float G) {
  // Zero means the caller leaves the thread count open. It has to be settled here because nT
  // scales and divides TILE_M below.
  if (nT == 0)
    nT = get_physical_big_cpu_count();
  // A square tile of s by s elements fills the budget F. The extents round down to stay within it,
  // with floors of 8 and 4 so that a tiny cache still yields a usable tile.
  int s = static_cast<int>(sqrtf(F));
  TILE_M = Max(8, s / 8 * 8);
  TILE_N = Max(4, s / 4 * 4);
  TILE_K = TILE_M;
  if (K > 0) {
    // Evens out the tiles instead of leaving a thin last one: with TILE_K 208 and K 300, two tiles
    // are needed, 300 / 2 is 150, and rounding gives 152 rather than a 208 and 92 split. M and N
    // are evened out in the same way below.
    const int nn_K = CeilDiv(K, TILE_K);
    TILE_K = Min(TILE_K, Up8(CeilDiv(K, nn_K)));
    // With the whole depth in one tile, TILE_K may be far below the square side, so M and N can
    // grow: G 65536 and TILE_K 64 give 1024 for both.
    if (nn_K == 1) {
      s = static_cast<int>(G / static_cast<float>(TILE_K));
      TILE_M = Max(8, s / 8 * 8);
      TILE_N = Max(4, s / 4 * 4);
    }
  }
  // Widened here to cover all threads together and divided again below, so that the evening out
  // over M sees the combined extent. With 208, four threads and four cores this is 832.
  TILE_M *= Max(1, Min(get_physical_cpu_count(), nT));
  if (M > 0) {
    const int nn_M = CeilDiv(M, TILE_M);
    TILE_M = Min(TILE_M, Up8(CeilDiv(M, nn_M)));
  }
  // N rounds to multiples of 4, not 8: TILE_N 208 and N 500 need three tiles, 167 each, rounded to
  // 168.
  if (N > 0) {
    const int nn_N = CeilDiv(N, TILE_N);
    TILE_N = Min(TILE_N, (CeilDiv(N, nn_N) + 3) / 4 * 4);
  }
  // Turns the combined extent into one thread's share. Continuing with M 1000, 832 was evened out
  // to 504, and 504 / 4 is 126, rounded to 128. Max keeps the share from reaching zero when nT
  // exceeds TILE_M.
  if (nT > 1)
    TILE_M = Min(TILE_M, Up8(Max(1, TILE_M / nT)));
  // Fixed sizes come last, so neither the evening out nor the thread division alters them, but
  // they are still rounded: 20 becomes 24 for M and 10 becomes 12 for N. Zero or a negative value
  // keeps the computed size.
  if (constant_TILE_M > 0)
    TILE_M = Up8(constant_TILE_M);
  if (constant_TILE_N > 0)
    TILE_N = (constant_TILE_N + 3) / 4 * 4;
  if (constant_TILE_K > 0)
    TILE_K = Up8(constant_TILE_K);
}

// The choosers treat this as bytes and scale it by 0.25 or 0.5 to count 4-byte or 2-byte elements.
float L2() { return static_cast<float>(get_cpu_level2_cache_size()); }

// A stored matrix: element (r, c) at ((r / p) x step + c) x p + r mod p.
template <typename T>
struct Stored {
  explicit Stored(const Tensor& t)
      : data(static_cast<const T*>(t.data)),
        step(t.dims == 3 ? t.cstep : static_cast<size_t>(t.w)),
        p(t.elempack > 0 ? t.elempack : 1) {}
  // Points at column 0 of row r; the next column lies p elements further on, not one. With p 4 and
  // step 10, row 6 starts at 1 * 10 * 4 + 2 = 42.
  const T* row(int r) const {
    return data + (static_cast<size_t>(r / p) * step) * p + r % p;
  }
  const T* data;
  size_t step;
  int p;
};

// |B| groups of four lanes -> four rows of |B| values.
template <typename T, int B>
inline void TransposeLanes4(const T* src, T* out) {
  // Vector path for 4-byte elements in multiples of four groups; 16-bit elements and widths 1 and
  // 2 take the scalar loop. Both give the same order, source t * 4 + l going to l * B + t.
  if constexpr (B % 4 == 0 && sizeof(T) == 4) {
    const float* s = reinterpret_cast<const float*>(src);
    float* o = reinterpret_cast<float*>(out);
    for (int t = 0; t < B; t += 4) {
      const float32x4_t c0 = vld1q_f32(s + 4 * t), c1 = vld1q_f32(s + 4 * t + 4);
      const float32x4_t c2 = vld1q_f32(s + 4 * t + 8), c3 = vld1q_f32(s + 4 * t + 12);
      // Zipping c0 with c1 and c2 with c3 pairs up equal lanes; the 64-bit zips below then join
      // the pairs, so the first store holds lane 0 of c0, c1, c2 and c3.
      const float64x2_t t0 = vreinterpretq_f64_f32(vzip1q_f32(c0, c1));
      const float64x2_t t1 = vreinterpretq_f64_f32(vzip2q_f32(c0, c1));
      const float64x2_t t2 = vreinterpretq_f64_f32(vzip1q_f32(c2, c3));
      const float64x2_t t3 = vreinterpretq_f64_f32(vzip2q_f32(c2, c3));
      vst1q_f32(o + t, vreinterpretq_f32_f64(vzip1q_f64(t0, t2)));
      vst1q_f32(o + B + t, vreinterpretq_f32_f64(vzip2q_f64(t0, t2)));
      vst1q_f32(o + 2 * B + t, vreinterpretq_f32_f64(vzip1q_f64(t1, t3)));
      vst1q_f32(o + 3 * B + t, vreinterpretq_f32_f64(vzip2q_f64(t1, t3)));
    }
  } else {
    for (int l = 0; l < 4; l++)
      for (int t = 0; t < B; t++)
        out[l * B + t] = src[t * 4 + l];
  }
}

// |B| consecutive elements of each of |n| source rows |step| apart, one
// run after another: a width known here copies in whole vectors.
template <typename T, int B>
inline void CopyRuns(const T* src, size_t step, int n, T* out) {
  for (int kk = 0; kk < n; kk++) {
    // The size is a compile-time constant, which lets the copy become a few vector moves instead
    // of a library call.
    memcpy(out, src, B * sizeof(T));
    out += B;
    src += step;
  }
}

// Four depth steps of |B| single-precision rows (row t at rows[t] + kk):
// 4 x 4 transposes, depth step after depth step of |B| values.
template <int B>
inline void GatherDepth4(const float* const* rows, size_t kk, float* out) {
  // B must be a multiple of 4. Row t at depth kk + d lands at out[d * B + t], the same order the
  // one-step loop in PackTile writes.
  for (int t = 0; t < B; t += 4) {
    const float32x4_t c0 = vld1q_f32(rows[t] + kk), c1 = vld1q_f32(rows[t + 1] + kk);
    const float32x4_t c2 = vld1q_f32(rows[t + 2] + kk), c3 = vld1q_f32(rows[t + 3] + kk);
    const float64x2_t t0 = vreinterpretq_f64_f32(vzip1q_f32(c0, c1));
    const float64x2_t t1 = vreinterpretq_f64_f32(vzip2q_f32(c0, c1));
    const float64x2_t t2 = vreinterpretq_f64_f32(vzip1q_f32(c2, c3));
    const float64x2_t t3 = vreinterpretq_f64_f32(vzip2q_f32(c2, c3));
    vst1q_f32(out + t, vreinterpretq_f32_f64(vzip1q_f64(t0, t2)));
    vst1q_f32(out + B + t, vreinterpretq_f32_f64(vzip2q_f64(t0, t2)));
    vst1q_f32(out + 2 * B + t, vreinterpretq_f32_f64(vzip1q_f64(t1, t3)));
    vst1q_f32(out + 3 * B + t, vreinterpretq_f32_f64(vzip2q_f64(t1, t3)));
  }
}

// Packs |count| rows (or columns) from |first| in blocks of |blocks| sizes
// (largest first, the first repeated), depth k .. k + max_kk - 1. With
// |transposed| the source's stored rows are the depth.
template <typename T>
void PackTile(const Tensor& src, Tensor& tile, int first, int count, int k,
              int max_kk, bool transposed, int widest) {
  const Stored<T> s(src);
  // No bounds are checked: the tile needs room for count * max_kk elements, and the block starting
  // at x begins at element x * max_kk.
  T* out = static_cast<T*>(tile.data);
  const int p = s.p;
  int x = 0;
  while (x < count) {
    const int left = count - x;
    // With widest 12, a count of 23 splits into 12, 8, 2 and 1. The switches below have cases for
    // these widths alone, and rows holds 12 pointers, so widest has to be 8 or 12.
    const int b = left >= widest ? widest
                  : left >= 8    ? 8
                  : left >= 4    ? 4
                  : left >= 2    ? 2
                                 : 1;
    const int x0 = first + x;
    if (!transposed) {
      const T* rows[12];
      // Each pointer already includes the row's lane and the starting depth k, so the loops below
      // add just kk * p.
      for (int t = 0; t < b; t++)
        rows[t] = s.row(x0 + t) + static_cast<size_t>(k) * p;
      int kk = 0;
      if constexpr (sizeof(T) == 4) {
        // Rows stored one after another: four depth steps of every row at
        // once.
        if (p == 1 && b % 4 == 0) {
          const float* const* f = reinterpret_cast<const float* const*>(rows);
          float* o = reinterpret_cast<float*>(out);
          // Stops while fewer than four depth steps remain, as a gather reads four elements per
          // row; the plain loop further down finishes the rest from the same kk.
          for (; kk + 3 < max_kk; kk += 4) {
            switch (b) {
              case 12: GatherDepth4<12>(f, kk, o); break;
              case 8: GatherDepth4<8>(f, kk, o); break;
              default: GatherDepth4<4>(f, kk, o); break;
            }
            o += 4 * b;
          }
          out += static_cast<size_t>(kk) * b;
        }
      }
      // x0 has to be a multiple of 4 so that rows[t] points at lane 0 and the four elements there
      // belong to rows t to t + 3. Starting at row 2, say, the copy would run into the next
      // column, so such blocks use the plain loop.
      if (p == 4 && b % 4 == 0 && x0 % 4 == 0) {
        // Rows packed by 4 and a block of whole packs: each depth step of
        // four rows is one run of four lanes.
        for (; kk < max_kk; kk++) {
          const size_t off = static_cast<size_t>(kk) * 4;
          for (int t = 0; t < b; t += 4)
            memcpy(out + t, rows[t] + off, 4 * sizeof(T));
          out += b;
        }
      }
      for (; kk < max_kk; kk++) {
        const size_t off = static_cast<size_t>(kk) * p;
        for (int t = 0; t < b; t++)
          *out++ = rows[t][off];
      }
    } else {
      int kk = 0;
      if (p == 4) {
        // Whole packed rows at once: four depth steps share each source
        // element group, so a block is a 4 x b transpose.
        for (; kk < max_kk && (k + kk) % 4 != 0; kk++) {
          const T* r = s.row(k + kk) + static_cast<size_t>(x0) * p;
          for (int t = 0; t < b; t++)
            *out++ = r[static_cast<size_t>(t) * p];
        }
        for (; kk + 3 < max_kk; kk += 4) {
          const T* r = s.row(k + kk) + static_cast<size_t>(x0) * 4;
          switch (b) {
            case 12: TransposeLanes4<T, 12>(r, out); break;
            case 8: TransposeLanes4<T, 8>(r, out); break;
            case 4: TransposeLanes4<T, 4>(r, out); break;
            case 2: TransposeLanes4<T, 2>(r, out); break;
            default: TransposeLanes4<T, 1>(r, out); break;
          }
          out += 4 * b;
        }
      }
      // kk is still 0 here because unpacked sources skip the branch above. Setting it to max_kk
      // afterwards keeps the last loop from writing the same depth again.
      if (p == 1 && kk < max_kk) {
        const T* r = s.row(k + kk) + x0;
        const int n = max_kk - kk;
        switch (b) {
          case 12: CopyRuns<T, 12>(r, s.step, n, out); break;
          case 8: CopyRuns<T, 8>(r, s.step, n, out); break;
          case 4: CopyRuns<T, 4>(r, s.step, n, out); break;
          case 2: CopyRuns<T, 2>(r, s.step, n, out); break;
          default: CopyRuns<T, 1>(r, s.step, n, out); break;
        }
        out += static_cast<size_t>(n) * b;
        kk = max_kk;
      }
      // Takes the depth steps left after the transposes, and the whole depth for a pack size other
      // than 1 or 4.
      for (; kk < max_kk; kk++) {
        const T* r = s.row(k + kk) + static_cast<size_t>(x0) * p;
        for (int t = 0; t < b; t++)
          *out++ = r[static_cast<size_t>(t) * p];
      }
    }
    x += b;
  }
}

}  // namespace

void choose_gemm_tiles(int M, int N, int K, int constant_TILE_M,
                       int constant_TILE_N, int constant_TILE_K, int& TILE_M,
                       int& TILE_N, int& TILE_K, int nT) {
  // F is a third of L2 in 4-byte elements, room for three equal tiles, and G is half of L2. With
  // 524288 bytes, F is about 43690 and the square side 208, while G is 65536.
  const float l2 = L2();
  ChooseTiles(M, N, K, constant_TILE_M, constant_TILE_N, constant_TILE_K,
              TILE_M, TILE_N, TILE_K, nT, l2 / 3.f * 0.25f, l2 * 0.5f * 0.25f);
}

void choose_gemm_tiles_bf16(int M, int N, int K, int constant_TILE_M,
                            int constant_TILE_N, int constant_TILE_K,
                            int& TILE_M, int& TILE_N, int& TILE_K, int nT) {
  // An eighth of L2 leaves 8 bytes per tile position, which fits two 2-byte inputs and a 4-byte
  // sum. With 524288 bytes that is 65536 positions and a side of 256.
  const float l2 = L2();
  ChooseTiles(M, N, K, constant_TILE_M, constant_TILE_N, constant_TILE_K,
              TILE_M, TILE_N, TILE_K, nT, l2 * 0.125f, l2 * 0.5f * 0.5f);
}

void choose_gemm_tiles_fp16s(int M, int N, int K, int constant_TILE_M,
                             int constant_TILE_N, int constant_TILE_K,
                             int& TILE_M, int& TILE_N, int& TILE_K, int nT) {
  const float l2 = L2();
  ChooseTiles(M, N, K, constant_TILE_M, constant_TILE_N, constant_TILE_K,
              TILE_M, TILE_N, TILE_K, nT, l2 * 0.125f, l2 * 0.5f * 0.5f);
}

void choose_gemm_tiles_fp16sa(int M, int N, int K, int constant_TILE_M,
                              int constant_TILE_N, int constant_TILE_K,
                              int& TILE_M, int& TILE_N, int& TILE_K, int nT) {
  // Here the budget is three equal tiles of 2-byte elements, so F is larger than in the other
  // 16-bit choosers: a sixth of L2 instead of an eighth.
  const float l2 = L2();
  ChooseTiles(M, N, K, constant_TILE_M, constant_TILE_N, constant_TILE_K,
              TILE_M, TILE_N, TILE_K, nT, l2 / 3.f * 0.5f, l2 * 0.5f * 0.5f);
}

void pack_A_tile(const Tensor& A, Tensor& A_tile, int i, int max_ii, int k,
                 int max_kk) {
  // Rows of A go in blocks of at most 8; TransposeUnpack walks the sums in the same blocks.
  PackTile<float>(A, A_tile, i, max_ii, k, max_kk, false, 8);
}
void transpose_pack_A_tile(const Tensor& A, Tensor& A_tile, int i, int max_ii,
                           int k, int max_kk) {
  PackTile<float>(A, A_tile, i, max_ii, k, max_kk, true, 8);
}
void pack_B_tile(const Tensor& B, Tensor& B_tile, int j, int max_jj, int k,
                 int max_kk) {
  // B uses blocks of up to 12, so its remainders can still hold a block of 8.
  PackTile<float>(B, B_tile, j, max_jj, k, max_kk, false, 12);
}
void transpose_pack_B_tile(const Tensor& B, Tensor& B_tile, int j, int max_jj,
                           int k, int max_kk) {
  PackTile<float>(B, B_tile, j, max_jj, k, max_kk, true, 12);
}
void pack_A_tile_16bit(const Tensor& A, Tensor& A_tile, int i, int max_ii,
                       int k, int max_kk) {
  // Elements are moved as raw 16-bit patterns without conversion, so one routine serves both
  // bfloat16 and half precision.
  PackTile<uint16_t>(A, A_tile, i, max_ii, k, max_kk, false, 8);
}
void transpose_pack_A_tile_16bit(const Tensor& A, Tensor& A_tile, int i,
                                 int max_ii, int k, int max_kk) {
  PackTile<uint16_t>(A, A_tile, i, max_ii, k, max_kk, true, 8);
}
void pack_B_tile_16bit(const Tensor& B, Tensor& B_tile, int j, int max_jj,
                       int k, int max_kk) {
  PackTile<uint16_t>(B, B_tile, j, max_jj, k, max_kk, false, 12);
}
void transpose_pack_B_tile_16bit(const Tensor& B, Tensor& B_tile, int j,
                                 int max_jj, int k, int max_kk) {
  PackTile<uint16_t>(B, B_tile, j, max_jj, k, max_kk, true, 12);
}


void gemm_packed_tile(const Tensor& A_tile, const Tensor& B_tile,
                      const Tensor& C, Tensor& sum_tile, Tensor& top,
                      int broadcast_type_C, int i, int max_ii, int j,
                      int max_jj, int k, int max_kk, bool k_end) {
  // This signature carries no alpha, so the float product runs with a factor of 1, unlike the
  // 16-bit variants.
  PackedTile<Fp32>(
      A_tile, B_tile, C, sum_tile, top, broadcast_type_C, i, max_ii, 1.f, j,
      max_jj, k, max_kk, k_end);
}

void gemm_packed_tile_bf16s(const Tensor& A_tile, const Tensor& B_tile,
                            const Tensor& C, Tensor& sum_tile, Tensor& top,
                            int broadcast_type_C, int i, int max_ii,
                            float alpha, int j, int max_jj, int k, int max_kk,
                            bool k_end) {
  PackedTile<Bf16>(
      A_tile, B_tile, C, sum_tile, top, broadcast_type_C, i, max_ii, alpha, j,
      max_jj, k, max_kk, k_end);
}

void gemm_packed_tile_fp16s_plain(const Tensor& A_tile, const Tensor& B_tile,
                                  const Tensor& C, Tensor& sum_tile,
                                  Tensor& top, int broadcast_type_C, int i,
                                  int max_ii, float alpha, int j, int max_jj,
                                  int k, int max_kk, bool k_end) {
  PackedTile<Fp16s>(
      A_tile, B_tile, C, sum_tile, top, broadcast_type_C, i, max_ii, alpha, j,
      max_jj, k, max_kk, k_end);
}

void gemm_packed_tile_fp16s(const Tensor& A_tile, const Tensor& B_tile,
                            const Tensor& C, Tensor& sum_tile, Tensor& top,
                            int broadcast_type_C, int i, int max_ii,
                            float alpha, int j, int max_jj, int k, int max_kk,
                            bool k_end) {
  const GemmHalfKernels* h = gemm_half_kernels();
  // The table is null on targets other than aarch64, so it is tested before use. Without the table
  // or the CPU feature, the same arguments go to the plain version.
  if (h && cpu_support_arm_fhm()) {
    h->gemm_packed_tile_fp16s_fhm(A_tile, B_tile, C, sum_tile, top,
                                  broadcast_type_C, i, max_ii, alpha, j,
                                  max_jj, k, max_kk, k_end);
    return;
  }
  gemm_packed_tile_fp16s_plain(A_tile, B_tile, C, sum_tile, top,
                               broadcast_type_C, i, max_ii, alpha, j, max_jj,
                               k, max_kk, k_end);
}

namespace {

// Finished sums into top transposed: sum of (i + ii + r, j + jj + c) to
// output row j + jj + c, column i + ii + r, rows of top packed by p.
template <typename T, typename Store>
void TransposeUnpack(const Tensor& sum_tile, Tensor& top, int i, int max_ii,
                     int j, int max_jj, Store store) {
  // Sums are read as float whatever T is; narrowing to the output type is left to store.
  const float* sum = static_cast<const float*>(sum_tile.data);
  T* out = static_cast<T*>(top.data);
  const int p = top.elempack;
  // Other pack sizes return with top untouched and no error reported.
  if (p != 1 && p != 4)
    return;
  const size_t s = top.dims == 3 ? top.cstep : static_cast<size_t>(top.w);
  for (int ii = 0; ii < max_ii;) {
    const int left = max_ii - ii;
    // Must give the block heights used when A was packed: max_ii 13 is read as 8, 4 and 1. A
    // different split would pick up sums from the wrong rows.
    const int H = left >= 8 ? 8 : left >= 4 ? 4 : left >= 2 ? 2 : 1;
    for (int jj = 0; jj < max_jj; jj++) {
      const int n = j + jj;
      for (int r = 0; r < H; r++) {
        const int m = i + ii + r;
        // Within a block the H sums of one column lie together, so r varies fastest in sum. In
        // top, with p 4 and s 10, output row 6 and column 5 land at (1 * 10 + 5) * 4 + 2 = 62.
        store(out + (static_cast<size_t>(n / p) * s + m) * p + n % p,
              sum[jj * H + r], H, p);
      }
    }
    sum += static_cast<size_t>(H) * max_jj;
    ii += H;
  }
}

}  // namespace

void transpose_unpack_output_tile(const Tensor& sum_tile, Tensor& top, int i,
                                  int max_ii, int j, int max_jj) {
  TransposeUnpack<float>(sum_tile, top, i, max_ii, j, max_jj,
                         [](float* o, float v, int, int) { *o = v; });
}

void transpose_unpack_output_tile_bf16s(const Tensor& sum_tile, Tensor& top,
                                        int i, int max_ii, int j, int max_jj) {
  TransposeUnpack<uint16_t>(
      sum_tile, top, i, max_ii, j, max_jj,
      [](uint16_t* o, float v, int, int) { *o = float32_to_bfloat16(v); });
}

void transpose_unpack_output_tile_fp16s(const Tensor& sum_tile, Tensor& top,
                                        int i, int max_ii, int j, int max_jj) {
  // Nearest in 8- and 4-row blocks and in 1-row blocks into packed rows;
  // the other narrow rows truncate.
  TransposeUnpack<uint16_t>(
      sum_tile, top, i, max_ii, j, max_jj,
      [](uint16_t* o, float v, int H, int p) {
        // H is the block height, not the row number. With max_ii 11 the blocks are 8, 2 and 1:
        // rows 0 to 7 use store1, rows 8 and 9 use float32_to_float16, and row 10 uses store1 only
        // if top is packed by 4.
        if (H >= 4 || (H == 1 && p == 4))
          Fp16s::store1(o, v);
        else
          *o = float32_to_float16(v);
      });
}

#if defined(__aarch64__)
// A const at namespace scope has internal linkage by default; extern gives it external linkage and
// lets it be declared here without an initializer.
extern const GemmHalfKernels kGemmHalfKernels;
const GemmHalfKernels* gemm_half_kernels() { return &kGemmHalfKernels; }
#else
// Null makes gemm_packed_tile_fp16s fall back to the plain version; other callers need the same
// null check.
const GemmHalfKernels* gemm_half_kernels() { return nullptr; }
#endif

}  // namespace qvex
