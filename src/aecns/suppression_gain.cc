#include "src/aecns/suppression_gain.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cmath>

namespace {

constexpr float kFloor12Db = 0.25118864f;
constexpr float kFloor17Db = 0.14125374f;
constexpr float kFloor20Db = 0.1f;
constexpr float kFloor70Db = 0.00031622776f;
constexpr float kGuard = 1e-10f;

void ClearPass(VekSuppressionPass* pass) {
  memset(pass, 0, sizeof(*pass));
}

// The a-priori and posterior SNRs of every band, and the smoothed prior.
// Bands are independent here, so they run side by side.
void Snrs(const float* __restrict s, const float* __restrict interference,
          float* __restrict clean, float* __restrict prior, float* __restrict snr,
          float* __restrict posterior, int n) {
  for (int k = 0; k < n; ++k) {
    const float ic = std::min(interference[k], s[k]) + kGuard;
    const float gamma = std::max(s[k] / ic, 1.0f);
    const float a = 0.6f * clean[k] / (ic + clean[k]);
    float xi = (0.3f + a) * (gamma - 1.0f) + (0.7f - a) * clean[k] / ic;
    if (xi <= 0.0f)
      xi = 0.00001f;
    prior[k] = 0.8f * xi + 0.2f * prior[k];
    snr[k] = xi;
    posterior[k] = gamma;
  }
}

// The local weight of a smoothed prior |x|: 0.1 at or below -20 dB, 1.0 at
// -15 dB and above, a line in log10 between. Well clear of the knees the
// answer needs no logarithm: 10 log10(0.05) is -13 dB, 10 log10(0.005)
// -23 dB.
float LocalWeight(float x) {
  if (x >= 0.05f)
    return 1.0f;
  if (x <= 0.005f)
    return 0.1f;
  const float l = log10f(x);
  return 10.0f * l <= -20.0f ? 0.1f : 10.0f * l < -15.0f ? 1.8f * l + 3.7f : 1.0f;
}

// The gains of one pass over |n| bands, with presence left in sg->presence.
void BandGains(VekSuppressionGain* sg, VekSuppressionPass* pass, const float* s,
               const float* interference, int n, bool echo_pass, float* g) {
  const float floor = echo_pass ? kFloor70Db : sg->noise_floor;
  Snrs(s, interference, pass->clean, pass->prior, sg->snr, sg->posterior, n);
  float prior_sum = 0.0f;
  for (int k = 0; k < n; ++k) {
    sg->weight[k] = LocalWeight(pass->prior[k] + kGuard);
    prior_sum += pass->prior[k];
  }
  const float lg = log10f(prior_sum / static_cast<float>(n) + kGuard);
  const float global = 10.0f * lg <= -10.0f ? 0.1f : 10.0f * lg < -5.0f ? 1.8f * lg + 1.9f : 1.0f;
  for (int k = 0; k < n; ++k) {
    const float xi = sg->snr[k];
    const float v = xi / (xi + 1.0f);
    const float nu = std::max(v * sg->posterior[k], 0.01f);
    const float u = std::min(nu, 5.12f);
    const float t = sg->table[static_cast<int>(u * 100.0f + 0.5f)];
    const float qa = std::min(1.0f - global * sg->weight[k], 0.998f);
    pass->absence[k] = 0.05f * pass->absence[k] + 0.95f * qa;
    const float q = pass->absence[k];
    // The likelihood ratio takes the whole posterior term, not the table's
    // clamped index: with the index's bound, exp(-u) stopped falling while
    // 1 + xi kept growing, so a band with next to no interference (a first
    // frame after digital silence) read as absent and was floored for the
    // frames the absence took to decay.
    const float p = q < 0.9f ? (1.0f - q) / ((1.0f - q) + expf(-nu) * q * (1.0f + xi)) : 0.001f;
    sg->presence[k] = p;
    g[k] = std::min(std::max(floor + p * (t * v - floor), floor), 1.0f);
    pass->clean[k] = g[k] * g[k] * s[k];
  }
  if (!echo_pass || !sg->echo_mode)
    return;
  if (n > 20) {
    // The upper bands carry little echo energy to measure: they may not
    // pass more than the bands below them, scaled by the echo return.
    const float a = (g[17] + g[18] + g[19]) / 3.0f;
    const float b = (sg->presence[17] + sg->presence[18] + sg->presence[19]) / 3.0f;
    const float c = std::min(powf(10.0f, -sg->echo_return_db / 20.0f), 1.0f);
    const float most = c * a + b * (a - c * a);
    for (int k = 20; k < n; ++k)
      g[k] = std::min(g[k], most);
  }
  int open = 0;
  for (int k = 0; k < n; ++k)
    open += g[k] >= 0.1f;
  if (open < 3)
    std::fill(g, g + n, kFloor70Db);
}

}  // namespace

VekSuppressionGain* VekSuppressionGain_Create(int rate, int bins, int banded) {
  if (rate <= 0 || bins < 2 || bins > kVekSuppressionMaxBins)
    return nullptr;
  VekSuppressionGain* sg = static_cast<VekSuppressionGain*>(calloc(1, sizeof(VekSuppressionGain)));
  if (!sg)
    return nullptr;
  sg->rate = rate;
  sg->bins = bins;
  sg->bands = bins;
  if (banded) {
    sg->bank = VekBarkFilterBank_Create(kVekSuppressionBands, rate, bins);
    if (!sg->bank) {
      free(sg);
      return nullptr;
    }
    sg->bands = kVekSuppressionBands;
  }
  // The log-spectral-amplitude gain factor exp(E1(u) / 2), with
  // E1(u) = -Ei(-u).
  for (int i = 1; i < kVekSuppressionMaxBins - 1; ++i)
    sg->table[i] = static_cast<float>(exp(-0.5 * std::expint(-i / 100.0)));
  sg->table[kVekSuppressionMaxBins - 1] = 1.0f;
  sg->noise_floor = kFloor20Db;
  VekSuppressionGain_Reset(sg);
  return sg;
}

void VekSuppressionGain_Free(VekSuppressionGain* sg) {
  if (!sg)
    return;
  VekBarkFilterBank_Free(sg->bank);
  free(sg);
}

void VekSuppressionGain_Reset(VekSuppressionGain* sg) {
  if (!sg)
    return;
  ClearPass(&sg->echo);
  ClearPass(&sg->noise);
  sg->echo_return_db = -1.0f;
}

void VekSuppressionGain_SetLevel(VekSuppressionGain* sg, int level) {
  if (!sg)
    return;
  switch (level) {
    case 0:
      sg->noise_floor = kFloor12Db;
      break;
    case 1:
    case 2:
      sg->noise_floor = kFloor17Db;
      break;
    case 3:
    case 4:
      sg->noise_floor = kFloor70Db;
      break;
    case 5:
    case 6:
      break;
    default:
      sg->noise_floor = kFloor20Db;
  }
}

void VekSuppressionGain_SetEchoReturn(VekSuppressionGain* sg, float db) {
  if (sg)
    sg->echo_return_db = db;
}

void VekSuppressionGain_SetEchoMode(VekSuppressionGain* sg, int on) {
  if (sg)
    sg->echo_mode = on;
}

void VekSuppressionGain_Process(VekSuppressionGain* sg, const float* signal,
                                const float* echo, const float* noise,
                                float* gain, float* echo_gain) {
  if (!sg || !signal || !echo || !noise || !gain)
    return;
  const int n = sg->bands;
  const float* s = signal;
  const float* r = echo;
  const float* d = noise;
  if (sg->bank) {
    VekBarkFilterBank_BinsToBands(sg->bank, signal, sg->signal);
    VekBarkFilterBank_BinsToBands(sg->bank, echo, sg->echo_power);
    VekBarkFilterBank_BinsToBands(sg->bank, noise, sg->noise_power);
    s = sg->signal;
    r = sg->echo_power;
    d = sg->noise_power;
  }
  BandGains(sg, &sg->echo, s, r, n, true, sg->echo_gain);
  BandGains(sg, &sg->noise, s, d, n, false, sg->noise_gain);
  for (int k = 0; k < n; ++k)
    sg->noise_gain[k] = std::min(sg->echo_gain[k], sg->noise_gain[k]);
  if (sg->bank) {
    VekBarkFilterBank_BandsToBins(sg->bank, sg->noise_gain, gain);
    if (echo_gain)
      VekBarkFilterBank_BandsToBins(sg->bank, sg->echo_gain, echo_gain);
  } else {
    memcpy(gain, sg->noise_gain, n * sizeof(float));
    if (echo_gain)
      memcpy(echo_gain, sg->echo_gain, n * sizeof(float));
  }
}
