/*
 * Reduces PCM to the mean-square energy of 4800-frame blocks and derives loudness from those.
 * AddFrames filters the samples and closes a block each time it fills; closing stores the energy
 * in a ring and, if it passes the absolute gate, counts it in a histogram. The short-term query
 * averages the ring and the integrated query the histogram, so frames in the open block do not
 * count yet. Between calls block_frames + frames_needed is 4800.
 */
#include "src/agc/loudness_meter.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "src/common/vek_math.h"

namespace {

constexpr float kNumerator[5] = {1.5351248f, -5.7619457f, 8.11691f,
                                 -5.0884819f, 1.1983927f};
constexpr float kDenominator[5] = {1.0f, -3.6807065f, 5.0870447f,
                                   -3.1315465f, 0.72520894f};
// BS.1770's offset between mean square and LUFS.
constexpr float kLufsOffset = -0.691f;

// The bin i with B[i] <= z < B[i + 1]; values at or above B[1000] fall into
// the top bin. |z| must be at least B[0].
int FindBin(const float* boundary, float z) {
  int low = 0;
  int high = kVekLoudnessBins;  // boundary[high] > z unless z is above all
  if (z >= boundary[kVekLoudnessBins])
    return kVekLoudnessBins - 1;
  // Each step keeps boundary[low] <= z < boundary[high]; 1000 bins need at most ten steps.
  while (high - low > 1) {
    const int mid = (low + high) / 2;
    if (boundary[mid] <= z)
      low = mid;
    else
      high = mid;
  }
  return low;
}

// Adds to the open block without checking its length or updating frames_needed, so the caller must
// split its input at the block end.
void Filter(VekLoudnessMeter* meter, const int16_t* samples, int channels,
            uint64_t frames) {
  const float* a = meter->a;
  const float* b = meter->b;
  for (int c = 0; c < channels; ++c) {
    float* s = meter->state[c];
    float energy = meter->block_energy[c];
    for (uint64_t i = 0; i < frames; ++i) {
      const float x = static_cast<float>(samples[i * channels + c]) / 32767.0f;
      // s[0] holds the new delay-line value and s[1] to s[4] the four before it. The shift below
      // starts at the oldest, since the other order would overwrite values still needed.
      s[0] = x - (a[1] * s[1] + a[2] * s[2] + a[3] * s[3] + a[4] * s[4]);
      const float y =
          b[0] * s[0] + b[1] * s[1] + b[2] * s[2] + b[3] * s[3] + b[4] * s[4];
      s[4] = s[3];
      s[3] = s[2];
      s[2] = s[1];
      s[1] = s[0];
      energy += y * y;
    }
    meter->block_energy[c] = energy;
  }
  meter->block_frames += frames;
}

void CloseBlock(VekLoudnessMeter* meter) {
  // Channel energies are summed and divided by frames, not by samples, so the same signal on two
  // channels reads about 3 dB louder than on one. In mono the second energy is zero.
  const float z = (meter->block_energy[0] + meter->block_energy[1]) /
                  static_cast<float>(meter->block_frames);
  meter->block_energy[0] = 0.0f;
  meter->block_energy[1] = 0.0f;
  meter->block_frames = 0;
  meter->recent[meter->ring_index] = z;
  meter->ring_index = (meter->ring_index + 1) % kVekLoudnessRingSize;
  if (meter->ring_count < kVekLoudnessRingSize)
    ++meter->ring_count;
  // Quieter blocks stay in the ring and count for short-term loudness, but FindBin has no bin for
  // them. The filter state is kept, so filtering continues smoothly into the next block.
  if (z >= meter->bin_boundary[0])
    ++meter->histogram[FindBin(meter->bin_boundary, z)];
  meter->frames_needed = kVekLoudnessBlockFrames;
}

}  // namespace

VekLoudnessMeter* VekLoudnessMeter_Create() {
  VekLoudnessMeter* meter =
      static_cast<VekLoudnessMeter*>(calloc(1, sizeof(VekLoudnessMeter)));
  if (!meter)
    return nullptr;
  memcpy(meter->b, kNumerator, sizeof(kNumerator));
  memcpy(meter->a, kDenominator, sizeof(kDenominator));
  // In LUFS the centre of bin i is 0.1 * i - 69.95 and its lower boundary 0.1 * i - 70, so bin 500
  // covers -20.0 to -19.9.
  for (int i = 0; i < kVekLoudnessBins; ++i)
    meter->bin_energy[i] =
        powf(10.0f, 0.010000001f * static_cast<float>(i) - 6.9258995f);
  meter->bin_boundary[0] = 1.1724664e-07f;
  for (int i = 1; i <= kVekLoudnessBins; ++i)
    meter->bin_boundary[i] =
        powf(10.0f, 0.010000001f * static_cast<float>(i) - 6.9309f);
  meter->relative_gate = 0.1f;
  meter->frames_needed = kVekLoudnessBlockFrames;
  return meter;
}

void VekLoudnessMeter_Reset(VekLoudnessMeter* meter) {
  if (!meter)
    return;
  memset(meter->state, 0, sizeof(meter->state));
  memset(meter->block_energy, 0, sizeof(meter->block_energy));
  meter->block_frames = 0;
  meter->frames_needed = kVekLoudnessBlockFrames;
  memset(meter->recent, 0, sizeof(meter->recent));
  meter->ring_index = 0;
  meter->ring_count = 0;
  memset(meter->histogram, 0, sizeof(meter->histogram));
}

void VekLoudnessMeter_Free(VekLoudnessMeter* meter) {
  free(meter);
}

int VekLoudnessMeter_AddFrames(VekLoudnessMeter* meter, const int16_t* samples,
                               int channels, int frames) {
  if (!meter || !samples || frames <= 0 || (channels != 1 && channels != 2))
    return -1;
  uint64_t left = static_cast<uint64_t>(frames);
  // With 3800 frames needed and 10000 given, this takes 3800, then 4800, and leaves 1400;
  // frames_needed then becomes 3400. It never reaches 0, because a remainder is smaller than what
  // is needed.
  while (left >= meter->frames_needed) {
    const uint64_t take = meter->frames_needed;
    Filter(meter, samples, channels, take);
    samples += take * channels;
    left -= take;
    CloseBlock(meter);
  }
  if (left > 0) {
    Filter(meter, samples, channels, left);
    meter->frames_needed -= left;
  }
  return 0;
}

int VekLoudnessMeter_ShortTerm(const VekLoudnessMeter* meter, float* lufs) {
  if (!meter || !lufs || meter->ring_count < 4)
    return -1;
  double sum = 0.0;
  // Slots fill from 0, so the first ring_count entries are valid even before the ring wraps, and
  // their order does not affect a mean.
  for (int i = 0; i < meter->ring_count; ++i)
    sum += meter->recent[i];
  const float mean = static_cast<float>(sum / meter->ring_count);
  // Digital silence has a mean of 0, which has no logarithm.
  if (!(mean > 0.0f))
    return -1;
  *lufs = kLufsOffset + 10.0f * VekMath_FastLog10(mean);
  return 0;
}

int VekLoudnessMeter_Integrated(const VekLoudnessMeter* meter, float* lufs) {
  if (!meter || !lufs)
    return -1;
  uint64_t total = 0;
  double energy = 0.0;
  for (int i = 0; i < kVekLoudnessBins; ++i) {
    total += meter->histogram[i];
    energy += static_cast<double>(meter->histogram[i]) * meter->bin_energy[i];
  }
  if (total == 0)
    return -1;
  // First pass: a tenth of the mean energy of all counted blocks, which is 10 LU below their
  // loudness.
  const float threshold =
      static_cast<float>(meter->relative_gate * energy / static_cast<double>(total));
  int start = 0;
  if (threshold >= meter->bin_boundary[0]) {
    start = FindBin(meter->bin_boundary, threshold);
    // The gate falls inside a bin, and the bin's centre decides whether it counts. A gate of
    // -30.02 LUFS lies in bin 399, whose centre is -30.05, so summing starts at bin 400; a gate of
    // -30.08 would keep bin 399.
    if (threshold > meter->bin_energy[start])
      ++start;
  }
  if (start > kVekLoudnessBins - 1)
    return -1;
  // Second pass: blocks below the gate are left out, so long pauses do not pull the result down.
  uint64_t gated = 0;
  double gated_energy = 0.0;
  for (int i = start; i < kVekLoudnessBins; ++i) {
    gated += meter->histogram[i];
    gated_energy += static_cast<double>(meter->histogram[i]) * meter->bin_energy[i];
  }
  if (gated == 0)
    return -1;
  *lufs = kLufsOffset +
          10.0f * VekMath_FastLog10(static_cast<float>(gated_energy / gated));
  return 0;
}
