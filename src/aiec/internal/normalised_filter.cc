/*
 * Computes one frame's gains from the error and echo-estimate spectra; the near and far spectra go
 * unused. Process turns both into magnitudes, updates two running averages per bin, scales each
 * bin by them and feeds six input rows plus three state mats to the network. The averages and the
 * state mats carry over from frame to frame, so frames must arrive in order. The echo output is
 * always 1.
 */
#include "src/aiec/internal/normalised_filter.h"

#include <math.h>

#include <algorithm>

namespace aiec_internal {

NormalisedFilter::NormalisedFilter(NetFactory factory,
                                   const char* log_name,
                                   const float* weights)
    : AiecFilterCommon(factory, 1024, 513, log_name) {
  // Without the holder or path buffers the vectors stay empty, and Process returns at the same
  // check before indexing them.
  if (!ready())
    return;
  weights_.assign(weights, weights + kNormalisedFeatures);
  fast_.assign(kNormalisedFeatures, 0.0f);
  slow_.assign(kNormalisedFeatures, 0.0f);
  for (std::vector<float>& input : inputs_)
    input.assign(kNormalisedBins, 0.0f);
  Reset();
}

bool NormalisedFilter::MakeMats() {
  bool ok = true;
  for (int i = 0; i < 6 && ok; ++i)
    ok = (input_mats_[i] = holder_->AddMat(1, kNormalisedBins));
  for (int i = 0; i < 3 && ok; ++i)
    ok = (state_mats_[i] = holder_->AddMat(32, 64));
  return ok && (output_mat_ = holder_->AddMat(0));
}

// The averages adapt to the room, not the stream: a reset keeps them.
void NormalisedFilter::Reset() {
  if (holder_)
    holder_->ZeroMats();
}

int32_t NormalisedFilter::Process(const VekComplexBuffer&,
                                  const VekComplexBuffer&,
                                  const VekComplexBuffer& e,
                                  const VekComplexBuffer& y,
                                  int32_t bins,
                                  float* gains,
                                  float* echo) {
  bins = std::max(0, bins);
  // Unity is written first so that every early return, and a failed inference, leaves the signal
  // unattenuated.
  for (int i = 0; i < bins; ++i)
    gains[i] = 1.0f;
  *echo = 1.0f;
  if (!ready())
    return -13;
  if (enable_ != 1)
    return 0;
  if (!loaded_)
    return -21;

  const int n = std::min(bins, kNormalisedBins);
  // Bins the caller does not supply count as silence: with 300 bins, entries 300 to 511 of each
  // half stay 0 and their averages decay.
  float v[kNormalisedFeatures] = {};
  for (int i = 0; i < n; ++i) {
    v[i] = 2.0f * sqrtf(y.re[i] * y.re[i] + y.im[i] * y.im[i]);
    v[kNormalisedBins + i] =
        2.0f * sqrtf(e.re[i] * e.re[i] + e.im[i] * e.im[i]);
  }
  float q[kNormalisedFeatures];
  const float root2 = sqrtf(2.0f);
  for (int j = 0; j < kNormalisedFeatures; ++j) {
    slow_[j] = 0.985f * slow_[j] + 0.015f * v[j];
    fast_[j] = 0.92f * fast_[j] + 0.08f * v[j];
    // A weight of 0 follows the fast average and 1 the slow one. The small offset keeps the
    // negative power finite when both averages are 0.
    const float m = (fast_[j] + 1e-10f) + weights_[j] * (slow_[j] - fast_[j]);
    // Compresses level: once the averages settle, v = 1 gives v * q of about 0.32 and v = 100
    // about 3.79. For v = 0 the numerator is exactly 0.
    q[j] = (sqrtf(v[j] * powf(m, -0.3f) + 2.0f) - root2) / (v[j] + 1e-10f);
  }
  // Inputs: normalised |e|, normalised |y|, Y' im, Y' re, E' im, E' re.
  for (int i = 0; i < kNormalisedBins; ++i) {
    const bool in = i < n;
    const float qy = q[i], qe = q[kNormalisedBins + i];
    inputs_[0][i] = v[kNormalisedBins + i] * qe;
    inputs_[1][i] = v[i] * qy;
    // The factor 2 matches the one in v, so each complex pair has the magnitude given in the row
    // for its spectrum.
    inputs_[2][i] = in ? 2.0f * qy * y.im[i] : 0.0f;
    inputs_[3][i] = in ? 2.0f * qy * y.re[i] : 0.0f;
    inputs_[4][i] = in ? 2.0f * qe * e.im[i] : 0.0f;
    inputs_[5][i] = in ? 2.0f * qe * e.re[i] : 0.0f;
  }

  InferenceHolder* h = holder_.get();
  h->NewFrame();
  InferenceExtractor* ex = h->NewExtractor();
  bool ok = ex != nullptr;
  for (int i = 0; i < 6 && ok; ++i) {
    ok = InferenceHolder::Put(input_mats_[i], inputs_[i].data(),
                              kNormalisedBins) &&
         ex->Input(i, input_mats_[i]) == 0;
  }
  for (int i = 0; i < 3 && ok; ++i)
    ok = ex->Input(6 + i, state_mats_[i]) == 0;
  static const int32_t kStateOutputs[3] = {554, 553, 552};
  // Extracting into the mats just used as inputs 6 to 8 makes this frame's state the next frame's
  // input.
  for (int i = 0; i < 3 && ok; ++i)
    ok = ex->Extract(kStateOutputs[i], state_mats_[i]) == 0;
  float out[kNormalisedBins];
  ok = ok && ex->Extract(551, output_mat_) == 0 &&
       InferenceHolder::Copy(output_mat_, kNormalisedBins, out);
  if (!ok)
    return InferenceFailed();

  std::copy(out, out + n, gains);
  // The network has no output for bin 512 of a 513-bin frame, so it repeats the gain of bin 511.
  for (int i = kNormalisedBins; i < bins; ++i)
    gains[i] = out[kNormalisedBins - 1];
  return 0;
}

}  // namespace aiec_internal
