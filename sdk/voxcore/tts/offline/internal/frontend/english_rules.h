// The English normaliser's regular-expression rules and the loop that
// replaces their matches.
//
//   const EnglishRules& r = GetEnglishRules();
//   ReplaceEnglishRule("5 % off", r.percent,
//                      [](const std::cmatch& m) { return m.str(1) + " percent"; });
//   // "5 percent off"
//
// ReplaceEnglishRule gives what RegexReplaceEach gives with the rule's
// regex, but starts the matcher only where the rule's EnglishRuleStart
// admits a match, anchored there, with the byte before the position
// visible unless it is where the search resumed: an unanchored search
// starts the matcher at every byte. Patterns are matched byte by byte over
// UTF-8 (MakeRuleRegex). The rules are compiled once; any thread may use
// them.
#ifndef SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_ENGLISH_RULES_H_
#define SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_ENGLISH_RULES_H_

#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace voxcore {
namespace offline {

// Where a rule's match can begin, tested on the bytes there; every match
// passes the test. A rule whose pattern opens with "(^|[^...])" (|lead|)
// begins at the resume point with one of |first|, or at a byte of the
// lead's class that one of |first| follows; any other rule begins with one
// of |first|.
struct EnglishRuleStart {
  enum Lead { kNone, kNonWord, kNonDigit };
  Lead lead;
  const char* first;
};

struct EnglishRule {
  EnglishRule(const char* pattern, EnglishRuleStart start);
  const char* pattern;
  std::regex regex;
  EnglishRuleStart start;
};

// Every match of |rule| in |text|, left to right, replaced by |build|'s
// output. No rule matches the empty string.
std::string ReplaceEnglishRule(
    std::string text,
    const EnglishRule& rule,
    const std::function<std::string(const std::cmatch&)>& build);

struct EnglishRules {
  EnglishRules();
  // Every rule, in the order the normaliser runs them.
  std::vector<const EnglishRule*> All() const;

  EnglishRule web;
  EnglishRule thousands;
  EnglishRule number_abbreviation;
  EnglishRule fraction;
  EnglishRule range;
  EnglishRule ordinal;
  EnglishRule percent;
  EnglishRule decimal;
  EnglishRule negative;
  EnglishRule integer;
  EnglishRule boss;
  EnglishRule error;
  EnglishRule digits;
};

const EnglishRules& GetEnglishRules();

}  // namespace offline
}  // namespace voxcore

#endif  // SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_ENGLISH_RULES_H_
