/*
 * Estimates how far the near signal trails the far one by matching binary fingerprints. Both
 * inputs are converted to 5536 Hz, cut into hops of 64 samples and turned into one 32-bit word per
 * hop; the newest near words are slid over the far history, and the offset with the fewest
 * differing bits gives the delay in hops. A new delay must beat the current one in more than one
 * call before it is adopted. Converters, rings and word histories carry over between calls, so
 * both streams must be fed together and in order.
 */
#include "src/delay/delay_estimator_afp.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "src/common/audio_ring_buffer.h"
#include "src/common/vek_fft.h"
#include "src/common/vek_log.h"
#include "src/common/vek_math.h"

namespace {

constexpr int kRate = 5536;
constexpr int kFrame = 256;
constexpr int kHop = 64;
constexpr int kBins = kFrame / 2 + 1;
constexpr int kBands = 33;
constexpr int kRingSamples = 2 * kRate;  // 11072
// This is 173 + 30: even at the largest delay a full window of 30 near words still finds its far
// words. 173 hops are 11072 samples, exactly 2000 ms.
constexpr int kFarWords = 203;
constexpr int kNearWords = 30;
constexpr int kMaxDelayHops = 173;
constexpr int kMaxWindow = 30;
constexpr int kMaxInput = 36864;
constexpr int kTolerance = 1;  // int(5536 x 0.012 / 64) hops
constexpr float kHistogramFull = 1.2f;
constexpr float kMeterDecayPerSample = 266.67f / kRate;
constexpr float kMeterFloorDb = -150.0f;
constexpr float kActiveDb = -36.0f;
constexpr float kSilentDb = -45.0f;
constexpr float kAudibleDb = -75.0f;
// Lies just above 0.4, so 8 of 20, 10 of 25 or 12 of 30 active hops are not enough and one more
// is.
constexpr float kMinActivity = 0.40499997f;

}  // namespace

// State of one stream: the window holds the last 256 samples and previous the band energies of the
// hop before, so far and near each need an extractor of their own. The power array is kFrame long,
// not kBins, because the upper bands read its mirrored half.
struct VekFingerprintExtractor {
  VekFft* fft;
  float window[kFrame];
  float re[kBins];
  float im[kBins];
  float power[kFrame];
  float energy[kBands];
  float previous[kBands];
  int32_t edges[kBands + 1];
};

VekFingerprintExtractor* VekFingerprintExtractor_Create() {
  VekFingerprintExtractor* x = static_cast<VekFingerprintExtractor*>(
      calloc(1, sizeof(VekFingerprintExtractor)));
  if (!x)
    return nullptr;
  x->fft = VekFft_Create(kFrame, kHop, 1);
  if (!x->fft) {
    free(x);
    return nullptr;
  }
  // Edges are evenly spaced on a logarithmic scale. Edge 0 is 300 x 256 / 5536 = 13.9, bin 14, and
  // edge 33 is 254.3, bin 254, which stays inside the power array. Even the first step is about
  // 1.3 bins, so after rounding every band keeps at least one bin.
  for (int k = 0; k <= kBands; ++k) {
    const double f =
        300.0 * pow(5500.0 / 300.0, k / static_cast<double>(kBands));
    x->edges[k] = static_cast<int32_t>(f * kFrame / kRate + 0.5);
  }
  return x;
}

void VekFingerprintExtractor_Free(VekFingerprintExtractor* x) {
  if (!x)
    return;
  VekFft_Free(x->fft);
  free(x);
}

void VekFingerprintExtractor_Reset(VekFingerprintExtractor* x) {
  if (!x)
    return;
  memset(x->window, 0, sizeof(x->window));
  memset(x->previous, 0, sizeof(x->previous));
}

int VekFingerprintExtractor_EdgeBin(const VekFingerprintExtractor* x, int k) {
  return (x && k >= 0 && k <= kBands) ? x->edges[k] : -1;
}

// Windows overlap by three quarters: 192 old samples move down and 64 new ones follow. Silence
// after silence gives the word 0, because neither difference is greater than the other.
uint32_t VekFingerprintExtractor_Word(VekFingerprintExtractor* x,
                                      const int16_t* block) {
  if (!x || !block)
    return 0;
  memmove(x->window, x->window + kHop, sizeof(float) * (kFrame - kHop));
  for (int i = 0; i < kHop; ++i)
    x->window[kFrame - kHop + i] = static_cast<float>(block[i]);
  VekFft_ForwardSplit(x->fft, x->window, x->re, x->im, kFrame);
  for (int k = 0; k < kBins; ++k)
    x->power[k] = x->re[k] * x->re[k] + x->im[k] * x->im[k];
  // The top bands lie above 2768 Hz and read the mirror image.
  for (int k = kBins; k < kFrame; ++k)
    x->power[k] = x->power[kFrame - k];
  for (int m = 0; m < kBands; ++m) {
    float sum = 0.0f;
    for (int b = x->edges[m]; b < x->edges[m + 1]; ++b)
      sum += x->power[b];
    x->energy[m] = sum;
  }
  uint32_t word = 0;
  for (int m = 1; m < kBands; ++m) {
    // A bit tells whether the drop in energy from one band to the next has grown since the last
    // hop. With 10 and 6 before and 12 and 5 now, 7 > 4 sets it. Scaling both hops by the same
    // gain leaves the bits as they are, so a quieter echo can still match.
    if (x->energy[m - 1] - x->energy[m] > x->previous[m - 1] - x->previous[m])
      word |= 1u << (m - 1);
  }
  memcpy(x->previous, x->energy, sizeof(x->previous));
  return word;
}

void VekAfpRateConverter_Reset(VekAfpRateConverter* c) {
  if (!c)
    return;
  c->in_rate = 0;
  c->position = 0;
  c->last = 0;
}

// Interpolates linearly between the input sample at the position and the one before it. The output
// needs room for n x 5536 / in_rate + 1 samples. At 16000 Hz, 320 samples end at 1771520 and steps
// of 16000 give 111 outputs; the overshoot of 4480 is where the next call begins.
int VekAfpRateConverter_Process(VekAfpRateConverter* c,
                                const int16_t* in,
                                int in_rate,
                                int n,
                                int16_t* out) {
  if (!c || !in || !out || in_rate < 1 || n < 1)
    return 0;
  if (in_rate == kRate) {
    memcpy(out, in, sizeof(int16_t) * n);
    c->last = in[n - 1];
    return n;
  }
  // The saved position belongs to the old step size and is dropped; the last sample stays, so the
  // signal joins up across the change.
  if (in_rate != c->in_rate) {
    c->in_rate = in_rate;
    c->position = 0;
  }
  // Positions are exact multiples of 1 / 5536 input samples, so the
  // pattern of integer advances and fractions repeats every 5536 / gcd
  // outputs without drifting.
  const int64_t end = static_cast<int64_t>(n) * kRate;
  int count = 0;
  int64_t position = c->position;
  for (; position < end; position += in_rate) {
    const int64_t i = position / kRate;
    const float frac = static_cast<float>(position % kRate) / kRate;
    const float previous = static_cast<float>(i > 0 ? in[i - 1] : c->last);
    const float current = static_cast<float>(in[i]);
    out[count++] = static_cast<int16_t>(previous + frac * (current - previous));
  }
  c->position = position - end;
  c->last = in[n - 1];
  return count;
}

struct VekDelayEstimatorAfp {
  VekNoiseGenerator* noise_generator;
  VekAfpRateConverter far_converter;
  VekAfpRateConverter near_converter;
  VekRingBuffer* far_ring;
  VekRingBuffer* near_ring;
  VekFingerprintExtractor* far_extractor;
  VekFingerprintExtractor* near_extractor;
  float meter_db;

  uint32_t far_words[kFarWords];  // oldest first
  int32_t far_word_count;
  uint32_t near_words[kNearWords];
  int32_t near_word_count;

  uint8_t activity[kMaxWindow];
  int32_t activity_size;
  int32_t activity_next;
  int32_t activity_sum;

  float histogram[kFarWords];
  int32_t silent_count;
  int32_t loud_count;
  int32_t silent;
  int32_t candidate;  // hops, -1 while none
  int32_t repeats;
  int32_t delay;  // hops, -1 while none
  float similarity;
  int32_t stable;
  int64_t processed;  // 5536 Hz far samples

  // Scratch for one call.
  float* noise;       // kMaxInput
  // Start of the single allocation that the next three pointers also point into, so this is the
  // one to free.
  int16_t* far_in;    // kMaxInput
  int16_t* near_in;   // kMaxInput
  int16_t* far_low;   // kMaxInput
  int16_t* near_low;  // kMaxInput
};

namespace {

// Shifts the words down when full, so they stay contiguous and oldest first, which lets Errors
// compare plain runs without wrapping.
void PushWord(uint32_t* words, int32_t* count, int capacity, uint32_t word) {
  if (*count == capacity) {
    memmove(words, words + 1, sizeof(uint32_t) * (capacity - 1));
    --*count;
  }
  words[(*count)++] = word;
}

void ResizeActivity(VekDelayEstimatorAfp* est, int size) {
  if (size == est->activity_size)
    return;
  memset(est->activity, 0, sizeof(est->activity));
  est->activity_size = size;
  est->activity_next = 0;
  est->activity_sum = 0;
}

// The sum changes by the new flag less the one it overwrites. The ring size must not be zero here;
// Reset sees to that.
void PushActivity(VekDelayEstimatorAfp* est, int flag) {
  uint8_t& slot = est->activity[est->activity_next];
  est->activity_sum += flag - slot;
  slot = static_cast<uint8_t>(flag);
  est->activity_next = (est->activity_next + 1) % est->activity_size;
}

// A peak meter in dB that rises at once and falls by about 3.1 dB per hop; the result is its mean
// over the hop. Zero samples have no finite level in dB and only let the meter fall.
float BlockLevel(VekDelayEstimatorAfp* est, const int16_t* block) {
  float level = est->meter_db;
  float sum = 0.0f;
  for (int i = 0; i < kHop; ++i) {
    level -= kMeterDecayPerSample;
    if (block[i] != 0)
      level = std::max(
          level,
          20.0f * log10f(fabsf(static_cast<float>(block[i])) / 32768.0f));
    sum += level;
  }
  est->meter_db = level;
  return sum / kHop;
}

// Bit errors between the newest |d| near words and far words [j, j + d).
int Errors(const VekDelayEstimatorAfp* est, int j, int d) {
  // Needs at least d near words and j + d far words in the histories. A smaller j means older far
  // words and so a longer delay.
  const uint32_t* near = est->near_words + est->near_word_count - d;
  int errors = 0;
  for (int i = 0; i < d; ++i)
    errors += __builtin_popcount(near[i] ^ est->far_words[j + i]);
  return errors;
}

double PtsMs(const VekDelayEstimatorAfp* est) {
  return static_cast<double>(est->processed) * 1000.0 / kRate;
}

// A missing delay, -1, comes out as 0 ms; only the hop count tells it apart from a true zero. 12
// hops are 138.7 ms.
float HopsToMs(int hops) {
  return std::max(static_cast<float>(hops) * 1000.0f * kHop / kRate, 0.0f);
}

}  // namespace

VekDelayEstimatorAfp* VekDelayEstimatorAfp_Create() {
  VekDelayEstimatorAfp* est = static_cast<VekDelayEstimatorAfp*>(
      calloc(1, sizeof(VekDelayEstimatorAfp)));
  if (!est)
    return nullptr;
  est->noise_generator = VekNoiseGenerator_Create();
  est->far_ring = VekRingBuffer_Create(kRingSamples, sizeof(int16_t));
  est->near_ring = VekRingBuffer_Create(kRingSamples, sizeof(int16_t));
  est->far_extractor = VekFingerprintExtractor_Create();
  est->near_extractor = VekFingerprintExtractor_Create();
  est->noise = static_cast<float*>(calloc(kMaxInput, sizeof(float)));
  int16_t* samples = static_cast<int16_t*>(
      calloc(4 * static_cast<size_t>(kMaxInput), sizeof(int16_t)));
  if (!est->noise_generator || !est->far_ring || !est->near_ring ||
      !est->far_extractor || !est->near_extractor || !est->noise || !samples) {
    // The block has not been handed to far_in yet, so Free would not release it.
    free(samples);
    VekDelayEstimatorAfp_Free(est);
    return nullptr;
  }
  est->far_in = samples;
  est->near_in = samples + kMaxInput;
  est->far_low = samples + 2 * kMaxInput;
  est->near_low = samples + 3 * kMaxInput;
  VekDelayEstimatorAfp_Reset(est, 1);
  return est;
}

void VekDelayEstimatorAfp_Free(VekDelayEstimatorAfp* est) {
  if (!est)
    return;
  VekNoiseGenerator_Free(est->noise_generator);
  VekRingBuffer_Free(est->far_ring);
  VekRingBuffer_Free(est->near_ring);
  VekFingerprintExtractor_Free(est->far_extractor);
  VekFingerprintExtractor_Free(est->near_extractor);
  free(est->noise);
  free(est->far_in);
  free(est);
}

void VekDelayEstimatorAfp_Reset(VekDelayEstimatorAfp* est, int reset_delay) {
  if (!est)
    return;
  est->processed = 0;
  est->silent_count = 0;
  est->loud_count = 0;
  est->silent = 0;
  est->repeats = 0;
  est->similarity = 0.0f;
  est->stable = 0;
  if (reset_delay) {
    est->candidate = -1;
    est->delay = -1;
  }
  est->far_word_count = 0;
  est->near_word_count = 0;
  // A size of zero forces the next call to clear the ring even if its length stays the same. The
  // delay must be settled by then, as it selects the length.
  est->activity_size = 0;
  ResizeActivity(est, est->delay < 0 ? 20 : 30);
  memset(est->histogram, 0, sizeof(est->histogram));
  VekRingBuffer_Clear(est->far_ring);
  VekRingBuffer_Clear(est->near_ring);
  VekNoiseGenerator_Reset(est->noise_generator);
  est->meter_db = kMeterFloorDb;
  VekFingerprintExtractor_Reset(est->far_extractor);
  VekFingerprintExtractor_Reset(est->near_extractor);
  VekAfpRateConverter_Reset(&est->far_converter);
  VekAfpRateConverter_Reset(&est->near_converter);
}

float VekDelayEstimatorAfp_GetDelayMs(const VekDelayEstimatorAfp* est) {
  return est ? HopsToMs(est->delay) : 0.0f;
}

int VekDelayEstimatorAfp_GetDelayHops(const VekDelayEstimatorAfp* est) {
  return est ? est->delay : -1;
}

float VekDelayEstimatorAfp_GetQuality(const VekDelayEstimatorAfp* est) {
  return est ? est->similarity : 0.0f;
}

int VekDelayEstimatorAfp_GetStable(const VekDelayEstimatorAfp* est) {
  return est ? est->stable : 0;
}

int VekDelayEstimatorAfp_Process(VekDelayEstimatorAfp* est,
                                 const int16_t* far,
                                 const int16_t* near,
                                 int rate,
                                 int channels,
                                 int samples) {
  if (!est || !far || !near || rate < 1 || channels < 1 || samples < 1 ||
      samples > kMaxInput)
    return 0;
  // Converting down never needs more room than the input; refuse rates
  // below 5536 Hz whose output would not fit.
  if (static_cast<int64_t>(samples) * kRate / rate + 1 > kMaxInput)
    return 0;
  // A little noise keeps the far words from locking onto digital silence.
  VekNoiseGenerator_Generate(est->noise_generator, est->noise, samples);
  // Only the first channel of each interleaved frame is used. Noise may push a far sample past the
  // 16-bit range, so it is clamped before the cast.
  for (int i = 0; i < samples; ++i) {
    const float x = static_cast<float>(far[i * channels]) + est->noise[i];
    est->far_in[i] =
        static_cast<int16_t>(std::min(std::max(x, -32768.0f), 32767.0f));
    est->near_in[i] = near[i * channels];
  }
  const int far_count = VekAfpRateConverter_Process(
      &est->far_converter, est->far_in, rate, samples, est->far_low);
  const int near_count = VekAfpRateConverter_Process(
      &est->near_converter, est->near_in, rate, samples, est->near_low);
  est->processed += far_count;
  VekRingBuffer_WriteAudioData(est->far_ring, est->far_low, far_count);
  VekRingBuffer_WriteAudioData(est->near_ring, est->near_low, near_count);

  // Starts below the audible limit, so a call that completes no hop skips the search.
  float max_level = -90.0f;
  int16_t far_block[kHop];
  int16_t near_block[kHop];
  // Words are added in pairs so that equal positions from the newest end mean equal time; samples
  // short of a hop wait for the next call.
  while (VekRingBuffer_AvailableToRead(est->far_ring) >= kHop &&
         VekRingBuffer_AvailableToRead(est->near_ring) >= kHop) {
    VekRingBuffer_ReadAudioData(est->far_ring, far_block, kHop);
    VekRingBuffer_ReadAudioData(est->near_ring, near_block, kHop);
    PushWord(est->far_words, &est->far_word_count, kFarWords,
             VekFingerprintExtractor_Word(est->far_extractor, far_block));
    PushWord(est->near_words, &est->near_word_count, kNearWords,
             VekFingerprintExtractor_Word(est->near_extractor, near_block));
    const float level = BlockLevel(est, far_block);
    PushActivity(est, level > kActiveDb ? 1 : 0);
    if (level <= kSilentDb) {
      // Entering silence takes 51 quiet hops, about 590 ms, and leaving it 12 louder ones, about
      // 139 ms. While silent, each quiet hop clears loud_count, so the 12 have to come in a row.
      if (est->silent_count++ > 49) {
        est->silent = 1;
        est->loud_count = 0;
      }
    } else if (est->loud_count++ >= 11) {
      est->silent = 0;
      est->silent_count = 0;
    }
    max_level = std::max(max_level, level);
  }

  // Must be read before the resize, which clears the flags when the window length changes.
  const float activity =
      static_cast<float>(est->activity_sum) / est->activity_size;
  const int d = est->delay < 0 ? 20 : (est->silent ? 25 : 30);
  ResizeActivity(est, d);

  if (!(max_level > kAudibleDb) || !(activity > kMinActivity) ||
      est->near_word_count < d || est->far_word_count < d + 2)
    return 0;

  // With 203 far words and d = 30, e is 173; a best offset of 161 then means a delay of 173 - 161
  // = 12 hops. On a tie the earlier offset stays, which is the longer delay.
  const int e = std::min(est->far_word_count - d, kFarWords);
  int best = 0;
  int best_errors = Errors(est, 0, d);
  for (int j = 1; j < e; ++j) {
    const int errors = Errors(est, j, d);
    if (errors < best_errors) {
      best_errors = errors;
      best = j;
    }
  }
  // Unrelated words differ in about half their bits, which puts s near 0.5; with 20 words, s above
  // 0.6 means fewer than 256 wrong bits of 640.
  const float bits = 32.0f * d;
  const float s = 1.0f - best_errors / bits;
  est->similarity = s;
  const int p = std::min(std::max(e - best, 0), kMaxDelayHops);
  // With no delay yet there is nothing to compare against (the offset
  // e - D would lie past the newest far word).
  const int D = est->delay;
  const float s_d =
      (D >= 0 && e >= D) ? 1.0f - Errors(est, e - D, d) / bits : 0.0f;
  const float needed = (est->silent && D >= 0) ? 0.67f : 0.6f;
  if (!(s > needed))
    return 0;

  // Only the lead over the current delay is added, so a match no better than it adds nothing. With
  // s = 0.9 and s_d = 0.4 a bin goes to 0.5, 1.0 and then the cap of 1.2, full on the third match.
  for (int n = std::max(p - kTolerance, 0);
       n < std::min(p + kTolerance, kMaxDelayHops); ++n)
    est->histogram[n] =
        std::min(std::max(est->histogram[n] + std::max(s - s_d, 0.0f), 0.0f),
                 kHistogramFull);

  if (abs(p - est->candidate) > kTolerance) {
    est->candidate = p;
    est->repeats = 0;
  }
  // The delay is called stable at the eighth repeat, when repeats_before is 7; from then on only
  // Reset clears the flag.
  const int repeats_before = est->repeats++;
  if (abs(D - est->candidate) <= kTolerance && repeats_before > 6 &&
      !est->stable) {
    VEK_LOG(kVekLogDelayChanged,
            "[addr=%p] delay estimate [afp]: pts %lld ms, delay stable %f",
            static_cast<void*>(est), static_cast<long long>(PtsMs(est)),
            static_cast<double>(HopsToMs(D)));
    est->stable = 1;
  }
  if (abs(p - std::max(D, 0)) > kTolerance && est->repeats > 1 &&
      est->histogram[p] >= kHistogramFull) {
    VEK_LOG(kVekLogDelayChanged,
            "[addr=%p] delay estimate [afp]: pts %lld ms, delay %f -> %f",
            static_cast<void*>(est), static_cast<long long>(PtsMs(est)),
            static_cast<double>(HopsToMs(D)),
            static_cast<double>(HopsToMs(est->candidate)));
    est->delay = est->candidate;
    // The leads were measured against the old delay and mean nothing for the new one.
    memset(est->histogram, 0, sizeof(est->histogram));
    return 1;
  }
  return 0;
}
