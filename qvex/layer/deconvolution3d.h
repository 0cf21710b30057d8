// Deconvolution3D (registry index 90): the transposed convolution of 4-D
// tensors (w, h, d, c) with three-dimensional kernels; every output channel
// receives from every input channel. The full-size result, (size - 1) *
// stride + dilation * (kernel - 1) + 1 + output pad per axis, is activated
// and then cropped. DeconvolutionDepthWise3D
// (qvex/layer/deconvolution_depthwise3d.h) is its grouped form.
//
//   4x4x4 input, kernel 3, stride 2 -> 9x9x9 (10x10x10 with output pad 1)
//   all pads -233, output 8x8x8 of 9x9x9: 0 cut before, 1 after each axis
//
// Parameters: 0 num_output, 1 kernel_w, 11 kernel_h (kernel_w), 21
// kernel_d (kernel_w), 2/12/22 dilation_w (1), _h, _d (dilation_w), 3/13/23
// stride_w (1), _h, _d (stride_w), 4 pad_left, 15 pad_right (pad_left), 14
// pad_top (pad_left), 16 pad_bottom (pad_top), 24 pad_front (pad_left), 17
// pad_behind (pad_front), 18 output_pad_right, 19 output_pad_bottom, 20
// output_pad_behind (both output_pad_right), 25 output_w, 26 output_h, 27
// output_d (both output_w), 5 bias_term, 6 weight_data_size, 9
// activation_type, 10 activation_params. load_param refuses (-100) a
// num_output, kernel, stride or dilation below 1, a negative output pad and
// activation parameters too short for their type.
//
// Weights: num_output x channels x maxk floats, output channel, input
// channel, kernel position (depth, row, column), then num_output raw
// floats of bias when bias_term.
//
// forward takes 4-D unpacked single precision (-1 otherwise); -100 for
// weights or bias too short for the input, a refused crop, or a tensor that
// cannot be allocated.
#ifndef QVEX_LAYER_DECONVOLUTION3D_H_
#define QVEX_LAYER_DECONVOLUTION3D_H_

#include "qvex/layer.h"

namespace qvex {

struct LayerGeometry;

class Deconvolution3D : public Layer {
 public:
  Deconvolution3D();

  int load_param(const ParamDict& pd) override;
  int load_model(const ModelBin& mb) override;
  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;

  int num_output;
  int kernel_w;
  int kernel_h;
  int kernel_d;
  int dilation_w;
  int dilation_h;
  int dilation_d;
  int stride_w;
  int stride_h;
  int stride_d;
  int pad_left;
  int pad_right;
  int pad_top;
  int pad_bottom;
  int pad_front;
  int pad_behind;
  int output_pad_right;
  int output_pad_bottom;
  int output_pad_behind;
  int output_w;
  int output_h;
  int output_d;
  int bias_term;
  int weight_data_size;
  int activation_type;
  Tensor activation_params;

  Tensor weight_data;
  Tensor bias_data;

 protected:
  // Reads every parameter but group.
  int load_geometry(const ParamDict& pd);
  LayerGeometry geometry() const;
  // The forward with |group| groups.
  int forward_grouped(const Tensor& bottom_blob, Tensor& top_blob, int group,
                      const Option& opt) const;
};

}  // namespace qvex

#endif  // QVEX_LAYER_DECONVOLUTION3D_H_
