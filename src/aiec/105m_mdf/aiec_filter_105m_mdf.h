// AiecFilter105mMdf: the "Large-KTV-32K" AI echo filter (model id 6). It
// feeds the compressed d, x, e and y spectra of a 32 kHz frame (513 bins)
// to a three-stage streaming network and takes min(|mask|, 1) per bin as
// the gain; the echo value is ten times the network's scalar, in [0, 1].
#ifndef SRC_AIEC_105M_MDF_AIEC_FILTER_105M_MDF_H_
#define SRC_AIEC_105M_MDF_AIEC_FILTER_105M_MDF_H_

#include <vector>

#include "src/aiec/internal/aiec_filter_common.h"
#include "src/aiec/internal/three_stage_net.h"

class AiecFilter105mMdf : public aiec_internal::AiecFilterCommon {
 public:
  explicit AiecFilter105mMdf(NetFactory factory);

  void Reset() override;
  int32_t Process(const VekComplexBuffer& d,
                  const VekComplexBuffer& x,
                  const VekComplexBuffer& e,
                  const VekComplexBuffer& y,
                  int32_t bins,
                  float* gains,
                  float* echo) override;

 private:
  bool MakeMats() override;

  aiec_internal::ThreeStageNet net_;
  std::vector<float> features_;
  std::vector<float> mask_;
};

#endif  // SRC_AIEC_105M_MDF_AIEC_FILTER_105M_MDF_H_
