// DeconvolutionDepthWise (registry index 51): the grouped transposed
// two-dimensional convolution. Input and output channels split into |group|
// groups; each output channel is the transposed convolution of its group's
// input channels only (group = both channel counts: one kernel per channel;
// group 1: Deconvolution). Output size and cropping as in
// qvex/layer/deconvolution.h.
//
//   group 2, 4 inputs, num_output 6: outputs 3-5 receive inputs 2-3
//   dynamic weights of w 3, h 3, d 2 with group 4: 8 outputs
//
// Parameters: those of Deconvolution, with 7 group (1). load_param also
// refuses (-100) a group below 1 or not dividing num_output.
//
// Weights: weight_data_size floats, group, output channel of the group,
// input channel of the group, kernel row, kernel column (outermost first),
// then num_output raw floats of bias when bias_term. With dynamic_weight
// the weights come as input 1 (w kernel_w, h kernel_h, d outputs per group,
// c input channels: input-major per group, reordered here) and the bias as
// input 2.
//
// forward takes 3-D unpacked single precision (-1 otherwise); -100 for
// weights or bias too short for the input, a refused crop, or a tensor that
// cannot be allocated.
#ifndef QVEX_LAYER_DECONVOLUTION_DEPTHWISE_H_
#define QVEX_LAYER_DECONVOLUTION_DEPTHWISE_H_

#include "qvex/layer.h"

namespace qvex {

struct LayerGeometry;

class DeconvolutionDepthWise : public Layer {
 public:
  DeconvolutionDepthWise();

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
  int group;
  int activation_type;
  Tensor activation_params;
  int dynamic_weight;

  Tensor weight_data;
  Tensor bias_data;

 private:
  LayerGeometry geometry(int kernel_w, int kernel_h) const;
};

// The grouped scatter into an allocated full-size |top_blob| (see
// deconvolution_direct in qvex/layer/deconvolution.h).
void deconvolution_depthwise_direct(const Tensor& bottom_blob, Tensor& top_blob,
                                    const Tensor& weight_data,
                                    const Tensor& bias_data, int kernel_w,
                                    int kernel_h, int stride_w, int stride_h,
                                    int dilation_w, int dilation_h, int group,
                                    int activation_type,
                                    const Tensor& activation_params);

}  // namespace qvex

#endif  // QVEX_LAYER_DECONVOLUTION_DEPTHWISE_H_
