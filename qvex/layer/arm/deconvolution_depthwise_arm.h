// Optimised DeconvolutionDepthWise (registry index 51). A depthwise layer
// (one input and one output channel per group) runs its own gather kernels
// over weights flipped and packed by P channels; any other grouping runs one
// inner Deconvolution (index 8) per group on channel runs of the input and
// output, and crops once after all groups.
//
//   precision     P (packing on, group divisible by 4)   weights
//   fp32          4, else 1                              float
//   bf16          4, else 1                              bfloat16 (truncated)
//   fp16 storage  4, else 1                              half (nearest even)
//   fp16 arith.   8 (group divisible by 8), 4, else 1    half
//
// Sums are single precision except in the half-arithmetic pack-8 and pack-4
// kernels (deconvolution_half_kernels.h, arm64 only); bfloat16 results
// truncate, half results round to nearest even.
//
//   // group = num_output = 8 channels, kernel 3x3, stride 2
//   layer->forward(x, y, opt);   // x: w x h x 2 (elempack 4) -> y elempack 4
//
// forward: 0; -100 for a tensor that cannot be allocated, an inner layer's
// status, or a refused crop; -1 with one logged line for an input the
// prepared state cannot serve (another storage, another channel count, an
// input packing without a kernel, half arithmetic where the processor or
// build has none). create_pipeline: 0, -100 when a prepared tensor or inner
// layer cannot be made (what was made is released, weight_data kept), an
// inner layer's first non-zero status; on a prepared layer 0 unchanged.
// Caller's thread only.
#ifndef QVEX_LAYER_ARM_DECONVOLUTION_DEPTHWISE_ARM_H_
#define QVEX_LAYER_ARM_DECONVOLUTION_DEPTHWISE_ARM_H_

#include <vector>

#include "qvex/layer/deconvolution_depthwise.h"

namespace qvex {

class DeconvolutionDepthWiseArm : public DeconvolutionDepthWise {
 public:
  DeconvolutionDepthWiseArm();
  ~DeconvolutionDepthWiseArm() override;

  int create_pipeline(const Option& opt) override;
  // Destroys and deletes the inner layers; the packed weights stay until
  // the destructor.
  int destroy_pipeline(const Option& opt) override;
  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;
  // The dynamic-weight form: one inner DeconvolutionDepthWise per call, its
  // first non-zero status returned.
  int forward(const std::vector<Tensor>& bottom_blobs,
              std::vector<Tensor>& top_blobs, const Option& opt) const override;

  std::vector<Layer*> group_deconvolutions;
  Tensor weight_data_packed;
  Tensor bias_data_fp16;

 private:
  enum class Prepared { kNone, kFp32, kBf16, kFp16, kFp16Arith };

  // Input channels by the weight count; 0 when the fields contradict.
  int input_channels() const;
  int create_groups(const Option& opt);
  void drop_prepared(const Option& opt);
  // The inner layers over the groups' channels, writing into channel runs
  // of |full| (outw x outh; from the workspace allocator when |scratch|).
  int forward_groups(const Tensor& in, Tensor& full, int outw, int outh,
                     bool scratch, const Option& opt) const;

  Prepared prepared_;
  bool depthwise_;
  // The output packing the inner layers were prepared for.
  int group_out_pack_;
};

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_DECONVOLUTION_DEPTHWISE_ARM_H_
