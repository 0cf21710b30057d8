// What the convolution variants share: their weight checks, the input
// padding rule of the gathering layers, the output cropping rule of the
// transposed ones, and the two direct single-precision kernels over one to
// three spatial axes (axis 0 width, 1 height, 2 depth).
//
//   // width 9, kernel 3, stride 2, both pads -233: one column on each side
//   SpatialPads pads = input_padding(1, starts, ends, sizes, kernels, ...);
//   // pads.start[0] == 1, pads.end[0] == 1
//
// Both kernels keep one summation order per output value, whatever the
// shapes: the gather adds the bias, then input channel by input channel,
// then kernel position by kernel position; the scatter adds the bias, then
// input position by input position (depth, row, column), input channel,
// kernel position. Every product is rounded before it is added (the runtime
// builds with -ffp-contract=off). The fused activation comes last.
//
// Plain functions on the caller's thread; the kernels take their shapes as
// checked by the calling layer and report nothing.
#ifndef QVEX_LAYER_CONVOLUTION_SHARED_H_
#define QVEX_LAYER_CONVOLUTION_SHARED_H_

#include <stddef.h>

#include <vector>

#include "qvex/option.h"
#include "qvex/tensor.h"

namespace qvex {

// The codes a pad may hold instead of an amount.
constexpr int kPadSameUpper = -233;  // automatic, the odd one at the end
constexpr int kPadSameLower = -234;  // automatic, the odd one at the start

// Scalars of a weight or bias tensor: its w for a 1-D tensor of 4-byte
// elements (the layers normalise what they load), else 0.
size_t float_count(const Tensor& t);
// |t| as one contiguous 1-D tensor of its scalars (shared where possible);
// empty when |t| is empty.
Tensor as_flat(const Tensor& t);

// |v| holds |n| zeros (nothing allocated for 0): the direct convolutions'
// kernel offset tables.
inline void construct_int_vector(std::vector<int>& v, size_t n) {
  v.assign(n, 0);
}

// dilation * (kernel - 1) + 1, computed without overflow; -1 above INT_MAX.
long long kernel_extent(int kernel, int dilation);

// Amounts per spatial axis.
struct SpatialPads {
  int start[3] = {0, 0, 0};
  int end[3] = {0, 0, 0};
  bool any() const;
};

// The input padding rule over |axes| axes, from the layer's start and end
// pads: any pad above 0 pads by the given amounts (a negative one counts as
// 0); all pads -233 (-234) pad each axis by dilation * (kernel - 1) -
// ((size - 1) mod stride), half of it at the start (end) and the rest at
// the other side, an axis whose total is below 1 getting nothing; any other
// combination pads nothing.
SpatialPads input_padding(int axes, const int* starts, const int* ends,
                          const int* sizes, const int* kernels,
                          const int* dilations, const int* strides);

// |padded| = |in| bordered by |pads| with |value| (a share of |in| when
// nothing is added), from the option's workspace_allocator. 0, or -100 when
// the bordered tensor is empty.
int pad_input_by(const Tensor& in, Tensor& padded, int axes,
                 const SpatialPads& pads, float value, const Option& opt);

// Output extent along an axis of a gathering convolution over |padded|
// entries, or 0 when the window does not fit (padded below the extent).
int convolution_out_size(int padded, int kernel, int dilation, int stride);
// Full-size extent of a transposed convolution, or -1 above INT_MAX.
long long deconvolution_out_size(int size, int kernel, int dilation,
                                 int stride, int output_pad);

// Whether a transposed layer's result may be cropped: any pad above 0, or
// every requested size (|requested|, one per axis) at least 1.
bool output_may_be_cropped(int axes, const int* starts, const int* ends,
                           const int* requested);
// The output cropping rule: |out| is released, then any pad above 0 cuts
// exactly the pads (negative ones count as 0); otherwise, when every
// requested size is at least 1, the excess is cut, half at the start and
// the rest at the end when any pad is -233, the other way round when any
// is -234 (-233 tested first), and nothing (-100) when neither is present
// or a requested size exceeds the full size; otherwise |out| = |full|.
// Cuts go through copy_cut_border (copy_cut_border_3d for three axes) with
// |opt|. 0, or -100 when |out| is empty afterwards.
int crop_transposed_output(const Tensor& full, Tensor& out, int axes,
                           const int* starts, const int* ends,
                           const int* requested, const Option& opt);

// Shapes of one kernel call. Extents of absent axes are 1.
struct ConvolutionShape {
  int w = 1, h = 1, d = 1;  // input extents (padded for the gather)
  size_t in_cstep = 0;      // elements between input channels
  int outw = 1, outh = 1, outd = 1;
  size_t out_cstep = 0;     // elements between output channels
  int kernel_w = 1, kernel_h = 1, kernel_d = 1;
  int dilation_w = 1, dilation_h = 1, dilation_d = 1;
  int stride_w = 1, stride_h = 1, stride_d = 1;
};

// The distance, inside one channel of |w| x |h| per plane, from a window's
// first element to each kernel position (depth, row, column order).
void kernel_offsets(int* table, const ConvolutionShape& s, int w, int h);

// Grouped gathering convolution: output channel o = g * Og + j (group g)
// reads input channels g * Cg .. g * Cg + Cg - 1 with weights
// (o * Cg + l) * maxk + k; |bias| may be null. The window of output
// (z, y, x) starts at input (z * stride_d, y * stride_h, x * stride_w).
void grouped_convolution_direct(const float* in, float* out,
                                const float* weight, const float* bias,
                                int group, int channels_g, int num_output_g,
                                const ConvolutionShape& s, int activation_type,
                                const float* activation_params);

// Grouped transposed convolution into full-size channels: input (z, y, x)
// of channel g * Cg + l adds value * weight (o * Cg + l) * maxk + k at
// output (z * stride_d, y * stride_h, x * stride_w) + the offset of k; every
// output element starts from the bias (or 0) and is activated at the end.
void grouped_deconvolution_direct(const float* in, float* out,
                                  const float* weight, const float* bias,
                                  int group, int channels_g, int num_output_g,
                                  const ConvolutionShape& s,
                                  int activation_type,
                                  const float* activation_params);

// Geometry of a layer over |axes| spatial axes (1: a 2-D tensor of
// positions by channel rows; 2: a 3-D tensor; 3: a 4-D tensor).
struct LayerGeometry {
  int axes = 2;
  int kernel[3] = {1, 1, 1};
  int dilation[3] = {1, 1, 1};
  int stride[3] = {1, 1, 1};
  int pad_start[3] = {0, 0, 0};  // left, top, front
  int pad_end[3] = {0, 0, 0};    // right, bottom, behind
  float pad_value = 0.f;             // gathering layers
  int output_pad[3] = {0, 0, 0};     // transposed layers
  int requested[3] = {0, 0, 0};      // transposed layers: output_w, _h, _d
};

// Whether |in| is an unpacked single-precision tensor a layer over |axes|
// axes takes (a 1-D tensor counts as one channel row).
bool takes_input(const Tensor& in, int axes);
// Channels of such an input.
int input_channels(const Tensor& in, int axes);

// The forward of a gathering layer once its weights are known: checks the
// weight (|outputs| x channels / |group| x maxk) and bias (|outputs|)
// counts, pads by the input padding rule, refuses a padded input smaller
// than the kernel, creates |out| from the blob allocator and runs
// grouped_convolution_direct. -1 for an input it does not take, -100 for
// the rest.
int gathering_forward(const Tensor& in, Tensor& out, const Tensor& weights,
                      const Tensor& bias, int group, int outputs,
                      const LayerGeometry& geo, int activation_type,
                      const Tensor& activation_params, const Option& opt);

// The forward of a transposed layer once its weights are known: the same
// checks, the full-size result (in |out| itself when no crop can follow,
// else from the workspace allocator), grouped_deconvolution_direct, then
// crop_transposed_output.
int transposed_forward(const Tensor& in, Tensor& out, const Tensor& weights,
                       const Tensor& bias, int group, int outputs,
                       const LayerGeometry& geo, int activation_type,
                       const Tensor& activation_params, const Option& opt);

// The weights of a dynamic transposed layer, given input-major (per group:
// input channel, output channel, kernel position), reordered output-major
// into a tensor from the workspace allocator; empty when |flat| holds fewer
// than |group| x |channels_g| x |outputs_g| x |maxk| values or on failure.
Tensor reorder_input_major(const Tensor& flat, int group, int channels_g,
                           int outputs_g, int maxk, const Option& opt);

// Flattens dynamic weight or bias blob |src| into scratch memory; empty for
// a blob that is not unpacked single precision.
Tensor flatten_blob(const Tensor& src, const Option& opt);

}  // namespace qvex

#endif  // QVEX_LAYER_CONVOLUTION_SHARED_H_
