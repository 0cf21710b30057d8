/*
 * Mixes stereo to mono without losing material whose channels are in opposite phase. Each call
 * splits the input into two planes, judges their correlation and power, and outputs half the sum
 * or half the difference. Repeated changes between those two lead to a third mode, which turns one
 * channel by 90 degrees in the frequency domain and skips the analysis, so it lasts until a reset.
 * That mode runs in 64-sample hops whatever the call size, with queues on both sides to bridge the
 * difference.
 */
#include "src/common/stereo_downmixer.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "src/common/audio_ring_buffer.h"
#include "src/common/vek_fft.h"
#include "src/common/vek_log.h"
#include "src/common/vek_math.h"

namespace {

constexpr int kHop = 64;
constexpr int kFrameSize = 128;
constexpr int kBins = kFrameSize / 2 + 1;
constexpr size_t kQueueCapacity = 48000;
// Frames the difference mix is held after 1, 2 and 3 opposite-phase frames
// in a row.
constexpr int32_t kHoldFrames[3] = {1, 10, 100};
constexpr int32_t kMaxOpposition = 3;
// Counts changes in both directions, so difference, sum, difference, sum is enough: the fourth
// change moves to the frequency mix within the same call.
constexpr int32_t kSwitchesBeforeFrequencyMix = 4;
constexpr double kOppositeCorrelation = -0.75;

}  // namespace

// The fields up to |switch_count| drive the mode choice. The frames, |accumulator| and queues
// carry audio between calls in the frequency mix, while the planes and spectra are refilled before
// each use.
struct StereoDownmixer {
  int32_t frame_counter;
  int32_t opposition_count;
  int32_t hold;
  int32_t mode;
  int32_t switch_count;
  float left_frame[kFrameSize];
  float right_frame[kFrameSize];
  float left_re[kBins], left_im[kBins];
  float right_re[kBins], right_im[kBins];
  float mixed_re[kBins], mixed_im[kBins];
  float synthesis[kFrameSize];
  float accumulator[kFrameSize];
  int16_t left_plane[kStereoDownmixerMaxFrames];
  int16_t right_plane[kStereoDownmixerMaxFrames];
  VekRingBuffer* left_queue;
  VekRingBuffer* right_queue;
  VekRingBuffer* output_queue;
  VekFft* fft;
};

namespace {

void Analyse(StereoDownmixer* mixer, int n) {
  const int16_t* left = mixer->left_plane;
  const int16_t* right = mixer->right_plane;
  double mid_power = 0.0, side_power = 0.0, left_sum = 0.0, right_sum = 0.0;
  for (int i = 0; i < n; ++i) {
    const int mid = (left[i] + right[i]) / 2;
    const int side = (left[i] - right[i]) / 2;
    mid_power += static_cast<double>(mid) * mid;
    side_power += static_cast<double>(side) * side;
    left_sum += left[i];
    right_sum += right[i];
  }
  // The small constant keeps log10 finite for silence, which reads as -100 dB.
  const double mid_db = 10.0 * log10(mid_power / n + 1e-10);
  // Adding 6 dB tips the test toward the side signal: it counts as dominant unless mid is more
  // than 6 dB stronger, and also when both are silent.
  const double side_db = 10.0 * log10(side_power / n + 1e-10) + 6.0;
  const double left_mean = left_sum / n;
  const double right_mean = right_sum / n;
  double cross = 0.0, left_var = 0.0, right_var = 0.0;
  for (int i = 0; i < n; ++i) {
    const double l = left[i] - left_mean;
    const double r = right[i] - right_mean;
    cross += l * r;
    left_var += l * l;
    right_var += r * r;
  }
  // The 1e-4 avoids dividing by zero, so silence or a constant level gives a correlation of 0 and
  // not an opposite-phase result.
  const double correlation = cross / sqrt(right_var * left_var + 1e-4);

  const bool side_dominates = mid_db <= side_db;
  int32_t wanted;
  if (correlation < kOppositeCorrelation && side_dominates) {
    if (mixer->opposition_count < kMaxOpposition)
      ++mixer->opposition_count;
    // The count was just raised or already at its limit, so it is 1 to 3 and the index 0 to 2.
    mixer->hold = kHoldFrames[mixer->opposition_count - 1];
    wanted = kStereoDownmixDifference;
  } else if (mixer->hold > 0) {
    // The hold is lowered before it is tested: a hold of 10 keeps the difference for at most 9
    // further frames, and a hold of 1 for none. The opposition count survives this branch, so
    // another opposite frame soon after steps up to a longer hold.
    --mixer->hold;
    wanted = side_dominates && mixer->hold >= 1 ? kStereoDownmixDifference
                                                : kStereoDownmixSum;
  } else {
    // Reached only once the hold has run out; the next opposite frame then starts from the
    // shortest hold again.
    mixer->opposition_count = 0;
    mixer->hold = 0;
    wanted = kStereoDownmixSum;
  }

  if (wanted != mixer->mode) {
    VEK_LOG(kVekLogDiagnostic, "StereoDownmixer: pts %d ms, switch mix mode %d -> %d",
            mixer->frame_counter * 20, mixer->mode, wanted);
    mixer->mode = wanted;
    ++mixer->switch_count;
  }
  if (mixer->switch_count >= kSwitchesBeforeFrequencyMix) {
    VEK_LOG(kVekLogDiagnostic,
            "StereoDownmixer: pts %d ms, phase change too much, switch mix "
            "mode %d -> %d",
            mixer->frame_counter * 20, mixer->mode,
            static_cast<int>(kStereoDownmixFrequencyDomain));
    mixer->mode = kStereoDownmixFrequencyDomain;
  }
}

// Keeps the newer half as the older one and appends 64 samples, so successive 128-sample frames
// overlap by half.
void SlideIn(float* frame, const int16_t* samples) {
  memmove(frame, frame + kHop, kHop * sizeof(float));
  for (int i = 0; i < kHop; ++i)
    frame[kHop + i] = samples[i];
}

void MixInFrequencyDomain(StereoDownmixer* mixer, int n, int16_t* out) {
  VekRingBuffer_WriteAudioData(mixer->left_queue, mixer->left_plane, n);
  VekRingBuffer_WriteAudioData(mixer->right_queue, mixer->right_plane, n);
  int16_t left[kHop], right[kHop], mixed[kHop];
  // Fewer than 64 samples per side stay queued for the next call. Both queues get equal writes and
  // reads, so testing the left one covers the right.
  while (VekRingBuffer_AvailableToRead(mixer->left_queue) >= kHop) {
    VekRingBuffer_ReadAudioData(mixer->left_queue, left, kHop);
    VekRingBuffer_ReadAudioData(mixer->right_queue, right, kHop);
    SlideIn(mixer->left_frame, left);
    SlideIn(mixer->right_frame, right);
    VekFft_ForwardSplit(mixer->fft, mixer->left_frame, mixer->left_re,
                        mixer->left_im, kFrameSize);
    VekFft_ForwardSplit(mixer->fft, mixer->right_frame, mixer->right_re,
                        mixer->right_im, kFrameSize);
    // (R + jL) / 2: the left channel a quarter turn ahead of the right.
    for (int k = 0; k < kBins; ++k) {
      // With equal or opposite channels the result has magnitude sqrt(2) / 2, about 0.71 of one
      // channel, so neither case cancels.
      mixer->mixed_re[k] = (mixer->right_re[k] - mixer->left_im[k]) * 0.5f;
      mixer->mixed_im[k] = (mixer->right_im[k] + mixer->left_re[k]) * 0.5f;
    }
    VekFft_InverseSplit(mixer->fft, mixer->mixed_re, mixer->mixed_im,
                        mixer->synthesis, kFrameSize);
    for (int i = 0; i < kFrameSize; ++i)
      mixer->accumulator[i] += mixer->synthesis[i];
    // The first 64 samples are complete, since the next frame begins 64 later. They belong to the
    // older half of the current frame, so output trails input by one hop.
    VekMath_FloatToInt16(mixed, mixer->accumulator, kHop, 1.0f);
    memmove(mixer->accumulator, mixer->accumulator + kHop,
            kHop * sizeof(float));
    // The next frame adds into this half, so it must start at zero.
    memset(mixer->accumulator + kHop, 0, kHop * sizeof(float));
    VekRingBuffer_WriteAudioData(mixer->output_queue, mixed, kHop);
  }
  const size_t ready = VekRingBuffer_AvailableToRead(mixer->output_queue);
  // A call size that is not a multiple of 64 can leave too little output. With 160 samples the
  // first call completes two hops, 128, and steps back 32; the next completes three, 192, and 32
  // stay in hand from then on.
  if (ready < static_cast<size_t>(n)) {
    VekRingBuffer_MoveReadPointer(mixer->output_queue,
                                  -static_cast<ptrdiff_t>(n - ready));
  }
  VekRingBuffer_ReadAudioData(mixer->output_queue, out, n);
}

}  // namespace

StereoDownmixer* StereoDownmixer_Create() {
  StereoDownmixer* mixer =
      static_cast<StereoDownmixer*>(calloc(1, sizeof(StereoDownmixer)));
  if (!mixer)
    return nullptr;
  mixer->left_queue = VekRingBuffer_Create(kQueueCapacity, sizeof(int16_t));
  mixer->right_queue = VekRingBuffer_Create(kQueueCapacity, sizeof(int16_t));
  mixer->output_queue = VekRingBuffer_Create(kQueueCapacity, sizeof(int16_t));
  mixer->fft = VekFft_Create(kFrameSize, kHop, 1);
  if (!mixer->left_queue || !mixer->right_queue || !mixer->output_queue ||
      !mixer->fft) {
    StereoDownmixer_Free(mixer);
    return nullptr;
  }
  return mixer;
}

void StereoDownmixer_Free(StereoDownmixer* mixer) {
  if (!mixer)
    return;
  VekRingBuffer_Free(mixer->left_queue);
  VekRingBuffer_Free(mixer->right_queue);
  VekRingBuffer_Free(mixer->output_queue);
  VekFft_Free(mixer->fft);
  free(mixer);
}

void StereoDownmixer_Reset(StereoDownmixer* mixer) {
  if (!mixer)
    return;
  // Brings back the sum mode and the shortest hold, and is the one way out of the frequency mix.
  // Planes and spectra need no clearing because they are written before they are read.
  mixer->frame_counter = 0;
  mixer->opposition_count = 0;
  mixer->hold = 0;
  mixer->mode = kStereoDownmixSum;
  mixer->switch_count = 0;
  memset(mixer->left_frame, 0, sizeof(mixer->left_frame));
  memset(mixer->right_frame, 0, sizeof(mixer->right_frame));
  memset(mixer->synthesis, 0, sizeof(mixer->synthesis));
  memset(mixer->accumulator, 0, sizeof(mixer->accumulator));
  VekRingBuffer_Clear(mixer->left_queue);
  VekRingBuffer_Clear(mixer->right_queue);
  VekRingBuffer_Clear(mixer->output_queue);
}

int StereoDownmixer_Process(StereoDownmixer* mixer, const int16_t* in,
                            int in_channels, int frames, int out_channels,
                            int16_t* out) {
  // The frame limit protects the fixed-size planes inside the struct.
  if (!mixer || !in || !out || in_channels != 2 || out_channels != 1 ||
      frames <= 0 || frames > kStereoDownmixerMaxFrames) {
    return 0;
  }
  ++mixer->frame_counter;
  for (int i = 0; i < frames; ++i) {
    mixer->left_plane[i] = in[2 * i];
    mixer->right_plane[i] = in[2 * i + 1];
  }
  // Analysis may change the mode, so the test below must come after it; the switch then applies to
  // the very frame that caused it.
  if (mixer->mode != kStereoDownmixFrequencyDomain)
    Analyse(mixer, frames);

  if (mixer->mode == kStereoDownmixFrequencyDomain) {
    MixInFrequencyDomain(mixer, frames, out);
  } else {
    const int sign = mixer->mode == kStereoDownmixSum ? 1 : -1;
    for (int i = 0; i < frames; ++i) {
      // The arithmetic is done in int and halving brings it back into range: (32767 + 32768) / 2 =
      // 32767 and (-32768 - 32768) / 2 = -32768.
      out[i] = static_cast<int16_t>(
          (mixer->left_plane[i] + sign * mixer->right_plane[i]) / 2);
    }
  }
  return frames;
}

StereoDownmixMode StereoDownmixer_Mode(const StereoDownmixer* mixer) {
  return mixer ? static_cast<StereoDownmixMode>(mixer->mode)
               : kStereoDownmixSum;
}
