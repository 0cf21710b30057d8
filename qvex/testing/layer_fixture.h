// Builds one layer the way a net does (registry index, ParamDict, weights
// through ModelBinFromTensorArray, create_pipeline) and moves values in and
// out of tensors, for the layer tests.
//
//   int ret = 0;
//   auto ip = qvex::testing::CreateLayer(15, pd, {weights, bias}, opt, &ret);
//   qvex::Tensor out;
//   ip->forward(qvex::testing::Floats1d({1, 2, 3}), out, opt);
//   std::vector<float> v = qvex::testing::Scalars(out);  // unpacked
//
// Header-only; test threads only.
#ifndef QVEX_TESTING_LAYER_FIXTURE_H_
#define QVEX_TESTING_LAYER_FIXTURE_H_

#include <stdint.h>
#include <string.h>

#include <memory>
#include <vector>

#include "qvex/layer.h"
#include "qvex/layer_registry.h"
#include "qvex/model_bin.h"
#include "qvex/option.h"
#include "qvex/tensor.h"

namespace qvex {
namespace testing {

struct LayerDeleter {
  void operator()(Layer* layer) const {
    layer->destroy_pipeline(Option());
    delete layer;
  }
};
using LayerPtr = std::unique_ptr<Layer, LayerDeleter>;

// |raw| (owned from here on) after load_param, load_model over |weights|
// and create_pipeline with |opt|; *ret holds the first non-zero result (the
// layer is returned even then, for inspection).
inline LayerPtr ConfigureLayer(Layer* raw, const ParamDict& pd,
                               const std::vector<Tensor>& weights,
                               const Option& opt, int* ret) {
  LayerPtr layer(raw);
  *ret = -1;
  if (!layer)
    return layer;
  *ret = layer->load_param(pd);
  if (*ret != 0)
    return layer;
  ModelBinFromTensorArray mb(weights.data(), weights.size());
  *ret = layer->load_model(mb);
  if (*ret != 0)
    return layer;
  *ret = layer->create_pipeline(opt);
  return layer;
}

// ConfigureLayer of a new layer of registry |index| (the optimised class
// where one exists).
inline LayerPtr CreateLayer(int index, const ParamDict& pd,
                            const std::vector<Tensor>& weights,
                            const Option& opt, int* ret) {
  return ConfigureLayer(create_layer_by_index(index), pd, weights, opt, ret);
}

inline Tensor Floats1d(const std::vector<float>& v) {
  Tensor t;
  t.create_1d(static_cast<int>(v.size()), 4u, nullptr);
  if (!v.empty())
    memcpy(t.data, v.data(), v.size() * 4);
  return t;
}

inline Tensor Int8s1d(const std::vector<int8_t>& v) {
  Tensor t;
  t.create_1d(static_cast<int>(v.size()), 1u, nullptr);
  if (!v.empty())
    memcpy(t.data, v.data(), v.size());
  return t;
}

// A float tensor of |dims| (1 to 4) filled in channel, depth, row, column
// order from |v| (which holds w * h * d * c values); channel padding stays
// NaN so that a reader of it shows.
inline Tensor Floats(int dims, int w, int h, int d, int c,
                     const std::vector<float>& v) {
  Tensor t;
  t.create_nd_packed(dims, w, h, d, c, 4u, 1, nullptr);
  for (size_t i = 0; i < t.total(); i++)
    t.ptr<float>()[i] = __builtin_nanf("");
  const size_t per_channel = static_cast<size_t>(t.w) * t.h * t.d;
  for (int q = 0; q < t.c; q++)
    memcpy(t.channel_ptr<float>(q), v.data() + q * per_channel,
           per_channel * 4);
  return t;
}

// Every scalar of a tensor of 4-byte lanes, in the unpacked order (channel,
// depth, row, column; packed lanes belong to consecutive entries of the
// outermost axis).
inline std::vector<float> Scalars(const Tensor& t) {
  std::vector<float> out;
  if (t.empty())
    return out;
  const int pack = t.elempack;
  const int outer = t.dims == 1 ? t.w : t.dims == 2 ? t.h : t.c;
  const size_t inner = t.dims == 1   ? 1
                       : t.dims == 2 ? static_cast<size_t>(t.w)
                                     : static_cast<size_t>(t.w) * t.h * t.d;
  for (int o = 0; o < outer; o++)
    for (int k = 0; k < pack; k++)
      for (size_t i = 0; i < inner; i++) {
        const float* base =
            t.dims <= 2 ? t.ptr<const float>() + (t.dims == 1 ? o : o * inner) * pack
                        : t.channel_ptr<const float>(o);
        out.push_back(base[(t.dims == 1 ? 0 : i * pack) + k]);
      }
  return out;
}

}  // namespace testing
}  // namespace qvex

#endif  // QVEX_TESTING_LAYER_FIXTURE_H_
