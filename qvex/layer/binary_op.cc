/*
 * Applies one of twelve formulas either to two tensors or to one tensor and a constant. The
 * operation code picks a function from a table built at compile time, so the choice is made once
 * per call and not once per value. The two-tensor path aligns ranks, checks extents, allocates the
 * output and then hands runs of values to the chosen row function. The scalar path rewrites each
 * channel where it lies. load_param must come first, since it sets the code and the flags that
 * tell which of the two paths applies.
 */
#include "qvex/layer/binary_op.h"

#include <math.h>

#include <algorithm>

namespace qvex {

BinaryOp::BinaryOp() {
  // The defaults describe the two-tensor form; load_param switches both flags on when the scalar
  // mode is chosen.
  one_blob_only = false;
  support_inplace = false;
}

int BinaryOp::load_param(const ParamDict& pd) {
  operation_code = pd.get_int(0, 0);
  scalar_mode = pd.get_int(1, 0);
  scalar_operand = pd.get_float(2, 0.f);
  if (scalar_mode != 0) {
    one_blob_only = true;
    support_inplace = true;
  }
  // An unknown code would leave every output unwritten.
  if (operation_code < kAdd || operation_code > kRAtan2)
    return -1;
  return 0;
}

namespace {

// One output row of |w| values. An operand whose own w is 1 repeats its
// first value; separate loops for each case keep the indexing out of the
// element loop, so the simple formulas run as vector code.
template <int kCode>
void Row(const float* pa, bool a_runs, const float* pb, bool b_runs,
         float* po, size_t w) {
  // The flags say whether an operand advances with x. One that does not is read once at index 0,
  // so its pointer needs only a single valid value.
  if (a_runs && b_runs) {
    for (size_t x = 0; x < w; x++)
      po[x] = binary_op_formula<kCode>(pa[x], pb[x]);
  } else if (a_runs) {
    const float b = pb[0];
    for (size_t x = 0; x < w; x++)
      po[x] = binary_op_formula<kCode>(pa[x], b);
  } else if (b_runs) {
    const float a = pa[0];
    for (size_t x = 0; x < w; x++)
      po[x] = binary_op_formula<kCode>(a, pb[x]);
  } else {
    // Both operands are constant over the run, so one evaluation fills it, which matters for
    // costly formulas such as pow.
    const float v = binary_op_formula<kCode>(pa[0], pb[0]);
    for (size_t x = 0; x < w; x++)
      po[x] = v;
  }
}

template <int kCode>
void Span(float* p, size_t n, float s) {
  for (size_t i = 0; i < n; i++)
    p[i] = binary_op_formula<kCode>(p[i], s);
}

using RowFn = void (*)(const float*, bool, const float*, bool, float*, size_t);
using SpanFn = void (*)(float*, size_t, float);

// The pack expands in order, so the code list must stay ascending from 0 without gaps: row[3] is
// Row<3>, the division. A new code needs an entry here as well as in the enum and the formula.
template <int... kCodes>
struct CodeTable {
  static constexpr RowFn row[] = {Row<kCodes>...};
  static constexpr SpanFn span[] = {Span<kCodes>...};
};
using Codes = CodeTable<0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11>;

}  // namespace

// Turns a run-time code into the compile-time argument of binary_op_formula. A code outside the
// enum gives a back unchanged.
float binary_op_scalar(int code, float a, float b) {
  switch (code) {
    case BinaryOp::kAdd:
      return binary_op_formula<BinaryOp::kAdd>(a, b);
    case BinaryOp::kSub:
      return binary_op_formula<BinaryOp::kSub>(a, b);
    case BinaryOp::kMul:
      return binary_op_formula<BinaryOp::kMul>(a, b);
    case BinaryOp::kDiv:
      return binary_op_formula<BinaryOp::kDiv>(a, b);
    case BinaryOp::kMax:
      return binary_op_formula<BinaryOp::kMax>(a, b);
    case BinaryOp::kMin:
      return binary_op_formula<BinaryOp::kMin>(a, b);
    case BinaryOp::kPow:
      return binary_op_formula<BinaryOp::kPow>(a, b);
    case BinaryOp::kRSub:
      return binary_op_formula<BinaryOp::kRSub>(a, b);
    case BinaryOp::kRDiv:
      return binary_op_formula<BinaryOp::kRDiv>(a, b);
    case BinaryOp::kRPow:
      return binary_op_formula<BinaryOp::kRPow>(a, b);
    case BinaryOp::kAtan2:
      return binary_op_formula<BinaryOp::kAtan2>(a, b);
    case BinaryOp::kRAtan2:
      return binary_op_formula<BinaryOp::kRAtan2>(a, b);
  }
  return a;
}

namespace {

// The lower-rank input |t| reshaped to rank |R| against |other|.
Tensor AlignTo(const Tensor& t, const Tensor& other, int R) {
  // A vector of 3 against a matrix with w 4 and h 3 becomes (1, 3), one value per row; a vector of
  // 4 becomes (4, 1), one row repeated. The per-row or per-channel reading is tested first and so
  // wins when both fit.
  if (t.dims == 1) {
    if (R == 2)
      return t.w == other.h ? t.reshape_2d(1, t.w, nullptr)
                            : t.reshape_2d(t.w, 1, nullptr);
    if (R == 3)
      return t.w == other.c ? t.reshape_3d(1, 1, t.w, nullptr)
                            : t.reshape_3d(t.w, 1, 1, nullptr);
    return t.w == other.c ? t.reshape_4d(1, 1, 1, t.w, nullptr)
                          : t.reshape_4d(t.w, 1, 1, 1, nullptr);
  }
  if (t.dims == 2)
    return R == 3 ? t.reshape_3d(1, t.w, t.h, nullptr)
                  : t.reshape_4d(1, 1, t.w, t.h, nullptr);
  // Only rank 3 against rank 4 is left here: h moves to d and w to h, while the channels stay in
  // place.
  return t.reshape_4d(1, t.w, t.h, t.c, nullptr);
}

bool Broadcastable(int a, int b) {
  return a == b || a == 1 || b == 1;
}

}  // namespace

bool binary_op_align(const Tensor& a,
                     const Tensor& b,
                     Tensor* a_aligned,
                     Tensor* b_aligned) {
  const int R = std::max(a.dims, b.dims);
  *a_aligned = a.dims < R ? AlignTo(a, b, R) : a;
  *b_aligned = b.dims < R ? AlignTo(b, a, R) : b;
  return !a_aligned->empty() && !b_aligned->empty();
}

int BinaryOp::forward(const std::vector<Tensor>& bottom_blobs,
                      std::vector<Tensor>& top_blobs,
                      const Option& opt) const {
  if (bottom_blobs.size() < 2 || top_blobs.empty())
    return -1;
  Tensor A, B;
  if (!binary_op_align(bottom_blobs[0], bottom_blobs[1], &A, &B))
    return -100;
  // Extents that are neither equal nor 1 would read past a row.
  if (!Broadcastable(A.w, B.w) || !Broadcastable(A.h, B.h) ||
      !Broadcastable(A.d, B.d) || !Broadcastable(A.c, B.c))
    return -1;
  const int R = A.dims;
  // After the check above, two extents are equal or one of them is 1, so the larger one is the
  // output extent.
  const int w = std::max(A.w, B.w), h = std::max(A.h, B.h);
  const int d = std::max(A.d, B.d), c = std::max(A.c, B.c);
  Tensor& out = top_blobs[0];
  out.create_nd_packed(R, w, h, d, c, 4u, 1, opt.blob_allocator);
  if (out.empty())
    return -100;
  if (operation_code < kAdd || operation_code > kRAtan2)
    return 0;
  const RowFn row_fn = Codes::row[operation_code];
  // Where each operand covers the output's whole channel or holds one value
  // per channel, a channel is one run.
  auto whole = [&](const Tensor& t) {
    return t.w == w && t.h == h && t.d == d;
  };
  auto single = [](const Tensor& t) { return t.w == 1 && t.h == 1 && t.d == 1; };
  // Handing over a whole channel at once avoids a call per row. With w 4, h 3 and d 1, n is 12.
  // The index min(q, c - 1) stays at 0 for an operand with a single channel, which repeats it.
  if ((whole(A) || single(A)) && (whole(B) || single(B))) {
    const size_t n = static_cast<size_t>(w) * h * d;
    for (int q = 0; q < c; q++)
      row_fn(A.channel_ptr<const float>(std::min(q, A.c - 1)), !single(A),
             B.channel_ptr<const float>(std::min(q, B.c - 1)), !single(B),
             out.channel_ptr<float>(q), n);
    return 0;
  }
  // This loop serves mixed shapes, such as (4, 3) against (1, 3), where one operand changes per
  // row but is neither whole nor single.
  const bool a_runs = A.w > 1, b_runs = B.w > 1;
  for (int q = 0; q < c; q++) {
    for (int z = 0; z < d; z++) {
      for (int y = 0; y < h; y++) {
        auto row = [&](const Tensor& t) {
          // An extent of 1 pins its index to 0, and a full extent leaves it unchanged. The offset
          // uses the operand's own w and h, not the output's, because its rows are packed by its
          // own shape.
          const int tq = std::min(q, t.c - 1), tz = std::min(z, t.d - 1);
          const int ty = std::min(y, t.h - 1);
          return t.channel_ptr<const float>(tq) +
                 (static_cast<size_t>(tz) * t.h + ty) * t.w;
        };
        const float* pa = row(A);
        const float* pb = row(B);
        float* po =
            out.channel_ptr<float>(q) + (static_cast<size_t>(z) * h + y) * w;
        row_fn(pa, a_runs, pb, b_runs, po, w);
      }
    }
  }
  return 0;
}

int BinaryOp::forward_inplace(Tensor& t, const Option&) const {
  if (operation_code < kAdd || operation_code > kRAtan2)
    return 0;
  // The count leaves out the padding that may follow a channel, so each channel is entered through
  // channel_ptr and the padding is not touched.
  const size_t n = static_cast<size_t>(t.w) * t.h * t.d;
  const SpanFn span_fn = Codes::span[operation_code];
  for (int q = 0; q < t.c; q++)
    span_fn(t.channel_ptr<float>(q), n, scalar_operand);
  return 0;
}

}  // namespace qvex
