// AiecFilter95mAmdf: the "Large-HiFi" AI echo filter (model id 3). It feeds
// the compressed d, x, e and y spectra of a 16 kHz frame (257 bins) to a
// three-stage streaming network whose complex mask estimates the echo-free
// spectrum; the gain is that estimate's sharpened magnitude ratio to |e|.
// Bins above 256 of a 32 kHz frame get the mean gain of bins 192 to 255.
#ifndef SRC_AIEC_95M_AMDF_AIEC_FILTER_95M_AMDF_H_
#define SRC_AIEC_95M_AMDF_AIEC_FILTER_95M_AMDF_H_

#include <vector>

#include "src/aiec/internal/aiec_filter_common.h"
#include "src/aiec/internal/three_stage_net.h"

class AiecFilter95mAmdf : public aiec_internal::AiecFilterCommon {
 public:
  explicit AiecFilter95mAmdf(NetFactory factory);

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

#endif  // SRC_AIEC_95M_AMDF_AIEC_FILTER_95M_AMDF_H_
