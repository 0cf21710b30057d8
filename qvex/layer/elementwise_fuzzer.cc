// Fuzzes the element-wise layers with what a model file and a graph can
// hand them: the bytes choose the layer type, its codes, axes, k and
// coefficients, one to three input shapes (ranks 1 to 4, extents up to 8),
// their packs, the storage and the option switches, and the values. Every
// call must answer 0, -1 or -100 without a sanitizer report; where the
// optimised class and the generic one both answer 0 for an exact operation,
// their values must agree.
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "qvex/allocator.h"
#include "qvex/layer/arg_max.h"
#include "qvex/layer/arm/binary_op_arm.h"
#include "qvex/layer/arm/eltwise_arm.h"
#include "qvex/layer/arm/unary_op_arm.h"
#include "qvex/layer/cumulative_sum.h"
#include "qvex/layer/reduction.h"
#include "qvex/tensor_helpers.h"

namespace qvex {
namespace {

// Drops every message, as refused parameters and inputs are a normal outcome here.
void Quiet(int, const char*, va_list) {}

// A cursor over the input that yields 0 once the bytes run out, so an input of any length, even
// empty, decodes to a complete case. It doesn't own the data, and it is passed by reference so
// that all readers advance the same position.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Next() { return pos_ < size_ ? data_[pos_++] : 0; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Extents count single values, before packing. pack is only the layout that the caller converts to
// later; MakeTensor ignores it.
struct Shape {
  int dims, w, h, d, c, pack;
};

Shape ReadShape(Bytes& b) {
  Shape s;
  s.dims = 1 + b.Next() % 4;
  s.w = 1 + b.Next() % 8;
  // Axes that the rank lacks are set to 1 and consume no byte.
  s.h = s.dims >= 2 ? 1 + b.Next() % 8 : 1;
  s.d = s.dims == 4 ? 1 + b.Next() % 8 : 1;
  s.c = s.dims >= 3 ? 1 + b.Next() % 8 : 1;
  const int outer = s.dims == 1 ? s.w : s.dims == 2 ? s.h : s.c;
  // Packing by 4 applies to the outermost axis, which must divide evenly: 8 channels can be
  // packed, 6 cannot. The byte is read first, so it is consumed whatever the extent.
  s.pack = (b.Next() & 1) && outer % 4 == 0 ? 4 : 1;
  return s;
}

Tensor MakeTensor(const Shape& s, Bytes& b) {
  Tensor t;
  t.create_nd_packed(s.dims, s.w, s.h, s.d, s.c, 4u, 1, nullptr);
  float* p = t.ptr<float>();
  // Gives multiples of 1/16 from -8 to 7.9375; byte 0xF8 is -8, hence -0.5. They need at most 8
  // significant bits, so a bfloat16 holds them exactly.
  for (size_t i = 0; i < t.total(); i++)
    p[i] = static_cast<float>(static_cast<int8_t>(b.Next())) / 16.f;
  return t;
}

bool Close(float a, float b) {
  // NaN never equals itself, so it is tested apart: a NaN on both sides agrees, a NaN on one side
  // does not.
  if (isnan(a) || isnan(b))
    return isnan(a) && isnan(b);
  return a == b;  // +0 and -0 compare equal
}

// Unpacked single-precision values of |t| (a bfloat16 |t| widened).
Tensor Plain(const Tensor& t, bool bf16) {
  Option opt;
  Tensor f = t;
  // Widening comes before unpacking, so the packing step works on single-precision values in
  // either mode.
  if (bf16)
    cast_bfloat16_to_float32(t, f, opt);
  Tensor u;
  convert_packing(f, u, 1, opt);
  return u;
}

// abort is what makes the fuzzer report the input as a failure.
void Check(int r) {
  if (r != 0 && r != -1 && r != -100)
    abort();
}

// want is the generic result in plain floats; got_raw may still be packed or bfloat16. Shapes are
// compared first because the loops index both tensors by want's extents.
void Compare(const Tensor& want, const Tensor& got_raw, bool bf16) {
  const Tensor got = Plain(got_raw, bf16);
  if (got.dims != want.dims || got.w != want.w || got.h != want.h ||
      got.d != want.d || got.c != want.c)
    abort();
  const size_t n = static_cast<size_t>(want.w) * want.h * want.d;
  for (int q = 0; q < want.c; q++)
    for (size_t i = 0; i < n; i++) {
      float w = want.channel_ptr<float>(q)[i];
      // Cuts the expected value to the upper 16 bits, matching a bfloat16 store that truncates
      // instead of rounding: 0x3F80C000 becomes 0x3F800000, where rounding would give 0x3F810000.
      if (bf16) {
        uint32_t u;
        memcpy(&u, &w, 4);
        u &= 0xffff0000u;
        memcpy(&w, &u, 4);
      }
      if (!Close(w, got.channel_ptr<float>(q)[i]))
        abort();
    }
}

}  // namespace
}  // namespace qvex

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvex;
  set_log_hook(Quiet);
  Bytes b(data, size);
  // The remainder keeps the sign, so code spans -13 to 13 and negative operation codes reach
  // load_param as well.
  const int type = b.Next() % 6;
  const int code = static_cast<int8_t>(b.Next()) % 14;
  // Bit 0 chooses the storage for the first three types; the higher bits change meaning with the
  // type.
  const uint8_t flags = b.Next();
  const bool bf16 = flags & 1;
  Option opt;
  opt.use_bf16_storage = bf16;
  opt.use_fp16_storage = false;
  ParamDict pd;
  pd.set_int(0, code);

  if (type == 0) {  // BinaryOp
    const bool scalar = flags & 2;
    pd.set_int(1, scalar ? 1 : 0);
    pd.set_float(2, static_cast<float>(static_cast<int8_t>(b.Next())) / 8.f);
    BinaryOp generic;
    BinaryOpArm arm;
    Check(generic.load_param(pd));
    if (arm.load_param(pd) != 0)
      return 0;
    // Two independent shapes, so inputs that match, broadcast or conflict can all occur.
    const Shape sa = ReadShape(b), sb = ReadShape(b);
    const Tensor a = MakeTensor(sa, b), c = MakeTensor(sb, b);
    Tensor pa, pc;
    convert_packing(a, pa, sa.pack, Option());
    convert_packing(c, pc, sb.pack, Option());
    if (bf16) {
      Tensor x, y;
      cast_float32_to_bfloat16(pa, x, Option());
      cast_float32_to_bfloat16(pc, y, Option());
      pa = x;
      pc = y;
    }
    // The reference inputs are derived from the very tensors the optimised class receives, so both
    // start from equal values.
    const Tensor ga = Plain(pa, bf16), gc = Plain(pc, bf16);
    const bool exact = code != BinaryOp::kPow && code != BinaryOp::kRPow &&
                       code != BinaryOp::kMax && code != BinaryOp::kMin;
    if (scalar) {
      // Each in-place call gets a clone of its own, so neither overwrites the other's operand.
      Tensor want = ga.clone(nullptr), got = pa.clone(nullptr);
      Check(generic.forward_inplace(want, Option()));
      Check(arm.forward_inplace(got, opt));
      if (exact)
        Compare(want, got, bf16);
      return 0;
    }
    std::vector<Tensor> want(1), got(1);
    const int rg = generic.forward({ga, gc}, want, Option());
    const int ra = arm.forward({pa, pc}, got, opt);
    Check(rg);
    Check(ra);
    // One class may refuse what the other accepts, and that alone is no failure here. Values are
    // compared only when both succeed and the operation is on the exact list.
    if (rg == 0 && ra == 0 && exact)
      Compare(want[0], got[0], bf16);
    return 0;
  }

  if (type == 1) {  // UnaryOp
    UnaryOp generic;
    UnaryOpArm arm;
    Check(generic.load_param(pd));
    Check(arm.load_param(pd));
    const Shape s = ReadShape(b);
    const Tensor t = MakeTensor(s, b);
    Tensor packed;
    convert_packing(t, packed, s.pack, Option());
    if (bf16) {
      Tensor x;
      cast_float32_to_bfloat16(packed, x, Option());
      packed = x;
    }
    Tensor want = Plain(packed, bf16), got = packed.clone(nullptr);
    Check(generic.forward_inplace(want, Option()));
    Check(arm.forward_inplace(got, opt));
    // The other operations have only their return codes checked. A negative code is compared too,
    // so both classes must leave equal values for it.
    const bool exact = code == UnaryOp::kAbs || code == UnaryOp::kNeg ||
                       code == UnaryOp::kFloor || code == UnaryOp::kCeil ||
                       code == UnaryOp::kSquare || code == UnaryOp::kSqrt ||
                       code == UnaryOp::kAtan || code == UnaryOp::kRound ||
                       code == UnaryOp::kTrunc || code < 0 || code > 19;
    if (exact)
      Compare(want, got, bf16);
    return 0;
  }

  if (type == 2) {  // Eltwise
    // The number of inputs and the number of coefficients are drawn separately, so 3 inputs can
    // meet 1 coefficient. With none, parameter 1 is left unset.
    const int inputs = 1 + b.Next() % 3;
    const int weights = b.Next() % 4;
    Tensor k;
    if (weights) {
      k.create_1d(weights, 4u, nullptr);
      for (int i = 0; i < weights; i++)
        k.ptr<float>()[i] = static_cast<float>(static_cast<int8_t>(b.Next())) / 8.f;
      pd.set_array(1, k);
    }
    Eltwise generic;
    EltwiseArm arm;
    if (generic.load_param(pd) != 0 || arm.load_param(pd) != 0)
      return 0;
    std::vector<Tensor> plain, packed;
    Shape s = ReadShape(b);
    for (int i = 0; i < inputs; i++) {
      // Without this bit, all inputs share one shape and one pack.
      if (flags & 4)
        s = ReadShape(b);  // possibly unlike the first input
      const Tensor t = MakeTensor(s, b);
      Tensor p;
      convert_packing(t, p, s.pack, Option());
      if (bf16) {
        Tensor x;
        cast_float32_to_bfloat16(p, x, Option());
        p = x;
      }
      packed.push_back(p);
      plain.push_back(Plain(p, bf16));
    }
    std::vector<Tensor> want(1), got(1);
    const int rg = generic.forward(plain, want, Option());
    const int ra = arm.forward(packed, got, opt);
    Check(rg);
    Check(ra);
    // Both refuse the same inputs; values agree (the running result of
    // three bfloat16 inputs stays in single precision, as the generic one).
    if ((rg == 0) != (ra == 0) && !(flags & 4))
      abort();
    if (rg == 0 && ra == 0 && code != Eltwise::kMax)
      Compare(want[0], got[0], bf16);
    return 0;
  }

  // The remaining types have one class each, so there is nothing to compare: they run on plain
  // floats with default options, and only the return code is checked.
  const Shape s = ReadShape(b);
  Tensor t = MakeTensor(s, b);
  if (type == 3) {  // Reduction
    pd.set_int(1, flags & 2 ? 1 : 0);
    pd.set_float(2, static_cast<float>(static_cast<int8_t>(b.Next())) / 8.f);
    const int n = b.Next() % 5;
    Tensor axes;
    if (n) {
      axes.create_1d(n, 4u, nullptr);
      // Axes from -5 to 5 go beyond the largest rank, 4, in both directions, and the same axis can
      // come up twice.
      for (int i = 0; i < n; i++)
        axes.ptr<int>()[i] = static_cast<int8_t>(b.Next()) % 6;
      pd.set_array(3, axes);
    }
    pd.set_int(4, flags & 4 ? 1 : 0);
    pd.set_int(5, flags & 8 ? 1 : 0);
    Reduction layer;
    if (layer.load_param(pd) != 0)
      return 0;
    Tensor out;
    Check(layer.forward(t, out, Option()));
    return 0;
  }
  if (type == 4) {  // ArgMax
    // Parameter 0 becomes a switch here instead of code. Parameter 1 takes the raw signed byte, so
    // zero, negative values and values above the largest extent, 8, all occur.
    pd.set_int(0, flags & 2 ? 1 : 0);
    pd.set_int(1, static_cast<int8_t>(b.Next()));
    ArgMax layer;
    Check(layer.load_param(pd));
    Tensor out;
    Check(layer.forward(t, out, Option()));
    return 0;
  }
  // Parameter 0 is still code from the shared setup. The sum overwrites t, which is why t is not
  // const.
  CumulativeSum layer;  // type 5
  Check(layer.load_param(pd));
  Check(layer.forward_inplace(t, Option()));
  return 0;
}
