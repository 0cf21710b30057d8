// Deconvolution1D (registry index 88): the transposed convolution along the
// rows of a 2-D tensor (width the sequence, height the channels), e.g. the
// upsampling of a vocoder. The full-size width, (w - 1) * stride_w +
// dilation_w * (kernel_w - 1) + 1 + output_pad_right, is activated and then
// cropped along the width.
//
//   w 5, kernel 3, stride 2 -> 11 (12 with output_pad_right 1)
//   pad_left -233, output_w 8, full width 11: 1 cut at the start, 2 at the end
//
// Parameters: 0 num_output, 1 kernel_w, 2 dilation_w (1), 3 stride_w (1), 4
// pad_left, 15 pad_right (pad_left), 18 output_pad_right, 20 output_w, 5
// bias_term, 6 weight_data_size, 9 activation_type, 10 activation_params,
// 28 dynamic_weight. load_param refuses (-100) a stride or dilation below
// 1, a kernel or num_output below 1 (static weights), a negative output pad
// and activation parameters too short for their type.
//
// Weights: num_output x channels x kernel_w floats, output row, input row,
// kernel position (outermost first), then num_output raw floats of bias
// when bias_term. With dynamic_weight the weights come as input 1 (w
// kernel_w, h outputs, c input channels: input-major, reordered here) and
// the bias as input 2.
//
// forward takes 2-D (or 1-D: one channel) unpacked single precision (-1
// otherwise); -100 for weights or bias too short for the input, a refused
// crop, or a tensor that cannot be allocated.
#ifndef QVEX_LAYER_DECONVOLUTION1D_H_
#define QVEX_LAYER_DECONVOLUTION1D_H_

#include "qvex/layer.h"

namespace qvex {

struct LayerGeometry;

class Deconvolution1D : public Layer {
 public:
  Deconvolution1D();

  int load_param(const ParamDict& pd) override;
  int load_model(const ModelBin& mb) override;
  int forward(const std::vector<Tensor>& bottom_blobs,
              std::vector<Tensor>& top_blobs, const Option& opt) const override;
  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;

  int num_output;
  int kernel_w;
  int dilation_w;
  int stride_w;
  int pad_left;
  int pad_right;
  int output_pad_right;
  int output_w;
  int bias_term;
  int weight_data_size;
  int activation_type;
  Tensor activation_params;
  int dynamic_weight;

  Tensor weight_data;
  Tensor bias_data;

 private:
  LayerGeometry geometry(int kernel_w) const;
};

}  // namespace qvex

#endif  // QVEX_LAYER_DECONVOLUTION1D_H_
