#include "src/aecns/noise_estimator.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "src/common/vek_log.h"
#include "src/common/vek_math.h"

namespace {

constexpr float kNoMinimum = 1e32f;
// Floors the denominators of the power ratios (powers are on the 16-bit
// scale times N^2, so this is about -100 dB per bin).
constexpr float kPowerGuard = 1073.7418f;
constexpr float kInitialAlphaControl = 0.98f;
constexpr int kGateFrames = 11;
// 0.4 s: long enough for the minimum to have seen the pauses of music or
// speech, short enough for a steady noise to be learnt within the first
// second.
constexpr int kStartupFrames = 20;
// The learning rate then rises over the next 0.4 s: the minimum is still
// young and overstates the floor of music or speech, so a sudden full rate
// (or a noise taken whole from one frame) ducked them there.
constexpr int kRampFrames = 20;
// For its first 2 s the minimum has a shorter past than a warm estimator's:
// where a chord has filled a bin since the start, the minimum sits at the
// note. Over the next 2 s this young phase fades out. While young, a bin
// whose power has swung more than kSteadySwing above its minimum (a note,
// not a steady noise or hum) is learnt against a floor down to
// kYoungFloorDepth below its own, though never below the lowest minimum
// within kNeighbourBins: short of time, the valleys beside a note tell what
// lies under it. A steady noise, coloured or with hum, is learnt as fast as
// before.
constexpr int kYoungFrames = 100;
constexpr int kYoungFadeFrames = 100;
constexpr float kSteadySwing = 2.0f;
constexpr float kYoungFloorDepth = 8.0f;
constexpr int kNeighbourBins = 4;
// The first 100 ms, averaged to start the smoothing.
constexpr int kMeanFrames = 5;
constexpr int kStableNoiseFrames = 250;

struct LevelRow {
  int gating;
  float c2;
  float c3;
  float stable_threshold_db;
  int ladder[4];
};

// Levels 0 to 4; every other level uses kOtherLevel.
constexpr LevelRow kLevels[] = {
    {0, 1.6f, 0.8f, kVekSilenceDb, {30, 35, 50, 0}},
    {1, 2.0f, 1.0f, -40.0f, {15, 0, 0, 0}},
    {1, 2.0f, 1.0f, kVekSilenceDb, {15, 0, 0, 0}},
    {0, 2.4f, 1.4f, kVekSilenceDb, {10, 12, 15, 20}},
    {0, 2.4f, 1.4f, kVekSilenceDb, {10, 0, 0, 0}},
};
constexpr LevelRow kOtherLevel = {0, 1.6f, 0.0f, kVekSilenceDb, {50, 0, 0, 0}};

void ApplyRow(VekNoiseEstimator* ne, const LevelRow& row) {
  ne->gating = row.gating;
  ne->c2 = row.c2;
  ne->c3 = row.c3;
  ne->stable_threshold_db = row.stable_threshold_db;
  for (int i = 0; i < 4; ++i)
    ne->ladder[i] = row.ladder[i];
}

float Clamp(float x, float low, float high) {
  return std::min(std::max(x, low), high);
}

// The kernels below touch separate arrays bin by bin; saying so lets the
// bins run side by side.

// Step 3: the power follows the input, faster where the ratio says noise.
void Smooth(float* __restrict smoothed, const float* __restrict ratio,
            const float* __restrict spread, float alpha_control, int bins) {
  for (int k = 0; k < bins; ++k) {
    const float q = ratio[k] - 1.0f;
    const float alpha = std::max(0.98f * alpha_control / (1.0f + q * q), 0.3f);
    smoothed[k] = alpha * smoothed[k] + (1.0f - alpha) * spread[k];
  }
}

// The floor a young estimator learns against; |peak| follows the power.
void YoungFloor(const float* __restrict smoothed, const float* __restrict minimum,
                float* __restrict peak, float* __restrict floor, float fade,
                int bins) {
  for (int k = 0; k < bins; ++k) {
    peak[k] = std::max(peak[k], smoothed[k]);
    const float swing = peak[k] / (kSteadySwing * std::max(minimum[k], kPowerGuard));
    const float depth = 1.0f + fade * (Clamp(swing, 1.0f, kYoungFloorDepth) - 1.0f);
    float valley = minimum[k];
    const int last = std::min(bins - 1, k + kNeighbourBins);
    for (int j = std::max(0, k - kNeighbourBins); j <= last; ++j)
      valley = std::min(valley, minimum[j]);
    floor[k] = std::max(valley, minimum[k] / depth);
  }
}

// Step 7: the ratio to the minimum, the noise and the output, the noise
// learnt at |rate| (0 to 0.15) where the power is close to the minimum, or
// to |floor| while the estimator is young (|kYoung|: the minimum is already
// taken, which the young floor needed for every bin first).
template <bool kYoung>
void UpdateNoise(const float* __restrict smoothed, float* __restrict minimum,
                 const float* __restrict floor, float* __restrict ratio,
                 float* __restrict noise, float* __restrict output, float c1,
                 float c2, float c3, float n2, float rate, int bins) {
  const float span = c2 - c1;
  const float scale = c3 / n2;
  for (int k = 0; k < bins; ++k) {
    const float p = smoothed[k];
    if (!kYoung)
      minimum[k] = std::min(minimum[k], p);
    ratio[k] = Clamp(p / std::max(minimum[k], kPowerGuard), 0.01f, 100.0f);
    const float q =
        kYoung ? Clamp(p / std::max(floor[k], kPowerGuard), 0.01f, 100.0f)
               : ratio[k];
    const float w = Clamp((c2 - q) / span, 0.0f, 0.99f);
    noise[k] += rate * w * (p - noise[k]);
    output[k] = scale * noise[k];
  }
}

// Steps 2 to 7 of a frame: smoothing, minimum search and output.
void Update(VekNoiseEstimator* ne, const float* power) {
  const int bins = ne->bins;
  const float n = 2.0f * static_cast<float>(bins - 1);
  const float n2 = n * n;
  float* y = ne->scaled;
  for (int k = 0; k < bins; ++k)
    y[k] = power[k] * n2;

  float* s = ne->spread;
  if (bins == 1) {
    s[0] = 0.5f * y[0];
  } else {
    s[0] = 0.5f * y[0] + 0.25f * y[1];
    for (int k = 1; k < bins - 1; ++k)
      s[k] = 0.5f * y[k] + 0.25f * (y[k - 1] + y[k + 1]);
    s[bins - 1] = 0.25f * y[bins - 2] + 0.5f * y[bins - 1];
  }
  // The smoothing starts at the mean of the first frames' power, and the
  // minimum search after them: started from zero the minimum stayed near
  // zero for a whole round of sub-windows, started from one frame it was
  // pinned to that frame's dips, and started from the running maximum (as
  // it once was) every start, music or a talker, was taken for noise.
  // Nor does a silent lead-in start it (the minimum would sit at the
  // silence for a whole round of sub-windows).
  if (ne->frames == 0) {
    float total = 0.0f;
    for (int k = 0; k < bins; ++k)
      total += s[k];
    if (total < kPowerGuard * static_cast<float>(bins)) {
      std::fill(ne->output, ne->output + bins, 0.0f);
      return;
    }
  }
  const int previous_frames = ne->frames++;
  if (previous_frames < kMeanFrames) {
    const float weight = 1.0f / static_cast<float>(previous_frames + 1);
    for (int k = 0; k < bins; ++k) {
      ne->smoothed[k] += weight * (s[k] - ne->smoothed[k]);
      ne->minimum[k] = ne->smoothed[k];
      ne->output[k] = 0.0f;
    }
    return;
  }

  float sum_p = 0.0f;
  float sum_y = 0.0f;
  for (int k = ne->bin_200hz; k < bins; ++k) {
    sum_p += ne->smoothed[k];
    sum_y += s[k];
  }
  const float excess = sum_p / std::max(sum_y, kPowerGuard) - 1.0f;
  const float a = std::max(1.0f / (excess * excess + 1.0f), 0.7f);
  ne->alpha_control = 0.7f * ne->alpha_control + 0.3f * a;
  Smooth(ne->smoothed, ne->ratio, s, ne->alpha_control, bins);

  const int window = ne->sub_window;
  const bool window_ends = ne->sub_window_frame >= ne->sub_window_length;
  for (int k = 0; k < bins; ++k) {
    float m = ne->sub_minimum[window][k];
    bool found = false;
    if (2.0f * ne->smoothed[k] < m) {
      m = 2.0f * ne->smoothed[k];
      ne->sub_minimum[window][k] = m;
      ne->local_minimum[k] = 1;
      found = true;
    }
    if (!window_ends) {
      if (ne->sub_window_frame > 0)
        ne->minimum[k] = std::min(ne->minimum[k], m);
    } else {
      float lowest = m;
      for (int w = 0; w < kVekNoiseEstimatorSubWindows; ++w)
        lowest = std::min(lowest, ne->sub_minimum[w][k]);
      // A minimum found earlier in this window and only slightly above the
      // others is taken at once: the noise is rising.
      if (!found && ne->local_minimum[k] && lowest < m && m < 1.2f * lowest)
        ne->minimum[k] = m;
      else
        ne->minimum[k] = lowest;
    }
  }
  if (!window_ends) {
    ++ne->sub_window_frame;
  } else {
    ne->sub_window_frame = 0;
    memset(ne->local_minimum, 0, sizeof(ne->local_minimum));
    ne->sub_window = (ne->sub_window + 1) % kVekNoiseEstimatorSubWindows;
    std::fill(ne->sub_minimum[ne->sub_window], ne->sub_minimum[ne->sub_window] + bins, kNoMinimum);
    if (ne->sub_window == 0) {
      // Longer sub-windows once a full round has passed: fast to find the
      // noise at first, steadier afterwards.
      for (int i = 0; i + 1 < kVekNoiseEstimatorLadder; ++i) {
        if (ne->ladder[i] != 0 && ne->ladder[i] == ne->sub_window_length &&
            ne->ladder[i + 1] > ne->sub_window_length) {
          ne->sub_window_length = ne->ladder[i + 1];
          break;
        }
      }
    }
  }

  // During the start-up nothing is learnt: the minimum has too short a
  // past to tell signal from noise.
  const int learning = std::min(previous_frames - kStartupFrames + 1, kRampFrames);
  const float rate = learning <= 0 ? 0.0f : 0.15f * static_cast<float>(learning) / kRampFrames;
  const int age = previous_frames - kYoungFrames;
  if (age >= kYoungFadeFrames) {
    UpdateNoise<false>(ne->smoothed, ne->minimum, nullptr, ne->ratio,
                       ne->noise, ne->output, ne->c1, ne->c2, ne->c3, n2,
                       rate, bins);
    return;
  }
  for (int k = 0; k < bins; ++k)
    ne->minimum[k] = std::min(ne->minimum[k], ne->smoothed[k]);
  const float fade =
      age <= 0 ? 1.0f : 1.0f - static_cast<float>(age) / kYoungFadeFrames;
  // This frame's input is spent: its array holds the young floor.
  YoungFloor(ne->smoothed, ne->minimum, ne->peak, ne->scaled, fade, bins);
  UpdateNoise<true>(ne->smoothed, ne->minimum, ne->scaled, ne->ratio,
                    ne->noise, ne->output, ne->c1, ne->c2, ne->c3, n2, rate,
                    bins);
}

}  // namespace

VekNoiseEstimator* VekNoiseEstimator_Create(int rate, int bins, int hop) {
  if (rate <= 0 || bins < 2 || bins > kVekNoiseEstimatorMaxBins || hop <= 0)
    return nullptr;
  VekNoiseEstimator* ne = static_cast<VekNoiseEstimator*>(calloc(1, sizeof(VekNoiseEstimator)));
  if (!ne)
    return nullptr;
  ne->bins = bins;
  ne->hop = hop;
  ne->bin_200hz = static_cast<int32_t>(floorf(200.0f * bins / rate + 0.5f));
  ne->level = -1;
  ne->c1 = 0.8f;
  ApplyRow(ne, kOtherLevel);
  ne->heard_noise_level_db = kVekSilenceDb;
  VekNoiseEstimator_Reset(ne);
  return ne;
}

void VekNoiseEstimator_Free(VekNoiseEstimator* ne) {
  free(ne);
}

void VekNoiseEstimator_Reset(VekNoiseEstimator* ne) {
  if (!ne)
    return;
  ne->frames = 0;
  ne->voice_probability = 0.0f;
  ne->music_probability = 0.0f;
  ne->sub_window_frame = 0;
  ne->sub_window = 0;
  ne->alpha_control = kInitialAlphaControl;
  ne->noise_level_db = 0.0f;
  for (int k = 0; k < kVekNoiseEstimatorMaxBins; ++k) {
    ne->smoothed[k] = 0.0f;
    ne->local_minimum[k] = 0;
    ne->minimum[k] = 0.0f;
    ne->peak[k] = 0.0f;
    ne->noise[k] = 0.0f;
    ne->output[k] = 0.0f;
    ne->ratio[k] = 1.0f;
    for (int w = 0; w < kVekNoiseEstimatorSubWindows; ++w)
      ne->sub_minimum[w][k] = kNoMinimum;
  }
  ne->sub_window_length = ne->ladder[0];
}

void VekNoiseEstimator_SetLevel(VekNoiseEstimator* ne, int level) {
  if (!ne || level == ne->level)
    return;
  ne->level = level;
  if (level == 5 || level == 6) {
    ne->stable_threshold_db = kVekSilenceDb;
    for (int i = 0; i < 4; ++i)
      ne->ladder[i] = 0;
  } else {
    ApplyRow(ne, level >= 0 && level <= 4 ? kLevels[level] : kOtherLevel);
  }
  ne->c1 = 0.8f;
  for (int i = 4; i < kVekNoiseEstimatorLadder; ++i)
    ne->ladder[i] = 0;
  ne->sub_window_length = ne->ladder[0];
}

void VekNoiseEstimator_GetLevel(const VekNoiseEstimator* ne, int* level) {
  if (ne && level)
    *level = ne->level;
}

void VekNoiseEstimator_SetVoiceProbability(VekNoiseEstimator* ne, float p) {
  if (ne)
    ne->voice_probability = p;
}

void VekNoiseEstimator_SetMusicProbability(VekNoiseEstimator* ne, float p) {
  if (ne)
    ne->music_probability = p;
}

void VekNoiseEstimator_SetHeardNoiseLevel(VekNoiseEstimator* ne, float db) {
  if (ne)
    ne->heard_noise_level_db = db;
}

float VekNoiseEstimator_GetNoiseLevel(const VekNoiseEstimator* ne) {
  return ne ? ne->noise_level_db : 0.0f;
}

void should_clear_noise_f(VekNoiseEstimator* ne, const float* power,
                          float* noise) {
  if (!ne || !power || !noise)
    return;
  const int bins = ne->bins;
  if (VekMath_LessWithTolerance(ne->voice_probability, 0.02f) &&
      VekMath_LessWithTolerance(ne->music_probability, 1.0f))
    ++ne->no_speech_frames;
  else
    ne->no_speech_frames = 0;
  if (ne->gating == 0 || ne->no_speech_frames >= kGateFrames)
    Update(ne, power);

  float sum = 0.0f;
  for (int k = 0; k < bins; ++k) {
    noise[k] = ne->output[k];
    sum += ne->output[k];
  }
  ne->noise_level_db = VekMath_Int16LevelToDb(sqrtf(2048.0f * sum / static_cast<float>(ne->hop)));

  if (ne->stable_threshold_db > kVekSilenceDb) {
    const float heard = ne->heard_noise_level_db;
    if (ne->stable_threshold_db < heard && heard < 0.0f) {
      const int before = ne->stable_frames++;
      if (!ne->stable_noise && before >= kStableNoiseFrames - 1) {
        ne->stable_noise = 1;
        VEK_LOG(kVekLogStationaryNoise, "big stable noise detected. enbale denoise.");
      }
    } else {
      ne->stable_frames = 0;
    }
    // Below a loud, stable noise the estimate is not trusted.
    if (!ne->stable_noise)
      std::fill(noise, noise + bins, 0.0f);
  }
}
