/*
 * Shortens PAD tokens longer than a threshold to a target length by dropping their middle and
 * crossfading the two kept ends. A first pass turns durations into sample offsets, a second
 * collects the cuts without touching anything, and a third builds the new PCM from those cuts in
 * rising order. PCM and durations are changed only after all checks have passed, so they stay
 * aligned with each other on success and unchanged on failure.
 */
#include "sdk/voxcore/tts/offline/internal/audio_postprocess/pause_trim_processor.h"

#include <algorithm>

#include "sdk/voxcore/tts/offline/internal/offline_tts_log.h"

namespace voxcore {
namespace offline {

namespace {

// The longest crossfade across a trimmed pause, in samples.
constexpr uint64_t kMaxCrossfade = 32;

// One planned cut, in input sample positions: [head_end, tail_start) is dropped, apart from the
// few samples that fade into the tail.
struct Trim {
  size_t token;
  uint64_t head_end;
  uint64_t tail_start;
  uint64_t token_end;
};

}  // namespace

bool IsPunctuationToken(int32_t id,
                        const std::vector<int32_t>& punctuation_ids) {
  return std::find(punctuation_ids.begin(), punctuation_ids.end(), id) !=
         punctuation_ids.end();
}

int32_t PauseTrimProcessor(const std::vector<int32_t>& token_ids,
                           std::vector<int32_t>* durations,
                           int32_t pad_id,
                           const std::vector<int32_t>& punctuation_ids,
                           int32_t hop,
                           int32_t threshold,
                           int32_t target,
                           std::vector<float>* pcm,
                           PauseTrimStatistics* statistics) {
  // Cleared before the checks, so a failed call or one that trims nothing leaves no counts from an
  // earlier call.
  if (statistics != nullptr)
    *statistics = PauseTrimStatistics();
  if (target < 1 || threshold < 1 || target > threshold || hop < 1 ||
      pad_id < 0 || durations == nullptr || pcm == nullptr ||
      durations->size() != token_ids.size()) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "long PAD trim input is invalid");
    return -1;
  }
  const std::vector<int32_t>& d = *durations;
  const size_t count = d.size();
  const uint64_t step = static_cast<uint64_t>(hop);
  std::vector<uint64_t> offsets(count + 1, 0);
  for (size_t i = 0; i < count; i++) {
    uint64_t span = 0;
    if (d[i] <= 0 ||
        __builtin_mul_overflow(step, static_cast<uint64_t>(d[i]), &span) ||
        __builtin_add_overflow(offsets[i], span, &offsets[i + 1])) {
      OFFLINE_TTS_LOG(kOfflineTtsError, "long PAD trim duration is invalid");
      return -1;
    }
  }
  if (offsets[count] != pcm->size()) {
    OFFLINE_TTS_LOG(kOfflineTtsError,
                    "long PAD trim duration does not align with PCM");
    return -1;
  }

  std::vector<Trim> trims;
  int64_t removed = 0;
  // Skips two tokens at each end. Writing j + 2 < count avoids the wrap of count - 2 on short
  // inputs, and both neighbours of j exist.
  for (size_t j = 2; j + 2 < count; j++) {
    if (token_ids[j] != pad_id || d[j] <= threshold ||
        IsPunctuationToken(token_ids[j - 1], punctuation_ids) ||
        IsPunctuationToken(token_ids[j + 1], punctuation_ids))
      continue;
    // An odd target gives the extra frame to the head: 5 splits into 3 and 2, 1 into 1 and 0.
    const uint64_t g = static_cast<uint64_t>((target + 1) / 2);
    const uint64_t head_end = offsets[j] + step * g;
    const uint64_t tail_start =
        offsets[j + 1] - step * (static_cast<uint64_t>(target) - g);
    if (head_end >= tail_start) {
      OFFLINE_TTS_LOG(kOfflineTtsError, "long PAD trim range is invalid");
      return -1;
    }
    trims.push_back({j, head_end, tail_start, offsets[j + 1]});
    removed += d[j] - target;
  }
  if (trims.empty())
    return 0;

  const std::vector<float>& in = *pcm;
  std::vector<float> out;
  out.reserve(in.size());
  uint64_t read = 0;
  for (const Trim& t : trims) {
    out.insert(out.end(), in.begin() + read, in.begin() + t.head_end);
    // The fade overlaps the tail's first n samples instead of adding to them, so the output loses
    // exactly tail_start - head_end samples.
    const uint64_t n = std::min({t.token_end - t.tail_start,
                                 t.tail_start - t.head_end, kMaxCrossfade});
    for (uint64_t k = 0; k < n; k++) {
      const float w = n < 2 ? 0.0f
                            : static_cast<float>(k) / static_cast<float>(n - 1);
      out.push_back(in[t.head_end + k] * (1.0f - w) + in[t.tail_start + k] * w);
    }
    read = t.tail_start + n;
  }
  out.insert(out.end(), in.begin() + read, in.end());
  pcm->swap(out);
  // d refers to this same vector, so the new lengths are written only once nothing reads the old
  // ones.
  for (const Trim& t : trims)
    (*durations)[t.token] = target;
  if (statistics != nullptr) {
    statistics->trimmed_pauses = trims.size();
    statistics->removed_frames = removed;
  }
  return 0;
}

}  // namespace offline
}  // namespace voxcore
