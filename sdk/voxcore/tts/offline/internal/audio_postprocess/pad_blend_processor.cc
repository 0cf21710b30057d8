/*
 * Cuts the listed tokens out of a PCM buffer and closes each gap by averaging the end of the token
 * before with the start of the token after. An optional byte mask is cut the same way. The
 * durations are first turned into sample offsets, and one walk over the indexes validates them and
 * computes the output length. A second walk copies, mixes and skips into new buffers, which are
 * swapped in last, so a failure leaves the caller's data alone.
 */
#include "sdk/voxcore/tts/offline/internal/audio_postprocess/pad_blend_processor.h"

#include <algorithm>

#include "sdk/voxcore/tts/offline/internal/offline_tts_log.h"

namespace voxcore {
namespace offline {

int32_t PadBlendProcessor(const std::vector<int32_t>& durations,
                          int32_t hop,
                          const std::vector<size_t>& blend_indices,
                          std::vector<float>* pcm,
                          std::vector<uint8_t>* mask) {
  if (hop <= 0 || pcm == nullptr) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "PAD blend input is invalid");
    return -1;
  }
  if (mask != nullptr && mask->size() != pcm->size()) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "PAD blend PCM and mask sizes differ");
    return -1;
  }
  // Returns before the durations are looked at, so an empty list succeeds even when they do not
  // match the PCM.
  if (blend_indices.empty())
    return 0;
  const size_t count = durations.size();
  const uint64_t step = static_cast<uint64_t>(hop);
  std::vector<uint64_t> offsets(count + 1, 0);
  for (size_t i = 0; i < count; i++) {
    uint64_t span = 0;
    if (durations[i] <= 0 ||
        __builtin_mul_overflow(step, static_cast<uint64_t>(durations[i]), &span) ||
        __builtin_add_overflow(offsets[i], span, &offsets[i + 1])) {
      OFFLINE_TTS_LOG(kOfflineTtsError, "PAD blend token duration is invalid");
      return -1;
    }
  }
  if (offsets[count] != pcm->size()) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "PAD blend duration does not align with PCM");
    return -1;
  }
  uint64_t expected = pcm->size();
  for (size_t i = 0; i < blend_indices.size(); i++) {
    const size_t t = blend_indices[i];
    // Testing count < 2 first keeps count - 2 from wrapping. The distance of 3 gives each blend
    // its own neighbours: 3 and 6 use tokens 2, 4 and 5, 7, while 3 and 5 would both use token 4.
    if (t < 1 || count < 2 || t > count - 2 ||
        (i > 0 && t < blend_indices[i - 1] + 3)) {
      OFFLINE_TTS_LOG(kOfflineTtsError, "PAD blend boundary is invalid");
      return -1;
    }
    // Frames lost: the token itself, plus the shorter neighbour's length because two stretches of
    // n samples become one.
    const uint64_t r = static_cast<uint64_t>(durations[t]) +
                       static_cast<uint64_t>(
                           std::min(durations[t - 1], durations[t + 1]));
    if (r > expected / step) {
      OFFLINE_TTS_LOG(kOfflineTtsError, "PAD blend output length underflows");
      return -1;
    }
    expected -= step * r;
  }

  const std::vector<float>& in = *pcm;
  std::vector<float> out;
  std::vector<uint8_t> out_mask;
  out.reserve(expected);
  if (mask != nullptr)
    out_mask.reserve(expected);
  uint64_t read = 0;
  for (size_t t : blend_indices) {
    const uint64_t n =
        step * static_cast<uint64_t>(std::min(durations[t - 1], durations[t + 1]));
    // n fits in both neighbours, so a stays inside token t - 1 and b + n inside token t + 1.
    const uint64_t a = offsets[t] - n;
    const uint64_t b = offsets[t + 1];
    out.insert(out.end(), in.begin() + read, in.begin() + a);
    if (mask != nullptr)
      out_mask.insert(out_mask.end(), mask->begin() + read, mask->begin() + a);
    for (uint64_t k = 0; k < n; k++) {
      out.push_back((in[a + k] + in[b + k]) * 0.5f);
      if (mask != nullptr)
        out_mask.push_back(static_cast<uint8_t>((*mask)[a + k] | (*mask)[b + k]));
    }
    read = b + n;
  }
  out.insert(out.end(), in.begin() + read, in.end());
  if (mask != nullptr)
    out_mask.insert(out_mask.end(), mask->begin() + read, mask->end());
  if (out.size() != expected || (mask != nullptr && out_mask.size() != expected)) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "PAD blend output length is inconsistent");
    return -1;
  }
  pcm->swap(out);
  if (mask != nullptr)
    mask->swap(out_mask);
  return 0;
}

}  // namespace offline
}  // namespace voxcore
