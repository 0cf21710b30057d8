/*
 * Turns a frame's power spectrum into noise spectra through one chain: triangular band sums,
 * smoothed averages, slowly rising floors, one amplitude per bin, then random phases shared by
 * both outputs. Averages, floors and random state carry over between calls, so frames must come in
 * order; the accumulator and amplitudes are rebuilt each time. Create fixes the bin count and band
 * edges, then uses Reset for the rest. The struct is one block owning no other memory.
 */
#include "src/aecns/comfort_noise.h"

#include <math.h>
#include <stdlib.h>

#include <algorithm>

namespace {

constexpr uint32_t kSeed = 42;
// Above both values of floor_max, so the first frame after a reset ends at the cap even in
// silence: 0.1 * 1e6 still exceeds about 17,700 (257 bins) or 70,400 (513).
constexpr float kInitialFloor = 1e6f;
// Band powers are kept 256 times the triangular sums, a scale the floor
// limits below are expressed in.
constexpr float kBandScale = 256.0f;
constexpr float kAverageRate = 0.1f;
constexpr float kFloorRise = 1.0002f;
constexpr float kAmplitudeScale = 1.0f / 512.0f;

// Turns two amplitude levels in dB into powers, scaled by the bin count before squaring. The
// minimum stays above zero, which matters because the floor rises by multiplication and could not
// leave zero.
void SetLimits(VekComfortNoise* cn) {
  const double k = cn->bins;
  const double top = pow(10.0, -5.7250614 / 20.0) * k;
  const double bottom = pow(10.0, -90.309 / 20.0) * k;
  cn->floor_max = static_cast<float>(top * top);
  cn->floor_min = static_cast<float>(bottom * bottom);
}

}  // namespace

VekComfortNoise* VekComfortNoise_Create(int bins) {
  if (bins != 257 && bins != 513)
    return nullptr;
  VekComfortNoise* cn = static_cast<VekComfortNoise*>(calloc(1, sizeof(VekComfortNoise)));
  if (!cn)
    return nullptr;
  cn->bins = bins;
  const int step = bins == 513 ? 8 : 4;
  for (int b = 0; b < kVekComfortNoiseBands; ++b)
    cn->edges[b] = b * step;
  // The last edge is the bin count, not 64 * step, so the last band is one bin wider and takes in
  // the final bin: 252 to 256 for 257 bins.
  cn->edges[kVekComfortNoiseBands] = bins;
  for (int i = 0; i < 32; ++i)
    cn->sine[i] = static_cast<float>(sqrt(2.0) * sin(2.0 * M_PI * i / 32.0));
  // Needs bins already set, since the limits derive from it.
  VekComfortNoise_Reset(cn);
  return cn;
}

void VekComfortNoise_Free(VekComfortNoise* cn) {
  free(cn);
}

void VekComfortNoise_Reset(VekComfortNoise* cn) {
  if (!cn)
    return;
  cn->state = kSeed;
  SetLimits(cn);
  for (int b = 0; b <= kVekComfortNoiseBands; ++b) {
    cn->average[b] = 0.0f;
    cn->floor[b] = kInitialFloor;
  }
}

void VekComfortNoise_Generate(VekComfortNoise* cn, const float* power,
                              int bins, VekComplexBuffer* noise,
                              VekComplexBuffer* flat) {
  // A refused call returns before any state changes, so it does not shift the random sequence.
  if (!cn || !power || !noise || !flat || bins != cn->bins || !noise->re ||
      !noise->im || !flat->re || !flat->im || noise->length < bins ||
      flat->length < bins)
    return;
  float* acc = cn->accumulator;
  std::fill(acc, acc + kVekComfortNoiseBands + 1, 0.0f);
  for (int b = 0; b < kVekComfortNoiseBands; ++b) {
    const int start = cn->edges[b];
    const int width = cn->edges[b + 1] - start;
    for (int i = 0; i < width; ++i) {
      const float right = static_cast<float>(i) / static_cast<float>(width);
      // The two weights add up to one, so no power is lost between bands: in a band four bins
      // wide, bin 1 gives 0.75 to this band and 0.25 to the next.
      acc[b] += (1.0f - right) * power[start + i];
      acc[b + 1] += right * power[start + i];
    }
  }
  for (int b = 0; b <= kVekComfortNoiseBands; ++b) {
    cn->average[b] += kAverageRate * (kBandScale * acc[b] - cn->average[b]);
    float f = cn->floor[b];
    // The floor falls quickly to a quieter band and creeps back up slowly,
    // so speech does not lift it.
    if (f > cn->average[b])
      f = 0.9f * cn->average[b] + 0.1f * f;
    // At this rate a floor takes about 3,466 frames to double, and a burst of 15 frames lifts it
    // by 0.3 %.
    f *= kFloorRise;
    cn->floor[b] = f > cn->floor_max ? cn->floor_max : std::max(f, cn->floor_min);
  }
  float* a = cn->amplitude;
  for (int b = 0; b < kVekComfortNoiseBands; ++b) {
    const int start = cn->edges[b];
    const int width = cn->edges[b + 1] - start;
    const float slope = cn->floor[b + 1] - cn->floor[b];
    // Interpolates power, then takes the root: floors 100 and 200 over four bins give 100, 125,
    // 150 and 175 before it.
    for (int l = 0; l < width; ++l)
      a[start + l] = sqrtf(cn->floor[b] + slope * static_cast<float>(l) / static_cast<float>(width));
  }
  float upper = 0.0f;
  for (int k = bins / 2; k < bins; ++k)
    upper += a[k];
  const float level = upper / static_cast<float>(bins - bins / 2) * kAmplitudeScale;

  noise->re[0] = noise->im[0] = flat->re[0] = flat->im[0] = 0.0f;
  noise->re[bins - 1] = noise->im[bins - 1] = 0.0f;
  flat->re[bins - 1] = flat->im[bins - 1] = 0.0f;
  for (int k = 1; k < bins - 1; ++k) {
    // Unsigned wraparound is harmless here, as the mask keeps the value modulo 2^31. From 42 the
    // first states are 2900899 and 646213768, giving phases 0 and 9.
    cn->state = (cn->state * 69069u + 1u) & 0x7fffffffu;
    const uint32_t phase = cn->state >> 26;
    const float s = cn->sine[phase];
    // Eight entries are a quarter turn, so this is the cosine; the mask wraps phase 30 to entry 6.
    // Squares of s and c add up to 2.
    const float c = cn->sine[(phase + 8) & 31];
    const float amplitude = a[k] * kAmplitudeScale;
    noise->re[k] = amplitude * s;
    noise->im[k] = amplitude * c;
    flat->re[k] = level * s;
    flat->im[k] = level * c;
  }
}
