// AiecFilter80mMdf: the "Large-Speech-32K-ICCRN" AI echo filter (model id 11),
// one of the two normalised-spectrum filters. Its weight table mixes the fast
// and slow energy averages per feature; only the table's first four trained
// values are known here, the rest hold kAiecWeightPlaceholder until the model's
// own table is supplied through the constructor.
#ifndef SRC_AIEC_80M_MDF_AIEC_FILTER_80M_MDF_H_
#define SRC_AIEC_80M_MDF_AIEC_FILTER_80M_MDF_H_

#include "src/aiec/internal/normalised_filter.h"

class AiecFilter80mMdf : public aiec_internal::NormalisedFilter {
 public:
  explicit AiecFilter80mMdf(NetFactory factory);
  // |weights|: aiec_internal::kNormalisedFeatures values in [0, 1].
  AiecFilter80mMdf(NetFactory factory, const float* weights);

  // The table this variant uses unless given another.
  static const float* DefaultWeights();
};

#endif  // SRC_AIEC_80M_MDF_AIEC_FILTER_80M_MDF_H_
