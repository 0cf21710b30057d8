// VekDelayEstimatorAfp: the low-power echo delay estimator. Both signals are
// brought to 5536 Hz and cut into 64-sample hops (11.56 ms); each hop gives
// a 32-bit fingerprint word whose bits say whether the level difference of
// two neighbouring bands (33 log-spaced bands, 300 to 5500 Hz) grew since
// the previous hop. The newest 20 to 30 near-end words are matched against
// the last 203 far-end words by bit errors; the best offset is the delay.
//
//   VekDelayEstimatorAfp* est = VekDelayEstimatorAfp_Create();
//   // once a 20 ms frame, both signals 48 kHz mono and equally long:
//   if (VekDelayEstimatorAfp_Process(est, far, near, 48000, 1, 960))
//     delay_ms = VekDelayEstimatorAfp_GetDelayMs(est);  // in 11.56 ms steps
//   VekDelayEstimatorAfp_Free(est);
//
// Delays up to 173 hops (about 2 s) can be found. Nothing is matched while
// the far end stays at or below -75 dBFS. Samples are 16-bit PCM; with more
// than one channel only the first (interleaved) is used. Nothing is
// allocated after creation. Threads: one estimator per processing thread.
#ifndef SRC_DELAY_DELAY_ESTIMATOR_AFP_H_
#define SRC_DELAY_DELAY_ESTIMATOR_AFP_H_

#include <stdint.h>

struct VekDelayEstimatorAfp;

// Null when an allocation fails; nothing is left allocated.
VekDelayEstimatorAfp* VekDelayEstimatorAfp_Create();
void VekDelayEstimatorAfp_Free(VekDelayEstimatorAfp* est);
// Clears history and evidence; the current delay is forgotten only when
// |reset_delay| is non-zero.
void VekDelayEstimatorAfp_Reset(VekDelayEstimatorAfp* est, int reset_delay);
// At most 36864 frames a call. Returns 1 when the delay changed, else 0.
int VekDelayEstimatorAfp_Process(VekDelayEstimatorAfp* est,
                                 const int16_t* far,
                                 const int16_t* near,
                                 int rate,
                                 int channels,
                                 int samples);
// The current delay in ms (hops x 64 / 5536 s), 0 while none is known.
float VekDelayEstimatorAfp_GetDelayMs(const VekDelayEstimatorAfp* est);
// The current delay in hops, -1 while none is known.
int VekDelayEstimatorAfp_GetDelayHops(const VekDelayEstimatorAfp* est);
// Bit agreement (0 to 1) of the last match.
float VekDelayEstimatorAfp_GetQuality(const VekDelayEstimatorAfp* est);
// 1 once the current delay has been matched 7 times in a row.
int VekDelayEstimatorAfp_GetStable(const VekDelayEstimatorAfp* est);

// Parts exposed for their own tests.

// Linear-interpolating converter to 5536 Hz without anti-aliasing; its
// position and last sample carry from call to call.
struct VekAfpRateConverter {
  int32_t in_rate;   // the rate of the last call
  int64_t position;  // next output, in input samples x 5536, from the
                     // next call's first sample
  int16_t last;      // the previous call's last sample
};
void VekAfpRateConverter_Reset(VekAfpRateConverter* converter);
// Converts |n| samples at |in_rate|; |out| must hold n x 5536 / in_rate + 1.
// Returns the count written. A change of rate restarts the pattern.
int VekAfpRateConverter_Process(VekAfpRateConverter* converter,
                                const int16_t* in,
                                int in_rate,
                                int n,
                                int16_t* out);

struct VekFingerprintExtractor;
VekFingerprintExtractor* VekFingerprintExtractor_Create();
void VekFingerprintExtractor_Free(VekFingerprintExtractor* extractor);
void VekFingerprintExtractor_Reset(VekFingerprintExtractor* extractor);
// The word of the next 64 samples at 5536 Hz.
uint32_t VekFingerprintExtractor_Word(VekFingerprintExtractor* extractor,
                                      const int16_t* block);
// The FFT bin of band edge |k| (0 to 33).
int VekFingerprintExtractor_EdgeBin(const VekFingerprintExtractor* extractor,
                                    int k);

#endif  // SRC_DELAY_DELAY_ESTIMATOR_AFP_H_
