/*
 * Turns the English sections of a resource pack into checked tables and looks words up in them.
 * LoadEnglishG2pResources gives each section to its parser and gathers the results in a staging
 * object, which replaces the caller's only after the last check. A parser returns nullptr or a
 * message, and bounds a count before it reserves memory for it. Tables must be strictly ascending
 * because the lookups are binary searches. The CMU dictionary stays in the pack bytes: only entry
 * offsets are kept, with an index by the first two letters, and FindCmuPronunciation decodes an
 * entry when it is asked for.
 */
#include "sdk/voxcore/tts/offline/internal/frontend/english_resource_pack.h"

#include <string.h>

#include <algorithm>
#include <utility>

#include "sdk/voxcore/tts/offline/internal/offline_tts_log.h"
#include "sdk/voxcore/tts/offline/internal/resources/common_resource_pack.h"

namespace voxcore {
namespace offline {

// ParseManifest compares both strings exactly, so a pack with any other name or format is refused
// as a whole.
const char kEnglishManifestName[] = "g2p-en 2.1.0";
const char kEnglishManifestFormat[] = "english_g2p.resources/v1";

// The position in this list is the phoneme id stored in pronunciations: "AA0" is 4. CheckOov
// requires the pack's own list to be identical, so a change of order here refuses existing packs.
const std::array<const char*, kEnglishPhonemeCount> EnglishPhonemeInventory = {
    "<pad>", "<unk>", "<s>", "</s>", "AA0", "AA1", "AA2", "AE0", "AE1", "AE2",
    "AH0",   "AH1",   "AH2", "AO0",  "AO1", "AO2", "AW0", "AW1", "AW2", "AY0",
    "AY1",   "AY2",   "B",   "CH",   "D",   "DH",  "EH0", "EH1", "EH2", "ER0",
    "ER1",   "ER2",   "EY0", "EY1",  "EY2", "F",   "G",   "HH",  "IH0", "IH1",
    "IH2",   "IY0",   "IY1", "IY2",  "JH",  "K",   "L",   "M",   "N",   "NG",
    "OW0",   "OW1",   "OW2", "OY0",  "OY1", "OY2", "P",   "R",   "S",   "SH",
    "T",     "TH",    "UH0", "UH1",  "UH2", "UW",  "UW0", "UW1", "UW2", "V",
    "W",     "Y",     "Z",   "ZH"};

// Zero columns mark a vector, which has a shape of one dimension. The 768 rows are three blocks of
// 256, one for each gate and one for the candidate; the 29 rows of enc_emb are three specials and
// the letters a to z.
const std::array<EnglishOovTensorSpec, kEnglishOovTensorCount>
    kEnglishOovTensorSpecs = {{{"enc_emb", 29, 256},
                               {"enc_w_ih", 768, 256},
                               {"enc_w_hh", 768, 256},
                               {"enc_b_ih", 768, 0},
                               {"enc_b_hh", 768, 0},
                               {"dec_emb", 74, 256},
                               {"dec_w_ih", 768, 256},
                               {"dec_w_hh", 768, 256},
                               {"dec_b_ih", 768, 0},
                               {"dec_b_hh", 768, 0},
                               {"fc_w", 74, 256},
                               {"fc_b", 74, 0}}};

namespace {

using Error = const char*;

// Capitals are not word bytes, so a lookup with a capital in the word can't match a dictionary
// entry.
bool IsWordByte(char c) {
  return (c >= 'a' && c <= 'z') || c == '\'' || c == '-';
}

bool IsValidWord(const std::string& word) {
  return !word.empty() && std::all_of(word.begin(), word.end(), IsWordByte);
}

// Reads a 16-bit count and that many 16-bit ids. Only the length is checked here; the id range is
// left to ValidIds. On a short read |*ids| is left partly filled, so callers must not use it after
// false.
bool ReadPronunciation(ResourcePackReader* r, EnglishPronunciation* ids) {
  uint16_t n = 0;
  if (!r->ReadU16(&n) || n < 1 || n > kMaxPronunciationLength)
    return false;
  ids->resize(n);
  for (uint16_t& id : *ids) {
    if (!r->ReadU16(&id))
      return false;
  }
  return true;
}

Error ParseManifest(ResourcePackReader* r) {
  std::string name, format;
  if (!r->ReadString(&name) || !r->ReadString(&format) || !r->AtEnd() ||
      name != kEnglishManifestName || format != kEnglishManifestFormat)
    return "invalid English resource: manifest mismatch";
  return nullptr;
}

// Entries must rise strictly by code point, which FindUnicodeMapping depends on and which also
// excludes duplicates. Code points below 128 are refused, so ASCII can't be remapped.
Error ParseUnicodeMap(ResourcePackReader* r,
                      std::vector<EnglishUnicodeMapEntry>* map) {
  uint32_t count = 0;
  // The limit comes before reserve, so a damaged count can't ask for a huge allocation.
  if (!r->ReadU32(&count) || count > kMaxUnicodeMapEntries)
    return "invalid English resource: invalid Unicode mapping count";
  map->reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    EnglishUnicodeMapEntry e;
    if (!r->ReadU32(&e.code_point) || !r->ReadString(&e.replacement) ||
        e.code_point < 128 ||
        (!map->empty() && e.code_point <= map->back().code_point))
      return "invalid English resource: invalid or unsorted Unicode mapping";
    // An empty replacement passes this loop and is kept, so a mapping may stand for no text.
    for (char c : e.replacement) {
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '\'' ||
            c == '-'))
        return "invalid English resource: Unicode mapping replacement is "
               "outside the allowed domain";
    }
    map->push_back(std::move(e));
  }
  if (!r->AtEnd())
    return "invalid English resource: Unicode mapping has trailing data";
  return nullptr;
}

// Shared by the base, user and supplementary dictionaries. Words and their order are checked in
// one pass after all entries are read, and the phoneme ids only once every section has been
// parsed.
Error ParseDictionary(ResourcePackReader* r,
                      std::vector<EnglishPronunciationEntry>* dict) {
  uint32_t count = 0;
  if (!r->ReadU32(&count) || count > kMaxDictionaryEntries)
    return "invalid English resource: invalid pronunciation dictionary count";
  dict->reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    EnglishPronunciationEntry e;
    uint16_t m = 0;
    if (!r->ReadString(&e.word) || !r->ReadU16(&m) || m < 1 ||
        m > kMaxPronunciations)
      return "invalid English resource: truncated pronunciation dictionary "
             "entry";
    e.pronunciations.resize(m);
    for (EnglishPronunciation& p : e.pronunciations) {
      if (!ReadPronunciation(r, &p))
        return "invalid English resource: invalid pronunciation sequence";
    }
    dict->push_back(std::move(e));
  }
  // Starts from the end-of-section test, so trailing bytes, an invalid word and a wrong order all
  // give the same message.
  bool sorted = r->AtEnd();
  for (size_t i = 0; sorted && i < dict->size(); ++i) {
    sorted = IsValidWord((*dict)[i].word) &&
             !(*dict)[i].pronunciations.empty() &&
             (i == 0 || (*dict)[i - 1].word < (*dict)[i].word);
  }
  if (!sorted)
    return "invalid English resource: pronunciation dictionary is unsorted or "
           "has trailing data";
  return nullptr;
}

// Each entry holds a word, two pronunciations, a tag and a default choice of 1 or 2. The order is
// checked against the last stored entry, so the table is sorted at every step.
Error ParseHomographs(ResourcePackReader* r,
                      std::vector<EnglishHomographEntry>* homographs) {
  uint32_t count = 0;
  if (!r->ReadU32(&count) || count > kMaxHomographEntries)
    return "invalid English resource: invalid homograph count";
  homographs->reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    EnglishHomographEntry e;
    // The reads run from left to right in the order of the record and stop at the first failure.
    // Moving one of them would decode the wrong bytes.
    if (!r->ReadString(&e.word) || !ReadPronunciation(r, &e.pos_pronunciation) ||
        !ReadPronunciation(r, &e.other_pronunciation) || !r->ReadString(&e.pos) ||
        !r->ReadU8(&e.default_choice) || !IsValidWord(e.word) ||
        (e.default_choice != 1 && e.default_choice != 2) ||
        (!homographs->empty() && e.word <= homographs->back().word))
      return "invalid English resource: invalid or unsorted homograph entry";
    homographs->push_back(std::move(e));
  }
  if (!r->AtEnd())
    return "invalid English resource: homograph section has trailing data";
  return nullptr;
}

// Doesn't test for the end of the section, because two of these lists follow each other in one
// section; ParseCueWords tests it after the second.
Error ParseCueList(ResourcePackReader* r, std::vector<std::string>* words) {
  uint32_t count = 0;
  if (!r->ReadU32(&count) || count > kMaxCueWords)
    return "invalid English resource: invalid rule word count";
  words->reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    std::string w;
    if (!r->ReadString(&w) || !IsValidWord(w) ||
        (!words->empty() && w <= words->back()))
      return "invalid English resource: invalid or unsorted rule word";
    words->push_back(std::move(w));
  }
  return nullptr;
}

Error ParseCueWords(ResourcePackReader* r, EnglishG2pResources* res) {
  if (Error e = ParseCueList(r, &res->verb_cue_words))
    return e;
  if (Error e = ParseCueList(r, &res->noun_cue_words))
    return e;
  if (!r->AtEnd())
    return "invalid English resource: simple rules have trailing data";
  return nullptr;
}

// Checks every CMU entry but keeps only where it starts. The words and pronunciations are read
// into scratch variables and dropped, and lookups read them again from the pack.
Error ParseCmu(ResourcePackReader* r, std::vector<uint32_t>* offsets) {
  uint32_t count = 0;
  if (!r->ReadU32(&count) || count > kMaxDictionaryEntries)
    return "invalid English resource: invalid CMU dictionary count";
  offsets->reserve(count);
  std::string previous, word;
  EnglishPronunciation p;
  for (uint32_t i = 0; i < count; ++i) {
    // Taken before the word is read, so it points at the word's length field, where CmuWord and
    // ValidCmuIds begin. It is stored in 32 bits, hence the limit below.
    const uint64_t offset = r->Position();
    uint16_t m = 0;
    if (offset > UINT32_MAX || !r->ReadString(&word) || !IsValidWord(word) ||
        !r->ReadU16(&m) || m < 1 || m > kMaxPronunciations ||
        (i > 0 && word <= previous))
      return "invalid English resource: invalid or unsorted CMU entry";
    for (uint16_t k = 0; k < m; ++k) {
      if (!ReadPronunciation(r, &p))
        return "invalid English resource: invalid CMU pronunciation";
    }
    offsets->push_back(static_cast<uint32_t>(offset));
    // Hands the word over for the next order check without a copy; |word| is read afresh in the
    // next round.
    previous.swap(word);
  }
  if (!r->AtEnd())
    return "invalid English resource: CMU dictionary has trailing data";
  return nullptr;
}

// Reads two vocabularies and then the tensors, each as name, rank, dimensions, element count and
// raw floats. It accepts any names and shapes within the limits; CheckOov then compares them with
// the fixed ones.
Error ParseOov(ResourcePackReader* r, EnglishOovResources* oov) {
  uint32_t count = 0;
  if (!r->ReadU32(&count) || count > kMaxOovVocabulary)
    return "invalid English resource: invalid OOV grapheme count";
  oov->graphemes.resize(count);
  for (std::string& g : oov->graphemes) {
    if (!r->ReadString(&g))
      return "invalid English resource: truncated OOV grapheme vocabulary";
  }
  if (!r->ReadU32(&count) || count > kMaxOovVocabulary)
    return "invalid English resource: invalid OOV phoneme count";
  oov->phonemes_vocabulary.resize(count);
  for (std::string& p : oov->phonemes_vocabulary) {
    if (!r->ReadString(&p))
      return "invalid English resource: truncated OOV phoneme vocabulary";
  }
  if (!r->ReadU32(&count) || count > kMaxOovTensors)
    return "invalid English resource: invalid OOV tensor count";
  oov->tensors.resize(count);
  std::string raw;
  for (EnglishOovTensor& t : oov->tensors) {
    uint32_t rank = 0;
    if (!r->ReadString(&t.name) || !r->ReadU32(&rank) || rank < 1 ||
        rank > kMaxOovTensorRank)
      return "invalid English resource: invalid OOV tensor header";
    uint64_t product = 1;
    t.shape.resize(rank);
    for (uint32_t& d : t.shape) {
      // The product can't wrap: both factors are below 2^32 and the multiplication is in 64 bits.
      if (!r->ReadU32(&d) || d == 0 || product * d > UINT32_MAX)
        return "invalid English resource: invalid OOV tensor dimensions";
      product *= d;
    }
    // The stored count must equal the product of the dimensions, such as 768 * 256 = 196608, and
    // is bounded before it is multiplied by 4 for the byte length.
    uint64_t elements = 0;
    if (!r->ReadU64(&elements) || elements != product ||
        elements > kMaxOovTensorElements)
      return "invalid English resource: invalid OOV tensor element count";
    if (!r->ReadBytes(elements * 4, &raw))
      return "invalid English resource: truncated OOV tensor data";
    t.data.resize(elements);
    const unsigned char* b = reinterpret_cast<const unsigned char*>(raw.data());
    // Builds each value from little-endian bytes, whatever the byte order of the host: 00 00 80 3F
    // becomes 0x3F800000, which is 1.0f. NaN and infinity aren't refused here.
    for (uint64_t i = 0; i < elements; ++i, b += 4) {
      uint32_t bits = uint32_t{b[0]} | uint32_t{b[1]} << 8 |
                      uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
      memcpy(&t.data[i], &bits, 4);
    }
  }
  if (!r->AtEnd())
    return "invalid English resource: OOV section has trailing data";
  return nullptr;
}

// The fixed vocabularies and tensor shapes; |*tensor_name| names a bad tensor.
Error CheckOov(const EnglishOovResources& oov, const char** tensor_name) {
  // The sizes come first because the loops below index both vocabularies up to the fixed counts.
  if (oov.graphemes.size() != kEnglishGraphemeCount ||
      oov.phonemes_vocabulary.size() != kEnglishPhonemeCount ||
      oov.tensors.size() != kEnglishOovTensorCount)
    return "invalid English resource: OOV vocabulary or tensor count mismatch";
  static const char* const kSpecials[] = {"<pad>", "<unk>", "</s>"};
  // Index 3 expects "a" and index 28 expects "z".
  for (size_t i = 0; i < kEnglishGraphemeCount; ++i) {
    std::string expected =
        i < 3 ? kSpecials[i] : std::string(1, static_cast<char>('a' + i - 3));
    if (oov.graphemes[i] != expected)
      return "invalid English resource: OOV grapheme vocabulary mismatch";
  }
  for (size_t i = 0; i < kEnglishPhonemeCount; ++i) {
    if (oov.phonemes_vocabulary[i] != EnglishPhonemeInventory[i])
      return "invalid English resource: OOV phoneme vocabulary mismatch";
  }
  // Tensors are found by name, so their order in the pack is free. As the count already matches,
  // finding each listed name also rules out extra and repeated tensors.
  for (const EnglishOovTensorSpec& spec : kEnglishOovTensorSpecs) {
    std::vector<uint32_t> shape = {spec.rows};
    if (spec.columns != 0)
      shape.push_back(spec.columns);
    auto it = std::find_if(
        oov.tensors.begin(), oov.tensors.end(),
        [&spec](const EnglishOovTensor& t) { return t.name == spec.name; });
    if (it == oov.tensors.end() || it->shape != shape) {
      *tensor_name = spec.name;
      // The caller doesn't print this text, since it holds a placeholder; it sees |tensor_name|
      // set and logs with its own format.
      return "invalid English resource: OOV tensor shape mismatch: %s";
    }
  }
  return nullptr;
}

// Entries are ordered by kind and then by key, so a key may return under a higher kind: (1, "b")
// may precede (2, "a"), but a second (2, "a") is refused.
Error ParseNormalization(ResourcePackReader* r,
                         std::vector<EnglishTextNormalizationEntry>* entries) {
  uint32_t count = 0;
  if (!r->ReadU32(&count) || count > kMaxNormalizationEntries)
    return "invalid English resource: invalid text normalization entry count";
  entries->reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    EnglishTextNormalizationEntry e;
    if (!r->ReadU8(&e.kind) || e.kind < 1 || e.kind > 3 ||
        !r->ReadString(&e.key) || !r->ReadString(&e.value))
      return "invalid English resource: invalid text normalization entry";
    // Only the value is limited to letters, space, apostrophe and hyphen; the key may hold any
    // bytes.
    for (char c : e.value) {
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == ' ' ||
            c == '\'' || c == '-'))
        return "invalid English resource: invalid text normalization entry";
    }
    if (!entries->empty()) {
      const EnglishTextNormalizationEntry& prev = entries->back();
      if (e.kind < prev.kind || (e.kind == prev.kind && e.key <= prev.key))
        return "invalid English resource: unsorted text normalization entries";
    }
    entries->push_back(std::move(e));
  }
  if (!r->AtEnd())
    return "invalid English resource: text normalization section has trailing "
           "data";
  return nullptr;
}

// The lower bound keeps special ids out of pronunciations and the upper one keeps each id inside
// the inventory. An empty list passes, but ReadPronunciation has already refused those.
bool ValidIds(const EnglishPronunciation& p) {
  for (uint16_t id : p) {
    if (id < kFirstEnglishPhonemeId || id >= kEnglishPhonemeCount)
      return false;
  }
  return true;
}

bool ValidIds(const std::vector<EnglishPronunciationEntry>& dict) {
  for (const EnglishPronunciationEntry& e : dict) {
    for (const EnglishPronunciation& p : e.pronunciations) {
      if (!ValidIds(p))
        return false;
    }
  }
  return true;
}

// Every pronunciation of every CMU entry, read again in place.
bool ValidCmuIds(const std::string& bytes, const std::vector<uint32_t>& offsets) {
  EnglishPronunciation p;
  for (uint32_t offset : offsets) {
    // The reader runs to the end of the pack, not of the section; ParseCmu has already shown that
    // each entry ends within its section. The word is skipped by its length, as only the ids
    // matter here.
    ResourcePackReader r(bytes, offset, bytes.size() - offset);
    uint32_t length = 0;
    uint16_t m = 0;
    if (!r.ReadU32(&length) || !r.Skip(length) || !r.ReadU16(&m))
      return false;
    for (uint16_t k = 0; k < m; ++k) {
      if (!ReadPronunciation(&r, &p) || !ValidIds(p))
        return false;
    }
  }
  return true;
}

// Needs a table in ascending order of word. The result points into the vector, so it is valid only
// until the table changes, and is nullptr when the word is absent.
template <typename Entry>
const Entry* FindByWord(const std::vector<Entry>& sorted, std::string_view word) {
  auto it = std::lower_bound(
      sorted.begin(), sorted.end(), word,
      [](const Entry& e, std::string_view w) { return e.word < w; });
  return it != sorted.end() && it->word == word ? &*it : nullptr;
}

}  // namespace

namespace {

// The word of CMU entry |i|; empty when its bytes are out of the pack.
std::string_view CmuWord(const EnglishG2pResources& r, size_t i) {
  const std::string& bytes = *r.pack_data;
  const uint64_t offset = r.cmu_offsets[i];
  // The offset is held in 64 bits, so adding 4 can't wrap even near the 32-bit limit.
  if (offset + 4 > bytes.size())
    return {};
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data()) + offset;
  const uint32_t length = uint32_t{b[0]} | uint32_t{b[1]} << 8 |
                          uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
  // Compares the length with the bytes that remain, so a very large stored length can't overflow a
  // sum.
  if (length > bytes.size() - offset - 4)
    return {};
  // Never null, even for an empty word: null marks bytes out of the pack.
  return std::string_view(bytes.data() + offset + 4, length);
}

// Fills cmu_prefix_starts from the sorted CMU words, so that a lookup
// searches the words of its first two letters, not all of them.
void IndexCmuPrefixes(EnglishG2pResources* r) {
  r->cmu_prefix_starts.clear();
  if (r->pack_data == nullptr)
    return;
  const size_t n = r->cmu_offsets.size();
  // The start values are crossed, so they stay that way when no word has two bytes, and the index
  // is then left empty.
  uint32_t least = 0x10000, greatest = 0;
  for (size_t i = 0; i < n; ++i) {
    const std::string_view w = CmuWord(*r, i);
    if (w.size() < 2)
      continue;
    // The bytes go through uint8_t so that keys rise in the same order as string_view compares.
    // "walk" gives 0x7761.
    const uint32_t key = uint32_t{static_cast<uint8_t>(w[0])} << 8 |
                         static_cast<uint8_t>(w[1]);
    least = std::min(least, key);
    greatest = std::max(greatest, key);
  }
  if (least > greatest)
    return;
  // The words with prefix k sort at or after its two bytes and before those
  // of k + 1.
  std::vector<uint32_t> starts(greatest - least + 2);
  // For the words "a", "ab", "abc", "ad" the keys run from 0x6162 to 0x6164 and the starts are 1,
  // 3, 3, 4. Prefix "ab" covers 1 to 3, "ac" is empty, and the last start closes "ad".
  size_t i = 0;
  for (uint32_t key = least; key <= greatest + 1; ++key) {
    const char prefix[2] = {static_cast<char>(key >> 8), static_cast<char>(key)};
    // |i| only moves forward, so one pass over the sorted words fills all the starts. A key above
    // 0xFFFF has no two-byte form; it lies after every word, so |i| runs to the end.
    while (i < n && (key > 0xFFFF || CmuWord(*r, i).compare(
                                         std::string_view(prefix, 2)) < 0))
      ++i;
    starts[key - least] = static_cast<uint32_t>(i);
  }
  r->cmu_prefix_first = least;
  r->cmu_prefix_starts = std::move(starts);
}

}  // namespace

int LoadEnglishG2pResources(EnglishG2pResources* resources,
                            const CommonResourcePack& pack) {
  if (resources == nullptr) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "English G2P resources must not be null");
    return -1;
  }
  // Everything is built here first, so a failure at any point leaves the caller's resources as
  // they were.
  EnglishG2pResources staging;
  for (uint32_t id = kEnglishManifestSection; id <= kEnglishTextNormSection;
       ++id) {
    ResourceSection section;
    // The user and supplementary dictionaries may be absent and then stay empty; any other absent
    // section fails the load.
    if (!pack.FindSection(id, &section) || section.data == nullptr) {
      if (id == kEnglishUserDictSection ||
          id == kEnglishSupplementaryDictSection)
        continue;
      OFFLINE_TTS_LOG(kOfflineTtsError, "invalid common_resources.pack: "
                                        "required English section is absent");
      return -1;
    }
    ResourcePackReader r(*section.data, section.offset, section.size);
    Error error = nullptr;
    const char* tensor_name = nullptr;
    switch (id) {
      case kEnglishManifestSection:
        error = ParseManifest(&r);
        break;
      case kEnglishUnicodeSection:
        error = ParseUnicodeMap(&r, &staging.unicode_map);
        break;
      case kEnglishBaseDictSection:
        error = ParseDictionary(&r, &staging.base_dictionary);
        break;
      case kEnglishHomographSection:
        error = ParseHomographs(&r, &staging.homographs);
        break;
      case kEnglishCueWordSection:
        error = ParseCueWords(&r, &staging);
        break;
      case kEnglishCmuDictSection:
        // The offsets refer to these bytes, so the result must carry them along for ValidCmuIds,
        // the prefix index and later lookups.
        staging.pack_data = section.data;
        error = ParseCmu(&r, &staging.cmu_offsets);
        break;
      case kEnglishOovModelSection:
        error = ParseOov(&r, &staging.oov);
        if (error == nullptr)
          error = CheckOov(staging.oov, &tensor_name);
        break;
      case kEnglishUserDictSection:
        error = ParseDictionary(&r, &staging.user_dictionary);
        break;
      case kEnglishSupplementaryDictSection:
        error = ParseDictionary(&r, &staging.supplementary_dictionary);
        break;
      case kEnglishTextNormSection:
        error = ParseNormalization(&r, &staging.normalization_entries);
        break;
    }
    if (error != nullptr) {
      // Set only when CheckOov finds a missing tensor or a wrong shape, the one error whose
      // message carries a name.
      if (tensor_name != nullptr)
        OFFLINE_TTS_LOG(kOfflineTtsError,
                        "invalid English resource: OOV tensor shape mismatch: %s",
                        tensor_name);
      else
        OFFLINE_TTS_LOG(kOfflineTtsError, "%s", error);
      return -1;
    }
  }
  // Dereferencing pack_data is valid here: the CMU section is required, so the loop has set it or
  // returned.
  if (!ValidIds(staging.base_dictionary) || !ValidIds(staging.user_dictionary) ||
      !ValidIds(staging.supplementary_dictionary) ||
      !ValidCmuIds(*staging.pack_data, staging.cmu_offsets)) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "invalid English resource: pronunciation "
                                      "contains an invalid phoneme ID");
    return -1;
  }
  for (const EnglishHomographEntry& h : staging.homographs) {
    if (!ValidIds(h.pos_pronunciation) || !ValidIds(h.other_pronunciation)) {
      OFFLINE_TTS_LOG(kOfflineTtsError,
                      "invalid English resource: homograph pronunciation "
                      "contains an invalid phoneme ID");
      return -1;
    }
  }
  // Needs the offsets and pack_data, both checked by now. |loaded| is set last, so it is true only
  // for a complete result.
  IndexCmuPrefixes(&staging);
  staging.loaded = true;
  *resources = std::move(staging);
  // Reads the counts from |*resources|, because |staging| has been moved from.
  OFFLINE_TTS_LOG(kOfflineTtsInfo,
                  "Loaded English G2P resources: %zu CMU entries, %zu "
                  "homographs, %zu user entries, %zu text normalization rules",
                  resources->cmu_offsets.size(), resources->homographs.size(),
                  resources->user_dictionary.size(),
                  resources->normalization_entries.size());
  return 0;
}

// The pointer refers into |dictionary| and is nullptr when the word isn't there. The match is
// exact, byte for byte.
const EnglishPronunciationEntry* FindPronunciation(
    const std::vector<EnglishPronunciationEntry>& dictionary,
    std::string_view word) {
  return FindByWord(dictionary, word);
}

const EnglishHomographEntry* FindHomograph(
    const std::vector<EnglishHomographEntry>& homographs,
    std::string_view word) {
  return FindByWord(homographs, word);
}

// Needs an ascending list such as the cue words, which ParseCueList checks while reading.
bool ContainsWord(const std::vector<std::string>& sorted, std::string_view word) {
  auto it = std::lower_bound(sorted.begin(), sorted.end(), word,
                             [](const std::string& a, std::string_view b) {
                               return std::string_view(a) < b;
                             });
  return it != sorted.end() && *it == word;
}

// lower_bound finds the first entry not below |code_point|, so equality must still be tested to
// tell a match from the next higher entry.
const EnglishUnicodeMapEntry* FindUnicodeMapping(
    const std::vector<EnglishUnicodeMapEntry>& map,
    uint32_t code_point) {
  auto it = std::lower_bound(map.begin(), map.end(), code_point,
                             [](const EnglishUnicodeMapEntry& e, uint32_t cp) {
                               return e.code_point < cp;
                             });
  return it != map.end() && it->code_point == code_point ? &*it : nullptr;
}

// Finds the entry by binary search over the offsets, decoding one word from the pack for each
// probe. A word that is absent and an entry that can't be read both give false with an empty
// |*pronunciation|.
bool FindCmuPronunciation(const EnglishG2pResources& resources,
                          std::string_view word,
                          EnglishPronunciation* pronunciation) {
  pronunciation->clear();
  if (resources.pack_data == nullptr)
    return false;
  const std::string& bytes = *resources.pack_data;
  size_t lo = 0, hi = resources.cmu_offsets.size();
  const std::vector<uint32_t>& starts = resources.cmu_prefix_starts;
  // A word of one byte has no prefix key and is searched for among all the entries, as is every
  // word when there is no index.
  if (word.size() >= 2 && !starts.empty()) {
    const uint32_t key = uint32_t{static_cast<uint8_t>(word[0])} << 8 |
                         static_cast<uint8_t>(word[1]);
    const uint32_t first = resources.cmu_prefix_first;
    // The last start only closes the range before it, so a key on it or beyond has no words. With
    // four starts, key - first may be at most 2.
    if (key < first || key - first + 1 >= starts.size())
      return false;
    lo = starts[key - first];
    hi = starts[key - first + 1];
  }
  // The range is half open: |hi| is never probed, and an empty prefix range skips the loop.
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const uint64_t offset = resources.cmu_offsets[mid];
    if (offset + 4 > bytes.size())
      return false;
    const std::string_view entry = CmuWord(resources, mid);
    // Null data marks bytes outside the pack; an empty word has a pointer that isn't null, so the
    // test must not be on the size.
    if (entry.data() == nullptr)
      return false;
    const int cmp = entry.compare(word);
    if (cmp == 0) {
      ResourcePackReader r(bytes, offset + 4, bytes.size() - offset - 4);
      const uint32_t length = static_cast<uint32_t>(entry.size());
      uint16_t m = 0;
      // Only the first of the entry's |m| pronunciations is read; the others are not reported.
      if (!r.Skip(length) || !r.ReadU16(&m) || m < 1 || m > kMaxPronunciations ||
          !ReadPronunciation(&r, pronunciation)) {
        // A failed read may have left some ids behind, and false must come with an empty result.
        pronunciation->clear();
        return false;
      }
      return true;
    }
    if (cmp < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return false;
}

}  // namespace offline
}  // namespace voxcore
