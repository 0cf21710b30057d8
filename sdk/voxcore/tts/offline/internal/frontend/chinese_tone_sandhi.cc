/*
 * Changes the tones of one Chinese run to what is spoken: 不 and 一 before certain tones, neutral
 * tones, and third tones in a row. Apply copies the tones out of the syllables, takes tagged words
 * from the caller or from jieba, and passes both to ApplyToTones, which first merges words and
 * then applies four rules to each word. The rules look only inside a word, so the merges decide
 * which neighbours can affect each other. All rules write to one shared tone list, and each sees
 * what the earlier ones wrote. Code points are indexed from the start of the text but tones from
 * the start of the run. Initialize must succeed before any of this.
 */
#include "sdk/voxcore/tts/offline/internal/frontend/chinese_tone_sandhi.h"

#include <algorithm>

#include "sdk/voxcore/tts/offline/internal/frontend/chinese_resource_pack.h"
#include "sdk/voxcore/tts/offline/internal/offline_tts_log.h"

namespace voxcore {
namespace offline {

namespace {

constexpr uint32_t kBu = 0x4E0D;   // 不
constexpr uint32_t kYi = 0x4E00;   // 一
constexpr uint32_t kGe = 0x4E2A;   // 个
constexpr uint32_t kEn = 0x55EF;   // 嗯
constexpr uint32_t kEr = 0x513F;   // 儿
constexpr uint32_t kDi = 0x7B2C;   // 第

// The views leave out the literal's terminator, so code point 0 is in none of the sets.
bool OneOf(uint32_t cp, std::u32string_view set) {
  return set.find(cp) != std::u32string_view::npos;
}

// These sets are searched from end to end, so their order is free, unlike that of
// kNumericIdeographs.
constexpr std::u32string_view kSentenceParticles =
    U"吧呢啊呐噻嘛吖嗨哦哒滴哩哟喽啰耶喔诶吗呀哇";
constexpr std::u32string_view kStructuralParticles = U"的地得";
constexpr std::u32string_view kDirectionPrefixes = U"上下进出回过起开";
constexpr std::u32string_view kBeforeGe = U"几有两半多各整每做是";
// Characters that may stand beside numerals without ending a number: 一月 and 一号 count as numeric in
// YiSandhi, and their 一 keeps its tone.
constexpr std::u32string_view kYiCompanions = U"号周季年日月点";

// Must stay in ascending order, because IsChineseNumeric uses a binary search; an entry out of
// place can hide itself and others.
constexpr uint32_t kNumericIdeographs[] = {
    0x3007,  0x3405,  0x3483,  0x382A,  0x3B4D,  0x4E00,  0x4E03,  0x4E07,
    0x4E09,  0x4E24,  0x4E5D,  0x4E8C,  0x4E94,  0x4E96,  0x4EAC,  0x4EBF,
    0x4EC0,  0x4EDF,  0x4EE8,  0x4F0D,  0x4F70,  0x4FE9,  0x5006,  0x5104,
    0x5146,  0x5169,  0x516B,  0x516D,  0x5341,  0x5343,  0x5344,  0x5345,
    0x534C,  0x53C1,  0x53C2,  0x53C3,  0x53C4,  0x56DB,  0x58F1,  0x58F9,
    0x5E7A,  0x5EFE,  0x5EFF,  0x5F0C,  0x5F0D,  0x5F0E,  0x5F10,  0x62D0,
    0x62FE,  0x634C,  0x67D2,  0x6D1E,  0x6F06,  0x7396,  0x767E,  0x7695,
    0x79ED,  0x8086,  0x842C,  0x8CAE,  0x8CB3,  0x8D30,  0x920E,  0x94A9,
    0x9621,  0x9646,  0x964C,  0x9678,  0x96F6,  0xF96B,  0xF973,  0xF978,
    0xF9B2,  0xF9D1,  0xF9D3,  0xF9FD,  0x20001, 0x20064, 0x200E2, 0x20121,
    0x2092A, 0x20983, 0x2098C, 0x2099C, 0x20AEA, 0x20AFD, 0x20B19, 0x22390,
    0x22998, 0x23B1B, 0x2626D};

// Used on word tags, where the first letter names the family: 'n' accepts "n" and every longer tag
// beginning with it. An empty tag belongs to none.
bool StartsWith(const std::string& s, char c) {
  return !s.empty() && s[0] == c;
}

}  // namespace

bool IsChineseNumeric(uint32_t cp) {
  if (IsDigitEitherWidth(cp))
    return true;
  return std::binary_search(std::begin(kNumericIdeographs),
                            std::end(kNumericIdeographs), cp);
}

// One call's view of the run: its code points and tones.
struct ChineseToneSandhi::Run {
  std::string_view text;
  const std::vector<DecodedCodePoint>& cps;
  size_t a;
  // A reference to the caller's list, so a rule's write is seen at once by the next rule, and a
  // const Run can still change tones.
  std::vector<int32_t>& tones;

  uint32_t Char(size_t index) const { return cps[index].code_point; }
  // Valid only for code points of the run: with a = 4, code point 6 has tones[2], and an index
  // below a would wrap around.
  int32_t& Tone(size_t index) const { return tones[index - a]; }
  std::string_view Text(size_t first, size_t end) const {
    size_t from = cps[first].byte_offset;
    // The end may lie one past the last code point, which has no offset of its own, so the text's
    // length stands in.
    size_t to = end < cps.size() ? cps[end].byte_offset : text.size();
    return text.substr(from, to - from);
  }
  std::string_view Text(const TaggedSpan& w) const {
    return Text(w.begin, w.end);
  }
  // True for an empty range, so callers that care must check the length themselves.
  bool AllThird(size_t first, size_t end) const {
    for (size_t i = first; i < end; ++i) {
      if (Tone(i) != 3)
        return false;
    }
    return true;
  }
};

namespace {

using Words = std::vector<TaggedSpan>;

// Counted in code points, not bytes. The end must not lie before the beginning, or the subtraction
// wraps.
size_t Length(const TaggedSpan& w) {
  return w.end - w.begin;
}

// Keeps entry |i| as the next output entry |*kept|.
void Keep(Words& words, size_t i, size_t* kept) {
  if (*kept != i)
    words[*kept] = words[i];
  ++*kept;
}

// Each pass rewrites |words| in place, as each merge only shortens the
// list. A pass reads entry i (and its neighbours i - 1, i + 1) before it
// writes entry k <= i, and copies rather than moves, so every entry it reads
// still holds its tagged value: a long run needs no second list.
template <typename RunT>
void MergeBu(const RunT& run, Words& words) {
  // BuSandhi looks at the tone after 不 only within a word, so a lone 不 is held back and the next
  // word is stretched to begin at it: 不 and 怕 become 不怕 with the tag of 怕. The word after a held 不
  // is taken even when it is 不 itself.
  size_t kept = 0;
  bool holding = false;
  size_t held = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    const TaggedSpan& w = words[i];
    if (holding) {
      const size_t begin = held;
      Keep(words, i, &kept);
      // Changed only after Keep has copied the entry, as the copy would otherwise overwrite the
      // new beginning.
      words[kept - 1].begin = begin;
      holding = false;
    } else if (Length(w) == 1 && run.Char(w.begin) == kBu) {
      holding = true;
      held = w.begin;
    } else {
      Keep(words, i, &kept);
    }
  }
  // The held 不 was not kept, so its entry is free.
  if (holding) {
    words[kept] = {held, held + 1, "d"};
    ++kept;
  }
  words.resize(kept);
}

// Two passes. The first joins a verb, 一 and the same verb, so that 看 一 看 becomes the
// three-character word whose middle YiSandhi makes neutral. It must come first, because the second
// joins any lone 一 to the word after it and would leave 看 and 一看.
template <typename RunT>
void MergeYi(const RunT& run, Words& words) {
  size_t kept = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    const TaggedSpan& w = words[i];
    if (Length(w) == 1 && run.Char(w.begin) == kYi && i > 0 &&
        i + 1 < words.size() && words[i - 1].tag == "v" &&
        run.Text(words[i - 1]) == run.Text(words[i + 1]) && kept > 0) {
      // The last kept entry ends with words[i - 1], either as that word itself or as an earlier
      // merge that took it in, so 看一看一看 grows into one word.
      words[kept - 1].end = words[i + 1].end;
      // The repeated verb is already inside the merged word and must not be kept a second time.
      ++i;
      continue;
    }
    Keep(words, i, &kept);
  }
  words.resize(kept);
  // A lone "一" then takes the word after it.
  kept = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    if (kept > 0 && Length(words[kept - 1]) == 1 &&
        run.Char(words[kept - 1].begin) == kYi) {
      // The merged word is longer than one character, so 一 takes just one word. It keeps the tag
      // of 一, whereas MergeBu keeps the tag of the following word.
      words[kept - 1].end = words[i].end;
      continue;
    }
    Keep(words, i, &kept);
  }
  words.resize(kept);
}

// Joins equal neighbours so that the doubled form is one word for the later rules. The comparison
// is with the last kept entry, which may already be merged: in 看 看 看 the first two become 看看,
// which differs from the third, so that one stays apart.
template <typename RunT>
void MergeReduplication(const RunT& run, Words& words) {
  size_t kept = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    const TaggedSpan& w = words[i];
    if (kept > 0 && Length(words[kept - 1]) == Length(w) &&
        run.Text(words[kept - 1]) == run.Text(w)) {
      words[kept - 1].end = w.end;
      continue;
    }
    Keep(words, i, &kept);
  }
  words.resize(kept);
}

// Puts neighbouring third tones into one word for ThreeSandhi. Variant 1 asks that both words be
// wholly third tone, variant 2 only that the two touching characters are. For 我 很 好, all third
// tone, variant 1 joins 我很 and variant 2 then adds 好, giving one word of three.
template <typename RunT>
void MergeThreeTones(const RunT& run, int variant, Words& words) {
  size_t kept = 0;
  bool previous_merged = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const TaggedSpan& w = words[i];
    bool merge = false;
    // A word that was just merged takes no further word in this pass. This also ensures that
    // words[i - 1], read below, is the whole of the last kept word.
    if (i > 0 && !previous_merged) {
      const TaggedSpan& p = words[i - 1];
      bool condition;
      if (variant == 1) {
        condition = run.AllThird(p.begin, p.end) && run.AllThird(w.begin, w.end);
        // The words are adjacent, so one loop from the start of the first to the end of the second
        // covers both.
        for (size_t k = p.begin; condition && k < w.end; ++k)
          condition = run.Char(k) != kEn;
      } else {
        condition = run.Tone(p.end - 1) == 3 && run.Tone(w.begin) == 3 &&
                    run.Char(p.end - 1) != kEn && run.Char(w.begin) != kEn;
      }
      bool doubled = Length(p) == 2 && run.Char(p.begin) == run.Char(p.begin + 1);
      // A doubled pair takes no further word, the result has at most three characters, and a noun
      // followed by a verb stays apart.
      merge = condition && !doubled && Length(p) + Length(w) <= 3 &&
              !(StartsWith(p.tag, 'n') && StartsWith(w.tag, 'v'));
    }
    if (merge) {
      words[kept - 1].end = w.end;
      previous_merged = true;
    } else {
      Keep(words, i, &kept);
      previous_merged = false;
    }
  }
  words.resize(kept);
}

// Joins 儿 to the word before it, which keeps its own tag. The first word is always kept, so i > 0
// is enough to know that an entry exists to extend.
template <typename RunT>
void MergeEr(const RunT& run, Words& words) {
  size_t kept = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    const TaggedSpan& w = words[i];
    if (i > 0 && Length(w) == 1 && run.Char(w.begin) == kEr) {
      words[kept - 1].end = w.end;
      continue;
    }
    Keep(words, i, &kept);
  }
  words.resize(kept);
}

}  // namespace

// Stores the two pointers without taking ownership, so both objects must outlive this one. They
// are assigned only after the check, so a refused call leaves an earlier setup in place.
int ChineseToneSandhi::Initialize(const ChineseG2pResources* resources,
                                  const JiebaSegmenter* jieba) {
  if (!resources || !resources->IsLoaded() || resources->PosStates().empty() ||
      !jieba) {
    OFFLINE_TTS_LOG(kOfflineTtsError,
                    "Chinese tone sandhi resources are invalid");
    return -1;
  }
  resources_ = resources;
  jieba_ = jieba;
  return 0;
}

// Cuts a word in two at its shortest search sub-word and returns the length of the first part in
// code points. In a word of three, a two-character sub-word at the start gives 2, and one at the
// end gives 3 - 2 = 1. If jieba finds only the whole word, the result is the full length and the
// second part is empty, which callers must allow for. On false, first_part is not set.
bool ChineseToneSandhi::SplitWord(const Run& run,
                                  const TaggedSpan& word,
                                  size_t* first_part) const {
  // A single character is its only sub-word.
  if (Length(word) == 1) {
    *first_part = 1;
    return true;
  }
  std::vector<CodePointSpan> subwords;
  if (jieba_->SegmentForSearch(run.text, run.cps, word.begin, word.end,
                               &subwords) != 0 ||
      subwords.empty()) {
    return false;
  }
  // A stable sort, so among sub-words of equal length the one jieba gave first wins.
  std::stable_sort(subwords.begin(), subwords.end(),
                   [](const CodePointSpan& x, const CodePointSpan& y) {
                     return x.end - x.begin < y.end - y.begin;
                   });
  const CodePointSpan& shortest = subwords.front();
  size_t k = shortest.end - shortest.begin;
  std::string_view whole = run.Text(word);
  std::string_view sub = run.Text(shortest.begin, shortest.end);
  if (whole.find(sub) == 0)
    *first_part = k;
  else
    *first_part = Length(word) - k;
  return true;
}

// In a three-character word with 不 in the middle, such as 看不懂, 不 turns neutral and nothing else is
// tried. Elsewhere 不 takes the second tone before a fourth, as in 不怕. A 不 at the end of the word
// keeps its tone, having nothing after it to look at.
void ChineseToneSandhi::BuSandhi(const Run& run, const TaggedSpan& w) const {
  if (Length(w) == 3 && run.Char(w.begin + 1) == kBu) {
    run.Tone(w.begin + 1) = 5;
    return;
  }
  for (size_t i = w.begin; i + 1 < w.end; ++i) {
    if (run.Char(i) == kBu && run.Tone(i + 1) == 4)
      run.Tone(i) = 2;
  }
}

// The tests run from the special to the general, and the first that fits ends the rule: numbers,
// then the 看一看 form, then 第一, then 一 before another syllable.
void ChineseToneSandhi::YiSandhi(const Run& run, const TaggedSpan& w) const {
  bool has_yi = false;
  bool all_numeric = true;
  for (size_t i = w.begin; i < w.end; ++i) {
    uint32_t c = run.Char(i);
    if (c == kYi)
      has_yi = true;
    else if (!IsChineseNumeric(c) && !OneOf(c, kYiCompanions))
      all_numeric = false;
  }
  // In a word of numerals and their companions, such as 二十一 or 一月, 一 is read as a number and keeps
  // the tone it came with.
  if (has_yi && all_numeric)
    return;
  size_t len = Length(w);
  if (len == 3 && run.Char(w.begin + 1) == kYi &&
      run.Char(w.begin) == run.Char(w.begin + 2)) {
    run.Tone(w.begin + 1) = 5;
    return;
  }
  if (len >= 2 && run.Char(w.begin) == kDi && run.Char(w.begin + 1) == kYi) {
    run.Tone(w.begin + 1) = 1;
    return;
  }
  for (size_t i = w.begin; i + 1 < w.end; ++i) {
    if (run.Char(i) != kYi)
      continue;
    // 一 rises to the second tone before a fourth or neutral tone (一样) and falls to the fourth
    // before the others (一天).
    int32_t next = run.Tone(i + 1);
    run.Tone(i) = (next == 4 || next == 5) ? 2 : 4;
  }
}

// Works in three steps: repeated characters, then at most one rule from the chain on the word's
// ending or its 个, then the neutral-tone lexicon on the two parts of the word. The steps add up,
// so a word may end with several neutral syllables.
void ChineseToneSandhi::NeutralSandhi(const Run& run,
                                      const TaggedSpan& w) const {
  std::string_view text = run.Text(w);
  // A word on the exception list is left alone by every step, including the checks of its parts.
  if (resources_->IsMustNotNeutralToneWord(text))
    return;
  const std::string& t = w.tag;
  const size_t len = Length(w);
  const size_t last = w.end - 1;
  const uint32_t c = run.Char(last);
  // In words tagged as nouns or verbs, a character equal to the one before it turns neutral, as
  // the second one in 看看.
  if (StartsWith(t, 'n') || StartsWith(t, 'v')) {
    for (size_t i = w.begin + 1; i < w.end; ++i) {
      if (run.Char(i) == run.Char(i - 1))
        run.Tone(i) = 5;
    }
  }
  // Looks up the range itself and its last two characters, so a longer word that ends in a listed
  // word is found too. With two characters or fewer, both lookups use the same text.
  auto ends_in_neutral_word = [&](size_t first, size_t end) {
    size_t from = end - first > 2 ? end - 2 : first;
    return resources_->IsMustNeutralToneWord(run.Text(first, end)) ||
           resources_->IsMustNeutralToneWord(run.Text(from, end));
  };
  size_t ge = w.end;
  for (size_t i = w.begin; i < w.end; ++i) {
    if (run.Char(i) == kGe) {
      ge = i;
      break;
    }
  }
  // Counts 个 as a measure word when a numeral or a word like 几 stands before it, or when it is a
  // word by itself. Only the first 个 in the word is considered.
  bool ge_rule =
      (ge != w.end && ge > w.begin &&
       (IsChineseNumeric(run.Char(ge - 1)) || OneOf(run.Char(ge - 1), kBeforeGe))) ||
      (len == 1 && c == kGe);
  // The tag separates the particle from other uses of the same character: 吧 counts here only when
  // tagged "y". Only the first branch that fits is applied.
  if ((t == "y" && OneOf(c, kSentenceParticles)) ||
      ((t == "uj" || t == "uv" || t == "ud" || t == "u" || t == "z") &&
       OneOf(c, kStructuralParticles))) {
    run.Tone(last) = 5;
  } else if (len == 1 && OneOf(c, U"了过着") &&
             (t == "ul" || t == "uz" || t == "ug")) {
    run.Tone(last) = 5;
  } else if (len >= 2 && OneOf(c, U"子们") && (t == "r" || t == "n")) {
    run.Tone(last) = 5;
  } else if (len >= 2 && OneOf(c, U"上下") &&
             (t == "s" || t == "l" || t == "f")) {
    run.Tone(last) = 5;
  } else if (len >= 2 && OneOf(c, U"来去") &&
             OneOf(run.Char(last - 1), kDirectionPrefixes)) {
    run.Tone(last) = 5;
  } else if (ge_rule) {
    // Writes at 个, which need not be last: in 三个人 the middle syllable turns neutral.
    run.Tone(ge) = 5;
  } else if (ends_in_neutral_word(w.begin, w.end)) {
    run.Tone(last) = 5;
  }
  size_t p;
  if (!SplitWord(run, w, &p))
    return;
  const size_t cut = w.begin + p;
  // When the word was not split, the cut equals its end: this test then covers the whole word, and
  // the next one is skipped because the second part is empty.
  if (cut > w.begin && ends_in_neutral_word(w.begin, cut))
    run.Tone(cut - 1) = 5;
  if (cut < w.end && ends_in_neutral_word(cut, w.end))
    run.Tone(w.end - 1) = 5;
}

// Handles words of two to four characters; others keep their tones. It runs after NeutralSandhi,
// so a syllable that became neutral no longer counts as a third tone.
void ChineseToneSandhi::ThreeSandhi(const Run& run, const TaggedSpan& w) const {
  const size_t len = Length(w);
  const size_t b = w.begin;
  if (len == 2) {
    // Two third tones: the first rises, so 你好 goes from 3 3 to 2 3.
    if (run.AllThird(b, b + 2))
      run.Tone(b) = 2;
  } else if (len == 3) {
    size_t p;
    if (!SplitWord(run, w, &p))
      return;
    const size_t q = len - p;
    const size_t cut = b + p;
    if (run.AllThird(b, w.end)) {
      // With three third tones the cut decides: two characters and one give 2 2 3, one and two
      // give 3 2 3.
      if (p == 2) {
        run.Tone(b) = 2;
        run.Tone(b + 1) = 2;
      } else if (p == 1) {
        run.Tone(b + 1) = 2;
      }
      return;
    }
    if (p == 2 && run.AllThird(b, cut))
      run.Tone(b) = 2;
    // The second part is a pair of third tones, so its own first syllable changes. Otherwise third
    // tones may still meet at the cut, and the syllable before the cut changes: 3 | 3 4 becomes 2
    // | 3 4. That happens only when the second part has two characters, as a single third tone
    // would count as all third.
    if (q == 2 && run.AllThird(cut, w.end)) {
      run.Tone(cut) = 2;
    } else if (q > 0 && !run.AllThird(cut, w.end) && run.Tone(cut) == 3 &&
               p > 0 && run.Tone(cut - 1) == 3) {
      run.Tone(cut - 1) = 2;
    }
  } else if (len == 4) {
    // Four characters are treated as two pairs, so 3 3 3 3 becomes 2 3 2 3.
    if (run.AllThird(b, b + 2))
      run.Tone(b) = 2;
    if (run.AllThird(b + 2, b + 4))
      run.Tone(b + 2) = 2;
  }
}

namespace {

std::vector<int32_t> TonesOf(const std::vector<ChineseSyllable>* syllables) {
  std::vector<int32_t> tones;
  if (syllables) {
    tones.reserve(syllables->size());
    for (const ChineseSyllable& s : *syllables)
      tones.push_back(s.tone);
  }
  return tones;
}

}  // namespace

// Gives the word list after the same merges that Apply makes, without applying any tone rule. The
// syllables are only read: the merges work on a copy of their tones.
int ChineseToneSandhi::MergedWords(std::string_view text,
                                   const std::vector<DecodedCodePoint>& cps,
                                   size_t a,
                                   size_t b,
                                   std::vector<ChineseSyllable>* syllables,
                                   std::vector<TaggedSpan>* words,
                                   const std::vector<TaggedSpan>* tagged) const {
  if (!syllables || !words) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "Chinese tone sandhi input is invalid");
    return -1;
  }
  std::vector<int32_t> tones = TonesOf(syllables);
  int status = TaggedWords(text, cps, a, b, tones, tagged, words);
  if (status != 0)
    return status;
  MergeWords(text, cps, a, &tones, words);
  return 0;
}

int ChineseToneSandhi::TaggedWords(std::string_view text,
                                   const std::vector<DecodedCodePoint>& cps,
                                   size_t a,
                                   size_t b,
                                   const std::vector<int32_t>& tones,
                                   const std::vector<TaggedSpan>* tagged,
                                   std::vector<TaggedSpan>* words) const {
  // The bounds are tested before b - a is computed, so the subtraction cannot wrap. There must be
  // exactly one tone for each code point of the run, since Run finds a tone by its position.
  if (!resources_ || !jieba_ || b < a || cps.size() < b ||
      tones.size() != b - a || !words) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "Chinese tone sandhi input is invalid");
    return -1;
  }
  // Words from the caller replace segmentation and are not checked. They must be in order and
  // adjacent, because a merge only moves the end of one word to the end of the next.
  if (tagged) {
    // ApplyToTones passes one list as both source and target, and then nothing needs copying.
    if (tagged != words)
      *words = *tagged;
    return 0;
  }
  return jieba_->SegmentWithTags(text, cps, a, b, words);
}

// The order matters. 不 and 一 find their neighbours before the third-tone passes can join other
// words, the strict third-tone variant runs before the loose one, and 儿 is added last so that it
// does not use up their limit of three characters. No pass changes a tone, although Run needs the
// list writable.
void ChineseToneSandhi::MergeWords(std::string_view text,
                                   const std::vector<DecodedCodePoint>& cps,
                                   size_t a,
                                   std::vector<int32_t>* tones,
                                   std::vector<TaggedSpan>* words) const {
  const Run run{text, cps, a, *tones};
  MergeBu(run, *words);
  MergeYi(run, *words);
  MergeReduplication(run, *words);
  MergeThreeTones(run, 1, *words);
  MergeThreeTones(run, 2, *words);
  MergeEr(run, *words);
}

int ChineseToneSandhi::Apply(std::string_view text,
                             const std::vector<DecodedCodePoint>& cps,
                             size_t a,
                             size_t b,
                             std::vector<ChineseSyllable>* syllables,
                             const std::vector<TaggedSpan>* tagged) const {
  if (!syllables) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "Chinese tone sandhi input is invalid");
    return -1;
  }
  std::vector<int32_t> tones = TonesOf(syllables);
  Words words;
  int status = TaggedWords(text, cps, a, b, tones, tagged, &words);
  if (status != 0)
    return status;
  status = ApplyToTones(text, cps, a, b, &tones, &words);
  if (status != 0)
    return status;
  // The tones go back only after every step has succeeded, so on failure the syllables keep their
  // old values. TaggedWords has checked by then that the run has one tone per code point.
  for (size_t i = 0; i < tones.size(); ++i)
    (*syllables)[i].tone = tones[i];
  return 0;
}

// Works in place: on success the tones hold the spoken values and the words the merged list. When
// the check below fails, both are left as they were.
int ChineseToneSandhi::ApplyToTones(std::string_view text,
                                    const std::vector<DecodedCodePoint>& cps,
                                    size_t a,
                                    size_t b,
                                    std::vector<int32_t>* tones,
                                    std::vector<TaggedSpan>* words) const {
  if (!tones || !words) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "Chinese tone sandhi input is invalid");
    return -1;
  }
  // Checks the range and the tones; |words| is its own source.
  int status = TaggedWords(text, cps, a, b, *tones, words, words);
  if (status != 0)
    return status;
  MergeWords(text, cps, a, tones, words);
  const Run run{text, cps, a, *tones};
  for (const TaggedSpan& w : *words) {
    // The rules read the character at end - 1, so an empty word must not reach them.
    if (w.end <= w.begin)
      continue;
    // 不 and 一 go first because they depend on the following tone as it was given: BuSandhi looks
    // for a 4, which NeutralSandhi could already have turned into 5. ThreeSandhi goes last so that
    // it sees the neutral tones.
    BuSandhi(run, w);
    YiSandhi(run, w);
    NeutralSandhi(run, w);
    ThreeSandhi(run, w);
  }
  return 0;
}

}  // namespace offline
}  // namespace voxcore
