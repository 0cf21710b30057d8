/*
 * Suppresses noise in 16 kHz audio in place, two 160-sample hops per 320-sample band. Each hop
 * shifts its samples into a history buffer, finds the pitch, combs the frame at that pitch, feeds
 * band features to the network, shapes the answer into per-bin gains and overlap-adds the scaled
 * frame. The 32 kHz entry wraps this path in a band split and merge. The per-bin gains outlive the
 * hop, because the upper bands are scaled with them right afterwards. Audio changes only when the
 * constructor's allocations succeeded and the filter is enabled; without a model the hops still
 * run at unity gain.
 */
#include "src/ains/percepnet/ains_filter_percepnet.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "kivora/kivora_inference_engine.h"
#include "src/ains/internal/upper_bands.h"
#include "src/ains/percepnet/percepnet_pitch.h"
#include "src/common/audio_ring_buffer.h"
#include "src/common/band_splitter.h"
#include "src/common/vek_fft.h"
#include "src/common/vek_log.h"

namespace {

constexpr int kRing = 1600;
constexpr float kPi = 3.14159265358979f;

// Clamps before the cast, since converting an out-of-range float to int16_t is undefined. The
// fraction is dropped toward zero.
int16_t Saturate(float v) {
  return static_cast<int16_t>(std::min(32767.0f, std::max(-32768.0f, v)));
}

}  // namespace

// Defaulted here rather than in the header, where the engine is only forward-declared and
// unique_ptr could not delete it.
PercepnetNet::PercepnetNet() = default;
PercepnetNet::~PercepnetNet() = default;

bool PercepnetNet::Load(const char* path) {
  // One load per engine: a new model needs a new one, and its layers'
  // recurrent state starts afresh with it.
  engine_.reset(new (std::nothrow) kivora::KivoraInferenceEngine);
  return engine_ && engine_->LoadModel(path);
}

// Writes |gains| and |strengths| only after both outputs pass the checks, so a failed run leaves
// them as they were and the caller must not read them.
bool PercepnetNet::run(const float* features, float* gains,
                       float* strengths) {
  if (!engine_ || !engine_->loaded())
    return false;
  kivora::KivoraTensor input(1, 1, AinsFilterPercepnet::kFeatures);
  std::copy(features, features + AinsFilterPercepnet::kFeatures,
            input.data.begin());
  std::vector<kivora::KivoraTensor> outputs;
  if (!engine_->Inference(input, &outputs))
    return false;
  // Fewer or shorter outputs, or values that are not finite, make a failed
  // run: no read past their end, no NaN in the audio.
  constexpr size_t kBands = AinsFilterPercepnet::kBands;
  if (outputs.size() < 2 || outputs[0].size() < kBands ||
      outputs[1].size() < kBands)
    return false;
  for (int k = 0; k < 2; ++k) {
    const float* v = outputs[k].data.data();
    if (!std::all_of(v, v + kBands, [](float x) { return std::isfinite(x); }))
      return false;
  }
  std::copy(outputs[0].data.begin(), outputs[0].data.begin() + kBands, gains);
  std::copy(outputs[1].data.begin(), outputs[1].data.begin() + kBands,
            strengths);
  return true;
}

// At 50 Hz a bin (16 kHz over 320 points), segments widen from 1 bin to 17. The edges must rise
// strictly from 0 to kBins - 1, or the loops below would leave bins without a value.
const int AinsFilterPercepnet::kBandEdges[kBands] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  10, 12,  14,  16,  18,  20,  22,  24,
    26, 29, 32, 36, 40, 45, 51, 57, 64, 72, 81, 91, 102, 114, 128, 143, 160};

void AinsFilterPercepnet::BandSums(const float* bins, float* bands) {
  std::fill(bands, bands + kBands, 0.0f);
  for (int b = 0; b + 1 < kBands; ++b) {
    const int width = kBandEdges[b + 1] - kBandEdges[b];
    for (int k = 0; k < width; ++k) {
      // Bin 9 lies halfway through the segment 8 to 10, so bands 8 and 9 each take half of it.
      const float frac = static_cast<float>(k) / width;
      const float v = bins[kBandEdges[b] + k];
      bands[b] += (1.0f - frac) * v;
      bands[b + 1] += frac * v;
    }
  }
  // The end bands have a neighbour on one side only and collect half a triangle; doubling makes up
  // for the other half.
  bands[0] *= 2.0f;
  bands[kBands - 1] *= 2.0f;
}

void AinsFilterPercepnet::BandsToBins(const float* bands, float* bins) {
  for (int b = 0; b + 1 < kBands; ++b) {
    const int width = kBandEdges[b + 1] - kBandEdges[b];
    for (int k = 0; k < width; ++k) {
      const float frac = static_cast<float>(k) / width;
      bins[kBandEdges[b] + k] = bands[b] + (bands[b + 1] - bands[b]) * frac;
    }
  }
  bins[kBins - 1] = bands[kBands - 1];
}

int AinsFilterPercepnet::LowestBoundedBin(int period) {
  // Period 256 gives 161 * 256 * 0.000125 - 1 = 4.15, so bin 4. Period 0 gives -1, which
  // ShapeGains raises to 0.
  return static_cast<int>(kBins * period * 0.000125f - 1.0f);
}

AinsFilterPercepnet::AinsFilterPercepnet() {
  net_.reset(new (std::nothrow) PercepnetNet);
  fft_ = VekFft_Create(kSize, kHop, 1);
  for (VekRingBuffer*& rb : band_delay_)
    rb = VekRingBuffer_Create(kRing, sizeof(int16_t));
  splitter_ = VekBandSplitter_Create(kVekBandStride);
  usable_ = net_ && fft_ && band_delay_[0] && band_delay_[1] && splitter_;
  Reset();
}

AinsFilterPercepnet::~AinsFilterPercepnet() {
  VekFft_Free(fft_);
  for (VekRingBuffer* rb : band_delay_)
    VekRingBuffer_Free(rb);
  VekBandSplitter_Free(splitter_);
}

// Clears the audio history but keeps the loaded model, its recurrent state and the enable flag.
// The spectra need no clearing, as each hop rewrites them before reading.
void AinsFilterPercepnet::Reset() {
  if (!usable_)
    return;
  for (VekRingBuffer* rb : band_delay_)
    ains_internal::PrimeDelay(rb, kDelay);
  std::fill(std::begin(pitch_buffer_), std::end(pitch_buffer_), 0.0f);
  std::fill(std::begin(ola_), std::end(ola_), 0.0f);
  period_ = 0;
  pitch_gain_ = 0.0f;
  smoothed_ratio_ = 0.0f;
  std::fill(std::begin(gains_), std::end(gains_), 1.0f);
}

int32_t AinsFilterPercepnet::SetModelFilePath(const char* first_path,
                                              const char*) {
  if (!usable_)
    return -13;
  if (paths_.Differ(first_path, "")) {
    loaded_ = net_->Load(first_path);
    if (loaded_) {
      VEK_LOG(kVekLogDiagnostic, "ains percepnet load model successful");
    } else {
      VEK_LOG(kVekLogModelLoadFailed, "ains percepnet load model failed");
    }
    // Stored after a failed load too, so |loaded_| keeps answering for the path given last.
    paths_.Store(first_path, "");
  }
  return loaded_ ? 0 : -21;
}

void AinsFilterPercepnet::lowband_process(int16_t* samples, int32_t length,
                                          int32_t band_length) {
  if (!enable_ || !usable_ || !samples || band_length != kVekBandStride ||
      length < band_length)
    return;
  const int bands = length / band_length;
  for (int h = 0; h < 2; ++h) {
    // Must run before the upper bands are delayed, because it sets the gains that scale them for
    // this same hop.
    Hop(samples + h * kHop);
    ains_internal::DelayUpperBands(band_delay_, samples, bands, h, gains_);
  }
}

void AinsFilterPercepnet::Hop(int16_t* hop) {
  float* const buffer = pitch_buffer_;
  memmove(buffer, buffer + kHop, (kPitchBuffer - kHop) * sizeof(float));
  for (int i = 0; i < kHop; ++i)
    buffer[kPitchBuffer - kHop + i] = hop[i];

  // The analysed frame ends one hop before the newest samples.
  VekFft_ForwardSplit(fft_, buffer + kPitchAnalysis - kSize, x_re_, x_im_,
                      kSize);

  float lp[kPitchAnalysis / 2];
  PercepnetPitchDownsample(buffer, kPitchAnalysis, lp);
  const PercepnetPitchResult search = PercepnetPitchSearch(
      lp + kMaxPeriod / 2, lp, kPitchFrame, kMaxPeriod - 3 * kMinPeriod);
  // The search index counts down from the longest lag: index 0 means 256 samples, index 156 means
  // 100. The next call may then replace this period.
  int period = kMaxPeriod - search.index;
  pitch_gain_ = PercepnetRemoveDoubling(lp, kMaxPeriod, kMinPeriod,
                                        kPitchFrame, &period, period_,
                                        pitch_gain_);
  period_ = period;

  // The frame combed at +-1 period.
  const float* q = buffer + kPitchBuffer - kCombSpan;
  // Clamped because periods above 160 reach past the 640-sample span: at n = 0, period 256 asks
  // for index -96 and gets sample 0.
  auto at = [q](int i) { return q[std::min(std::max(i, 0), kCombSpan - 1)]; };
  float comb[kSize];
  for (int n = 0; n < kSize; ++n)
    comb[n] = at(kHop + n + period) + at(kHop + n) + at(kHop + n - period);
  VekFft_ForwardSplit(fft_, comb, p_re_, p_im_, kSize);

  float xx[kBins], pp[kBins], xp[kBins];
  for (int i = 0; i < kBins; ++i) {
    xx[i] = x_re_[i] * x_re_[i] + x_im_[i] * x_im_[i];
    pp[i] = p_re_[i] * p_re_[i] + p_im_[i] * p_im_[i];
    xp[i] = x_re_[i] * p_re_[i] + x_im_[i] * p_im_[i];
  }
  float ex[kBands], ep[kBands], exp_[kBands];
  BandSums(xx, ex);
  BandSums(pp, ep);
  BandSums(xp, exp_);

  // Magnitudes come from the newest 320 samples, one hop later than the frame being filtered, so
  // the network sees 10 ms ahead.
  VekFft_ForwardSplit(fft_, buffer + kPitchBuffer - kSize, y_re_, y_im_,
                      kSize);
  float magnitude[kBins];
  for (int i = 0; i < kBins; ++i)
    magnitude[i] = sqrtf(y_re_[i] * y_re_[i] + y_im_[i] * y_im_[i]);

  float features[kFeatures];
  BandSums(magnitude, features);
  for (int b = 0; b < kBands; ++b) {
    // The small constant keeps a silent band at 0 instead of 0 / 0.
    const float coherence = exp_[b] / sqrtf(ex[b] * ep[b] + 1e-15f);
    features[kBands + b] = 10.0f * std::min(1.0f, std::max(0.0f, coherence));
  }
  features[2 * kBands] = 10.0f * period / 196.0f;
  features[2 * kBands + 1] = 10.0f * search.correlation;

  float band_gains[kBands], strengths[kBands];
  if (net_->run(features, band_gains, strengths)) {
    ShapeGains(band_gains, strengths, ex);
  } else {
    VEK_LOG_INFERENCE_FAILED("ains model inference error");
    std::fill(std::begin(gains_), std::end(gains_), 1.0f);
    smoothed_ratio_ = 0.0f;
  }

  float out_re[kBins], out_im[kBins], frame[kSize];
  for (int i = 0; i < kBins; ++i) {
    // Only the original spectrum is scaled; the combed one influences the gains and is never
    // output itself.
    out_re[i] = x_re_[i] * gains_[i];
    out_im[i] = x_im_[i] * gains_[i];
  }
  VekFft_InverseSplit(fft_, out_re, out_im, frame, kSize);
  for (int i = 0; i < kSize; ++i)
    ola_[i] += frame[i];
  for (int i = 0; i < kHop; ++i)
    hop[i] = Saturate(ola_[i]);
  // The first half was completed by this frame and is now out; the second half waits for the next
  // frame, so it moves down and zeros follow it.
  memmove(ola_, ola_ + kHop, kHop * sizeof(float));
  std::fill(ola_ + kHop, ola_ + kSize, 0.0f);
}

void AinsFilterPercepnet::ShapeGains(const float* band_gains,
                                     const float* strengths,
                                     const float* ex) {
  float mean = 0.0f;
  for (int b = 0; b < kBands; ++b)
    mean += band_gains[b];
  mean /= kBands;
  // Mean gain g is read as a signal-to-noise ratio g / (1 - g), averaged with the previous value.
  // A mean of 0.8 gives 4; from 0 that smooths to 2, about 6 dB.
  smoothed_ratio_ =
      (smoothed_ratio_ + mean / std::max(1.0f - mean, 0.0001f)) / 2.0f;
  const float snr =
      smoothed_ratio_ > 0.0f
          ? std::min(30.0f, std::max(-30.0f, 20.0f * log10f(smoothed_ratio_)))
          : -30.0f;

  // How far the pitch filter would raise each low bin bounds its gain.
  static constexpr float kLowBinWeights[kLowBins] = {3.0f, 3.0f, 3.0f, 3.0f,
                                                     2.5f, 2.0f, 1.8f, 1.6f,
                                                     1.4f, 1.2f};
  const int low = std::max(0, LowestBoundedBin(period_));
  float strength[kBins];
  BandsToBins(strengths, strength);
  float ratio[kBins];
  std::fill(std::begin(ratio), std::end(ratio), 1.0f);
  for (int i = low; i < kLowBins; ++i) {
    const float r = strength[i];
    const float w = snr <= 0.0f ? 1.0f : kLowBinWeights[i];
    const float re = x_re_[i] * (1.0f - r) + p_re_[i] * r * w;
    const float im = x_im_[i] * (1.0f - r) + p_im_[i] * r * w;
    const float filtered = re * re + im * im;
    const float original = x_re_[i] * x_re_[i] + x_im_[i] * x_im_[i];
    ratio[i] = sqrtf(filtered / std::max(original, 0.01f));
  }

  float sharpened[kBands];
  float num = 0.0f, den = 0.0f;
  for (int b = 0; b < kBands; ++b) {
    // Lowers middling gains while 0 and 1 stay put. For 0.5 in every band it gives 0.354, a =
    // 1.414 and norm = 1.178, so the final gain is 0.416. A silent frame has num = 0, hence zero
    // gains.
    sharpened[b] = band_gains[b] * sinf(kPi / 2.0f * band_gains[b]);
    num += ex[b] * band_gains[b];
    den += ex[b] * sharpened[b];
  }
  const float a = num / (den + 1e-6f);
  const float norm = sqrtf(1.02f * a / (1.0f + 0.02f * a * a));
  for (float& g : sharpened)
    g *= norm;
  BandsToBins(sharpened, gains_);
  // A ratio of 2 caps the gain at 0.5; bins from kLowBins up have ratio 1 and so a cap of 1.
  for (int i = low; i < kBins; ++i)
    gains_[i] =
        std::min(std::max(gains_[i], 0.0f), 1.0f / std::max(ratio[i], 0.0001f));
}

void AinsFilterPercepnet::Process32khz(int16_t* samples, int32_t length) {
  // Checked here as well as in lowband_process, so that a disabled filter returns the samples bit
  // for bit instead of passing them through split and merge.
  if (!enable_ || !usable_ || !samples || length != 2 * kVekBandStride)
    return;
  int16_t bands[2 * kVekBandStride];
  VekBandSplitter_Split(splitter_, samples, length, bands);
  lowband_process(bands, length, kVekBandStride);
  VekBandSplitter_Merge(splitter_, bands, length, samples);
}

// The factory argument is ignored. Null means the object itself could not be allocated; if one of
// its parts failed, the filter exists but SetModelFilePath returns -13.
AinsFilter* CreateAinsFilterPercepnet(NetFactory) {
  return new (std::nothrow) AinsFilterPercepnet;
}
