/*
 * Gives a tensor another shape with the same number of scalars. Loading the parameters settles how
 * many dimensions the target has; forward then turns the 0 and -1 extents into real ones for the
 * input at hand before it writes any output. From there a request shares the input's data, lets
 * the tensor reshape itself, or, for permute 1, goes through a transposed workspace tensor that is
 * reshaped and transposed back.
 */
#include "qvex/layer/reshape.h"

namespace qvex {
namespace {

// A zero divisor gives 0 instead of a crash, and resolve_shape then refuses the 0 as not positive.
long long Div(long long a, long long b) {
  return b == 0 ? 0 : a / b;
}

}  // namespace

Reshape::Reshape()
    : target_w(-233), target_h(-233), target_d(-233), target_c(-233), permute(0),
      target_dims(0) {
  one_blob_only = true;
  support_inplace = false;
}

int Reshape::load_param(const ParamDict& pd) {
  target_w = pd.get_int(0, -233);
  target_h = pd.get_int(1, -233);
  target_d = pd.get_int(11, -233);
  target_c = pd.get_int(2, -233);
  permute = pd.get_int(3, 0);
  // The first absent extent in the order w, h, c, d ends the count: w 6 and h 2 without c gives 2,
  // even when d is set.
  target_dims = target_w == -233   ? 0
                : target_h == -233 ? 1
                : target_c == -233 ? 2
                : target_d == -233 ? 3
                                   : 4;
  return 0;
}

bool Reshape::resolve_shape(const Tensor& bottom, int unpacked_outer,
                            long long total, int* outw, int* outh, int* outd,
                            int* outc) const {
  const int dims = bottom.dims;
  // 0 keeps the input's extent; on the packed axis, in scalars.
  long long rw = target_w == 0 ? (dims == 1 ? unpacked_outer : bottom.w) : target_w;
  long long rh = target_h == 0 ? (dims == 2 ? unpacked_outer : bottom.h) : target_h;
  long long rd = target_d == 0 ? bottom.d : target_d;
  long long rc = target_c == 0 ? (dims >= 3 ? unpacked_outer : bottom.c) : target_c;
  if (target_dims == 1) {
    if (rw == -1) rw = total;
    rh = rd = rc = 1;
  } else if (target_dims == 2) {
    // An inferred extent is a truncated quotient: total 10 with h 3 gives w 3, and the product 9
    // is refused below. Two inferred extents fail as well: total 12 gives w = 12 / -1 = -12, then
    // h = 12 / -12 = -1.
    if (rw == -1) rw = Div(total, rh);
    if (rh == -1) rh = Div(total, rw);
    rd = rc = 1;
  } else if (target_dims == 3) {
    rd = 1;
    if (rw == -1) rw = Div(Div(total, rc), rh);
    if (rh == -1) rh = Div(Div(total, rc), rw);
    if (rc == -1) rc = Div(Div(total, rh), rw);
  } else if (target_dims == 4) {
    if (rw == -1) rw = Div(Div(Div(total, rc), rd), rh);
    if (rh == -1) rh = Div(Div(Div(total, rc), rd), rw);
    if (rd == -1) rd = Div(Div(Div(total, rc), rh), rw);
    if (rc == -1) rc = Div(Div(Div(total, rd), rh), rw);
  } else {
    return false;
  }
  if (rw <= 0 || rh <= 0 || rd <= 0 || rc <= 0 || total <= 0)
    return false;
  // The product, step by step so that no step overflows.
  long long product = rw;
  // product stays between 1 and total, so the division is defined, and e > total / product means
  // that the next multiplication would pass total.
  for (long long e : {rh, rd, rc}) {
    if (e > total / product)
      return false;
    product *= e;
  }
  if (product != total)
    return false;
  *outw = static_cast<int>(rw);
  *outh = static_cast<int>(rh);
  *outd = static_cast<int>(rd);
  *outc = static_cast<int>(rc);
  return true;
}

int Reshape::forward(const Tensor& bottom_blob, Tensor& top_blob,
                     const Option& opt) const {
  if (target_dims == 0)
    return -100;
  const int dims = bottom_blob.dims;
  if (dims < 1 || dims > 4)
    return 0;
  // The cast on the first factor makes the whole chain of multiplications run in 64 bits.
  const long long total = static_cast<long long>(bottom_blob.w) * bottom_blob.h *
                          bottom_blob.d * bottom_blob.c;
  const int outer = dims == 1 ? bottom_blob.w : dims == 2 ? bottom_blob.h : bottom_blob.c;
  int outw, outh, outd, outc;
  if (!resolve_shape(bottom_blob, outer, total, &outw, &outh, &outd, &outc))
    return -100;
  if (target_dims == 1 && dims == 1 && bottom_blob.w == outw) {
    top_blob = bottom_blob;
    return 0;
  }
  // Comparing heights is enough: resolve_shape has matched the scalar counts, so the widths agree
  // too.
  if (target_dims == 2 && dims == 2 && bottom_blob.h == outh) {
    top_blob = bottom_blob;
    return 0;
  }
  // With the channel count unchanged, each channel keeps its own scalars and only their split into
  // rows and depth changes, so new extents on the shared data suffice. This holds for permute 1
  // too, as the channel index runs fastest before and after.
  if ((target_dims == 3 && dims == 3 && bottom_blob.c == outc) ||
      (target_dims == 4 && dims == 4 && bottom_blob.c == outc)) {
    top_blob = bottom_blob;
    top_blob.w = outw;
    top_blob.h = outh;
    if (target_dims == 4)
      top_blob.d = outd;
    return 0;
  }
  Allocator* blob = opt.blob_allocator;
  if (permute != 1) {
    if (target_dims == 1)
      top_blob = bottom_blob.reshape_1d(outw, blob);
    else if (target_dims == 2)
      top_blob = bottom_blob.reshape_2d(outw, outh, blob);
    else if (target_dims == 3)
      top_blob = bottom_blob.reshape_3d(outw, outh, outc, blob);
    else
      top_blob = bottom_blob.reshape_4d(outw, outh, outd, outc, blob);
    return top_blob.empty() ? -100 : 0;
  }

  // Channel-last: transpose the input so the channel index runs fastest,
  // reshape that, and transpose back.
  if (bottom_blob.elemsize != 4 || bottom_blob.elempack != 1)
    return -1;
  Allocator* work = opt.workspace_allocator;
  Tensor t;
  const int iw = bottom_blob.w, ih = bottom_blob.h, id = bottom_blob.d,
            ic = bottom_blob.c;
  if (dims == 1) {
    t = bottom_blob;
  } else if (dims == 2) {
    // Rows a b c and d e f become rows a d, b e and c f.
    t.create_2d(ih, iw, 4u, work);
    if (t.empty())
      return -100;
    for (int y = 0; y < ih; y++)
      for (int x = 0; x < iw; x++)
        t.ptr<float>()[x * ih + y] = bottom_blob.ptr<const float>()[y * iw + x];
  } else if (dims == 3) {
    t.create_3d(ic, iw, ih, 4u, work);
    if (t.empty())
      return -100;
    for (int k = 0; k < ic; k++)
      for (int y = 0; y < ih; y++)
        for (int x = 0; x < iw; x++)
          t.channel_ptr<float>(y)[x * ic + k] =
              bottom_blob.channel_ptr<const float>(k)[y * iw + x];
  } else {
    // Input channel k becomes the column, column x the row, row y the depth and depth z the
    // channel.
    t.create_4d(ic, iw, ih, id, 4u, work);
    if (t.empty())
      return -100;
    for (int k = 0; k < ic; k++)
      for (int z = 0; z < id; z++)
        for (int y = 0; y < ih; y++)
          for (int x = 0; x < iw; x++)
            t.channel_ptr<float>(z)[(static_cast<size_t>(y) * iw + x) * ic + k] =
                bottom_blob.channel_ptr<const float>(k)[(static_cast<size_t>(z) * ih + y) * iw + x];
  }
  // A 1-D result has no channel axis to move back, so the reshaped transpose is already the output
  // and takes the blob allocator.
  if (target_dims == 1) {
    top_blob = t.reshape_1d(outw, blob);
    return top_blob.empty() ? -100 : 0;
  }
  Tensor r;
  // The extents are given in transposed order, outermost axis first. Going on from a d, b e, c f
  // to w 2, h 3, r holds rows a d b and e c f, and top_blob ends up with rows a e, d c and b f.
  if (target_dims == 2)
    r = t.reshape_2d(outh, outw, work);
  else if (target_dims == 3)
    r = t.reshape_3d(outc, outw, outh, work);
  else
    r = t.reshape_4d(outc, outw, outh, outd, work);
  if (r.empty())
    return -100;
  if (target_dims == 2) {
    top_blob.create_2d(outw, outh, 4u, blob);
    if (top_blob.empty())
      return -100;
    for (int y = 0; y < outh; y++)
      for (int x = 0; x < outw; x++)
        top_blob.ptr<float>()[y * outw + x] = r.ptr<const float>()[x * outh + y];
    return 0;
  }
  if (target_dims == 3)
    top_blob.create_3d(outw, outh, outc, 4u, blob);
  else
    top_blob.create_4d(outw, outh, outd, outc, 4u, blob);
  if (top_blob.empty())
    return -100;
  for (int i = 0; i < outc; i++)
    for (int j = 0; j < outd; j++)
      for (int k = 0; k < outh; k++)
        for (int l = 0; l < outw; l++) {
          // R(channel j, depth k, row l, column i) for 4-D; R(channel k,
          // row l, column i) for 3-D (depth 1).
          const float v =
              target_dims == 3 ? r.channel_ptr<const float>(k)[static_cast<size_t>(l) * outc + i]
                        : r.channel_ptr<const float>(j)[(static_cast<size_t>(k) * outw + l) * outc + i];
          top_blob.channel_ptr<float>(i)[(static_cast<size_t>(j) * outh + k) * outw + l] = v;
        }
  return 0;
}

}  // namespace qvex
