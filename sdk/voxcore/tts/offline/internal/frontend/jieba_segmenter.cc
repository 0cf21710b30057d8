/*
 * Splits decoded text into words, with or without part-of-speech tags. Each stretch of Han
 * characters first goes through a dictionary route that picks the most probable chain of lexicon
 * words; neighbouring characters the route leaves single are then joined or kept apart by a hidden
 * Markov model, or by the tagging model when tags are wanted. Other characters become spans of
 * their own. Spans are half-open ranges of code point indices into the caller's array and come out
 * in text order. Initialize must succeed first, and the resources it borrows are read by every
 * later cut.
 */
#include "sdk/voxcore/tts/offline/internal/frontend/jieba_segmenter.h"

#include <stdint.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "sdk/voxcore/tts/offline/internal/frontend/chinese_resource_pack.h"
#include "sdk/voxcore/tts/offline/internal/offline_tts_log.h"

namespace voxcore {
namespace offline {

namespace {

constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();
// The log probability of an emission the tables do not list.
constexpr double kMissingEmission = -3.14e100;

// The values index the HMM tables and are compared with PosState::position, so their order has to
// match the resource data.
enum HmmState { kBegin = 0, kEnd = 1, kMiddle = 2, kSingle = 3 };

// Covers U+4E00 to U+9FD5 only. Ideographs in the extension blocks count as other characters and
// are not looked up in the lexicon.
bool IsJiebaHan(uint32_t cp) {
  return cp >= 0x4E00 && cp <= 0x9FD5;
}

// Finds the first entry not below cp by bisection, which needs the state's emissions sorted by
// ascending code point.
double PosEmission(const PosState& state, uint32_t cp) {
  const auto& e = state.emissions;
  size_t lo = 0, hi = e.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (e[mid].code_point < cp)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo < e.size() && e[lo].code_point == cp ? e[lo].log_prob
                                                 : kMissingEmission;
}

// Emits words from a state path: S alone, B..E together; what follows the
// last complete word is one more word. |emit| gets (first, end, index of the
// state that tags the word).
template <typename Emit>
void EmitByPositions(const std::vector<uint8_t>& positions, Emit emit) {
  // The path B M E S gives (0, 3, 2) and (3, 4, 3): a complete word is tagged by its last state. A
  // path that stops after B M gives (0, 2, 0), tagged by its first.
  size_t start = 0;
  size_t n = positions.size();
  for (size_t i = 0; i < n; ++i) {
    uint8_t p = positions[i];
    if (p == kSingle) {
      emit(i, i + 1, i);
      start = i + 1;
    } else if (p == kEnd) {
      emit(start, i + 1, i);
      start = i + 1;
    } else if (p == kBegin) {
      start = i;
    }
  }
  if (start < n)
    emit(start, n, start);
}

}  // namespace

// Keeps a plain pointer, so the resources must outlive the segmenter. A total frequency of 0 is
// refused because Route takes its logarithm. After a failed call the earlier pointer stays in
// place.
int JiebaSegmenter::Initialize(const ChineseG2pResources* resources) {
  if (!resources || !resources->IsLoaded() ||
      resources->TotalFrequency() == 0) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "Jieba segmenter resources are invalid");
    return -1;
  }
  resources_ = resources;
  return 0;
}

// Returns, for each position in [a, b), the length in characters of the best word starting there.
// It works from right to left, so the best score of the remainder is known when a word is weighed.
// With a total of 1000, a two-character word of frequency 20 scores log 0.02 and beats two single
// characters of frequency 100, which together reach log 0.01.
std::vector<uint32_t> JiebaSegmenter::Route(
    std::string_view text,
    const std::vector<DecodedCodePoint>& cps,
    size_t a,
    size_t b) const {
  const size_t n = b - a;
  const double log_total =
      std::log(static_cast<double>(resources_->TotalFrequency()));
  // No word is longer than the lexicon's longest, so the step at i reads
  // only the scores of that many positions after it: they are kept in a
  // ring rather than one score per character.
  const size_t ring =
      std::min(std::max<size_t>(resources_->max_word_chars(), 1) + 1, n + 1);
  std::vector<double> score(ring, kMinusInfinity);
  auto score_at = [&](size_t position) -> double& {
    return score[position % ring];
  };
  std::vector<uint32_t> lengths(n, 0);
  // The empty remainder after the last character has probability 1, whose logarithm is 0.
  score_at(n) = 0;
  for (size_t i = n; i-- > 0;) {
    const std::vector<LexiconMatch> words =
        resources_->LexiconWordsFrom(text, cps, a + i, b);
    double best = kMinusInfinity;
    size_t best_length = 1;
    auto consider = [&](size_t length, uint32_t frequency) {
      // A frequency of 0 counts as 1, because log 0 would make every chain through the word
      // impossible.
      double f = std::max<double>(frequency, 1);
      double s = std::log(f) - log_total + score_at(i + length);
      // Candidates come shortest first: ">=" keeps the longer on a tie.
      if (s >= best) {
        best = s;
        best_length = length;
      }
    };
    // Where no lexicon word starts, a single character is taken so that the route can go on.
    if (words.empty())
      consider(1, 0);
    for (const LexiconMatch& w : words)
      consider(w.length, w.frequency);
    score_at(i) = best;
    lengths[i] = static_cast<uint32_t>(best_length);
  }
  return lengths;
}

// Viterbi search over the four word positions: for each character it keeps the best log score of
// ending in each state and the state before it, then walks back from the end. Called only for
// stretches of two or more characters that are not a lexicon word.
void JiebaSegmenter::CutByHmm(const std::vector<DecodedCodePoint>& cps,
                              size_t a,
                              size_t b,
                              std::vector<CodePointSpan>* spans) const {
  // The states that may stand before each state, indexed by the later one: a word begins after an
  // end or a single, and ends after a begin or a middle.
  static const int kPrevious[4][2] = {
      {kEnd, kSingle}, {kBegin, kMiddle}, {kMiddle, kBegin}, {kSingle, kEnd}};
  const size_t n = b - a;
  std::vector<std::array<uint8_t, 4>> back(n);
  auto emission = [&](int s, size_t i) {
    auto v = resources_->HmmEmissionLogProb(s, cps[i].code_point);
    return v ? *v : kMissingEmission;
  };
  std::array<double, 4> score;
  for (int s = 0; s < 4; ++s)
    score[s] = resources_->HmmStartLogProb(s) + emission(s, a);
  for (size_t t = 1; t < n; ++t) {
    std::array<double, 4> next;
    for (int y = 0; y < 4; ++y) {
      double best = kMinusInfinity;
      int best_prev = -1;
      for (int prev : kPrevious[y]) {
        double s = score[prev] + resources_->HmmTransitionLogProb(prev, y);
        // The first predecessor is taken whatever its score, so best_prev is a valid state even if
        // both scores are minus infinity. On a tie the higher state number wins.
        if (best_prev < 0 || s > best || (s == best && prev > best_prev)) {
          best = s;
          best_prev = prev;
        }
      }
      next[y] = best + emission(y, a + t);
      back[t][y] = static_cast<uint8_t>(best_prev);
    }
    score = next;
  }
  std::vector<uint8_t> path(n);
  // The last character has to close a word, so only end and single qualify; a tie goes to single.
  uint8_t state = score[kEnd] > score[kSingle] ? kEnd : kSingle;
  for (size_t t = n; t-- > 0;) {
    path[t] = state;
    if (t > 0)
      state = back[t][state];
  }
  EmitByPositions(path, [&](size_t first, size_t end, size_t) {
    spans->push_back({a + first, a + end});
  });
}

// Follows the route and copies words of two or more characters directly, while single characters
// gather in a buffer from buffer_start. With word lengths 1, 1, 2, 1 the buffer [0, 2) is
// resolved, [2, 4) is added, and [4, 5) is resolved at the end.
int JiebaSegmenter::CutStretch(std::string_view text,
                               const std::vector<DecodedCodePoint>& cps,
                               size_t a,
                               size_t b,
                               std::vector<CodePointSpan>* spans) const {
  const std::vector<uint32_t> route = Route(text, cps, a, b);
  size_t buffer_start = a;
  auto resolve = [&](size_t end) {
    if (end == buffer_start)
      return;
    if (end - buffer_start == 1) {
      spans->push_back({buffer_start, end});
    } else if (resources_->IsLexiconWord(text, cps, buffer_start, end)) {
      for (size_t i = buffer_start; i < end; ++i)
        spans->push_back({i, i + 1});
    } else {
      CutByHmm(cps, buffer_start, end, spans);
    }
  };
  size_t i = a;
  while (i < b) {
    const size_t next = i + route[i - a];
    // A length of 0 would loop forever, and one past b would take in characters outside the
    // stretch.
    if (next <= i || next > b) {
      OFFLINE_TTS_LOG(kOfflineTtsError, "Jieba dictionary route is invalid");
      return -1;
    }
    if (next - i >= 2) {
      // The buffered characters stand before this word, so they have to be written first to keep
      // the spans in order.
      resolve(i);
      spans->push_back({i, next});
      buffer_start = next;
    }
    i = next;
  }
  resolve(b);
  return 0;
}

// A bad range leaves *spans untouched; later failures leave it empty, so no partial result is
// returned.
int JiebaSegmenter::Segment(std::string_view text,
                            const std::vector<DecodedCodePoint>& cps,
                            size_t begin,
                            size_t end,
                            std::vector<CodePointSpan>* spans) const {
  if (!spans || end < begin || end > cps.size()) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "Jieba segmenter input range is invalid");
    return -1;
  }
  spans->clear();
  // Each word holds at least one character.
  spans->reserve(end - begin);
  if (!resources_) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "Jieba segmenter is not initialized");
    return -1;
  }
  size_t i = begin;
  while (i < end) {
    if (!IsJiebaHan(cps[i].code_point)) {
      spans->push_back({i, i + 1});
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < end && IsJiebaHan(cps[j].code_point))
      ++j;
    if (CutStretch(text, cps, i, j, spans) != 0) {
      spans->clear();
      return -1;
    }
    i = j;
  }
  return 0;
}

// Puts the two- and three-character lexicon words inside each longer word ahead of the word
// itself, so spans may overlap. For a word at [0, 4) it tries [0, 2), [1, 3), [2, 4), [0, 3) and
// [1, 4), then adds [0, 4).
int JiebaSegmenter::SegmentForSearch(std::string_view text,
                                     const std::vector<DecodedCodePoint>& cps,
                                     size_t begin,
                                     size_t end,
                                     std::vector<CodePointSpan>* spans) const {
  if (!spans) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "Jieba segmenter input range is invalid");
    return -1;
  }
  // Segmenting into a local vector leaves the caller's spans unchanged if it fails.
  std::vector<CodePointSpan> words;
  if (Segment(text, cps, begin, end, &words) != 0)
    return -1;
  spans->clear();
  for (const CodePointSpan& w : words) {
    size_t len = w.end - w.begin;
    for (size_t k = 2; k <= 3; ++k) {
      // A word of exactly k characters would be found as its own part and listed twice.
      if (len <= k)
        continue;
      for (size_t i = w.begin; i + k <= w.end; ++i) {
        if (resources_->IsLexiconWord(text, cps, i, i + k))
          spans->push_back({i, i + k});
      }
    }
    spans->push_back(w);
  }
  return 0;
}

std::string JiebaSegmenter::TagOf(std::string_view text,
                                  const std::vector<DecodedCodePoint>& cps,
                                  size_t first,
                                  size_t end) const {
  // The lookup's result is not checked, so "x" stands unless a tag is written over it.
  std::string tag = "x";
  resources_->LexiconWordTag(text, cps, first, end, &tag);
  return tag;
}

// Viterbi search like CutByHmm, but each state pairs a word position with a tag, so one path gives
// both the cuts and the tags. Appends to *spans and returns -1 when no path has a finite score.
int JiebaSegmenter::CutByPosModel(const std::vector<DecodedCodePoint>& cps,
                                  size_t a,
                                  size_t b,
                                  std::vector<TaggedSpan>* spans) const {
  const std::vector<PosState>& states = resources_->PosStates();
  const size_t count = states.size();
  const size_t n = b - a;
  std::vector<double> score(count, kMinusInfinity);
  std::vector<double> incoming(count);
  std::vector<int32_t> incoming_from(count);
  // Marks the states that some live state has a transition to; the candidates of each step are
  // drawn from these.
  std::vector<uint8_t> expected(count);
  std::vector<uint16_t> candidates;
  // For every step after the first, the chosen previous state of each state
  // that got a finite score, as (state, previous) pairs, and how many pairs
  // each step holds (steps are found again by walking back from the end).
  std::vector<std::pair<uint16_t, uint16_t>> back;
  std::vector<uint32_t> back_count(n, 0);

  auto allowed = [&](uint32_t cp, std::vector<uint16_t>* out) {
    out->clear();
    if (auto slice = resources_->PosCandidates(cp)) {
      out->assign(slice->data, slice->data + slice->size);
      return true;
    }
    return false;
  };

  std::vector<uint16_t> list;
  // Without a candidate list for the first character, every state may start the path.
  if (!allowed(cps[a].code_point, &list)) {
    for (size_t s = 0; s < count; ++s)
      list.push_back(static_cast<uint16_t>(s));
  }
  for (uint16_t s : list)
    score[s] = states[s].start + PosEmission(states[s], cps[a].code_point);

  for (size_t t = 1; t < n; ++t) {
    const uint32_t cp = cps[a + t].code_point;
    std::fill(incoming.begin(), incoming.end(), kMinusInfinity);
    std::fill(incoming_from.begin(), incoming_from.end(), -1);
    std::fill(expected.begin(), expected.end(), 0);
    for (size_t k = 0; k < count; ++k) {
      // States with no finite score are dead and pass nothing on.
      if (!std::isfinite(score[k]))
        continue;
      for (const PosTransition& tr : states[k].transitions) {
        if (tr.to >= count)
          continue;
        expected[tr.to] = 1;
        double s = score[k] + tr.log_prob;
        int32_t from = static_cast<int32_t>(k);
        if (incoming_from[tr.to] < 0 || s > incoming[tr.to] ||
            (s == incoming[tr.to] && from > incoming_from[tr.to])) {
          incoming[tr.to] = s;
          incoming_from[tr.to] = from;
        }
      }
    }
    candidates.clear();
    if (allowed(cp, &list)) {
      for (uint16_t s : list) {
        if (s < count && expected[s])
          candidates.push_back(s);
      }
    }
    // When the character has no list, or none of its listed states can be reached, the choice
    // widens to every reachable state.
    if (candidates.empty()) {
      for (size_t s = 0; s < count; ++s) {
        if (expected[s])
          candidates.push_back(static_cast<uint16_t>(s));
      }
    }
    if (candidates.empty()) {
      for (size_t s = 0; s < count; ++s)
        candidates.push_back(static_cast<uint16_t>(s));
    }
    std::fill(score.begin(), score.end(), kMinusInfinity);
    const size_t step_start = back.size();
    for (uint16_t y : candidates) {
      if (incoming_from[y] < 0 || !std::isfinite(incoming[y]))
        continue;
      // An emission missing from the state's table costs 3.14e100 but stays finite, so the state
      // remains alive and the path can pass through rare characters.
      score[y] = incoming[y] + PosEmission(states[y], cp);
      back.emplace_back(y, static_cast<uint16_t>(incoming_from[y]));
    }
    back_count[t] = static_cast<uint32_t>(back.size() - step_start);
    // A long stretch usually keeps about as many states per step as its
    // first: room for that once (within reason), rather than doubling and
    // copying as it grows.
    if (t == 1)
      back.reserve(std::min<size_t>(back.size(), 8) * (n - 1));
  }

  size_t final_state = 0;
  for (size_t s = 1; s < count; ++s) {
    if (score[s] >= score[final_state])
      final_state = s;
  }
  // The count is tested first because score has no element to read when there are no states.
  if (count == 0 || !std::isfinite(score[final_state])) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "Jieba POS model found no state path");
    return -1;
  }
  std::vector<uint16_t> path(n);
  uint16_t state = static_cast<uint16_t>(final_state);
  size_t step_end = back.size();
  for (size_t t = n; t-- > 0;) {
    path[t] = state;
    if (t == 0)
      break;
    // Pairs are found from the end: with counts 0, 2, 3 step 2 owns entries 2 to 4 and step 1
    // entries 0 and 1. The first step stores none, so the walk stops there.
    const size_t step_start = step_end - back_count[t];
    bool found = false;
    for (size_t k = step_start; k < step_end; ++k) {
      if (back[k].first == state) {
        state = back[k].second;
        found = true;
        break;
      }
    }
    if (!found) {
      OFFLINE_TTS_LOG(kOfflineTtsError, "Jieba POS model found no state path");
      return -1;
    }
    step_end = step_start;
  }
  std::vector<uint8_t> positions(n);
  for (size_t t = 0; t < n; ++t)
    positions[t] = states[path[t]].position;
  EmitByPositions(positions, [&](size_t first, size_t end, size_t tag_at) {
    spans->push_back({a + first, a + end, states[path[tag_at]].tag});
  });
  return 0;
}

// Takes the same route as CutStretch and looks up a tag for each dictionary word and lone
// character. Unknown runs go to the tagging model, which can fail, so resolve returns a status
// here.
int JiebaSegmenter::CutStretchWithTags(std::string_view text,
                                       const std::vector<DecodedCodePoint>& cps,
                                       size_t a,
                                       size_t b,
                                       std::vector<TaggedSpan>* spans) const {
  const std::vector<uint32_t> route = Route(text, cps, a, b);
  size_t buffer_start = a;
  auto resolve = [&](size_t end) -> int {
    if (end == buffer_start)
      return 0;
    if (end - buffer_start == 1) {
      spans->push_back({buffer_start, end, TagOf(text, cps, buffer_start, end)});
    } else if (resources_->IsLexiconWord(text, cps, buffer_start, end)) {
      for (size_t i = buffer_start; i < end; ++i)
        spans->push_back({i, i + 1, TagOf(text, cps, i, i + 1)});
    } else {
      return CutByPosModel(cps, buffer_start, end, spans);
    }
    return 0;
  };
  size_t i = a;
  while (i < b) {
    const size_t next = i + route[i - a];
    if (next <= i || next > b) {
      OFFLINE_TTS_LOG(kOfflineTtsError, "Jieba POS dictionary route is invalid");
      return -1;
    }
    if (next - i >= 2) {
      // A failure may leave spans already added; SegmentWithTags clears them.
      if (resolve(i) != 0)
        return -1;
      spans->push_back({i, next, TagOf(text, cps, i, next)});
      buffer_start = next;
    }
    i = next;
  }
  return resolve(b);
}

int JiebaSegmenter::SegmentWithTags(std::string_view text,
                                    const std::vector<DecodedCodePoint>& cps,
                                    size_t begin,
                                    size_t end,
                                    std::vector<TaggedSpan>* spans) const {
  if (!spans || end < begin || end > cps.size()) {
    OFFLINE_TTS_LOG(kOfflineTtsError,
                    "Jieba POS segmenter input range is invalid");
    return -1;
  }
  spans->clear();
  spans->reserve(end - begin);
  // The tagging states are a separate need: resources without them still serve Segment.
  if (!resources_ || resources_->PosStates().empty()) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "Jieba POS segmenter is not initialized");
    return -1;
  }
  size_t i = begin;
  while (i < end) {
    if (!IsJiebaHan(cps[i].code_point)) {
      // Characters outside the Han range are not looked up and get "x" directly.
      spans->push_back({i, i + 1, "x"});
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < end && IsJiebaHan(cps[j].code_point))
      ++j;
    if (CutStretchWithTags(text, cps, i, j, spans) != 0) {
      spans->clear();
      return -1;
    }
    i = j;
  }
  return 0;
}

}  // namespace offline
}  // namespace voxcore
