// The classic voice activity detector: a voice probability between 0 and 1
// for each 10 ms chunk of near-end audio.
//
// Chunks of any rate the resampler accepts, 1 or 2 interleaved channels,
// are brought to 16 kHz mono and collected into 30 ms frames. Each complete
// frame gets a speech/noise decision from WebRTC's detector and, for each
// of its 10 ms subframes, a voicing probability from two Gaussian mixtures
// over (log pitch gain, LPC spectral peak, pitch frequency) weighted by the
// recent history; the result is the fused probability of the third
// subframe. Between frames the last result is repeated (1.0 when fresh or
// reset); a frame too quiet to analyse gives 0.01.
//
//   VekVad* vad = VekVad_Create(1);               // mode 0 to 3
//   float p = VekVad_Process(vad, pcm, 48000, 2, 480);  // 10 ms stereo
//   VekVad_Free(vad);
//
// Threads: one detector per caller; detectors share only constant tables.
// All memory is allocated by Create.
#ifndef SRC_VAD_VEK_VAD_H_
#define SRC_VAD_VEK_VAD_H_

#include <stdint.h>

struct VekVad;
struct VekPitchGmmVad;
struct VekProbHistory;

// One Gaussian mixture model: |mixtures| log-weights (normalisation folded
// in), means and inverse covariances, mixture-major, not owned.
struct VekGmm {
  const double* log_weights;
  const double* means;
  const double* inverse_covariances;
  int dimension;
  int mixtures;
};

// The two models of the voicing stage (12 mixtures of dimension 3).
const VekGmm& VekGmm_NoiseModel();
const VekGmm& VekGmm_VoiceModel();
// Density at x; -1 when the dimension exceeds 10, 0 without mixtures.
double VekGmm_Density(const VekGmm& model, const double* x);

// Null for a mode outside 0 to 3 or when an allocation fails.
VekVad* VekVad_Create(int mode);
void VekVad_Free(VekVad* vad);
// Back to the just-created state; the mode and the resampler are kept.
void VekVad_Reset(VekVad* vad);
// The voice probability after this chunk. -1.0 for a null detector or
// samples, a rate <= 0, a channel count other than 1 or 2, no samples, a
// chunk that would convert to more than 480 samples at 16 kHz (nothing is
// buffered in these cases) or an error of the frame decision.
float VekVad_Process(VekVad* vad, const int16_t* pcm, int rate, int channels,
                     int samples_per_channel);

// The voicing stage: prior 0.3 and an empty history of 500 when created.
VekPitchGmmVad* VekPitchGmmVad_Create();
void VekPitchGmmVad_Free(VekPitchGmmVad* stage);
void VekPitchGmmVad_Reset(VekPitchGmmVad* stage);
double VekPitchGmmVad_Prior(const VekPitchGmmVad* stage);
// Fuses each of the |n| probabilities in |prob| with the models' opinion of
// its subframe. 0, or -1 when the history update fails.
int VekPitchGmmVad_Combine(VekPitchGmmVad* stage, const double* log_gains,
                           const double* peaks_hz, const double* pitch_hz,
                           int n, double* prob);

// The last |capacity| probabilities, with their running sum.
VekProbHistory* VekProbHistory_Create(int capacity);  // null for <= 0
void VekProbHistory_Clear(VekProbHistory* history);
void VekProbHistory_Free(VekProbHistory* history);
void VekProbHistory_Insert(VekProbHistory* history, double value);
double VekProbHistory_Mean(const VekProbHistory* history);  // 0 when empty
// Value at |position| (0 the newest); false when the position is invalid.
bool VekProbHistory_At(const VekProbHistory* history, int position,
                       double* value);
// When the newest value is below |threshold|, zeroes it and a burst of at
// most |width| higher values before it. 0, or -1 when a position it needs
// is invalid.
int VekProbHistory_ZeroShortBurst(VekProbHistory* history, int width,
                                  double threshold);

#endif  // SRC_VAD_VEK_VAD_H_
