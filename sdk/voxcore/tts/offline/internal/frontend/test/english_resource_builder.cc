/*
 * Serialises typed English pronunciation data into resource pack sections and supplies ready-made
 * data sets for it. The minimal set holds the vocabularies and reproducible pseudo-random model
 * weights; the small set adds dictionaries, homographs, cue words and normalisation entries on
 * top. Pronunciations are written as phoneme symbols in the source and stored as indexes into the
 * phoneme inventory. The writer sorts copies of the keyed lists unless told not to, but keeps
 * vocabularies and tensors in the given order. Its sections go into a pack builder, whose bytes
 * can then be loaded as a pack.
 */
#include "sdk/voxcore/tts/offline/internal/frontend/test/english_resource_builder.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <sstream>
#include <tuple>

#include "sdk/voxcore/tts/offline/internal/frontend/english_resource_pack.h"
#include "sdk/voxcore/tts/offline/internal/resources/common_resource_pack.h"
#include "sdk/voxcore/tts/offline/internal/resources/test/resource_pack_builder.h"

namespace voxcore {
namespace offline {
namespace test {

// Splits on whitespace and turns each symbol into its index in the inventory. An unknown symbol
// aborts, so a typing mistake in test data stops at once. An empty string gives an empty
// pronunciation.
std::vector<uint16_t> Arpabet(const std::string& symbols) {
  std::vector<uint16_t> ids;
  std::istringstream in(symbols);
  std::string s;
  while (in >> s) {
    auto it = std::find_if(
        EnglishPhonemeInventory.begin(), EnglishPhonemeInventory.end(),
        [&s](const char* p) { return s == p; });
    if (it == EnglishPhonemeInventory.end())
      abort();
    ids.push_back(static_cast<uint16_t>(it - EnglishPhonemeInventory.begin()));
  }
  return ids;
}

// A grapheme's position is its id, so the order matters: the three markers take 0 to 2, "a" is 3
// and "z" is 28, which makes 29 entries.
std::vector<std::string> OovGraphemes() {
  std::vector<std::string> g = {"<pad>", "<unk>", "</s>"};
  for (char c = 'a'; c <= 'z'; ++c)
    g.push_back(std::string(1, c));
  return g;
}

// The same seed gives the same weights on each run. One generator state runs through the tensors
// in order, so adding or resizing a tensor changes the values of those after it.
std::vector<EnglishResourceData::Tensor> GenerateOovTensors(uint32_t seed) {
  std::vector<EnglishResourceData::Tensor> tensors;
  uint32_t state = seed * 2654435761u + 1;
  for (const EnglishOovTensorSpec& spec : kEnglishOovTensorSpecs) {
    EnglishResourceData::Tensor t;
    t.name = spec.name;
    t.shape = {spec.rows};
    size_t n = spec.rows;
    // Zero columns marks a one-dimensional tensor: its shape has one entry and its size is just
    // the rows.
    if (spec.columns) {
      t.shape.push_back(spec.columns);
      n *= spec.columns;
    }
    t.data.resize(n);
    for (float& v : t.data) {
      // Unsigned arithmetic wraps at 32 bits, which the generator relies on.
      state = state * 1664525u + 1013904223u;
      // The low 8 bits are dropped because they repeat in short cycles in this kind of generator.
      // The 24 bits left fit a float exactly and scale to between -0.1 and 0.1: 0 gives -0.1 and
      // 8388608 gives 0.
      v = (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 0.2f;
    }
    tensors.push_back(std::move(t));
  }
  return tensors;
}

// Dictionaries, homographs and the other word lists keep their defaults; only the vocabularies and
// weights are filled in.
EnglishResourceData MinimalEnglishResources() {
  EnglishResourceData data;
  data.graphemes = OovGraphemes();
  data.phonemes.assign(EnglishPhonemeInventory.begin(),
                       EnglishPhonemeInventory.end());
  // The weights are generated on the first call and copied on each call after that, so a test may
  // change its own copy. The object is never deleted, which avoids a destructor at exit.
  static const std::vector<EnglishResourceData::Tensor>* const tensors =
      new std::vector<EnglishResourceData::Tensor>(GenerateOovTensors(1));
  data.tensors = *tensors;
  return data;
}

// The lists are not all in order here; the writer sorts them. User and supplementary dictionaries
// are set, so their sections are written too.
EnglishResourceData SmallEnglishResources() {
  EnglishResourceData data = MinimalEnglishResources();
  using E = EnglishResourceData::Entry;
  // Letter names for spelling; "q" and "x" are left out so that a word
  // holding them cannot be spelled.
  const char* const kLetters[][2] = {
      {"a", "EY1"},      {"b", "B IY1"},    {"c", "S IY1"},    {"d", "D IY1"},
      {"e", "IY1"},      {"f", "EH1 F"},    {"g", "JH IY1"},   {"h", "EY1 CH"},
      {"i", "AY1"},      {"j", "JH EY1"},   {"k", "K EY1"},    {"l", "EH1 L"},
      {"m", "EH1 M"},    {"n", "EH1 N"},    {"o", "OW1"},      {"p", "P IY1"},
      {"r", "AA1 R"},    {"s", "EH1 S"},    {"t", "T IY1"},    {"u", "Y UW1"},
      {"v", "V IY1"},    {"w", "D AH1 B AH0 L Y UW0"},        {"y", "W AY1"},
      {"z", "Z IY1"}};
  for (const auto& l : kLetters)
    data.base_dictionary.push_back(E{l[0], {Arpabet(l[1])}});
  data.base_dictionary.push_back(E{"hello", {Arpabet("HH AH0 L OW1")}});
  data.base_dictionary.push_back(E{"world", {Arpabet("W ER1 L D")}});
  // Two pronunciations under one word, kept in this order in the output.
  data.base_dictionary.push_back(
      E{"doctor", {Arpabet("D AA1 K T ER0"), Arpabet("D AO1 K T ER0")}});
  // The CMU dictionary's own "a" and "i" differ from the letter names, so a
  // test can tell which dictionary answered.
  const char* const kCmu[][2] = {
      {"a", "AH0"},          {"i", "AY2"},           {"nasa", "N AE1 S AH0"},
      {"walk", "W AO1 K"},   {"want", "W AA1 N T"},  {"judge", "JH AH1 JH"},
      {"cat", "K AE1 T"},    {"zoo", "Z UW1"},       {"ho", "HH OW1"},
      {"bu", "B UW1"},       {"share", "SH EH1 R"},  {"is", "IH1 Z"},
      {"the", "DH AH0"},     {"to", "T UW1"},        {"will", "W IH1 L"},
      {"good", "G UH1 D"},   {"very", "V EH1 R IY0"}, {"bye", "B AY1"}};
  for (const auto& c : kCmu)
    data.cmu_dictionary.push_back(E{c[0], {Arpabet(c[1])}});
  data.user_dictionary = std::vector<E>{E{"nato", {Arpabet("N EY1 T OW0")}}};
  data.supplementary_dictionary =
      std::vector<E>{E{"vox", {Arpabet("V AA1 K S")}}};
  // Each entry holds the word, the pronunciation tied to the tag, the other pronunciation, the tag
  // and the default choice. For "lead", L IY1 D goes with V and L EH1 D is the other one.
  data.homographs = {
      {"lead", Arpabet("L IY1 D"), Arpabet("L EH1 D"), "V", 1},
      {"perfect", Arpabet("P ER0 F EH1 K T"), Arpabet("P ER1 F IH0 K T"), "ADJ",
       2},
      {"record", Arpabet("R EH1 K ER0 D"), Arpabet("R IH0 K AO1 R D"), "N", 2},
      {"wind", Arpabet("W AY1 N D"), Arpabet("W IH1 N D"), "X", 2},
  };
  data.verb_cue_words = {"to", "will"};
  data.noun_cue_words = {"good", "the"};
  // One code point may map to several letters, as 0xDF does. Sorting writes 0xDF, 0xE9, 0x2019.
  data.unicode_map = {{0xE9, "e"}, {0x2019, "'"}, {0x00DF, "ss"}};
  data.normalization = {{1, "dr.", "doctor"},
                        {2, "API", "A P I"},
                        {2, "GPU", "graphics unit"},
                        {3, "etc", "et cetera"}};
  return data;
}

namespace {

std::string Str(const std::string& s) {
  return LengthPrefixed(s);
}

// Stores the number of ids and then the ids, 2 bytes each: N EY1 T OW0 takes 2 + 4 * 2 = 10 bytes.
// An empty pronunciation is just a zero count.
void PutPronunciation(std::string* out, const std::vector<uint16_t>& ids) {
  PutU16(out, static_cast<uint16_t>(ids.size()));
  for (uint16_t id : ids)
    PutU16(out, id);
}

// Sorts its own copy of the entries by word alone. Duplicate words are kept, in no defined order
// between them, so a test can write them. An empty dictionary still produces its 4-byte count.
std::string Dictionary(std::vector<EnglishResourceData::Entry> entries,
                       bool sort) {
  if (sort) {
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.word < b.word; });
  }
  std::string out;
  PutU32(&out, static_cast<uint32_t>(entries.size()));
  for (const auto& e : entries) {
    out += Str(e.word);
    PutU16(&out, static_cast<uint16_t>(e.pronunciations.size()));
    for (const auto& p : e.pronunciations)
      PutPronunciation(&out, p);
  }
  return out;
}

// Keeps duplicates, and writes a zero count for an empty list.
std::string StringList(std::vector<std::string> words, bool sort) {
  if (sort)
    std::sort(words.begin(), words.end());
  std::string out;
  PutU32(&out, static_cast<uint32_t>(words.size()));
  for (const std::string& w : words)
    out += Str(w);
  return out;
}

}  // namespace

// Returns section bytes by id. The two optional dictionaries have an entry only when set; one that
// is set but empty still gets a section with a zero count.
std::map<uint32_t, std::string> WriteEnglishSections(
    const EnglishResourceData& data) {
  std::map<uint32_t, std::string> s;
  s[kEnglishManifestSection] = Str(data.manifest_name) + Str(data.manifest_format);

  // Only the lists that need sorting are copied, not the whole data with its megabytes of weights.
  auto unicode = data.unicode_map;
  if (data.sort)
    std::sort(unicode.begin(), unicode.end());
  std::string& u = s[kEnglishUnicodeSection];
  PutU32(&u, static_cast<uint32_t>(unicode.size()));
  for (const auto& [cp, text] : unicode) {
    PutU32(&u, cp);
    u += Str(text);
  }

  s[kEnglishBaseDictSection] = Dictionary(data.base_dictionary, data.sort);
  s[kEnglishCmuDictSection] = Dictionary(data.cmu_dictionary, data.sort);
  if (data.user_dictionary)
    s[kEnglishUserDictSection] = Dictionary(*data.user_dictionary, data.sort);
  if (data.supplementary_dictionary)
    s[kEnglishSupplementaryDictSection] =
        Dictionary(*data.supplementary_dictionary, data.sort);

  auto homographs = data.homographs;
  if (data.sort) {
    // Ordered by word alone; the two pronunciations of an entry keep their roles and are never
    // swapped.
    std::sort(homographs.begin(), homographs.end(),
              [](const auto& a, const auto& b) { return a.word < b.word; });
  }
  std::string& h = s[kEnglishHomographSection];
  PutU32(&h, static_cast<uint32_t>(homographs.size()));
  for (const auto& e : homographs) {
    h += Str(e.word);
    PutPronunciation(&h, e.pos_pronunciation);
    PutPronunciation(&h, e.other_pronunciation);
    h += Str(e.pos);
    PutU8(&h, e.default_choice);
  }

  // Verb cues come first and noun cues second. Nothing but the order tells the two lists apart.
  s[kEnglishCueWordSection] = StringList(data.verb_cue_words, data.sort) +
                              StringList(data.noun_cue_words, data.sort);

  // Graphemes and phonemes are not sorted even when sorting is on, because their positions are the
  // ids the model works with.
  std::string& o = s[kEnglishOovModelSection];
  PutU32(&o, static_cast<uint32_t>(data.graphemes.size()));
  for (const std::string& g : data.graphemes)
    o += Str(g);
  PutU32(&o, static_cast<uint32_t>(data.phonemes.size()));
  for (const std::string& p : data.phonemes)
    o += Str(p);
  PutU32(&o, static_cast<uint32_t>(data.tensors.size()));
  // The weights are megabytes: one allocation rather than one per tensor.
  size_t weight_bytes = 0;
  for (const auto& t : data.tensors)
    weight_bytes += t.data.size() * 4;
  // The 64 bytes per tensor are an allowance for its name, shape and count. This is only a
  // reservation, so a longer header costs another allocation and nothing more.
  o.reserve(o.size() + weight_bytes + data.tensors.size() * 64);
  for (const auto& t : data.tensors) {
    o += Str(t.name);
    PutU32(&o, static_cast<uint32_t>(t.shape.size()));
    // 64 bits wide so that multiplying 32-bit dimensions has room. A tensor with an empty shape
    // counts as one element.
    uint64_t product = 1;
    for (uint32_t d : t.shape) {
      PutU32(&o, d);
      product *= d;
    }
    // Neither the override nor the product looks at the data, and the loop below writes as many
    // floats as the data holds. A test can thus make count, shape and data disagree.
    PutU64(&o, t.element_count ? *t.element_count : product);
    // The string is grown once and then filled in place: float i lands at |at| + 4 * i, so the
    // third one starts 8 bytes in.
    const size_t at = o.size();
    o.resize(at + t.data.size() * 4);
    for (size_t i = 0; i < t.data.size(); ++i) {
      uint32_t bits;
      // Copies the float's bit pattern, since a cast would convert the value. PatchLE then writes
      // it in little-endian order.
      memcpy(&bits, &t.data[i], 4);
      PatchLE(&o, at + i * 4, 4, bits);
    }
  }

  auto norm = data.normalization;
  if (data.sort) {
    // Ordered by kind first and key second, so entries of one kind stay together: "API" and "GPU"
    // of kind 2 come before "etc" of kind 3.
    std::sort(norm.begin(), norm.end(), [](const auto& a, const auto& b) {
      return std::tie(a.kind, a.key) < std::tie(b.kind, b.key);
    });
  }
  std::string& n = s[kEnglishTextNormSection];
  PutU32(&n, static_cast<uint32_t>(norm.size()));
  for (const auto& e : norm) {
    PutU8(&n, e.kind);
    n += Str(e.key) + Str(e.value);
  }
  return s;
}

void AddEnglishSections(const EnglishResourceData& data,
                        ResourcePackBuilder* builder) {
  // The writer leaves these two sections out when their dictionaries are unset. Removing them
  // first keeps a reused builder from carrying over dictionaries of an earlier data set; the other
  // sections are always overwritten.
  builder->RemoveSection(kEnglishUserDictSection);
  builder->RemoveSection(kEnglishSupplementaryDictSection);
  for (auto& [id, bytes] : WriteEnglishSections(data))
    builder->SetSection(id, bytes);
}

// Returns the pack loader's status, so data broken on purpose can be checked through it. The
// builder is local and |pack| is loaded from the finished bytes.
int LoadEnglishPack(const EnglishResourceData& data, CommonResourcePack* pack) {
  ResourcePackBuilder builder;
  AddEnglishSections(data, &builder);
  return pack->LoadFromBytes(builder.BuildPlain());
}

}  // namespace test
}  // namespace offline
}  // namespace voxcore
