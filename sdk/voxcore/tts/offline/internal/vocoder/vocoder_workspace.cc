#include "sdk/voxcore/tts/offline/internal/vocoder/vocoder_workspace.h"

#include <math.h>

namespace voxcore {
namespace offline {

VocoderWorkspace::VocoderWorkspace() = default;
VocoderWorkspace::~VocoderWorkspace() = default;

RealFft* VocoderWorkspace::Real(int n) {
  std::unique_ptr<RealFft>& fft = real_ffts_[n];
  if (!fft)
    fft = std::make_unique<RealFft>(n);
  return fft.get();
}

ComplexFft* VocoderWorkspace::Complex(int n) {
  std::unique_ptr<ComplexFft>& fft = complex_ffts_[n];
  if (!fft)
    fft = std::make_unique<ComplexFft>(n);
  return fft.get();
}

const double* VocoderWorkspace::Turns(int period) {
  auto found = turns_.find(period);
  if (found != turns_.end())
    return found->second.data();
  // Periods come from a bounded set in practice; a caller that keeps asking
  // for new ones starts the collection again rather than growing it.
  if (turns_.size() >= kTurnTables)
    turns_.clear();
  std::vector<double>& table = turns_[period];
  table.resize(2 * static_cast<size_t>(period));
  for (int m = 0; m < period; m++) {
    const double angle = 2.0 * kVocoderPi * m / period;
    table[2 * m] = cos(angle);
    table[2 * m + 1] = sin(angle);
  }
  return table.data();
}

}  // namespace offline
}  // namespace voxcore
