/*
 * Runs one network pass per frame and turns its complex mask into gains, scaled by two smoothed
 * values that follow the network's echo scalar. The state mats are both inputs of this frame and
 * targets of its refresh outputs, so frames must arrive in order, with a Reset between unrelated
 * streams. s1_ and s2_ move only after a successful pass, and s2_ only on frames wider than 257
 * bins.
 */
#include "src/aiec/95m_mdf/aiec_filter_95m_mdf.h"

#include <math.h>

#include <algorithm>
#include <new>

namespace {

constexpr int kBins = 257;

struct MatRow {
  int32_t refresh_output;  // -1: not refreshed
  int32_t w, h, c;         // c 0: two-dimensional
};

// Row k describes input k. Row 0 is the feature mat, filled from the spectra; rows 1 to 17 name
// the output that becomes that state for the next frame.
constexpr MatRow kMats[18] = {
    {-1, kBins, 4, 1}, {65, 65, 4, 4},   {64, 33, 4, 32},  {63, 17, 4, 64},
    {62, 9, 4, 96},    {89, 128, 1, 0},  {94, 128, 1, 0},  {99, 128, 1, 0},
    {104, 128, 1, 0},  {109, 128, 1, 0}, {114, 128, 1, 0}, {119, 128, 1, 0},
    {124, 128, 1, 0},  {129, 128, 1, 0}, {193, 9, 4, 192}, {192, 9, 4, 192},
    {191, 17, 4, 128}, {190, 33, 4, 64},
};
constexpr int32_t kMaskOutput = 196;
constexpr int32_t kScalarOutput = 197;

}  // namespace

AiecFilter95mMdf::AiecFilter95mMdf(NetFactory factory)
    : AiecFilterCommon(factory, 512, kBins, "Large-KTV") {
  if (!ready())
    return;
  features_.resize(4 * kBins);
  mask_.resize(2 * kBins);
  Reset();
}

bool AiecFilter95mMdf::MakeMats() {
  bool ok = true;
  for (int k = 0; k < 18 && ok; ++k)
    ok = (mats_[k] = holder_->AddMat(kMats[k].w, kMats[k].h, kMats[k].c));
  ok = ok && (mask_mat_ = holder_->AddMat(0));
  ok = ok && (scalar_mat_ = holder_->AddMat(0));
  return ok;
}

void AiecFilter95mMdf::Reset() {
  if (holder_)
    holder_->ZeroMats();
  s1_ = 0.0f;
  s2_ = 0.0f;
}

// Cubic below 0.7 and a cube root from there up, meeting at 0.7: c = 0.35 gives r = 0.5 and 0.7 *
// 0.125 = 0.0875, while c = 1 gives 1.
float AiecFilter95mMdf::RemapEcho(float c) {
  if (c >= 0.7f)
    return 0.7f + 0.3f * cbrtf(3.3333333f * c - 2.3333333f);
  const float r = c * 1.4285715f;
  return 0.7f * r * r * r;
}

bool AiecFilter95mMdf::RunNetwork(float* scalar) {
  InferenceHolder* h = holder_.get();
  if (!InferenceHolder::Put(mats_[0], features_.data(), features_.size()))
    return false;
  h->NewFrame();
  InferenceExtractor* ex = h->NewExtractor();
  if (!ex)
    return false;
  for (int k = 0; k < 18; ++k) {
    if (ex->Input(k, mats_[k]) != 0)
      return false;
  }
  if (ex->Extract(kMaskOutput, mask_mat_) != 0 ||
      !InferenceHolder::Copy(mask_mat_, mask_.size(), mask_.data()) ||
      ex->Extract(kScalarOutput, scalar_mat_) != 0 ||
      !InferenceHolder::Copy(scalar_mat_, 1, scalar))
    return false;
  // Each refresh output lands in the mat that feeds the next frame, such as output 65 in mat 1.
  // Mat 0 is skipped because Put refills it.
  for (int k = 1; k < 18; ++k) {
    if (ex->Extract(kMats[k].refresh_output, mats_[k]) != 0)
      return false;
  }
  return true;
}

int32_t AiecFilter95mMdf::Process(const VekComplexBuffer& d,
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
  std::fill(features_.begin(), features_.end(), 0.0f);
  const VekComplexBuffer* spectra[4] = {&d, &x, &e, &y};
  for (int row = 0; row < 4; ++row)
    aiec_internal::CompressedFeature(*spectra[row], n, &features_[row * kBins]);
  float c = 0.0f;
  if (!RunNetwork(&c))
    return InferenceFailed();
  *echo = c;

  const float remapped = RemapEcho(c);
  float target = 0.3f, rate = 0.05f;
  if (remapped > 0.9f) {
    target = 1.0f;
    rate = 0.5f;
  } else if (remapped >= 0.5f) {
    target = 1.7500001f * c - 0.57500005f;
    rate = 0.1f;
  }
  // For c = 0.75, remapped is about 0.865, so the target is 0.7375 at rate 0.1, and s1_ goes from
  // 0 to 0.07375.
  s1_ += rate * (target - s1_);

  for (int j = 0; j < n; ++j) {
    const double a = mask_[j], b = mask_[kBins + j];
    const double er = e.re[j], ei = e.im[j];
    const double sr = a * er - b * ei, si = a * ei + b * er;
    const double s2 = sr * sr + si * si, e2 = er * er + ei * ei;
    double k = 0.0;
    aiec_internal::SharpenedRatio(sqrt(s2), sqrt(e2), &k);
    double m = c > 0.8f ? 1.0 : k;
    if (variant_flag_ == 1)
      m *= s1_;
    gains[j] = aiec_internal::LimitedGain(m * m * s2, e2);
  }
  if (bins > kBins) {
    const float upper = c > 0.9f   ? 0.5f
                        : c < 0.5f ? 0.0f
                                   : 1.2500001f * c - 0.62500006f;
    // Halving makes 2 * upper the resting value: a steady 0.5 settles at 1, and 0 halves the state
    // on each wide frame.
    s2_ = 0.5f * s2_ + upper;
    float sum = 0.0f;
    for (int j = 192; j < 256; ++j)
      sum += gains[j];
    const float g = s2_ * sum / 64.0f;
    // Starts at 256, so on a wide frame the network's own gain for its last bin is replaced too.
    for (int j = 256; j < bins; ++j)
      gains[j] = g;
  }
  return 0;
}

AiecFilter* CreateAiecFilter95mMdf(NetFactory factory) {
  return new (std::nothrow) AiecFilter95mMdf(factory);
}
