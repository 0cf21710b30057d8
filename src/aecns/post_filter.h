// VekPostFilter: the last stage of an echo and noise core. Per 20 ms frame
// of the low band it takes the linear echo filter's signals (near end, error,
// delayed far end, echo estimate) into a short-time Fourier domain,
// estimates residual echo and noise, computes one gain per bin (optionally
// shaped or limited by the AI echo and AI noise holders), applies the
// extra suppression rules (upper-bin clamp, mode-2 rules, convergence mute,
// bandwidth cut, far-end high-band mask), fills with comfort noise and
// resynthesises. It also serves the 8-16 kHz band at 48 kHz with one gain
// and keeps the statistics its core reports.
//
//   VekPostFilter* pf = VekPostFilter_Create(320, 16000, 0);
//   VekPostFilter_SetAecMode(pf, 1);
//   VekPostFilter_SetAnsLevel(pf, 2);
//   VekPostFilter_Process(pf, near, error, far, echo, out, 320);  // per frame
//   VekPostFilter_Free(pf);
//
// Samples are floats on the 16-bit scale; the output lags the input by
// N - n samples (192 at 16 kHz, 384 at 32 kHz). Spectra are in the FFT
// wrapper's scale (DFT divided by N). A null record makes every call a
// no-op (flag getters answer -1). One post-filter per core, on the core's
// thread; processing allocates nothing.
#ifndef SRC_AECNS_POST_FILTER_H_
#define SRC_AECNS_POST_FILTER_H_

#include <stdint.h>

#include "src/aecns/comfort_noise.h"
#include "src/aecns/noise_estimator.h"
#include "src/aecns/residual_echo_suppressor.h"
#include "src/aecns/suppression_gain.h"
#include "src/aiec/aiec_processor.h"
#include "src/ains/ains_processor_dccrn.h"
#include "src/common/vek_fft.h"
#include "src/echo_support/noise_floor.h"

struct VekVad;

constexpr int kVekPostFilterMaxBins = 513;
constexpr int kVekPostFilterMaxSize = 1024;
constexpr int kVekPostFilterAiecHolders = 7;

// One split spectrum of at most 513 bins.
struct VekPostFilterSpectrum {
  float re[kVekPostFilterMaxBins];
  float im[kVekPostFilterMaxBins];
};

struct VekPostFilter {
  int32_t hop;          // n
  int32_t rate;         // fs
  int32_t filter_type;  // of the linear filter: 0, 1, 2
  int32_t size;         // N
  int32_t bins;         // K
  // Band limits, floor(f K / fs + 1.5) for the frequencies named.
  int32_t b200, b300, b1000, b2800, b4000, b6000, b8000, b15000;

  VekFft* fft;
  VekResidualEchoSuppressor* res;
  VekSuppressionGain* ns1;
  VekSuppressionGain* ns2;
  VekNoiseEstimator* ne1;  // follows the suppression level
  VekNoiseEstimator* ne2;  // level 2
  VekVad* vad;             // mode 3
  VekNoiseFloor* echo_tracker;
  VekNoiseFloor* far_tracker;
  VekNoiseFloor* near_tracker;
  VekComfortNoise* comfort;
  VekAiecProcessor* aiec[kVekPostFilterAiecHolders];  // holders 1 to 7
  VekAinsProcessorDccrn* dccrn;
  float* select_work;

  // Settings; they survive a reset.
  int32_t aec_mode;      // -1 off, 0 to 2 classic, 3 AI
  int32_t ans_level;     // ne1's level, -1 off
  int32_t ains_type;     // -1 none, 5 DCCRN, 6 to 8 the core's filters
  int32_t ains_adaptive;
  int32_t weak_suppress;
  int32_t convergence_mute;
  int32_t converging;
  int32_t delay_jitter;
  int32_t aiec_model;    // 0 to 8
  int32_t comfort_noise;
  int32_t ai_off;

  // Time buffers of N samples.
  float near_buffer[kVekPostFilterMaxSize];
  float error_buffer[kVekPostFilterMaxSize];
  float far_buffer[kVekPostFilterMaxSize];
  float echo_buffer[kVekPostFilterMaxSize];
  float output_buffer[kVekPostFilterMaxSize];     // overlap-add
  float echo_only_buffer[kVekPostFilterMaxSize];  // overlap-add
  float upper_buffer[kVekPostFilterMaxSize];      // 8-16 kHz analysis
  float upper_output[kVekPostFilterMaxSize];      // overlap-add
  float frame[kVekPostFilterMaxSize];             // transform output
  float near_copy[kVekPostFilterMaxSize];
  int32_t near_copy_length;

  VekPostFilterSpectrum near_spectrum;   // D
  VekPostFilterSpectrum error_spectrum;  // E
  VekPostFilterSpectrum far_spectrum;    // X
  VekPostFilterSpectrum echo_spectrum;   // Y
  VekPostFilterSpectrum echo_only;       // E with the echo gain only
  VekPostFilterSpectrum noise_fill;      // comfort noise
  VekPostFilterSpectrum flat_fill;       // flat comfort noise
  VekPostFilterSpectrum upper;           // 8-16 kHz spectrum

  // Per bin.
  float near_power[kVekPostFilterMaxBins];
  float error_power[kVekPostFilterMaxBins];
  float far_power[kVekPostFilterMaxBins];
  float echo_power[kVekPostFilterMaxBins];
  float attenuation[kVekPostFilterMaxBins];  // A, of the linear filter
  float final_gain[kVekPostFilterMaxBins];   // Gf
  float ratio_smoothed[kVekPostFilterMaxBins];
  float near_power_copy[kVekPostFilterMaxBins];
  float output_power[kVekPostFilterMaxBins];
  float echo_power_smoothed[kVekPostFilterMaxBins];
  float mask[kVekPostFilterMaxBins];  // M, high-band mask
  float noise1[kVekPostFilterMaxBins];
  float noise2[kVekPostFilterMaxBins];
  float residual[kVekPostFilterMaxBins];  // R
  float gain[kVekPostFilterMaxBins];       // G
  float echo_gain[kVekPostFilterMaxBins];  // Ge
  float noise_gain[kVekPostFilterMaxBins]; // Gn
  float dccrn_gain[kVekPostFilterMaxBins]; // Gd
  float aiec_gain[kVekPostFilterMaxBins];
  float zeros[kVekPostFilterMaxBins];
  float work[kVekPostFilterMaxBins];

  // Scalars.
  int32_t frames;
  int32_t processed;  // a frame went through the gain stages
  int32_t echo_hangover;
  int32_t echo_flag;
  int32_t far_active;
  int32_t near_active;
  int32_t echo_active;
  float aiec_probability;  // smoothed
  int32_t aiec_time_ms;    // -1 when not run
  float echo_level;
  float error_energy;  // Se
  float near_energy;   // Sd
  float track_low;     // L
  float track_high;    // H
  int32_t mask_counter;
  int32_t mask_active;
  float bandwidth_threshold;
  int32_t cut_bin;
  int32_t narrowband;
  int32_t narrowband_armed;
  int32_t narrowband_countdown;
};

// |hop| 320 with |rate| 16000 or 640 with 32000; |filter_type| 0, 1 or 2.
// Null on bad arguments or when an allocation fails (nothing is kept).
VekPostFilter* VekPostFilter_Create(int hop, int rate, int filter_type);
void VekPostFilter_Free(VekPostFilter* pf);
// Clears buffers, statistics and every sub-object; the settings stay.
void VekPostFilter_Reset(VekPostFilter* pf);

// -1 off, 0 to 2 classic residual-echo levels, 3 the AI echo filter.
void VekPostFilter_SetAecMode(VekPostFilter* pf, int mode);
// Classic suppression level: -1 off, 0 to 4 (see VekSuppressionGain_SetLevel).
void VekPostFilter_SetAnsLevel(VekPostFilter* pf, int level);
// -1 none, 5 the post-filter's DCCRN filter, 6 to 8 the core's AI filters.
void VekPostFilter_SetAinsType(VekPostFilter* pf, int type);
void VekPostFilter_SetAinsAdaptive(VekPostFilter* pf, int adaptive);
void VekPostFilter_SetWeakSuppress(VekPostFilter* pf, int value);
void VekPostFilter_SetDccrnModel(VekPostFilter* pf, const char* proto,
                                 const char* model);
void VekPostFilter_SetDccrnFarFieldThreshold(VekPostFilter* pf, float threshold);
// The DCCRN filter's own settings over the two outputs; untouched without
// a filter.
void VekPostFilter_GetDccrnInfo(VekPostFilter* pf, float* farfield_threshold,
                                int32_t* weak_suppress);
// |model| 0 to 8 picks the AI echo holder for level 3.
void VekPostFilter_SetAiecModel(VekPostFilter* pf, int model,
                                const char* proto, const char* path);
// |slot| 1 to 7: the AI echo holders.
void VekPostFilter_SetAiecFilter(VekPostFilter* pf, int slot, AiecFilter* filter);
void VekPostFilter_SetDccrnFilter(VekPostFilter* pf, AinsFilterDccrn* filter);
void VekPostFilter_SetConvergenceMute(VekPostFilter* pf, int mute);
void VekPostFilter_SetConvergenceState(VekPostFilter* pf, int converging);
void VekPostFilter_SetDelayJitter(VekPostFilter* pf, int jitter);
void VekPostFilter_SetMusicProbability(VekPostFilter* pf, float probability);
void VekPostFilter_SetHeardNoiseLevel(VekPostFilter* pf, float db);
// 1 skips the AI echo and DCCRN filters.
void VekPostFilter_SetAiOff(VekPostFilter* pf, int off);
void VekPostFilter_SetComfortNoise(VekPostFilter* pf, int on);
int VekPostFilter_GetComfortNoise(const VekPostFilter* pf);

// Flags of the last frame, 0 or 1.
int VekPostFilter_GetFarActive(const VekPostFilter* pf);
int VekPostFilter_GetNearActive(const VekPostFilter* pf);
int VekPostFilter_GetEchoActive(const VekPostFilter* pf);
// The level-2 noise estimate in dBFS.
void VekPostFilter_GetNoiseLevel(const VekPostFilter* pf, float* db);
// The smoothed echo power as a level in dBFS (-90.3 for none).
void VekPostFilter_GetEchoLevelDb(const VekPostFilter* pf, float* db);
// Means over the bins below about 6 kHz: output over near power, and echo
// power.
void VekPostFilter_GetEchoRatio(const VekPostFilter* pf, float* ratio);
void VekPostFilter_GetEchoPowerMean(const VekPostFilter* pf, float* power);
// 513 values each (bins beyond K are 0).
void VekPostFilter_CopyNearPower(const VekPostFilter* pf, float* out);
void VekPostFilter_CopyOutputPower(const VekPostFilter* pf, float* out);
// Milliseconds the AI echo filter took on the last frame, -1 when not run.
void VekPostFilter_GetAiecTime(const VekPostFilter* pf, int32_t* ms);
void VekPostFilter_GetDccrnValue1(const VekPostFilter* pf, float* value);
void VekPostFilter_GetDccrnValue2(const VekPostFilter* pf, float* value);
// The near end's bandwidth in Hz, at most |input_rate| / 2 when positive;
// 0 when no bin carries power.
void VekPostFilter_EstimateBandwidth(const VekPostFilter* pf, int input_rate,
                                     int32_t* hz);

// One low-band frame of |n| (the hop) samples: |near| after DC removal,
// the linear filter's |error|, the delayed |far| end and the |echo|
// estimate; |out| may alias none of them.
void VekPostFilter_Process(VekPostFilter* pf, const float* near,
                           const float* error, const float* far,
                           const float* echo, float* out, int n);
// The gain for the 8-16 kHz band at 48 kHz, from the top quarter of the
// low band's gains; |sqrt_gain|, when given, receives its square root.
// 1 for a null record.
float VekPostFilter_UpperBandGain(VekPostFilter* pf, float* sqrt_gain);
// The 8-16 kHz band (16 kHz samples) through |gain|, the high-band mask and
// the flat comfort noise; lags by N - n samples like the low band.
void VekPostFilter_ProcessUpperBand(VekPostFilter* pf, const int16_t* in,
                                    int16_t* out, int n, float gain);
// The last frame with echo suppression only (the near frame itself when
// the AEC mode is -1): n samples, with the count and the rate reported.
// Writes nothing before the first frame.
void VekPostFilter_GetEchoOnlyOutput(VekPostFilter* pf, int16_t* out,
                                     int32_t* length, int32_t* rate);

#endif  // SRC_AECNS_POST_FILTER_H_
