/*
 * Turns the level of each 16-sample sub-frame into a gain from a precomputed curve and applies it
 * in place. VekAgcFixed_Process makes several passes over the frame: squared peaks, envelopes with
 * table lookup, one gate factor for the whole frame, a look-ahead minimum, then the
 * multiplication; later passes read what earlier ones left in the handle's arrays. Envelopes, gate
 * memory and end gain carry over, so the frames of a channel have to come in order.
 */
#include "src/agc/agc_fixed.h"

#include <math.h>
#include <stdlib.h>

#include <algorithm>

#include "src/agc/agc_mode.h"

namespace {

// Leading zeros of a non-negative 32-bit value, 31 for 0 (the table's
// quietest entry).
int LeadingZeros(int32_t v) {
  return v == 0 ? 31 : __builtin_clz(static_cast<uint32_t>(v));
}

// a x b in Q16 without a 64-bit product: the high and low halves of b apart.
int32_t MulQ16(int32_t a, int32_t b) {
  // The low product fits 32 bits while |a| is below 32768. The shift rounds down, so a negative a
  // takes at least 1 from a positive b and a decaying envelope does reach 0: MulQ16(-1000, 1) is
  // -1.
  return (b >> 16) * a + static_cast<int32_t>(((b & 0xFFFF) * a) >> 16);
}

int16_t Saturate16(int64_t v) {
  return static_cast<int16_t>(std::min<int64_t>(32767, std::max<int64_t>(-32768, v)));
}

void BuildTable(VekAgcFixed* agc) {
  const double g = agc->compression_gain;
  const double t = agc->target_level;
  const double r = agc->ratio;
  const double k = agc->knee;
  const double d = g - t;
  const double b = exp(-k * d);
  // Scales the curve to end at g: for very low levels a vanishes, the quotient below goes to 1 and
  // t + d = 25 dB results. At 0 dB (entry 1) a is 1, the quotient 0, and -4 dB is left.
  const double denominator = log(1.0 / (exp(k * d) + 1.0));
  for (int i = 0; i < kVekAgcFixedTableSize; ++i) {
    const double level = 10.0 * log10(ldexp(1.0, 1 - i));
    const float s = static_cast<float>(level) * static_cast<float>((r - 1.0) / r);
    const double a = exp(k * s);
    const double gain_db = t + d * (log(a + b) - log(b + 1.0)) / denominator;
    // 10^x in double, then rounded once to single precision: the same
    // table on every C library (their powf differ in the last bit).
    const float exponent = static_cast<float>(gain_db) / 20.0f;
    const float linear = 65536.0f * static_cast<float>(pow(10.0, exponent));
    agc->gain_table[i] = static_cast<int32_t>(lroundf(linear));
  }
}

// Slow-envelope decay per sub-frame from the voice probability: none without
// speech, full (-65/1024 of the envelope) with clear speech.
int32_t DecayFromProbability(float p) {
  float clipped;
  if (p > 0.99f)
    clipped = 0.99f;
  else if (p > 0.0f)
    clipped = p;
  else
    clipped = 0.0f;  // NaN too
  // For 0 the logarithm is minus infinity, so it has to be limited before lround. 0.7 gives q =
  // 868 and (-65 x 868) >> 10 = -56, which MulQ16 applies in units of 1/65536.
  double logratio = 1024.0 * log(static_cast<double>(clipped) / (1.0 - clipped));
  logratio = std::min(2048.0, std::max(-2048.0, logratio));
  const int32_t q = static_cast<int32_t>(lround(logratio));
  if (q > 1024)
    return -65;
  if (q < 0)
    return 0;
  return (-65 * q) >> 10;
}

}  // namespace

VekAgcFixed* VekAgcFixed_CreateGainTable() {
  VekAgcFixed* agc = static_cast<VekAgcFixed*>(calloc(1, sizeof(VekAgcFixed)));
  if (!agc)
    return nullptr;
  agc->compression_gain = 25.0f;
  agc->target_level = -4.0f;
  agc->ratio = 8.0f;
  agc->knee = 0.2f;
  agc->sub_frame_length = kVekAgcFixedSubFrame;
  // Comes after the parameters, because the reset builds the table from them.
  VekAgcFixed_Reset(agc);
  return agc;
}

void VekAgcFixed_Free(VekAgcFixed* agc) {
  free(agc);
}

void VekAgcFixed_Reset(VekAgcFixed* agc) {
  if (!agc)
    return;
  agc->slow_envelope = 0;
  agc->fast_envelope = 0;
  agc->gate_memory = 0;
  agc->gain = 65536;
  agc->voice_probability = 1.0f;
  BuildTable(agc);
}

void VekAgcFixed_SetVoiceProbability(VekAgcFixed* agc, float probability) {
  if (agc)
    agc->voice_probability = probability;
}

int VekAgcFixed_Process(VekAgcFixed* agc, int16_t* x, int n) {
  if (!agc || !x || n <= 0 || n > kVekAgcMaxFrameSamples)
    return -1;
  const int count = n / kVekAgcFixedSubFrame;
  const int remainder = n % kVekAgcFixedSubFrame;
  agc->sub_frame_count = static_cast<int16_t>(count);
  agc->remainder = remainder;
  const int32_t* table = agc->gain_table;
  int32_t* gains = agc->gains;
  int32_t* env = agc->envelope;
  gains[0] = agc->gain;

  if (count == 0) {
    for (int i = 0; i < n; ++i)
      x[i] = Saturate16((static_cast<int64_t>(gains[0]) * x[i]) >> 16);
    return 0;
  }

  const int32_t decay = DecayFromProbability(agc->voice_probability);

  for (int k = 0; k < count; ++k) {
    int32_t peak = 0;
    for (int j = 0; j < kVekAgcFixedSubFrame; ++j) {
      // At most 2^30, so it fits 32 bits and leaves at least one leading zero, which keeps table[z
      // - 1] below in range.
      const int32_t s = x[k * kVekAgcFixedSubFrame + j];
      peak = std::max(peak, s * s);
    }
    env[k] = peak;
  }

  int z = 31;
  int32_t fraction = 0;
  for (int k = 0; k < count; ++k) {
    agc->fast_envelope += MulQ16(-1000, agc->fast_envelope);
    agc->fast_envelope = std::max(agc->fast_envelope, env[k]);
    if (env[k] > agc->slow_envelope)
      agc->slow_envelope += MulQ16(500, env[k] - agc->slow_envelope);
    else
      agc->slow_envelope += MulQ16(decay, agc->slow_envelope);
    const int32_t level = std::max(agc->fast_envelope, agc->slow_envelope);
    z = LeadingZeros(level);
    // The leading one moves to bit 31 and is masked off; the next 12 bits interpolate. A level of
    // 3 x 2^28 has z = 2 and fraction 2048, halfway from table[2] to table[1].
    fraction = static_cast<int32_t>(
        (static_cast<uint32_t>(level) << z >> 19) & 0xFFF);
    gains[k + 1] = table[z] + ((table[z - 1] - table[z]) * fraction >> 12);
  }

  // Both levels go on a logarithmic scale of 512 steps per doubling, larger meaning quieter. The
  // gate grows as the fast envelope falls below the slow one.
  const int32_t zl = 512 * z - (fraction >> 3);
  const int fast_z = LeadingZeros(agc->fast_envelope);
  const int32_t zf =
      512 * fast_z -
      static_cast<int32_t>(
          (static_cast<uint32_t>(agc->fast_envelope) << fast_z >> 22) & 0x1FF);
  int32_t gate = 1000 + zf - zl;
  if (gate < 0) {
    agc->gate_memory = 0;
  } else {
    gate = (gate + 7 * agc->gate_memory) >> 3;
    agc->gate_memory = static_cast<int16_t>(gate);
  }
  // In 1/256 of the distance to table[0] that is kept. Equal envelopes in the first frame after a
  // reset give gate = 1000 >> 3 = 125 and factor = 178 + 74 = 252.
  const int32_t factor = gate >= 2500 ? 178 : 178 + ((2500 - gate) >> 5);

  for (int k = 0; k < count; ++k) {
    const int64_t d = static_cast<int64_t>(gains[k + 1]) - table[0];
    const int64_t pulled = d > 8388608 ? (d >> 8) * factor : (d * factor) >> 8;
    gains[k + 1] = static_cast<int32_t>(table[0] + pulled);
  }
  // A gain reduction takes effect one sub-frame early, so the attack of a
  // loud sub-frame is not let through at the old gain.
  for (int k = 1; k < count; ++k)
    gains[k] = std::min(gains[k], gains[k + 1]);
  // The next frame starts its ramp here, so the gain does not jump between frames.
  agc->gain = gains[count];

  for (int k = 0; k < count; ++k) {
    int16_t* s = x + k * kVekAgcFixedSubFrame;
    // With 16 times the gain, adding the whole difference once per sample ends exactly at gains[k
    // + 1].
    int64_t g16 = 16 * static_cast<int64_t>(gains[k]);
    const int64_t step = static_cast<int64_t>(gains[k + 1]) - gains[k];
    for (int j = 0; j < kVekAgcFixedSubFrame; ++j) {
      // The ramp starts at the last frame's gain, which can be high when loud samples arrive. t
      // has a Q13 gain, so 32768 corresponds to 268435456. Clipped samples have to advance the
      // ramp too.
      if (k == 0) {
        const int64_t t = ((g16 + 127) >> 7) * s[j];
        if (t > 268435455) {
          s[j] = 32767;
          g16 += step;
          continue;
        }
        if (t < -268435456) {
          s[j] = -32768;
          g16 += step;
          continue;
        }
      }
      s[j] = Saturate16(((g16 >> 4) * s[j]) >> 16);
      g16 += step;
    }
  }
  int16_t* tail = x + count * kVekAgcFixedSubFrame;
  // The remainder gets one constant gain, the one at the start of the last full sub-frame, and
  // does not enter the envelopes.
  const int64_t tail_gain = gains[count - 1];
  for (int i = 0; i < remainder; ++i)
    tail[i] = Saturate16((tail_gain * tail[i]) >> 16);
  return 0;
}
