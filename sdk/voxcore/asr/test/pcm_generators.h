// PCM test signals for the recognition session: sines at any rate and
// channel count, and a numbered 16 kHz mono signal whose samples tell their
// own position, so that what a server received can be matched sample by
// sample against what was fed (losses, duplicates, order).
//
//   std::vector<int16_t> pcm = MakeSine(44100, 2, 1000);   // 1 s stereo
//   std::vector<int16_t> numbered = MakeNumberedSignal(0, 16000);
//   NumberedTally tally(16000);
//   tally.Add(received_bytes);       // little-endian 16-bit samples
//   tally.unique(); tally.duplicated(); tally.missing();
//
// The numbered signal carries sample i's pair index p = i / 2 in two
// samples: first (p >> 15) + 1, then p & 0x7fff; the first of a pair is
// never 0, so silence is told apart. Pairs stay aligned as long as samples
// are moved in even counts, as the session does.
//
// Threading: plain values; no shared state.
#ifndef SDK_VOXCORE_ASR_TEST_PCM_GENERATORS_H_
#define SDK_VOXCORE_ASR_TEST_PCM_GENERATORS_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace nuvela {
namespace test {

// |ms| of a |frequency| Hz sine, interleaved over |channels|.
std::vector<int16_t> MakeSine(int32_t rate,
                              int32_t channels,
                              int32_t ms,
                              double frequency = 440.0,
                              int16_t amplitude = 8000);

// Samples [first, first + count) of the numbered signal; |first| even.
std::vector<int16_t> MakeNumberedSignal(int64_t first, size_t count);

// Counts which samples of a numbered signal of |total| samples arrived.
class NumberedTally {
 public:
  explicit NumberedTally(int64_t total);
  // Adds received little-endian bytes (an even number of samples).
  void Add(const std::string& bytes);

  int64_t received() const { return received_; }  // numbered samples
  int64_t silence() const { return silence_; }    // zero pairs
  int64_t unique() const { return unique_; }
  int64_t duplicated() const { return duplicated_; }
  int64_t undecodable() const { return undecodable_; }
  int64_t missing() const { return total_ - unique_; }
  // Whether the numbered samples arrived in increasing order.
  bool in_order() const { return in_order_; }

 private:
  int64_t total_;
  std::vector<uint8_t> seen_;  // per pair
  int64_t received_ = 0;
  int64_t silence_ = 0;
  int64_t unique_ = 0;
  int64_t duplicated_ = 0;
  int64_t undecodable_ = 0;
  int64_t last_pair_ = -1;
  bool in_order_ = true;
};

}  // namespace test
}  // namespace nuvela

#endif  // SDK_VOXCORE_ASR_TEST_PCM_GENERATORS_H_
