// F0 estimation for the post-processing vocoder, after the Harvest method:
// decimation to about 8 kHz, a bank of band-pass channels 40 to the octave,
// raw candidates on a 1 ms grid from each channel's zero-crossing and peak
// intervals, refinement by instantaneous frequency, continuity clean-up,
// zero-phase smoothing, then resampling at the caller's frame period.
//
//   std::vector<double> f0;
//   EstimateF0Harvest(x, 16000, &f0, 5.0, 71.0, 800.0);
//   // f0.size() == x.size() * 1000 / (16000 * 5) + 1; 0 = unvoiced
//
// Threading: any thread. The filter spectra of the channels are cached per
// thread (at most 256), so no lock is taken; a workspace, when given, keeps
// the transforms and buffers for the next call (one call at a time on it).
#ifndef SDK_VOXCORE_TTS_OFFLINE_INTERNAL_VOCODER_HARVEST_F0_H_
#define SDK_VOXCORE_TTS_OFFLINE_INTERNAL_VOCODER_HARVEST_F0_H_

#include <stdint.h>

#include <utility>
#include <vector>

namespace voxcore {
namespace offline {

class VocoderWorkspace;

// |frame_period_ms| > 0, 0 < |floor_hz| < |ceiling_hz|. False for bad
// arguments, a decimated signal under 10 samples or a transform failure.
bool EstimateF0Harvest(const std::vector<double>& x,
                       int32_t fs,
                       std::vector<double>* f0,
                       double frame_period_ms,
                       double floor_hz,
                       double ceiling_hz,
                       VocoderWorkspace* workspace = nullptr);

// The estimator's steps, exposed for tests.
namespace harvest_internal {

// nearest(fs / 8000) capped at 12; 1 below 2.
int DecimationRatio(int32_t fs);
// 1 + trunc(log2(1.1 ceiling / (0.9 floor)) * 40).
int ChannelCount(double floor_hz, double ceiling_hz);
// At most this many candidates per frame: nearest(channels / 10).
int CandidateLimit(int channels);
// The decimated signal (ceil(N / r) values); false when N < 10.
bool Decimate(const std::vector<double>& x, int ratio, std::vector<double>* y);
// Maximal runs of positive values among frames 1 .. T - 2.
std::vector<std::pair<int, int>> VoicedSections(const std::vector<double>& f0);
// Step 2: sections spanning at most 5 frames (last - first) become 0.
void RemoveShortSections(std::vector<double>* f0);
// Step 4: gaps of at most 8 frames are bridged from 1 Hz above the left end
// to 1 Hz below the right end.
void FillGaps(std::vector<double>* f0);
// Step 9 on refined (F0, score) lists.
void RemoveUnreliable(std::vector<std::vector<std::pair<double, double>>>* lists);

}  // namespace harvest_internal

}  // namespace offline
}  // namespace voxcore

#endif  // SDK_VOXCORE_TTS_OFFLINE_INTERNAL_VOCODER_HARVEST_F0_H_
