// DeformableConv2D (registry index 93): a two-dimensional convolution whose
// sampling positions move, per output pixel and kernel position, by
// fractional offsets (input 1), read by bilinear interpolation, and whose
// samples an optional mask scales (input 2, used only when exactly three
// inputs arrive). The pads are a virtual zero border: nothing is copied,
// and a sample outside the input reads 0.
//
//   all offsets 0, no mask: the convolution of the input bordered with 0
//   a sample at y = -1 or y = h reads 0; at x = w - 0.5 it reads column
//   w - 1 with weight 0.5
//
// Parameters: 0 num_output, 1 kernel_w, 11 kernel_h (kernel_w), 2
// dilation_w (1), 12 dilation_h (dilation_w), 3 stride_w (1), 13 stride_h
// (stride_w), 4 pad_left, 15 pad_right (pad_left), 14 pad_top (pad_left),
// 16 pad_bottom (pad_top), 5 bias_term, 6 weight_data_size, 9
// activation_type, 10 activation_params. load_param refuses (-100) a
// num_output, kernel, stride or dilation below 1 and activation parameters
// too short for their type. The output size truncates toward zero:
// outh = (h + pad_top + pad_bottom - extent_h) / stride_h + 1.
//
// Weights: num_output x channels x kernel_h x kernel_w floats, output
// channel, input channel, kernel row, kernel column, then num_output raw
// floats of bias when bias_term.
//
// Inputs: [0] w x h x C, [1] offsets, outw x outh with at least 2 x maxk
// channels (2k the vertical, 2k + 1 the horizontal offset of kernel
// position k, in input pixels), [2] the mask, outw x outh with at least maxk
// channels; all 3-D unpacked single precision (-1 otherwise). forward
// returns -100 for offsets or a mask of another size or too few channels,
// weights or bias too short for the input, an empty output size, or an
// output that cannot be allocated.
#ifndef QVEX_LAYER_DEFORMABLE_CONV2D_H_
#define QVEX_LAYER_DEFORMABLE_CONV2D_H_

#include "qvex/layer.h"

namespace qvex {

class DeformableConv2D : public Layer {
 public:
  DeformableConv2D();

  int load_param(const ParamDict& pd) override;
  int load_model(const ModelBin& mb) override;
  int forward(const std::vector<Tensor>& bottom_blobs,
              std::vector<Tensor>& top_blobs, const Option& opt) const override;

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
  int bias_term;
  int weight_data_size;
  int activation_type;
  Tensor activation_params;

  Tensor weight_data;
  Tensor bias_data;
};

}  // namespace qvex

#endif  // QVEX_LAYER_DEFORMABLE_CONV2D_H_
