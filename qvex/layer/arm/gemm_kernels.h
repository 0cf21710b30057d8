// The tiled matrix multiplication behind GemmArm: tile choosers, packers that
// put A and B into tile order, and tile kernels that multiply one depth step
// of one tile in single precision, bfloat16 storage, half storage or half
// arithmetic.
//
//   int TM, TN, TK;
//   choose_gemm_tiles(512, 512, 512, 0, 0, 0, TM, TN, TK, 1);
//   // 128, 128, 128 with a 256 KiB level-2 cache and one core
//   pack_A_tile(A, A_tile, i, max_ii, k, max_kk);        // rows 8, 4, 2, 1
//   transpose_pack_B_tile(B, B_tile, j, max_jj, k, max_kk);  // columns 12..1
//   gemm_packed_tile(A_tile, B_tile, C, sum_tile, top, broadcast_type_C,
//                    i, max_ii, j, max_jj, k, max_kk, k_end);
//
// Packed order: the rows of an A tile in blocks of 8 while 8 remain, then at
// most one block each of 4, 2 and 1; a block of b rows holds, depth step
// after depth step, its b values. B tiles the same with column blocks of 12,
// then 8, 4, 2, 1. Partial sums (sum_tile, max_ii x max_jj) follow the A row
// blocks; inside a block of H rows, column after column, the H sums.
//
// Sources of the packers are 2-D (row step w) or 3-D (row step cstep, one
// row per channel) and may pack their rows by 1, 4 or 8: element (r, c) is at
// ((r / p) x step + c) x p + r mod p. Tiles and C are tensor headers whose
// data pointer alone is read; top's data, elempack, dims, w and cstep.
//
// Arithmetic: vector blocks (8 or 4 rows; 2 or 1 rows of 4 or more columns)
// fuse each multiply-add; the 2 x 2, 2 x 1, 1 x 2 and 1 x 1 corners multiply,
// then add. C enters as it is (the caller applied beta); alpha is applied by
// the bf16 and half-storage kernels only. Kernels check nothing and never
// fail; tiles and outputs must have the sizes above. Any thread may call
// them; they write only sum_tile and their own region of top.
//
// Half arithmetic and the half widening multiply-add exist on arm64 only:
// gemm_half_kernels() is null elsewhere, and callers ask the processor
// (cpu_support_arm_fp16, cpu_support_arm_fhm) before using its entries.
#ifndef QVEX_LAYER_ARM_GEMM_KERNELS_H_
#define QVEX_LAYER_ARM_GEMM_KERNELS_H_

#include "qvex/tensor.h"

namespace qvex {

// Tile sizes from the level-2 cache size and the thread count. An M, N or
// K of 0 is unknown; nT 0 is get_physical_big_cpu_count. TILE_M and TILE_K
// are multiples of 8 and never depend on N; TILE_N a multiple of 4.
void choose_gemm_tiles(int M, int N, int K, int constant_TILE_M,
                       int constant_TILE_N, int constant_TILE_K, int& TILE_M,
                       int& TILE_N, int& TILE_K, int nT);
void choose_gemm_tiles_bf16(int M, int N, int K, int constant_TILE_M,
                            int constant_TILE_N, int constant_TILE_K,
                            int& TILE_M, int& TILE_N, int& TILE_K, int nT);
void choose_gemm_tiles_fp16s(int M, int N, int K, int constant_TILE_M,
                             int constant_TILE_N, int constant_TILE_K,
                             int& TILE_M, int& TILE_N, int& TILE_K, int nT);
void choose_gemm_tiles_fp16sa(int M, int N, int K, int constant_TILE_M,
                              int constant_TILE_N, int constant_TILE_K,
                              int& TILE_M, int& TILE_N, int& TILE_K, int nT);

// Single-precision packers: A stored M x K (pack_A_tile) or K x M
// (transpose_pack_A_tile); B stored N x K (pack_B_tile, transB set) or K x N
// (transpose_pack_B_tile). pack_A_tile also lays a full C out as partial
// sums: (C, sum_tile, i, max_ii, j, max_jj).
void pack_A_tile(const Tensor& A, Tensor& A_tile, int i, int max_ii, int k,
                 int max_kk);
void transpose_pack_A_tile(const Tensor& A, Tensor& A_tile, int i, int max_ii,
                           int k, int max_kk);
void pack_B_tile(const Tensor& B, Tensor& B_tile, int j, int max_jj, int k,
                 int max_kk);
void transpose_pack_B_tile(const Tensor& B, Tensor& B_tile, int j, int max_jj,
                           int k, int max_kk);
// The same orders over 16-bit words (bfloat16 or half, never converted).
void pack_A_tile_16bit(const Tensor& A, Tensor& A_tile, int i, int max_ii,
                       int k, int max_kk);
void transpose_pack_A_tile_16bit(const Tensor& A, Tensor& A_tile, int i,
                                 int max_ii, int k, int max_kk);
void pack_B_tile_16bit(const Tensor& B, Tensor& B_tile, int j, int max_jj,
                       int k, int max_kk);
void transpose_pack_B_tile_16bit(const Tensor& B, Tensor& B_tile, int j,
                                 int max_jj, int k, int max_kk);

// One depth step of one tile in single precision. k 0 starts from C by
// broadcast_type_C (0 scalar, 1 and 2 per row, 3 the packed C tile, 4 per
// column; anything else, or C without data, zero); later steps from
// sum_tile. k_end writes top (elempack 1 or 4), else the sums stay in
// sum_tile.
void gemm_packed_tile(const Tensor& A_tile, const Tensor& B_tile,
                      const Tensor& C, Tensor& sum_tile, Tensor& top,
                      int broadcast_type_C, int i, int max_ii, int j,
                      int max_jj, int k, int max_kk, bool k_end);
// Finished sums of a tile into top with rows and columns exchanged
// (elempack 1 or 4 along N).
void transpose_unpack_output_tile(const Tensor& sum_tile, Tensor& top, int i,
                                  int max_ii, int j, int max_jj);

// bfloat16 A, B and top; single-precision sums and C; the sums are scaled by
// alpha (when not 1) after the step. Output truncated.
void gemm_packed_tile_bf16s(const Tensor& A_tile, const Tensor& B_tile,
                            const Tensor& C, Tensor& sum_tile, Tensor& top,
                            int broadcast_type_C, int i, int max_ii,
                            float alpha, int j, int max_jj, int k, int max_kk,
                            bool k_end);
void transpose_unpack_output_tile_bf16s(const Tensor& sum_tile, Tensor& top,
                                        int i, int max_ii, int j, int max_jj);

// Half A, B and top; single-precision sums and C. Vector blocks round the
// output to nearest, the corner blocks truncate (float32_to_float16). Takes
// the widening multiply-add variant where the processor has it.
void gemm_packed_tile_fp16s(const Tensor& A_tile, const Tensor& B_tile,
                            const Tensor& C, Tensor& sum_tile, Tensor& top,
                            int broadcast_type_C, int i, int max_ii,
                            float alpha, int j, int max_jj, int k, int max_kk,
                            bool k_end);
void transpose_unpack_output_tile_fp16s(const Tensor& sum_tile, Tensor& top,
                                        int i, int max_ii, int j, int max_jj);

// Members that need half arithmetic or the widening multiply-add.
struct GemmHalfKernels {
  // gemm_packed_tile_fp16s with the widening multiply-add; the same sums.
  void (*gemm_packed_tile_fp16s_fhm)(const Tensor& A_tile, const Tensor& B_tile,
                                     const Tensor& C, Tensor& sum_tile,
                                     Tensor& top, int broadcast_type_C, int i,
                                     int max_ii, float alpha, int j, int max_jj,
                                     int k, int max_kk, bool k_end);
  // Half sums, half C and half partial sums; top elempack 1, 4 or 8.
  void (*gemm_packed_tile_fp16sa)(const Tensor& A_tile, const Tensor& B_tile,
                                  const Tensor& C, Tensor& sum_tile, Tensor& top,
                                  int broadcast_type_C, int i, int max_ii,
                                  int j, int max_jj, int k, int max_kk,
                                  bool k_end);
  // Half partial sums copied into top transposed (elempack 1, 4 or 8; a
  // tile may start 4 into a group of 8).
  void (*transpose_unpack_output_tile_fp16sa)(const Tensor& sum_tile,
                                              Tensor& top, int i, int max_ii,
                                              int j, int max_jj);
};

// Null in builds without these instructions.
const GemmHalfKernels* gemm_half_kernels();

// The plain half-storage kernel, whatever the processor has (for tests).
void gemm_packed_tile_fp16s_plain(const Tensor& A_tile, const Tensor& B_tile,
                                  const Tensor& C, Tensor& sum_tile,
                                  Tensor& top, int broadcast_type_C, int i,
                                  int max_ii, float alpha, int j, int max_jj,
                                  int k, int max_kk, bool k_end);

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_GEMM_KERNELS_H_
