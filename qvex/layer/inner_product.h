// InnerProduct (registry index 15): the fully connected layer. Every output
// is the dot product of the whole input (or of one input row) with one
// weight row, plus an optional bias, through an optional fused activation.
// This generic class is the reference the optimised class is checked
// against: single precision, or int8 sums with float results.
//
//   weights (num_output 2, num_input 3) = [1 2 3 | 4 5 6], bias [10 20]
//   input [1 1 1]          -> [16 35]
//   input 2-D w 3, h 2     -> 2-D w 2, h 2 (one output row per input row)
//   input 3-D w 1, h 1, c 3 -> [16 35] (read channel by channel)
//
// Parameters: 0 num_output, 1 bias_term, 2 weight_data_size, 8
// int8_scale_term, 9 activation_type, 10 activation_params. Weights:
// weight_data_size values (tagged: float, half or int8), then num_output
// bias floats, then with int8_scale_term num_output weight scales and one
// input scale (float weights are quantized when loaded).
//
// A 2-D input whose width is num_input is a batch of rows; any other input
// must hold exactly num_input scalars (else forward returns -1). Input
// single precision with elempack 1 (int8 too on the int8 path); output
// single precision from the option's blob_allocator.
#ifndef QVEX_LAYER_INNER_PRODUCT_H_
#define QVEX_LAYER_INNER_PRODUCT_H_

#include "qvex/layer.h"

namespace qvex {

class InnerProduct : public Layer {
 public:
  InnerProduct();

  // -1 for activation parameters too short for the activation type.
  int load_param(const ParamDict& pd) override;
  // -1 for a weight count that is not a positive multiple of a positive
  // num_output; -100 for a weight, bias or scale blob that comes back empty.
  int load_model(const ModelBin& mb) override;
  // 0, -1 for an input of the wrong size or type (or int8 weights without
  // int8 inference), -100 when a tensor cannot be allocated.
  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;

  int num_output;
  int bias_term;
  int weight_data_size;
  int int8_scale_term;
  int activation_type;
  Tensor activation_params;

  Tensor weight_data;
  Tensor bias_data;
  Tensor weight_data_int8_scales;
  Tensor bottom_blob_int8_scales;

 protected:
  // weight_data_size / num_output.
  int num_input() const;

 private:
  int forward_int8(const Tensor& bottom_blob, Tensor& top_blob,
                   const Option& opt) const;
};

}  // namespace qvex

#endif  // QVEX_LAYER_INNER_PRODUCT_H_
