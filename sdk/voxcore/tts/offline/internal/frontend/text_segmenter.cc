/*
 * Cuts UTF-8 text into sentences or into groups of clauses for synthesis, and holds two regex
 * helpers for text rules that are separate from that path. Analysis decodes the text once and
 * flags boundaries, closing quotes and address context. SplitPieces() then walks the code points
 * and cuts by punctuation and budget, and MergeBlank() folds whitespace pieces into their
 * neighbours. SplitSentences() and BuildSynthesisGroups() both start from these ranges. The ranges
 * are half-open code point indexes that adjoin and cover the text, so a merge can extend an end
 * without losing characters.
 */
#include "sdk/voxcore/tts/offline/internal/frontend/text_segmenter.h"

#include <stdint.h>

#include <locale>

#include "sdk/voxcore/tts/offline/internal/frontend/utf8.h"
#include "sdk/voxcore/tts/offline/internal/offline_tts_log.h"

namespace voxcore {
namespace offline {

namespace {

// Stands for "no character" at either end of the text. It lies above the Unicode range, so a
// comparison with a real character fails without a bounds check.
constexpr uint32_t kNone = 0xFFFFFFFF;

bool IsClausePunct(uint32_t cp) {
  return cp == ',' || cp == ':' || cp == ';' || cp == 0xFF0C || cp == 0xFF1A ||
         cp == 0xFF1B || cp == 0x3001;
}

// Characters that end the token a web address or domain name may sit in.
bool IsTokenDelimiter(uint32_t cp) {
  if (IsAsciiSpace(cp) || IsCjkIdeograph(cp))
    return true;
  switch (cp) {
    case '"': case 0xFF01: case 0xFF0C: case 0xFF1F: case '\'': case '(':
    case '[': case 0x3001: case 0x3002: case '{': case 0xFF02: case 0xFF08:
    case 0x300A: case 0x3010: case 0x201C: case 0x2018:
      return true;
    default:
      return false;
  }
}

// A character after a mark that shows the address ended at the mark.
bool EndsAddress(uint32_t cp) {
  if (IsAsciiSpace(cp) || IsCjkIdeograph(cp) || IsEmoji(cp))
    return true;
  switch (cp) {
    case '"': case '\'': case ')': case ']': case 0xFF01: case 0xFF1F:
    case 0x3002: case '}': case 0xFF02: case 0xFF09: case 0x300B:
    case 0x3011: case 0x2019: case 0x201D:
      return true;
    default:
      return false;
  }
}

bool IsAlnum(uint32_t cp) {
  return IsAsciiLetter(cp) || IsAsciiDigit(cp);
}

// Everything the boundary decisions need, computed in one pass per text so
// that the cost stays linear however many marks the text holds.
class Analysis {
 public:
  int Init(std::string_view text) {
    text_ = text;
    cps_.clear();
    flags_.clear();
    // The byte count is an upper bound on the code points, so neither vector grows while decoding.
    cps_.reserve(text.size());
    flags_.reserve(text.size());
    size_t p = 0;
    while (p < text.size()) {
      const unsigned char b = static_cast<unsigned char>(text[p]);
      if (b < 0x80) {
        cps_.push_back(b);
        flags_.push_back(0);
        ++p;
        continue;
      }
      uint32_t cp = 0;
      size_t len = 0;
      // A decoding failure ends the whole call, and both callers then return -1 with their output
      // empty.
      if (DecodeUtf8At(text, p, &cp, &len) != 0)
        return -1;
      cps_.push_back(cp);
      // A sequence has at most four bytes, so its length - 1 fits the two low bits and leaves the
      // others for the flags.
      flags_.push_back(static_cast<uint8_t>(len - 1));
      p += len;
    }
    n_ = cps_.size();
    ComputeClosingQuotes();
    // Also marks the boundaries, each once its address context is known.
    ComputeAddressContext();
    return 0;
  }

  size_t size() const { return n_; }
  // Reading past the end is allowed, so callers look at i + 1 without a check.
  uint32_t At(size_t i) const { return i < n_ ? cps_[i] : kNone; }
  uint32_t Prev(size_t i) const { return i > 0 ? At(i - 1) : kNone; }
  bool IsBoundary(size_t i) const { return flags_[i] & kBoundary; }
  bool HasBoundary(size_t b, size_t e) const {
    for (size_t i = b; i < e; ++i) {
      if (IsBoundary(i))
        return true;
    }
    return false;
  }
  size_t Cjk(size_t b, size_t e) const {
    size_t n = 0;
    for (size_t i = b; i < e; ++i)
      n += IsCjkIdeograph(cps_[i]);
    return n;
  }
  size_t Latin(size_t b, size_t e) const {
    size_t n = 0;
    for (size_t i = b; i < e; ++i)
      n += IsLatinChar(cps_[i]);
    return n;
  }

  // Byte offset of code point |i|. Callers ask in increasing order, so a
  // cursor walks forward instead of every code point keeping its offset.
  size_t ByteAt(size_t i) const {
    // A step back restarts the walk at the first byte. The answer stays right, but many steps back
    // would make the cost quadratic.
    if (i < cursor_index_) {
      cursor_index_ = 0;
      cursor_offset_ = 0;
    }
    for (; cursor_index_ < i && cursor_index_ < n_; ++cursor_index_)
      cursor_offset_ += (flags_[cursor_index_] & kLengthMask) + 1;
    return i < n_ ? cursor_offset_ : text_.size();
  }
  std::string Text(size_t b, size_t e) const {
    size_t begin = ByteAt(b);
    size_t end = ByteAt(e);
    return std::string(text_.substr(begin, end - begin));
  }
  bool IsBlank(size_t b, size_t e) const {
    for (size_t i = b; i < e; ++i) {
      if (!IsAsciiSpace(At(i)))
        return false;
    }
    return true;
  }

  bool IsClosingMark(size_t i) const {
    switch (At(i)) {
      case '\'': case ')': case ']': case '}': case 0x2019: case 0x201D:
      case 0x300B: case 0x3011: case 0xFF09:
        return true;
      case '"': case 0xFF02:
        return (flags_[i] & kClosingQuote) != 0;
      default:
        return false;
    }
  }

  bool IsSentenceEndMark(size_t i) const {
    switch (At(i)) {
      case '!': case '?': case 0x3002: case 0xFF01: case 0xFF1F: case 0x2026:
      case 0x22EF: case 0x2025:
        return true;
      case '.': case 0xFF0E:
        // A stop right before a digit belongs to the number that follows: in "OK!.5" the piece
        // ends after "!" and ".5" opens the next one.
        return !IsDigitEitherWidth(At(i + 1));
      default:
        return false;
    }
  }

  // Clause punctuation that never cuts: separators between digits, and
  // punctuation inside web addresses.
  bool IsProtected(size_t i) const {
    uint32_t cp = At(i);
    // Keeps numbers such as "1,000" and "12:30" in one piece; a digit is needed on both sides.
    if ((cp == ',' || cp == ':' || cp == 0xFF0C || cp == 0xFF1A) &&
        IsDigitEitherWidth(Prev(i)) && IsDigitEitherWidth(At(i + 1))) {
      return true;
    }
    return (cp == ',' || cp == ':' || cp == ';') && InsideAddress(i);
  }

  // Past |i| and every following mark that stays with the piece it ends.
  size_t AfterTrailing(size_t i) const {
    // In "Hi?!)" the "?" is the boundary, and "!" and ")" are taken in here; otherwise they would
    // open the next piece.
    while (i < n_ && (IsSentenceEndMark(i) || IsClausePunct(At(i)) ||
                      IsClosingMark(i))) {
      ++i;
    }
    return i;
  }

 private:
  void ComputeClosingQuotes() {
    size_t ascii = 0, full = 0;
    for (size_t i = 0; i < n_; ++i) {
      // A straight quote looks the same on both sides, so parity decides: the second, fourth and
      // so on count as closing. The two widths are counted apart.
      if ((At(i) == '"' && (ascii++ % 2) == 1) ||
          (At(i) == 0xFF02 && (full++ % 2) == 1)) {
        flags_[i] |= kClosingQuote;
      }
    }
  }

  bool PrefixAt(size_t j) const {
    // A cheap first test, as this runs at each code point: the prefixes start with h or w.
    const uint32_t c = At(j);
    if (c != 'h' && c != 'H' && c != 'w' && c != 'W')
      return false;
    static const char* const kPrefixes[] = {"http://", "https://", "www."};
    for (const char* prefix : kPrefixes) {
      size_t k = 0;
      for (; prefix[k]; ++k) {
        uint32_t cp = At(j + k);
        // The range test must come first, because the cast to char would turn a wide code point,
        // or kNone past the end, into an unrelated byte.
        if (cp >= 0x80 || ToLowerAscii(static_cast<char>(cp)) != prefix[k])
          break;
      }
      if (!prefix[k])
        return true;
    }
    return false;
  }

  // kAddressContext: the token that ends at i starts a web address at or
  // before i, or holds a domain name before i.
  void ComputeAddressContext() {
    size_t token_start = 0;
    size_t last_prefix = SIZE_MAX;
    bool domain_seen = false;
    // The run of domain characters in progress.
    bool in_run = false, has_dot = false, labels_ok = false;
    bool label_letters = false, last_alnum = false;
    size_t label_len = 0;
    // The run so far reads as a domain name: it has a dot, no label before the last is empty or
    // begins or ends with a hyphen, and the last label is two or more letters. "example.com"
    // passes; "3.14" and "a.b" do not.
    auto run_valid = [&] {
      return in_run && has_dot && labels_ok && label_len >= 2 && label_letters;
    };
    for (size_t i = 0; i < n_; ++i) {
      if (PrefixAt(i))
        last_prefix = i;
      // A prefix counts while it lies in the current token; a delimiter moves token_start past it.
      bool prefix = last_prefix != SIZE_MAX && last_prefix >= token_start;
      // The flag describes the text before i, so it is set before i joins the run.
      // ComputeBoundary() reads it through InsideAddress(), so it must also be set before that
      // call.
      if (prefix || domain_seen || run_valid())
        flags_[i] |= kAddressContext;
      if (ComputeBoundary(i))
        flags_[i] |= kBoundary;
      uint32_t cp = At(i);
      if (IsTokenDelimiter(cp)) {
        token_start = i + 1;
        domain_seen = false;
        in_run = false;
        continue;
      }
      if (IsAlnum(cp)) {
        if (!in_run) {
          in_run = true;
          has_dot = false;
          labels_ok = true;
          label_len = 0;
          label_letters = true;
        }
        ++label_len;
        label_letters = label_letters && IsAsciiLetter(cp);
        last_alnum = true;
      } else if (cp == '.' && in_run) {
        if (label_len == 0 || !last_alnum)
          labels_ok = false;
        has_dot = true;
        label_len = 0;
        label_letters = true;
        last_alnum = false;
      } else if (cp == '-' && in_run) {
        if (label_len == 0)
          labels_ok = false;
        ++label_len;
        label_letters = false;
        last_alnum = false;
      } else if (in_run) {
        // In "example.com/a,b" the "/" ends a valid run and sets domain_seen, so the later ","
        // still has address context and does not cut.
        if (run_valid())
          domain_seen = true;
        in_run = false;
      }
    }
  }

  bool InsideAddress(size_t i) const {
    // A mark followed by nothing, a space or a closing mark ends the address instead, so the comma
    // in "example.com, then" still cuts.
    uint32_t next = At(i + 1);
    return next != kNone && !EndsAddress(next) &&
           (flags_[i] & kAddressContext) != 0;
  }

  // Tells whether the "." at i closes a listed short word or a lone capital, with more text to
  // follow. If nothing or a punctuation mark comes next, the stop counts as a sentence end, as in
  // a final "etc.".
  bool EndsAbbreviation(size_t i) const {
    size_t j = i + 1;
    while (j < n_ && IsAsciiSpace(At(j)))
      ++j;
    uint32_t after = At(j);
    if (after == kNone ||
        !(IsAsciiLetter(after) || IsAsciiDigit(after) || IsCjkIdeograph(after)))
      return false;
    // No listed word is longer than four characters.
    std::string word;
    size_t k = i;
    // The loop can take in a fifth character, which shows that the word is too long. Without it
    // the tail of a longer word, such as "prof" in "xprof", would match the list.
    while (k > 0 && word.size() <= 4) {
      uint32_t cp = At(k - 1);
      if (!IsAsciiLetter(cp) && cp != '.')
        break;
      word.insert(word.begin(), static_cast<char>(cp));
      --k;
    }
    if (word.size() > 4 || word.empty())
      return false;
    // An initial, as in "J. Smith".
    if (word.size() == 1 && word[0] >= 'A' && word[0] <= 'Z')
      return true;
    static const char* const kWords[] = {
        "mr", "mrs", "ms", "dr", "prof", "sr",  "jr",  "st",
        "vs", "no",  "lv", "etc", "e.g", "i.e", "u.s", "u.k"};
    std::string lower = ToLowerAscii(word);
    for (const char* w : kWords) {
      if (lower == w)
        return true;
    }
    return false;
  }

  // Decides whether the mark at i ends a sentence. Line breaks and the wide "。", "！" and "？" do so
  // outright; the others depend on their neighbours.
  bool ComputeBoundary(size_t i) const {
    const uint32_t cp = At(i);
    const uint32_t next = At(i + 1);
    switch (cp) {
      case '\n': case '\r': case 0x3002: case 0xFF01: case 0xFF1F:
        return true;
      case '!': case '?':
        return !InsideAddress(i);
      case 0x2026: case 0x2025: case 0x22EF:
        // In a run of the same ellipsis character the last one is the boundary, so "……" cuts once.
        return next != cp;
      case '.': {
        // In "..." the last dot is the one judged. The digit test keeps "3.5" whole, and the
        // letter test below does the same for the inner dot of "e.g.".
        if (next == '.' || InsideAddress(i) || IsDigitEitherWidth(next))
          return false;
        if (IsLetterEitherWidth(Prev(i)) && IsLetterEitherWidth(next))
          return false;
        return !EndsAbbreviation(i);
      }
      case 0xFF0E:
        return !IsDigitEitherWidth(next) &&
               !(IsLetterEitherWidth(Prev(i)) && IsLetterEitherWidth(next));
      default:
        return false;
    }
  }

  // Per code point: its length - 1 and what the passes found.
  static constexpr uint8_t kLengthMask = 0x03;
  static constexpr uint8_t kClosingQuote = 0x04;
  static constexpr uint8_t kAddressContext = 0x08;
  static constexpr uint8_t kBoundary = 0x10;

  // A view into the caller's text, which must outlive this object.
  std::string_view text_;
  std::vector<uint32_t> cps_;
  std::vector<uint8_t> flags_;
  size_t n_ = 0;
  // ByteAt() moves the cursor even though it is const, so one Analysis must not be used from two
  // threads at once.
  mutable size_t cursor_index_ = 0;
  mutable size_t cursor_offset_ = 0;
};

struct Range {
  size_t begin;
  size_t end;
};

struct Budget {
  size_t cjk_limit;
  size_t latin_limit;
  // Tests cjk / cjk_limit + latin / latin_limit > 1, multiplied out to avoid division. With limits
  // 10 and 20, 5 ideographs and 10 Latin characters give 100 + 100 against 200 and still fit; an
  // eleventh Latin character gives 210 and is over.
  bool Over(size_t cjk, size_t latin) const {
    using Wide = unsigned __int128;
    // A product of two size_t values can need 128 bits, so one factor of each is widened before
    // multiplying.
    return Wide{cjk_limit} * latin_limit <
           Wide{latin} * cjk_limit + Wide{cjk} * latin_limit;
  }
};

// A zero would break the ratio in Budget: with a CJK limit of 0, Latin characters would weigh
// nothing and a single ideograph would be over.
bool ValidLimits(const TextSegmenterLimits& l) {
  return l.group_cjk_limit && l.group_latin_limit && l.clause_cjk_limit &&
         l.clause_latin_limit;
}

// Clause splitting (|budget_mode| false: "、" is a soft cut, "," ";" "，"
// "；" hard cuts) or budget splitting (every clause punctuation a soft cut).
// Sentence boundaries cut in both.
std::vector<Range> SplitPieces(const Analysis& a, Budget budget, bool budget_mode) {
  std::vector<Range> pieces;
  const size_t n = a.size();
  size_t start = 0, i = 0, cjk = 0, latin = 0, soft = 0;
  // Scanning resumes at the cut, which may lie behind i, so the characters after a soft cut are
  // counted again for the new piece.
  auto cut = [&](size_t end) {
    pieces.push_back(Range{start, end});
    start = i = end;
    cjk = latin = soft = 0;
  };
  while (i < n) {
    const uint32_t cp = a.At(i);
    bool counted = true;
    if (IsCjkIdeograph(cp))
      ++cjk;
    else if (IsLatinChar(cp))
      ++latin;
    else
      counted = false;
    // In clause mode a colon gives neither a soft nor a hard cut; it matters in budget mode alone.
    const bool punct = IsClausePunct(cp) && !a.IsProtected(i);
    if (budget_mode ? punct : (cp == 0x3001)) {
      // A later mark replaces an earlier one, so the cut falls at the last mark reached within the
      // budget. With a CJK limit of 10, six ideographs, "，" and five more make 11; the cut goes
      // after "，" and the five are carried over.
      soft = a.AfterTrailing(i + 1);
      counted = true;
    }
    // The budget only changes with the counts, and a soft cut only matters
    // once set: both checks wait for one of them to change.
    if (counted && soft > start && budget.Over(cjk, latin)) {
      // With no soft cut since start, the piece grows past the budget until a mark turns up.
      // BuildSynthesisGroups() splits such clauses itself if they also exceed the group budget.
      cut(soft);
      continue;
    }
    if (!budget_mode && punct &&
        (cp == ',' || cp == ';' || cp == 0xFF0C || cp == 0xFF1B)) {
      cut(a.AfterTrailing(i + 1));
      continue;
    }
    if (a.IsBoundary(i)) {
      cut(a.AfterTrailing(i + 1));
      continue;
    }
    ++i;
  }
  if (start < n)
    pieces.push_back(Range{start, n});
  return pieces;
}

// Whitespace-only pieces join their neighbours.
std::vector<Range> MergeBlank(const Analysis& a, const std::vector<Range>& in) {
  std::vector<Range> out;
  size_t pending = SIZE_MAX;
  for (Range r : in) {
    if (a.IsBlank(r.begin, r.end)) {
      if (!out.empty())
        out.back().end = r.end;
      else if (pending == SIZE_MAX)
        pending = r.begin;
      continue;
    }
    if (pending != SIZE_MAX) {
      // Leading whitespace has no piece before it, so it is carried to the first piece with
      // content.
      r.begin = pending;
      pending = SIZE_MAX;
    }
    out.push_back(r);
  }
  // A text of nothing but whitespace stays one range instead of vanishing.
  if (out.empty() && pending != SIZE_MAX)
    out.push_back(Range{pending, in.back().end});
  return out;
}

std::string_view TrimLeft(std::string_view s) {
  size_t b = 0;
  while (b < s.size() && IsAsciiSpace(static_cast<unsigned char>(s[b])))
    ++b;
  return s.substr(b);
}

std::string_view TrimRight(std::string_view s) {
  size_t e = s.size();
  while (e > 0 && IsAsciiSpace(static_cast<unsigned char>(s[e - 1])))
    --e;
  return s.substr(0, e);
}

// libstdc++'s default executor recurses once per character matched and
// overflows a thread's stack on long runs; its polynomial (breadth-first)
// executor walks the text in a loop, its recursion bounded by the pattern.
// Other standard libraries get plain ECMAScript.
#if defined(__GLIBCXX__)
constexpr std::regex_constants::syntax_option_type kRuleSyntax =
    std::regex_constants::ECMAScript | std::regex_constants::__polynomial;
#else
constexpr std::regex_constants::syntax_option_type kRuleSyntax =
    std::regex_constants::ECMAScript;
#endif

// Goes by the lead byte alone. A stray continuation byte gives 1, so the result is never 0 and a
// caller moves forward.
size_t Utf8SequenceLength(unsigned char lead) {
  if (lead < 0xC0)
    return 1;
  if (lead < 0xE0)
    return 2;
  if (lead < 0xF0)
    return 3;
  return 4;
}

}  // namespace

// Returns 0, or -1 with the list empty if it was given one. Empty text succeeds with no sentences.
// The pieces are not trimmed: joined in order, they give back the input.
int SplitSentences(std::string_view text,
                   int mode,
                   const TextSegmenterLimits& limits,
                   std::vector<std::string>* sentences) {
  if (!sentences) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "sentences must not be null");
    return -1;
  }
  sentences->clear();
  if (!ValidLimits(limits)) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "invalid text segmenter limits");
    return -1;
  }
  if (mode < 0 || mode > 1) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "invalid text segmenter mode");
    return -1;
  }
  Analysis a;
  if (a.Init(text) != 0)
    return -1;
  if (a.size() == 0)
    return 0;
  std::vector<Range> result;
  // Mode 0 cuts by the group budget; mode 1 cuts by the clause budget and then joins up to three
  // clauses, stopping at a sentence boundary.
  if (mode == 0) {
    result = SplitPieces(
        a, Budget{limits.group_cjk_limit, limits.group_latin_limit}, true);
  } else {
    std::vector<Range> clauses = MergeBlank(
        a, SplitPieces(a,
                       Budget{limits.clause_cjk_limit, limits.clause_latin_limit},
                       false));
    size_t count = 0;
    for (const Range& c : clauses) {
      if (count == 0)
        result.push_back(c);
      else
        result.back().end = c.end;
      ++count;
      // The clauses "a,", "b,", "c," and "d." become "a,b,c," and "d.": the third one resets the
      // count.
      if (count == 3 || a.HasBoundary(c.begin, c.end))
        count = 0;
    }
  }
  for (const Range& r : MergeBlank(a, result))
    sentences->push_back(a.Text(r.begin, r.end));
  return 0;
}

TextSegmenter::TextSegmenter(const TextSegmenterLimits& limits)
    : limits_(limits) {}

// A group holds at most three clauses and ends at a sentence boundary. A clause over the group
// budget is cut into pieces that each form a group of one. A blank document gives no groups and
// returns 0.
int TextSegmenter::BuildSynthesisGroups(
    std::string_view document,
    std::vector<std::vector<std::string>>* groups) const {
  if (!groups) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "synthesis groups must not be null");
    return -1;
  }
  groups->clear();
  if (!ValidLimits(limits_)) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "invalid text segmenter limits");
    return -1;
  }
  Analysis a;
  if (a.Init(document) != 0)
    return -1;
  if (a.size() == 0)
    return 0;
  const Budget group{limits_.group_cjk_limit, limits_.group_latin_limit};
  std::vector<Range> clauses = MergeBlank(
      a, SplitPieces(
             a, Budget{limits_.clause_cjk_limit, limits_.clause_latin_limit},
             false));

  std::vector<std::string> current;
  size_t cjk = 0, latin = 0;
  // Trims the outer edges of the group and keeps the spaces between its clauses. The clear() is
  // needed after the move too, as a moved-from vector has no promised contents.
  auto close = [&] {
    if (!current.empty()) {
      current.front() = std::string(TrimLeft(current.front()));
      current.back() = std::string(TrimRight(current.back()));
      bool any = false;
      for (const std::string& s : current)
        any = any || !s.empty();
      if (any)
        groups->push_back(std::move(current));
    }
    current.clear();
    cjk = latin = 0;
  };
  auto emit_piece = [&](size_t b, size_t e) {
    std::string piece(TrimRight(TrimLeft(a.Text(b, e))));
    if (!piece.empty())
      groups->push_back(std::vector<std::string>{std::move(piece)});
  };

  for (const Range& c : clauses) {
    const size_t c_cjk = a.Cjk(c.begin, c.end);
    const size_t c_latin = a.Latin(c.begin, c.end);
    if (group.Over(c_cjk, c_latin)) {
      // The pending group goes out first, or it would land after the pieces of this later clause.
      close();
      size_t s = c.begin, i = c.begin, pc = 0, pl = 0, punct_cut = 0,
             space_cut = 0;
      while (i < c.end) {
        const uint32_t cp = a.At(i);
        if (IsCjkIdeograph(cp))
          ++pc;
        else if (IsLatinChar(cp))
          ++pl;
        if (group.Over(pc, pl)) {
          // Prefers the last clause mark, then the last space, then a cut right before the
          // character that went over. The i + 1 arm keeps the cut above s, so the loop advances.
          size_t cut = punct_cut > s   ? punct_cut
                       : space_cut > s ? space_cut
                       : i > s         ? i
                                       : i + 1;
          emit_piece(s, cut);
          s = i = cut;
          pc = pl = punct_cut = space_cut = 0;
          continue;
        }
        if (IsClausePunct(cp) && !a.IsProtected(i))
          punct_cut = i + 1;
        if (IsAsciiSpace(cp))
          space_cut = i + 1;
        ++i;
      }
      if (s < c.end)
        emit_piece(s, c.end);
      continue;
    }
    // The clause is weighed together with the group before it joins, so a group that would go over
    // closes without it.
    if (!current.empty() &&
        (current.size() == 3 || group.Over(cjk + c_cjk, latin + c_latin))) {
      close();
    }
    current.push_back(a.Text(c.begin, c.end));
    cjk += c_cjk;
    latin += c_latin;
    if (current.size() == 3 || a.HasBoundary(c.begin, c.end))
      close();
  }
  close();
  return 0;
}

// A bad pattern is logged and gives a default regex, which matches nothing, so the rule has no
// effect and the caller sees no exception.
std::regex MakeRuleRegex(const char* pattern) {
  std::regex re;
  // The locale must be set before the pattern, since imbue() discards a compiled one. The classic
  // locale keeps matching independent of the program's global locale.
  re.imbue(std::locale::classic());
  try {
    // libstdc++'s polynomial mode refuses back-references, so there a rule with one ends in the
    // catch below.
    re.assign(pattern, kRuleSyntax);
  } catch (const std::regex_error& e) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "invalid normalization rule \"%s\": %s",
                    pattern, e.what());
    return std::regex();
  }
  return re;
}

// Copies the gaps between matches and passes each non-empty match to the callback. The match
// points into the text, so the callback must not keep it. Each search takes pos as the start of
// the text, so "^" can match again right after a replacement.
std::string RegexReplaceEach(
    std::string_view text,
    const std::regex& re,
    const std::function<std::string(const std::cmatch&)>& replace) {
  std::string out;
  out.reserve(text.size());
  const char* const end = text.data() + text.size();
  const char* pos = text.data();
  std::cmatch m;
  while (std::regex_search(pos, end, m, re)) {
    const char* match_begin = m[0].first;
    const char* match_end = m[0].second;
    out.append(pos, match_begin);
    // An empty match would be found at the same place forever. It is not replaced: one whole UTF-8
    // character is copied and the search goes on behind it.
    if (match_begin == match_end) {
      if (match_begin == end) {
        // The gap is already copied, so pos moves to the end to keep the last append from
        // repeating it.
        pos = end;
        break;
      }
      // The limit keeps a sequence that is cut off at the end of the text from being read past it.
      size_t len = std::min<size_t>(
          Utf8SequenceLength(static_cast<unsigned char>(*match_begin)),
          end - match_begin);
      out.append(match_begin, len);
      pos = match_begin + len;
      continue;
    }
    out += replace(m);
    pos = match_end;
  }
  out.append(pos, end);
  return out;
}

}  // namespace offline
}  // namespace voxcore
