/*
 * Each frame's four spectra become one block of features, the network turns that into a mask and a
 * scalar, and these become the gains and the echo value. The outputs are set to neutral values
 * before any check, so a caller can apply the gains whatever the return code. Network state is
 * kept in the holder's mats between calls, so frames must arrive in order, with Reset between
 * separate streams.
 */
#include "src/aiec/105m_mdf/aiec_filter_105m_mdf.h"

#include <math.h>

#include <algorithm>
#include <new>

namespace {

constexpr int kBins = 513;

constexpr aiec_internal::ThreeStageIndices kIndices = {
    {0, 2, 3, 4, 5},
    {18, 22, 26, 30, 34, 38, 43, 46, 59, 62},
    {62, 63},
    {64, 65},
    64,
    {22, 30, 38, 46, 59},
    1,
    {7, 8, 9, 10},
    77,
    {86, 94, 102, 110},
    118,
    81,
};

}  // namespace

AiecFilter105mMdf::AiecFilter105mMdf(NetFactory factory)
    : AiecFilterCommon(factory, 1024, kBins, "Large-KTV-32K"),
      net_(kIndices, kBins, kBins) {
  // The buffers stay empty in this case; Process makes the same test before it touches them.
  if (!ready())
    return;
  features_.resize(4 * kBins);
  mask_.resize(kBins);
  Reset();
}

bool AiecFilter105mMdf::MakeMats() {
  return net_.MakeMats(holder_.get());
}

void AiecFilter105mMdf::Reset() {
  if (holder_)
    holder_->ZeroMats();
}

int32_t AiecFilter105mMdf::Process(const VekComplexBuffer& d,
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
  if (!ready())
    return -13;
  if (enable_ != 1)
    return 0;
  if (!loaded_)
    return -21;

  // Bins past 513 are never processed and keep their gain of 1.
  const int n = std::min(bins, kBins);
  // A frame with fewer than 513 bins fills only the start of each row, so the rest must not hold
  // values from the last frame.
  std::fill(features_.begin(), features_.end(), 0.0f);
  const VekComplexBuffer* spectra[4] = {&d, &x, &e, &y};
  for (int row = 0; row < 4; ++row)
    aiec_internal::CompressedFeature(*spectra[row], n, &features_[row * kBins]);
  float scalar = 0.0f;
  if (!net_.Run(holder_.get(), features_.data(), mask_.data(), &scalar))
    return InferenceFailed();

  *echo = std::min(std::max(10.0f * scalar, 0.0f), 1.0f);
  for (int i = 0; i < n; ++i) {
    const double m = mask_[i];
    const double e2 = static_cast<double>(e.re[i]) * e.re[i] +
                      static_cast<double>(e.im[i]) * e.im[i];
    // Works on powers: with a mask of 0.5 and e2 of 4, the target power is 1 and the gain 0.5.
    // Squaring drops the mask's sign.
    gains[i] = aiec_internal::LimitedGain(m * m * e2, e2);
  }
  return 0;
}

// Returns null if the object cannot be allocated. A filter that failed to become ready is still
// returned, and its Process gives -13.
AiecFilter* CreateAiecFilter105mMdf(NetFactory factory) {
  return new (std::nothrow) AiecFilter105mMdf(factory);
}
