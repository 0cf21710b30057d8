// EnglishG2pResources: the English sections of the common resource pack,
// parsed and validated once: the Unicode mapping, the user, base and
// supplementary dictionaries, the homographs with their cue words, the
// normalisation entries and the out-of-vocabulary model's vocabularies and
// tensors. The CMU dictionary (up to 500,000 words) is validated and then
// read in place: only each entry's offset in the pack is kept.
//
//   EnglishG2pResources res;
//   if (LoadEnglishG2pResources(&res, pack) != 0) return -1;
//   const EnglishPronunciationEntry* e = FindPronunciation(res.base_dictionary,
//                                                          "hello");
//   std::vector<uint16_t> ids;
//   FindCmuPronunciation(res, "world", &ids);  // true, the first reading
//
// Threading: load on one thread; afterwards read-only on any thread.
#ifndef SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_ENGLISH_RESOURCE_PACK_H_
#define SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_ENGLISH_RESOURCE_PACK_H_

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace voxcore {
namespace offline {

class CommonResourcePack;

extern const char kEnglishManifestName[];    // "g2p-en 2.1.0"
extern const char kEnglishManifestFormat[];  // "english_g2p.resources/v1"

// The English phonemes; an id is a position. 0 to 3 are the specials
// "<pad>", "<unk>", "<s>", "</s>"; 4 to 73 ARPAbet symbols.
constexpr size_t kEnglishPhonemeCount = 74;
constexpr uint16_t kFirstEnglishPhonemeId = 4;
extern const std::array<const char*, kEnglishPhonemeCount>
    EnglishPhonemeInventory;

// The OOV model's grapheme vocabulary size and tensor count.
constexpr size_t kEnglishGraphemeCount = 29;
constexpr size_t kEnglishOovTensorCount = 12;
// The OOV tensors by name, in lookup order, with their shapes.
struct EnglishOovTensorSpec {
  const char* name;
  uint32_t rows;
  // 0 for a vector.
  uint32_t columns;
};
extern const std::array<EnglishOovTensorSpec, kEnglishOovTensorCount>
    kEnglishOovTensorSpecs;

// Section limits.
constexpr uint32_t kMaxUnicodeMapEntries = 4096;
constexpr uint32_t kMaxDictionaryEntries = 500000;
constexpr uint32_t kMaxHomographEntries = 10000;
constexpr uint32_t kMaxCueWords = 10000;
constexpr uint32_t kMaxNormalizationEntries = 4096;
constexpr uint16_t kMaxPronunciations = 32;
constexpr uint16_t kMaxPronunciationLength = 128;
constexpr uint32_t kMaxOovVocabulary = 256;
constexpr uint32_t kMaxOovTensors = 64;
constexpr uint32_t kMaxOovTensorRank = 4;
constexpr uint64_t kMaxOovTensorElements = 2000000;

using EnglishPronunciation = std::vector<uint16_t>;

struct EnglishUnicodeMapEntry {
  // At least 128.
  uint32_t code_point = 0;
  // ASCII letters, "'" and "-".
  std::string replacement;
};

struct EnglishPronunciationEntry {
  std::string word;
  // 1 to 32, each 1 to 128 ids; the first is the one spoken.
  std::vector<EnglishPronunciation> pronunciations;
};

struct EnglishHomographEntry {
  std::string word;
  EnglishPronunciation pos_pronunciation;
  EnglishPronunciation other_pronunciation;
  // A part-of-speech tag such as "V", "N" or "ADJ".
  std::string pos;
  // 1 takes pos_pronunciation by default, 2 other_pronunciation.
  uint8_t default_choice = 1;
};

struct EnglishTextNormalizationEntry {
  // 1 abbreviation, 2 term, 3 exact word.
  uint8_t kind = 0;
  std::string key;
  std::string value;
};

struct EnglishOovTensor {
  std::string name;
  std::vector<uint32_t> shape;
  // Row-major.
  std::vector<float> data;
};

struct EnglishOovResources {
  std::vector<std::string> graphemes;
  std::vector<std::string> phonemes_vocabulary;
  std::vector<EnglishOovTensor> tensors;
};

struct EnglishG2pResources {
  bool loaded = false;
  // The pack bytes the CMU offsets point into.
  std::shared_ptr<const std::string> pack_data;
  std::vector<EnglishUnicodeMapEntry> unicode_map;
  std::vector<EnglishPronunciationEntry> base_dictionary;
  std::vector<EnglishPronunciationEntry> user_dictionary;
  std::vector<uint32_t> cmu_offsets;
  // Where the CMU entries with each two-byte prefix begin: for prefix k
  // (first byte times 256 plus the second) from cmu_prefix_first on,
  // entries [cmu_prefix_starts[k - first], cmu_prefix_starts[k - first + 1])
  // hold every word that starts with it. Empty: no index.
  uint32_t cmu_prefix_first = 0;
  std::vector<uint32_t> cmu_prefix_starts;
  std::vector<EnglishPronunciationEntry> supplementary_dictionary;
  std::vector<EnglishHomographEntry> homographs;
  std::vector<std::string> verb_cue_words;
  std::vector<std::string> noun_cue_words;
  std::vector<EnglishTextNormalizationEntry> normalization_entries;
  EnglishOovResources oov;
};

// Parses the English sections of |pack| into |*resources|. 0, or -1 with
// the reason logged and |*resources| left as it was.
int LoadEnglishG2pResources(EnglishG2pResources* resources,
                            const CommonResourcePack& pack);

// Binary searches of the sorted tables; null when absent.
const EnglishPronunciationEntry* FindPronunciation(
    const std::vector<EnglishPronunciationEntry>& dictionary,
    std::string_view word);
const EnglishHomographEntry* FindHomograph(
    const std::vector<EnglishHomographEntry>& homographs,
    std::string_view word);
bool ContainsWord(const std::vector<std::string>& sorted, std::string_view word);
const EnglishUnicodeMapEntry* FindUnicodeMapping(
    const std::vector<EnglishUnicodeMapEntry>& map,
    uint32_t code_point);

// The CMU entry's first pronunciation, read from the pack bytes in place.
// False when the word is absent (or the entry cannot be read).
bool FindCmuPronunciation(const EnglishG2pResources& resources,
                          std::string_view word,
                          EnglishPronunciation* pronunciation);

}  // namespace offline
}  // namespace voxcore

#endif  // SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_ENGLISH_RESOURCE_PACK_H_
