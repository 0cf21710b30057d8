// VekAgcLimiter: the soft-knee peak limiter that runs after the adaptive and
// the loudness AGC, one state per channel. It follows the peak envelope in
// dBFS, maps it through a fixed curve (nothing changes below -6 dBFS, louder
// peaks are pulled towards about -4 dBFS, and 25.6 dBFS lands on 0 dBFS) and
// smooths the gain sample by sample: 1 ms attack, release 20 dB in 62.5 ms.
//
//   VekAgcLimiter* limiter = VekAgcLimiter_Create();      // {-150 dBFS, 1.0}
//   VekAgcLimiter_Process(limiter, x, 16000, 160, x);      // in place
//   VekAgcLimiter_Free(limiter);
//
// Units: float samples in 16-bit units (full scale 32768); rate in Hz. The
// state carries across calls, so consecutive blocks are limited as one
// stream. Rates below 1000 Hz have no 1 ms step: their samples pass
// unchanged. Threads: one state belongs to one channel of one AGC, used on
// that AGC's thread.
#ifndef SRC_AGC_AGC_LIMITER_H_
#define SRC_AGC_AGC_LIMITER_H_

struct VekAgcLimiter {
  float envelope;  // peak envelope, dBFS; -150 at creation and reset
  float gain;      // current linear gain; 1.0 at creation and reset
};

// Null when allocation fails.
VekAgcLimiter* VekAgcLimiter_Create();
void VekAgcLimiter_Reset(VekAgcLimiter* limiter);
// Null-safe.
void VekAgcLimiter_Free(VekAgcLimiter* limiter);
// Limits |n| samples of |input| into |output| (which may be |input|). A gain
// state that is not finite is repaired to 1 for the whole block. Null
// arguments or n <= 0 do nothing.
void VekAgcLimiter_Process(VekAgcLimiter* limiter, const float* input,
                           int rate, int n, float* output);

// The static curve: gain in dB for a peak envelope of |envelope_db| dBFS.
float VekAgcLimiter_CurveGainDb(float envelope_db);

#endif  // SRC_AGC_AGC_LIMITER_H_
