// VekDelayEstimatorGccPhat: finds the echo path delay between a loudspeaker
// reference and the microphone by generalised cross-correlation with phase
// transform over the last 0.768 s of both, analysed at 16 kHz.
//
//   VekDelayEstimatorGccPhat* est = VekDelayEstimatorGccPhat_Create();
//   // once a 20 ms frame, both signals 48 kHz mono and equally long:
//   if (VekDelayEstimatorGccPhat_Process(est, far, near, 48000, 1, 960))
//     delay_ms = VekDelayEstimatorGccPhat_GetDelayMs(est);   // e.g. 120.0
//   VekDelayEstimatorGccPhat_Free(est);
//
// Delays from 5 to 650 ms can be found. A candidate becomes the delay only
// on strong evidence: a clear correlation peak while nothing is known yet,
// enough near-end energy (frames of rms 50 or more count fully) and a
// histogram of peak heights that has filled up. Samples are 16-bit PCM,
// interleaved when |channels| is 2. Everything is allocated at creation;
// Process allocates nothing while calls stay at or below the largest
// conversion seen. Threads: one estimator belongs to one processing thread.
#ifndef SRC_DELAY_DELAY_ESTIMATOR_GCC_PHAT_H_
#define SRC_DELAY_DELAY_ESTIMATOR_GCC_PHAT_H_

#include <stdint.h>

struct VekDelayEstimatorGccPhat;

// Null when an allocation fails; nothing is left allocated.
VekDelayEstimatorGccPhat* VekDelayEstimatorGccPhat_Create();
void VekDelayEstimatorGccPhat_Free(VekDelayEstimatorGccPhat* est);
// Clears history and evidence; the current delay is forgotten only when
// |reset_delay| is non-zero.
void VekDelayEstimatorGccPhat_Reset(VekDelayEstimatorGccPhat* est,
                                    int reset_delay);
// Analyses |samples| frames per channel of both signals at |rate| Hz with
// |channels| 1 or 2. Returns 1 when the delay changed, else 0 (also for
// refused arguments or more than 0.768 s of audio at once).
int VekDelayEstimatorGccPhat_Process(VekDelayEstimatorGccPhat* est,
                                     const int16_t* far,
                                     const int16_t* near,
                                     int rate,
                                     int channels,
                                     int samples);
// Clears as Reset does and takes |delay_ms| (>= 0) as the current delay.
void VekDelayEstimatorGccPhat_Seed(VekDelayEstimatorGccPhat* est,
                                   float delay_ms);
// 1 lets a smaller, weaker candidate win (for the AI echo filter).
void VekDelayEstimatorGccPhat_SetAmdfAi(VekDelayEstimatorGccPhat* est,
                                        int flag);
// The current delay in ms, 0 while none is known.
float VekDelayEstimatorGccPhat_GetDelayMs(const VekDelayEstimatorGccPhat* est);
// Height of the last correlation peak over the floor, about 0 to 1.
float VekDelayEstimatorGccPhat_GetQuality(const VekDelayEstimatorGccPhat* est);
// 1 once the current delay has been confirmed; kept until a reset or seed.
int VekDelayEstimatorGccPhat_GetStable(const VekDelayEstimatorGccPhat* est);
// 1 while a second echo path competes with the stable one.
int VekDelayEstimatorGccPhat_GetJitter(const VekDelayEstimatorGccPhat* est);

#endif  // SRC_DELAY_DELAY_ESTIMATOR_GCC_PHAT_H_
