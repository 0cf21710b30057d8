/*
 * Resizes images along the width first and then the height. The one-blob forward works out the
 * target size and passes it, as the w and h of a tensor without data, to the two-blob forward,
 * which does the work in one branch per rank. Bilinear and bicubic modes first build a table of
 * offsets and weights per axis, shared by all channels; each channel then keeps a few
 * width-resized rows and blends them into output rows. Edges are settled in the tables, so the row
 * loops need only treat samples outside the axis as zero.
 */
#include "qvex/layer/interp.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <utility>

#include "qvex/tensor_helpers.h"

namespace qvex {
namespace {

// Cubic convolution weight, with coefficient -0.75, of a sample at distance t in 0..1. It is 1 at
// t = 0 and 0 at t = 1 (1.25 - 2.25 + 1), so an output that falls exactly on a sample reproduces
// it.
float CubicInner(float t) {
  const float t2 = t * t;
  const float t3 = t2 * t;
  return (1.25f * t3 - 2.25f * t2) + 1.f;
}

// Sample |i| of a row of |n|; outside the row it contributes nothing.
inline float At(const float* row, int n, int i) {
  return i >= 0 && i < n ? row[i] : 0.f;
}

void ResizeRowLinear(const float* in, int w, float* out, int outw,
                     const int* xofs, const float* alpha) {
  for (int x = 0; x < outw; x++) {
    const int s = xofs[x];
    const float a0 = alpha[2 * x], a1 = alpha[2 * x + 1];
    // On a one-sample row the offset is -1 with weights 0 and 1, so in[s] would lie before the
    // row. At supplies 0 there and the result is the only sample.
    if (s >= 0 && s + 1 < w)
      out[x] = in[s] * a0 + in[s + 1] * a1;
    else
      out[x] = At(in, w, s) * a0 + At(in, w, s + 1) * a1;
  }
}

void ResizeRowCubic(const float* in, int w, float* out, int outw,
                    const int* xofs, const float* alpha) {
  for (int x = 0; x < outw; x++) {
    const int s = xofs[x];
    const float* a = alpha + 4 * x;
    // Rows of two or three samples can have taps outside the row and take the other branch. Both
    // branches add in the same order, because float addition depends on grouping and the results
    // should not vary with the branch.
    if (s >= 1 && s + 2 < w)
      out[x] = ((in[s - 1] * a[0] + in[s] * a[1]) + in[s + 1] * a[2]) +
               in[s + 2] * a[3];
    else
      out[x] = ((At(in, w, s - 1) * a[0] + At(in, w, s) * a[1]) +
                At(in, w, s + 1) * a[2]) +
               At(in, w, s + 2) * a[3];
  }
}

// Row |sy| of a plane of |h| rows, width-interpolated into |dst|; a row
// outside the plane is all zeros.
template <typename RowFn>
void FillRow(RowFn fn, const float* plane, int w, int h, int sy, float* dst,
             int outw) {
  if (sy < 0 || sy >= h) {
    memset(dst, 0, static_cast<size_t>(outw) * sizeof(float));
    return;
  }
  // Rows outside the plane have returned above and are not counted.
  internal::horizontal_pass_count()++;
  fn(plane + static_cast<size_t>(sy) * w, dst);
}

// One allocation holds int offsets followed by float weights, each 4 bytes wide. The destructor
// frees it on every return path, and copying is disabled because two owners would free it twice.
// Users must test data for null after construction.
struct WeightBlock {
  explicit WeightBlock(size_t entries) : data(malloc(entries * 4)) {}
  ~WeightBlock() { free(data); }
  WeightBlock(const WeightBlock&) = delete;
  WeightBlock& operator=(const WeightBlock&) = delete;
  void* data;
};

}  // namespace

namespace internal {

uint64_t& horizontal_pass_count() {
  thread_local uint64_t count = 0;
  return count;
}

void SourceCoordinate(int in, int out, int i, int align_corners, int* s,
                      float* t) {
  double coord;
  if (align_corners) {
    // One output sample has no span to map onto: it takes the first input.
    const double scale = out > 1 ? static_cast<double>(in - 1) / (out - 1) : 0.0;
    coord = scale * i;
  } else {
    // Pixel centres are aligned: going from 4 to 8 samples, output 0 maps to 0.5 * 0.5 - 0.5 =
    // -0.25, giving s = -1 and t = 0.75. Callers must therefore expect an offset before the first
    // sample.
    const double scale = static_cast<double>(in) / out;
    coord = scale * (i + 0.5) - 0.5;
  }
  // Narrowing comes before the floor, so s and t derive from the same number. A coordinate a hair
  // below 3 becomes 3.0f and gives s = 3 and t = 0, not s = 2 with a fraction of about 1.
  const float f = static_cast<float>(coord);
  const int fl = static_cast<int>(floorf(f));
  *s = fl;
  *t = f - static_cast<float>(fl);
}

}  // namespace internal

void build_linear_weights(int in, int out, int* offsets, float* weights,
                          int align_corners) {
  for (int i = 0; i < out; i++) {
    int s;
    float t;
    internal::SourceCoordinate(in, out, i, align_corners, &s, &t);
    // Left of the first sample's centre, that sample is used alone.
    if (s < 0) {
      s = 0;
      t = 0.f;
    }
    // The pair must end at the last sample, so the offset steps back and all weight goes to the
    // second tap. Going from 4 to 8, output 7 maps to 3.25 and becomes s = 2, t = 1, which is
    // sample 3. This is not an else branch: a one-sample axis passes through here as well and ends
    // with s = -1, t = 1.
    if (s >= in - 1) {
      s = in - 2;
      t = 1.f;
    }
    offsets[i] = s;
    weights[2 * i] = 1.f - t;
    weights[2 * i + 1] = t;
  }
}

void build_cubic_weights(int in, int out, int* offsets, float* weights,
                         int align_corners) {
  for (int i = 0; i < out; i++) {
    int s;
    float t;
    internal::SourceCoordinate(in, out, i, align_corners, &s, &t);
    float* w = weights + 4 * i;
    if (in == 1) {
      // Replicate the only sample (offset 1 weighs samples 0 ... 3).
      offsets[i] = 1;
      w[0] = 1.f, w[1] = 0.f, w[2] = 0.f, w[3] = 0.f;
      continue;
    }
    // The outer left tap lies at distance t + 1, where the outer piece of the cubic kernel
    // applies.
    const float x = t + 1.f;
    const float x2 = x * x;
    const float x3 = x2 * x;
    float w0 = ((3.75f * x2 + (-0.75f) * x3) + (-6.f) * x) + 3.f;
    float w1 = CubicInner(t);
    float w2 = CubicInner(1.f - t);
    // Taking the last weight as the remainder makes the four sum to 1 up to rounding, so a
    // constant row stays constant.
    float w3 = ((1.f - w0) - w1) - w2;
    // Taps before the axis repeat sample 0, so their weights are added to it and the offset moves
    // to 1, whose taps are samples 0 to 3. With s = -1, three taps fall on sample 0 and the fourth
    // on sample 1; with s = 0, only the first tap is folded.
    if (s < 0) {
      s = 1;
      const float f3 = w3;
      w0 = 1.f - f3, w1 = f3, w2 = 0.f, w3 = 0.f;
    } else if (s == 0) {
      s = 1;
      const float f0 = w0 + w1, f1 = w2, f2 = w3;
      w0 = f0, w1 = f1, w2 = f2, w3 = 0.f;
    }
    // The right edge is folded the same way onto taps in-4 to in-1. This must follow the left fold
    // and work on its result, since a short axis needs both: with in = 3, s = 0 first becomes 1,
    // which equals in - 2, and then 0, where tap -1 has weight 0 and the other three are samples 0
    // to 2.
    if (s == in - 2) {
      s = in - 3;
      const float f1 = w0, f2 = w1, f3 = w2 + w3;
      w0 = 0.f, w1 = f1, w2 = f2, w3 = f3;
    } else if (s >= in - 1) {
      s = in - 3;
      const float f2 = w0, f3 = 1.f - w0;
      w0 = 0.f, w1 = 0.f, w2 = f2, w3 = f3;
    }
    offsets[i] = s;
    w[0] = w0, w[1] = w1, w[2] = w2, w[3] = w3;
  }
}

// The initial resize_type of 0 is one that load_param refuses, so a mode must be given before the
// layer can load.
Interp::Interp()
    : resize_type(0),
      height_scale(1.f),
      width_scale(1.f),
      output_height(0),
      output_width(0),
      size_from_reference(0),
      align_corners(0) {
  one_blob_only = true;
  support_inplace = false;
}

int Interp::load_param(const ParamDict& pd) {
  resize_type = pd.get_int(0, 0);
  height_scale = pd.get_float(1, 1.f);
  width_scale = pd.get_float(2, 1.f);
  output_height = pd.get_int(3, 0);
  output_width = pd.get_int(4, 0);
  size_from_reference = pd.get_int(5, 0);
  align_corners = pd.get_int(6, 0);
  // 0 names no computation: a real resize would leave its output unwritten.
  if (resize_type < 1 || resize_type > 3) {
    qvex_log(2, "unsupported resize type %d", resize_type);
    return -1;
  }
  // The size then arrives as a second input, which the one-blob call could not pass.
  if (size_from_reference == 1)
    one_blob_only = false;
  return 0;
}

int Interp::forward(const Tensor& bottom_blob, Tensor& top_blob,
                    const Option& opt) const {
  int outw, outh;
  // An explicit size counts only when both extents are nonzero; otherwise both come from the
  // scales.
  if (output_width != 0 && output_height != 0) {
    outw = output_width;
    outh = output_height;
  } else {
    // The negated comparison refuses NaN as well as negative scales.
    if (!(width_scale >= 0.f) || !(height_scale >= 0.f))
      return -1;
    // A 1-D input counts as one pixel, so its scales are the output size itself.
    const float w = bottom_blob.dims == 1 ? 1.f : static_cast<float>(bottom_blob.w);
    const float h = bottom_blob.dims == 1 ? 1.f : static_cast<float>(bottom_blob.h);
    const float fw = width_scale * w, fh = height_scale * h;
    // Checked before the casts, because converting a float outside the int range is undefined. The
    // casts then truncate: a width of 5 at scale 0.5 gives 2.
    if (!(fw < 2147483648.f) || !(fh < 2147483648.f))
      return -100;
    outw = static_cast<int>(fw);
    outh = static_cast<int>(fh);
  }
  std::vector<Tensor> bottoms(2);
  bottoms[0] = bottom_blob;
  bottoms[1].w = outw;
  bottoms[1].h = outh;
  std::vector<Tensor> tops(1);
  const int ret = forward(bottoms, tops, opt);
  top_blob = tops[0];
  destroy_tensor_vector(bottoms);
  destroy_tensor_vector(tops);
  return ret;
}

int Interp::forward(const std::vector<Tensor>& bottom_blobs,
                    std::vector<Tensor>& top_blobs, const Option& opt) const {
  const Tensor& bottom = bottom_blobs[0];
  const Tensor& reference = bottom_blobs[1];
  Tensor& top = top_blobs[0];
  const int w = bottom.w, h = bottom.h, c = bottom.c, dims = bottom.dims;
  const size_t elemsize = bottom.elemsize;
  const int outw = reference.w, outh = reference.h;
  if (dims == 4)
    return -1;
  // Only negative sizes stop here; a zero extent is left to the checks for an empty top.
  if (outw < 0 || outh < 0)
    return -100;

  if (dims == 1) {
    // Each value becomes a channel of its own, filled by copying elemsize bytes, so no element
    // type is assumed.
    top.create_3d(outw, outh, w, elemsize, opt.blob_allocator);
    if (top.empty())
      return -100;
    const size_t plane = static_cast<size_t>(outw) * outh;
    for (int q = 0; q < w; q++) {
      const unsigned char* v = bottom.ptr<const unsigned char>() + q * elemsize;
      unsigned char* out = top.channel_ptr<unsigned char>(q);
      for (size_t i = 0; i < plane; i++)
        memcpy(out + i * elemsize, v, elemsize);
    }
    return 0;
  }

  if (dims == 2) {
    // Tested before the element format, so a tensor this code could not interpolate still passes
    // when its width is unchanged. The reference height plays no part for 2-D input.
    if (outw == w) {
      top = bottom;
      return 0;
    }
    if (elemsize != 4 || bottom.elempack != 1)
      return -1;
    top.create_2d(outw, h, elemsize, opt.blob_allocator);
    if (top.empty())
      return -100;
    if (resize_type == 1) {
      // Without output_width the step comes from the scale and not from the truncated size: width
      // 5 at scale 0.5 gives outw = 2 and a ratio of 2, not 2.5.
      const float ratio = output_width ? static_cast<float>(w) / static_cast<float>(outw)
                                       : 1.f / width_scale;
      for (int y = 0; y < h; y++) {
        const float* in = bottom.ptr<const float>() + static_cast<size_t>(y) * w;
        float* out = top.ptr<float>() + static_cast<size_t>(y) * outw;
        for (int x = 0; x < outw; x++)
          out[x] = in[internal::NearestIndex(ratio, x, w)];
      }
      return 0;
    }
    const bool cubic = resize_type == 3;
    // Each output column needs one offset and two or four weights, hence 3 or 5 entries; the
    // weights start after the outw offsets.
    WeightBlock block(static_cast<size_t>(outw) * (cubic ? 5 : 3));
    if (!block.data)
      return -100;
    int* xofs = static_cast<int*>(block.data);
    float* alpha = static_cast<float*>(block.data) + outw;
    if (cubic)
      build_cubic_weights(w, outw, xofs, alpha, align_corners);
    else
      build_linear_weights(w, outw, xofs, alpha, align_corners);
    for (int y = 0; y < h; y++) {
      internal::horizontal_pass_count()++;
      const float* in = bottom.ptr<const float>() + static_cast<size_t>(y) * w;
      float* out = top.ptr<float>() + static_cast<size_t>(y) * outw;
      if (cubic)
        ResizeRowCubic(in, w, out, outw, xofs, alpha);
      else
        ResizeRowLinear(in, w, out, outw, xofs, alpha);
    }
    return 0;
  }

  if (outw == w && outh == h) {
    top = bottom;
    return 0;
  }
  if (elemsize != 4 || bottom.elempack != 1)
    return -1;
  top.create_3d(outw, outh, c, elemsize, opt.blob_allocator);
  if (top.empty())
    return -100;

  if (resize_type == 1) {
    const float rw = output_width ? static_cast<float>(w) / static_cast<float>(outw)
                                  : 1.f / width_scale;
    const float rh = output_height ? static_cast<float>(h) / static_cast<float>(outh)
                                   : 1.f / height_scale;
    for (int q = 0; q < c; q++) {
      const float* in = bottom.channel_ptr<const float>(q);
      float* out = top.channel_ptr<float>(q);
      for (int y = 0; y < outh; y++) {
        const float* row = in + static_cast<size_t>(internal::NearestIndex(rh, y, h)) * w;
        for (int x = 0; x < outw; x++)
          *out++ = row[internal::NearestIndex(rw, x, w)];
      }
    }
    return 0;
  }

  const bool cubic = resize_type == 3;
  const int taps = cubic ? 4 : 2;
  // The order is xofs, yofs, alpha, beta. For an 8x6 bicubic output that is 14 * 5 = 70 entries,
  // with yofs at 8, alpha at 14 and beta at 46.
  WeightBlock block(static_cast<size_t>(outw + outh) * (taps + 1));
  if (!block.data)
    return -100;
  int* xofs = static_cast<int*>(block.data);
  int* yofs = xofs + outw;
  float* alpha = reinterpret_cast<float*>(yofs + outh);
  float* beta = alpha + static_cast<size_t>(outw) * taps;
  if (cubic) {
    build_cubic_weights(w, outw, xofs, alpha, align_corners);
    build_cubic_weights(h, outh, yofs, beta, align_corners);
  } else {
    build_linear_weights(w, outw, xofs, alpha, align_corners);
    build_linear_weights(h, outh, yofs, beta, align_corners);
  }

  for (int q = 0; q < c; q++) {
    const float* plane = bottom.channel_ptr<const float>(q);
    float* out = top.channel_ptr<float>(q);
    // rows owns the buffers for one channel, while r holds the pointers that get reordered, so
    // moving a cached row copies no pixels.
    Tensor rows[4];
    float* r[4];
    for (int k = 0; k < taps; k++) {
      rows[k].create_1d(outw, 4u, nullptr);
      if (rows[k].empty())
        return -100;
      r[k] = rows[k].ptr<float>();
    }
    auto hresize = [&](const float* in, float* dst) {
      if (cubic)
        ResizeRowCubic(in, w, dst, outw, xofs, alpha);
      else
        ResizeRowLinear(in, w, dst, outw, xofs, alpha);
    };
    // First row each cached buffer stands for; buffers hold consecutive rows.
    bool cached = false;
    int prev = 0;
    for (int y = 0; y < outh; y++) {
      const int sy = yofs[y];
      const int first = cubic ? sy - 1 : sy;
      // On a channel's first output row prev means nothing yet, and a step of taps forces every
      // buffer to be filled.
      const int step = cached ? sy - prev : taps;
      if (step != 0) {
        // Moving down by fewer rows than taps keeps the overlap. With four taps and step 1, three
        // swaps shift rows 1 to 3 into places 0 to 2, and the oldest buffer ends up last, where it
        // is refilled. A step of 0 never gets here, and a negative or larger step refills them
        // all.
        const int keep = step > 0 && step < taps ? taps - step : 0;
        for (int k = 0; k < keep; k++)
          std::swap(r[k], r[k + step]);
        for (int k = keep; k < taps; k++)
          FillRow(hresize, plane, w, h, first + k, r[k], outw);
      }
      cached = true;
      prev = sy;
      // The vertical blend reads only the cached rows, so enlarging the height reuses horizontal
      // work instead of repeating it for each output row.
      const float* b = beta + static_cast<size_t>(y) * taps;
      float* dst = out + static_cast<size_t>(y) * outw;
      if (cubic) {
        for (int x = 0; x < outw; x++)
          dst[x] = ((r[0][x] * b[0] + r[1][x] * b[1]) + r[2][x] * b[2]) +
                   r[3][x] * b[3];
      } else {
        for (int x = 0; x < outw; x++)
          dst[x] = r[0][x] * b[0] + r[1][x] * b[1];
      }
    }
  }
  return 0;
}

}  // namespace qvex
