// Deconvolution (registry index 8): the transposed two-dimensional
// convolution. Every input value is spread over a kernel-sized window of the
// output whose origin moves by the stride; the full-size result,
// (w - 1) * stride + dilation * (kernel - 1) + 1 + output pad per axis, is
// activated and then cropped.
//
//   2x2 input, kernel 3, stride 2 -> 5x5; the middle row and column get
//   contributions from two input positions
//   output_w = output_h = 5, pad_left -233, full width 8 -> columns 1..5
//
// Parameters: 0 num_output, 1 kernel_w, 11 kernel_h (kernel_w), 2
// dilation_w (1), 12 dilation_h (dilation_w), 3 stride_w (1), 13 stride_h
// (stride_w), 4 pad_left, 15 pad_right (pad_left), 14 pad_top (pad_left),
// 16 pad_bottom (pad_top), 18 output_pad_right, 19 output_pad_bottom
// (output_pad_right), 20 output_w, 21 output_h (output_w), 5 bias_term, 6
// weight_data_size, 9 activation_type, 10 activation_params, 28
// dynamic_weight. load_param refuses (-100) a stride or dilation below 1, a
// kernel or num_output below 1 (static weights), a negative output pad and
// activation parameters too short for their type.
//
// Weights: weight_data_size floats, output channel, input channel, kernel
// row, kernel column (outermost first), then num_output raw floats of bias
// when bias_term. With dynamic_weight the weights come as input 1 (w
// kernel_w, h kernel_h, d outputs, c input channels: input-major, reordered
// here) and the bias as input 2.
//
// forward takes 3-D unpacked single precision (-1 otherwise); -100 for
// weights or bias too short for the input, a refused crop, or a tensor that
// cannot be allocated.
#ifndef QVEX_LAYER_DECONVOLUTION_H_
#define QVEX_LAYER_DECONVOLUTION_H_

#include "qvex/layer.h"

namespace qvex {

struct LayerGeometry;

class Deconvolution : public Layer {
 public:
  Deconvolution();

  int load_param(const ParamDict& pd) override;
  int load_model(const ModelBin& mb) override;
  int forward(const std::vector<Tensor>& bottom_blobs,
              std::vector<Tensor>& top_blobs, const Option& opt) const override;
  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;

  // The output cropping rule on the activated full-size result |full|;
  // 0, or -100 with |top_blob| empty.
  int crop_output(const Tensor& full,
                  Tensor& top_blob,
                  const Option& opt) const;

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
  int output_pad_right;
  int output_pad_bottom;
  int output_w;
  int output_h;
  int bias_term;
  int weight_data_size;
  int activation_type;
  Tensor activation_params;
  int dynamic_weight;

  Tensor weight_data;
  Tensor bias_data;

 private:
  LayerGeometry geometry(int kernel_w, int kernel_h) const;
};

// The scatter into an allocated full-size |top_blob|: every element starts
// from bias_data[p] (0 when it is empty), gains input row by input row,
// column, input channel, kernel position, and is activated last.
void deconvolution_direct(const Tensor& bottom_blob, Tensor& top_blob,
                          const Tensor& weight_data, const Tensor& bias_data,
                          int kernel_w, int kernel_h, int stride_w,
                          int stride_h, int dilation_w, int dilation_h,
                          int activation_type, const Tensor& activation_params);

}  // namespace qvex

#endif  // QVEX_LAYER_DECONVOLUTION_H_
