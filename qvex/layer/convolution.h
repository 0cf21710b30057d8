// Convolution (registry index 6): the two-dimensional convolution, the
// reference every optimised convolution is checked against. Single
// precision, or int8 sums giving float (or, with an output scale, int8)
// results; weights from the model or, with dynamic_weight, as input blobs.
//
//   kernel 3x3, pad -233 (same), stride 1: w 5, h 4, c 2 -> w 5, h 4, c num_output
//   kernel 3x3, no padding, stride 2:      w 7, h 7      -> w 3, h 3
//   1-D input of num_input floats, kernel 1x1: the InnerProduct result
//
// Parameters: 0 num_output, 1 kernel_w, 11 kernel_h (default kernel_w), 2
// dilation_w, 12 dilation_h, 3 stride_w, 13 stride_h (defaults 1, then the
// w value), 4 pad_left, 15 pad_right (default pad_left), 14 pad_top
// (default pad_left), 16 pad_bottom (default pad_top), 18 pad_value, 5
// bias_term, 6 weight_data_size, 8 int8_scale_term (above 100: int8 output),
// 9 activation_type, 10 activation_params, 19 dynamic_weight. A padding of
// -233 pads to keep ceil(size / stride) outputs with the smaller half
// before; -234 the same with the larger half before.
//
// Weights: for each output channel, for each input channel, the kernel rows;
// then num_output bias floats; with int8_scale_term num_output weight scales,
// one input scale and (above 100) one output scale. With dynamic_weight the
// inputs are (data, weights w kw, h kh, d inch, c num_output[, bias]).
//
// Input single precision (or int8 on the int8 path), elempack 1; output
// from the option's blob_allocator, scratch from its workspace_allocator.
#ifndef QVEX_LAYER_CONVOLUTION_H_
#define QVEX_LAYER_CONVOLUTION_H_

#include <vector>

#include "qvex/layer.h"

namespace qvex {

class Convolution : public Layer {
 public:
  Convolution();

  // -1 for non-positive kernel, stride or dilation, or activation
  // parameters too short for the activation type.
  int load_param(const ParamDict& pd) override;
  // Nothing with dynamic_weight. -1 for a weight count that is not a
  // positive multiple of num_output x kernel area; -100 for a blob that
  // comes back empty or a failed quantization.
  int load_model(const ModelBin& mb) override;
  // 0; -1 for an input whose channels do not match the weight count, a
  // wrong element type, or int8 weights without int8 inference or scales;
  // -100 when a tensor cannot be allocated or the padded input is smaller
  // than the dilated kernel.
  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;
  // The dynamic-weight form: 2 inputs, or 3 with bias_term.
  int forward(const std::vector<Tensor>& bottom_blobs,
              std::vector<Tensor>& top_blobs, const Option& opt) const override;

  // |bottom| padded as the parameters say (shared when nothing is padded),
  // for a kernel of |kernel_w| x |kernel_h|; left empty when the copy cannot
  // be allocated. The copy comes from the option's workspace_allocator.
  void make_padding(const Tensor& bottom_blob, Tensor& bottom_blob_bordered,
                    const Option& opt) const;
  void make_padding(const Tensor& bottom_blob, Tensor& bottom_blob_bordered,
                    int kernel_w, int kernel_h, const Option& opt) const;

  int num_output;
  int kernel_w;
  int kernel_h;
  int dilation_w;
  int dilation_h;
  int stride_w;
  int stride_h;
  int pad_left;
  int pad_right;
  int pad_top;
  int pad_bottom;
  float pad_value;
  int bias_term;
  int weight_data_size;
  int int8_scale_term;
  int activation_type;
  Tensor activation_params;
  int dynamic_weight;

  Tensor weight_data;
  Tensor bias_data;
  Tensor weight_data_int8_scales;
  Tensor bottom_blob_int8_scales;
  Tensor top_blob_int8_scales;

 private:
  int forward_int8(const Tensor& bottom_blob, Tensor& top_blob,
                   const Option& opt) const;
  int forward_inner_product(const Tensor& bottom_blob, Tensor& top_blob,
                            const Option& opt) const;
};

// The reference convolution of a padded single-precision input (elempack 1)
// into |top|, already created as (outw, outh, outch) floats: for each output
// channel, row and column the bias (none when |bias| is empty) plus the sum
// over input channels and kernel positions, in that order, through the fused
// activation. |weights| holds outch x inch x kernel_h x kernel_w floats.
void convolution_reference(const Tensor& bordered, Tensor& top,
                           const float* weights, const Tensor& bias,
                           int kernel_w, int kernel_h, int dilation_w,
                           int dilation_h, int stride_w, int stride_h,
                           int activation_type, const Tensor& activation_params);

}  // namespace qvex

#endif  // QVEX_LAYER_CONVOLUTION_H_
