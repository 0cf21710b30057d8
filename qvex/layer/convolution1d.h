// Convolution1D (registry index 81): convolution along the rows of a 2-D
// tensor whose width is the sequence and whose height the input channels;
// the output has num_output rows.
//
//   w 10, kernel 3, stride 2, pads -233: 0 before, 1 after, 5 outputs
//   w 9, kernel 3, stride 2, pads -233: 1 and 1; w 8, kernel 2: nothing
//
// Parameters: 0 num_output, 1 kernel_w, 2 dilation_w (1), 3 stride_w (1), 4
// pad_left, 15 pad_right (pad_left), 18 pad_value (float), 5 bias_term, 6
// weight_data_size, 9 activation_type, 10 activation_params, 19
// dynamic_weight. load_param refuses (-100) a stride or dilation below 1, a
// kernel or num_output below 1 (static weights) and activation parameters
// too short for their type.
//
// Weights: weight_data_size floats, output channel, input channel, kernel
// position (outermost first), then num_output raw floats of bias when
// bias_term. With dynamic_weight the weights (w kernel_w, h input
// channels, c outputs) and the bias come as inputs 1 and 2.
//
// forward takes 2-D (or 1-D: one channel) unpacked single precision (-1
// otherwise); -100 for weights or bias too short for the input, a padded
// input shorter than the kernel, or a tensor that cannot be allocated.
#ifndef QVEX_LAYER_CONVOLUTION1D_H_
#define QVEX_LAYER_CONVOLUTION1D_H_

#include "qvex/layer.h"

namespace qvex {

struct LayerGeometry;

class Convolution1D : public Layer {
 public:
  Convolution1D();

  int load_param(const ParamDict& pd) override;
  int load_model(const ModelBin& mb) override;
  int forward(const std::vector<Tensor>& bottom_blobs,
              std::vector<Tensor>& top_blobs, const Option& opt) const override;
  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;

  // |padded| = |in| by the input padding rule along the width, from the
  // workspace allocator; 0 or -100.
  int pad_input(const Tensor& in, Tensor& padded, const Option& opt) const;
  int pad_input(const Tensor& in, Tensor& padded, int kernel_w,
                const Option& opt) const;

  int num_output;
  int kernel_w;
  int dilation_w;
  int stride_w;
  int pad_left;
  int pad_right;
  float pad_value;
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

// The computation over a padded input into an allocated |top_blob|: output
// o at position x starts from bias_data[o] (0 when empty), adds input row by
// input row, kernel position by kernel position, then the fused activation.
void convolution1d_direct(const Tensor& bottom_blob, Tensor& top_blob,
                          const Tensor& weight_data, const Tensor& bias_data,
                          int kernel_w, int stride_w, int dilation_w,
                          int activation_type, const Tensor& activation_params);

}  // namespace qvex

#endif  // QVEX_LAYER_CONVOLUTION1D_H_
