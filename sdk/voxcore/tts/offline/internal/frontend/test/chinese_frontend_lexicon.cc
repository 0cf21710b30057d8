/*
 * Builds a small hand-written Chinese data set in memory and turns it into loaded resources that
 * tests can query. The data is filled in list by list, with characters looked up by code point,
 * and sorted at the end. A caller may edit it before it is serialised into pack bytes and parsed
 * back by the pack loader, so a broken entry shows up as a load status. The loaded form keeps the
 * pack next to the resources read from it, and the pack has to load first. The text and its code
 * points are set separately and do not depend on the load.
 */
#include "sdk/voxcore/tts/offline/internal/frontend/test/chinese_frontend_lexicon.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "sdk/voxcore/tts/offline/internal/frontend/utf8.h"
#include "sdk/voxcore/tts/offline/internal/resources/common_resource_pack.h"
#include "sdk/voxcore/tts/offline/internal/resources/test/resource_pack_builder.h"

namespace voxcore {
namespace offline {
namespace test {

namespace {

// Returns the first code point of |character| and ignores the rest, so pass one character. Gives 0
// when decoding yields nothing.
uint32_t CodePoint(const char* character) {
  std::vector<DecodedCodePoint> cps;
  DecodeUtf8(character, &cps);
  return cps.empty() ? 0 : cps[0].code_point;
}

}  // namespace

ChineseResourceData FrontendLexicon() {
  ChineseResourceData d;
  const std::pair<const char*, std::vector<std::string>> characters[] = {
      {"中", {"zhong1", "zhong4"}}, {"国", {"guo2"}},   {"人", {"ren2"}},
      {"民", {"min2"}},   {"银", {"yin2"}},   {"行", {"xing2", "hang2"}},
      {"长", {"zhang3", "chang2"}},           {"安", {"an4"}},
      {"儿", {"er2"}},    {"呣", {"m2"}},     {"吗", {"ma5"}},
      {"甲", {"jia3"}},   {"乙", {"yi3"}},    {"丙", {"bing3"}},
      {"丁", {"ding1"}},  {"子", {"zi3"}},    {"丑", {"chou3"}},
      {"寅", {"yin2"}},   {"北", {"bei3"}},   {"京", {"jing1"}},
      {"大", {"da4"}},    {"学", {"xue2"}},   {"不", {"bu4"}},
      {"怕", {"pa4"}},    {"来", {"lai2"}},   {"及", {"ji2"}},
      {"一", {"yi1"}},    {"天", {"tian1"}},  {"样", {"yang4"}},
      {"第", {"di4"}},    {"月", {"yue4"}},   {"二", {"er4"}},
      {"三", {"san1"}},   {"看", {"kan4"}},   {"你", {"ni3"}},
      {"好", {"hao3"}},   {"姐", {"jie3"}},   {"妈", {"ma1"}},
      {"东", {"dong1"}},  {"西", {"xi1"}},    {"坏", {"huai4"}},
      {"我", {"wo3"}},    {"们", {"men2"}},   {"他", {"ta1"}},
      {"个", {"ge4"}},    {"春", {"chun1"}},  {"夏", {"xia4"}},
      {"秋", {"qiu1"}},   {"的", {"de5"}},
      // The words of the number readings.
      {"零", {"ling2"}},  {"四", {"si4"}},    {"五", {"wu3"}},
      {"六", {"liu4"}},   {"七", {"qi1"}},    {"八", {"ba1"}},
      {"九", {"jiu3"}},   {"十", {"shi2"}},   {"百", {"bai3"}},
      {"千", {"qian1"}},  {"万", {"wan4"}},   {"亿", {"yi4"}},
      {"两", {"liang3"}}, {"幺", {"yao1"}},   {"点", {"dian3"}},
      {"负", {"fu4"}},    {"分", {"fen1"}},   {"之", {"zhi1"}}};
  for (const auto& [character, readings] : characters)
    d.characters.push_back({CodePoint(character), readings});

  // 夏秋 reads xia2 here while the character 夏 alone has xia4, so the reading shows whether the
  // phrase or the character answered. 行长 is also the tail of 银行行长, with the same readings.
  d.phrases = {{"中国", {"zhong1", "guo2"}},
               {"中国人", {"zhong1", "guo2", "ren2"}},
               {"银行", {"yin2", "hang2"}},
               {"银行行长", {"yin2", "hang2", "hang2", "zhang3"}},
               {"行长", {"hang2", "zhang3"}},
               {"春夏", {"chun1", "xia4"}},
               {"夏秋", {"xia2", "qiu1"}}};

  // Many entries overlap on purpose: 甲乙 and 乙丙 compete for 乙, and 北京大 is a rare prefix of 北京大学.
  d.words = {
      {"中国", 500, "ns"},    {"中国人", 100, "n"},  {"人民", 300, "n"},
      {"银行", 200, "n"},     {"银行行长", 20, "nr"}, {"行", 50, "n"},
      {"长", 10, "a"},        {"甲", 1, "m"},        {"丙", 1, "m"},
      {"甲乙", 50, "n"},      {"乙丙", 50, "n"},     {"北京大学", 100, "nt"},
      {"北京", 50, "ns"},     {"大学", 50, "n"},     {"北京大", 1, "n"},
      {"来不及", 50, "v"},    {"一天", 50, "m"},     {"一样", 50, "u"},
      {"第一", 50, "m"},      {"第一天", 20, "m"},   {"一月", 50, "m"},
      {"一二三", 10, "m"},    {"看", 50, "v"},       {"你好", 50, "l"},
      {"甲乙丙丁", 10, "n"},  {"姐姐", 50, "n"},     {"妈妈", 50, "n"},
      {"好东西", 20, "n"},    {"坏东西", 20, "n"},   {"东西", 50, "n"},
      {"我们", 50, "r"},      {"个", 50, "q"},       {"三个", 50, "m"},
      {"个人", 50, "n"},      {"夏秋", 1000, "n"},   {"春", 1000, "t"},
      {"的", 100, "uj"},      {"吗", 100, "y"}};
  // Replaces the sum the writer would compute, 4463 for the list above. Words added by a test
  // therefore leave the total unchanged.
  d.total_frequency = 100000;

  // Word-splitting model: flat start and transitions; emissions that make
  // 子丑寅 one word through a tie at 寅 between B and M before E.
  for (double& v : d.hmm_start)
    v = 0;
  // With start and transitions at 0, a path scores just the sum of its emissions.
  for (double& v : d.hmm_transitions)
    v = 0;
  // B M E costs -1 -1 -1 = -3 and makes one word. S B E also costs -3 and would split off 子, which
  // is the tie.
  const uint32_t zi = CodePoint("子"), chou = CodePoint("丑"),
                 yin = CodePoint("寅");
  // States B, E, M, S.
  d.hmm_emissions[0] = {{zi, -1}, {chou, -1}, {yin, -100}};
  d.hmm_emissions[1] = {{zi, -100}, {chou, -100}, {yin, -1}};
  d.hmm_emissions[2] = {{zi, -100}, {chou, -1}, {yin, -100}};
  d.hmm_emissions[3] = {{zi, -1}, {chou, -100}, {yin, -100}};

  // The place in this list is the state number, so the order must match FrontendPosState. The
  // first field uses the numbering above: 0 is B, 1 is E and 3 is S.
  d.pos_states = {{0, "n", -1}, {1, "n", -1}, {3, "v", -1}, {3, "m", -1},
                  {3, "d", -1}, {3, "n", -1}, {3, "a", -1}, {3, "q", -1}};
  // A begun noun can only end; the loop below leaves out the end state as a target, so no other
  // state leads to it. That makes 1 + 7 * 7 = 50 transitions.
  d.pos_transitions.push_back({kPosBeginN, kPosEndN, -1});
  for (uint16_t from = kPosEndN; from <= kPosSingleQ; ++from) {
    for (uint16_t to = kPosBeginN; to <= kPosSingleQ; ++to) {
      if (to != kPosEndN)
        d.pos_transitions.push_back({from, to, -1});
    }
  }
  d.pos_characters = {{CodePoint("看"), {kPosSingleV}},
                      {CodePoint("一"), {kPosSingleM}},
                      {CodePoint("不"), {kPosSingleD}},
                      {CodePoint("怕"), {kPosSingleV}},
                      {CodePoint("好"), {kPosSingleA}},
                      {CodePoint("我"), {kPosSingleN}}};

  // 东西 is also the tail of 好东西, which the next list names as an exception, and of 坏东西, which is in
  // neither list.
  d.must_neutral = {"东西"};
  d.must_not_neutral = {"好东西", "妈妈"};
  // SortLists leaves the two sandhi lists alone, so this one is put in order here.
  std::sort(d.must_not_neutral.begin(), d.must_not_neutral.end());
  // Both rules for 长 match the same tag. chang3 is not among its readings above and chang2 is.
  // Nothing sorts the rules, so they are written in this order.
  d.polyphone_rules = {
      {"行", "n", "hang2"}, {"长", "a", "chang3"}, {"长", "a", "chang2"}};
  // Leaves the lists in order even for a caller that later turns off the writer's sorting.
  SortLists(&d);
  return d;
}

int LoadLexiconPack(const ChineseResourceData& data, CommonResourcePack* pack) {
  ResourcePackBuilder builder;
  AddChineseSections(data, &builder);
  return pack->LoadFromBytes(builder.BuildPlain());
}

// The resources are read from the pack, so a pack that fails to load returns its status and the
// resources are not attempted.
int LoadedLexicon::Load(const ChineseResourceData& data) {
  int status = LoadLexiconPack(data, &pack);
  return status != 0 ? status : resources.Load(pack);
}

// Assigning the text member directly would leave cps describing the old text, so change it through
// here.
void LoadedLexicon::SetText(const std::string& value) {
  text = value;
  DecodeUtf8(text, &cps);
}

}  // namespace test
}  // namespace offline
}  // namespace voxcore
