// StereoDownmixer: stereo to mono without losing signals that are in
// opposite phase on the two channels. Frame by frame it measures the
// channels' correlation and switches between the sum (L + R) / 2 and the
// difference (L - R) / 2; when the phase relation keeps changing (four
// switches) it moves for good, until reset, to a frequency-domain mix that
// turns the left channel by 90 degrees before adding it to the right.
//
//   StereoDownmixer* mixer = StereoDownmixer_Create();
//   StereoDownmixer_Process(mixer, stereo, 2, 960, 1, mono);  // 960
//   StereoDownmixer_Free(mixer);
//
// Audio is interleaved 16-bit stereo in, mono out, at most 1920 frames per
// call (20 ms at 96 kHz). Each switch is logged (level -1) with its time
// stamp, the call count x 20 ms. The frequency-domain mix works in 64-sample
// hops through queues, so its first output after the switch repeats queued
// (at first zero) samples rather than stopping.
//
// Threads: one mixer per stage, used on its thread. Calls allocate nothing.
#ifndef SRC_COMMON_STEREO_DOWNMIXER_H_
#define SRC_COMMON_STEREO_DOWNMIXER_H_

#include <stdint.h>

// The largest frame count per call.
constexpr int kStereoDownmixerMaxFrames = 1920;

enum StereoDownmixMode : int32_t {
  kStereoDownmixSum = 0,
  kStereoDownmixDifference = 1,
  kStereoDownmixFrequencyDomain = 2,
};

struct StereoDownmixer;

// Null when an allocation fails; nothing is left allocated.
StereoDownmixer* StereoDownmixer_Create();
void StereoDownmixer_Free(StereoDownmixer* mixer);
// Back to the sum mode with counters, buffers and queues zeroed.
void StereoDownmixer_Reset(StereoDownmixer* mixer);
// Mixes |frames| interleaved stereo frames of |in| into |frames| mono
// samples of |out| and returns |frames|. Returns 0 without writing unless
// |in_channels| is 2, |out_channels| 1 and |frames| in [1, 1920].
int StereoDownmixer_Process(StereoDownmixer* mixer, const int16_t* in,
                            int in_channels, int frames, int out_channels,
                            int16_t* out);
// The current mode, for callers that report it.
StereoDownmixMode StereoDownmixer_Mode(const StereoDownmixer* mixer);

#endif  // SRC_COMMON_STEREO_DOWNMIXER_H_
