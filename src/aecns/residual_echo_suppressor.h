// VekResidualEchoSuppressor: the power, per bin, of the echo that the linear
// filter left in its error, and a near-end speech indicator for double
// talk. It combines a band-wise and a per-bin regression of the error on
// the echo estimate, a coherence-based nonlinear processor (near end with
// error, far end with near end, adaptive overdrive), and an echo model that
// adds a soft-clipped copy of the echo estimate for loudspeaker distortion.
//
//   VekResidualEchoSuppressor* res =
//       VekResidualEchoSuppressor_Create(320, 16000, 512, 257);
//   VekResidualEchoSuppressor_SetMode(res, 1);
//   VekResidualEchoSuppressor_Process(res, &frame, residual);   // per frame
//   float v;
//   VekResidualEchoSuppressor_GetNearSpeech(res, &v);           // [0, 1]
//   VekResidualEchoSuppressor_Free(res);
//
// Spectra and powers are in the FFT wrapper's scale (DFT divided by N); the
// echo time samples are floats on the 16-bit scale. The estimate never
// exceeds the error power. One suppressor per post-filter, on its
// processing thread; processing allocates nothing.
#ifndef SRC_AECNS_RESIDUAL_ECHO_SUPPRESSOR_H_
#define SRC_AECNS_RESIDUAL_ECHO_SUPPRESSOR_H_

#include <stdint.h>

#include "src/aecns/noise_estimator.h"
#include "src/aecns/suppression_gain.h"
#include "src/common/vek_fft.h"
#include "src/echo_support/noise_floor.h"

constexpr int kVekResMaxBins = 513;
constexpr int kVekResMaxSize = 1024;
constexpr int kVekResMaxEdges = 108;

// One frame's inputs, all of K bins except |echo_samples| (n samples).
struct VekResidualEchoFrame {
  const VekComplexBuffer* far;    // X
  const VekComplexBuffer* near;   // D
  const VekComplexBuffer* error;  // E
  const VekComplexBuffer* echo;   // Y
  const float* far_power;         // |X|^2
  const float* near_power;        // |D|^2
  const float* error_power;       // |E|^2
  const float* echo_power;        // |Y|^2
  float far_ratio;                // rx, the far end's presence ratio
  const float* noise;             // the post-filter's noise estimate N1
  const float* echo_samples;      // y, the linear filter's echo estimate
  int32_t far_active;
};

// A regression of the error power on the echo power, per band or per bin.
struct VekResRegression {
  float cov[kVekResMaxBins];
  float var[kVekResMaxBins];
  float mean_error[kVekResMaxBins];
  float mean_echo[kVekResMaxBins];
  float previous[kVekResMaxBins];
};

struct VekResidualEchoSuppressor {
  int32_t hop;    // n
  int32_t rate;   // fs
  int32_t size;   // N
  int32_t bins;   // K
  int32_t mode;   // -1, 0, 1, 2
  int32_t converging;
  int32_t delay_jitter;
  int32_t frames;
  int32_t band_frames;  // frames after the first band update
  int32_t far_frames;   // frames with an active far end
  int32_t bin_1000hz;   // c1000
  int32_t bin_6000hz;   // c6000
  int32_t edge_count;   // 72 or 108
  const int32_t* edges;

  VekNoiseEstimator* noise2;  // level 2
  VekNoiseEstimator* noise4;  // level 4
  VekSuppressionGain* gain;   // per bin
  VekNoiseFloor* band_tracker;
  VekNoiseFloor* bin_tracker;
  float* select_work;
  VekFft* fft;

  // Band regression.
  VekResRegression band;
  int32_t far_active_last;
  float phi;

  // Coherence.
  float sd[kVekResMaxBins];
  float se[kVekResMaxBins];
  float sx[kVekResMaxBins];
  float sde_re[kVekResMaxBins];
  float sde_im[kVekResMaxBins];
  float sxd_re[kVekResMaxBins];
  float sxd_im[kVekResMaxBins];

  // Nonlinear processor.
  int32_t near_state;
  float xd_min;
  float overdrive;
  float overdrive_smoothed;
  float fb_min;
  float fb_local;
  int32_t new_minimum;
  int32_t new_minimum_count;
  float weight[kVekResMaxBins];  // 1 + sqrt(k / K)
  float band_weight[kVekResMaxBins];  // i / m of bin edges[b] + i in band b

  VekResRegression bin;

  float speech_level;  // Lp
  float error_level;   // Le
  float near_level;    // Ld
  float near_speech;   // V

  float floor_minimum[kVekResMaxBins];
  float over_error;   // Se
  float over_cross;   // Sx
  float over_noise;   // Sn
  float cross[kVekResMaxBins];
  float error_mean[kVekResMaxBins];

  // Echo model buffers.
  float magnitude_buffer[kVekResMaxSize];
  float clipped_buffer[kVekResMaxSize];

  // Work arrays of one frame.
  float band_error[kVekResMaxEdges];
  float band_echo[kVekResMaxEdges];
  float band_presence[kVekResMaxEdges];
  float delta[kVekResMaxBins];
  float r1[kVekResMaxBins];
  float r2[kVekResMaxBins];
  float r3[kVekResMaxBins];
  float rh[kVekResMaxBins];
  float rg[kVekResMaxBins];
  float coherence_de[kVekResMaxBins];
  float coherence_xd[kVekResMaxBins];
  float shape[kVekResMaxBins];  // h
  float nlp_gain[kVekResMaxBins];
  float noise_2[kVekResMaxBins];
  float noise_4[kVekResMaxBins];
  float gain2[kVekResMaxBins];
  float speech[kVekResMaxBins];
  float echo_floor[kVekResMaxBins];
  float final_estimate[kVekResMaxBins];
  float echo_power_tracked[kVekResMaxBins];  // Eech
  float spectrum_re[kVekResMaxBins];
  float spectrum_im[kVekResMaxBins];
  float model_a[kVekResMaxBins];
  float model_c[kVekResMaxBins];
};

// |hop| samples a frame (at most N), |rate| in Hz, |size| N of 512 or 1024
// and |bins| K = N/2 + 1 (the band layouts exist for those). Null on bad arguments or when an allocation fails.
VekResidualEchoSuppressor* VekResidualEchoSuppressor_Create(int hop, int rate,
                                                            int size, int bins);
void VekResidualEchoSuppressor_Free(VekResidualEchoSuppressor* res);
void VekResidualEchoSuppressor_Reset(VekResidualEchoSuppressor* res);
// -1 (off: the estimate is zero), 0, 1 or 2.
void VekResidualEchoSuppressor_SetMode(VekResidualEchoSuppressor* res, int mode);
// 1 while the linear filter is still converging.
void VekResidualEchoSuppressor_SetConvergence(VekResidualEchoSuppressor* res,
                                              int converging);
void VekResidualEchoSuppressor_SetDelayJitter(VekResidualEchoSuppressor* res,
                                              int jitter);
// V of the last frame, in [0, 1]: near-end speech when close to 1.
void VekResidualEchoSuppressor_GetNearSpeech(const VekResidualEchoSuppressor* res,
                                             float* value);
// One frame: |residual| receives K powers, each in [0, |E|^2].
void VekResidualEchoSuppressor_Process(VekResidualEchoSuppressor* res,
                                       const VekResidualEchoFrame* frame,
                                       float* residual);

#endif  // SRC_AECNS_RESIDUAL_ECHO_SUPPRESSOR_H_
