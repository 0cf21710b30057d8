// Typed writers of the English sections of the common resource pack, for
// tests, benchmarks, fuzzing and the resource_pack_tool. The writers sort
// the lists, compute counts, lengths and the element counts of tensors;
// each can be overridden (and sorting turned off) to break one rule.
//
//   EnglishResourceData data = SmallEnglishResources();
//   data.base_dictionary.push_back({"cat", {Arpabet("K AE1 T")}});
//   ResourcePackBuilder builder;
//   AddEnglishSections(data, &builder);
//   CommonResourcePack pack;
//   pack.LoadFromBytes(builder.BuildPlain());
//
// The OOV tensors are generated from a seed at run time (about 3.3 MB).
// The words and pronunciations of SmallEnglishResources() are written for
// the converter's rules, not taken from any dictionary.
#ifndef SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_TEST_ENGLISH_RESOURCE_BUILDER_H_
#define SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_TEST_ENGLISH_RESOURCE_BUILDER_H_

#include <stdint.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace voxcore {
namespace offline {

class CommonResourcePack;

namespace test {

class ResourcePackBuilder;

// Phoneme ids of space-separated ARPAbet symbols ("HH AH0 L OW1"); an
// unknown symbol aborts the test program.
std::vector<uint16_t> Arpabet(const std::string& symbols);

struct EnglishResourceData {
  std::string manifest_name = "g2p-en 2.1.0";
  std::string manifest_format = "english_g2p.resources/v1";

  std::vector<std::pair<uint32_t, std::string>> unicode_map;

  struct Entry {
    std::string word;
    std::vector<std::vector<uint16_t>> pronunciations;
  };
  std::vector<Entry> base_dictionary;
  std::vector<Entry> cmu_dictionary;
  // Written only when present.
  std::optional<std::vector<Entry>> user_dictionary;
  std::optional<std::vector<Entry>> supplementary_dictionary;

  struct Homograph {
    std::string word;
    std::vector<uint16_t> pos_pronunciation;
    std::vector<uint16_t> other_pronunciation;
    std::string pos;
    uint8_t default_choice = 1;
  };
  std::vector<Homograph> homographs;
  std::vector<std::string> verb_cue_words;
  std::vector<std::string> noun_cue_words;

  struct Normalization {
    uint8_t kind = 1;
    std::string key;
    std::string value;
  };
  std::vector<Normalization> normalization;

  std::vector<std::string> graphemes;
  std::vector<std::string> phonemes;
  struct Tensor {
    std::string name;
    std::vector<uint32_t> shape;
    std::vector<float> data;
    // Written in place of the product of the shape.
    std::optional<uint64_t> element_count;
  };
  std::vector<Tensor> tensors;

  // Sort every list the format keeps in order (normalisation entries by
  // kind, then key).
  bool sort = true;
};

// The grapheme vocabulary the model expects.
std::vector<std::string> OovGraphemes();
// The twelve tensors with their shapes, filled from |seed| with values
// small enough that the network's outputs stay finite.
std::vector<EnglishResourceData::Tensor> GenerateOovTensors(uint32_t seed);

// Manifest, vocabularies and tensors only; every list empty.
EnglishResourceData MinimalEnglishResources();
// A few dozen words, homographs, cue words and entries for the
// converter's rules (see the .cc for what each one is there for).
EnglishResourceData SmallEnglishResources();

// Section id to section bytes (0x20008 and 0x20009 only when present).
std::map<uint32_t, std::string> WriteEnglishSections(
    const EnglishResourceData& data);
// Puts the sections into |builder| (removing the two optional ones when
// absent).
void AddEnglishSections(const EnglishResourceData& data,
                        ResourcePackBuilder* builder);
// Builds a pack with |data| as its English sections and loads it.
// 0 or the pack's status.
int LoadEnglishPack(const EnglishResourceData& data, CommonResourcePack* pack);

}  // namespace test
}  // namespace offline
}  // namespace voxcore

#endif  // SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_TEST_ENGLISH_RESOURCE_BUILDER_H_
