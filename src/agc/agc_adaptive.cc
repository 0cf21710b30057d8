/*
 * Adapts a digital gain frame by frame so that the measured level settles between a lower and an
 * upper target. update_gain first applies the gain decided by the call before, then measures the
 * frame, updates the speech state and credits, and may pick a new gain for the next call. Credits
 * make a change wait until the evidence for it has built up over several calls. A fresh instance
 * needs VekAgcAdaptive_SetLevel with a level from 0 to 2 before update_gain accepts frames; a
 * starting gain must be set before the first accepted frame.
 */
#include "src/agc/agc_adaptive.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "src/agc/agc_mode.h"
#include "src/common/vek_log.h"
#include "src/common/vek_math.h"

namespace {

// Tuning for one level. Targets and gains are in dB, |up_threshold| is in credit points,
// |up_hold_off| counts calls, and |tracker_window| is the number of levels the tracker collects
// before its held value may fall.
struct Preset {
  float upper_target_db;
  float lower_target_db;
  float max_gain_db;
  float min_gain_db;
  float up_threshold;
  float up_hold_off;
  int tracker_window;
};

constexpr Preset kPresets[3] = {
    {-9.0f, -12.0f, 4.0f, -6.0f, 100.0f, 60.0f, 210},
    {-5.5f, -9.0f, 16.0f, -8.0f, 100.0f, 60.0f, 210},
    {-4.0f, -8.0f, 10.0f, 0.0f, 30.0f, 20.0f, 50},
};

constexpr float kTrackerFloorDb = -90.0f;
constexpr float kVoiceThreshold = 0.7f;
// The run is tested before it is incremented, so the state flips on the eleventh call in a row,
// not the tenth.
constexpr int kRunForSpeech = 10;
constexpr int kCallsBeforeCreditExpires = 501;
// Per sample, not per call: a frame of 160 samples lets the envelope fall by at most 2.4 dB.
constexpr float kEnvelopeDecayDb = 0.015f;
constexpr float kLogStepDb = 4.0f;

// Forgets the history but keeps the buffer and its capacity. |values| is still null when this runs
// from VekAgcAdaptive_Create.
void TrackerReset(VekAgcLevelTracker* tracker) {
  if (tracker->values)
    memset(tracker->values, 0, sizeof(float) * tracker->allocated);
  tracker->count = 0;
  tracker->held = kTrackerFloorDb;
}

// Peak hold: a higher level is taken at once, while a fall waits until |capacity| levels in a row
// have not exceeded the held one, and then goes to the largest of them. With a capacity of 3 and
// -10 held, the levels -20, -15 and -18 bring it down to -15.
float TrackerUpdate(VekAgcLevelTracker* tracker, float level) {
  if (tracker->held < level) {
    tracker->held = level;
    tracker->count = 0;
    return level;
  }
  // With no window nothing can be stored, so the held level can only rise until the next reset.
  if (tracker->capacity <= 0)
    return tracker->held;
  tracker->values[tracker->count++] = level;
  if (tracker->count >= tracker->capacity) {
    float largest = tracker->values[0];
    for (int i = 1; i < tracker->capacity; ++i)
      largest = fmaxf(largest, tracker->values[i]);
    tracker->held = largest;
    tracker->count = 0;
  }
  return tracker->held;
}

// Step sizes of an increase: larger the further the held level is below
// the band, and only the smallest without speech.
float IncreaseStep(bool speech, float held) {
  if (!speech)
    return 1.6f;
  if (held < -23.0f)
    return 6.4f;
  if (held < -18.0f)
    return 4.8f;
  if (held < -12.0f)
    return 3.2f;
  return 1.6f;
}

// Credit added per call towards an increase. Without speech the credit stands still, and without a
// need for boost it drains by 1. At a held level of -20 dB with speech, 5 points a call reach a
// threshold of 100 in 20 calls.
float UpIncrement(bool boost, bool speech, float held) {
  if (!boost)
    return -1.0f;
  if (!speech)
    return 0.0f;
  if (held < -18.0f)
    return 5.0f;
  if (held < -12.0f)
    return 4.0f;
  if (held < -9.0f)
    return 3.0f;
  return 1.0f;
}

}  // namespace

// The buffer only grows; a smaller capacity uses its front part. If allocation fails, the old
// buffer, capacity and history stay intact. Success clears the history.
int VekAgcLevelTracker_SetCapacity(VekAgcLevelTracker* tracker, int capacity) {
  if (!tracker || capacity < 0)
    return -1;
  if (capacity > tracker->allocated) {
    float* grown = static_cast<float*>(
        realloc(tracker->values, sizeof(float) * capacity));
    if (!grown)
      return -1;
    tracker->values = grown;
    tracker->allocated = capacity;
  }
  tracker->capacity = capacity;
  TrackerReset(tracker);
  return 0;
}

VekAgcAdaptive* VekAgcAdaptive_Create() {
  VekAgcAdaptive* agc =
      static_cast<VekAgcAdaptive*>(calloc(1, sizeof(VekAgcAdaptive)));
  if (!agc)
    return nullptr;
  agc->limiters[0] = VekAgcLimiter_Create();
  agc->limiters[1] = VekAgcLimiter_Create();
  // The zeroed struct lets the cleanup run with one or both limiters still null.
  if (!agc->limiters[0] || !agc->limiters[1]) {
    VekAgcAdaptive_Free(agc);
    return nullptr;
  }
  agc->level = -1;
  agc->up_factor = 0.53f;
  agc->down_factor = -0.45f;
  agc->down_threshold = 8.0f;
  VekAgcAdaptive_Reset(agc);
  return agc;
}

void VekAgcAdaptive_Free(VekAgcAdaptive* agc) {
  if (!agc)
    return;
  free(agc->tracker.values);
  VekAgcLimiter_Free(agc->limiters[0]);
  VekAgcLimiter_Free(agc->limiters[1]);
  free(agc);
}

// Restores the running state but leaves the level and its preset values alone, so frames can
// follow without another VekAgcAdaptive_SetLevel. Zeroing |call_counter| also lets a starting gain
// be set again.
void VekAgcAdaptive_Reset(VekAgcAdaptive* agc) {
  if (!agc)
    return;
  agc->call_counter = 0;
  agc->voice = 0;
  agc->voiced_run = 0;
  agc->unvoiced_run = 0;
  agc->speech = 0;
  agc->calls_since_speech = 0;
  agc->up_credit = 0.0f;
  agc->down_credit = 0.0f;
  agc->increases = 0;
  agc->calls_since_update = 0.0f;
  TrackerReset(&agc->tracker);
  VekAgcLimiter_Reset(agc->limiters[0]);
  VekAgcLimiter_Reset(agc->limiters[1]);
  agc->gain = 1.0f;
  agc->previous_gain = 1.0f;
  agc->logged_gain = VekMath_LinearToDb(1.0f);
  agc->envelope = -90.0f;
}

int VekAgcAdaptive_SetLevel(VekAgcAdaptive* agc, int level) {
  if (!agc)
    return -1;
  // The tracker is resized first because it is the step that can fail; the old targets then remain
  // in force. A level outside 0 to 2 is stored without touching them.
  if (level >= 0 && level <= 2) {
    const Preset& preset = kPresets[level];
    if (VekAgcLevelTracker_SetCapacity(&agc->tracker, preset.tracker_window) != 0)
      return -1;
    agc->upper_target = preset.upper_target_db;
    agc->lower_target = preset.lower_target_db;
    agc->max_gain = VekMath_DbToLinear(preset.max_gain_db);
    agc->min_gain = VekMath_DbToLinear(preset.min_gain_db);
    agc->up_threshold = preset.up_threshold;
    agc->up_hold_off = preset.up_hold_off;
    agc->down_hold_off = 0.0f;
    agc->down_threshold = 8.0f;
  }
  agc->level = level;
  return 0;
}

// Ignored once a frame has been processed. |previous_gain| is not changed, so the first frame
// ramps from 1 to this gain. The preset's limits are not applied here but at the end of that first
// update.
void VekAgcAdaptive_SetGain(VekAgcAdaptive* agc, float gain_db) {
  if (!agc || agc->call_counter != 0)
    return;
  const float gain = VekMath_DbToLinear(gain_db);
  // A finite dB value can still overflow to an infinite linear gain, so both are tested.
  if (isfinite(gain_db) && isfinite(gain))
    agc->gain = gain;
}

void VekAgcAdaptive_SetVoiceProbability(VekAgcAdaptive* agc, float probability) {
  if (agc)
    agc->voice = probability - kVoiceThreshold > 1e-5f ? 1 : 0;
}

int VekAgcAdaptive_GetLevel(const VekAgcAdaptive* agc) {
  return agc ? agc->level : -1;
}

float VekAgcAdaptive_GetGainDb(const VekAgcAdaptive* agc) {
  return agc ? VekMath_LinearToDb(agc->gain) : 0.0f;
}

void VekAgcAdaptive_ApplyGain(VekAgcLimiter* limiter, int16_t* samples, int n,
                              int rate, float gain, float previous_gain) {
  float x[kVekAgcMaxFrameSamples];
  if (n <= 0 || n > kVekAgcMaxFrameSamples)
    return;
  VekMath_Int16ToFloat(x, samples, n, 1.0f);
  if (fabsf(gain - previous_gain) > 1e-10f) {
    // The first half of the frame ramps from the old gain to the new, which avoids a jump at the
    // frame boundary. From 1 to 2 over 160 samples, sample 40 gets 1.5 and samples from 80 on get
    // 2. With n = 1 the half is 0 and the loop, with its division, is skipped.
    const int half = n / 2;
    for (int i = 0; i < half; ++i)
      x[i] *= previous_gain + (gain - previous_gain) * static_cast<float>(i) /
                                  static_cast<float>(half);
    for (int i = half; i < n; ++i)
      x[i] *= gain;
  } else {
    for (int i = 0; i < n; ++i)
      x[i] *= gain;
  }
  VekAgcLimiter_Process(limiter, x, rate, n, x);

  const float peak = VekMath_MaxAbs(x, n);
  if (peak > 32767.0f) {
    // Rescaling from a zero crossing on keeps the waveform free of a step.
    const float f = 32767.0f / (peak + 1e-10f);
    float scale = 1.0f;
    float last = 0.0f;
    for (int i = 0; i < n; ++i) {
      if ((last < 0.0f && x[i] > 0.0f) || (last > 0.0f && x[i] < 0.0f))
        scale = f;
      x[i] *= scale;
      last = x[i];
    }
  }
  VekMath_FloatToInt16(samples, x, n, 1.0f);
}

int update_gain(VekAgcAdaptive* agc, int16_t* samples, int rate, int channels,
                int n) {
  if (!agc || !samples || channels < 1 || n < 1 ||
      channels > kVekAgcMaxFrameSamples || n * channels > kVekAgcMaxFrameSamples ||
      agc->up_threshold <= 0.0f)
    return -1;
  const int total = n * channels;
  int16_t input[kVekAgcMaxFrameSamples];
  // Kept because the gain is applied in place, while levels 0 and 1 are measured from the signal
  // before it.
  memcpy(input, samples, sizeof(int16_t) * total);

  // 1-2: gain.
  if (channels == 1) {
    VekAgcAdaptive_ApplyGain(agc->limiters[0], samples, n, rate, agc->gain,
                             agc->previous_gain);
  } else if (channels == 2) {
    int16_t planes[2 * kVekPlaneStride];
    VekMath_Deinterleave(planes, samples, 2, n);
    // One limiter per channel, so that neither signal runs through the other's limiter state.
    for (int c = 0; c < 2; ++c)
      VekAgcAdaptive_ApplyGain(agc->limiters[c], planes + c * kVekPlaneStride,
                               n, rate, agc->gain, agc->previous_gain);
    VekMath_Interleave(samples, planes, 2, n);
  }
  // Must come before the decision: the next call then ramps from the gain used here to the one
  // chosen below.
  agc->previous_gain = agc->gain;

  // 3: measure.
  float s[kVekAgcMaxFrameSamples];
  VekPeakRms peak_rms;
  if (agc->level == 2) {
    VekMath_Int16ToFloat(s, samples, n, 1.0f);
    peak_rms = VekMath_Int16PeakRmsDb(samples, n);
  } else {
    // Measures the input times the current gain, so neither the ramp nor the limiter shapes the
    // level that drives the decision.
    for (int i = 0; i < n; ++i) {
      int16_t reference = input[i * channels];
      if (channels >= 2 && input[i * channels + 1] > reference)
        reference = input[i * channels + 1];
      s[i] = static_cast<float>(reference) * agc->gain;
    }
    int16_t scaled[kVekAgcMaxFrameSamples];
    VekMath_FloatToInt16(scaled, s, n, 1.0f);
    peak_rms = VekMath_Int16PeakRmsDb(scaled, n);
  }
  double envelope_sum = 0.0;
  for (int i = 0; i < n; ++i) {
    // The envelope rises at once, decays slowly and carries over between calls. Taking the larger
    // of its mean and the RMS keeps a short pause from looking like a drop in level.
    agc->envelope = fmaxf(VekMath_Int16LevelToDb(fabsf(s[i])),
                          agc->envelope - kEnvelopeDecayDb);
    envelope_sum += agc->envelope;
  }
  const float level = fmaxf(peak_rms.rms_db, static_cast<float>(envelope_sum / n));
  const float peak = peak_rms.peak_db;

  // 4: speech state.
  if (agc->voice) {
    if (agc->voiced_run >= kRunForSpeech)
      agc->speech = 1;
    ++agc->voiced_run;
    agc->unvoiced_run = 0;
  } else {
    if (agc->unvoiced_run >= kRunForSpeech)
      agc->speech = 0;
    ++agc->unvoiced_run;
    agc->voiced_run = 0;
  }
  agc->calls_since_speech = agc->speech ? 0 : agc->calls_since_speech + 1;
  const bool speech = agc->speech != 0;

  // 5: flags.
  bool in_band, boost, loud;
  if (peak > agc->upper_target) {
    in_band = false;
    boost = false;
    loud = true;
  } else {
    // For level 1 the band is -9 to -5.5 dB. Inside it, with the peak not above the upper target,
    // step 6 is skipped, so the tracker and both credits stay as they are.
    in_band = agc->lower_target < level && level < agc->upper_target;
    boost = peak < agc->upper_target &&
            (level < -26.0f || level < agc->lower_target + 2.0f);
    loud = level > agc->lower_target + 1.5f;
  }
  if (agc->calls_since_speech >= kCallsBeforeCreditExpires)
    agc->up_credit = 0.0f;

  // 6: decision. The start-up rule below looks at the increases made before
  // this decision, so the second increase is applied too.
  const int32_t increases_before = agc->increases;
  float step_db = 0.0f;
  if (!in_band) {
    const float held = TrackerUpdate(&agc->tracker, level);
    const float u = UpIncrement(boost, speech, held);
    // A loud frame wipes out the progress towards an increase, so the two directions do not build
    // up together.
    agc->up_credit = loud ? 0.0f : fmaxf(agc->up_credit + u, 0.0f);
    // With a threshold of 8, peaks above -2 dB trigger a decrease on the third call and other loud
    // frames on the eighth. A frame that is not loud takes back half a point.
    agc->down_credit = fmaxf(
        agc->down_credit + (loud ? (peak > -2.0f ? 3.0f : 1.0f) : -0.5f), 0.0f);
    if (agc->down_credit < agc->down_threshold) {
      if (agc->up_credit >= agc->up_threshold) {
        if (held <= agc->upper_target)
          step_db = agc->up_factor * IncreaseStep(speech, held);
        agc->up_credit = 0.0f;
        agc->down_credit = 0.0f;
        ++agc->increases;
      }
    } else {
      // The usual decrease is 0.72 dB. Further above the ceiling the step grows to the excess, up
      // to 2 dB: with an upper target of -5.5 the ceiling is -4, so a level of -3 gives -1 dB and
      // a level of 0 gives -2 dB.
      step_db = agc->down_factor * 1.6f;
      const float ceiling = agc->upper_target + 1.5f;
      const float d = ceiling - level;
      if (level > ceiling && d <= step_db)
        step_db = fmaxf(d, -2.0f);
      agc->up_credit = 0.0f;
      agc->down_credit = 0.0f;
    }
  }

  // 7: apply the decision.
  agc->calls_since_update += 1.0f;
  const float candidate = agc->gain * VekMath_DbToLinear(step_db);
  // Until two increases have been counted each call lands here, which skips the hold-off and also
  // brings a starting gain within the limits. Later an unchanged candidate fails both strict
  // comparisons, so |calls_since_update| goes on counting towards the hold-off.
  if (increases_before < 2 ||
      (candidate < agc->gain && agc->calls_since_update > agc->down_hold_off) ||
      (candidate > agc->gain && agc->calls_since_update > agc->up_hold_off)) {
    agc->gain = candidate > agc->max_gain ? agc->max_gain
                                          : fmaxf(candidate, agc->min_gain);
    agc->calls_since_update = 0.0f;
  }

  // 8: report large moves.
  const float gain_db = VekMath_LinearToDb(agc->gain);
  // Compared with the last gain reported, not with the last call's, so a slow drift is logged once
  // it adds up to more than 4 dB.
  if (fabsf(gain_db - agc->logged_gain) > kLogStepDb) {
    VEK_LOG(kVekLogGainChanged, "agc: pts %d ms, gain changed to %d db",
            static_cast<int32_t>(static_cast<int64_t>(agc->call_counter) * 10),
            static_cast<int>(gain_db));
    agc->logged_gain = gain_db;
  }
  // Wraps after 2^32 calls (about 16 months) instead of overflowing.
  agc->call_counter =
      static_cast<int32_t>(static_cast<uint32_t>(agc->call_counter) + 1u);
  return 0;
}
