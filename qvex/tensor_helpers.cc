/*
 * Each helper puts its arguments into a ParamDict under the ids the layer reads, wraps any weight
 * tensors in an array, and hands both to RunLayer, which creates a registry layer, runs it once
 * and deletes it. Nothing is kept between calls, so each call pays for building a layer and its
 * pipeline. The casts share RunCast, and the 2-D border helper forwards to the 3-D one.
 * create_fused_activation_layer is the exception: it returns a live layer that the caller runs and
 * later tears down.
 */
#include "qvex/tensor_helpers.h"

#include "qvex/layer_registry.h"

namespace qvex {

void destroy_tensor_vector(std::vector<Tensor>& blobs) {
  for (Tensor& t : blobs)
    t.release();
  // Swapping with an empty temporary gives the capacity back when the temporary dies; clear()
  // would keep it allocated.
  std::vector<Tensor>().swap(blobs);
}
namespace {

// Runs the layer of registry |index| once from |src| to |dst|.
void RunLayer(int index, const ParamDict& pd, const Tensor* weights,
              size_t weight_count, const Tensor& src, Tensor& dst,
              const Option& opt) {
  Layer* layer = create_wrapped_layer(index);
  // With no layer for this index, dst is left exactly as the caller passed it.
  if (!layer)
    return;
  // The order matters: parameters come first because they describe the weights, and the pipeline
  // is built from both. destroy_pipeline must run before the delete.
  layer->load_param(pd);
  if (weights) {
    // Layers without weights skip load_model altogether. The array belongs to the caller and has
    // to stay alive until load_model returns.
    ModelBinFromTensorArray mb(weights, weight_count);
    layer->load_model(mb);
  }
  layer->create_pipeline(opt);
  layer->forward(src, dst, opt);
  layer->destroy_pipeline(opt);
  delete layer;
}

void RunCast(int from, int to, const Tensor& src, Tensor& dst, const Option& opt) {
  ParamDict pd;
  pd.set_int(0, from);
  pd.set_int(1, to);
  RunLayer(kLayerCast, pd, nullptr, 0, src, dst, opt);
}

}  // namespace

void cast_float16_to_float32(const Tensor& src, Tensor& dst, const Option& opt) {
  RunCast(2, 1, src, dst, opt);
}

void cast_float32_to_float16(const Tensor& src, Tensor& dst, const Option& opt) {
  RunCast(1, 2, src, dst, opt);
}

void cast_int8_to_float32(const Tensor& src, Tensor& dst, const Option& opt) {
  RunCast(3, 1, src, dst, opt);
}

void cast_float32_to_bfloat16(const Tensor& src, Tensor& dst, const Option& opt) {
  RunCast(1, 4, src, dst, opt);
}

void cast_bfloat16_to_float32(const Tensor& src, Tensor& dst, const Option& opt) {
  RunCast(4, 1, src, dst, opt);
}

Tensor cast_float16_array_to_float32(const uint16_t* data, int n) {
  // The source tensor only wraps the caller's memory, with 2 bytes per element and no reference
  // count, so data must stay valid during this call and is not freed by it. The const_cast is
  // there because create_external takes a mutable pointer; the halves serve only as cast input.
  Tensor src = Tensor::create_external(const_cast<uint16_t*>(data), 1, n, 1, 1,
                                       1, 2u, 1);
  Option opt;
  opt.num_threads = 1;
  Tensor dst;
  cast_float16_to_float32(src, dst, opt);
  return dst;
}

void copy_make_border(const Tensor& src, Tensor& dst, int top, int bottom,
                      int left, int right, int type, float v, const Option& opt) {
  copy_make_border_3d(src, dst, top, bottom, left, right, 0, 0, type, v, opt);
}

void copy_make_border_3d(const Tensor& src, Tensor& dst, int top, int bottom,
                         int left, int right, int front, int behind, int type,
                         float v, const Option& opt) {
  ParamDict pd;
  pd.set_int(0, top);
  pd.set_int(1, bottom);
  pd.set_int(2, left);
  pd.set_int(3, right);
  pd.set_int(4, type);
  pd.set_float(5, v);
  // Ids 7 and 8 are set only when there is depth padding, so a call through copy_make_border
  // leaves them at the layer's defaults.
  if (front || behind) {
    pd.set_int(7, front);
    pd.set_int(8, behind);
  }
  RunLayer(kLayerPadding, pd, nullptr, 0, src, dst, opt);
}

void copy_cut_border(const Tensor& src, Tensor& dst, int top, int bottom,
                     int left, int right, const Option& opt) {
  // The sums are widened to long long because two large int borders could overflow and slip past
  // the check as a negative number.
  if (static_cast<long long>(left) + right > src.w ||
      static_cast<long long>(top) + bottom > src.h) {
    qvex_log(2,
             "copy_cut_border parameter error, top: %d, bottom: %d, left: %d, "
             "right: %d, src.w: %d, src.h: %d",
             top, bottom, left, right, src.w, src.h);
    return;
  }
  ParamDict pd;
  pd.set_int(0, left);
  pd.set_int(1, top);
  pd.set_int(2, 0);
  // Crop takes the size to keep, not the far border: width 10 with left 1 and right 2 gives offset
  // 1 and size 7.
  pd.set_int(3, src.w - left - right);
  pd.set_int(4, src.h - top - bottom);
  pd.set_int(5, -233);
  RunLayer(kLayerCrop, pd, nullptr, 0, src, dst, opt);
}

void copy_cut_border_3d(const Tensor& src, Tensor& dst, int top, int bottom,
                        int left, int right, int front, int behind,
                        const Option& opt) {
  if (static_cast<long long>(left) + right > src.w ||
      static_cast<long long>(top) + bottom > src.h ||
      static_cast<long long>(front) + behind > src.d) {
    qvex_log(2,
             "copy_cut_border_3d parameter error, top: %d, bottom: %d, left: "
             "%d, right: %d, front: %d, behind: %d, src.w: %d, src.h: %d, "
             "src.d: %d",
             top, bottom, left, right, front, behind, src.w, src.h, src.d);
    return;
  }
  ParamDict pd;
  pd.set_int(0, left);
  pd.set_int(1, top);
  // Depth uses ids 13 and 14, apart from the block 0 to 5 that copy_cut_border also fills.
  pd.set_int(13, front);
  pd.set_int(2, 0);
  pd.set_int(3, src.w - left - right);
  pd.set_int(4, src.h - top - bottom);
  pd.set_int(14, src.d - front - behind);
  pd.set_int(5, -233);
  RunLayer(kLayerCrop, pd, nullptr, 0, src, dst, opt);
}

void convert_packing(const Tensor& src, Tensor& dst, int elempack,
                     const Option& opt) {
  ParamDict pd;
  pd.set_int(0, elempack);
  RunLayer(kLayerPacking, pd, nullptr, 0, src, dst, opt);
}

void flatten(const Tensor& src, Tensor& dst, const Option& opt) {
  ParamDict pd;
  RunLayer(kLayerFlatten, pd, nullptr, 0, src, dst, opt);
}

void quantize_to_int8(const Tensor& src, Tensor& dst, const Tensor& scales,
                      const Option& opt) {
  ParamDict pd;
  pd.set_int(0, scales.w);
  // Copying a Tensor shares its data and raises the count, so the array holds no second copy of
  // the scales.
  const Tensor weights[1] = {scales};
  RunLayer(kLayerQuantize, pd, weights, 1, src, dst, opt);
}

void dequantize_from_int32(const Tensor& src, Tensor& dst, const Tensor& scales,
                           const Tensor& biases, const Option& opt) {
  ParamDict pd;
  // The widths tell the layer how many scales and biases to expect, and the array must list the
  // tensors in that same order.
  pd.set_int(0, scales.w);
  pd.set_int(1, biases.w);
  const Tensor weights[2] = {scales, biases};
  RunLayer(kLayerDequantize, pd, weights, 2, src, dst, opt);
}

void requantize_from_int32_to_int8(const Tensor& src, Tensor& dst,
                                   const Tensor& scales_in,
                                   const Tensor& scales_out,
                                   const Tensor& biases, int activation_type,
                                   const Tensor& activation_params,
                                   const Option& opt) {
  ParamDict pd;
  pd.set_int(0, scales_in.w);
  pd.set_int(1, scales_out.w);
  pd.set_int(2, biases.w);
  pd.set_int(3, activation_type);
  pd.set_array(4, activation_params);
  // The order input scales, output scales, biases matches the counts in ids 0 to 2. The biases
  // keep their slot even when their width is 0.
  const Tensor weights[3] = {scales_in, scales_out, biases};
  RunLayer(kLayerRequantize, pd, weights, 3, src, dst, opt);
}

Layer* create_fused_activation_layer(int activation_type,
                                     const Tensor& activation_params,
                                     const Option& opt) {
  ParamDict pd;
  int index = -1;
  // Only types 2, 3 and 6 read through this pointer. Type 2 needs one float and types 3 and 6 need
  // two; the other types may come with no parameters.
  const float* params = activation_params.ptr<const float>();
  switch (activation_type) {
    case 1:
      index = kLayerReLU;
      break;
    case 2:
      index = kLayerReLU;
      // Types 1 and 2 share the ReLU layer; type 1 leaves the slope at the layer's default.
      pd.set_float(0, params[0]);
      break;
    case 3:
      index = kLayerClip;
      // For example, params {0, 6} clamp values to the range 0 to 6.
      pd.set_float(0, params[0]);
      pd.set_float(1, params[1]);
      break;
    case 4:
      index = kLayerSigmoid;
      break;
    case 5:
      index = kLayerMish;
      break;
    case 6:
      index = kLayerHardSwish;
      pd.set_float(0, params[0]);
      pd.set_float(1, params[1]);
      break;
    default:
      return nullptr;
  }
  Layer* layer = create_layer_by_index(index);
  if (!layer)
    return nullptr;
  layer->load_param(pd);
  // These layers carry no weights, so load_model is skipped and the pipeline follows the
  // parameters directly.
  layer->create_pipeline(opt);
  return layer;
}

}  // namespace qvex
