// DeconvolutionDepthWise1D (registry index 89): the grouped form of
// Deconvolution1D (qvex/layer/deconvolution1d.h). Channel rows and output
// rows split into |group| groups; each output row receives from its
// group's input rows only.
//
//   4 input rows, group 2, num_output 6: output row 4 receives rows 2 and 3
//
// Parameters: those of Deconvolution1D, with 7 group (1). load_param also
// refuses (-100) a group below 1 or not dividing num_output.
//
// Weights: num_output x channels / group x kernel_w floats, output row,
// input row of the group, kernel position (outermost first), then
// num_output raw floats of bias when bias_term. With dynamic_weight the
// weights come as input 1 (w kernel_w, h outputs per group, c input
// channels: input-major per group, reordered here; group x h outputs) and
// the bias as input 2.
//
// forward: as Deconvolution1D.
#ifndef QVEX_LAYER_DECONVOLUTION_DEPTHWISE1D_H_
#define QVEX_LAYER_DECONVOLUTION_DEPTHWISE1D_H_

#include "qvex/layer.h"

namespace qvex {

struct LayerGeometry;

class DeconvolutionDepthWise1D : public Layer {
 public:
  DeconvolutionDepthWise1D();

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
  int group;
  int activation_type;
  Tensor activation_params;
  int dynamic_weight;

  Tensor weight_data;
  Tensor bias_data;

 private:
  LayerGeometry geometry(int kernel_w) const;
};

}  // namespace qvex

#endif  // QVEX_LAYER_DECONVOLUTION_DEPTHWISE1D_H_
