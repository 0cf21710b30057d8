/*
 * Supplies the custom layers that the voice graphs need and registers them with a net under
 * several type names. Flip reverses whole dimensions, the two position layers copy a diagonal band
 * between relative and absolute columns, and the transform layer runs each value through an
 * inverse spline. RegisterVoiceModelLayers ties type names to creator functions, so it has to run
 * before a graph that uses them is loaded. Each forward checks its input, allocates its output and
 * then fills it, with -1 for bad input and -100 for a failed allocation.
 */
#include "sdk/voxcore/tts/offline/internal/inference/voice_model_layers.h"

#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>

namespace voxcore {
namespace offline {

namespace {

// The attention's relative window: 2 * 4 + 1 relative columns.
constexpr int kWindow = 4;
constexpr int kRelativeColumns = 2 * kWindow + 1;

// The spline: 10 bins over [-5, 5] on both axes.
constexpr int kBins = 10;
// 3 * 10 - 1 = 29: ten widths, ten heights and one derivative for each of the nine inner knots.
// The two outer derivatives are constant and take no parameter.
constexpr int kSplineParams = 3 * kBins - 1;
constexpr float kTailBound = 5.0f;
constexpr float kMinBinWidth = 0.001f;
// What the minimum widths leave to the softmax: 1 - 10 * 0.001.
constexpr float kBinShare = 0.99f;
constexpr float kMinDerivative = 0.001f;
// 1 / sqrt(192): the flow's hidden width scales the raw widths and heights.
constexpr float kParamScale = 0.07216878f;
// ln(e^0.999 - 1): the boundary derivatives come out as 1.
constexpr float kBoundaryDerivative = 0.53974247f;

// Counts an extent of zero as one, so loops over a dimension the tensor does not use still run
// once.
int Extent(int v) {
  return v > 0 ? v : 1;
}

// Byte address of row y in depth slice z of channel q. The channel's start comes from channel_ptr
// because channels may be padded apart, while rows inside a channel are taken as contiguous. With
// w 4, h 3 and 4-byte elements, z 1 and y 2 lie (3 + 2) * 16 = 80 bytes into the channel.
unsigned char* RowPtr(const qvex::Tensor& t, int q, int z, int y) {
  const size_t row_bytes = static_cast<size_t>(t.w) * t.elemsize;
  return static_cast<unsigned char*>(t.channel_ptr<unsigned char>(q)) +
         (static_cast<size_t>(z) * Extent(t.h) + y) * row_bytes;
}

// Creates a float output of the position layers' shape: (c, h, w) for a
// 3-D input, (h, w) otherwise.
void CreatePositionOutput(const qvex::Tensor& in, int w, qvex::Tensor& out,
                          const qvex::Option& opt) {
  if (in.dims == 3)
    out.create_3d(w, in.h, in.c, 4u, opt.blob_allocator);
  else
    out.create_2d(w, in.h, 4u, opt.blob_allocator);
  // The position layers copy only the columns inside the window, so the rest must be zero
  // beforehand. All-zero bytes read as 0.0f.
  if (!out.empty())
    memset(out.data, 0, out.total() * out.elemsize);
}

float Softplus(float t) {
  // ln(1 + e^t) in two forms, chosen so that expf never gets a positive argument and cannot
  // overflow. For t = 100 the result is 100, where the plain form would give infinity.
  return t > 0.0f ? t + logf(1.0f + expf(-t)) : logf(1.0f + expf(t));
}

// Softmax of |u| scaled into bin sizes, then the knots from -5 to 5.
void Knots(const float* u, float* knots) {
  // Subtracting the largest value does not change the softmax, but it keeps each exponent at or
  // below zero. For finite input the sum then lies between 1 and 10, so the division is well
  // defined.
  float largest = u[0];
  for (int j = 1; j < kBins; j++)
    largest = std::max(largest, u[j]);
  float e[kBins];
  float sum = 0.0f;
  for (int j = 0; j < kBins; j++) {
    e[j] = expf(u[j] - largest);
    sum += e[j];
  }
  knots[0] = -kTailBound;
  float partial = 0.0f;
  for (int j = 0; j < kBins - 1; j++) {
    // Each bin gets 0.001 of the range plus its share of 0.99. Equal inputs give 0.099 + 0.001 =
    // 0.1, which is 1 unit on the axis, so the knots fall on -5, -4, and so on to 5.
    partial += fmaf(kBinShare, e[j] / sum, kMinBinWidth);
    knots[j + 1] = 2.0f * kTailBound * partial - kTailBound;
  }
  // Set directly, not summed, so rounding in the partial sums cannot move the end of the range.
  knots[kBins] = kTailBound;
}

template <typename T>
qvex::Layer* Create(void*) {
  return new T;
}

}  // namespace

// Finds the bin whose height range holds x, solves that bin's equation for the position t between
// 0 and 1, and maps t onto the width axis. Here x is an output of the forward spline and the
// result is its input. The caller must keep x within [-5, 5]; the tails are not handled here.
float InverseRationalQuadraticSpline(float x, const float* p) {
  float u[kBins];
  float v[kBins];
  for (int j = 0; j < kBins; j++) {
    // Only widths and heights are scaled. The derivative parameters go into Softplus as they are.
    u[j] = p[j] * kParamScale;
    v[j] = p[kBins + j] * kParamScale;
  }
  float xs[kBins + 1];
  float ys[kBins + 1];
  Knots(u, xs);
  Knots(v, ys);
  float d[kBins + 1];
  // Softplus gives 0.999 here and the minimum adds 0.001. The slope of 1 at both ends matches the
  // unchanged values outside the range, so the curve joins them without a kink.
  d[0] = Softplus(kBoundaryDerivative) + kMinDerivative;
  // For j from 1 to 9 this reads p[20] to p[28], the parameters after the widths and heights.
  for (int j = 1; j < kBins; j++)
    d[j] = Softplus(p[2 * kBins - 1 + j]) + kMinDerivative;
  d[kBins] = d[0];

  // upper_bound counts the knots at or below x, and the minimum bin size keeps the knots in rising
  // order for the search. x = 5 counts 11, is capped at 10 and uses bin 9; x = -5 counts 1 and
  // uses bin 0. A value on an inner knot belongs to the bin above it.
  const int q = std::min(
      static_cast<int>(std::upper_bound(ys, ys + kBins + 1, x) - ys), kBins);
  const int k = q < 2 ? 0 : q - 1;
  const float x_c = xs[k];
  const float width = xs[k + 1] - xs[k];
  const float y_c = ys[k];
  const float height = ys[k + 1] - ys[k];
  const float delta = height / width;
  const float e = x - y_c;
  // Setting the bin's forward formula equal to x and clearing the denominator gives a * t^2 + b *
  // t + c = 0, with the coefficients below.
  const float s = d[k] + d[k + 1] - 2.0f * delta;
  const float a = e * s + height * (delta - d[k]);
  const float b = height * d[k] - e * s;
  const float c = -delta * e;
  // Rounding can push the discriminant just below zero, where sqrtf would return NaN.
  const float disc = std::max(b * b - 4.0f * a * c, 0.0f);
  // This form of the root never divides by a, which is 0 in a straight bin. With height, width and
  // slopes all 1 and e = 0.5, b is 1 and c is -0.5, so t = -1 / -2 = 0.5.
  return (2.0f * c / (-b - sqrtf(disc))) * width + x_c;
}

bool RegisterVoiceModelLayers(qvex::Net* net) {
  if (net == nullptr)
    return false;
  net->register_custom_layer("Flip", &Create<Flip>, nullptr, nullptr);
  net->register_custom_layer("RelativePositionEmbedding",
                             &Create<RelativePositionEmbedding>, nullptr,
                             nullptr);
  // The k names turn relative columns into absolute ones and the v names do the reverse, so their
  // creators must not be swapped.
  net->register_custom_layer("relative_embeddings_k_module",
                             &Create<RelativePositionEmbedding>, nullptr,
                             nullptr);
  net->register_custom_layer("relative_embeddings_v_module",
                             &Create<RelativeEmbeddingsV>, nullptr, nullptr);
  net->register_custom_layer(
      "piper.train.vits.attentions.relative_embeddings_k_module",
      &Create<RelativePositionEmbedding>, nullptr, nullptr);
  net->register_custom_layer(
      "piper.train.vits.attentions.relative_embeddings_v_module",
      &Create<RelativeEmbeddingsV>, nullptr, nullptr);
  net->register_custom_layer("PiecewiseRationalQuadraticTransform",
                             &Create<PiecewiseRationalQuadraticTransform>,
                             nullptr, nullptr);
  net->register_custom_layer("piecewise_rational_quadratic_transform_module",
                             &Create<PiecewiseRationalQuadraticTransform>,
                             nullptr, nullptr);
  net->register_custom_layer(
      "piper.train.vits.modules.piecewise_rational_quadratic_transform_module",
      &Create<PiecewiseRationalQuadraticTransform>, nullptr, nullptr);
  return true;
}

Flip::Flip() {
  one_blob_only = true;
}

Flip::~Flip() = default;

int Flip::load_param(const qvex::ParamDict& pd) {
  axes_ = pd.get_array(0, qvex::Tensor());
  // Only the number of axes can be checked here. Their range depends on the input's dimensions, so
  // forward checks it.
  if (!axes_.empty() && axes_.w > 4)
    return -1;
  return 0;
}

int Flip::forward(const qvex::Tensor& bottom, qvex::Tensor& top,
                  const qvex::Option& opt) const {
  if (axes_.empty()) {
    // The output shares the input's storage, so nothing is allocated or copied.
    top = bottom;
    return 0;
  }
  const int dims = bottom.dims;
  if (dims < 1 || dims > 4)
    return -1;
  // Flags in (c, d, h, w) order; the axes name the trailing |dims| of them.
  bool flip[4] = {false, false, false, false};
  const int* axes = axes_.ptr<const int>();
  for (int i = 0; i < axes_.w; i++) {
    int a = axes[i];
    // On a 3-D tensor -1 becomes 2, the w axis, while -4 becomes -1 and is refused.
    if (a < 0)
      a += dims;
    if (a < 0 || a >= dims)
      return -1;
    // 3-D tensors have no depth: (c, h, w) maps to slots 0, 2, 3.
    const int slot = dims == 3 ? (a == 0 ? 0 : a + 1) : a + (4 - dims);
    // Setting a flag twice changes nothing, so [-1, 2] on a 3-D tensor reverses w once. In 2-D,
    // axis 0 sets slot 2 (h) and axis 1 sets slot 3 (w).
    flip[slot] = true;
  }

  top.create_nd_packed(dims, bottom.w, bottom.h, bottom.d, bottom.c,
                       bottom.elemsize, bottom.elempack, opt.blob_allocator);
  if (top.empty())
    return -100;

  const int channels = dims >= 3 ? Extent(bottom.c) : 1;
  const int depth = dims == 4 ? Extent(bottom.d) : 1;
  const int rows = dims >= 2 ? Extent(bottom.h) : 1;
  const int w = bottom.w;
  const size_t es = bottom.elemsize;
  for (int q = 0; q < channels; q++) {
    // The loops run over output positions and mirror the source index: with 3 channels, output
    // channel 0 reads channel 2.
    const int sq = flip[0] ? channels - 1 - q : q;
    for (int z = 0; z < depth; z++) {
      const int sz = flip[1] ? depth - 1 - z : z;
      for (int y = 0; y < rows; y++) {
        const int sy = flip[2] ? rows - 1 - y : y;
        const unsigned char* src = RowPtr(bottom, sq, sz, sy);
        unsigned char* dst = RowPtr(top, q, z, y);
        // Without a flip along w the order inside a row stays the same, so the row is copied
        // whole.
        if (!flip[3]) {
          memcpy(dst, src, static_cast<size_t>(w) * es);
          continue;
        }
        for (int x = 0; x < w; x++)
          memcpy(dst + static_cast<size_t>(x) * es,
                 src + static_cast<size_t>(w - 1 - x) * es, es);
      }
    }
  }
  return 0;
}

RelativePositionEmbedding::RelativePositionEmbedding() {
  one_blob_only = true;
}

RelativePositionEmbedding::~RelativePositionEmbedding() = default;

int RelativePositionEmbedding::forward(const qvex::Tensor& bottom,
                                       qvex::Tensor& top,
                                       const qvex::Option& opt) const {
  if (bottom.empty() || bottom.dims < 2 || bottom.dims > 3 ||
      bottom.elemsize != 4u || bottom.elempack != 1)
    return -1;
  const int h = bottom.h;
  const int relative = bottom.w;
  CreatePositionOutput(bottom, h, top, opt);
  if (top.empty())
    return -100;
  const int channels = bottom.dims == 3 ? bottom.c : 1;
  for (int q = 0; q < channels; q++) {
    const float* in = bottom.channel_ptr<const float>(q);
    float* out = top.channel_ptr<float>(q);
    for (int m = 0; m < h; m++) {
      // Columns r with 0 <= m - kWindow + r < h.
      const int first = std::max(0, kWindow - m);
      // With h = 6 and 9 columns, row 0 copies relative columns 4 to 8 to absolute 0 to 4, and row
      // 5 copies 0 to 4 to absolute 1 to 5.
      const int last = std::min(relative, h - m + kWindow);
      // An input with few columns can leave a row without any overlap. The negative difference
      // would otherwise become a huge size_t in memcpy.
      if (first >= last)
        continue;
      memcpy(out + static_cast<size_t>(m) * h + (m - kWindow + first),
             in + static_cast<size_t>(m) * relative + first,
             static_cast<size_t>(last - first) * sizeof(float));
    }
  }
  return 0;
}

RelativeEmbeddingsV::RelativeEmbeddingsV() {
  one_blob_only = true;
}

RelativeEmbeddingsV::~RelativeEmbeddingsV() = default;

int RelativeEmbeddingsV::forward(const qvex::Tensor& bottom,
                                 qvex::Tensor& top,
                                 const qvex::Option& opt) const {
  if (bottom.empty() || bottom.dims < 2 || bottom.dims > 3 ||
      bottom.elemsize != 4u || bottom.elempack != 1)
    return -1;
  const int h = bottom.h;
  const int columns = bottom.w;
  CreatePositionOutput(bottom, kRelativeColumns, top, opt);
  if (top.empty())
    return -100;
  const int channels = bottom.dims == 3 ? bottom.c : 1;
  for (int q = 0; q < channels; q++) {
    const float* in = bottom.channel_ptr<const float>(q);
    float* out = top.channel_ptr<float>(q);
    for (int k = 0; k < h; k++) {
      // Never past the input's own columns, whatever its width.
      const int first = std::max(0, k - kWindow);
      // With h = 3, row 0 copies columns 0 to 2 to relative columns 4 to 6, and row 2 copies them
      // to 2 to 4.
      const int last = std::min({h, k + kWindow + 1, columns});
      if (first >= last)
        continue;
      memcpy(out + static_cast<size_t>(k) * kRelativeColumns +
                 (first - k + kWindow),
             in + static_cast<size_t>(k) * columns + first,
             static_cast<size_t>(last - first) * sizeof(float));
    }
  }
  return 0;
}

PiecewiseRationalQuadraticTransform::PiecewiseRationalQuadraticTransform() {
  // This layer takes two input tensors, so it implements the vector form of forward.
  one_blob_only = false;
}

PiecewiseRationalQuadraticTransform::~PiecewiseRationalQuadraticTransform() =
    default;

int PiecewiseRationalQuadraticTransform::forward(
    const std::vector<qvex::Tensor>& bottom_blobs,
    std::vector<qvex::Tensor>& top_blobs,
    const qvex::Option& /*opt*/) const {
  if (bottom_blobs.size() < 2 || top_blobs.empty())
    return -1;
  const qvex::Tensor& params = bottom_blobs[0];
  const qvex::Tensor& values = bottom_blobs[1];
  if (values.empty() || values.elemsize != 4u || values.elempack != 1)
    return -1;
  // The second blob's w alone sets the number of values. A parameter row may be longer than 29
  // floats; the extra ones are stepped over through row.
  const size_t n = static_cast<size_t>(values.w);
  const size_t row = static_cast<size_t>(params.w);
  // The rows are read as one block: a short or padded parameter blob would
  // be read past its end.
  if (params.empty() || params.elemsize != 4u || params.elempack != 1 ||
      row < static_cast<size_t>(kSplineParams) ||
      (params.dims >= 3 && params.c > 1 &&
       params.cstep != static_cast<size_t>(params.w) * params.h * params.d) ||
      params.total() < n * row || values.total() < n)
    return -1;
  qvex::Tensor& top = top_blobs[0];
  // The clone leaves the input untouched and already holds the right result for values in the
  // tails.
  top = values.clone(nullptr);
  if (top.empty())
    return -100;
  const float* p = params.ptr<const float>();
  float* out = top.ptr<float>();
  for (size_t i = 0; i < n; i++) {
    // Both ends of the interval go through the spline. NaN fails both comparisons and passes
    // unchanged.
    const float x = out[i];
    if (x >= -kTailBound && x <= kTailBound)
      out[i] = InverseRationalQuadraticSpline(x, p + i * row);
  }
  return 0;
}

}  // namespace offline
}  // namespace voxcore
