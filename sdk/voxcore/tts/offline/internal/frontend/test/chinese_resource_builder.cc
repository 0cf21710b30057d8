/*
 * Serialises typed Chinese data into the binary sections of the common resource pack and offers a
 * small data set to start from. The writer works on a copy: it sorts the copy if asked, then
 * appends each section's counts, lengths and entries to a string keyed by section id. Totals and
 * counts come from the lists unless an override is set, and an override changes only the number
 * written, not the entries. The resulting map is then handed to a pack builder section by section.
 * Several tables refer to others by position, so the order of words and tagging states carries
 * meaning across the output.
 */
#include "sdk/voxcore/tts/offline/internal/frontend/test/chinese_resource_builder.h"

#include <algorithm>
#include <tuple>

#include "sdk/voxcore/tts/offline/internal/frontend/utf8.h"
#include "sdk/voxcore/tts/offline/internal/resources/common_resource_pack.h"
#include "sdk/voxcore/tts/offline/internal/resources/test/resource_pack_builder.h"

namespace voxcore {
namespace offline {
namespace test {

namespace {

// Counts code points, for example 2 for 银行, which is 6 bytes long. Invalid UTF-8 falls back to the
// byte count so that the writer can still emit it.
size_t Chars(const std::string& text) {
  size_t n = 0;
  if (!CountUtf8CodePoints(text, &n))
    n = text.size();  // a test may write invalid text on purpose
  return n;
}

// The length takes one byte, so |s| must be at most 255 bytes long; the cast keeps only the low 8
// bits.
void PutShort(std::string* out, const std::string& s) {
  PutU8(out, static_cast<uint8_t>(s.size()));
  *out += s;
}

// Takes the list by value, so sorting leaves the caller's order alone. The one-word list 男子
// becomes a 4-byte count, a 2-byte length and 6 bytes of text, 12 bytes in all.
std::string WordList(std::vector<std::string> list, bool sort) {
  if (sort)
    std::sort(list.begin(), list.end());
  std::string out;
  PutU32(&out, static_cast<uint32_t>(list.size()));
  for (const std::string& w : list) {
    PutU16(&out, static_cast<uint16_t>(w.size()));
    out += w;
  }
  return out;
}

}  // namespace

// Strings compare byte by byte, which for UTF-8 is also code point order. Duplicates stay, and
// words with equal text end up in no defined order. The tagging states are not sorted because
// transitions, emissions and candidates refer to them by index; the polyphone rules and the sandhi
// lists are left as they are too.
void SortLists(ChineseResourceData* d) {
  std::sort(d->characters.begin(), d->characters.end());
  std::sort(d->phrases.begin(), d->phrases.end());
  std::sort(d->words.begin(), d->words.end(),
            [](const auto& a, const auto& b) { return a.text < b.text; });
  // Each of the four state tables is ordered on its own, by code point.
  for (auto& table : d->hmm_emissions)
    std::sort(table.begin(), table.end());
  std::sort(d->pos_transitions.begin(), d->pos_transitions.end(),
            [](const auto& a, const auto& b) {
              return std::tie(a.from, a.to) < std::tie(b.from, b.to);
            });
  std::sort(d->pos_emissions.begin(), d->pos_emissions.end(),
            [](const auto& a, const auto& b) {
              return std::tie(a.state, a.code_point) <
                     std::tie(b.state, b.code_point);
            });
  std::sort(d->pos_characters.begin(), d->pos_characters.end());
  std::sort(d->segmentation_exclude.begin(), d->segmentation_exclude.end());
}

// With no overrides set, the writer derives a total frequency of 500 + 300 + 200 + 20 + 100 = 1120
// and a longest word of 4 characters, 银行行长.
ChineseResourceData SmallChineseResources() {
  ChineseResourceData d;
  d.characters = {{0x4E2D, {"zhong1", "zhong4"}},  // 中
                  {0x56FD, {"guo2"}},              // 国
                  {0x94F6, {"yin2"}},              // 银
                  {0x884C, {"xing2", "hang2"}},    // 行
                  {0x5417, {"ma5"}}};              // 吗
  d.phrases = {{"中国", {"zhong1", "guo2"}},
               {"银行", {"yin2", "hang2"}},
               {"银行行长", {"yin2", "hang2", "hang2", "zhang3"}},
               {"中", {"zhong1"}}};
  d.words = {{"中国", 500, "ns"}, {"中", 300, "f"},    {"银行", 200, "n"},
             {"银行行长", 20, "nr"}, {"国", 100, "n"}};
  // The values run from -1 to -16, all different, so a transition read from the wrong cell gives a
  // wrong number.
  for (int i = 0; i < 16; ++i)
    d.hmm_transitions[i] = -1.0 - i;
  for (int s = 0; s < 4; ++s)
    d.hmm_emissions[s] = {{0x4E2D, -2.0 - s}, {0x56FD, -3.0 - s}};
  d.pos_states = {{0, "n", -1.5}, {3, "n", -2.5}, {3, "v", -3.5}};
  // The numbers are positions in pos_states, so with three states they must stay within 0 to 2.
  // The transitions form a ring, 0 to 1 to 2 to 0.
  d.pos_transitions = {{0, 1, -0.1}, {1, 2, -0.2}, {2, 0, -0.3}};
  d.pos_emissions = {{0, 0x4E2D, -4.0}, {1, 0x4E2D, -5.0}, {1, 0x56FD, -6.0}};
  d.pos_characters = {{0x4E2D, {0, 1}}, {0x56FD, {1, 2}}};
  d.must_neutral = {"东西", "事情"};
  d.must_not_neutral = {"男子"};
  d.polyphone_rules = {{"行", "n", "hang2"}};
  d.segmentation_exclude = {"中国人"};
  SortLists(&d);
  return d;
}

std::map<uint32_t, std::string> WriteChineseSections(
    const ChineseResourceData& input) {
  // Sorting must not reorder the caller's data.
  ChineseResourceData d = input;
  if (d.sort)
    SortLists(&d);
  std::map<uint32_t, std::string> out;

  // References into a std::map stay valid while further sections are inserted, so each section can
  // be filled in place.
  std::string& manifest = out[kChineseManifestSection];
  manifest = LengthPrefixed(d.manifest_source) +
             LengthPrefixed(d.manifest_format);

  // 吗 with its one reading ma5 takes 4 + 1 + 1 + 3 = 9 bytes.
  std::string& chars = out[kChineseCharacterSection];
  PutU32(&chars, static_cast<uint32_t>(d.characters.size()));
  for (const auto& [cp, readings] : d.characters) {
    PutU32(&chars, cp);
    PutU8(&chars, static_cast<uint8_t>(readings.size()));
    for (const std::string& r : readings)
      PutShort(&chars, r);
  }

  // The number of readings is written as given and not compared with the characters in the text,
  // so a test can write a mismatch. 中国 takes 2 + 6 + 1 + 7 + 5 = 21 bytes.
  std::string& phrases = out[kChinesePhraseSection];
  PutU32(&phrases, static_cast<uint32_t>(d.phrases.size()));
  for (const auto& [text, readings] : d.phrases) {
    PutU16(&phrases, static_cast<uint16_t>(text.size()));
    phrases += text;
    PutU8(&phrases, static_cast<uint8_t>(readings.size()));
    for (const std::string& r : readings)
      PutShort(&phrases, r);
  }

  std::string& lexicon = out[kJiebaLexiconSection];
  // 64 bits wide, since the frequencies are 32-bit and their sum may not fit in 32.
  uint64_t sum = 0;
  size_t largest = 0;
  for (const auto& w : d.words) {
    sum += w.frequency;
    largest = std::max(largest, Chars(w.text));
  }
  PutU32(&lexicon, static_cast<uint32_t>(d.words.size()));
  PutU64(&lexicon, d.total_frequency.value_or(sum));
  PutU8(&lexicon, d.max_word_chars.value_or(static_cast<uint8_t>(largest)));
  // Pads the header to 4 + 8 + 1 + 3 = 16 bytes.
  lexicon.append(3, '\0');
  // Each word has an 8-byte header with both its byte and character lengths; the single zero byte
  // fills it up. 中国 takes 8 + 6 = 14 bytes.
  for (const auto& w : d.words) {
    PutU16(&lexicon, static_cast<uint16_t>(w.text.size()));
    PutU8(&lexicon, static_cast<uint8_t>(Chars(w.text)));
    PutU8(&lexicon, 0);
    PutU32(&lexicon, w.frequency);
    lexicon += w.text;
  }

  // The start and transition tables have fixed sizes and so carry no count: 20 doubles, 160 bytes.
  // Only the emission tables that follow are counted.
  std::string& hmm = out[kJiebaHmmSection];
  for (double v : d.hmm_start)
    PutF64(&hmm, v);
  for (double v : d.hmm_transitions)
    PutF64(&hmm, v);
  for (const auto& table : d.hmm_emissions) {
    PutU32(&hmm, static_cast<uint32_t>(table.size()));
    for (const auto& [cp, v] : table) {
      PutU32(&hmm, cp);
      PutF64(&hmm, v);
    }
  }

  // Tags are written without their words and match the lexicon section by position. Both loops
  // must therefore walk d.words in the same order.
  std::string& pos = out[kJiebaPosSection];
  PutU32(&pos, static_cast<uint32_t>(d.words.size()));
  for (const auto& w : d.words)
    PutShort(&pos, w.tag);
  PutU16(&pos, static_cast<uint16_t>(d.pos_states.size()));
  // The start value sits between the tag's length and its text, so PutShort does not fit here.
  for (const auto& s : d.pos_states) {
    PutU8(&pos, s.position);
    PutU8(&pos, static_cast<uint8_t>(s.tag.size()));
    PutF64(&pos, s.start);
    pos += s.tag;
  }
  // An overridden count still leaves the real entries behind it, so the two disagree and whatever
  // follows is shifted for a reader that trusts the count.
  PutU32(&pos, d.pos_transition_count.value_or(
                   static_cast<uint32_t>(d.pos_transitions.size())));
  for (const auto& t : d.pos_transitions) {
    PutU16(&pos, t.from);
    PutU16(&pos, t.to);
    PutF64(&pos, t.log_prob);
  }
  PutU32(&pos, d.pos_emission_count.value_or(
                   static_cast<uint32_t>(d.pos_emissions.size())));
  for (const auto& e : d.pos_emissions) {
    PutU16(&pos, e.state);
    PutU32(&pos, e.code_point);
    PutF64(&pos, e.log_prob);
  }
  PutU32(&pos, d.pos_character_count.value_or(
                   static_cast<uint32_t>(d.pos_characters.size())));
  for (const auto& [cp, candidates] : d.pos_characters) {
    PutU32(&pos, cp);
    PutU16(&pos, static_cast<uint16_t>(candidates.size()));
    for (uint16_t c : candidates)
      PutU16(&pos, c);
  }

  // Two lists back to back, each with its own count. They are sorted here because SortLists does
  // not cover them.
  out[kToneSandhiSection] = WordList(d.must_neutral, d.sort) +
                            WordList(d.must_not_neutral, d.sort);

  if (d.has_polyphone_section) {
    std::string& rules = out[kPolyphoneRuleSection];
    PutU32(&rules, d.polyphone_rule_count.value_or(
                       static_cast<uint32_t>(d.polyphone_rules.size())));
    // Rules keep the caller's order even when sorting is on.
    for (const auto& r : d.polyphone_rules) {
      PutShort(&rules, r.character);
      PutShort(&rules, r.tag_prefix);
      PutShort(&rules, r.reading);
    }
    PutU32(&rules,
           d.segmentation_exclude_count.value_or(
               static_cast<uint32_t>(d.segmentation_exclude.size())));
    for (const std::string& e : d.segmentation_exclude)
      PutShort(&rules, e);
  }
  return out;
}

void AddChineseSections(const ChineseResourceData& data,
                        ResourcePackBuilder* builder) {
  // The polyphone section is the only one the writer may leave out. Without this removal, a
  // builder used before would keep its old copy.
  builder->RemoveSection(kPolyphoneRuleSection);
  for (auto& [id, bytes] : WriteChineseSections(data))
    builder->SetSection(id, std::move(bytes));
}

}  // namespace test
}  // namespace offline
}  // namespace voxcore
