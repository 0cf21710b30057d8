/*
 * Walks a text byte by byte, uses a cheap test of one or two bytes to skip places where a rule
 * cannot match, and runs the regex anchored at the rest. Text between matches is copied and each
 * match replaced by the callback's output. The result is right only while each rule's start
 * condition admits every place its pattern can match, so the two must be changed together.
 */
#include "sdk/voxcore/tts/offline/internal/frontend/english_rules.h"

#include <string.h>

#include <string_view>
#include <utility>

#include "sdk/voxcore/tts/offline/internal/frontend/text_segmenter.h"
#include "sdk/voxcore/tts/offline/internal/frontend/utf8.h"

namespace voxcore {
namespace offline {
namespace {

constexpr char kDigits[] = "0123456789";
using Start = EnglishRuleStart;

// For the integer rule on "a 12", position 0 fails, but the space at 1 passes because a digit
// follows it. At the resume point "^" can stand in for the lead, so a digit there passes by
// itself.
bool MayStart(std::string_view text, size_t p, bool at_resume, const Start& s) {
  // strchr also finds the terminating NUL, so a NUL byte in the text must be ruled out first.
  auto first = [&s](char c) { return c != '\0' && strchr(s.first, c) != nullptr; };
  if (s.lead == Start::kNone || at_resume) {
    if (first(text[p]))
      return true;
    if (s.lead == Start::kNone)
      return false;
  }
  const auto c = static_cast<unsigned char>(text[p]);
  const bool lead = s.lead == Start::kNonWord ? !IsAsciiWordChar(c) : !IsAsciiDigit(c);
  return lead && p + 1 < text.size() && first(text[p + 1]);
}

}  // namespace

EnglishRule::EnglishRule(const char* pattern, EnglishRuleStart start)
    : pattern(pattern), regex(MakeRuleRegex(pattern)), start(start) {}

std::string ReplaceEnglishRule(
    std::string text,
    const EnglishRule& rule,
    const std::function<std::string(const std::cmatch&)>& build) {
  const char* const base = text.data();
  const char* const end = base + text.size();
  std::string out;
  size_t resume = 0;
  std::cmatch m;
  for (size_t p = 0; p < text.size(); ++p) {
    if (!MayStart(text, p, p == resume, rule.start))
      continue;
    auto flags = std::regex_constants::match_continuous;
    // Lets \b see the byte before p: in "x1st" the ordinal rule must not match at the 1. At the
    // resume point the flags stay off, so "^" matches there.
    if (p > resume) {
      flags |= std::regex_constants::match_prev_avail |
               std::regex_constants::match_not_bol;
    }
    if (!std::regex_search(base + p, end, m, rule.regex, flags) ||
        m.length(0) == 0)
      continue;
    if (out.empty())
      out.reserve(text.size());
    out.append(text, resume, p - resume);
    out += build(m);
    resume = p + static_cast<size_t>(m.length(0));
    // The loop's ++p then lands on |resume|. Matches are never empty here, so this cannot
    // underflow.
    p = resume - 1;
  }
  if (resume == 0)
    return text;
  out.append(text, resume, std::string::npos);
  return out;
}

// Trailing context is a lookahead, so it is not consumed: in "1/2 3/4" the space after the first
// fraction can still be the second one's lead.
EnglishRules::EnglishRules()
    : web("(?:[Hh][Tt][Tt][Pp][Ss]?://|[Ww][Ww][Ww]\\.)"
          "[A-Za-z0-9._~:/?#@!$&'()*+,;=%-]+",
          {Start::kNone, "HhWw"}),
      thousands("([0-9][0-9,]+[0-9])", {Start::kNone, kDigits}),
      number_abbreviation(
          "(^|[^A-Za-z0-9_])[Nn][Oo]\\.\\s*([0-9]+)(?=$|[^A-Za-z0-9_])",
          {Start::kNonWord, "Nn"}),
      fraction("(^|[^0-9])([0-9]+)/([0-9]+)(?=$|[^0-9])",
               {Start::kNonDigit, kDigits}),
      range("(^|[^A-Za-z0-9_])([0-9]+)[ \\t]*(?:-|\xe2\x80\x93)[ \\t]*([0-9]+)"
            "(?=$|[^A-Za-z0-9_])",
            {Start::kNonWord, kDigits}),
      ordinal("\\b([0-9]+)([Ss][Tt]|[Nn][Dd]|[Rr][Dd]|[Tt][Hh])\\b",
              {Start::kNone, kDigits}),
      percent("([0-9])[ \\t]*%", {Start::kNone, kDigits}),
      decimal("(^|[^0-9])(-?)([0-9]+)\\.([0-9]+)(?=$|[^0-9])",
              {Start::kNonDigit, "-0123456789"}),
      negative("(^|[^A-Za-z0-9_])-([0-9]+)(?=$|[^0-9])", {Start::kNonWord, "-"}),
      integer("(^|[^A-Za-z0-9_])([0-9]+)(?=$|[^A-Za-z0-9_])",
              {Start::kNonWord, kDigits}),
      boss("(^|[^A-Za-z0-9_])BOSS(?=$|[^A-Za-z0-9_])", {Start::kNonWord, "B"}),
      error("(^|[^A-Za-z0-9_])ERROR(?=$|[^A-Za-z0-9_])", {Start::kNonWord, "E"}),
      digits("[0-9]+", {Start::kNone, kDigits}) {}

std::vector<const EnglishRule*> EnglishRules::All() const {
  return {&web,     &thousands, &number_abbreviation, &fraction, &range,
          &ordinal, &percent,   &decimal,             &negative, &integer,
          &boss,    &error,     &digits};
}

const EnglishRules& GetEnglishRules() {
  // Never deleted, so the rules stay usable during static destruction.
  static const EnglishRules* const rules = new EnglishRules();
  return *rules;
}

}  // namespace offline
}  // namespace voxcore
