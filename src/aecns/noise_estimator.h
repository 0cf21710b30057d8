// VekNoiseEstimator: the power spectrum of the stationary background noise
// of the near end, frame by frame, for noise suppression. Minimum statistics
// with optimal recursive smoothing (a smoothing factor per bin from the
// ratio of the smoothed power to the noise, minima over eight sub-windows),
// plus a start-up phase (0.4 s) that claims no noise while the minimum
// gathers a past and a learning rate that then rises over 0.4 s, updates
// gated by voice
// and music probabilities,
// levels that set its constants, a noise level in dB for the host and, at
// level 1, an output held at zero until a loud, stable noise was heard.
//
//   VekNoiseEstimator* ne = VekNoiseEstimator_Create(16000, 257, 320);
//   VekNoiseEstimator_SetLevel(ne, 2);
//   VekNoiseEstimator_SetVoiceProbability(ne, vad);   // before each frame
//   should_clear_noise_f(ne, power, noise);           // 257 bins each
//   VekNoiseEstimator_Free(ne);
//
// Spectra are powers in the FFT wrapper's scale (DFT divided by N, with
// N = 2 (K - 1)), input and output alike. Until a level other than 5 or 6 is
// set the output is zero. One estimator per stage, on its processing thread.
#ifndef SRC_AECNS_NOISE_ESTIMATOR_H_
#define SRC_AECNS_NOISE_ESTIMATOR_H_

#include <stdint.h>

constexpr int kVekNoiseEstimatorMaxBins = 513;
constexpr int kVekNoiseEstimatorSubWindows = 8;
constexpr int kVekNoiseEstimatorLadder = 10;

struct VekNoiseEstimator {
  int32_t bins;         // K
  int32_t hop;          // samples per frame
  int32_t bin_200hz;    // first bin of the smoothing factor's sums
  float voice_probability;
  float music_probability;
  int32_t no_speech_frames;  // consecutive gated-off frames; kept by reset
  int32_t frames;            // updates since reset
  float alpha_control;
  float smoothed[kVekNoiseEstimatorMaxBins];   // P
  float ratio[kVekNoiseEstimatorMaxBins];      // P over the floor, Q
  float minimum[kVekNoiseEstimatorMaxBins];    // Pmin
  float sub_minimum[kVekNoiseEstimatorSubWindows][kVekNoiseEstimatorMaxBins];
  int32_t sub_window;                           // index of the current one
  uint8_t local_minimum[kVekNoiseEstimatorMaxBins];  // F
  int32_t sub_window_frame;                     // c
  int32_t sub_window_length;                    // D
  float noise[kVekNoiseEstimatorMaxBins];       // Ns
  float output[kVekNoiseEstimatorMaxBins];      // O
  float scaled[kVekNoiseEstimatorMaxBins];      // this frame's input times N^2
  float spread[kVekNoiseEstimatorMaxBins];      // ... smoothed over frequency
  float noise_level_db;
  float heard_noise_level_db;
  int32_t stable_frames;
  int32_t stable_noise;  // once set, kept for the estimator's life
  // What the level sets.
  int32_t level;  // -1 until one is set
  int32_t gating;  // 1: update only after 11 frames without voice or music
  float c1;
  float c2;
  float c3;       // output factor; 0 silences the output
  float stable_threshold_db;
  int32_t ladder[kVekNoiseEstimatorLadder];  // sub-window lengths, 0 ends
};

// |rate| in Hz, |bins| in 2..513, |hop| > 0; null otherwise or when out of
// memory.
VekNoiseEstimator* VekNoiseEstimator_Create(int rate, int bins, int hop);
void VekNoiseEstimator_Free(VekNoiseEstimator* ne);
// Restarts the tracking; the level, the gate's count and the stable-noise
// decision stay.
void VekNoiseEstimator_Reset(VekNoiseEstimator* ne);
// Levels 0 to 4 choose the constants; 5 and 6 keep them and end a
// sub-window at every frame; any other value silences the output. Setting
// the level in force changes nothing.
void VekNoiseEstimator_SetLevel(VekNoiseEstimator* ne, int level);
void VekNoiseEstimator_GetLevel(const VekNoiseEstimator* ne, int* level);
void VekNoiseEstimator_SetVoiceProbability(VekNoiseEstimator* ne, float p);
void VekNoiseEstimator_SetMusicProbability(VekNoiseEstimator* ne, float p);
// The noise level as the listener hears it, in dBFS: this estimator's level
// plus the host's gain.
void VekNoiseEstimator_SetHeardNoiseLevel(VekNoiseEstimator* ne, float db);
// dBFS of the last frame's estimate; 0 for a null estimator.
float VekNoiseEstimator_GetNoiseLevel(const VekNoiseEstimator* ne);
// One frame: reads the power spectrum |power| and writes the noise power
// spectrum to |noise| (K values each). Does nothing for a null argument.
void should_clear_noise_f(VekNoiseEstimator* ne, const float* power,
                          float* noise);

#endif  // SRC_AECNS_NOISE_ESTIMATOR_H_
