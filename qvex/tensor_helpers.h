// Storage conversions, borders, flattening and int8 quantization of one
// tensor, each done by running the matching registry layer once, and the
// fused activations of convolution-like layers.
//
//   qvex::Tensor half;
//   qvex::cast_float32_to_float16(floats, half, opt);  // elemsize 2 per lane
//   qvex::Tensor packed;
//   qvex::convert_packing(floats, packed, 4, opt);     // elempack 4 if c % 4 == 0
//   qvex::Tensor cut;
//   qvex::copy_cut_border(floats, cut, 1, 1, 1, 1, opt);  // 2 smaller each way
//
// Helpers report nothing: on failure the destination is left empty or
// unchanged, and callers check Tensor::empty(). The destination comes from
// the option's blob_allocator. Helpers touch only their arguments, so they
// may run on several threads with distinct tensors.
#ifndef QVEX_TENSOR_HELPERS_H_
#define QVEX_TENSOR_HELPERS_H_

#include <stdint.h>

#include <vector>

#include "qvex/half.h"
#include "qvex/layer.h"
#include "qvex/option.h"
#include "qvex/tensor.h"

namespace qvex {

// Releases every tensor of |blobs| and frees the list's storage.
void destroy_tensor_vector(std::vector<Tensor>& blobs);

// Cast layer (index 64) with the two storage codes: 1 float32, 2 float16,
// 3 int8, 4 bfloat16.
void cast_float16_to_float32(const Tensor& src, Tensor& dst, const Option& opt);
void cast_float32_to_float16(const Tensor& src, Tensor& dst, const Option& opt);
void cast_int8_to_float32(const Tensor& src, Tensor& dst, const Option& opt);
void cast_float32_to_bfloat16(const Tensor& src, Tensor& dst, const Option& opt);
void cast_bfloat16_to_float32(const Tensor& src, Tensor& dst, const Option& opt);
// Widens |n| halves at |data| into a new 1-D float tensor.
Tensor cast_float16_array_to_float32(const uint16_t* data, int n);

// Padding layer (index 43); |type| 0 constant, 1 replicate, 2 reflect.
void copy_make_border(const Tensor& src, Tensor& dst, int top, int bottom,
                      int left, int right, int type, float v, const Option& opt);
void copy_make_border_3d(const Tensor& src, Tensor& dst, int top, int bottom,
                         int left, int right, int front, int behind, int type,
                         float v, const Option& opt);
// Crop layer (index 7). Borders larger than the tensor are logged and leave
// |dst| as it was.
void copy_cut_border(const Tensor& src, Tensor& dst, int top, int bottom,
                     int left, int right, const Option& opt);
void copy_cut_border_3d(const Tensor& src, Tensor& dst, int top, int bottom,
                        int left, int right, int front, int behind,
                        const Option& opt);
// Packing layer (index 62) without padding: when the packed axis does not
// divide, |dst| is |src| in its own packing.
void convert_packing(const Tensor& src, Tensor& dst, int elempack,
                     const Option& opt);
// Flatten layer (index 14).
void flatten(const Tensor& src, Tensor& dst, const Option& opt);
// Quantize (57), Dequantize (58) and Requantize (63) layers with the given
// weights.
void quantize_to_int8(const Tensor& src, Tensor& dst, const Tensor& scales,
                      const Option& opt);
void dequantize_from_int32(const Tensor& src, Tensor& dst, const Tensor& scales,
                           const Tensor& biases, const Option& opt);
void requantize_from_int32_to_int8(const Tensor& src, Tensor& dst,
                                   const Tensor& scales_in,
                                   const Tensor& scales_out,
                                   const Tensor& biases, int activation_type,
                                   const Tensor& activation_params,
                                   const Option& opt);

// Fused activation of one value: 0 none, 1 ReLU, 2 leaky ReLU (params[0]
// slope), 3 clip (params[0] min, params[1] max), 4 sigmoid, 5 mish, 6 hard
// swish (params[0] alpha, params[1] beta); other types return |x|.
float apply_fused_activation(int activation_type, const float* params, float x);
// The optimised activation layer of type 1..6, loaded and with its pipeline
// created; null for other types or when the layer type is not available.
// The caller destroys its pipeline and deletes it.
Layer* create_fused_activation_layer(int activation_type,
                                     const Tensor& activation_params,
                                     const Option& opt);

}  // namespace qvex

#endif  // QVEX_TENSOR_HELPERS_H_
