// ConvolutionDepthWise (registry index 42): the grouped two-dimensional
// convolution. The input channels split into |group| groups, each convolved
// into num_output / group output channels; with group equal to both channel
// counts every channel has its own kernel. Single precision, or int8 for
// quantized models (int8 products, int32 sums, one scale per group).
//
//   group 2, 4 input channels, num_output 6: outputs 0-2 read inputs 0-1,
//   outputs 3-5 inputs 2-3
//   4x4 input, kernel 3, stride 2, pads -233: one row and column added at
//   the bottom and right, output 2x2
//
// Parameters: 0 num_output, 1 kernel_w, 11 kernel_h (kernel_w), 2
// dilation_w (1), 12 dilation_h (dilation_w), 3 stride_w (1), 13 stride_h
// (stride_w), 4 pad_left, 15 pad_right (pad_left), 14 pad_top (pad_left),
// 16 pad_bottom (pad_top), 18 pad_value (float), 5 bias_term, 6
// weight_data_size, 7 group (1), 8 int8_scale_term (0, 1, 2, 101, 102), 9
// activation_type, 10 activation_params, 19 dynamic_weight. load_param
// refuses (-100) a stride or dilation below 1, a kernel or num_output below
// 1 (static weights), a group below 1 or not dividing num_output, and
// activation parameters too short for their type.
//
// Weights: weight_data_size values (stored format), then num_output raw
// floats of bias when bias_term; int8 models then their scales (1 and 101:
// one weight scale per group, 2 and 102: one shared; then one input scale;
// above 100 one output scale), every scale held once per group after
// loading. Float weights of an int8 model are quantized per group at load.
// With dynamic_weight the weights (w kernel_w, h kernel_h, c outputs) and
// the bias come as inputs 1 and 2.
//
// forward takes 3-D single-precision (int8 models: also int8) tensors with
// elempack 1 (-1 otherwise) and returns -100 when the weights or bias are
// too short for the input, when int8 weights meet use_int8_inference off,
// when the padded input is smaller than the kernel, and when a tensor cannot
// be allocated (the output is then not written).
#ifndef QVEX_LAYER_CONVOLUTION_DEPTHWISE_H_
#define QVEX_LAYER_CONVOLUTION_DEPTHWISE_H_

#include "qvex/layer.h"

namespace qvex {

class ConvolutionDepthWise : public Layer {
 public:
  ConvolutionDepthWise();

  int load_param(const ParamDict& pd) override;
  int load_model(const ModelBin& mb) override;
  int forward(const std::vector<Tensor>& bottom_blobs,
              std::vector<Tensor>& top_blobs, const Option& opt) const override;
  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;

  // The int8 computation of forward: quantizes a float input with the input
  // scales of its channel's group.
  int forward_quantized(const Tensor& bottom_blob, Tensor& top_blob,
                        const Option& opt) const;
  // |padded| = |in| by the input padding rule for a kernel of |kernel_w| x
  // |kernel_h|, from the workspace allocator; 0 or -100.
  int pad_input(const Tensor& in, Tensor& padded, int kernel_w, int kernel_h,
                const Option& opt) const;
  int pad_input(const Tensor& in, Tensor& padded, const Option& opt) const;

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
  int group;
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
  int forward_float(const Tensor& bottom_blob, Tensor& top_blob,
                    const Tensor& weights, const Tensor& bias, int kernel_w,
                    int kernel_h, int outputs, const Option& opt) const;
};

// The float computation over a padded input: output channel o of group g
// starts from bias[o] (when |bias| is not empty), adds input channel by
// input channel, kernel position by kernel position, then the fused
// activation. |top_blob| is allocated to its size.
void convolution_depthwise_direct(const Tensor& bottom_blob, Tensor& top_blob,
                                  const Tensor& weight_data,
                                  const Tensor& bias_data, int kernel_w,
                                  int kernel_h, int stride_w, int stride_h,
                                  int dilation_w, int dilation_h, int group,
                                  int activation_type,
                                  const Tensor& activation_params);

}  // namespace qvex

#endif  // QVEX_LAYER_CONVOLUTION_DEPTHWISE_H_
