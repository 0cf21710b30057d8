// Resynthesis for the post-processing vocoder: a waveform from analysed
// features (vocoder_analysis.h) and an F0 track that may differ from the
// analysed one. Pulses are placed by phase accumulation over a per-sample
// F0 (500 Hz where unvoiced); each gets a minimum-phase periodic response
// (voiced pulses only) and a minimum-phase filtered noise response,
// overlap-added.
//
//   std::vector<double> f0 = features.f0;
//   f0[12] = 0.0;                               // frame 12 becomes noise
//   std::vector<double> y;
//   SynthesizeFromFeatures(features, f0, 16000, x.size(), &y);
//
// Reproducible (a fresh generator per call); any thread, one call at a time
// per workspace.
#ifndef SDK_VOXCORE_TTS_OFFLINE_INTERNAL_VOCODER_VOCODER_SYNTHESIS_H_
#define SDK_VOXCORE_TTS_OFFLINE_INTERNAL_VOCODER_VOCODER_SYNTHESIS_H_

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "sdk/voxcore/tts/offline/internal/vocoder/vocoder_analysis.h"
#include "sdk/voxcore/tts/offline/internal/vocoder/vocoder_fft.h"

namespace voxcore {
namespace offline {

class VocoderWorkspace;

// |f0| has one value per analysed frame. False (silently) when the inputs
// do not fit together or a transform fails; |out| then must not be used.
bool SynthesizeFromFeatures(const VocoderFeatures& features,
                            const std::vector<double>& f0,
                            int32_t fs,
                            size_t n,
                            std::vector<double>* out,
                            VocoderWorkspace* workspace = nullptr);

// The minimum-phase spectrum (size / 2 + 1 bins) of a power spectrum.
bool MinimumPhaseSpectrum(const std::vector<double>& power,
                          RealFft* fft,
                          Spectrum* out);

namespace vocoder_internal {
// Per-sample F0 and voicing of |f0| (frames |period_ms| apart); frames
// below fs / fft_size + 1 Hz count as unvoiced, unvoiced samples get 500.
void SampleF0(const std::vector<double>& f0, int32_t fs, size_t n,
              double period_ms, int32_t fft_size, std::vector<double>* f,
              std::vector<uint8_t>* voiced);
// Sample indices of the pulses for a per-sample F0.
std::vector<size_t> PulseIndices(const std::vector<double>& f, int32_t fs);
}  // namespace vocoder_internal

}  // namespace offline
}  // namespace voxcore

#endif  // SDK_VOXCORE_TTS_OFFLINE_INTERNAL_VOCODER_VOCODER_SYNTHESIS_H_
