// Drives the F0 denoise with arbitrary PCM, tokens and durations. Whatever
// happens, the output keeps the input's length and every sample outside the
// mask is bit for bit the input's.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "base/logging.h"
#include "sdk/voxcore/tts/offline/internal/audio_postprocess/f0_denoise_post_processor.h"

namespace {

void Require(bool condition) {
  if (!condition)
    abort();
}

constexpr int32_t kPad = 0;
const std::vector<int32_t> kTargets = {1, 2, 3, 4, 5, 6};
// Keeps one run fast: 0.25 s at 16 kHz.
constexpr size_t kMaxSamples = 4000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    base::SetMinLogLevel(base::LOG_FATAL);
    return true;
  }();
  (void)quiet;
  using namespace voxcore::offline;
  if (size < 4)
    return 0;
  // Header: rate choice, hop, token count.
  const int32_t rate = data[0] & 1 ? 22050 : 16000;
  const int32_t hop = 1 + data[1] % 64;
  const size_t tokens = 1 + data[2] % 32;
  size_t at = 4;
  std::vector<int32_t> ids, durations;
  for (size_t i = 0; i < tokens && at + 2 <= size; i++, at += 2) {
    ids.push_back(data[at] % 8);
    durations.push_back(1 + data[at + 1] % 16);
  }
  uint64_t frames = 0;
  for (int32_t d : durations)
    frames += static_cast<uint64_t>(d);
  const size_t n = static_cast<size_t>(frames) * hop;
  if (n > kMaxSamples)
    return 0;
  // Samples from the rest, as int16, repeated to fill; NaN now and then.
  std::vector<float> pcm(n, 0.0f);
  const size_t usable = (size - at) & ~size_t{1};
  for (size_t i = 0; i < n && usable > 0; i++) {
    int16_t v;
    memcpy(&v, data + at + (2 * i) % usable, sizeof(v));
    pcm[i] = v == INT16_MIN && (data[3] & 1) ? __builtin_nanf("") : v / 32768.0f;
  }
  std::vector<uint8_t> mask;
  if (!BuildF0DenoiseMask(ids, durations, kTargets, n, hop, kPad, &mask))
    return 0;
  Require(mask.size() == n);
  F0DenoisePostProcessor post;
  std::vector<float> out;
  post.Process(pcm, rate, mask, &out);
  Require(out.size() == pcm.size());
  for (size_t i = 0; i < n; i++)
    if (mask[i] == 0)
      Require(memcmp(&out[i], &pcm[i], sizeof(float)) == 0);
  return 0;
}
