// ConvolutionDepthWise1D (registry index 83): the grouped form of
// Convolution1D (qvex/layer/convolution1d.h). The channel rows split into
// |group| groups, each convolved into num_output / group output rows; with
// group equal to both channel counts every row has its own kernel. Input
// rows beyond group * (channels / group) are not read.
//
//   4 input rows, group 2, num_output 6: output row 4 reads rows 2 and 3
//
// Parameters: those of Convolution1D, with 7 group (1). load_param also
// refuses (-100) a group below 1 or not dividing num_output.
//
// Weights: num_output x channels / group x kernel_w floats, output row,
// input row of the group, kernel position (outermost first), then
// num_output raw floats of bias when bias_term. With dynamic_weight the
// weights (w kernel_w, h channels per group, c outputs) and the bias come
// as inputs 1 and 2.
//
// forward: as Convolution1D.
#ifndef QVEX_LAYER_CONVOLUTION_DEPTHWISE1D_H_
#define QVEX_LAYER_CONVOLUTION_DEPTHWISE1D_H_

#include "qvex/layer.h"

namespace qvex {

struct LayerGeometry;

class ConvolutionDepthWise1D : public Layer {
 public:
  ConvolutionDepthWise1D();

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
  float pad_value;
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

#endif  // QVEX_LAYER_CONVOLUTION_DEPTHWISE1D_H_
