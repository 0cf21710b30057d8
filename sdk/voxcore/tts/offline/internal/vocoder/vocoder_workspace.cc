#include "sdk/voxcore/tts/offline/internal/vocoder/vocoder_workspace.h"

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

}  // namespace offline
}  // namespace voxcore
