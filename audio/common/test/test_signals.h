// Generated test signals: interleaved 16-bit PCM frames of sines,
// anti-phase stereo, multichannel mixes and impulses.
//
//   nuvela::AudioFrame f = nuvela::test::SineFrame(48000, 2, 20, 1000, 16384);
//   // 3840 bytes: a 1 kHz sine peaking at 16384 in both channels
#ifndef AUDIO_COMMON_TEST_TEST_SIGNALS_H_
#define AUDIO_COMMON_TEST_TEST_SIGNALS_H_

#include <stdint.h>

#include <vector>

#include "audio/common/audio_frame.h"

namespace nuvela {
namespace test {

// |ms| of a sine in every channel. |first_sample| continues a longer
// signal; |invert_right| negates every odd channel (anti-phase stereo).
std::vector<int16_t> Sine(int32_t rate,
                          int32_t channels,
                          int32_t ms,
                          double frequency,
                          double amplitude,
                          int64_t first_sample = 0,
                          bool invert_right = false);

// The same as a PCM frame of that format.
AudioFrame SineFrame(int32_t rate,
                     int32_t channels,
                     int32_t ms,
                     double frequency,
                     double amplitude,
                     int64_t first_sample = 0,
                     bool invert_right = false);

// A PCM frame holding |samples|.
AudioFrame PcmFrame(int32_t rate,
                    int32_t channels,
                    const std::vector<int16_t>& samples);

// The samples of a frame.
std::vector<int16_t> Samples(const AudioFrame& frame);

// The largest magnitude among the samples.
int32_t Peak(const std::vector<int16_t>& samples);

}  // namespace test
}  // namespace nuvela

#endif  // AUDIO_COMMON_TEST_TEST_SIGNALS_H_
