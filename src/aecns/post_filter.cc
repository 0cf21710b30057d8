/*
 * Turns one 20 ms hop of near, error, far and echo signals into an output with less residual echo
 * and noise. VekPostFilter_Process slides the signals into analysis buffers, transforms them,
 * works out gains from their power spectra, applies these to the error spectrum and overlap-adds
 * the result. State carries over from hop to hop in one VekPostFilter, so each stream needs its
 * own. The upper-band and echo-only functions read gains, masks and spectra that Process left
 * behind, so they belong after it. Setters store a value, pass it to the sub-modules, or do both.
 */
#include "src/aecns/post_filter.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "src/common/vek_math.h"
#include "src/echo_support/vek_vec.h"
#include "src/vad/vek_vad.h"

namespace {

constexpr float kGuard = 1e-10f;
// Both band trackers start from this value, a ratio of 1, so the factor-of-four test in
// ModeTwoRules does not fire on the start values alone.
constexpr float kTrackerStart = 1073.7418f;
// Compared with > after a post-increment from 0, so echo_flag outlasts 50 weak hops and drops on
// the 51st.
constexpr int kEchoHangover = 49;
// Compared with >=, so the mask outlasts 10 weak hops and ends on the 11th.
constexpr int kMaskHangover = 10;
constexpr int kNarrowbandCountdown = 10;
constexpr int kCutNone = 256;

float Clamp(float x, float low, float high) {
  return std::min(std::max(x, low), high);
}

// Rounds to the nearest value and adds one: 1000 with 257 bins at 16000 gives 16.06 + 1.5, cut to
// 17. The results serve both as first bins and as exclusive ends.
int BandLimit(float hz, int bins, int rate) {
  return static_cast<int>(hz * bins / rate + 1.5f);
}

float Bark(float hz) {
  return 13.1f * atanf(7.4e-4f * hz) + 2.24f * atanf(1.85e-8f * hz * hz) +
         1e-4f * hz;
}

float Power(const VekPostFilterSpectrum& s, int k) {
  return s.re[k] * s.re[k] + s.im[k] * s.im[k];
}

void Slide(float* buffer, int size, const float* input, int n) {
  memmove(buffer, buffer + n, sizeof(float) * (size - n));
  memcpy(buffer + size - n, input, sizeof(float) * n);
}

// Inverse transform of |spectrum| overlap-added into |buffer|; the first n
// samples go to |out| and the buffer moves on by n.
void Synthesize(VekPostFilter* pf, const VekPostFilterSpectrum& spectrum,
                float* buffer, float* out) {
  // Each output stream needs a buffer of its own, since the tail of earlier hops waits there. The
  // first n samples are final because the next frame starts n later, so the output trails the
  // input by size - n, 192 samples at 16 kHz. pf->frame is scratch space shared by all callers.
  const int size = pf->size;
  const int n = pf->hop;
  VekFft_InverseSplit(pf->fft, spectrum.re, spectrum.im, pf->frame, size);
  for (int i = 0; i < size; ++i)
    buffer[i] += pf->frame[i];
  memcpy(out, buffer, sizeof(float) * n);
  memmove(buffer, buffer + n, sizeof(float) * (size - n));
  memset(buffer + size - n, 0, sizeof(float) * n);
}

float MeanOver(const float* x, int first, int end) {
  return end > first ? VekMath_Mean(x + first, end - first) : 0.0f;
}

float Median(VekPostFilter* pf, const float* x, int first, int count) {
  return VekVec_KthSmallest(pf->select_work, x + first, count, count / 2);
}

// Maps a model number to its processor; holders count from 1, array places from 0. Models 7 and 8
// share holder 7, and 2 shares holder 3 with the numbers not listed, so a new model lands there
// unless it gets a case.
VekAiecProcessor* AiecHolder(VekPostFilter* pf, int model) {
  int holder;  // 1 to 7
  switch (model) {
    case 0: holder = 2; break;
    case 1: holder = 1; break;
    case 3: holder = 4; break;
    case 5: holder = 5; break;
    case 6: holder = 6; break;
    case 7:
    case 8: holder = 7; break;
    default: holder = 3; break;
  }
  return pf->aiec[holder - 1];
}

// Step 5: the classic VAD's probability on two halves of the near frame.
void UpdateVoiceProbability(VekPostFilter* pf, const float* near, int n) {
  // The halves are 10 ms each, 160 samples at 16 kHz, and their results are averaged. Both
  // estimators need this value before they run on the hop.
  int16_t pcm[kVekPostFilterMaxSize];
  VekMath_FloatToInt16(pcm, near, n, 1.0f);
  const int half = n / 2;
  const float p = 0.5f * (VekVad_Process(pf->vad, pcm, pf->rate, 1, half) +
                          VekVad_Process(pf->vad, pcm + half, pf->rate, 1, half));
  VekNoiseEstimator_SetVoiceProbability(pf->ne1, p);
  VekNoiseEstimator_SetVoiceProbability(pf->ne2, p);
}

// Step 8: presence of echo, far end and near end.
float UpdatePresence(VekPostFilter* pf) {
  const int bins = pf->bins;
  const float ry = VekNoiseFloor_UpdateHighSnrFraction(pf->echo_tracker,
                                                       pf->echo_power, bins);
  // Two thresholds on one ratio: 0.5 with a hangover drives echo_flag, which the bandwidth cut
  // uses, while a plain 0.3 sets echo_active for this hop alone. A ratio between them does not
  // renew the hangover.
  if (ry >= 0.5f) {
    pf->echo_flag = 1;
    pf->echo_hangover = 0;
  } else if (pf->echo_hangover++ > kEchoHangover) {
    pf->echo_flag = 0;
  }
  const float rx = VekNoiseFloor_UpdateHighSnrFraction(pf->far_tracker,
                                                       pf->far_power, bins);
  const float rd = VekNoiseFloor_UpdateHighSnrFraction(pf->near_tracker,
                                                       pf->near_power, bins);
  pf->far_active = rx > 0.3f;
  pf->near_active = rd > 0.3f;
  pf->echo_active = ry > 0.3f;
  return rx;
}

// Step 12: the statistics the core reports.
void UpdateStatistics(VekPostFilter* pf) {
  // Runs on the gain fresh from the suppression stage, before the caps, the mode 2 rules and the
  // mute change it, so these figures can differ from what is heard.
  const int bins = pf->bins;
  for (int k = 0; k < bins; ++k) {
    const float g2 = pf->gain[k] * pf->gain[k];
    const float out = g2 * pf->error_power[k];
    const float rho = Clamp(out / (pf->near_power[k] + kGuard), 0.0f, 1.0f);
    pf->ratio_smoothed[k] = 0.8f * rho + 0.2f * pf->ratio_smoothed[k];
    pf->near_power_copy[k] = pf->near_power[k];
    pf->output_power[k] = out;
    pf->echo_power_smoothed[k] =
        0.8f * std::min(pf->echo_power[k] + pf->residual[k], pf->near_power[k]) +
        0.2f * pf->echo_power_smoothed[k];
  }
  // Fast up, slow down: from 100, a level of 200 gives 199, while a level of 0 gives 99.
  const float level = sqrtf(MeanOver(pf->echo_power, 0, pf->b6000));
  if (level > pf->echo_level)
    pf->echo_level = 0.99f * level + 0.01f * pf->echo_level;
  else
    pf->echo_level = 0.01f * level + 0.99f * pf->echo_level;
}

// Step 14: the extra rules of AEC mode 2.
void ModeTwoRules(VekPostFilter* pf) {
  float* g = pf->gain;
  // At most two bins of the range may stay at 0.31 or above for the first rule to apply. At 16 kHz
  // b300 is 6 and b1000 is 17, so 9 of the 11 bins have to be low.
  int low_bins = 0;
  for (int k = pf->b300; k < pf->b1000; ++k)
    low_bins += g[k] < 0.31f;
  if (low_bins >= pf->b1000 - pf->b300 - 2 &&
      Median(pf, g, pf->b2800, pf->b8000 - pf->b6000) < 0.1f) {
    const float m = Median(pf, g, pf->b300, pf->b2800 - pf->b300);
    for (int k = 0; k < pf->b8000; ++k)
      g[k] = std::min(g[k], m);
  }
  for (int k = pf->b1000; k < pf->bins; ++k) {
    if (g[k] < 0.1778f)
      g[k] = std::min(g[k], 0.000316228f);
  }
  for (int k = 0; k < pf->bins; ++k)
    pf->work[k] = g[k] * g[k] * pf->error_power[k];
  const float low = MeanOver(pf->work, pf->b300, pf->b1000);
  const float high = MeanOver(pf->work, pf->b1000, pf->b8000);
  // The low tracker jumps up at once but falls by only 20% of the gap a hop, or 2% while the band
  // is still loud: from 1000 with a silent band it goes to 800. The high tracker smooths the same
  // way in both directions.
  if (low > pf->track_low)
    pf->track_low = low;
  else
    pf->track_low += (low - pf->track_low) * (low > 107374.18f ? 0.02f : 0.2f);
  pf->track_high = 0.8f * pf->track_high + 0.2f * high;
  if (pf->track_high >= 4.0f * pf->track_low) {
    const float m = Median(pf, g, pf->b300, pf->b1000 - pf->b300);
    for (int k = 0; k < pf->b1000; ++k)
      g[k] = std::min(g[k], m);
  }
}

// Step 16: the AI echo filter shapes the gain.
void AiEcho(VekPostFilter* pf) {
  const int bins = pf->bins;
  VekAiecProcessor_SetParams(pf->aiec[2], pf->aiec_model == 2);
  VekAiecProcessor_SetParams(pf->aiec[6], pf->aiec_model == 7);
  for (int k = 0; k < bins; ++k)
    pf->aiec_gain[k] = 1.0f;
  float p = 0.0f;
  const VekComplexBuffer d = {pf->near_spectrum.re, pf->near_spectrum.im, bins, 0};
  const VekComplexBuffer x = {pf->far_spectrum.re, pf->far_spectrum.im, bins, 0};
  const VekComplexBuffer e = {pf->error_spectrum.re, pf->error_spectrum.im, bins, 0};
  const VekComplexBuffer y = {pf->echo_spectrum.re, pf->echo_spectrum.im, bins, 0};
  const double start = VekMath_NowMs();
  VekAiecProcessor_Process(AiecHolder(pf, pf->aiec_model), &d, &x, &e, &y, bins,
                           pf->aiec_gain, &p);
  pf->aiec_time_ms = static_cast<int32_t>(VekMath_NowMs() - start);
  p = Clamp(p, 0.0f, 1.0f);
  // Rises at once and falls by a tenth of the gap a hop: from 1.0 with p at 0 it reads 0.9, then
  // 0.81.
  if (pf->aiec_probability > p)
    pf->aiec_probability = 0.9f * pf->aiec_probability + 0.1f * p;
  else
    pf->aiec_probability = p;
  // With zeros in place of the echo this gives a gain for noise alone, so nothing may write to
  // pf->zeros.
  VekSuppressionGain_Process(pf->ns2, pf->error_power, pf->zeros, pf->noise1,
                             pf->noise_gain, nullptr);
  const float ps = pf->aiec_probability;
  for (int k = 0; k < bins; ++k) {
    const float g = pf->aiec_gain[k];
    float shaped = g;
    float v;
    if (pf->filter_type == 0) {
      // Where the AI gain is the higher one, a low probability draws it back towards pf->gain: g =
      // 0.8, gain = 0.2 and ps = 0.5 give 0.5. Where g is already the lower one it stays as it is.
      const float lo = std::min(g, pf->gain[k]);
      const float hi = std::max(g, pf->gain[k]);
      shaped = std::min(g, lo + (hi - lo) * ps);
      v = std::min(std::min(pf->noise_gain[k], pf->dccrn_gain[k]), shaped);
    } else {
      v = std::min(std::min(pf->noise_gain[k], pf->dccrn_gain[k]), g);
      if (pf->filter_type == 1 && pf->delay_jitter)
        v = std::min(v, pf->gain[k]);
    }
    if (pf->convergence_mute)
      v = 0.0f;
    v = Clamp(v, 0.0f, 1.0f);
    const float echo_only = Clamp(shaped, 0.0f, 1.0f);
    // The echo-only copy leaves out the noise gains, and it has to be taken before error_spectrum
    // is scaled in place below.
    pf->echo_only.re[k] = pf->error_spectrum.re[k] * echo_only;
    pf->echo_only.im[k] = pf->error_spectrum.im[k] * echo_only;
    pf->error_spectrum.re[k] *= v;
    pf->error_spectrum.im[k] *= v;
    pf->final_gain[k] = v;
  }
}

void ClearNarrowband(VekPostFilter* pf) {
  pf->narrowband = 0;
  pf->narrowband_armed = 0;
  pf->narrowband_countdown = kNarrowbandCountdown;
}

// Step 18: while echo is present, a near end that carries no upper band
// gets none from the output either.
void BandwidthCut(VekPostFilter* pf) {
  if (!pf->echo_flag) {
    ClearNarrowband(pf);
    return;
  }
  int counts[16] = {0};
  const int marked = std::min(256, pf->bins);
  // Counts strong bins in blocks of 16. The gains are already applied, so bins suppressed below
  // the threshold do not count. At 32 kHz the bins from 256 up are not looked at.
  for (int k = 0; k < marked; ++k) {
    if (sqrtf(Power(pf->error_spectrum, k)) > pf->bandwidth_threshold)
      ++counts[k / 16];
  }
  int sparse = -1;
  int dense = -1;
  // Walks down from the top block. |dense| keeps the highest block with two or more strong bins,
  // |sparse| the lowest thin one so far, and the walk ends at the first thin block beneath a dense
  // one. With blocks 15 to 9 thin and 8 to 4 dense, sparse ends at 16 * 8 = 128 and dense at 112.
  for (int j = 15; j >= 4; --j) {
    const int value = 16 * (j - 1);
    if (counts[j] < 2)
      sparse = value;
    else if (dense < 0)
      dense = value;
    if (sparse >= 0 && dense >= 0 && dense > sparse)
      break;
  }
  // There is no cut unless both kinds of block were found. The limit of 160 turns down a single
  // layout: blocks 15 to 5 dense above a thin block 4, where 224 - 48 = 176.
  pf->cut_bin = kCutNone;
  if (sparse >= 0 && dense >= 0 && dense - sparse <= 160)
    pf->cut_bin = sparse;

  auto sum = [&counts](int end) {
    int s = 0;
    for (int j = 0; j < end; ++j)
      s += counts[j];
    return s;
  };
  // The order matters: twelve strong bins in the lowest block clear the state before any thin
  // range can set it. The last branch needs ten such hops, not necessarily in a row, because only
  // ClearNarrowband refills the countdown.
  if (counts[0] >= 12) {
    ClearNarrowband(pf);
  } else if (sum(4) < 8 || sum(5) < 10 || sum(6) < 12) {
    pf->narrowband = 1;
  } else if (sum(3) <= 5) {
    pf->narrowband_countdown = std::max(pf->narrowband_countdown - 1, 0);
    pf->narrowband_armed = 1;
    if (pf->narrowband_countdown == 0)
      pf->narrowband = 1;
  }
  // The flag outlives the hop that set it, while cut_bin is searched anew each time. final_gain is
  // cleared with the spectrum because VekPostFilter_UpperBandGain reads it, so the upper band goes
  // down too.
  if (pf->narrowband && pf->cut_bin < 255 && pf->cut_bin < pf->bins) {
    for (int k = pf->cut_bin; k < pf->bins; ++k) {
      pf->error_spectrum.re[k] = 0.0f;
      pf->error_spectrum.im[k] = 0.0f;
      pf->final_gain[k] = 0.0f;
    }
  }
}

// Step 19: a far end with a strong top band masks the output's top band.
void HighBandMask(VekPostFilter* pf) {
  // An inactive far end drops the mask at once. The hangover applies only while the far end is
  // active but the mean of error_power from b15000 up is 1000 or less.
  if (!pf->far_active) {
    pf->mask_active = 0;
    ++pf->mask_counter;
  } else if (MeanOver(pf->error_power, pf->b15000, pf->bins) > 1000.0f) {
    pf->mask_active = 1;
    pf->mask_counter = 0;
  } else if (pf->mask_counter++ >= kMaskHangover) {
    pf->mask_active = 0;
  }
  if (!pf->mask_active)
    return;
  // final_gain is left as it was, since VekPostFilter_ProcessUpperBand applies the mask itself
  // while mask_active is set.
  for (int k = 0; k < pf->bins; ++k) {
    pf->error_spectrum.re[k] *= pf->mask[k];
    pf->error_spectrum.im[k] *= pf->mask[k];
  }
}

}  // namespace

VekPostFilter* VekPostFilter_Create(int hop, int rate, int filter_type) {
  if (!((hop == 320 && rate == 16000) || (hop == 640 && rate == 32000)) ||
      filter_type < 0 || filter_type > 2)
    return nullptr;
  // The memory is zeroed and no constructor runs, so the struct has to stay plain data. This also
  // fills |zeros| and leaves the module pointers null until they are created.
  auto* pf = static_cast<VekPostFilter*>(calloc(1, sizeof(VekPostFilter)));
  if (!pf)
    return nullptr;
  pf->hop = hop;
  pf->rate = rate;
  pf->filter_type = filter_type;
  pf->size = rate == 32000 ? 1024 : 512;
  pf->bins = pf->size / 2 + 1;
  const int k = pf->bins;
  pf->b200 = BandLimit(200, k, rate);
  pf->b300 = BandLimit(300, k, rate);
  pf->b1000 = BandLimit(1000, k, rate);
  pf->b2800 = BandLimit(2800, k, rate);
  pf->b4000 = BandLimit(4000, k, rate);
  pf->b6000 = BandLimit(6000, k, rate);
  pf->b8000 = BandLimit(8000, k, rate);
  // Plain rounding without the extra one of BandLimit, and held to the bin count: 240.9 gives 241
  // at 16 kHz, which leaves the 16 bins up to 256 as the top range.
  pf->b15000 = std::min(k, static_cast<int>(15000.0f * k / rate + 0.5f));
  // Bark grows with frequency from 0, so the mask is 1 at bin 0 and falls to just above 0 at the
  // last bin.
  const float top = Bark(0.5f * rate);
  for (int i = 0; i < k; ++i)
    pf->mask[i] = 1.0f - Bark(static_cast<float>(i) * rate / (2.0f * k)) / top;

  pf->fft = VekFft_Create(pf->size, hop, 1);
  pf->res = VekResidualEchoSuppressor_Create(hop, rate, pf->size, k);
  pf->ns1 = VekSuppressionGain_Create(rate, k, 1);
  pf->ns2 = VekSuppressionGain_Create(rate, k, 1);
  pf->ne1 = VekNoiseEstimator_Create(rate, k, hop);
  pf->ne2 = VekNoiseEstimator_Create(rate, k, hop);
  pf->vad = VekVad_Create(3);
  pf->echo_tracker = VekNoiseFloor_Create(k);
  pf->far_tracker = VekNoiseFloor_Create(k);
  pf->near_tracker = VekNoiseFloor_Create(k);
  pf->comfort = VekComfortNoise_Create(k);
  bool ok = pf->fft && pf->res && pf->ns1 && pf->ns2 && pf->ne1 && pf->ne2 &&
            pf->vad && pf->echo_tracker && pf->far_tracker && pf->near_tracker &&
            pf->comfort;
  for (int i = 0; i < kVekPostFilterAiecHolders; ++i)
    ok = (pf->aiec[i] = VekAiecProcessor_Create()) && ok;
  pf->dccrn = VekAinsProcessorDccrn_Create();
  pf->select_work = VekVec_SelectWork_Create();
  // Some members may be null at this point, so the functions that VekPostFilter_Free calls have to
  // accept null.
  if (!ok || !pf->dccrn || !pf->select_work) {
    VekPostFilter_Free(pf);
    return nullptr;
  }
  // ne2 stays at level 2 whatever the ANS level is, so VekPostFilter_GetNoiseLevel has an estimate
  // with ANS off, provided another mode keeps Process from its early exit.
  VekNoiseEstimator_SetLevel(pf->ne2, 2);
  pf->aec_mode = -1;
  pf->ains_type = -1;
  VekPostFilter_SetAnsLevel(pf, -1);
  VekPostFilter_SetAecMode(pf, -1);
  VekPostFilter_Reset(pf);
  return pf;
}

void VekPostFilter_Free(VekPostFilter* pf) {
  if (!pf)
    return;
  VekFft_Free(pf->fft);
  VekResidualEchoSuppressor_Free(pf->res);
  VekSuppressionGain_Free(pf->ns1);
  VekSuppressionGain_Free(pf->ns2);
  VekNoiseEstimator_Free(pf->ne1);
  VekNoiseEstimator_Free(pf->ne2);
  VekVad_Free(pf->vad);
  VekNoiseFloor_Free(pf->echo_tracker);
  VekNoiseFloor_Free(pf->far_tracker);
  VekNoiseFloor_Free(pf->near_tracker);
  VekComfortNoise_Free(pf->comfort);
  for (VekAiecProcessor* holder : pf->aiec)
    VekAiecProcessor_Free(holder);
  VekAinsProcessorDccrn_Free(pf->dccrn);
  VekVec_SelectWork_Free(pf->select_work);
  free(pf);
}

void VekPostFilter_Reset(VekPostFilter* pf) {
  if (!pf)
    return;
  memset(pf->near_buffer, 0, sizeof(pf->near_buffer));
  memset(pf->error_buffer, 0, sizeof(pf->error_buffer));
  memset(pf->far_buffer, 0, sizeof(pf->far_buffer));
  memset(pf->echo_buffer, 0, sizeof(pf->echo_buffer));
  memset(pf->output_buffer, 0, sizeof(pf->output_buffer));
  memset(pf->echo_only_buffer, 0, sizeof(pf->echo_only_buffer));
  memset(pf->upper_buffer, 0, sizeof(pf->upper_buffer));
  memset(pf->upper_output, 0, sizeof(pf->upper_output));
  memset(pf->near_copy, 0, sizeof(pf->near_copy));
  pf->near_copy_length = 0;
  memset(&pf->near_spectrum, 0, sizeof(pf->near_spectrum));
  memset(&pf->error_spectrum, 0, sizeof(pf->error_spectrum));
  memset(&pf->far_spectrum, 0, sizeof(pf->far_spectrum));
  memset(&pf->echo_spectrum, 0, sizeof(pf->echo_spectrum));
  memset(&pf->echo_only, 0, sizeof(pf->echo_only));
  memset(&pf->noise_fill, 0, sizeof(pf->noise_fill));
  memset(&pf->flat_fill, 0, sizeof(pf->flat_fill));
  memset(&pf->upper, 0, sizeof(pf->upper));
  // Ones, not zeros: the upper-band gain multiplies these two arrays, and zeros would mute that
  // band until a hop has been processed.
  for (int k = 0; k < kVekPostFilterMaxBins; ++k) {
    pf->attenuation[k] = 1.0f;
    pf->final_gain[k] = 1.0f;
  }
  memset(pf->ratio_smoothed, 0, sizeof(pf->ratio_smoothed));
  memset(pf->near_power_copy, 0, sizeof(pf->near_power_copy));
  memset(pf->output_power, 0, sizeof(pf->output_power));
  memset(pf->echo_power_smoothed, 0, sizeof(pf->echo_power_smoothed));
  VekResidualEchoSuppressor_Reset(pf->res);
  VekSuppressionGain_Reset(pf->ns1);
  VekSuppressionGain_Reset(pf->ns2);
  VekNoiseEstimator_Reset(pf->ne1);
  VekNoiseEstimator_Reset(pf->ne2);
  VekVad_Reset(pf->vad);
  VekAinsProcessorDccrn_Reset(pf->dccrn);
  for (VekAiecProcessor* holder : pf->aiec)
    VekAiecProcessor_Reset(holder);
  VekNoiseFloor_Reset(pf->echo_tracker);
  VekNoiseFloor_Reset(pf->far_tracker);
  VekNoiseFloor_Reset(pf->near_tracker);
  VekComfortNoise_Reset(pf->comfort);
  pf->frames = 0;
  pf->processed = 0;
  pf->echo_hangover = 0;
  pf->echo_flag = 0;
  pf->far_active = 0;
  pf->near_active = 0;
  pf->echo_active = 0;
  pf->aiec_probability = 1.0f;
  pf->aiec_time_ms = -1;
  pf->echo_level = 0.0f;
  pf->error_energy = 0.0f;
  pf->near_energy = 0.0f;
  pf->track_low = kTrackerStart;
  pf->track_high = kTrackerStart;
  pf->mask_counter = 0;
  pf->mask_active = 0;
  pf->bandwidth_threshold = 1.0f;
  pf->cut_bin = kCutNone;
  ClearNarrowband(pf);
}

void VekPostFilter_SetAecMode(VekPostFilter* pf, int mode) {
  if (!pf)
    return;
  pf->aec_mode = mode;
  // Mode 3 is the AI path, so the AI processors are told only whether it is on. The residual echo
  // suppressor is given mode 1 in its place.
  for (VekAiecProcessor* holder : pf->aiec)
    VekAiecProcessor_SetMode(holder, mode == 3);
  VekResidualEchoSuppressor_SetMode(pf->res, mode == 3 ? 1 : mode);
}

void VekPostFilter_SetAnsLevel(VekPostFilter* pf, int level) {
  if (!pf)
    return;
  pf->ans_level = level;
  VekNoiseEstimator_SetLevel(pf->ne1, level);
  VekSuppressionGain_SetLevel(pf->ns1, level);
  VekSuppressionGain_SetLevel(pf->ns2, level);
}

void VekPostFilter_SetAinsType(VekPostFilter* pf, int type) {
  if (pf)
    pf->ains_type = type;
}

void VekPostFilter_SetAinsAdaptive(VekPostFilter* pf, int adaptive) {
  if (pf)
    pf->ains_adaptive = adaptive;
}

void VekPostFilter_SetWeakSuppress(VekPostFilter* pf, int value) {
  if (!pf)
    return;
  pf->weak_suppress = value;
  VekAinsProcessorDccrn_SetWeakSuppress(pf->dccrn, value);
}

void VekPostFilter_SetDccrnModel(VekPostFilter* pf, const char* proto,
                                 const char* model) {
  // The processor takes the model before the proto, the reverse of the order here.
  // VekPostFilter_SetAiecModel makes the same swap.
  if (pf)
    VekAinsProcessorDccrn_SetModelFilePath(pf->dccrn, model, proto);
}

void VekPostFilter_SetDccrnFarFieldThreshold(VekPostFilter* pf, float threshold) {
  if (pf)
    VekAinsProcessorDccrn_SetFarFieldThreshold(pf->dccrn, threshold);
}

void VekPostFilter_GetDccrnInfo(VekPostFilter* pf, float* farfield_threshold,
                                int32_t* weak_suppress) {
  if (pf)
    VekAinsProcessorDccrn_GetInfo(pf->dccrn, farfield_threshold, weak_suppress);
}

void VekPostFilter_SetAiecModel(VekPostFilter* pf, int model, const char* proto,
                                const char* path) {
  if (!pf)
    return;
  // Stored as well as used, because Process picks the holder by this number on each AI hop: model
  // 0 loads into holder 2 and later runs there.
  pf->aiec_model = model;
  VekAiecProcessor_SetModelFilePath(AiecHolder(pf, model), path, proto);
}

void VekPostFilter_SetAiecFilter(VekPostFilter* pf, int slot, AiecFilter* filter) {
  // The slot is a holder number counted from 1, not a model number: model 0, for instance, is
  // served by slot 2.
  if (pf && slot >= 1 && slot <= kVekPostFilterAiecHolders)
    VekAiecProcessor_SetFilter(pf->aiec[slot - 1], filter);
}

void VekPostFilter_SetDccrnFilter(VekPostFilter* pf, AinsFilterDccrn* filter) {
  if (pf)
    VekAinsProcessorDccrn_SetFilter(pf->dccrn, filter);
}

void VekPostFilter_SetConvergenceMute(VekPostFilter* pf, int mute) {
  if (pf)
    pf->convergence_mute = mute;
}

void VekPostFilter_SetConvergenceState(VekPostFilter* pf, int converging) {
  if (!pf)
    return;
  pf->converging = converging;
  VekResidualEchoSuppressor_SetConvergence(pf->res, converging);
}

void VekPostFilter_SetDelayJitter(VekPostFilter* pf, int jitter) {
  if (!pf)
    return;
  pf->delay_jitter = jitter;
  VekResidualEchoSuppressor_SetDelayJitter(pf->res, jitter);
}

void VekPostFilter_SetMusicProbability(VekPostFilter* pf, float probability) {
  if (!pf)
    return;
  VekNoiseEstimator_SetMusicProbability(pf->ne1, probability);
  VekNoiseEstimator_SetMusicProbability(pf->ne2, probability);
}

void VekPostFilter_SetHeardNoiseLevel(VekPostFilter* pf, float db) {
  if (pf)
    VekNoiseEstimator_SetHeardNoiseLevel(pf->ne1, db);
}

void VekPostFilter_SetAiOff(VekPostFilter* pf, int off) {
  if (pf)
    pf->ai_off = off;
}

void VekPostFilter_SetComfortNoise(VekPostFilter* pf, int on) {
  if (pf)
    pf->comfort_noise = on;
}

int VekPostFilter_GetComfortNoise(const VekPostFilter* pf) {
  return pf ? pf->comfort_noise : -1;
}

int VekPostFilter_GetFarActive(const VekPostFilter* pf) {
  return pf ? pf->far_active : -1;
}

int VekPostFilter_GetNearActive(const VekPostFilter* pf) {
  return pf ? pf->near_active : -1;
}

int VekPostFilter_GetEchoActive(const VekPostFilter* pf) {
  return pf ? pf->echo_active : -1;
}

void VekPostFilter_GetNoiseLevel(const VekPostFilter* pf, float* db) {
  if (pf && db)
    *db = VekNoiseEstimator_GetNoiseLevel(pf->ne2);
}

void VekPostFilter_GetEchoLevelDb(const VekPostFilter* pf, float* db) {
  if (!pf || !db || pf->hop == 0)
    return;
  double sum = 0.0;
  for (int k = 0; k < pf->bins; ++k)
    sum += pf->echo_power_smoothed[k];
  *db = VekMath_Int16LevelToDb(
      static_cast<float>(sqrt(2048.0 * sum / pf->hop)));
}

void VekPostFilter_GetEchoRatio(const VekPostFilter* pf, float* ratio) {
  if (pf && ratio)
    *ratio = MeanOver(pf->ratio_smoothed, 0, pf->b6000);
}

void VekPostFilter_GetEchoPowerMean(const VekPostFilter* pf, float* power) {
  if (pf && power)
    *power = MeanOver(pf->echo_power_smoothed, 0, pf->b6000);
}

void VekPostFilter_CopyNearPower(const VekPostFilter* pf, float* out) {
  // Copies the whole array, not just the bins in use, so |out| needs room for
  // kVekPostFilterMaxBins values even at 16 kHz.
  if (pf && out)
    memcpy(out, pf->near_power_copy, sizeof(pf->near_power_copy));
}

void VekPostFilter_CopyOutputPower(const VekPostFilter* pf, float* out) {
  if (pf && out)
    memcpy(out, pf->output_power, sizeof(pf->output_power));
}

void VekPostFilter_GetAiecTime(const VekPostFilter* pf, int32_t* ms) {
  if (pf && ms)
    *ms = pf->aiec_time_ms;
}

void VekPostFilter_GetDccrnValue1(const VekPostFilter* pf, float* value) {
  if (pf && value)
    *value = VekAinsProcessorDccrn_GetValue1(pf->dccrn);
}

void VekPostFilter_GetDccrnValue2(const VekPostFilter* pf, float* value) {
  if (pf && value)
    *value = VekAinsProcessorDccrn_GetValue2(pf->dccrn);
}

void VekPostFilter_EstimateBandwidth(const VekPostFilter* pf, int input_rate,
                                     int32_t* hz) {
  if (!pf || !hz)
    return;
  // The highest bin whose five-bin mean passes: searched from the top, so
  // that a wide-band frame stops after a few bins.
  int highest = -1;
  for (int k = kVekPostFilterMaxBins - 1; k >= 0 && highest < 0; --k) {
    const int first = std::max(k - 2, 0);
    const int last = std::min(k + 2, kVekPostFilterMaxBins - 1);
    float sum = 0.0f;
    for (int i = first; i <= last; ++i)
      sum += pf->near_power_copy[i];
    if (sum / static_cast<float>(last - first + 1) > 0.1f)
      highest = k;
  }
  if (highest < 0) {
    *hz = 0;
    return;
  }
  int32_t bandwidth = (highest + 1) * pf->rate / pf->size;
  if (input_rate > 0)
    bandwidth = std::min(bandwidth, input_rate / 2);
  *hz = bandwidth;
}

void VekPostFilter_Process(VekPostFilter* pf, const float* near,
                           const float* error, const float* far,
                           const float* echo, float* out, int n) {
  if (!pf || !near || !error || !far || !echo || !out || n != pf->hop)
    return;
  const int size = pf->size;
  const int bins = pf->bins;
  ++pf->frames;
  memcpy(pf->near_copy, near, sizeof(float) * n);
  pf->near_copy_length = n;

  Slide(pf->near_buffer, size, near, n);
  Slide(pf->error_buffer, size, error, n);
  Slide(pf->far_buffer, size, far, n);
  memmove(pf->echo_buffer, pf->echo_buffer + n, sizeof(float) * (size - n));
  for (int i = 0; i < n; ++i)
    pf->echo_buffer[size - n + i] = Clamp(echo[i], -32768.0f, 32767.0f);
  VekFft_ForwardSplit(pf->fft, pf->near_buffer, pf->near_spectrum.re,
                      pf->near_spectrum.im, size);
  VekFft_ForwardSplit(pf->fft, pf->error_buffer, pf->error_spectrum.re,
                      pf->error_spectrum.im, size);
  VekFft_ForwardSplit(pf->fft, pf->far_buffer, pf->far_spectrum.re,
                      pf->far_spectrum.im, size);
  VekFft_ForwardSplit(pf->fft, pf->echo_buffer, pf->echo_spectrum.re,
                      pf->echo_spectrum.im, size);

  // With all three stages off the error signal still goes through the transforms, so the delay and
  // the overlap carry on smoothly when a stage is switched on. Powers and statistics are not
  // updated on this path.
  if (pf->aec_mode == -1 && pf->ans_level == -1 && pf->ains_type == -1) {
    for (int k = 0; k < bins; ++k)
      pf->final_gain[k] = 1.0f;
    Synthesize(pf, pf->error_spectrum, pf->output_buffer, out);
    return;
  }
  pf->processed = 1;

  for (int k = 0; k < bins; ++k) {
    pf->near_power[k] = Power(pf->near_spectrum, k);
    pf->error_power[k] = Power(pf->error_spectrum, k);
    pf->far_power[k] = Power(pf->far_spectrum, k);
    pf->echo_power[k] = Power(pf->echo_spectrum, k);
    // Amplitude ratio of error to near, held to 1: an error with a quarter of the near power gives
    // 0.5. VekPostFilter_UpperBandGain uses it later.
    pf->attenuation[k] =
        pf->error_power[k] >= pf->near_power[k]
            ? 1.0f
            : sqrtf(pf->error_power[k] / (pf->near_power[k] + kGuard));
  }

  UpdateVoiceProbability(pf, near, n);
  const float* noise_input = pf->filter_type == 1 ? pf->near_power : pf->error_power;
  should_clear_noise_f(pf->ne1, noise_input, pf->noise1);
  should_clear_noise_f(pf->ne2, noise_input, pf->noise2);

  const int dccrn_on = pf->ains_type == 5 || pf->ains_adaptive == 0;
  VekAinsProcessorDccrn_SetMode(pf->dccrn, dccrn_on);
  for (int k = 0; k < bins; ++k)
    pf->dccrn_gain[k] = 1.0f;
  if (dccrn_on && !pf->ai_off) {
    VekAinsProcessorDccrn_Process(pf->dccrn, pf->error_power, pf->dccrn_gain, bins);
    // With a type other than 5 the processor still runs while ains_adaptive is 0, but its gain is
    // replaced by ones, so only type 5 shapes the output.
    if (pf->ains_type != 5) {
      for (int k = 0; k < bins; ++k)
        pf->dccrn_gain[k] = 1.0f;
    }
  }

  const float rx = UpdatePresence(pf);
  const float ry_active = pf->echo_active;
  VekResidualEchoFrame frame = {};
  const VekComplexBuffer x = {pf->far_spectrum.re, pf->far_spectrum.im, bins, 0};
  const VekComplexBuffer d = {pf->near_spectrum.re, pf->near_spectrum.im, bins, 0};
  const VekComplexBuffer e = {pf->error_spectrum.re, pf->error_spectrum.im, bins, 0};
  const VekComplexBuffer y = {pf->echo_spectrum.re, pf->echo_spectrum.im, bins, 0};
  frame.far = &x;
  frame.near = &d;
  frame.error = &e;
  frame.echo = &y;
  frame.far_power = pf->far_power;
  frame.near_power = pf->near_power;
  frame.error_power = pf->error_power;
  frame.echo_power = pf->echo_power;
  frame.far_ratio = rx;
  frame.noise = pf->noise1;
  frame.echo_samples = pf->echo_buffer + size - n;
  frame.far_active = pf->far_active;
  VekResidualEchoSuppressor_Process(pf->res, &frame, pf->residual);

  // The small start value keeps the smoothed sums above zero, so the division and the logarithm
  // below also work on digital silence. Near energy at 100 times the error energy gives 20 dB; 30
  // dB is the ceiling.
  double error_energy = 1e-10;
  double near_energy = 1e-10;
  for (int i = 0; i < n; ++i) {
    error_energy += static_cast<double>(error[i]) * error[i];
    near_energy += static_cast<double>(near[i]) * near[i];
  }
  pf->error_energy = 0.7f * pf->error_energy + 0.3f * static_cast<float>(error_energy);
  pf->near_energy = 0.7f * pf->near_energy + 0.3f * static_cast<float>(near_energy);
  VekSuppressionGain_SetEchoReturn(
      pf->ns1, std::min(10.0f * log10f(pf->near_energy / pf->error_energy), 30.0f));
  VekSuppressionGain_SetEchoMode(pf->ns1, pf->aec_mode == 2);
  VekSuppressionGain_Process(pf->ns1, pf->error_power, pf->residual, pf->noise1,
                             pf->gain, pf->echo_gain);
  float near_speech = 0.0f;
  VekResidualEchoSuppressor_GetNearSpeech(pf->res, &near_speech);

  UpdateStatistics(pf);

  // When the range from b200 to b4000 is heavily suppressed, little near speech is reported and
  // echo is likely, the bins above get at most that mean, so echo does not pass on top.
  const float a = MeanOver(pf->gain, pf->b200, pf->b4000);
  if (near_speech < 0.5f && a < 0.3f &&
      (pf->aec_mode == 1 || pf->aec_mode == 2 || ry_active)) {
    for (int k = pf->b4000; k < bins; ++k)
      pf->gain[k] = std::min(pf->gain[k], a);
  }
  if (pf->aec_mode == 2)
    ModeTwoRules(pf);
  // Comes after the statistics, so the mute does not show in them. On the classic path the
  // echo-only signal escapes it too, since that uses echo_gain.
  if (pf->convergence_mute)
    memset(pf->gain, 0, sizeof(float) * bins);

  // The AI path ends here and so skips the bandwidth cut, the high-band mask and the comfort
  // noise.
  if (pf->aec_mode == 3 && !pf->ai_off) {
    AiEcho(pf);
    Synthesize(pf, pf->error_spectrum, pf->output_buffer, out);
    return;
  }
  pf->aiec_time_ms = -1;
  for (int k = 0; k < bins; ++k) {
    const float ge = Clamp(pf->echo_gain[k], 0.0f, 1.0f);
    pf->echo_only.re[k] = pf->error_spectrum.re[k] * ge;
    pf->echo_only.im[k] = pf->error_spectrum.im[k] * ge;
    const float g = Clamp(std::min(pf->gain[k], pf->dccrn_gain[k]), 0.0f, 1.0f);
    pf->final_gain[k] = g;
    pf->error_spectrum.re[k] *= g;
    pf->error_spectrum.im[k] *= g;
  }
  // Runs after the gains, since the cut counts what they leave in the spectrum, and before the
  // comfort noise, which may fill the bins cleared here.
  BandwidthCut(pf);
  HighBandMask(pf);

  VekComplexBuffer noise = {pf->noise_fill.re, pf->noise_fill.im, bins, 0};
  VekComplexBuffer flat = {pf->flat_fill.re, pf->flat_fill.im, bins, 0};
  VekComfortNoise_Generate(pf->comfort, pf->near_power, bins, &noise, &flat);
  if (pf->comfort_noise) {
    for (int k = 0; k < bins; ++k) {
      if (Power(pf->noise_fill, k) > Power(pf->error_spectrum, k)) {
        pf->error_spectrum.re[k] = pf->noise_fill.re[k];
        pf->error_spectrum.im[k] = pf->noise_fill.im[k];
      }
    }
  }
  Synthesize(pf, pf->error_spectrum, pf->output_buffer, out);
}

float VekPostFilter_UpperBandGain(VekPostFilter* pf, float* sqrt_gain) {
  float g = 1.0f;
  if (pf) {
    const int bins = pf->bins;
    // Takes the top quarter of the bins: with 257 it starts at 192 and count is 64. After a reset
    // the sum is 65 ones, and 65 / 64 is clamped to 1.
    const int first = 6 * bins / 8;
    // The mean divides by one value fewer than it sums, and the order
    // statistic reads that many; the gain has always been tuned that way.
    const int count = bins - first - 1;
    float sum = 0.0f;
    for (int k = first; k < bins; ++k) {
      pf->work[k - first] = pf->attenuation[k] * pf->final_gain[k];
      sum += pf->work[k - first];
    }
    const float mean = Clamp(sum / static_cast<float>(count), 1e-10f, 1.0f);
    // A value a third of the way up the sorted gains is hardly moved by a few high bins, so taking
    // the smaller of the two keeps those from opening the upper band.
    const float q = VekVec_KthSmallest(pf->select_work, pf->work, count, count / 3);
    g = std::min(mean, q);
  }
  if (sqrt_gain)
    *sqrt_gain = sqrtf(g);
  // The result is g to the power 1.5: a g of 0.25 returns 0.125 and stores 0.5 in sqrt_gain. A
  // null filter gives 1 for both.
  return g * sqrtf(g);
}

void VekPostFilter_ProcessUpperBand(VekPostFilter* pf, const int16_t* in,
                                    int16_t* out, int n, float gain) {
  if (!pf || !in || !out || n != pf->hop)
    return;
  const int size = pf->size;
  const int bins = pf->bins;
  memmove(pf->upper_buffer, pf->upper_buffer + n, sizeof(float) * (size - n));
  VekMath_Int16ToFloat(pf->upper_buffer + size - n, in, n, 1.0f);
  VekFft_ForwardSplit(pf->fft, pf->upper_buffer, pf->upper.re, pf->upper.im, size);
  for (int k = 0; k < bins; ++k) {
    float g = gain;
    // The mask state and flat_fill are those VekPostFilter_Process last left, so that call goes
    // first in each hop.
    if (pf->mask_active)
      g *= pf->mask[k];
    pf->upper.re[k] *= g;
    pf->upper.im[k] *= g;
    if (pf->comfort_noise && Power(pf->flat_fill, k) > Power(pf->upper, k)) {
      pf->upper.re[k] = pf->flat_fill.re[k];
      pf->upper.im[k] = pf->flat_fill.im[k];
    }
  }
  float samples[kVekPostFilterMaxSize];
  Synthesize(pf, pf->upper, pf->upper_output, samples);
  VekMath_FloatToInt16(out, samples, n, 1.0f);
}

void VekPostFilter_GetEchoOnlyOutput(VekPostFilter* pf, int16_t* out,
                                     int32_t* length, int32_t* rate) {
  if (!pf || !out)
    return;
  if (pf->aec_mode == -1 && pf->near_copy_length > 0) {
    VekMath_FloatToInt16(out, pf->near_copy, pf->near_copy_length, 1.0f);
  } else if (pf->processed) {
    float samples[kVekPostFilterMaxSize];
    // Each call adds the spectrum to the overlap buffer and moves the buffer on, so call this once
    // per processed hop; a second call would add the same hop again.
    Synthesize(pf, pf->echo_only, pf->echo_only_buffer, samples);
    VekMath_FloatToInt16(out, samples, pf->hop, 1.0f);
  } else {
    // With no hop processed yet, |out|, |length| and |rate| keep the caller's values.
    return;
  }
  if (length)
    *length = pf->aec_mode == -1 ? pf->near_copy_length : pf->hop;
  if (rate)
    *rate = pf->rate;
}
