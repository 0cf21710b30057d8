// Analysis for the post-processing vocoder: the F0 track (harvest_f0.h), a
// smooth spectral envelope per frame (CheapTrick: F0-adaptive Hann window,
// cepstral liftering) and an aperiodicity per frame and bin (D4C: a voicing
// pre-test on a Blackman window, then group-delay statistics in 3000 Hz
// bands). Also the generator and spectral steps the synthesis reuses.
//
//   VocoderFeatures features;
//   AnalyzeVocoderFeatures(x, 16000, {5.0, 71.0, 800.0}, &features);
//   // features.fft_size == 1024; envelope and aperiodicity hold
//   // frames x 513 values, frame-major
//
// Reproducible: fixed generator seeds, no shared state (the F0 estimator's
// per-thread cache aside); any thread, one call at a time per workspace.
#ifndef SDK_VOXCORE_TTS_OFFLINE_INTERNAL_VOCODER_VOCODER_ANALYSIS_H_
#define SDK_VOXCORE_TTS_OFFLINE_INTERNAL_VOCODER_VOCODER_ANALYSIS_H_

#include <stdint.h>

#include <vector>

namespace voxcore {
namespace offline {

class VocoderWorkspace;

struct VocoderFeatures {
  // Hz per frame, 0 = unvoiced; frame i is at i * frame_period_ms / 1000 s.
  std::vector<double> f0;
  // frames x (fft_size / 2 + 1), linear power; bin j is j * fs / fft_size Hz.
  std::vector<double> envelope;
  // Laid out like the envelope; 0 .. 1, 1 fully aperiodic.
  std::vector<double> aperiodicity;
  // Samples per frame: max(1, trunc(frame_period_ms / 1000 * fs)).
  int32_t hop = 0;
  int32_t fft_size = 0;
  double frame_period_ms = 0.0;
};

struct VocoderAnalysisSettings {
  double frame_period_ms = 5.0;
  double floor_hz = 71.0;
  double ceiling_hz = 800.0;
};

// The aperiodicity of bins the band analysis leaves alone: 1 - 1e-12.
constexpr double kFullyAperiodic = 0.999999999999;

// False (silently) when the features must not be used.
bool AnalyzeVocoderFeatures(const std::vector<double>& x,
                            int32_t fs,
                            const VocoderAnalysisSettings& settings,
                            VocoderFeatures* features,
                            VocoderWorkspace* workspace = nullptr);

// Sums of 12 xorshift128 outputs: approximately N(0, 1), fixed seed.
class VocoderRandom {
 public:
  VocoderRandom() = default;
  double Next();

 private:
  uint32_t x_ = 123456789u;
  uint32_t y_ = 362436069u;
  uint32_t z_ = 521288629u;
  uint32_t w_ = 88675123u;
};

// v at fractional position u (clamped), linear; 0 for an empty list.
double InterpolateAtIndex(const std::vector<double>& v, double u);
// Folds the spectrum below |f0| back onto the low bins.
void AddDcMirror(std::vector<double>* s, double f0, int32_t fs, int32_t size);
// The mean of |s| over [f - W/2, f + W/2] at every bin frequency f.
std::vector<double> SmoothSpectrumLinear(const std::vector<double>& s,
                                         int32_t fs,
                                         int32_t size,
                                         double width_hz,
                                         bool floor);

enum class SegmentWindow { kBlackman, kHann };
// A windowed, DC-removed segment of |x| around |t| s of 2H + 1 values
// (H = trunc(fs * ratio / f0 / 2 + 0.5)) with 1e-6 noise, zero-padded to
// |size|. False when |size| < 2H + 1.
bool CutWindowedSegment(const std::vector<double>& x,
                        int32_t fs,
                        SegmentWindow window,
                        int32_t size,
                        VocoderRandom* random,
                        double t,
                        double f0,
                        double ratio,
                        std::vector<double>* segment);

// Sizes and thresholds of the analysis, exposed for tests.
namespace vocoder_internal {
int32_t EnvelopeFftSize(int32_t fs, double floor_hz);
int32_t ApeBands(int32_t fs);
int32_t VoicingFftSize(int32_t fs);
int32_t BandFftSize(int32_t fs);
// Whether a voiced frame with this low-band energy share gets the band
// analysis.
bool NeedsBandAnalysis(double ratio);
}  // namespace vocoder_internal

}  // namespace offline
}  // namespace voxcore

#endif  // SDK_VOXCORE_TTS_OFFLINE_INTERNAL_VOCODER_VOCODER_ANALYSIS_H_
