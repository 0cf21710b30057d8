/*
 * Turns Chinese text into parallel lists of phonemes, tones, languages and word ends, plus a list
 * of words. Convert walks the UTF-8 text, drops ASCII spaces, quotes and brackets, makes silent
 * tokens of characters without a reading, and passes each unbroken stretch of characters with
 * readings to ConvertSpan. There the tagged words of the jieba segmenter and the max-match phrases
 * are merged into final segments, the segments are read out as syllables, and tone sandhi rewrites
 * the tones. The steps share one layout rule: a syllable fills two slots in each parallel list, a
 * silent token one. Initialize must succeed before Convert.
 */
#include "sdk/voxcore/tts/offline/internal/frontend/chinese_g2p.h"

#include <algorithm>

#include "sdk/voxcore/tts/offline/internal/offline_tts_log.h"
#include "sdk/voxcore/tts/offline/internal/resources/common_resource_pack.h"

namespace voxcore {
namespace offline {

namespace {

// Fills the initial's slot of a syllable that has none, so that every syllable still takes two
// phonemes and ConvertSpan can find a syllable by its index.
const char kZeroInitial[] = "\xC3\x98";  // Ø

// Tried in order, so that zh, ch and sh win over z, c and s.
const char* const kInitials[] = {"zh", "ch", "sh", "b", "p", "m", "f", "d",
                                 "t",  "n",  "l",  "g", "k", "h", "j", "q",
                                 "x",  "r",  "z",  "c", "s", "y", "w"};

// These characters leave no token, but they still end a stretch of known characters, so no phrase
// or word is matched across them.
bool IsSkippedQuoteOrBracket(uint32_t cp) {
  switch (cp) {
    case 0x22: case 0x27: case 0x28: case 0x29: case 0x5B: case 0x5D:
    case 0x7B: case 0x7D: case 0x2018: case 0x2019: case 0x201C: case 0x201D:
    case 0x300A: case 0x300B: case 0x3010: case 0x3011: case 0xFF02:
    case 0xFF08: case 0xFF09:
      return true;
    default:
      return false;
  }
}

// Text of the characters [first, end). |first| must be a valid index, while |end| may equal
// cps.size(), which stands for the end of |text|. The offsets must have been decoded from this
// same |text|: for "中国" they are 0 and 3, so [1, 2) gives bytes 3 to 6.
std::string_view Slice(std::string_view text,
                       const std::vector<DecodedCodePoint>& cps,
                       size_t first,
                       size_t end) {
  size_t from = cps[first].byte_offset;
  size_t to = end < cps.size() ? cps[end].byte_offset : text.size();
  return text.substr(from, to - from);
}

// Adds one slot to each parallel list, not two, and a word of its own. The word end of 1 keeps the
// number of set word ends equal to the number of words, which ValidateG2pOutput checks at the end
// of Convert.
void AppendSilentToken(std::string_view text,
                       const DecodedCodePoint& cp,
                       G2pOutput* output) {
  std::string token(text.substr(cp.byte_offset, cp.byte_length));
  output->phonemes.push_back(token);
  output->tones.push_back(0);
  output->languages.push_back(0);
  output->word_ends.push_back(1);
  output->words.push_back({token, 0});
}

}  // namespace

// Takes the tone digit off the back first, then the initial off the front; what is left is the
// final. The final may come out empty, as for "5", and EmitSyllables treats that as an error.
ChineseSyllable SplitSyllable(std::string_view reading) {
  ChineseSyllable s;
  s.initial = kZeroInitial;
  s.tone = 5;
  if (reading.empty())
    return s;
  char last = reading.back();
  // Only 1 to 5 count as tones. Another digit stays in the reading and ends up in the final.
  if (last >= '1' && last <= '5') {
    s.tone = last - '0';
    reading.remove_suffix(1);
  }
  for (const char* initial : kInitials) {
    std::string_view i(initial);
    // The strict comparison leaves at least one character for the final. In "m2" the rest after
    // the tone is "m", no longer than the initial "m", so it becomes the final and the initial
    // stays Ø.
    if (i.size() < reading.size() && reading.substr(0, i.size()) == i) {
      s.initial = initial;
      reading.remove_prefix(i.size());
      break;
    }
  }
  s.final = std::string(reading);
  return s;
}

// Both halves carry the syllable's tone, and only the final can end a word. ConvertSpan overwrites
// the tones after sandhi, and finds them by the fixed order of initial, then final.
void AppendSyllable(const ChineseSyllable& syllable,
                    uint8_t word_end,
                    G2pOutput* output) {
  output->phonemes.push_back(syllable.initial);
  output->tones.push_back(syllable.tone);
  output->languages.push_back(0);
  output->word_ends.push_back(0);
  output->phonemes.push_back(syllable.final);
  output->tones.push_back(syllable.tone);
  output->languages.push_back(0);
  output->word_ends.push_back(word_end);
}

// The order matters: the segmenters are set up over the loaded resources, and the sandhi also
// takes the jieba segmenter. The first failure skips the remaining steps.
int ChineseG2p::Initialize(const CommonResourcePack& pack) {
  int status = resources_.Load(pack);
  if (status == 0)
    status = max_match_.Initialize(&resources_);
  if (status == 0)
    status = jieba_.Initialize(&resources_);
  if (status == 0)
    status = sandhi_.Initialize(&resources_, &jieba_);
  return status;
}

// The result is cleared before the text is checked, so invalid UTF-8 leaves it empty. A failure in
// a later stretch returns at once and leaves the tokens appended up to then.
int ChineseG2p::Convert(std::string_view text, G2pOutput* output) {
  if (!output) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "Chinese G2P result must not be null");
    return -1;
  }
  // Cleared rather than replaced: a caller converting run after run into
  // one result keeps its buffers.
  output->phonemes.clear();
  output->tones.clear();
  output->languages.clear();
  output->word_ends.clear();
  output->words.clear();
  if (!resources_.IsLoaded()) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "Chinese G2P is not initialized");
    return -1;
  }
  int status = ValidateUtf8(text);
  if (status != 0)
    return status;
  // Every code point has one byte that is not a continuation byte.
  size_t characters = 0;
  for (char c : text)
    characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  // At most two phonemes and one word per character: reserved once, a long
  // run's vectors are never copied while they grow.
  output->phonemes.reserve(2 * characters);
  output->tones.reserve(2 * characters);
  output->languages.reserve(2 * characters);
  output->word_ends.reserve(2 * characters);
  output->words.reserve(characters);
  // True for an ideograph with at least one reading. This decides what enters a stretch, so
  // EmitSyllables can count on a dictionary reading for a character that stands alone.
  auto known = [&](uint32_t cp) {
    if (!IsCjkIdeograph(cp))
      return false;
    const ChineseCharacterEntry* entry = resources_.FindCharacter(cp);
    return entry && !entry->readings.empty();
  };
  // The text is walked in place and only each stretch of known characters
  // gets a code point table, reused from stretch to stretch: a run of many
  // short stretches needs no table of all its characters.
  std::vector<DecodedCodePoint> cps;
  size_t p = 0;
  while (p < text.size()) {
    uint32_t cp = 0;
    size_t length = 0;
    DecodeUtf8At(text, p, &cp, &length);  // Validated above.
    const DecodedCodePoint here{cp, static_cast<uint32_t>(length), p};
    if (IsAsciiSpace(cp) || IsSkippedQuoteOrBracket(cp)) {
      p += length;
      continue;
    }
    if (IsEmoji(cp)) {
      OFFLINE_TTS_LOG(kOfflineTtsWarning,
                      "map unsupported emoji to silent token: U+%04X", cp);
      AppendSilentToken(text, here, output);
      p += length;
      continue;
    }
    if (known(cp)) {
      // Extends the stretch to the first character that is not known. That character is not
      // consumed; the outer loop decodes it again and decides what becomes of it.
      size_t q = p + length;
      while (q < text.size()) {
        uint32_t next = 0;
        size_t next_length = 0;
        DecodeUtf8At(text, q, &next, &next_length);
        if (!known(next))
          break;
        q += next_length;
      }
      // The stretch alone: every step below reads only the characters of
      // its range, and a range that ends at the end of the table ends where
      // the stretch does.
      const std::string_view stretch = text.substr(p, q - p);
      status = DecodeUtf8(stretch, &cps);
      if (status == 0)
        status = ConvertSpan(stretch, cps, 0, cps.size(), output);
      if (status != 0)
        return status;
      p = q;
      continue;
    }
    // Only an ideograph is worth a warning here. Digits, Latin letters and other punctuation
    // become silent tokens without a log line.
    if (IsCjkIdeograph(cp)) {
      OFFLINE_TTS_LOG(kOfflineTtsWarning,
                      "map unknown Chinese character to silent token: U+%04X",
                      cp);
    }
    AppendSilentToken(text, here, output);
    p += length;
  }
  return ValidateG2pOutput(*output, "Chinese G2P");
}

// Appends to |output|, which may already hold earlier stretches and silent tokens. Syllables are
// written with their dictionary tones first, then corrected for excluded characters, and their
// tones are replaced once the sandhi has run.
int ChineseG2p::ConvertSpan(std::string_view text,
                            const std::vector<DecodedCodePoint>& cps,
                            size_t a,
                            size_t b,
                            G2pOutput* output) const {
  std::vector<TaggedSpan> words;
  int status = jieba_.SegmentWithTags(text, cps, a, b, &words);
  if (status != 0)
    return status;
  std::vector<CodePointSpan> segments;
  status = SegmentSpan(text, cps, a, b, words, &segments);
  if (status != 0)
    return status;
  // One slot per character, set only where the word segmenter made the character a word of its
  // own. The pointers refer to strings inside |words|, which must stay unchanged while the tags
  // are in use.
  std::vector<const std::string*> tags(b - a, nullptr);
  for (const TaggedSpan& w : words) {
    if (w.end == w.begin + 1 && w.begin >= a && w.end <= b)
      tags[w.begin - a] = &w.tag;
  }
  // The syllables go straight into |output|; only their tones are kept
  // aside for the sandhi, which writes them back.
  const size_t first_phoneme = output->phonemes.size();
  std::vector<int32_t> tones;
  tones.reserve(b - a);
  status = EmitSyllables(
      text, cps, a, segments, tags,
      [&](const ChineseSyllable& syllable, uint8_t word_end) {
        AppendSyllable(syllable, word_end, output);
        tones.push_back(syllable.tone);
      });
  if (status != 0)
    return status;

  // One syllable per character, or the sandhi below reports the mismatch;
  // the plain syllables are only written over aligned ones.
  bool any_excluded = false;
  for (size_t i = a; i < b && !any_excluded && tones.size() == b - a; ++i)
    any_excluded = resources_.IsSegmentationExcluded(Slice(text, cps, i, i + 1));
  // Excluded characters take the reading that max-match alone gives them, without the cuts around
  // the segmenter's words. With 春夏秋 and 夏 excluded, the final segments are 春 and 夏秋, but 夏 is read
  // as in the plain phrase 春夏. Segments, words and word ends are left as they were.
  if (any_excluded) {
    std::vector<CodePointSpan> plain;
    status = max_match_.Segment(text, cps, a, b, &plain);
    if (status != 0)
      return status;
    std::vector<ChineseSyllable> baseline;
    std::vector<uint8_t> baseline_ends;
    status = SpansToSyllables(text, cps, a, plain, tags, &baseline,
                              &baseline_ends);
    if (status != 0)
      return status;
    if (baseline.size() != tones.size()) {
      OFFLINE_TTS_LOG(kOfflineTtsError,
                      "Chinese G2P baseline syllables are misaligned");
      return -1;
    }
    for (size_t i = a; i < b; ++i) {
      if (!resources_.IsSegmentationExcluded(Slice(text, cps, i, i + 1)))
        continue;
      const ChineseSyllable& plain_syllable = baseline[i - a];
      // The syllable of character i starts two slots per character after the first: for i - a = 1
      // the initial is at first_phoneme + 2 and the final at first_phoneme + 3.
      const size_t p = first_phoneme + 2 * (i - a);
      output->phonemes[p] = plain_syllable.initial;
      output->phonemes[p + 1] = plain_syllable.final;
      // Only the side list is updated. The sandhi must see this tone, and the last loop copies the
      // result to |output|.
      tones[i - a] = plain_syllable.tone;
    }
  }

  for (const CodePointSpan& s : segments) {
    // A single character always gets flag 0, without a lookup. One word is added per segment,
    // matching the one word end that EmitSyllables sets per segment.
    uint8_t in_lexicon = s.end - s.begin >= 2 &&
                         resources_.IsLexiconWord(text, cps, s.begin, s.end);
    output->words.push_back(
        {std::string(Slice(text, cps, s.begin, s.end)), in_lexicon});
  }
  // The tags in |tags| are not read past this point: the sandhi merges
  // |words| in place.
  status = sandhi_.ApplyToTones(text, cps, a, b, &tones, &words);
  if (status != 0)
    return status;
  // Writes each sandhi tone to both halves of its syllable: tones {2, 4} for 不怕 become {2, 2, 4,
  // 4}.
  for (size_t i = 0; i < tones.size(); ++i) {
    output->tones[first_phoneme + 2 * i] = tones[i];
    output->tones[first_phoneme + 2 * i + 1] = tones[i];
  }
  return 0;
}

// Max-match decides by default. A word of two or more characters from the segmenter forces cuts at
// both its ends only if max-match left a lone character inside it. For 春夏秋 the phrases are 春夏 and
// 秋, and the word 夏秋 covers the lone 秋, so the cuts become 0, 1 and 3 and the result is 春 and 夏秋.
int ChineseG2p::SegmentSpan(std::string_view text,
                            const std::vector<DecodedCodePoint>& cps,
                            size_t a,
                            size_t b,
                            const std::vector<TaggedSpan>& words,
                            std::vector<CodePointSpan>* segments) const {
  segments->clear();
  std::vector<CodePointSpan> phrases;
  int status = max_match_.Segment(text, cps, a, b, &phrases);
  if (status != 0)
    return status;
  std::vector<uint8_t> single_start(b - a, 0);
  for (const CodePointSpan& p : phrases) {
    if (p.end == p.begin + 1)
      single_start[p.begin - a] = 1;
  }
  std::vector<size_t> cuts = {a, b};
  for (const TaggedSpan& w : words) {
    if (w.end - w.begin < 2 || w.begin < a || w.end > b)
      continue;
    for (size_t i = w.begin; i < w.end; ++i) {
      if (single_start[i - a]) {
        cuts.push_back(w.begin);
        cuts.push_back(w.end);
        break;
      }
    }
  }
  // Neighbouring words share a boundary and a word may start at a or end at b, so duplicates must
  // go, or the loop below would see empty pieces.
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  // Only a and b are left, so no cut falls inside the stretch and the phrases stand as they are.
  if (cuts.size() == 2) {
    segments->swap(phrases);
    return 0;
  }
  segments->reserve(b - a);
  // Max-match takes the longest phrase that fits, so where the phrases of
  // the whole stretch already start at a cut and end at the next, the piece
  // between them re-cuts into the same phrases: they are copied, and only
  // the pieces that a phrase crosses are segmented again.
  std::vector<CodePointSpan> piece;
  size_t p = 0;
  for (size_t k = 0; k + 1 < cuts.size(); ++k) {
    const size_t from = cuts[k];
    const size_t to = cuts[k + 1];
    // The cuts ascend, so |p| only moves forward. A phrase that began before this piece is passed
    // over, and the begin check below then sends the piece to be segmented again.
    while (p < phrases.size() && phrases[p].begin < from)
      ++p;
    size_t q = p;
    while (q < phrases.size() && phrases[q].end <= to)
      ++q;
    if (q > p && phrases[p].begin == from && phrases[q - 1].end == to) {
      segments->insert(segments->end(), phrases.begin() + p,
                       phrases.begin() + q);
      continue;
    }
    status = max_match_.Segment(text, cps, from, to, &piece);
    if (status != 0)
      return status;
    segments->insert(segments->end(), piece.begin(), piece.end());
  }
  return 0;
}

int ChineseG2p::SpansToSyllables(std::string_view text,
                                 const std::vector<DecodedCodePoint>& cps,
                                 size_t a,
                                 const std::vector<CodePointSpan>& segments,
                                 const std::vector<const std::string*>& tags,
                                 std::vector<ChineseSyllable>* syllables,
                                 std::vector<uint8_t>* word_ends) const {
  syllables->clear();
  word_ends->clear();
  if (!segments.empty()) {
    syllables->reserve(segments.back().end - segments.front().begin);
    word_ends->reserve(segments.back().end - segments.front().begin);
  }
  return EmitSyllables(text, cps, a, segments, tags,
                       [&](ChineseSyllable&& syllable, uint8_t word_end) {
                         syllables->push_back(std::move(syllable));
                         word_ends->push_back(word_end);
                       });
}

// Tries the phrase dictionary for each segment, single characters included, and falls back to the
// character dictionary. On failure the syllables already passed to |emit| stay with the receiver.
template <typename Emit>
int ChineseG2p::EmitSyllables(std::string_view text,
                              const std::vector<DecodedCodePoint>& cps,
                              size_t a,
                              const std::vector<CodePointSpan>& segments,
                              const std::vector<const std::string*>& tags,
                              Emit emit) const {
  std::vector<std::string> readings;
  for (const CodePointSpan& s : segments) {
    if (resources_.PhraseReadings(text, cps, s.begin, s.end, &readings)) {
      for (size_t k = 0; k < readings.size(); ++k) {
        ChineseSyllable syllable = SplitSyllable(readings[k]);
        if (syllable.final.empty()) {
          OFFLINE_TTS_LOG(kOfflineTtsError,
                          "Chinese G2P phrase contains an empty final");
          return -1;
        }
        emit(std::move(syllable), k + 1 == readings.size() ? 1 : 0);
      }
    } else {
      // Only a single character may lack a phrase reading; a longer segment without one cannot be
      // read character by character here.
      if (s.end != s.begin + 1) {
        OFFLINE_TTS_LOG(kOfflineTtsError,
                        "max-match segmenter returned an unknown phrase");
        return -1;
      }
      const uint32_t cp = cps[s.begin].code_point;
      const ChineseCharacterEntry* entry = resources_.FindCharacter(cp);
      if (!entry || entry->readings.empty()) {
        OFFLINE_TTS_LOG(kOfflineTtsError,
                        "Chinese G2P dictionary has no entry for U+%X", cp);
        return -1;
      }
      // The first reading is the default, kept when there is no tag or no rule applies.
      const std::string* reading = &entry->readings.front();
      const std::string* tag =
          s.begin >= a && s.begin - a < tags.size() ? tags[s.begin - a]
                                                    : nullptr;
      if (tag) {
        std::string_view character = Slice(text, cps, s.begin, s.end);
        for (const PolyphoneRule& rule : resources_.PolyphoneRules()) {
          // A rule applies if the tag starts with its prefix, so the prefix "n" also covers a
          // longer tag such as "nr". An empty prefix matches every tag.
          if (rule.character != character ||
              tag->compare(0, rule.tag_prefix.size(), rule.tag_prefix) != 0 ||
              rule.tag_prefix.size() > tag->size()) {
            continue;
          }
          auto it = std::find(entry->readings.begin(), entry->readings.end(),
                              rule.reading);
          if (it != entry->readings.end())
            reading = &*it;
          // The first matching rule ends the search even when the entry lacks its reading, so the
          // order of the rules matters.
          break;
        }
      }
      ChineseSyllable syllable = SplitSyllable(*reading);
      if (syllable.final.empty()) {
        OFFLINE_TTS_LOG(kOfflineTtsError,
                        "Chinese G2P dictionary contains an empty final");
        return -1;
      }
      emit(std::move(syllable), 1);
    }
  }
  return 0;
}

}  // namespace offline
}  // namespace voxcore
