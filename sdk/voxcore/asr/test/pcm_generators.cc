/*
 * Generates the test signals and decodes the numbered one on arrival. MakeNumberedSignal spreads
 * each pair index over two samples and NumberedTally::Add inverts that arithmetic, so the two must
 * change together. The tally carries its counts and last pair across calls, so each chunk must
 * start on a pair boundary.
 */
#include "sdk/voxcore/asr/test/pcm_generators.h"

#include <math.h>
#include <string.h>

namespace nuvela {
namespace test {

std::vector<int16_t> MakeSine(int32_t rate,
                              int32_t channels,
                              int32_t ms,
                              double frequency,
                              int16_t amplitude) {
  // The 64-bit product keeps long signals from overflowing, and the division drops a partial
  // frame: 44100 Hz for 1 ms gives 44 frames.
  size_t frames = static_cast<size_t>(int64_t{rate} * ms / 1000);
  std::vector<int16_t> pcm(frames * channels);
  for (size_t i = 0; i < frames; ++i) {
    auto v =
        static_cast<int16_t>(amplitude * sin(2.0 * M_PI * frequency *
                                             static_cast<double>(i) / rate));
    for (int32_t c = 0; c < channels; ++c)
      pcm[i * channels + c] = v;
  }
  return pcm;
}

std::vector<int16_t> MakeNumberedSignal(int64_t first, size_t count) {
  std::vector<int16_t> pcm(count);
  for (size_t k = 0; k < count; ++k) {
    int64_t i = first + static_cast<int64_t>(k);
    int64_t pair = i / 2;
    pcm[k] =
        static_cast<int16_t>(i % 2 == 0 ? (pair >> 15) + 1 : (pair & 0x7fff));
  }
  return pcm;
}

NumberedTally::NumberedTally(int64_t total)
    : total_(total), seen_(static_cast<size_t>((total + 1) / 2), 0) {}

void NumberedTally::Add(const std::string& bytes) {
  size_t samples = bytes.size() / 2;
  for (size_t k = 0; k + 1 < samples; k += 2) {
    int16_t s[2];
    memcpy(s, bytes.data() + 2 * k, 4);
    if (s[0] == 0 && s[1] == 0) {
      silence_ += 2;
      continue;
    }
    // Samples 2 and 7232 give 1 * 32768 + 7232 = pair 40000; the range check below must precede
    // indexing seen_.
    int64_t pair = (int64_t{s[0]} - 1) * 32768 + s[1];
    if (s[0] < 1 || s[1] < 0 || pair >= static_cast<int64_t>(seen_.size())) {
      undecodable_ += 2;
      continue;
    }
    received_ += 2;
    if (pair <= last_pair_)
      in_order_ = false;
    last_pair_ = pair;
    if (seen_[pair]++) {
      duplicated_ += 2;
    } else {
      unique_ += 2;
    }
  }
}

}  // namespace test
}  // namespace nuvela
