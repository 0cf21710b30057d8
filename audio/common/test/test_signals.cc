/*
 * Builds repeatable sine signals and moves 16-bit samples in and out of AudioFrame. Sine computes
 * the interleaved values, SineFrame passes them on to PcmFrame, and Samples and Peak turn a frame
 * back into values that a test can compare.
 */
#include "audio/common/test/test_signals.h"

#include <math.h>
#include <stdlib.h>

namespace nuvela {
namespace test {

std::vector<int16_t> Sine(int32_t rate,
                          int32_t channels,
                          int32_t ms,
                          double frequency,
                          double amplitude,
                          int64_t first_sample,
                          bool invert_right) {
  // The 64-bit product cannot overflow, and the division drops a partial frame: 44100 Hz for 1 ms
  // gives 44 frames, not 44.1.
  const int64_t frames = int64_t{rate} * ms / 1000;
  std::vector<int16_t> samples(frames * channels);
  for (int64_t i = 0; i < frames; ++i) {
    // The phase depends on the absolute sample number, so blocks made with first_sample 0, 960,
    // 1920 join without a click.
    double v = amplitude *
               sin(2 * M_PI * frequency * (first_sample + i) / rate);
    for (int32_t c = 0; c < channels; ++c) {
      double s = invert_right && c % 2 == 1 ? -v : v;
      samples[i * channels + c] = static_cast<int16_t>(lround(s));
    }
  }
  return samples;
}

AudioFrame SineFrame(int32_t rate,
                     int32_t channels,
                     int32_t ms,
                     double frequency,
                     double amplitude,
                     int64_t first_sample,
                     bool invert_right) {
  return PcmFrame(rate, channels,
                  Sine(rate, channels, ms, frequency, amplitude, first_sample,
                       invert_right));
}

AudioFrame PcmFrame(int32_t rate,
                    int32_t channels,
                    const std::vector<int16_t>& samples) {
  AudioFrame frame(0, rate, channels);
  // SetData takes bytes, two per sample.
  frame.SetData(samples.data(), samples.size() * 2);
  return frame;
}

std::vector<int16_t> Samples(const AudioFrame& frame) {
  if (!frame.data())
    return {};
  return std::vector<int16_t>(frame.data(), frame.data() + frame.size() / 2);
}

int32_t Peak(const std::vector<int16_t>& samples) {
  int32_t peak = 0;
  // abs works on int, so -32768 yields 32768, which int16_t could not hold.
  for (int16_t s : samples)
    peak = abs(s) > peak ? abs(s) : peak;
  return peak;
}

}  // namespace test
}  // namespace nuvela
