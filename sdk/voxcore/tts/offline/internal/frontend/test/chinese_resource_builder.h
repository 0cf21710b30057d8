// Typed writers of the Chinese sections of the common resource pack, for
// tests, benchmarks and fuzzing. The writers sort entries and compute
// lengths, counts, totals and maxima; each computed value can be
// overridden, and sorting turned off, to break one rule at a time.
//
//   ChineseResourceData data = SmallChineseResources();
//   data.phrases.push_back({"银行", {"yin2", "hang2"}});
//   ResourcePackBuilder builder;
//   AddChineseSections(data, &builder);
//   CommonResourcePack pack;
//   pack.LoadFromBytes(builder.BuildPlain());
#ifndef SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_TEST_CHINESE_RESOURCE_BUILDER_H_
#define SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_TEST_CHINESE_RESOURCE_BUILDER_H_

#include <stdint.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace voxcore {
namespace offline {
namespace test {

class ResourcePackBuilder;

struct ChineseResourceData {
  std::string manifest_source = "pypinyin-json+jieba";
  std::string manifest_format = "chinese_g2p.resources/v1";

  std::vector<std::pair<uint32_t, std::vector<std::string>>> characters;
  // Text and one reading per character.
  std::vector<std::pair<std::string, std::vector<std::string>>> phrases;

  struct Word {
    std::string text;
    uint32_t frequency = 1;
    std::string tag = "n";
  };
  std::vector<Word> words;
  // Header values; unset means the sum of frequencies / largest count.
  std::optional<uint64_t> total_frequency;
  std::optional<uint8_t> max_word_chars;

  double hmm_start[4] = {-0.5, -1, -1, -0.7};
  double hmm_transitions[16] = {0};
  std::vector<std::pair<uint32_t, double>> hmm_emissions[4];

  struct PosStateData {
    uint8_t position = 0;
    std::string tag;
    double start = -1;
  };
  std::vector<PosStateData> pos_states;
  struct PosTransitionData {
    uint16_t from, to;
    double log_prob;
  };
  std::vector<PosTransitionData> pos_transitions;
  struct PosEmissionData {
    uint16_t state;
    uint32_t code_point;
    double log_prob;
  };
  std::vector<PosEmissionData> pos_emissions;
  std::vector<std::pair<uint32_t, std::vector<uint16_t>>> pos_characters;

  std::vector<std::string> must_neutral;
  std::vector<std::string> must_not_neutral;

  bool has_polyphone_section = true;
  struct Rule {
    std::string character, tag_prefix, reading;
  };
  std::vector<Rule> polyphone_rules;
  std::vector<std::string> segmentation_exclude;

  // Counts written in place of the list sizes, to break count rules.
  std::optional<uint32_t> pos_transition_count;
  std::optional<uint32_t> pos_emission_count;
  std::optional<uint32_t> pos_character_count;
  std::optional<uint32_t> polyphone_rule_count;
  std::optional<uint32_t> segmentation_exclude_count;

  // Sort every list the format keeps in order.
  bool sort = true;
};

// Sorts every list the format keeps in order, as the writer does.
void SortLists(ChineseResourceData* data);

// A small valid set (sorted): a few characters, phrases, words, HMM and POS tables.
ChineseResourceData SmallChineseResources();

// Section id to section bytes (0x00010008 only when present).
std::map<uint32_t, std::string> WriteChineseSections(
    const ChineseResourceData& data);
// Puts the sections into |builder| (removing 0x00010008 when absent).
void AddChineseSections(const ChineseResourceData& data,
                        ResourcePackBuilder* builder);

}  // namespace test
}  // namespace offline
}  // namespace voxcore

#endif  // SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_TEST_CHINESE_RESOURCE_BUILDER_H_
