// The streaming network of the two three-stage AI echo filters: an encoder,
// nine recurrent steps and a decoder per frame, each with its own extractor.
#ifndef SRC_AIEC_INTERNAL_THREE_STAGE_NET_H_
#define SRC_AIEC_INTERNAL_THREE_STAGE_NET_H_

#include <stdint.h>

#include "src/common/inference_holder.h"

namespace aiec_internal {

// Blob indices of one model family; -1 where a blob does not exist.
struct ThreeStageIndices {
  int32_t encoder_inputs[5];    // features, E1 to E4
  int32_t encoder_outputs[10];  // E1, K1, E2, K2, E3, K3, E4, K4, K5, K6
  int32_t step_inputs[2];       // row of K6, row of R
  int32_t step_outputs[2];      // row of O, row of R
  int32_t decoder_o;            // O
  int32_t decoder_skips[5];     // K1 to K5
  int32_t decoder_d0;           // D0 in
  int32_t decoder_caches[4];    // D1 to D4 in
  int32_t decoder_d0_out;       // D0 out
  int32_t decoder_cache_outs[4];
  int32_t mask;
  int32_t scalar;
};

constexpr int kSteps = 9;
constexpr int kStepInput = 96;
constexpr int kStepState = 128;

class ThreeStageNet {
 public:
  ThreeStageNet(const ThreeStageIndices& indices, int bins, int mask_size)
      : indices_(indices), bins_(bins), mask_size_(mask_size) {}

  // Makes the mats in |holder| (after a successful load).
  bool MakeMats(InferenceHolder* holder);
  void Forget() { features_ = nullptr; }
  // One frame: |features| (bins x 4) in, |mask| (mask_size) and the raw
  // scalar out. False on any failed call.
  bool Run(InferenceHolder* holder,
           const float* features,
           float* mask,
           float* scalar);

 private:
  const ThreeStageIndices indices_;
  const int bins_;
  const int mask_size_;
  InferenceMat* features_ = nullptr;
  InferenceMat* e_[4] = {};
  InferenceMat* d0_ = nullptr;
  InferenceMat* d_[4] = {};
  InferenceMat* r_ = nullptr;
  InferenceMat* o_ = nullptr;
  InferenceMat* step_in_[2] = {};
  InferenceMat* k_[6] = {};
  InferenceMat* step_out_[2] = {};
  InferenceMat* mask_ = nullptr;
  InferenceMat* scalar_ = nullptr;
};

}  // namespace aiec_internal

#endif  // SRC_AIEC_INTERNAL_THREE_STAGE_NET_H_
