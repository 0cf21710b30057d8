/*
 * Turns down loud samples with a gain driven by their peak level. For each sample, Process updates
 * the envelope, asks the curve for a gain in dB, moves the linear gain towards it and multiplies.
 * Envelope and gain persist in the state, so a stream must pass its blocks in order through one
 * state.
 */
#include "src/agc/agc_limiter.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "src/common/vek_math.h"

namespace {

constexpr float kInitialEnvelopeDb = -150.0f;
// 20 dB of release in 62.5 ms at any rate.
constexpr float kReleaseDbPerSecond = 320.0f;
// log2(20): the gain covers 19/20 of its distance in one millisecond.
constexpr float kAttackLog2 = 4.321928f;
constexpr float kReleaseLog2 = 0.0332456f;

}  // namespace

// Slopes stay above -1, so louder peaks still come out louder until the last piece, whose slope of
// -1 holds the output at 0 dBFS. At -3 the gain is 1.575 - 3.15 = -1.575 dB.
float VekAgcLimiter_CurveGainDb(float e) {
  if (e <= -6.0f)
    return 0.0f;
  if (e <= -3.0f)
    return -0.525f * e - 3.1499996f;
  if (e <= -1.5f)
    return -0.78266686f * e - 3.923f;
  if (e <= -0.5f)
    return -0.829f * e - 3.9925f;
  if (e <= 25.641003f)
    return -0.84399986f * e - 4.0f;
  return -e;
}

VekAgcLimiter* VekAgcLimiter_Create() {
  VekAgcLimiter* limiter =
      static_cast<VekAgcLimiter*>(calloc(1, sizeof(VekAgcLimiter)));
  if (limiter)
    VekAgcLimiter_Reset(limiter);
  return limiter;
}

void VekAgcLimiter_Reset(VekAgcLimiter* limiter) {
  if (!limiter)
    return;
  limiter->envelope = kInitialEnvelopeDb;
  limiter->gain = 1.0f;
}

void VekAgcLimiter_Free(VekAgcLimiter* limiter) {
  free(limiter);
}

void VekAgcLimiter_Process(VekAgcLimiter* limiter, const float* input,
                           int rate, int n, float* output) {
  if (!limiter || !input || !output || n <= 0)
    return;
  const int k = rate / 1000;
  if (k <= 0) {
    if (output != input)
      memmove(output, input, sizeof(float) * n);
    return;
  }
  const float release = kReleaseDbPerSecond / static_cast<float>(rate);
  // Applied k times, this leaves 2^-4.32 = 1/20 of the distance. At 16000 Hz k is 16 and the
  // coefficient is about 0.829.
  const float attack_coefficient =
      powf(2.0f, -kAttackLog2 / static_cast<float>(k));
  const float release_coefficient =
      powf(2.0f, -kReleaseLog2 / static_cast<float>(k));

  float envelope = limiter->envelope;
  float gain = limiter->gain;
  // A corrupted gain would spread through every later block; the block
  // passes at unity instead and the state starts again from 1.
  const bool repair = !isfinite(gain);
  for (int i = 0; i < n; ++i) {
    const float x = input[i];
    const float level = VekMath_LinearToDb(fabsf(x) / 32768.0f);
    envelope = fmaxf(level, envelope - release);
    // The envelope is still followed during a repair, so the next block starts from the current
    // peak level.
    if (repair) {
      output[i] = x;
      continue;
    }
    const float target = VekMath_DbToLinear(VekAgcLimiter_CurveGainDb(envelope));
    const float c = target <= gain ? attack_coefficient : release_coefficient;
    // When gain and target are both exactly 1 the result is exactly 1, with no rounding drift.
    gain = c * (gain - target) + target;
    output[i] = x * gain;
  }
  limiter->envelope = envelope;
  limiter->gain = repair ? 1.0f : gain;
}
