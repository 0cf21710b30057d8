// Optimised BinaryOp: the same codes, alignment and broadcasting on packed
// tensors (elempack 1 or 4 on either input; 8 too in half precision) in
// single precision, in bfloat16 storage (widened exactly, computed in single
// precision, narrowed by truncation) and, where the processor has half
// arithmetic, in half precision: every operation rounded once to half (sums,
// differences, products and quotients of two halves computed in single
// precision and rounded to nearest even are the half-precision results;
// pow and atan2 go through single precision as documented; the scalar of
// the scalar form is rounded to half first). Four lanes at a time.
//
//   // a (6, 5, 2) packed by 4, b (6, 5, 1) unpacked, code 1: every lane of
//   // a's channel group minus b's value at the same row and column.
//
// Where results may differ from BinaryOp: the operand with the larger pack
// (or, at equal packs, more values) is taken first, with the reversed code
// (1 <-> 7, 3 <-> 8, 6 <-> 9, 10 <-> 11); in groups of four max and min give
// NaN when either value is NaN and +0 / -0 for zeros of both signs, and pow
// is pow_approx4 (lanes whose base is <= 0 or NaN take powf's value); the
// last count % 4 values of an unpacked span take the generic formulas. All
// other codes are exact IEEE arithmetic, so equal to BinaryOp bit for bit.
// A rank-1 input is applied per row or per channel when its scalar count
// matches the other input's rows or channels, else as one row. A bfloat16
// input packed by 8 is repacked by 4 first. Beyond BinaryOp's refusals,
// -1 when the packs differ and the unpacked input's outermost axis holds
// more than one value (the net packs both such inputs alike).
#ifndef QVEX_LAYER_ARM_BINARY_OP_ARM_H_
#define QVEX_LAYER_ARM_BINARY_OP_ARM_H_

#include <vector>

#include "qvex/layer/arm/neon.h"
#include "qvex/layer/binary_op.h"

namespace qvex {

class BinaryOpArm : public BinaryOp {
 public:
  BinaryOpArm();
  using BinaryOp::forward;
  int forward(const std::vector<Tensor>& bottom_blobs,
              std::vector<Tensor>& top_blobs,
              const Option& opt) const override;
  using BinaryOp::forward_inplace;
  int forward_inplace(Tensor& bottom_top_blob,
                      const Option& opt) const override;

 private:
  int forward_bf16_storage(const std::vector<Tensor>& bottom_blobs,
                           std::vector<Tensor>& top_blobs,
                           const Option& opt) const;
  int forward_inplace_bf16_storage(Tensor& bottom_top_blob) const;
  int forward_fp16_storage(const std::vector<Tensor>& bottom_blobs,
                           std::vector<Tensor>& top_blobs,
                           const Option& opt) const;
  int forward_inplace_fp16_storage(Tensor& bottom_top_blob) const;
};

// The code that gives the same result with the operands exchanged.
int reversed_operation(int code);

// a^b on four lanes as exp(b ln a) with the polynomial log and exp of
// vec_math.h; lanes whose base is <= 0 or NaN take powf(a, b).
float32x4_t pow_approx4(float32x4_t a, float32x4_t b);

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_BINARY_OP_ARM_H_
