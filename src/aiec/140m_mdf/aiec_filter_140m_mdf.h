// AiecFilter140mMdf: the "Large-Speech-32K-ICCRN-CF" AI echo filter (model
// ids 15 and 16). It feeds 2e and 2y of a 32 kHz frame (512 bins) to a
// network with 35 state tensors and builds an echo-free estimate
// S = A * 2e + (C + iB). With the variant flag 1 (id 15) the gain is
// |S| / |2e| sharpened and at most 1; with 0 (id 16) it is the plain ratio
// and may exceed 1.
#ifndef SRC_AIEC_140M_MDF_AIEC_FILTER_140M_MDF_H_
#define SRC_AIEC_140M_MDF_AIEC_FILTER_140M_MDF_H_

#include <vector>

#include "src/aiec/internal/aiec_filter_common.h"

class AiecFilter140mMdf : public aiec_internal::AiecFilterCommon {
 public:
  explicit AiecFilter140mMdf(NetFactory factory);

  void Reset() override;
  int32_t Process(const VekComplexBuffer& d,
                  const VekComplexBuffer& x,
                  const VekComplexBuffer& e,
                  const VekComplexBuffer& y,
                  int32_t bins,
                  float* gains,
                  float* echo) override;
  void SetVariantFlag(int32_t flag) override { variant_flag_ = flag; }

 private:
  bool MakeMats() override;

  int32_t variant_flag_ = 1;
  InferenceMat* mats_[41] = {};  // mat k + 1 is input k
  InferenceMat* outputs_[3] = {};
  std::vector<float> work_[6];
};

#endif  // SRC_AIEC_140M_MDF_AIEC_FILTER_140M_MDF_H_
