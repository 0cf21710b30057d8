// The two 80m AI echo filters: per-bin energy normalisation of |e| and |y|
// with a fast and a slow average mixed by a trained weight table, then a
// streaming network whose 512 outputs are the gains as they come.
#ifndef SRC_AIEC_INTERNAL_NORMALISED_FILTER_H_
#define SRC_AIEC_INTERNAL_NORMALISED_FILTER_H_

#include <vector>

#include "src/aiec/internal/aiec_filter_common.h"

namespace aiec_internal {

constexpr int kNormalisedBins = 512;
constexpr int kNormalisedFeatures = 2 * kNormalisedBins;

}  // namespace aiec_internal

// Weight of the table entries whose trained value is not known here: the
// even mix of the fast and slow averages.
constexpr float kAiecWeightPlaceholder = 0.5f;

namespace aiec_internal {

class NormalisedFilter : public AiecFilterCommon {
 public:
  void Reset() override;
  int32_t Process(const VekComplexBuffer& d,
                  const VekComplexBuffer& x,
                  const VekComplexBuffer& e,
                  const VekComplexBuffer& y,
                  int32_t bins,
                  float* gains,
                  float* echo) override;

 protected:
  // |weights|: kNormalisedFeatures values in [0, 1], echo-estimate bins
  // first, then error bins.
  NormalisedFilter(NetFactory factory,
                   const char* log_name,
                   const float* weights);

 private:
  bool MakeMats() override;

  std::vector<float> weights_;
  std::vector<float> fast_;
  std::vector<float> slow_;
  std::vector<float> inputs_[6];
  InferenceMat* input_mats_[6] = {};
  InferenceMat* state_mats_[3] = {};
  InferenceMat* output_mat_ = nullptr;
};

}  // namespace aiec_internal

#endif  // SRC_AIEC_INTERNAL_NORMALISED_FILTER_H_
