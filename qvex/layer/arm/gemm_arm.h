// Optimised Gemm: a tiled matrix multiplication on packed tiles sized from
// the level-2 cache (gemm_kernels.h), in single precision, bfloat16 storage,
// half storage (single-precision sums) or half arithmetic.
//
//   path            chosen when (create_pipeline; forward also needs 16-bit A)
//   fp16 arithmetic use_fp16_storage, use_fp16_arithmetic, arm64 half CPU
//   fp16 storage    use_fp16_storage (half storage support)
//   bf16 storage    use_bf16_storage
//   fp32            otherwise
//
// create_pipeline packs constant A and B into tile order (AT_data, BT_data:
// w TILE_K x TILE_M (TILE_N), h K tiles, c M (N) tiles) in the path's
// storage and releases A_data, B_data and C_data; a constant C becomes
// CT_data, already multiplied by beta (half in the fp16 arithmetic path;
// a full C packed by 4, or 8/4 in half arithmetic, with use_packing_layout).
// Half constants round to nearest in runs of 4 of a stored row and truncate
// the row's remaining values; bfloat16 truncates. With a constant, the thread
// count (num_threads, or the big-core count for 0) is kept in nT: the tiles
// depend on it, so forward uses it whatever its option says (one error line
// when they differ). A second create_pipeline is not supported.
//
// forward (blob lists; the single-blob form of Gemm reaches it) takes the
// operands Gemm does, of 1 to 3 dimensions (a 3-D one h 1: one row per
// channel), rows packed by 1, 4 or 8, in the path's storage. The output has
// the path's storage, w N (M transposed), h or c the other extent divided by
// its elempack: output_elempack when given, else with use_packing_layout 8
// (half arithmetic only), 4 or 1 by divisibility. Results equal Gemm's
// arithmetic alpha x (A B + beta x C) with fused multiply-adds.
//
// Returns -1 for operands that do not fit (K of B not A's, a C, an element
// type or a precision other than the pipeline's, an output_elempack that does
// not divide the packed extent or the path cannot write), -100 when an output,
// a workspace or a converted C cannot be allocated. Outputs come from the
// option's blob_allocator, scratch from its workspace_allocator; the calling
// thread does all the work.
#ifndef QVEX_LAYER_ARM_GEMM_ARM_H_
#define QVEX_LAYER_ARM_GEMM_ARM_H_

#include <vector>

#include "qvex/layer/gemm.h"

namespace qvex {

class GemmArm : public Gemm {
 public:
  GemmArm();
  ~GemmArm() override;

  // 0; -100 when a packed or converted constant cannot be allocated (what
  // was made is released).
  int create_pipeline(const Option& opt) override;
  using Gemm::forward;
  int forward(const std::vector<Tensor>& bottom_blobs,
              std::vector<Tensor>& top_blobs, const Option& opt) const override;

  // Thread count the constants were packed for; 0 without constants.
  int nT;
  Tensor AT_data;
  Tensor BT_data;
  Tensor CT_data;

  enum class Path { kFp32, kBf16, kFp16s, kFp16sa };

 private:
  Path pipeline_path(const Option& opt) const;
  // The path for a first operand of |elembits| bits; false when none fits.
  bool forward_path(int elembits, const Option& opt, Path* path) const;
  int pack_constants(Path path, const Option& opt);
  int prepare_c(Path path, const Option& opt);

  Path prepared_path_;
  bool prepared_;
};

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_GEMM_ARM_H_
