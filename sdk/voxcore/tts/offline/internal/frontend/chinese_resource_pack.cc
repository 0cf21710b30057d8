/*
 * Turns the Chinese sections of a resource pack into checked lookup tables and answers dictionary,
 * segmentation and tagging queries from them. Load runs one parser step per section into a
 * temporary object, builds two first-character indexes, and moves the tables into the live object
 * only once the parsing has succeeded. Phrases and lexicon words stay in the pack bytes: the
 * tables hold 32-bit offsets, and the lookups decode the entry headers again on demand through
 * pack_. Those lookups are binary searches, so the strict byte or code point order enforced while
 * parsing is what makes them correct. Queries on text take the decoded code points and a half-open
 * range of them, which is first mapped to a byte span.
 */
#include "sdk/voxcore/tts/offline/internal/frontend/chinese_resource_pack.h"

#include <string.h>

#include <algorithm>
#include <cmath>

#include "sdk/voxcore/tts/offline/internal/offline_tts_log.h"
#include "sdk/voxcore/tts/offline/internal/resources/common_resource_pack.h"

namespace voxcore {
namespace offline {

const char kChineseManifestSource[] = "pypinyin-json+jieba";
const char kChineseManifestFormat[] = "chinese_g2p.resources/v1";

namespace {

// Offsets are stored as uint32_t, so a position must be below 2^32 for the narrowing cast to keep
// its value.
constexpr uint64_t kOffsetLimit = uint64_t{1} << 32;

// Surrogates are refused because they are not characters on their own; the upper bound is the last
// Unicode code point.
bool IsValidCodePoint(uint32_t cp) {
  return cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
}

// Lowercase letters then one tone digit 1 to 5.
bool IsValidReading(std::string_view r) {
  // The size test comes first so that back() is not called on an empty view. It also demands a
  // letter before the digit: "ma3" passes, while "3" and "ma" fail.
  if (r.size() < 2 || r.back() < '1' || r.back() > '5')
    return false;
  for (size_t i = 0; i + 1 < r.size(); ++i) {
    if (r[i] < 'a' || r[i] > 'z')
      return false;
  }
  return true;
}

// Accepts one or more lowercase ASCII letters; an empty tag is refused.
bool IsValidPosTag(std::string_view t) {
  if (t.empty())
    return false;
  for (char c : t) {
    if (c < 'a' || c > 'z')
      return false;
  }
  return true;
}

// Byte-wise comparison as unsigned bytes, a proper prefix first.
int CompareBytes(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  // memcmp is skipped when either side is empty, since an empty view may carry a null pointer.
  // memcmp compares unsigned bytes, so UTF-8 text sorts in code point order.
  int c = n ? memcmp(a.data(), b.data(), n) : 0;
  if (c != 0)
    return c;
  // The common part is equal here, so length decides: "ab" sorts before "abc", and 0 is returned
  // only for identical strings.
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// The code point |bytes| starts with, in shortest form; false otherwise.
bool FirstCodePoint(std::string_view bytes, uint32_t* cp) {
  if (bytes.empty())
    return false;
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  if (b[0] < 0x80) {
    *cp = b[0];
    return true;
  }
  // The lead byte fixes the sequence length, the payload bits it contributes and the least value
  // that needs that length. For E4 B8 AD, v goes 0x4, 0x138, 0x4E2D.
  size_t len;
  uint32_t v, least;
  if ((b[0] & 0xE0) == 0xC0) {
    len = 2, v = b[0] & 0x1F, least = 0x80;
  } else if ((b[0] & 0xF0) == 0xE0) {
    len = 3, v = b[0] & 0x0F, least = 0x800;
  } else if ((b[0] & 0xF8) == 0xF0) {
    len = 4, v = b[0] & 0x07, least = 0x10000;
  } else {
    return false;
  }
  // Must precede the loop, which reads up to b[len - 1].
  if (bytes.size() < len)
    return false;
  for (size_t k = 1; k < len; ++k) {
    if ((b[k] & 0xC0) != 0x80)
      return false;
    v = v << 6 | (b[k] & 0x3F);
  }
  // A value below the least for its length is an overlong form, such as C0 80 for 0. Surrogate
  // values are let through here.
  if (v < least || v > 0x10FFFF)
    return false;
  *cp = v;
  return true;
}

// The shortest-form bytes of |cp| (surrogates included).
std::string CodePointBytes(uint32_t cp) {
  // Build calls this for each value between two code points, which is why surrogates need bytes
  // too. The inverse of FirstCodePoint: 0x4E2D gives E4, B8, AD.
  std::string s;
  if (cp < 0x80) {
    s.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    s.push_back(static_cast<char>(0xC0 | cp >> 6));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    s.push_back(static_cast<char>(0xE0 | cp >> 12));
    s.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    s.push_back(static_cast<char>(0xF0 | cp >> 18));
    s.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
  return s;
}

// How many entries of at least |min_size| bytes the rest of a section can
// hold: reservations never exceed what the bytes justify.
size_t Plausible(uint64_t count, const ResourcePackReader& r, uint64_t min_size) {
  // With a count of 1000000 but 600 bytes left and a minimum of 6, this gives 100. The result
  // serves only as a reserve hint; the parsing loops still run to the full count and fail when the
  // bytes run out. min_size must not be zero.
  return static_cast<size_t>(std::min(count, r.Remaining() / min_size));
}

// Maps code points [first, end) to their bytes in text. An empty or out-of-range span returns
// false and leaves *out untouched.
bool SpanBytes(std::string_view text,
               const std::vector<DecodedCodePoint>& cps,
               size_t first,
               size_t end,
               std::string_view* out) {
  if (first >= end || end > cps.size())
    return false;
  size_t b = cps[first].byte_offset;
  // The span stops where the next code point starts, or at the end of the text when there is no
  // next one.
  size_t e = end < cps.size() ? cps[end].byte_offset : text.size();
  // Guards against offsets that do not fit this text; substr would throw for a start past the end.
  if (b > e || e > text.size())
    return false;
  *out = text.substr(b, e - b);
  return true;
}

// The list must be in strict CompareBytes order, which the parser checks as it fills the lists
// searched here. A match needs the whole string to be equal.
bool SortedContains(const std::vector<std::string>& list, std::string_view s) {
  auto it = std::lower_bound(
      list.begin(), list.end(), s,
      [](const std::string& a, std::string_view b) {
        return CompareBytes(a, b) < 0;
      });
  return it != list.end() && CompareBytes(*it, s) == 0;
}

}  // namespace

// Parses the sections into a fresh record; the first broken rule logs its
// message and stops.
class ChineseResourceParser {
 public:
  // Keeps a reference and a pointer, so both arguments must outlive the parser. After a failed
  // step *out may be partly filled and has to be discarded.
  ChineseResourceParser(const std::string& bytes, ChineseG2pResources* out)
      : bytes_(bytes), out_(out) {}

  // Returns -1 so that a step can log and leave in one statement.
  int Fail(const char* message) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "%s", message);
    return -1;
  }

  // Both strings must match exactly and nothing may follow them, so a pack with another source or
  // format is refused before its tables are read.
  int Manifest(ResourcePackReader r) {
    std::string source, format;
    if (!r.ReadString(&source) || !r.ReadString(&format) || !r.AtEnd() ||
        source != kChineseManifestSource || format != kChineseManifestFormat) {
      return Fail("invalid Chinese resource: manifest mismatch");
    }
    return 0;
  }

  // Each entry is a code point, a reading count and that many length-prefixed readings. Code
  // points must rise strictly, which rules out duplicates and lets FindCharacter search by halves.
  int Characters(ResourcePackReader r) {
    uint32_t count = 0;
    if (!r.ReadU32(&count) || count == 0 || count > 200000)
      return Fail("invalid Chinese resource: invalid character dictionary count");
    auto& chars = out_->characters_;
    // 8 is the smallest entry: four bytes of code point, one of count, one of length and a
    // two-byte reading.
    chars.reserve(Plausible(count, r, 8));
    for (uint32_t i = 0; i < count; ++i) {
      ChineseCharacterEntry entry;
      uint8_t readings = 0;
      // The short-circuit order matters: the fields are read before they are judged, and back() is
      // reached only when an entry exists.
      if (!r.ReadU32(&entry.code_point) || !r.ReadU8(&readings) ||
          !IsValidCodePoint(entry.code_point) ||
          (!chars.empty() && entry.code_point <= chars.back().code_point) ||
          readings == 0 || readings > 32) {
        return Fail("invalid Chinese resource: invalid or unsorted character entry");
      }
      entry.readings.resize(readings);
      for (std::string& reading : entry.readings) {
        uint8_t len = 0;
        if (!r.ReadU8(&len) || len == 0 || !r.ReadBytes(len, &reading) ||
            !IsValidReading(reading)) {
          return Fail("invalid Chinese resource: invalid character reading");
        }
      }
      chars.push_back(std::move(entry));
    }
    if (!r.AtEnd())
      return Fail("invalid Chinese resource: character dictionary has trailing data");
    return 0;
  }

  // Entry layout: 16-bit text length, text, syllable count byte, then one length byte and reading
  // per syllable. Only the offset of the text is kept, and ReadPhraseEntry relies on this layout
  // to find the rest. Unlike the character table, this one may have no entries.
  int Phrases(ResourcePackReader r) {
    uint32_t count = 0;
    if (!r.ReadU32(&count) || count > 1000000)
      return Fail("invalid Chinese resource: invalid phrase dictionary count");
    auto& phrases = out_->phrases_;
    phrases.reserve(Plausible(count, r, 6));
    std::string_view previous;
    for (uint32_t i = 0; i < count; ++i) {
      uint16_t len = 0;
      if (!r.ReadU16(&len) || len == 0)
        return Fail("invalid Chinese resource: invalid or unsorted phrase entry");
      // The position is used directly as an index into bytes_, so it counts from the start of the
      // pack and not of the section.
      const uint64_t offset = r.Position();
      if (offset >= kOffsetLimit)
        return Fail("invalid Chinese resource: phrase offset is too large");
      uint8_t syllables = 0;
      // The skip has to succeed before the view below is formed over the same bytes.
      if (!r.Skip(len))
        return Fail("invalid Chinese resource: invalid or unsorted phrase entry");
      std::string_view text(bytes_.data() + offset, len);
      // Strict order is needed by both the first-character index and the binary search in
      // FindPhrase. The first entry has no predecessor to compare with.
      if ((i > 0 && CompareBytes(previous, text) >= 0) || !r.ReadU8(&syllables) ||
          syllables == 0) {
        return Fail("invalid Chinese resource: invalid or unsorted phrase entry");
      }
      size_t chars = 0;
      // One reading is required per character. As the syllable count is a single byte, a phrase
      // has at most 255 characters.
      if (!CountUtf8CodePoints(text, &chars) || chars != syllables)
        return Fail("invalid Chinese resource: phrase character count mismatch");
      for (uint8_t k = 0; k < syllables; ++k) {
        uint8_t rlen = 0;
        // The reading starts one byte after its length byte, so the position is taken before that
        // byte is read. The view is formed only after Skip has succeeded.
        const uint64_t at = r.Position() + 1;
        if (!r.ReadU8(&rlen) || rlen == 0 || !r.Skip(rlen) ||
            !IsValidReading(std::string_view(bytes_.data() + at, rlen))) {
          return Fail("invalid Chinese resource: invalid phrase reading");
        }
      }
      phrases.push_back(static_cast<uint32_t>(offset));
      // Caps how many characters LongestPhraseEnd has to try.
      out_->max_phrase_chars_ =
          std::max<size_t>(out_->max_phrase_chars_, syllables);
      // A view is enough here, since the text stays in bytes_ for the whole parse.
      previous = text;
    }
    if (!r.AtEnd())
      return Fail("invalid Chinese resource: phrase dictionary has trailing data");
    return 0;
  }

  // Entries have an eight-byte head (16-bit text length, character count, reserved byte, 32-bit
  // frequency) followed by the text. The offset of the text is kept, and ReadLexiconEntry steps
  // back 8 bytes from it to reach the head. Must run before Pos, which attaches tags to these
  // words.
  int Lexicon(ResourcePackReader r) {
    uint32_t count = 0;
    uint64_t total = 0;
    uint8_t max_chars = 0, reserved[3] = {1, 1, 1};
    if (!r.ReadU32(&count) || !r.ReadU64(&total) || !r.ReadU8(&max_chars) ||
        !r.ReadU8(&reserved[0]) || !r.ReadU8(&reserved[1]) ||
        !r.ReadU8(&reserved[2]) || count == 0 || count > 1000000 ||
        total == 0 || max_chars == 0 || reserved[0] || reserved[1] ||
        reserved[2]) {
      return Fail("invalid Chinese resource: invalid Jieba lexicon header");
    }
    auto& lexicon = out_->lexicon_;
    lexicon.reserve(Plausible(count, r, 9));
    uint64_t sum = 0;
    size_t largest = 0;
    std::string_view previous;
    for (uint32_t i = 0; i < count; ++i) {
      uint16_t len = 0;
      uint8_t chars = 0, reserved_byte = 1;
      uint32_t frequency = 0;
      if (!r.ReadU16(&len) || !r.ReadU8(&chars) || !r.ReadU8(&reserved_byte) ||
          !r.ReadU32(&frequency) || len == 0 || chars == 0 ||
          reserved_byte != 0 || frequency == 0) {
        return Fail("invalid Chinese resource: invalid Jieba lexicon entry");
      }
      const uint64_t offset = r.Position();
      if (offset >= kOffsetLimit)
        return Fail("invalid Chinese resource: Jieba word offset is too large");
      if (!r.Skip(len))
        return Fail("invalid Chinese resource: unsorted Jieba lexicon entry");
      std::string_view text(bytes_.data() + offset, len);
      if (i > 0 && CompareBytes(previous, text) >= 0)
        return Fail("invalid Chinese resource: unsorted Jieba lexicon entry");
      size_t n = 0;
      // The stored character count must agree with the text because SpanLexiconWord later compares
      // it with the span length. The builtin adds the frequency to sum and reports overflow.
      if (!CountUtf8CodePoints(text, &n) || n != chars || chars > max_chars ||
          __builtin_add_overflow(sum, frequency, &sum)) {
        return Fail("invalid Chinese resource: invalid Jieba lexicon word");
      }
      largest = std::max<size_t>(largest, chars);
      // The tag offset stays 0 until Pos fills it in; LexiconWordTag treats 0 as no tag.
      lexicon.push_back(LexiconWordRef{static_cast<uint32_t>(offset), 0});
      previous = text;
    }
    // The total may exceed the sum of the frequencies but not fall below it. Since no word is
    // longer than max_chars, the last test forces equality: a header saying 8 with a longest word
    // of 7 is refused.
    if (!r.AtEnd() || sum > total || largest < max_chars)
      return Fail("invalid Chinese resource: Jieba lexicon totals mismatch");
    out_->total_frequency_ = total;
    out_->max_word_chars_ = max_chars;
    return 0;
  }

  // Reads start values, then transition rows, then one emission table per state. NaN and
  // infinities are refused so that sums and comparisons of these values stay well defined.
  int Hmm(ResourcePackReader r) {
    for (double& v : out_->hmm_start_) {
      if (!r.ReadF64(&v) || !std::isfinite(v))
        return Fail("invalid Chinese resource: invalid Jieba HMM start probability");
    }
    for (auto& row : out_->hmm_transitions_) {
      for (double& v : row) {
        if (!r.ReadF64(&v) || !std::isfinite(v)) {
          return Fail(
              "invalid Chinese resource: invalid Jieba HMM transition probability");
        }
      }
    }
    // Each table has its own count and its own strict code point order, on which the search in
    // HmmEmissionLogProb depends.
    for (auto& table : out_->hmm_emissions_) {
      uint32_t count = 0;
      if (!r.ReadU32(&count) || count == 0 || count > 200000)
        return Fail("invalid Chinese resource: invalid Jieba HMM emission count");
      table.reserve(Plausible(count, r, 12));
      for (uint32_t i = 0; i < count; ++i) {
        CodePointLogProb e;
        if (!r.ReadU32(&e.code_point) || !r.ReadF64(&e.log_prob) ||
            !IsValidCodePoint(e.code_point) ||
            (!table.empty() && e.code_point <= table.back().code_point) ||
            !std::isfinite(e.log_prob)) {
          return Fail("invalid Chinese resource: invalid Jieba HMM emission");
        }
        table.push_back(e);
      }
    }
    if (!r.AtEnd())
      return Fail("invalid Chinese resource: Jieba HMM has trailing data");
    return 0;
  }

  // Reads tags, states, transitions, emissions and per-character candidates in that order. The
  // tags carry no words: tag i belongs to lexicon entry i, so the count must equal the lexicon
  // size and Lexicon must already have run.
  int Pos(ResourcePackReader r) {
    uint32_t tags = 0;
    if (!r.ReadU32(&tags) || tags != out_->lexicon_.size())
      return Fail("invalid Chinese resource: invalid Jieba POS tag count");
    for (LexiconWordRef& word : out_->lexicon_) {
      uint8_t len = 0;
      if (!r.ReadU8(&len) || len == 0)
        return Fail("invalid Chinese resource: invalid Jieba POS tag");
      // Points at the tag text, just after its length byte. LexiconWordTag reads that byte at
      // offset - 1, so the stored offset is at least 1.
      const uint64_t offset = r.Position();
      if (offset >= kOffsetLimit)
        return Fail("invalid Chinese resource: Jieba POS tag offset is too large");
      if (!r.Skip(len) ||
          !IsValidPosTag(std::string_view(bytes_.data() + offset, len))) {
        return Fail("invalid Chinese resource: invalid Jieba POS tag");
      }
      word.tag_offset = static_cast<uint32_t>(offset);
    }

    uint16_t state_count = 0;
    if (!r.ReadU16(&state_count) || state_count == 0 || state_count > 1024)
      return Fail("invalid Chinese resource: invalid Jieba POS state count");
    auto& states = out_->pos_states_;
    // Sized before the transitions and emissions are read, because those refer to states by index
    // and are checked against state_count.
    states.resize(state_count);
    for (PosState& s : states) {
      uint8_t len = 0;
      if (!r.ReadU8(&s.position) || !r.ReadU8(&len) || !r.ReadF64(&s.start) ||
          s.position > 3 || len == 0 || !std::isfinite(s.start) ||
          !r.ReadBytes(len, &s.tag) || !IsValidPosTag(s.tag)) {
        return Fail("invalid Chinese resource: invalid Jieba POS state");
      }
    }

    uint32_t count = 0;
    if (!r.ReadU32(&count) || count > 1000000)
      return Fail("invalid Chinese resource: invalid Jieba POS transitions");
    // Starts at -1 so that the smallest key, 0 for the pair (0, 0), is accepted.
    int64_t previous = -1;
    for (uint32_t i = 0; i < count; ++i) {
      uint16_t from = 0, to = 0;
      double v = 0;
      if (!r.ReadU16(&from) || !r.ReadU16(&to) || !r.ReadF64(&v) ||
          from >= state_count || to >= state_count || !std::isfinite(v) ||
          (int64_t{from} << 16 | to) <= previous) {
        return Fail("invalid Chinese resource: invalid Jieba POS transition");
      }
      // Both indexes are packed into one number, so a single comparison checks order by source and
      // then by target: from 2 and to 5 give 131077. Repeated pairs are refused, and each state's
      // transitions end up sorted by target.
      previous = int64_t{from} << 16 | to;
      states[from].transitions.push_back(PosTransition{to, v});
    }

    if (!r.ReadU32(&count) || count > 1000000)
      return Fail("invalid Chinese resource: invalid Jieba POS emissions");
    previous = -1;
    for (uint32_t i = 0; i < count; ++i) {
      uint16_t state = 0;
      CodePointLogProb e;
      if (!r.ReadU16(&state) || !r.ReadU32(&e.code_point) ||
          !r.ReadF64(&e.log_prob) || state >= state_count ||
          !IsValidCodePoint(e.code_point) || !std::isfinite(e.log_prob) ||
          (int64_t{state} << 32 | e.code_point) <= previous) {
        return Fail("invalid Chinese resource: invalid Jieba POS emission");
      }
      // The state goes above bit 32 because a code point needs more than 16 bits. State 1 with
      // 0x4E2D gives 0x100004E2D. Each state's emissions therefore end up sorted by code point.
      previous = int64_t{state} << 32 | e.code_point;
      states[state].emissions.push_back(e);
    }

    if (!r.ReadU32(&count) || count > 200000)
      return Fail("invalid Chinese resource: invalid Jieba POS characters");
    auto& chars = out_->pos_characters_;
    auto& candidates = out_->pos_candidates_;
    chars.reserve(Plausible(count, r, 8));
    for (uint32_t i = 0; i < count; ++i) {
      PosCharacter c;
      uint16_t n = 0;
      if (!r.ReadU32(&c.code_point) || c.code_point > 0x10FFFF ||
          (!chars.empty() && c.code_point <= chars.back().code_point) ||
          !r.ReadU16(&n) || n == 0) {
        return Fail("invalid Chinese resource: invalid Jieba POS character");
      }
      // Candidates of all characters share one flat array, and each character records its slice.
      // If the first has 3 candidates and the second 2, their slices start at 0 and 3.
      c.first_candidate = static_cast<uint32_t>(candidates.size());
      c.candidate_count = n;
      for (uint16_t k = 0; k < n; ++k) {
        uint16_t state = 0;
        // States rise strictly within one character. The k > 0 test restarts the order for each
        // character, as back() would otherwise be the last candidate of the previous one.
        if (!r.ReadU16(&state) || state >= state_count ||
            (k > 0 && state <= candidates.back())) {
          return Fail("invalid Chinese resource: invalid Jieba POS candidate");
        }
        candidates.push_back(state);
      }
      chars.push_back(c);
    }
    if (!r.AtEnd())
      return Fail("invalid Chinese resource: Jieba POS has trailing data");
    return 0;
  }

  // Takes the reader by pointer so that its advance is kept and a second list can be read right
  // after the first.
  int WordList(ResourcePackReader* r, std::vector<std::string>* list) {
    uint32_t count = 0;
    if (!r->ReadU32(&count) || count == 0 || count > 100000)
      return Fail("invalid Chinese resource: invalid tone sandhi word count");
    list->reserve(Plausible(count, *r, 3));
    for (uint32_t i = 0; i < count; ++i) {
      uint16_t len = 0;
      std::string word;
      // Strict order is what SortedContains needs; it also refuses repeated words.
      if (!r->ReadU16(&len) || len == 0 || !r->ReadBytes(len, &word) ||
          (!list->empty() && CompareBytes(list->back(), word) >= 0)) {
        return Fail("invalid Chinese resource: invalid tone sandhi word");
      }
      size_t n = 0;
      if (!CountUtf8CodePoints(word, &n) || n == 0)
        return Fail("invalid Chinese resource: invalid tone sandhi UTF-8");
      list->push_back(std::move(word));
    }
    return 0;
  }

  // The two lists lie back to back, must-neutral first. WordList has already logged its own
  // failure, so -1 is passed on without another message.
  int ToneSandhi(ResourcePackReader r) {
    if (WordList(&r, &out_->must_neutral_) != 0 ||
        WordList(&r, &out_->must_not_neutral_) != 0) {
      return -1;
    }
    if (!r.AtEnd())
      return Fail("invalid Chinese resource: tone sandhi has trailing data");
    return 0;
  }

  // Reads the rules, then the exclusion list; either may be empty. The rules keep their pack
  // order, while the exclusions must be sorted for SortedContains.
  int Polyphone(ResourcePackReader r) {
    uint32_t count = 0;
    if (!r.ReadU32(&count) || count > 4096)
      return Fail("invalid Chinese resource: invalid polyphone rule count");
    for (uint32_t i = 0; i < count; ++i) {
      PolyphoneRule rule;
      // The initializer order is the order of the fields in the pack, so changing it would swap
      // their contents.
      for (std::string* field : {&rule.character, &rule.tag_prefix, &rule.reading}) {
        uint8_t len = 0;
        if (!r.ReadU8(&len) || len == 0 || !r.ReadBytes(len, field))
          return Fail("invalid Chinese resource: invalid polyphone rule field");
      }
      out_->polyphone_rules_.push_back(std::move(rule));
    }
    if (!r.ReadU32(&count) || count > 4096)
      return Fail("invalid Chinese resource: invalid segmentation exclude count");
    auto& exclude = out_->segmentation_exclude_;
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t len = 0;
      std::string entry;
      if (!r.ReadU8(&len) || len == 0 || !r.ReadBytes(len, &entry) ||
          (!exclude.empty() && CompareBytes(exclude.back(), entry) >= 0)) {
        return Fail("invalid Chinese resource: invalid segmentation exclude entry");
      }
      exclude.push_back(std::move(entry));
    }
    // Later versions may append to this section.
    return 0;
  }

 private:
  const std::string& bytes_;
  ChineseG2pResources* const out_;
};

ChineseG2pResources::ChineseG2pResources() = default;
ChineseG2pResources::~ChineseG2pResources() = default;

// Returns 0 on success and -1 on failure. Once loaded, later calls return 0 at once and ignore
// their argument. A failed call leaves this object as it was, because parsing fills only the
// temporary one.
int ChineseG2pResources::Load(const CommonResourcePack& pack) {
  if (loaded_)
    return 0;
  // The seven section ids are consecutive from kChineseManifestSection, and this array follows the
  // order of the parser steps below: manifest, characters, phrases, lexicon, HMM, POS, tone
  // sandhi.
  ResourceSection sections[7];
  for (uint32_t i = 0; i < 7; ++i) {
    if (!pack.FindSection(kChineseManifestSection + i, &sections[i])) {
      OFFLINE_TTS_LOG(kOfflineTtsError,
                      "invalid common_resources.pack: Chinese section is absent");
      return -1;
    }
  }
  // All the readers work on this one byte string, with each section's offset counted within it.
  const std::string& bytes = *sections[0].data;
  auto reader = [&bytes](const ResourceSection& s) {
    return ResourcePackReader(bytes, s.offset, s.size);
  };
  ChineseG2pResources fresh;
  ChineseResourceParser parser(bytes, &fresh);
  // The chain stops at the first step that fails. Lexicon has to come before Pos, which writes
  // into the lexicon entries.
  if (parser.Manifest(reader(sections[0])) != 0 ||
      parser.Characters(reader(sections[1])) != 0 ||
      parser.Phrases(reader(sections[2])) != 0 ||
      parser.Lexicon(reader(sections[3])) != 0 ||
      parser.Hmm(reader(sections[4])) != 0 ||
      parser.Pos(reader(sections[5])) != 0 ||
      parser.ToneSandhi(reader(sections[6])) != 0) {
    return -1;
  }
  // This section is optional: when it is absent only a warning is logged and the rule and
  // exclusion lists stay empty. When it is present but malformed, the load fails.
  ResourceSection rules;
  if (!pack.FindSection(kPolyphoneRuleSection, &rules)) {
    OFFLINE_TTS_LOG(kOfflineTtsWarning,
                    "common_resources.pack has no polyphone rule section");
  } else if (parser.Polyphone(reader(rules)) != 0) {
    return -1;
  }

  // The texts lie in the pack, already checked to be in byte order.
  fresh.phrase_index_.Build(fresh.phrases_.size(), [&](size_t i) {
    // The text length is the two bytes before the text, low byte first. It is read from bytes
    // directly since pack_ is assigned only further down.
    const uint32_t offset = fresh.phrases_[i];
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
    return std::string_view(bytes.data() + offset,
                            static_cast<uint16_t>(b[offset - 2] | b[offset - 1] << 8));
  });
  fresh.lexicon_index_.Build(fresh.lexicon_.size(), [&](size_t i) {
    const uint32_t offset = fresh.lexicon_[i].word_offset;
    // Steps back over the eight-byte entry head, whose first two bytes are the text length.
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.data()) + offset - 8;
    return std::string_view(bytes.data() + offset,
                            static_cast<uint16_t>(b[0] | b[1] << 8));
  });
  // From here on nothing can be rejected. The indexes hold positions in phrases_ and lexicon_, and
  // those hold offsets into pack_, so they must be replaced together.
  characters_ = std::move(fresh.characters_);
  pack_ = sections[0].data;
  phrase_index_ = std::move(fresh.phrase_index_);
  lexicon_index_ = std::move(fresh.lexicon_index_);
  phrases_ = std::move(fresh.phrases_);
  max_phrase_chars_ = fresh.max_phrase_chars_;
  lexicon_ = std::move(fresh.lexicon_);
  total_frequency_ = fresh.total_frequency_;
  max_word_chars_ = fresh.max_word_chars_;
  hmm_start_ = fresh.hmm_start_;
  hmm_transitions_ = fresh.hmm_transitions_;
  hmm_emissions_ = std::move(fresh.hmm_emissions_);
  pos_states_ = std::move(fresh.pos_states_);
  pos_characters_ = std::move(fresh.pos_characters_);
  pos_candidates_ = std::move(fresh.pos_candidates_);
  must_neutral_ = std::move(fresh.must_neutral_);
  must_not_neutral_ = std::move(fresh.must_not_neutral_);
  polyphone_rules_ = std::move(fresh.polyphone_rules_);
  segmentation_exclude_ = std::move(fresh.segmentation_exclude_);
  // Set last, after the tables are in place, since it turns later calls into no-ops.
  loaded_ = true;
  OFFLINE_TTS_LOG(kOfflineTtsInfo,
                  "Loaded Chinese G2P resources: %zu characters, %zu phrases, "
                  "%zu Jieba words, %zu POS states",
                  characters_.size(), phrases_.size(), lexicon_.size(),
                  pos_states_.size());
  return 0;
}

// Returns a pointer into characters_, not a copy, or null when the code point has no entry.
const ChineseCharacterEntry* ChineseG2pResources::FindCharacter(
    uint32_t code_point) const {
  auto it = std::lower_bound(characters_.begin(), characters_.end(), code_point,
                             [](const ChineseCharacterEntry& e, uint32_t cp) {
                               return e.code_point < cp;
                             });
  return it != characters_.end() && it->code_point == code_point ? &*it
                                                                  : nullptr;
}

// Does no range check. Callers first pass the entry through ReadPhraseEntry or ReadLexiconEntry,
// which confirm that the text lies inside the pack.
std::string_view ChineseG2pResources::TextAt(uint32_t offset,
                                             uint16_t length) const {
  return std::string_view(pack_->data() + offset, length);
}

// Decodes the fields around a phrase text. With offset 100, length 6 and two syllables, the length
// is at 98, the syllable count at 106 and the first reading's length byte at 107.
bool ChineseG2pResources::ReadPhraseEntry(uint32_t offset,
                                          PhraseEntryInfo* info) const {
  if (!pack_ || !info || offset < 2 || offset > pack_->size())
    return false;
  const auto* b = reinterpret_cast<const uint8_t*>(pack_->data());
  uint16_t length = static_cast<uint16_t>(b[offset - 2] | b[offset - 1] << 8);
  // The extra 1 covers the syllable count byte. The sum is done in 64 bits so that a large offset
  // cannot wrap past the check.
  if (length == 0 || uint64_t{offset} + length + 1 > pack_->size())
    return false;
  uint8_t syllables = b[offset + length];
  if (syllables == 0)
    return false;
  info->text_length = length;
  info->syllable_count = syllables;
  info->readings_position = uint64_t{offset} + length + 1;
  return true;
}

// Needs text_of(i) in CompareBytes order. starts_[k] becomes the first entry sorting at or after
// code point first_ + k, with one closing element. First characters 0x4E00, 0x4E00 and 0x4E02 give
// 0, 2, 2, 3.
template <typename TextOf>
void FirstCodePointIndex::Build(size_t n, TextOf text_of) {
  starts_.clear();
  uint32_t least = 0x10000, greatest = 0;
  for (size_t i = 0; i < n; ++i) {
    uint32_t cp;
    // Only code points below 0x10000 are indexed, which caps the table at 65537 elements. Entries
    // beyond that are still found, since Range falls back to the whole list.
    if (FirstCodePoint(text_of(i), &cp) && cp < 0x10000) {
      least = std::min(least, cp);
      greatest = std::max(greatest, cp);
    }
  }
  // The initial bounds are still crossed, so no entry was indexable; starts_ stays empty and Range
  // reports the whole list.
  if (least > greatest)
    return;
  // Entry i starts with the bytes of cp exactly when it sorts at or after
  // them and before those of cp + 1 (the encoding keeps code point order).
  first_ = least;
  starts_.resize(greatest - least + 2);
  // i only moves forward across the code points, so the texts are passed over once however many
  // gaps there are.
  size_t i = 0;
  for (uint32_t cp = least; cp <= greatest + 1; ++cp) {
    const std::string bytes = CodePointBytes(cp);
    while (i < n && CompareBytes(text_of(i), bytes) < 0)
      ++i;
    starts_[cp - least] = static_cast<uint32_t>(i);
  }
}

// Gives the half-open entry range to search for texts with the same first character. In the
// example at Build, 0x4E00 gives {0, 2} and 0x4E01 gives the empty {2, 2}. When the character
// cannot be looked up the answer is {0, n}, which costs more steps but does not change the result.
std::pair<size_t, size_t> FirstCodePointIndex::Range(std::string_view bytes,
                                                     size_t n) const {
  uint32_t cp;
  if (starts_.empty() || !FirstCodePoint(bytes, &cp) || cp < first_ ||
      cp - first_ + 1 >= starts_.size())
    return {0, n};
  return {starts_[cp - first_], starts_[cp - first_ + 1]};
}

// Returns the pack offset of the phrase text, not its index in phrases_, ready for
// ReadPhraseEntry. Each probe decodes the entry header to learn the length of the text it
// compares.
std::optional<uint32_t> ChineseG2pResources::FindPhrase(
    std::string_view bytes) const {
  auto [lo, hi] = phrase_index_.Range(bytes, phrases_.size());
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    PhraseEntryInfo info;
    // An entry that cannot be decoded gives no direction to continue in, so the search ends as not
    // found.
    if (!ReadPhraseEntry(phrases_[mid], &info))
      return std::nullopt;
    int c = CompareBytes(TextAt(phrases_[mid], info.text_length), bytes);
    if (c == 0)
      return phrases_[mid];
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return std::nullopt;
}

// On success readings holds one string per code point of the span; on failure it is left empty,
// not with a partial list. A null readings returns false.
bool ChineseG2pResources::PhraseReadings(
    std::string_view text,
    const std::vector<DecodedCodePoint>& cps,
    size_t first,
    size_t end,
    std::vector<std::string>* readings) const {
  if (!readings)
    return false;
  readings->clear();
  std::string_view span;
  if (!SpanBytes(text, cps, first, end, &span))
    return false;
  std::optional<uint32_t> offset = FindPhrase(span);
  PhraseEntryInfo info;
  // The syllable count must equal the number of code points in the span, so that reading k belongs
  // to code point first + k.
  if (!offset || !ReadPhraseEntry(*offset, &info) ||
      info.syllable_count != end - first) {
    return false;
  }
  uint64_t p = info.readings_position;
  for (uint8_t k = 0; k < info.syllable_count; ++k) {
    if (p >= pack_->size()) {
      readings->clear();
      return false;
    }
    uint8_t len = static_cast<uint8_t>((*pack_)[p]);
    // Checked before the copy: the length byte plus len bytes must fit. A two-byte reading at p
    // moves p on by 3.
    if (len == 0 || p + 1 + len > pack_->size()) {
      readings->clear();
      return false;
    }
    readings->emplace_back(pack_->data() + p + 1, len);
    p += 1 + len;
  }
  return true;
}

// Tries the longest candidate first and returns the end of the first match, or first itself when
// nothing matches, so a caller must handle a result with no progress. With first 3, end 10 and a
// longest phrase of 4, it tries ends 7, 6, 5 and 4.
size_t ChineseG2pResources::LongestPhraseEnd(
    std::string_view text,
    const std::vector<DecodedCodePoint>& cps,
    size_t first,
    size_t end) const {
  if (first >= end || end > cps.size())
    return first;
  // k is unsigned; the k >= 1 test ends the loop before it could wrap, and skips it when no
  // phrases are loaded.
  for (size_t k = std::min(max_phrase_chars_, end - first); k >= 1; --k) {
    std::string_view span;
    PhraseEntryInfo info;
    if (!SpanBytes(text, cps, first, first + k, &span))
      continue;
    std::optional<uint32_t> offset = FindPhrase(span);
    if (offset && ReadPhraseEntry(*offset, &info) && info.syllable_count == k)
      return first + k;
  }
  return first;
}

// Decodes the eight bytes before the word text, low byte first; b[3] is the reserved byte. *info
// is written only when the checks pass.
bool ChineseG2pResources::ReadLexiconEntry(const LexiconWordRef& word,
                                           LexiconEntryInfo* info) const {
  if (!pack_ || !info || word.word_offset < 8 ||
      word.word_offset > pack_->size()) {
    return false;
  }
  const auto* b = reinterpret_cast<const uint8_t*>(pack_->data()) +
                  word.word_offset - 8;
  LexiconEntryInfo e;
  e.text_length = static_cast<uint16_t>(b[0] | b[1] << 8);
  e.character_count = b[2];
  // The bytes are widened to uint32_t first, since a plain byte would be promoted to int and a
  // shift by 24 could reach its sign bit.
  e.frequency = uint32_t{b[4]} | uint32_t{b[5]} << 8 | uint32_t{b[6]} << 16 |
                uint32_t{b[7]} << 24;
  if (e.text_length == 0 || e.character_count == 0 || e.frequency == 0 ||
      uint64_t{word.word_offset} + e.text_length > pack_->size()) {
    return false;
  }
  *info = e;
  return true;
}

// Returns the index in lexicon_, where FindPhrase returns an offset, because callers also need the
// entry's tag_offset.
std::optional<size_t> ChineseG2pResources::FindLexiconWord(
    std::string_view bytes) const {
  auto [lo, hi] = lexicon_index_.Range(bytes, lexicon_.size());
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    LexiconEntryInfo info;
    if (!ReadLexiconEntry(lexicon_[mid], &info))
      return std::nullopt;
    int c = CompareBytes(TextAt(lexicon_[mid].word_offset, info.text_length),
                         bytes);
    if (c == 0)
      return mid;
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return std::nullopt;
}

// The span form of FindLexiconWord, shared by the lexicon queries below. The stored character
// count must also equal the number of code points in the span.
std::optional<size_t> ChineseG2pResources::SpanLexiconWord(
    std::string_view text,
    const std::vector<DecodedCodePoint>& cps,
    size_t first,
    size_t end) const {
  std::string_view span;
  if (!SpanBytes(text, cps, first, end, &span))
    return std::nullopt;
  std::optional<size_t> index = FindLexiconWord(span);
  LexiconEntryInfo info;
  if (!index || !ReadLexiconEntry(lexicon_[*index], &info) ||
      info.character_count != end - first) {
    return std::nullopt;
  }
  return index;
}

// Lists the dictionary words that start at first, shortest first, each with its length in code
// points and its frequency. Lengths without a word are left out, so the result can be empty.
std::vector<LexiconMatch> ChineseG2pResources::LexiconWordsFrom(
    std::string_view text,
    const std::vector<DecodedCodePoint>& cps,
    size_t first,
    size_t end) const {
  std::vector<LexiconMatch> matches;
  if (first >= end || end > cps.size())
    return matches;
  // No lexicon word is longer than max_word_chars_, so longer spans need no lookup.
  const size_t longest = std::min(end - first, max_word_chars_);
  for (size_t j = 1; j <= longest; ++j) {
    std::optional<size_t> index = SpanLexiconWord(text, cps, first, first + j);
    LexiconEntryInfo info;
    if (index && ReadLexiconEntry(lexicon_[*index], &info))
      matches.push_back(LexiconMatch{j, info.frequency});
  }
  return matches;
}

bool ChineseG2pResources::IsLexiconWord(std::string_view text,
                                        const std::vector<DecodedCodePoint>& cps,
                                        size_t first,
                                        size_t end) const {
  return SpanLexiconWord(text, cps, first, end).has_value();
}

// tag is cleared up front, so it is empty whenever false is returned.
bool ChineseG2pResources::LexiconWordTag(
    std::string_view text,
    const std::vector<DecodedCodePoint>& cps,
    size_t first,
    size_t end,
    std::string* tag) const {
  if (!tag)
    return false;
  tag->clear();
  std::optional<size_t> index = SpanLexiconWord(text, cps, first, end);
  if (!index)
    return false;
  const uint32_t offset = lexicon_[*index].tag_offset;
  // Ruling out 0 also keeps offset - 1 from wrapping. pack_ is set at this point, as
  // SpanLexiconWord finds nothing without it.
  if (offset == 0 || offset > pack_->size())
    return false;
  uint8_t len = static_cast<uint8_t>((*pack_)[offset - 1]);
  if (len == 0 || uint64_t{offset} + len > pack_->size())
    return false;
  tag->assign(pack_->data() + offset, len);
  return true;
}

// Valid states are 0 to 3; others yield 0 rather than an out-of-bounds read. The transition lookup
// below does the same.
double ChineseG2pResources::HmmStartLogProb(int state) const {
  return state >= 0 && state <= 3 ? hmm_start_[state] : 0;
}

double ChineseG2pResources::HmmTransitionLogProb(int from, int to) const {
  return from >= 0 && from <= 3 && to >= 0 && to <= 3
             ? hmm_transitions_[from][to]
             : 0;
}

// An empty result means the state has no entry for the character or the state is out of range,
// which keeps a missing entry distinct from a stored value of 0.
std::optional<double> ChineseG2pResources::HmmEmissionLogProb(
    int state,
    uint32_t code_point) const {
  if (state < 0 || state > 3)
    return std::nullopt;
  const auto& table = hmm_emissions_[state];
  auto it = std::lower_bound(table.begin(), table.end(), code_point,
                             [](const CodePointLogProb& e, uint32_t cp) {
                               return e.code_point < cp;
                             });
  if (it == table.end() || it->code_point != code_point)
    return std::nullopt;
  return it->log_prob;
}

// The slice points into pos_candidates_ without copying, so it must not outlive this object. Its
// states are in ascending order, as checked by the parser.
std::optional<PosCandidateSlice> ChineseG2pResources::PosCandidates(
    uint32_t code_point) const {
  auto it = std::lower_bound(pos_characters_.begin(), pos_characters_.end(),
                             code_point, [](const PosCharacter& c, uint32_t cp) {
                               return c.code_point < cp;
                             });
  if (it == pos_characters_.end() || it->code_point != code_point)
    return std::nullopt;
  return PosCandidateSlice{pos_candidates_.data() + it->first_candidate,
                           it->candidate_count};
}

// Matches the whole word byte for byte; a longer word containing a listed one does not count.
bool ChineseG2pResources::IsMustNeutralToneWord(std::string_view text) const {
  return SortedContains(must_neutral_, text);
}

bool ChineseG2pResources::IsMustNotNeutralToneWord(std::string_view text) const {
  return SortedContains(must_not_neutral_, text);
}

// Gives false for all texts when the pack had no polyphone section, because the list is then
// empty.
bool ChineseG2pResources::IsSegmentationExcluded(std::string_view text) const {
  return SortedContains(segmentation_exclude_, text);
}

}  // namespace offline
}  // namespace voxcore
