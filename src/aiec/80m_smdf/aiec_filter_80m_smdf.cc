/*
 * Sets up the shared normalised-spectrum filter with the Large-KTV-32K-ICCRN name and a weight
 * table of its own, leaving frame processing to the base class.
 */
#include "src/aiec/80m_smdf/aiec_filter_80m_smdf.h"

#include <new>

namespace {

struct Table {
  float values[aiec_internal::kNormalisedFeatures];
  Table() {
    static const float kKnown[] = {0.005f, 0.8821f, 0.6785f, 0.5994f};
    for (int i = 0; i < aiec_internal::kNormalisedFeatures; ++i)
      values[i] = i < 4 ? kKnown[i] : kAiecWeightPlaceholder;
  }
};

}  // namespace

AiecFilter80mSmdf::AiecFilter80mSmdf(NetFactory factory)
    : AiecFilter80mSmdf(factory, DefaultWeights()) {}

AiecFilter80mSmdf::AiecFilter80mSmdf(NetFactory factory, const float* weights)
    : NormalisedFilter(factory, "Large-KTV-32K-ICCRN", weights) {}

const float* AiecFilter80mSmdf::DefaultWeights() {
  static const Table table;
  return table.values;
}

AiecFilter* CreateAiecFilter80mSmdf(NetFactory factory) {
  // If the object itself cannot be allocated the result is null, not an exception.
  return new (std::nothrow) AiecFilter80mSmdf(factory);
}
