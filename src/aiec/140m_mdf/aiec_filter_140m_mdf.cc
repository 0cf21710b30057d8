/*
 * Each frame's e and y spectra go into a recurrent network, which returns three values per bin
 * that scale and shift e; the gain is the size of the result relative to e. The mats have fixed
 * places: six for the current spectra, then 35 states that each frame reads and replaces. Because
 * of those states, frames must arrive in order, with Reset between separate streams. The gains
 * start at 1, so the early exits leave the signal unchanged.
 */
#include "src/aiec/140m_mdf/aiec_filter_140m_mdf.h"

#include <math.h>

#include <algorithm>
#include <new>

namespace {

// One less than the 513 bins given to the base class; Process fills the last bin separately.
constexpr int kBins = 512;

// Shapes (w, h, c) of mats 8 to 41.
constexpr int32_t kStates[34][3] = {
    {2, 512, 5},  {2, 512, 5},  {2, 512, 5},  {2, 512, 5},  {256, 2, 5},
    {256, 16, 5}, {128, 2, 5},  {128, 16, 5}, {64, 2, 10},  {64, 16, 10},
    {64, 2, 10},  {64, 16, 10}, {256, 2, 5},  {256, 16, 5}, {128, 2, 5},
    {128, 16, 5}, {64, 2, 10},  {64, 16, 10}, {64, 2, 10},  {64, 16, 10},
    {64, 2, 20},  {64, 16, 20}, {64, 2, 10},  {64, 16, 10}, {128, 2, 5},
    {128, 16, 5}, {256, 2, 5},  {256, 16, 5}, {64, 2, 10},  {64, 16, 10},
    {128, 2, 5},  {128, 16, 5}, {256, 2, 5},  {256, 16, 5},
};
// Outputs refreshing mats 7 to 41.
constexpr int32_t kRefresh[35] = {
    1387, 202, 308, 1213, 1317, 345, 360, 443, 458, 541,  556,  639,
    654,  391, 406, 489,  504,  587, 602, 685, 700, 730,  747,  816,
    831,  926, 941, 1034, 1049, 854, 869, 974, 989, 1082, 1097,
};
constexpr int32_t kOutputs[3] = {1386, 1388, 1389};  // A, B, C

}  // namespace

AiecFilter140mMdf::AiecFilter140mMdf(NetFactory factory)
    : AiecFilterCommon(factory, 1024, 513, "Large-Speech-32K-ICCRN-CF") {
  if (!ready())
    return;
  for (std::vector<float>& w : work_)
    w.assign(kBins, 0.0f);
  Reset();
}

// The order fixes the network input numbers, since Process binds mats_[k] to input k. Creation
// stops at the first null, and the result is then false.
bool AiecFilter140mMdf::MakeMats() {
  bool ok = true;
  for (int k = 0; k < 6 && ok; ++k)
    ok = (mats_[k] = holder_->AddMat(1, kBins));
  ok = ok && (mats_[6] = holder_->AddMat(20, 64));
  for (int k = 0; k < 34 && ok; ++k)
    ok = (mats_[7 + k] =
              holder_->AddMat(kStates[k][0], kStates[k][1], kStates[k][2]));
  // Created empty: Extract fills them, and they are never bound as inputs.
  for (int k = 0; k < 3 && ok; ++k)
    ok = (outputs_[k] = holder_->AddMat(0));
  return ok;
}

void AiecFilter140mMdf::Reset() {
  if (holder_)
    holder_->ZeroMats();
}

// The first two spectra are unnamed because this network does not use them. The echo output is not
// estimated either and stays at 1.
int32_t AiecFilter140mMdf::Process(const VekComplexBuffer&,
                                   const VekComplexBuffer&,
                                   const VekComplexBuffer& e,
                                   const VekComplexBuffer& y,
                                   int32_t bins,
                                   float* gains,
                                   float* echo) {
  bins = std::max(0, bins);
  for (int i = 0; i < bins; ++i)
    gains[i] = 1.0f;
  *echo = 1.0f;
  if (!ready())
    return -13;
  if (enable_ != 1)
    return 0;
  if (!loaded_)
    return -21;

  const int n = std::min(bins, kBins);
  // work_: 2e re, 2e im, 2y re, 2y im, |2e|, |2y|.
  for (int i = 0; i < kBins; ++i) {
    // Bins beyond the caller's count are fed as zeros, so the network gets 512 values and no
    // leftovers from the last frame.
    const bool in = i < n;
    const float er = in ? 2.0f * e.re[i] : 0.0f,
                ei = in ? 2.0f * e.im[i] : 0.0f;
    const float yr = in ? 2.0f * y.re[i] : 0.0f,
                yi = in ? 2.0f * y.im[i] : 0.0f;
    work_[0][i] = er;
    work_[1][i] = ei;
    work_[2][i] = yr;
    work_[3][i] = yi;
    work_[4][i] = sqrtf(er * er + ei * ei);
    work_[5][i] = sqrtf(yr * yr + yi * yi);
  }

  InferenceHolder* h = holder_.get();
  h->NewFrame();
  InferenceExtractor* ex = h->NewExtractor();
  bool ok = ex != nullptr;
  for (int k = 0; k < 6 && ok; ++k)
    ok = InferenceHolder::Put(mats_[k], work_[k].data(), kBins);
  for (int k = 0; k < 41 && ok; ++k)
    ok = ex->Input(k, mats_[k]) == 0;
  float abc[3][kBins];
  for (int k = 0; k < 3 && ok; ++k)
    ok = ex->Extract(kOutputs[k], outputs_[k]) == 0 &&
         InferenceHolder::Copy(outputs_[k], kBins, abc[k]);
  // Entry k replaces mats_[6 + k], the mat that feeds input 6 + k on the next frame, so the table
  // order must match MakeMats. A failure here fails the frame although the three outputs are
  // already copied.
  for (int k = 0; k < 35 && ok; ++k)
    ok = ex->Extract(kRefresh[k], mats_[6 + k]) == 0;
  if (!ok)
    return InferenceFailed();

  for (int j = 0; j < n; ++j) {
    const double a = abc[0][j], b = abc[1][j], c = abc[2][j];
    const double er = work_[0][j], ei = work_[1][j];
    // The value a scales e, while c and b shift its real and imaginary parts. With e = (2, 0), a =
    // 0.5, b = 0 and c = 0.2 the result is (1.2, 0), so p = 1.44, o = 4 and the gain is 0.6.
    const double sr = a * er + c, si = a * ei + b;
    const double o = er * er + ei * ei;
    double p = sr * sr + si * si;
    if (variant_flag_ == 1) {
      const double g = aiec_internal::SharpenedRatio(sqrt(p), sqrt(o), nullptr);
      // The factor applies to amplitude, so it is squared for power. The cap at o keeps this
      // variant's gain at or below 1; without the flag it may go higher.
      p = std::min(o, std::max(g * g * p, 0.0));
    }
    // Both powers carry the same doubling of e, so it cancels out. The small constant avoids
    // dividing by zero in an empty bin.
    gains[j] = static_cast<float>(sqrt(p / (o + 1e-10)));
  }
  // Runs only for more than 512 bins, when gains[511] has just been computed: for 513 bins, bin
  // 512 copies bin 511.
  for (int j = kBins; j < bins; ++j)
    gains[j] = gains[kBins - 1];
  return 0;
}

AiecFilter* CreateAiecFilter140mMdf(NetFactory factory) {
  return new (std::nothrow) AiecFilter140mMdf(factory);
}
