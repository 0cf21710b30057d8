/*
 * Hands the shared normalised-spectrum filter its model name and weight table; the base class does
 * all the frame processing.
 */
#include "src/aiec/80m_mdf/aiec_filter_80m_mdf.h"

#include <new>

namespace {

struct Table {
  float values[aiec_internal::kNormalisedFeatures];
  Table() {
    static const float kKnown[] = {0.64747f, 0.50745f, 0.9271f, 0.04558f};
    for (int i = 0; i < aiec_internal::kNormalisedFeatures; ++i)
      values[i] = i < 4 ? kKnown[i] : kAiecWeightPlaceholder;
  }
};

}  // namespace

AiecFilter80mMdf::AiecFilter80mMdf(NetFactory factory)
    : AiecFilter80mMdf(factory, DefaultWeights()) {}

AiecFilter80mMdf::AiecFilter80mMdf(NetFactory factory, const float* weights)
    : NormalisedFilter(factory, "Large-Speech-32K-ICCRN", weights) {}

const float* AiecFilter80mMdf::DefaultWeights() {
  // Built on the first call and kept from then on, so the returned pointer stays valid after the
  // function returns.
  static const Table table;
  return table.values;
}

AiecFilter* CreateAiecFilter80mMdf(NetFactory factory) {
  return new (std::nothrow) AiecFilter80mMdf(factory);
}
