/*
 * Turns four spectra into per-bin gains by way of a complex mask from the three-stage network.
 * Process writes unity gains and a zero echo before its checks, so an early return still leaves
 * usable output. The streaming state sits in the holder's mats, which net_ sets up and Reset
 * zeroes.
 */
#include "src/aiec/95m_amdf/aiec_filter_95m_amdf.h"

#include <math.h>

#include <algorithm>
#include <new>

namespace {

constexpr int kBins = 257;

// Blob numbers by stage, with -1 where this model has no such blob. The encoder's last output, 61,
// also feeds the middle stage, whose 63 goes to the decoder; that yields the mask as 107 and the
// scalar as 72.
constexpr aiec_internal::ThreeStageIndices kIndices = {
    {0, 1, 2, 3, 4},
    {17, 21, 25, 29, 33, 37, 42, 45, 58, 61},
    {61, 62},
    {63, 64},
    63,
    {21, 29, 37, 45, 58},
    -1,
    {6, 7, 8, 9},
    -1,
    {77, 85, 93, 101},
    107,
    72,
};

}  // namespace

AiecFilter95mAmdf::AiecFilter95mAmdf(NetFactory factory)
    : AiecFilterCommon(factory, 512, kBins, "Large-HiFi"),
      net_(kIndices, kBins, 2 * kBins) {
  if (!ready())
    return;
  features_.resize(4 * kBins);
  mask_.resize(2 * kBins);
  Reset();
}

bool AiecFilter95mAmdf::MakeMats() {
  return net_.MakeMats(holder_.get());
}

void AiecFilter95mAmdf::Reset() {
  if (holder_)
    holder_->ZeroMats();
}

int32_t AiecFilter95mAmdf::Process(const VekComplexBuffer& d,
                                   const VekComplexBuffer& x,
                                   const VekComplexBuffer& e,
                                   const VekComplexBuffer& y,
                                   int32_t bins,
                                   float* gains,
                                   float* echo) {
  bins = std::max(0, bins);
  for (int i = 0; i < bins; ++i)
    gains[i] = 1.0f;
  *echo = 0.0f;
  if (enable_ != 1)
    return 0;
  if (!ready())
    return -13;
  if (!loaded_)
    return -21;

  const int n = std::min(bins, kBins);
  // A frame shorter than 257 bins then leaves zeros at the end of each row, not values from an
  // earlier frame.
  std::fill(features_.begin(), features_.end(), 0.0f);
  const VekComplexBuffer* spectra[4] = {&d, &x, &e, &y};
  for (int row = 0; row < 4; ++row)
    aiec_internal::CompressedFeature(*spectra[row], n, &features_[row * kBins]);
  float scalar = 0.0f;
  if (!net_.Run(holder_.get(), features_.data(), mask_.data(), &scalar))
    return InferenceFailed();

  *echo = scalar;
  for (int j = 0; j < n; ++j) {
    const double a = mask_[j], b = mask_[kBins + j];
    const double er = e.re[j], ei = e.im[j];
    // Complex product of mask and e: a = 0.5, b = 0 on e = 3 + 4i gives s2 = 6.25 against e2 = 25.
    const double sr = a * er - b * ei, si = a * ei + b * er;
    const double s2 = sr * sr + si * si, e2 = er * er + ei * ei;
    const double g = aiec_internal::SharpenedRatio(sqrt(s2), sqrt(e2), nullptr);
    gains[j] = aiec_internal::LimitedGain(g * g * s2, e2);
  }
  if (bins > kBins) {
    float sum = 0.0f;
    for (int j = 192; j < 256; ++j)
      sum += gains[j];
    for (int j = kBins; j < bins; ++j)
      gains[j] = sum / 64.0f;
  }
  return 0;
}

AiecFilter* CreateAiecFilter95mAmdf(NetFactory factory) {
  return new (std::nothrow) AiecFilter95mAmdf(factory);
}
