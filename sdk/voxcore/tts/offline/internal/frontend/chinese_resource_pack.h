// ChineseG2pResources: the Chinese sections of the common resource pack,
// validated byte by byte once and then searched in place: the character
// dictionary, the phrase dictionary, the Jieba lexicon, HMM and
// part-of-speech model, the tone sandhi lists, and the optional polyphone
// rules with the segmentation exclude list.
//
//   ChineseG2pResources res;
//   if (res.Load(pack) != 0) return -1;  // pack: a loaded CommonResourcePack
//   std::vector<DecodedCodePoint> cps;
//   DecodeUtf8("银行", &cps);
//   std::vector<std::string> readings;
//   res.PhraseReadings("银行", cps, 0, 2, &readings);  // {"yin2", "hang2"}
//   res.LongestPhraseEnd("银行", cps, 0, 2);            // 2
//
// Phrase and lexicon texts are not copied: the record shares the pack's
// buffer and keeps 32-bit offsets of the texts; lookups binary-search them.
// Spans are half-open code-point ranges [first, end) of a decoded text; an
// empty or out-of-range span gives the negative answer.
//
// Threading: Load on one thread; afterwards every lookup may run on any
// thread.
#ifndef SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_CHINESE_RESOURCE_PACK_H_
#define SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_CHINESE_RESOURCE_PACK_H_

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/voxcore/tts/offline/internal/frontend/utf8.h"

namespace voxcore {
namespace offline {

class CommonResourcePack;

// Where the entries of a byte-sorted list that begin with one code point
// lie: a start index for every code point from the least to the greatest
// first code point below U+10000, so that a lookup searches the few
// entries of its first character instead of the whole list.
class FirstCodePointIndex {
 public:
  // Entry i of |n|, in byte order, is |text_of(i)|.
  template <typename TextOf>
  void Build(size_t n, TextOf text_of);
  // [begin, end) holding every entry that |bytes| may equal; the whole
  // list when |bytes| starts with no indexed code point.
  std::pair<size_t, size_t> Range(std::string_view bytes, size_t n) const;

 private:
  uint32_t first_ = 0;
  std::vector<uint32_t> starts_;
};

extern const char kChineseManifestSource[];  // "pypinyin-json+jieba"
extern const char kChineseManifestFormat[];  // "chinese_g2p.resources/v1"

struct ChineseCharacterEntry {
  uint32_t code_point = 0;
  // The first is the default reading.
  std::vector<std::string> readings;
};

// Offsets into the pack of a lexicon word's text and of its POS tag.
struct LexiconWordRef {
  uint32_t word_offset = 0;
  uint32_t tag_offset = 0;
};

struct CodePointLogProb {
  uint32_t code_point = 0;
  double log_prob = 0;
};

struct PosTransition {
  uint16_t to = 0;
  double log_prob = 0;
};

struct PosState {
  // 0 B, 1 E, 2 M, 3 S.
  uint8_t position = 0;
  std::string tag;
  double start = 0;
  std::vector<PosTransition> transitions;
  std::vector<CodePointLogProb> emissions;
};

struct PosCharacter {
  uint32_t code_point = 0;
  uint32_t first_candidate = 0;
  uint32_t candidate_count = 0;
};

struct PolyphoneRule {
  std::string character;
  std::string tag_prefix;
  std::string reading;
};

// What the bytes around a phrase text say.
struct PhraseEntryInfo {
  uint16_t text_length = 0;
  uint8_t syllable_count = 0;
  // Offset of the first reading's length byte.
  uint64_t readings_position = 0;
};

struct LexiconEntryInfo {
  uint16_t text_length = 0;
  uint8_t character_count = 0;
  uint32_t frequency = 0;
};

// A lexicon word starting a span: |length| code points, its frequency.
struct LexiconMatch {
  size_t length = 0;
  uint32_t frequency = 0;
};

// A slice of the POS candidate indices.
struct PosCandidateSlice {
  const uint16_t* data = nullptr;
  size_t size = 0;
};

class ChineseG2pResources {
 public:
  ChineseG2pResources();
  ChineseG2pResources(const ChineseG2pResources&) = delete;
  ChineseG2pResources& operator=(const ChineseG2pResources&) = delete;
  ~ChineseG2pResources();

  // Validates and takes the Chinese sections of |pack|. 0 on success (at
  // once when already loaded); -1 with one error line on the first broken
  // rule, leaving this record as it was.
  int Load(const CommonResourcePack& pack);
  bool IsLoaded() const { return loaded_; }

  const ChineseCharacterEntry* FindCharacter(uint32_t code_point) const;

  // Pack offset of the phrase text equal to |bytes|.
  std::optional<uint32_t> FindPhrase(std::string_view bytes) const;
  bool ReadPhraseEntry(uint32_t offset, PhraseEntryInfo* info) const;
  // The readings of the phrase spanning [first, end), one per character.
  bool PhraseReadings(std::string_view text,
                      const std::vector<DecodedCodePoint>& cps,
                      size_t first,
                      size_t end,
                      std::vector<std::string>* readings) const;
  // The end of the longest phrase starting at |first| within the span;
  // |first| when none does.
  size_t LongestPhraseEnd(std::string_view text,
                          const std::vector<DecodedCodePoint>& cps,
                          size_t first,
                          size_t end) const;

  // Index into lexicon() of the word equal to |bytes|.
  std::optional<size_t> FindLexiconWord(std::string_view bytes) const;
  bool ReadLexiconEntry(const LexiconWordRef& word, LexiconEntryInfo* info) const;
  // Every lexicon word starting at |first| within the span, shortest first.
  std::vector<LexiconMatch> LexiconWordsFrom(
      std::string_view text,
      const std::vector<DecodedCodePoint>& cps,
      size_t first,
      size_t end) const;
  bool IsLexiconWord(std::string_view text,
                     const std::vector<DecodedCodePoint>& cps,
                     size_t first,
                     size_t end) const;
  // The POS tag of the lexicon word spanning [first, end).
  bool LexiconWordTag(std::string_view text,
                      const std::vector<DecodedCodePoint>& cps,
                      size_t first,
                      size_t end,
                      std::string* tag) const;
  uint64_t TotalFrequency() const { return total_frequency_; }

  // HMM states 0 to 3 (B, E, M, S); 0 for a state above 3.
  double HmmStartLogProb(int state) const;
  double HmmTransitionLogProb(int from, int to) const;
  std::optional<double> HmmEmissionLogProb(int state, uint32_t code_point) const;

  const std::vector<PosState>& PosStates() const { return pos_states_; }
  std::optional<PosCandidateSlice> PosCandidates(uint32_t code_point) const;

  bool IsMustNeutralToneWord(std::string_view text) const;
  bool IsMustNotNeutralToneWord(std::string_view text) const;
  bool IsSegmentationExcluded(std::string_view text) const;
  const std::vector<PolyphoneRule>& PolyphoneRules() const {
    return polyphone_rules_;
  }

  // The parsed tables, for callers that walk them.
  const std::vector<ChineseCharacterEntry>& characters() const {
    return characters_;
  }
  const std::vector<uint32_t>& phrases() const { return phrases_; }
  const std::vector<LexiconWordRef>& lexicon() const { return lexicon_; }
  size_t max_phrase_chars() const { return max_phrase_chars_; }
  size_t max_word_chars() const { return max_word_chars_; }
  const std::shared_ptr<const std::string>& pack() const { return pack_; }

 private:
  friend class ChineseResourceParser;

  std::string_view TextAt(uint32_t offset, uint16_t length) const;
  // The lexicon index of the word spanning [first, end) with as many
  // characters as the span has.
  std::optional<size_t> SpanLexiconWord(std::string_view text,
                                        const std::vector<DecodedCodePoint>& cps,
                                        size_t first,
                                        size_t end) const;

  bool loaded_ = false;
  std::vector<ChineseCharacterEntry> characters_;
  std::shared_ptr<const std::string> pack_;
  std::vector<uint32_t> phrases_;
  FirstCodePointIndex phrase_index_;
  size_t max_phrase_chars_ = 0;
  std::vector<LexiconWordRef> lexicon_;
  FirstCodePointIndex lexicon_index_;
  uint64_t total_frequency_ = 0;
  size_t max_word_chars_ = 0;
  std::array<double, 4> hmm_start_{};
  std::array<std::array<double, 4>, 4> hmm_transitions_{};
  std::array<std::vector<CodePointLogProb>, 4> hmm_emissions_;
  std::vector<PosState> pos_states_;
  std::vector<PosCharacter> pos_characters_;
  std::vector<uint16_t> pos_candidates_;
  std::vector<std::string> must_neutral_;
  std::vector<std::string> must_not_neutral_;
  std::vector<PolyphoneRule> polyphone_rules_;
  std::vector<std::string> segmentation_exclude_;
};

}  // namespace offline
}  // namespace voxcore

#endif  // SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_CHINESE_RESOURCE_PACK_H_
