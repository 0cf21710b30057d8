// What the vocoder's steps keep from one call to the next: transform
// adapters by size (each planned once) and scratch buffers, so that a steady
// run of regions allocates nothing per channel, frame or pulse. Also the
// phase rotation that stands in for per-sample sine and cosine calls.
//
//   VocoderWorkspace workspace;                 // one per caller
//   EstimateF0Harvest(x, 16000, &f0, 5.0, 71.0, 800.0, &workspace);
//   AnalyzeVocoderFeatures(x, 16000, {}, &features, &workspace);
//   SynthesizeFromFeatures(features, f0, 16000, x.size(), &y, &workspace);
//
// Results never depend on what the workspace held before. Threading: one
// call at a time per workspace; separate workspaces are independent.
#ifndef SDK_VOXCORE_TTS_OFFLINE_INTERNAL_VOCODER_VOCODER_WORKSPACE_H_
#define SDK_VOXCORE_TTS_OFFLINE_INTERNAL_VOCODER_VOCODER_WORKSPACE_H_

#include <math.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <vector>

#include "sdk/voxcore/tts/offline/internal/vocoder/vocoder_fft.h"

namespace voxcore {
namespace offline {

class VocoderWorkspace {
 public:
  VocoderWorkspace();
  VocoderWorkspace(const VocoderWorkspace&) = delete;
  VocoderWorkspace& operator=(const VocoderWorkspace&) = delete;
  ~VocoderWorkspace();

  // The adapter of size n, made on first use; a size the adapter refuses
  // gives an object that is not ready. Never null; lives as long as the
  // workspace.
  RealFft* Real(int n);
  ComplexFft* Complex(int n);
  // cos and sin of 2 pi m / period for m = 0 .. period - 1, interleaved,
  // from libm; kept per period (the last kTurnTables periods at most).
  const double* Turns(int period);
  static constexpr size_t kTurnTables = 512;

  // Scratch, meaningless between calls; each step sizes what it uses.
  std::vector<double> real[10];
  Spectrum spectrum[6];
  std::vector<uint8_t> bytes;

  // A chirp-z transform's fixed parts, kept for the next call of the same
  // length: the L window values, L chirp values and the kernel's spectrum;
  // |chirp_length| 0 when nothing is kept.
  size_t chirp_length = 0;
  std::vector<double> chirp_window;
  Spectrum chirp;
  Spectrum chirp_kernel_spectrum;

 private:
  std::map<int, std::unique_ptr<RealFft>> real_ffts_;
  std::map<int, std::unique_ptr<ComplexFft>> complex_ffts_;
  std::map<int, std::vector<double>> turns_;
};

// cos and sin of start + m * step for m = 0, 1, 2, ...: one complex rotation
// per step, re-seeded from libm every kReseed steps so that the rounding of
// the rotations never adds up to more than a few units in the last place
// (about 1e-15 for angles of a few turns).
class PhaseRotator {
 public:
  static constexpr int kReseed = 16;

  PhaseRotator(double start, double step)
      : start_(start), step_(step), step_cos_(::cos(step)), step_sin_(::sin(step)) {
    Seed();
  }

  double cos() const { return cos_; }
  double sin() const { return sin_; }

  void Advance() {
    if (++m_ % kReseed == 0) {
      Seed();
      return;
    }
    const double c = cos_ * step_cos_ - sin_ * step_sin_;
    sin_ = sin_ * step_cos_ + cos_ * step_sin_;
    cos_ = c;
  }

 private:
  void Seed() {
    const double angle = start_ + static_cast<double>(m_) * step_;
    cos_ = ::cos(angle);
    sin_ = ::sin(angle);
  }

  const double start_;
  const double step_;
  const double step_cos_;
  const double step_sin_;
  int64_t m_ = 0;
  double cos_ = 1.0;
  double sin_ = 0.0;
};

}  // namespace offline
}  // namespace voxcore

#endif  // SDK_VOXCORE_TTS_OFFLINE_INTERNAL_VOCODER_VOCODER_WORKSPACE_H_
