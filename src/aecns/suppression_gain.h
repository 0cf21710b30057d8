// VekSuppressionGain: one gain per bin from a signal power and two
// interference powers (residual echo and noise). Each interference has its
// own decision-directed a-priori SNR, speech-presence estimate and
// log-spectral-amplitude gain; the result is the smaller of the two gains.
// The echo pass has a fixed -70 dB floor, the noise pass the floor of the
// suppression level. Banded calculators work on 24 Bark bands and spread
// the band gains back to the bins.
//
//   VekSuppressionGain* sg = VekSuppressionGain_Create(16000, 257, 1);
//   VekSuppressionGain_SetLevel(sg, 2);                  // noise floor -17 dB
//   VekSuppressionGain_Process(sg, error, echo, noise, gain, echo_gain);
//   VekSuppressionGain_Free(sg);
//
// Powers are per bin in any one scale. One calculator per stage, on its
// processing thread; processing allocates nothing.
#ifndef SRC_AECNS_SUPPRESSION_GAIN_H_
#define SRC_AECNS_SUPPRESSION_GAIN_H_

#include <stdint.h>

#include "src/echo_support/bark_filter_bank.h"

constexpr int kVekSuppressionMaxBins = 513;
constexpr int kVekSuppressionBands = 24;

// One interference's state per band.
struct VekSuppressionPass {
  float clean[kVekSuppressionMaxBins];     // gain^2 times signal, last frame
  float prior[kVekSuppressionMaxBins];     // smoothed a-priori SNR
  float absence[kVekSuppressionMaxBins];   // smoothed speech-absence prob.
};

struct VekSuppressionGain {
  int32_t rate;
  int32_t bins;
  int32_t bands;  // 24 when banded, else bins
  VekBarkFilterBank* bank;  // null when not banded
  VekSuppressionPass echo;   // pass A
  VekSuppressionPass noise;  // pass B
  float echo_return_db;  // -1 after reset
  int32_t echo_mode;
  float noise_floor;     // of pass B
  float table[kVekSuppressionMaxBins];  // exp(E1(i / 100) / 2)
  // Work arrays.
  float signal[kVekSuppressionMaxBins];
  float echo_power[kVekSuppressionMaxBins];
  float noise_power[kVekSuppressionMaxBins];
  float echo_gain[kVekSuppressionMaxBins];
  float noise_gain[kVekSuppressionMaxBins];
  float snr[kVekSuppressionMaxBins];
  float posterior[kVekSuppressionMaxBins];
  float weight[kVekSuppressionMaxBins];
  float presence[kVekSuppressionMaxBins];
};

// |bins| in 2..513, |rate| > 0; null otherwise or when out of memory.
VekSuppressionGain* VekSuppressionGain_Create(int rate, int bins, int banded);
void VekSuppressionGain_Free(VekSuppressionGain* sg);
// Clears both passes and the echo return; the floor stays.
void VekSuppressionGain_Reset(VekSuppressionGain* sg);
// The noise floor: level 0 -12 dB, 1 and 2 -17 dB, 3 and 4 -70 dB, 5 and 6
// unchanged, any other -20 dB.
void VekSuppressionGain_SetLevel(VekSuppressionGain* sg, int level);
// The echo return loss in dB, which bounds the upper bands in echo mode.
void VekSuppressionGain_SetEchoReturn(VekSuppressionGain* sg, float db);
// In echo mode the upper bands follow the middle ones and a frame with
// fewer than three bands above -20 dB is silenced to -70 dB.
void VekSuppressionGain_SetEchoMode(VekSuppressionGain* sg, int on);
// |gain| receives the gain per bin; |echo_gain|, when not null, the echo
// pass's alone. Does nothing for a null argument other than |echo_gain|.
void VekSuppressionGain_Process(VekSuppressionGain* sg, const float* signal,
                                const float* echo, const float* noise,
                                float* gain, float* echo_gain);

#endif  // SRC_AECNS_SUPPRESSION_GAIN_H_
