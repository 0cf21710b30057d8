/*
 * Raises quiet programme towards -14 LUFS. VekAgcEbuR128_Process queues the input as it came, and
 * each time 4800 frames are in, EvaluateBlock decides whether they belong to an active passage,
 * meters them if so and sets |desired_gain|. Between decisions |smooth_gain| creeps towards that
 * value frame by frame and is applied, and a limiter per channel follows. The two probabilities
 * must be set anew for every block, as each decision uses them up.
 */
#include "src/agc/agc_ebur128.h"

#include <math.h>
#include <stdlib.h>

#include "src/agc/agc_mode.h"
#include "src/common/vek_log.h"
#include "src/common/vek_math.h"

namespace {

constexpr int kBlockFrames = kVekLoudnessBlockFrames;
constexpr float kUnavailableLufs = -200.0f;
constexpr float kMusicProbabilityThreshold = 0.5f;
constexpr float kLogStepDb = 1.0f;

// Process finds the entry by arithmetic: the pair by |music|, plus 1 unless the gain falls. Keep
// falling before rising in both pairs.
enum Coefficient { kSpeechFalling, kSpeechRising, kMusicFalling, kMusicRising };

// Idle keeps the gain reached so far: |held_gain| becomes the desired gain, so the smoothing has
// no gap left to close.
void GoIdle(VekAgcEbuR128* agc) {
  agc->held_gain = agc->smooth_gain;
  agc->state = 0;
  agc->low_voice_count = 0;
}

// Decides one block of 4800 frames: whether it is metered, and the desired
// gain that follows.
void EvaluateBlock(VekAgcEbuR128* agc, int channels) {
  int16_t* samples = nullptr;
  int16_t copy[2 * kBlockFrames];
  const size_t count = static_cast<size_t>(kBlockFrames) * channels;
  VekRingBuffer_Read(agc->queue, reinterpret_cast<void**>(&samples), copy,
                     count);
  const float peak = VekMath_Int16MaxAbs(samples, static_cast<int>(count));
  agc->music = agc->music_probability > kMusicProbabilityThreshold ? 1 : 0;
  // Music asks for more certainty: a voice probability of 0.8 passes 0.75 but not 0.9. One that
  // was not set is -1 and fails both.
  const float threshold =
      agc->music ? agc->music_voice_threshold : agc->voice_threshold;
  const bool voiced = agc->voice_probability > threshold;

  bool meter = false;
  // While active, pauses are bridged and still metered until the third quiet block in a row or the
  // fifth unvoiced one since the last voiced. Quiet blocks neither advance nor clear
  // |low_voice_count|, and the block that reaches a limit is not metered.
  if (agc->state == 1) {
    if (peak >= agc->peak_floor) {
      agc->low_peak_count = 0;
      if (voiced) {
        agc->low_voice_count = 0;
        meter = true;
      } else if (++agc->low_voice_count >= agc->low_voice_limit) {
        GoIdle(agc);
      } else {
        meter = true;
      }
    } else if (++agc->low_peak_count >= agc->low_peak_limit) {
      GoIdle(agc);
      agc->low_peak_count = 0;
    } else {
      meter = true;
    }
  } else {
    const float floor = 32768.0f * powf(10.0f, agc->envelope_floor / 20.0f);
    const float coefficient = agc->block_counter < agc->start_period
                                  ? agc->start_coefficient
                                  : agc->steady_coefficient;
    // The envelope moves only while idle, so it follows the background. After a reset it is 0 and
    // starts at the floor, 327.68 for -40 dB.
    if (agc->envelope < 1e-9f)
      agc->envelope = floor;
    else
      agc->envelope += (fmaxf(peak, floor) - agc->envelope) * coefficient;
    // The envelope has already moved towards this peak. From 327.68, a peak of 2000 lifts it to
    // 494.9 with the start coefficient of 0.1; 9 dB above that is about 1395, so the block starts
    // a passage if it is voiced.
    if (peak > agc->envelope * powf(10.0f, agc->onset_margin / 20.0f) &&
        voiced) {
      agc->state = 1;
      agc->low_peak_count = 0;
      agc->low_voice_count = 0;
      meter = true;
    }
  }
  ++agc->block_counter;
  if (meter)
    VekLoudnessMeter_AddFrames(agc->meter, samples, channels, kBlockFrames);

  float st = kUnavailableLufs;
  float lt = kUnavailableLufs;
  VekLoudnessMeter_ShortTerm(agc->meter, &st);
  VekLoudnessMeter_Integrated(agc->meter, &lt);

  float g;
  if (agc->state == 1) {
    // With -20 short-term and -24 integrated the loudness is -22 and the gain 8 dB. With neither
    // known, g comes out as |last_gain| again.
    float loudness;
    if (st > kUnavailableLufs && lt > kUnavailableLufs)
      loudness = (st + lt) / 2.0f;
    else if (st > kUnavailableLufs)
      loudness = st;
    else if (lt > kUnavailableLufs)
      loudness = lt;
    else
      loudness = agc->target - agc->last_gain;
    // Programme above the target gets 0 dB here, not a cut.
    g = fmaxf(agc->target - loudness, 0.0f);
    agc->last_gain = g;
  } else {
    g = agc->held_gain;
  }
  agc->desired_gain = g > agc->max_gain ? agc->max_gain : fmaxf(g, agc->min_gain);

  if (fabsf(agc->smooth_gain - agc->logged_gain) > kLogStepDb) {
    VEK_LOG(kVekLogGainChanged,
            "ebur128 agc: state=%d, desired_gain=%.1f dB, smooth_gain=%.1f dB, "
            "st_lufs=%.1f, lt_lufs=%.1f, peak_db=%.1f, music=%d",
            agc->state, agc->desired_gain, agc->smooth_gain, st, lt,
            20.0f * log10f(peak / 32768.0f + 1e-9f), agc->music);
    agc->logged_gain = agc->smooth_gain;
  }
  agc->voice_probability = -1.0f;
  agc->music_probability = -1.0f;
}

}  // namespace

VekAgcEbuR128* VekAgcEbuR128_Create() {
  VekAgcEbuR128* agc =
      static_cast<VekAgcEbuR128*>(calloc(1, sizeof(VekAgcEbuR128)));
  if (!agc)
    return nullptr;
  agc->meter = VekLoudnessMeter_Create();
  agc->limiters[0] = VekAgcLimiter_Create();
  agc->limiters[1] = VekAgcLimiter_Create();
  agc->queue = VekRingBuffer_Create(2 * kBlockFrames, sizeof(int16_t));
  if (!agc->meter || !agc->limiters[0] || !agc->limiters[1] || !agc->queue) {
    VekAgcEbuR128_Free(agc);
    return nullptr;
  }
  agc->target = -14.0f;
  agc->max_gain = 30.0f;
  agc->min_gain = -10.0f;
  agc->onset_margin = 9.0f;
  agc->peak_floor = 328.0f;
  agc->low_voice_limit = 5;
  agc->low_peak_limit = 3;
  agc->start_coefficient = 0.1f;
  agc->steady_coefficient = 0.00166f;
  agc->start_period = 50;
  agc->envelope_floor = -40.0f;
  agc->voice_threshold = 0.75f;
  agc->music_voice_threshold = 0.9f;
  // The share of the remaining dB gap closed per frame, whatever the rate. The inverse is the time
  // constant: about 161 frames falling and 16,000 rising for speech, 3,200 and 323,000 for music.
  agc->coefficients[kSpeechFalling] = 0.006221652f;
  agc->coefficients[kSpeechRising] = 6.240606e-05f;
  agc->coefficients[kMusicFalling] = 3.120303e-04f;
  agc->coefficients[kMusicRising] = 3.0994415e-06f;
  VekAgcEbuR128_Reset(agc);
  return agc;
}

void VekAgcEbuR128_Free(VekAgcEbuR128* agc) {
  if (!agc)
    return;
  VekLoudnessMeter_Free(agc->meter);
  VekAgcLimiter_Free(agc->limiters[0]);
  VekAgcLimiter_Free(agc->limiters[1]);
  VekRingBuffer_Free(agc->queue);
  free(agc);
}

// Clears the running state only; the target, limits and coefficients are set in Create and
// survive.
void VekAgcEbuR128_Reset(VekAgcEbuR128* agc) {
  if (!agc)
    return;
  agc->state = 0;
  agc->desired_gain = 0.0f;
  agc->smooth_gain = 0.0f;
  agc->held_gain = 0.0f;
  agc->last_gain = 0.0f;
  agc->music = 0;
  agc->envelope = 0.0f;
  agc->block_counter = 0;
  agc->low_voice_count = 0;
  agc->low_peak_count = 0;
  agc->logged_gain = 0.0f;
  agc->voice_probability = -1.0f;
  agc->music_probability = -1.0f;
  VekLoudnessMeter_Reset(agc->meter);
  VekRingBuffer_Clear(agc->queue);
  VekAgcLimiter_Reset(agc->limiters[0]);
  VekAgcLimiter_Reset(agc->limiters[1]);
}

// NaN fails the comparison as negative values do, so either leaves the last value in force.
void VekAgcEbuR128_SetVoiceProbability(VekAgcEbuR128* agc, float probability) {
  if (agc && probability >= 0.0f)
    agc->voice_probability = probability;
}

void VekAgcEbuR128_SetMusicProbability(VekAgcEbuR128* agc, float probability) {
  if (agc && probability >= 0.0f)
    agc->music_probability = probability;
}

int VekAgcEbuR128_Process(VekAgcEbuR128* agc, int16_t* samples, int rate,
                          int channels, int frames) {
  if (!agc || !samples || (channels != 1 && channels != 2) || frames < 1 ||
      frames * channels > kVekAgcMaxFrameSamples)
    return -1;
  float x[kVekAgcMaxFrameSamples];
  const size_t block_samples = static_cast<size_t>(kBlockFrames) * channels;
  for (int i = 0; i < frames; ++i) {
    const int16_t* frame = samples + i * channels;
    // The input is queued before any gain, so the gain does not feed back into the loudness it is
    // computed from. A block completed here moves the gain from this very frame on.
    VekRingBuffer_WriteAudioData(agc->queue, frame, channels);
    if (VekRingBuffer_AvailableToRead(agc->queue) >= block_samples)
      EvaluateBlock(agc, channels);
    const float difference = agc->desired_gain - agc->smooth_gain;
    const int which = (agc->music ? kMusicFalling : kSpeechFalling) +
                      (difference < 0.0f ? 0 : 1);
    agc->smooth_gain += difference * agc->coefficients[which];
    const float gain = VekMath_DbToLinear(agc->smooth_gain);
    for (int c = 0; c < channels; ++c)
      x[i * channels + c] = static_cast<float>(frame[c]) * gain;
  }
  if (channels == 1) {
    VekAgcLimiter_Process(agc->limiters[0], x, rate, frames, x);
  } else {
    // The limiter takes one channel at a time. Twice |frames| was checked against the maximum
    // above, so half of it per plane is enough.
    float planes[2][kVekAgcMaxFrameSamples / 2];
    for (int i = 0; i < frames; ++i) {
      planes[0][i] = x[2 * i];
      planes[1][i] = x[2 * i + 1];
    }
    for (int c = 0; c < 2; ++c)
      VekAgcLimiter_Process(agc->limiters[c], planes[c], rate, frames,
                            planes[c]);
    for (int i = 0; i < frames; ++i) {
      x[2 * i] = planes[0][i];
      x[2 * i + 1] = planes[1][i];
    }
  }
  VekMath_FloatToInt16(samples, x, channels * frames, 1.0f);
  return 0;
}
