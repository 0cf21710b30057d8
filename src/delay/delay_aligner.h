// VekDelayAligner: turns the loudspeaker reference pushed by the application
// (the far end) into a far-end frame aligned in time with each microphone
// frame, so that the echo filters see the echo's source at the right moment.
// Both signals are kept at 48000 Hz mono in ring buffers and fed to a delay
// estimator (GCC-PHAT, or the fingerprint estimator in low-power mode); the
// estimated delay is compensated in whole 20 ms frames (one frame less
// unless exact compensation is on) by reading the far-end history at that
// offset. Compensation rises of less than 40 ms are ignored, falls taken at
// once.
//
//   VekDelayAligner* aligner = VekDelayAligner_Create(48000, 1, 0);
//   VekDelayAligner_PushFarend(aligner, speaker, 16000, 1, 320);
//   int16_t far[961];  // samples x 48000 / rate + 1
//   int rate, channels, n;
//   VekDelayAligner_Process(aligner, mic, 16000, 1, 320, far, &rate,
//                           &channels, &n);   // 48000, 1, 960
//   VekDelayAligner_Free(aligner);
//
// Frames are 16-bit interleaved PCM, normally 20 ms at the caller's rate;
// the far end may have 1 to 8 channels, the near end 1 or 2. Until both
// streams have started, each one's samples are dropped. Nothing is
// allocated after creation while frames stay 20 ms. Threads: push and
// process on one thread (the caller's processing thread).
#ifndef SRC_DELAY_DELAY_ALIGNER_H_
#define SRC_DELAY_DELAY_ALIGNER_H_

#include <stdint.h>

struct VekDelayAligner;

// |rate| and |channels| describe the aligned signals; the handle passes
// 48000 and 1. |low_power| selects the fingerprint estimator. Null when an
// allocation fails or the arguments are not 48000 and 1; nothing is left
// allocated.
VekDelayAligner* VekDelayAligner_Create(int rate, int channels, int low_power);
void VekDelayAligner_Free(VekDelayAligner* aligner);
// Clears both streams and the estimator; the compensation (and the
// estimator's delay) is forgotten only when |reset_compensation| is set.
void VekDelayAligner_Reset(VekDelayAligner* aligner, int reset_compensation);
void VekDelayAligner_PushFarend(VekDelayAligner* aligner,
                                const int16_t* pcm,
                                int rate,
                                int channels,
                                int samples);
// Writes the aligned far-end frame (48000 Hz mono, the near frame's length
// at that rate) to |far_out|, which must hold samples x 48000 / rate + 1
// samples, and its format to the three out pointers. Refused arguments
// leave every output untouched.
void VekDelayAligner_Process(VekDelayAligner* aligner,
                             const int16_t* near,
                             int rate,
                             int channels,
                             int samples,
                             int16_t* far_out,
                             int* out_rate,
                             int* out_channels,
                             int* out_samples);
// 1 when the last Process changed the compensation or the estimate.
int VekDelayAligner_GetDelayChanged(const VekDelayAligner* aligner);
// The estimated delay in ms; the fingerprint estimate is reduced by 15 ms.
float VekDelayAligner_GetEstimatedDelayMs(const VekDelayAligner* aligner);
float VekDelayAligner_GetEstimateQuality(const VekDelayAligner* aligner);
int VekDelayAligner_GetStable(const VekDelayAligner* aligner);
// GCC-PHAT's jitter flag; 0 for the fingerprint estimator, -13 for null.
int VekDelayAligner_GetJitter(const VekDelayAligner* aligner);
// The compensation now applied, in samples at 48000 Hz.
int VekDelayAligner_GetCompensation(const VekDelayAligner* aligner);
int VekDelayAligner_GetExactCompensation(const VekDelayAligner* aligner);
void VekDelayAligner_SetExactCompensation(VekDelayAligner* aligner, int on);
// Passed to the GCC-PHAT estimator only.
void VekDelayAligner_SetAmdfAi(VekDelayAligner* aligner, int flag);
void VekDelayAligner_SeedDelay(VekDelayAligner* aligner, float delay_ms);
// 1 while the near end runs ahead of the far-end data; 1 while the
// alignment is abnormal (see the log lines of their changes).
int VekDelayAligner_GetLackPlayData(const VekDelayAligner* aligner);
int VekDelayAligner_GetAbnormal(const VekDelayAligner* aligner);

#endif  // SRC_DELAY_DELAY_ALIGNER_H_
