/*
 * Computes convolutions and deconvolutions with plain nested loops, to give expected values for
 * testing layers, and supplies the tools around them. Inputs and results are Dense arrays without
 * padding, turned into Tensors by ToTensor and back by FromTensor. A test typically builds a layer
 * with BuildLayer or BuildGenericLayer, runs it through RunLayer, and compares the converted
 * output with the reference by SameBits or Near. CutBorder trims the full-size deconvolution
 * result.
 */
#include "qvex/testing/convolution_reference.h"

#include <math.h>
#include <string.h>

#include <random>

#include "qvex/layer_registry.h"
#include "qvex/model_bin.h"
#include "qvex/param_dict.h"
#include "qvex/tensor_helpers.h"

namespace qvex {
namespace testing {
namespace {

// Number of weights per pair of input and output channel. All three axes count, so an axis the
// geometry doesn't use must have kernel 1.
int MaxK(const RefGeometry& g) {
  return g.kernel[0] * g.kernel[1] * g.kernel[2];
}

}  // namespace

std::vector<float> RandomValues(size_t n, unsigned seed) {
  // The generator is seeded on each call, so the same n and seed give the same values again and a
  // failing test can be repeated.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.f, 1.f);
  std::vector<float> v(n);
  for (float& x : v)
    x = dist(gen);
  return v;
}

Dense RandomDense(int w, int h, int d, int c, unsigned seed) {
  Dense t;
  t.w = w;
  t.h = h;
  t.d = d;
  t.c = c;
  // The cast comes first so that the whole product is computed in size_t rather than int.
  t.v = RandomValues(static_cast<size_t>(w) * h * d * c, seed);
  return t;
}

// Copies a Dense into a new float tensor of the given rank. With dims 2 the channels become rows,
// so h and d must be 1; with dims 1 the channel count must be 1 too.
Tensor ToTensor(const Dense& t, int dims) {
  Tensor out;
  switch (dims) {
    case 1:
      out.create_1d(t.w, 4u, nullptr);
      break;
    case 2:
      out.create_2d(t.w, t.c, 4u, nullptr);
      break;
    case 3:
      out.create_3d(t.w, t.h, t.c, 4u, nullptr);
      break;
    default:
      out.create_4d(t.w, t.h, t.d, t.c, 4u, nullptr);
      break;
  }
  const size_t per = static_cast<size_t>(t.w) * t.h * t.d;
  for (int q = 0; q < t.c; q++) {
    // Rows of a 2-D tensor lie back to back in one channel, so they are reached by offset. Higher
    // ranks need channel_ptr because channels may be padded: with w 3 and h 1, channel 1 starts at
    // float 4 in the tensor but at 3 in t.v.
    float* dst =
        dims == 2 ? out.ptr<float>() + q * per : out.channel_ptr<float>(q);
    memcpy(dst, t.v.data() + q * per, per * sizeof(float));
  }
  return out;
}

Tensor ToTensor(const std::vector<float>& v) {
  Tensor out;
  out.create_1d(static_cast<int>(v.size()), 4u, nullptr);
  // An empty vector, such as an absent bias, yields a tensor of width 0 with no data, so there is
  // nothing to copy to.
  if (!v.empty())
    memcpy(out.data, v.data(), v.size() * sizeof(float));
  return out;
}

// The reverse of ToTensor, for unpacked 32-bit floats only: it copies sizeof(float) bytes per
// element and ignores elempack.
Dense FromTensor(const Tensor& t) {
  Dense out;
  out.w = t.w;
  if (t.dims == 2) {
    // Rows turn back into channels. h and d keep the values Dense starts with, and the size
    // computed below needs them to be 1.
    out.c = t.h;
  } else {
    out.h = t.dims >= 3 ? t.h : 1;
    out.d = t.dims == 4 ? t.d : 1;
    out.c = t.dims >= 3 ? t.c : 1;
  }
  const size_t per = static_cast<size_t>(out.w) * out.h * out.d;
  out.v.resize(per * out.c);
  for (int q = 0; q < out.c; q++) {
    const float* src = t.dims == 2 ? t.ptr<const float>() + q * per
                                   : t.channel_ptr<const float>(q);
    memcpy(out.v.data() + q * per, src, per * sizeof(float));
  }
  return out;
}

// Gathers each output from the inputs under its kernel, accumulating in T: float follows
// single-precision rounding, double gives a more exact value to compare within a tolerance.
// Weights are ordered by output channel, then input channel within the group, then kz, ky and kx.
template <typename T>
Dense ReferenceConvolution(const Dense& in,
                           const std::vector<float>& weights,
                           const std::vector<float>& bias,
                           const RefGeometry& g) {
  const int sizes[3] = {in.w, in.h, in.d};
  int out_sizes[3] = {1, 1, 1};
  for (int a = 0; a < g.axes; a++) {
    const int padded = sizes[a] + g.pad_start[a] + g.pad_end[a];
    // A dilated kernel covers this many inputs: kernel 3 with dilation 2 spans 5. The padded size
    // must be at least that large.
    const int extent = g.dilation[a] * (g.kernel[a] - 1) + 1;
    // The division drops positions where the kernel would hang over the end. Size 5 with pads 1
    // and 1, kernel 3 and stride 2 gives (7 - 3) / 2 + 1 = 3.
    out_sizes[a] = (padded - extent) / g.stride[a] + 1;
  }
  Dense out;
  out.w = out_sizes[0];
  out.h = out_sizes[1];
  out.d = out_sizes[2];
  out.c = g.outputs;
  out.v.assign(static_cast<size_t>(out.w) * out.h * out.d * out.c, 0.f);
  // The group count must divide both channel counts. With 4 inputs, 6 outputs and 2 groups, cg is
  // 2 and og is 3, so output 4 is in group 1 and reads inputs 2 and 3.
  const int cg = in.c / g.group;
  const int og = g.outputs / g.group;
  const int maxk = MaxK(g);
  for (int o = 0; o < g.outputs; o++) {
    const int grp = o / og;
    for (int z = 0; z < out.d; z++)
      for (int y = 0; y < out.h; y++)
        for (int x = 0; x < out.w; x++) {
          // The sum starts from the bias, and products are added in loop order. With T float that
          // order affects the last bits, so changing it can break bit-exact comparisons.
          T sum = bias.empty() ? T(0) : T(bias[o]);
          for (int l = 0; l < cg; l++) {
            const int q = grp * cg + l;
            for (int kz = 0; kz < g.kernel[2]; kz++)
              for (int ky = 0; ky < g.kernel[1]; ky++)
                for (int kx = 0; kx < g.kernel[0]; kx++) {
                  const int iz =
                      z * g.stride[2] - g.pad_start[2] + kz * g.dilation[2];
                  const int iy =
                      y * g.stride[1] - g.pad_start[1] + ky * g.dilation[1];
                  const int ix =
                      x * g.stride[0] - g.pad_start[0] + kx * g.dilation[0];
                  const bool inside = iz >= 0 && iz < in.d && iy >= 0 &&
                                      iy < in.h && ix >= 0 && ix < in.w;
                  // Positions outside the input take the pad value and are still multiplied by
                  // their weight, so a nonzero pad value changes the border outputs.
                  const float v = inside ? in.at(q, iz, iy, ix) : g.pad_value;
                  const int k = (kz * g.kernel[1] + ky) * g.kernel[0] + kx;
                  const T product =
                      T(v) *
                      T(weights[(static_cast<size_t>(o) * cg + l) * maxk + k]);
                  sum = sum + product;
                }
          }
          // The sum is narrowed to float before the activation, so the activation runs in single
          // precision for either T.
          out.at(o, z, y, x) = apply_fused_activation(
              g.activation_type, g.activation_params.data(),
              static_cast<float>(sum));
        }
  }
  return out;
}

// Computes the full output, with the pads of g left unread; CutBorder can remove them afterwards.
// Both modes add the same products to the bias but in different orders: scatter goes input by
// input, gather goes kernel tap by kernel tap. With T float the last bits may differ, so a
// bit-exact test must choose the order its layer uses.
template <typename T>
Dense ReferenceDeconvolution(const Dense& in, const std::vector<float>& weights,
                             const std::vector<float>& bias,
                             const RefGeometry& g, bool scatter) {
  const int sizes[3] = {in.w, in.h, in.d};
  int full[3] = {1, 1, 1};
  // For size 3, stride 2, kernel 3, dilation 1 and output pad 1 this gives 4 + 2 + 1 + 1 = 8. Axes
  // beyond g.axes stay at 1, so the input and kernel must be 1 there.
  for (int a = 0; a < g.axes; a++)
    full[a] = (sizes[a] - 1) * g.stride[a] + g.dilation[a] * (g.kernel[a] - 1) +
              1 + g.output_pad[a];
  Dense out;
  out.w = full[0];
  out.h = full[1];
  out.d = full[2];
  out.c = g.outputs;
  const size_t per = static_cast<size_t>(out.w) * out.h * out.d;
  std::vector<T> acc(per * out.c);
  const int cg = in.c / g.group;
  const int og = g.outputs / g.group;
  const int maxk = MaxK(g);
  // Uses the same weight order as ReferenceConvolution, output channel first and the kernel not
  // flipped.
  auto weight = [&](int o, int l, int kz, int ky, int kx) {
    const int k = (kz * g.kernel[1] + ky) * g.kernel[0] + kx;
    return weights[(static_cast<size_t>(o) * cg + l) * maxk + k];
  };
  for (int o = 0; o < g.outputs; o++) {
    const int grp = o / og;
    T* oc = acc.data() + o * per;
    // Outputs that no kernel tap reaches, such as those added by output_pad, end up holding just
    // the bias.
    for (size_t i = 0; i < per; i++)
      oc[i] = bias.empty() ? T(0) : T(bias[o]);
    if (scatter) {
      for (int z = 0; z < in.d; z++)
        for (int y = 0; y < in.h; y++)
          for (int x = 0; x < in.w; x++)
            for (int l = 0; l < cg; l++)
              for (int kz = 0; kz < g.kernel[2]; kz++)
                for (int ky = 0; ky < g.kernel[1]; ky++)
                  for (int kx = 0; kx < g.kernel[0]; kx++) {
                    // The largest index is (in.d - 1) * stride + (kernel - 1) * dilation, which is
                    // the full size minus 1 minus the output pad, so writes stay inside oc.
                    const int Z = z * g.stride[2] + kz * g.dilation[2];
                    const int Y = y * g.stride[1] + ky * g.dilation[1];
                    const int X = x * g.stride[0] + kx * g.dilation[0];
                    T& dst =
                        oc[(static_cast<size_t>(Z) * out.h + Y) * out.w + X];
                    const T product = T(in.at(grp * cg + l, z, y, x)) *
                                      T(weight(o, l, kz, ky, kx));
                    dst = dst + product;
                  }
    } else {
      // Each output gathers the inputs whose kernel reaches it.
      for (int Z = 0; Z < out.d; Z++)
        for (int Y = 0; Y < out.h; Y++)
          for (int X = 0; X < out.w; X++) {
            T& dst = oc[(static_cast<size_t>(Z) * out.h + Y) * out.w + X];
            for (int kz = 0; kz < g.kernel[2]; kz++)
              for (int ky = 0; ky < g.kernel[1]; ky++)
                for (int kx = 0; kx < g.kernel[0]; kx++) {
                  // Solves Z = z * stride + kz * dilation for z. With stride 2, dilation 1 and X
                  // 3, tap 0 leaves 3, which is odd and skipped, while tap 1 leaves 2 and so reads
                  // input 1.
                  const int rz = Z - kz * g.dilation[2];
                  const int ry = Y - ky * g.dilation[1];
                  const int rx = X - kx * g.dilation[0];
                  // The sign has to be tested as well as the remainder, since -2 % 2 is also 0 and
                  // would lead to a negative input index.
                  if (rz < 0 || ry < 0 || rx < 0 || rz % g.stride[2] ||
                      ry % g.stride[1] || rx % g.stride[0])
                    continue;
                  const int z = rz / g.stride[2];
                  const int y = ry / g.stride[1];
                  const int x = rx / g.stride[0];
                  // Near the far end a tap can point past the last input, which contributes
                  // nothing.
                  if (z >= in.d || y >= in.h || x >= in.w)
                    continue;
                  for (int l = 0; l < cg; l++)
                    dst += T(in.at(grp * cg + l, z, y, x)) *
                           T(weight(o, l, kz, ky, kx));
                }
          }
    }
  }
  out.v.resize(acc.size());
  for (size_t i = 0; i < acc.size(); i++)
    out.v[i] =
        apply_fused_activation(g.activation_type, g.activation_params.data(),
                               static_cast<float>(acc[i]));
  return out;
}

// The template bodies are in this source file, so other files can link only against the
// instantiations listed here, float and double.
template Dense ReferenceConvolution<float>(const Dense&,
                                           const std::vector<float>&,
                                           const std::vector<float>&,
                                           const RefGeometry&);
template Dense ReferenceConvolution<double>(const Dense&,
                                            const std::vector<float>&,
                                            const std::vector<float>&,
                                            const RefGeometry&);
template Dense ReferenceDeconvolution<float>(const Dense&,
                                             const std::vector<float>&,
                                             const std::vector<float>&,
                                             const RefGeometry&,
                                             bool);
template Dense ReferenceDeconvolution<double>(const Dense&,
                                              const std::vector<float>&,
                                              const std::vector<float>&,
                                              const RefGeometry&,
                                              bool);

// Removes start and end elements on each axis; both arrays hold three entries in the order width,
// height, depth. Width 8 with 1 off each side leaves 6, and output x 0 reads input x 1. The
// borders must not exceed the size.
Dense CutBorder(const Dense& t, const int* start, const int* end) {
  Dense out;
  out.w = t.w - start[0] - end[0];
  out.h = t.h - start[1] - end[1];
  out.d = t.d - start[2] - end[2];
  out.c = t.c;
  out.v.resize(static_cast<size_t>(out.w) * out.h * out.d * out.c);
  for (int q = 0; q < out.c; q++)
    for (int z = 0; z < out.d; z++)
      for (int y = 0; y < out.h; y++)
        for (int x = 0; x < out.w; x++)
          out.at(q, z, y, x) =
              t.at(q, z + start[2], y + start[1], x + start[0]);
  return out;
}

namespace {

::testing::AssertionResult SameShape(const Dense& e, const Dense& a) {
  // Both comparisons call this first, because their loops index the actual values by the expected
  // count.
  if (e.w == a.w && e.h == a.h && e.d == a.d && e.c == a.c)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "shape " << a.w << "x" << a.h << "x" << a.d << "x" << a.c
         << ", expected " << e.w << "x" << e.h << "x" << e.d << "x" << e.c;
}

::testing::AssertionResult Mismatch(const Dense& e,
                                    size_t i,
                                    float ev,
                                    float av) {
  // Turns a flat index back into coordinates. For a 4x3x2 shape, per is 24, so index 41 is channel
  // 1 with remainder 17, which is z 1, y 1, x 1.
  const size_t per = static_cast<size_t>(e.w) * e.h * e.d;
  const size_t q = i / per, r = i % per;
  return ::testing::AssertionFailure()
         << "channel " << q << " z " << r / (e.w * e.h) << " y "
         << (r / e.w) % e.h << " x " << r % e.w << ": " << av << ", expected "
         << ev;
}

}  // namespace

::testing::AssertionResult SameBits(const Dense& expected,
                                    const Dense& actual) {
  ::testing::AssertionResult shape = SameShape(expected, actual);
  if (!shape)
    return shape;
  for (size_t i = 0; i < expected.v.size(); i++) {
    // Comparing bytes instead of using == tells 0 from -0 and accepts a NaN that has the same
    // bits.
    if (memcmp(&expected.v[i], &actual.v[i], sizeof(float)) != 0)
      return Mismatch(expected, i, expected.v[i], actual.v[i]);
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult Near(const Dense& expected, const Dense& actual,
                                double tolerance) {
  ::testing::AssertionResult shape = SameShape(expected, actual);
  if (!shape)
    return shape;
  for (size_t i = 0; i < expected.v.size(); i++) {
    // The negated <= makes a NaN on either side count as a mismatch, where a plain > would let it
    // pass. Two equal infinities also fail, as their difference is NaN.
    if (!(fabs(static_cast<double>(expected.v[i]) - actual.v[i]) <= tolerance))
      return Mismatch(expected, i, expected.v[i], actual.v[i]);
  }
  return ::testing::AssertionSuccess();
}

namespace {

// Takes charge of raw and brings it to the point where forward can run. Either status pointer may
// be null. If a load step fails, the layer is returned without a pipeline and later steps are
// skipped, so load_model_status stays unwritten when load_param fails; with a null layer neither
// is written.
LayerPtr Configure(Layer* raw, const LayerParams& params,
                   const std::vector<Tensor>& weights, int* load_param_status,
                   int* load_model_status) {
  LayerPtr layer(raw);
  if (!layer)
    return layer;
  ParamDict pd;
  for (const auto& p : params.ints)
    pd.set_int(p.first, p.second);
  for (const auto& p : params.floats)
    pd.set_float(p.first, p.second);
  for (const auto& p : params.arrays)
    pd.set_array(p.first, ToTensor(p.second));
  int status = layer->load_param(pd);
  if (load_param_status)
    *load_param_status = status;
  if (status != 0)
    return layer;
  ModelBinFromTensorArray mb(weights.data(), weights.size());
  status = layer->load_model(mb);
  if (load_model_status)
    *load_model_status = status;
  if (status != 0)
    return layer;
  // The pipeline is built with the plain options, whatever Option the caller later passes to
  // RunLayer.
  layer->create_pipeline(PlainOption());
  return layer;
}

}  // namespace

LayerPtr BuildLayer(int index, const LayerParams& params,
                    const std::vector<Tensor>& weights, int* load_param_status,
                    int* load_model_status) {
  return Configure(create_layer_by_index(index), params, weights,
                   load_param_status, load_model_status);
}

LayerPtr BuildGenericLayer(int index, const LayerParams& params,
                           const std::vector<Tensor>& weights,
                           int* load_param_status, int* load_model_status) {
  // Calls the creator in the registry table directly, so typeindex is set here by hand. An index
  // out of range or an entry without a creator leaves raw null, and the caller gets an empty
  // LayerPtr.
  Layer* raw = nullptr;
  if (index >= 0 && index < kBuiltinLayerCount &&
      layer_registry()[index].creator) {
    raw = layer_registry()[index].creator(nullptr);
    raw->typeindex = index;
  }
  return Configure(raw, params, weights, load_param_status,
                   load_model_status);
}

int RunLayer(const Layer& layer, const std::vector<Tensor>& inputs, Tensor& out,
             const Option& opt) {
  // Layers that take one blob read only the first input, so inputs must not be empty.
  if (layer.one_blob_only)
    return layer.forward(inputs[0], out, opt);
  std::vector<Tensor> tops(1);
  // The caller's tensor is put in first so that the layer starts from it, as in the single-blob
  // path. It is copied back whatever the status is.
  tops[0] = out;
  const int status = layer.forward(inputs, tops, opt);
  out = tops[0];
  return status;
}

// One thread, no packing and no 16-bit storage or arithmetic, so that layers work on the plain
// float layout FromTensor can read.
Option PlainOption() {
  Option opt;
  opt.num_threads = 1;
  opt.use_packing_layout = false;
  opt.use_fp16_storage = false;
  opt.use_fp16_packed = false;
  opt.use_fp16_arithmetic = false;
  opt.use_bf16_storage = false;
  return opt;
}

CountingAllocator::~CountingAllocator() = default;

void* CountingAllocator::fast_malloc(size_t size) {
  void* p = aligned_malloc(size);
  // Only successful requests count, so allocations_ equals the number of blocks handed out.
  if (p)
    allocations_++;
  return p;
}

void CountingAllocator::fast_free(void* ptr) {
  // A null pointer isn't counted as a free, so the two counters match exactly when every block has
  // come back.
  if (!ptr)
    return;
  frees_++;
  aligned_free(ptr);
}

}  // namespace testing
}  // namespace qvex
