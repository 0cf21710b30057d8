// BinaryOp (index 40): two tensors combined element by element, the
// lower-rank one first aligned to the higher rank and every extent of 1
// broadcast; or, in scalar mode, one tensor combined in place with a
// constant.
//
//   ParamDict pd;
//   pd.set_int(0, BinaryOp::kSub);   // a - b
//   layer.load_param(pd);
//   // a = (3), b = (3, 3): a is taken per row, out[y][x] = a[y] - b[y][x]
//
// Rank alignment of the lower-rank input (r) to the higher rank (R):
//   R 2, r 1: (1, w) when w equals the other's h (one value per row),
//             else (w, 1);
//   R 3 or 4, r 1: one value per channel when w equals the other's c,
//             else one row;
//   R 3, r 2: (1, w, h); R 4, r 2: (1, 1, w, h); R 4, r 3: (1, w, h, c).
// Aligned extents must be equal or 1 on every axis (-1 otherwise). Codes:
// the constants below; max and min keep a when either is NaN; pow and
// atan2 are the C library's. Codes outside 0..11 are refused by load_param.
// Parameters: 0 code, 1 scalar mode (non-zero: one input, in place), 2 the
// scalar. Single precision, elempack 1.
#ifndef QVEX_LAYER_BINARY_OP_H_
#define QVEX_LAYER_BINARY_OP_H_

#include <math.h>

#include <vector>

#include "qvex/layer.h"

namespace qvex {

class BinaryOp : public Layer {
 public:
  enum OperationCode {
    kAdd = 0,
    kSub = 1,
    kMul = 2,
    kDiv = 3,
    kMax = 4,
    kMin = 5,
    kPow = 6,
    kRSub = 7,
    kRDiv = 8,
    kRPow = 9,
    kAtan2 = 10,
    kRAtan2 = 11,
  };

  BinaryOp();
  int load_param(const ParamDict& pd) override;
  using Layer::forward;
  int forward(const std::vector<Tensor>& bottom_blobs,
              std::vector<Tensor>& top_blobs,
              const Option& opt) const override;
  using Layer::forward_inplace;
  int forward_inplace(Tensor& bottom_top_blob,
                      const Option& opt) const override;

  int operation_code = 0;
  int scalar_mode = 0;
  float scalar_operand = 0.f;
};

// The formula of |kCode|, for loops that inline it; the generic layer and
// the arm64 one share it, so that their scalar results agree.
template <int kCode>
inline float binary_op_formula(float a, float b) {
  if constexpr (kCode == BinaryOp::kAdd)
    return a + b;
  if constexpr (kCode == BinaryOp::kSub)
    return a - b;
  if constexpr (kCode == BinaryOp::kMul)
    return a * b;
  if constexpr (kCode == BinaryOp::kDiv)
    return a / b;
  if constexpr (kCode == BinaryOp::kMax)
    return a < b ? b : a;
  if constexpr (kCode == BinaryOp::kMin)
    return b < a ? b : a;
  if constexpr (kCode == BinaryOp::kPow)
    return powf(a, b);
  if constexpr (kCode == BinaryOp::kRSub)
    return b - a;
  if constexpr (kCode == BinaryOp::kRDiv)
    return b / a;
  if constexpr (kCode == BinaryOp::kRPow)
    return powf(b, a);
  if constexpr (kCode == BinaryOp::kAtan2)
    return atan2f(a, b);
  if constexpr (kCode == BinaryOp::kRAtan2)
    return atan2f(b, a);
  return a;
}

// The scalar formula of |code| (0..11) on a and b.
float binary_op_scalar(int code, float a, float b);

// Aligns the lower-rank of |a| and |b| to the higher rank as described
// above, reshaping without an allocator (reshape_*d(nullptr)); the
// higher-rank one is returned unchanged. False when a reshape comes back
// empty.
bool binary_op_align(const Tensor& a,
                     const Tensor& b,
                     Tensor* a_aligned,
                     Tensor* b_aligned);

}  // namespace qvex

#endif  // QVEX_LAYER_BINARY_OP_H_
