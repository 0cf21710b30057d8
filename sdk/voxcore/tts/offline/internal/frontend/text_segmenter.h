// The text segmenter: cuts text at punctuation into pieces of bounded
// length. SplitSentences cuts appended text into slices (mode 1) or a
// document into sentences within the group budget (mode 0);
// TextSegmenter::BuildSynthesisGroups cuts a normalised document into
// synthesis groups of at most three segments.
//
//   std::vector<std::string> sentences;
//   SplitSentences("你好。Dr. Smith is here!", 1, TextSegmenterLimits(),
//                  &sentences);  // {"你好。", "Dr. Smith is here!"}
//   TextSegmenter segmenter{TextSegmenterLimits()};
//   std::vector<std::vector<std::string>> groups;
//   segmenter.BuildSynthesisGroups("一，二，三，四。", &groups);
//   // {{"一，", "二，", "三，"}, {"四。"}}
//
// Length: CJK ideographs count against a CJK limit, Latin letters and
// digits against a Latin limit; a piece is over budget when
// cjk / cjk_limit + latin / latin_limit > 1, computed exactly.
//
// Sentence ends inside web addresses, domain names, decimals, thousands
// separators, clock times and the usual abbreviations ("Dr.", "e.g.", an
// initial) are not cuts; closing quotes and brackets stay with the piece
// they end. The cost is linear in the text length.
//
// RegexReplaceEach is the replacement loop of the normalisation rules.
//
// Stateless apart from the limits; callable on any thread.
#ifndef SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_TEXT_SEGMENTER_H_
#define SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_TEXT_SEGMENTER_H_

#include <stddef.h>

#include <functional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace voxcore {
namespace offline {

// Length limits; all must be non-zero.
struct TextSegmenterLimits {
  // A synthesis group, a mode-0 sentence, a piece of an over-long clause.
  size_t group_cjk_limit = 80;
  size_t group_latin_limit = 240;
  // A clause.
  size_t clause_cjk_limit = 24;
  size_t clause_latin_limit = 72;
};

// Mode 0: pieces within the group budget, cut at any clause punctuation
// when needed and at every sentence end. Mode 1: clauses joined into
// sentences of at most three. The pieces concatenate back to |text|.
// Returns 0, or -1 for a null output, a zero limit, a mode above 1 or
// invalid UTF-8 (logged). The output is cleared first.
int SplitSentences(std::string_view text,
                   int mode,
                   const TextSegmenterLimits& limits,
                   std::vector<std::string>* sentences);

// Cuts a document into groups of at most three segments. A segment that is
// not the last of its group ends at a clause cut; a sentence end always
// ends its group; an over-long clause becomes groups of one piece each.
class TextSegmenter {
 public:
  explicit TextSegmenter(const TextSegmenterLimits& limits);
  TextSegmenter(const TextSegmenter&) = delete;
  TextSegmenter& operator=(const TextSegmenter&) = delete;

  // 0, or -1 for a null output, a zero limit or invalid UTF-8 (logged).
  // The output is cleared first; empty text gives no groups.
  int BuildSynthesisGroups(std::string_view document,
                           std::vector<std::vector<std::string>>* groups) const;

 private:
  const TextSegmenterLimits limits_;
};

// Compiles a normalisation rule: ECMAScript under the "C" locale (so "\d",
// "\s" and "\b" are ASCII classes over bytes). With libstdc++ it is matched
// by the breadth-first automaton, whose stack use does not grow with the
// text (a 1 MiB run is safe on a 512 KiB thread stack); among matches
// starting at one position the longest wins (for greedy rules the ECMAScript
// result) and back-references are refused. A pattern that does not compile
// is logged and matches nothing. Compile each rule once, e.g. into a
// function-local static.
std::regex MakeRuleRegex(const char* pattern);

// Replaces every non-overlapping match of |re|, left to right, by what
// |replace| returns for it, copying the text between matches. Each search
// resumes at the end of the previous match as if the text began there ("^"
// matches there, "\b" sees no byte before it) while lookaheads see the text
// to its end. An empty match replaces nothing: one code point is copied and
// the search goes on, so every pattern terminates.
std::string RegexReplaceEach(
    std::string_view text,
    const std::regex& re,
    const std::function<std::string(const std::cmatch&)>& replace);

}  // namespace offline
}  // namespace voxcore

#endif  // SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_TEXT_SEGMENTER_H_
