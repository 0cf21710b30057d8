// AiecFilter95mMdf: the "Large-KTV" AI echo filter (model ids 5 and 7). One
// network pass per 16 kHz frame (257 bins) gives a complex mask and an echo
// scalar C. The gain is the masked spectrum's magnitude ratio to |e| (1 when
// C > 0.8); with the variant flag set (id 5) it is scaled further by an echo
// state that moves towards 1 while the network is sure of echo. Bins from
// 256 up of a 32 kHz frame follow the mean of bins 192 to 255 through a
// smoothed upper-band state.
#ifndef SRC_AIEC_95M_MDF_AIEC_FILTER_95M_MDF_H_
#define SRC_AIEC_95M_MDF_AIEC_FILTER_95M_MDF_H_

#include <vector>

#include "src/aiec/internal/aiec_filter_common.h"

class AiecFilter95mMdf : public aiec_internal::AiecFilterCommon {
 public:
  explicit AiecFilter95mMdf(NetFactory factory);

  void Reset() override;
  int32_t Process(const VekComplexBuffer& d,
                  const VekComplexBuffer& x,
                  const VekComplexBuffer& e,
                  const VekComplexBuffer& y,
                  int32_t bins,
                  float* gains,
                  float* echo) override;
  void SetVariantFlag(int32_t flag) override { variant_flag_ = flag; }

  // The network's echo scalar C mapped onto the state's scale.
  static float RemapEcho(float c);

 private:
  bool MakeMats() override;
  bool RunNetwork(float* scalar);

  float s1_ = 0.0f;
  float s2_ = 0.0f;
  int32_t variant_flag_ = 1;
  InferenceMat* mats_[18] = {};
  InferenceMat* mask_mat_ = nullptr;
  InferenceMat* scalar_mat_ = nullptr;
  std::vector<float> features_;
  std::vector<float> mask_;
};

#endif  // SRC_AIEC_95M_MDF_AIEC_FILTER_95M_MDF_H_
