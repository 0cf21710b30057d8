/*
 * Replaces noisy stretches of marked PCM with a vocoder resynthesis whose F0 is zero there.
 * BuildF0DenoiseMask marks the samples of the target tokens; Process splits that mask into widened
 * regions and, for each, flags noisy frames, analyses, resynthesizes and blends the result in. The
 * steps share one 5 ms frame grid, and their frame counts must agree. Samples outside the mask
 * keep their input value, and if one region fails the whole call hands back the input.
 */
#include "sdk/voxcore/tts/offline/internal/audio_postprocess/f0_denoise_post_processor.h"

#include <math.h>

#include <algorithm>
#include <complex>
#include <memory>

#include "sdk/voxcore/tts/offline/internal/offline_tts_log.h"
#include "sdk/voxcore/tts/offline/internal/vocoder/vocoder_analysis.h"
#include "sdk/voxcore/tts/offline/internal/vocoder/vocoder_fft.h"
#include "sdk/voxcore/tts/offline/internal/vocoder/vocoder_synthesis.h"
#include "sdk/voxcore/tts/offline/internal/vocoder/vocoder_workspace.h"

namespace voxcore {
namespace offline {

namespace {

constexpr double kFramePeriodMs = 5.0;
// Context added on both sides of a marked run for analysis; the blend leaves these samples
// unchanged unless they are marked themselves.
constexpr double kMarginMs = 10.0;
constexpr double kWindowSeconds = 0.025;
constexpr double kHighHz = 3000.0;
constexpr double kMiddleHz = 1000.0;
// Frames at or below 5% of the region's loudest window are never flagged.
constexpr double kGateShare = 0.05;
// Limits a fade to 25 ms, which is 400 samples at 16 kHz.
constexpr size_t kMaxRampFrames = 5;

// The extra one is the frame at time 0: 4000 samples at 16 kHz give 50 + 1 = 51. AnalyzeAndUnvoice
// fails if the vocoder's F0 track has another length.
size_t FrameCount(size_t n, int32_t fs) {
  return static_cast<size_t>(static_cast<double>(n) * 1000.0 /
                             (kFramePeriodMs * fs)) +
         1;
}

}  // namespace

// Each position is computed from |k| rather than by adding a rounded step, so rounding does not
// build up: at 22050 Hz a frame is 110.25 samples, and frames 1 and 2 start at 110 and 221.
// Results are limited to 0..n, so callers may pass a frame beyond the end.
size_t FrameToSampleIndex(size_t k, int32_t fs, size_t n, double period_ms) {
  const double v = static_cast<double>(k) * period_ms * fs / 1000.0;
  if (!std::isfinite(v) || v <= 0.0)
    return 0;
  if (v >= static_cast<double>(n))
    return n;
  return std::min(static_cast<size_t>(llround(v)), n);
}

// Durations count hops and must cover |samples| exactly. With ids {7, 0, 3}, durations {1, 2, 3},
// hop 4, pad 0 and target 3, the 24 samples are marked from 4 on: the target's 12..24 plus the
// pad's 4..12. On false the mask is left as it was.
bool BuildF0DenoiseMask(const std::vector<int32_t>& token_ids,
                        const std::vector<int32_t>& durations,
                        const std::vector<int32_t>& target_ids,
                        uint64_t samples,
                        int32_t hop,
                        int32_t pad_id,
                        std::vector<uint8_t>* mask) {
  if (mask == nullptr || pad_id < 0 || hop <= 0 ||
      token_ids.size() != durations.size())
    return false;
  uint64_t total = 0;
  for (int32_t d : durations)
    if (d <= 0 || __builtin_add_overflow(total, static_cast<uint64_t>(d), &total))
      return false;
  uint64_t covered = 0;
  // Once this product fits and equals |samples|, the offsets computed below can neither overflow
  // nor pass the end of the mask.
  if (__builtin_mul_overflow(total, static_cast<uint64_t>(hop), &covered) ||
      covered != samples)
    return false;
  mask->assign(samples, 0);
  const uint64_t step = static_cast<uint64_t>(hop);
  uint64_t e = 0;
  for (size_t i = 0; i < token_ids.size(); i++) {
    const uint64_t h = e + static_cast<uint64_t>(durations[i]);
    if (std::find(target_ids.begin(), target_ids.end(), token_ids[i]) !=
        target_ids.end()) {
      // A pad token directly before the target is marked along with it; one that follows the
      // target is not.
      uint64_t s = e;
      if (i > 0 && token_ids[i - 1] == pad_id)
        s = e - static_cast<uint64_t>(durations[i - 1]);
      std::fill(mask->begin() + s * step, mask->begin() + h * step, 1);
    }
    e = h;
  }
  return true;
}

namespace f0_denoise_internal {

// Returns half-open ranges in ascending order that do not overlap, so each sample is processed at
// most once. With margin 10, runs 100..200 and 215..300 widen to 90..210 and 205..310 and merge
// into 90..310.
std::vector<std::pair<size_t, size_t>> Regions(const std::vector<uint8_t>& mask,
                                               size_t margin) {
  std::vector<std::pair<size_t, size_t>> regions;
  const size_t n = mask.size();
  size_t i = 0;
  while (i < n) {
    if (mask[i] == 0) {
      i++;
      continue;
    }
    const size_t p = i;
    while (i < n && mask[i] != 0)
      i++;
    const size_t begin = p > margin ? p - margin : 0;
    // Limiting the margin to |n| first keeps the sum from wrapping when the margin is huge.
    const size_t end = std::min(i + std::min(margin, n), n);
    if (!regions.empty() && regions.back().second >= begin)
      regions.back().second = std::max(regions.back().second, end);
    else
      regions.push_back({begin, end});
  }
  return regions;
}

// Flags marked frames whose spectrum is mostly high-frequency, judged by each band's share of the
// summed magnitudes. Input shorter than one window succeeds with no flags; false means a transform
// was not ready or failed. A null |workspace| gets a temporary one.
bool DetectFricativeFrames(const std::vector<double>& x,
                           const std::vector<uint8_t>& mask,
                           int32_t fs,
                           std::vector<uint8_t>* flags,
                           VocoderWorkspace* workspace) {
  const size_t n = x.size();
  const size_t frames = FrameCount(n, fs);
  flags->assign(frames, 0);
  const int64_t length = static_cast<int64_t>(fs * kWindowSeconds);
  if (length < 1 || static_cast<int64_t>(n) < length)
    return true;
  const size_t window_length = static_cast<size_t>(length);
  // Windows run forward from the frame's start and must fit completely. With 4000 samples at 16
  // kHz the last start is 3600, so 46 of 51 frames are analysed and the rest stay unflagged.
  size_t analysable = 0;
  while (analysable < frames &&
         FrameToSampleIndex(analysable, fs, n, kFramePeriodMs) <= n - window_length)
    analysable++;
  if (analysable == 0)
    return true;
  std::unique_ptr<VocoderWorkspace> own;
  if (workspace == nullptr) {
    own = std::make_unique<VocoderWorkspace>();
    workspace = own.get();
  }

  // A transform of any length is computed as a convolution with a chirp (Bluestein's method). It
  // needs at least 2L - 1 points so that wrap-around does not reach the results: a 400-sample
  // window needs 799 and gets 1024.
  int size = 16;
  while (static_cast<size_t>(size) < 2 * window_length - 1)
    size *= 2;
  ComplexFft& fft = *workspace->Complex(size);
  if (!fft.ready())
    return false;
  // The window, the chirp and the kernel's spectrum depend on the window
  // length only (the transform size follows from it).
  std::vector<double>& w = workspace->chirp_window;
  Spectrum& chirp = workspace->chirp;
  Spectrum& kernel_spectrum = workspace->chirp_kernel_spectrum;
  if (workspace->chirp_length != window_length) {
    // Marks the cached tables invalid while they are rebuilt, so a failed transform below does not
    // leave a half-made set that the next call would reuse.
    workspace->chirp_length = 0;
    w.assign(window_length, 1.0);
    if (window_length > 1)
      for (size_t j = 0; j < window_length; j++)
        w[j] = 0.5 - 0.5 * cos(2.0 * kVocoderPi * j / (window_length - 1.0));
    const double l = static_cast<double>(window_length);
    chirp.resize(window_length);
    Spectrum& kernel = workspace->spectrum[0];
    kernel.assign(size, {0.0, 0.0});
    for (size_t j = 0; j < window_length; j++) {
      // j^2 mod 2L keeps the angle exact for long windows.
      const double jj = static_cast<double>((j * j) % (2 * window_length));
      chirp[j] = std::polar(1.0, -kVocoderPi * jj / l);
      kernel[j] = std::polar(1.0, kVocoderPi * jj / l);
      // The kernel is symmetric and the convolution circular, so the value for -j belongs at size
      // - j.
      if (j > 0)
        kernel[size - j] = kernel[j];
    }
    if (!fft.Forward(kernel, &kernel_spectrum))
      return false;
    workspace->chirp_length = window_length;
  }

  const double l = static_cast<double>(window_length);
  const size_t bins = window_length / 2;
  std::vector<double>& energy = workspace->real[1];
  std::vector<double>& high = workspace->real[2];
  std::vector<double>& middle = workspace->real[3];
  energy.resize(analysable);
  high.resize(analysable);
  middle.resize(analysable);
  Spectrum& a = workspace->spectrum[2];
  Spectrum& spectrum = workspace->spectrum[3];
  Spectrum& y = workspace->spectrum[4];
  // The frame loop writes only the first |window_length| entries; these zeros supply the padding
  // the convolution needs.
  a.assign(size, {0.0, 0.0});
  double loudest = 0.0;
  for (size_t k = 0; k < analysable; k++) {
    const size_t start = FrameToSampleIndex(k, fs, n, kFramePeriodMs);
    double squares = 0.0;
    for (size_t j = 0; j < window_length; j++) {
      const double v = x[start + j] * w[j];
      squares += v * v;
      a[j] = v * chirp[j];
    }
    if (!fft.Forward(a, &spectrum))
      return false;
    // Multiplying the spectra performs the convolution; the inverse transform and the chirp factor
    // below then yield the window's spectrum.
    for (int m = 0; m < size; m++) {
      const std::complex<double> u = spectrum[m], b = kernel_spectrum[m];
      spectrum[m] = {u.real() * b.real() - u.imag() * b.imag(),
                     u.real() * b.imag() + u.imag() * b.real()};
    }
    if (!fft.Inverse(spectrum, &y))
      return false;
    // The tiny start value keeps the shares defined for a silent window.
    double total = 1e-12, above = 0.0, mid = 0.0;
    for (size_t m = 0; m <= bins; m++) {
      const std::complex<double> u = y[m], c = chirp[m];
      const double re = u.real() * c.real() - u.imag() * c.imag();
      const double im = u.real() * c.imag() + u.imag() * c.real();
      const double magnitude = sqrt(re * re + im * im) / size;
      // Bins are fs / L apart: 40 Hz for 400 samples at 16 kHz, so bins 25 to 75 count as middle
      // and 76 to 200 as high.
      const double freq = static_cast<double>(fs) * m / l;
      total += magnitude;
      if (freq > kHighHz)
        above += magnitude;
      else if (freq >= kMiddleHz)
        mid += magnitude;
    }
    energy[k] = sqrt(squares / l);
    high[k] = above / total;
    middle[k] = mid / total;
    loudest = std::max(loudest, energy[k]);
  }
  // Relative to this region only. The comparison below is strict, so an all-silent region flags
  // nothing.
  const double gate = kGateShare * loudest;
  for (size_t k = 0; k < std::min(analysable, frames); k++) {
    const size_t from = FrameToSampleIndex(k, fs, n, kFramePeriodMs);
    const size_t to = FrameToSampleIndex(k + 1, fs, n, kFramePeriodMs);
    // Looks at the frame's own 5 ms, not at the longer window its spectrum came from.
    bool masked = false;
    for (size_t i = from; i < to && !masked; i++)
      masked = mask[i] != 0;
    // Accepts a high share with either very little or plenty in the middle band. High 0.58 with
    // middle 0.35 is noisy, but high 0.7 with middle 0.2 is not.
    const bool noisy = (high[k] > 0.6 && middle[k] < 0.15) ||
                       (high[k] > 0.55 && middle[k] >= 0.3);
    if (masked && noisy && energy[k] > gate)
      (*flags)[k] = 1;
  }
  return true;
}

// Cross-fades each flagged run from |x| to |y| and back. |y| and |mask| must be at least as long
// as |x|.
std::vector<float> BlendResynthesizedRuns(const std::vector<float>& x,
                                          const std::vector<double>& y,
                                          const std::vector<uint8_t>& mask,
                                          const std::vector<uint8_t>& flags,
                                          int32_t fs) {
  std::vector<float> out = x;
  const size_t n = x.size();
  size_t u = 0;
  while (u < flags.size()) {
    if (flags[u] == 0) {
      u++;
      continue;
    }
    const size_t u0 = u;
    while (u < flags.size() && flags[u] != 0)
      u++;
    const size_t a = FrameToSampleIndex(u0, fs, n, kFramePeriodMs);
    const size_t b = FrameToSampleIndex(u, fs, n, kFramePeriodMs);
    if (b <= a)
      continue;
    const size_t len = b - a;
    // For one 80-sample frame at 16 kHz the ramp is 40: the gain rises from 0 at sample 0 to 1 at
    // 39 and falls from 1 at 40 to 0 at 79, so the run joins its surroundings without a step.
    const size_t ramp =
        std::min(len / 2, FrameToSampleIndex(kMaxRampFrames, fs, n, kFramePeriodMs));
    for (size_t i = 0; i < len; i++) {
      double g = 1.0;
      if (ramp == 1 && i == 0)
        g = 0.0;
      else if (ramp >= 2 && i < ramp)
        g = static_cast<double>(i) / (ramp - 1);
      else if (ramp >= 2 && i >= len - ramp)
        g = static_cast<double>(len - 1 - i) / (ramp - 1);
      const size_t at = a + i;
      // Unmarked samples keep their exact input bits even inside a flagged run, and a non-finite
      // synthesis value falls back to the input.
      if (mask[at] != 0 && std::isfinite(y[at]))
        out[at] = static_cast<float>(g * y[at] + (1.0 - g) * x[at]);
    }
  }
  return out;
}

}  // namespace f0_denoise_internal

// The work record of one region, and what the object keeps between calls:
// the vocoder's transforms and buffers.
struct F0DenoiseRegionState {
  std::vector<double> samples;
  VocoderFeatures features;
  // A copy of the analysed F0 with zeros in the flagged frames; |features| keeps the original
  // values.
  std::vector<double> unvoiced_f0;
  // One per 5 ms frame, 1 = noisy.
  std::vector<uint8_t> flags;
  std::vector<double> resynthesized;
  VocoderWorkspace vocoder;
};

namespace {

// Only samples inside a region, margins included, get checked here; a NaN elsewhere passes through
// Process unchanged.
bool CopyFiniteSamples(const std::vector<float>& pcm, std::vector<double>* out) {
  out->resize(pcm.size());
  for (size_t i = 0; i < pcm.size(); i++) {
    if (!std::isfinite(pcm[i])) {
      OFFLINE_TTS_LOG(kOfflineTtsError,
                      "F0 denoise input contains a non-finite sample");
      return false;
    }
    (*out)[i] = pcm[i];
  }
  return true;
}

// Analyses the region and silences the F0 of the flagged frames.
bool AnalyzeAndUnvoice(F0DenoiseRegionState* state, int32_t fs) {
  VocoderAnalysisSettings settings;
  settings.frame_period_ms = kFramePeriodMs;
  // The F0 track must have one entry per flag, since both are indexed by the same |k|, and the hop
  // must be the whole samples in 5 ms (110 at 22050 Hz).
  if (!AnalyzeVocoderFeatures(state->samples, fs, settings, &state->features,
                              &state->vocoder) ||
      state->features.f0.size() != state->flags.size() ||
      state->features.hop != std::max<int32_t>(1, static_cast<int32_t>(fs * 0.005)))
    return false;
  state->unvoiced_f0 = state->features.f0;
  for (size_t k = 0; k < state->flags.size(); k++)
    if (state->flags[k] != 0)
      state->unvoiced_f0[k] = 0.0;
  return true;
}

// One region: 0 with |out| holding its samples, or -1.
int32_t ProcessRegion(const std::vector<float>& pcm,
                      const std::vector<uint8_t>& mask,
                      int32_t fs,
                      F0DenoiseRegionState* state,
                      std::vector<float>* out) {
  using namespace f0_denoise_internal;
  if (!CopyFiniteSamples(pcm, &state->samples))
    return -1;
  if (!DetectFricativeFrames(state->samples, mask, fs, &state->flags, &state->vocoder))
    return -1;
  // With no noisy frame the region is returned as it came, without analysis or synthesis.
  if (std::find(state->flags.begin(), state->flags.end(), 1) == state->flags.end()) {
    *out = pcm;
    return 0;
  }
  if (!AnalyzeAndUnvoice(state, fs) ||
      !SynthesizeFromFeatures(state->features, state->unvoiced_f0, fs,
                              state->samples.size(), &state->resynthesized,
                              &state->vocoder))
    return -1;
  *out = BlendResynthesizedRuns(pcm, state->resynthesized, mask, state->flags, fs);
  return 0;
}

}  // namespace

F0DenoisePostProcessor::F0DenoisePostProcessor()
    : state_(std::make_unique<F0DenoiseRegionState>()) {}

// Defined here because deleting the state needs the complete F0DenoiseRegionState.
F0DenoisePostProcessor::~F0DenoisePostProcessor() = default;

// Returns 0, or -1 with the input copied to |out| unless that is null. |out| may be |pcm| itself.
// Although const, the call writes to the shared state, so calls on one object must not overlap.
int32_t F0DenoisePostProcessor::Process(const std::vector<float>& pcm,
                                        int32_t sample_rate,
                                        const std::vector<uint8_t>& mask,
                                        std::vector<float>* out) const {
  if (sample_rate <= 0 || out == nullptr) {
    if (out != nullptr && out != &pcm)
      *out = pcm;
    OFFLINE_TTS_LOG(kOfflineTtsError, "F0 denoise input is invalid");
    return -1;
  }
  if (mask.size() != pcm.size()) {
    if (out != &pcm)
      *out = pcm;
    OFFLINE_TTS_LOG(kOfflineTtsError,
                    "F0 denoise allowed PCM mask size does not match input");
    return -1;
  }
  const size_t n = pcm.size();
  const size_t margin = std::min<size_t>(
      static_cast<size_t>(llround(sample_rate * kMarginMs / 1000.0)), n);
  // Regions read from |pcm| and write here, so the input stays intact for the fallback even when
  // |out| aliases it.
  std::vector<float> result = pcm;
  std::vector<float> region_pcm, region_out;
  std::vector<uint8_t> region_mask;
  for (const auto& region : f0_denoise_internal::Regions(mask, margin)) {
    region_pcm.assign(pcm.begin() + region.first, pcm.begin() + region.second);
    region_mask.assign(mask.begin() + region.first, mask.begin() + region.second);
    // A failure discards the regions already finished, so the caller never gets partly processed
    // audio. The size check protects the copy below.
    if (ProcessRegion(region_pcm, region_mask, sample_rate, state_.get(), &region_out) != 0 ||
        region_out.size() != region_pcm.size()) {
      if (out != &pcm)
        *out = pcm;
      return -1;
    }
    std::copy(region_out.begin(), region_out.end(), result.begin() + region.first);
  }
  *out = std::move(result);
  return 0;
}

}  // namespace offline
}  // namespace voxcore
