// UnaryOp (index 41): one of twenty functions applied to every value of a
// tensor in place, in single precision, through the C library.
//
//   ParamDict pd;
//   pd.set_int(0, UnaryOp::kRound);
//   layer.load_param(pd);   // 2.5 -> 2, 3.5 -> 4, -0.4 -> -0
//
// The tensor is walked as one run of c * cstep values, channel padding
// included. Round is to nearest with ties to even whatever the caller's
// rounding mode, which is restored afterwards. Codes outside 0..19 leave
// the tensor unchanged. Parameter 0: the code (default 0, absolute value).
#ifndef QVEX_LAYER_UNARY_OP_H_
#define QVEX_LAYER_UNARY_OP_H_

#include "qvex/layer.h"

namespace qvex {

class UnaryOp : public Layer {
 public:
  enum OperationCode {
    kAbs = 0,
    kNeg = 1,
    kFloor = 2,
    kCeil = 3,
    kSquare = 4,
    kSqrt = 5,
    kRsqrt = 6,
    kExp = 7,
    kLog = 8,
    kSin = 9,
    kCos = 10,
    kTan = 11,
    kAsin = 12,
    kAcos = 13,
    kAtan = 14,
    kReciprocal = 15,
    kTanh = 16,
    kLog10 = 17,
    kRound = 18,
    kTrunc = 19,
  };

  UnaryOp();
  int load_param(const ParamDict& pd) override;
  using Layer::forward_inplace;
  int forward_inplace(Tensor& bottom_top_blob,
                      const Option& opt) const override;

  int operation_code = 0;
};

// The C library's value of |code| (0..19) at x; other codes return x.
float unary_op_scalar(int code, float x);

}  // namespace qvex

#endif  // QVEX_LAYER_UNARY_OP_H_
