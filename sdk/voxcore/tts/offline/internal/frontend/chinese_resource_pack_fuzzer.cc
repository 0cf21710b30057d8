// Replaces one Chinese section of a valid pack with the fuzzer's bytes and
// loads the Chinese resources, then runs every lookup over a fixed text.
// The first input byte picks the section (0x00010001 to 0x00010008); with
// its high bit set the rest is appended to the valid section instead of
// replacing it. Nothing may crash or read outside the pack.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "base/logging.h"
#include "sdk/voxcore/tts/offline/internal/frontend/chinese_resource_pack.h"
#include "sdk/voxcore/tts/offline/internal/frontend/test/chinese_resource_builder.h"
#include "sdk/voxcore/tts/offline/internal/resources/common_resource_pack.h"
#include "sdk/voxcore/tts/offline/internal/resources/test/resource_pack_builder.h"

namespace {

void Require(bool condition) {
  if (!condition)
    abort();
}

void Exercise(const voxcore::offline::ChineseG2pResources& res) {
  using namespace voxcore::offline;
  static const std::string kText = "中国银行行长吗国";
  std::vector<DecodedCodePoint> cps;
  Require(DecodeUtf8(kText, &cps) == 0);
  std::vector<std::string> readings;
  std::string tag;
  for (size_t first = 0; first <= cps.size(); ++first) {
    Require(res.LongestPhraseEnd(kText, cps, first, cps.size()) >= first);
    for (size_t end = first; end <= cps.size() + 1; ++end) {
      res.PhraseReadings(kText, cps, first, end, &readings);
      res.LexiconWordsFrom(kText, cps, first, end);
      res.LexiconWordTag(kText, cps, first, end, &tag);
    }
    if (first < cps.size()) {
      res.FindCharacter(cps[first].code_point);
      res.PosCandidates(cps[first].code_point);
      for (int s = 0; s < 5; ++s)
        res.HmmEmissionLogProb(s, cps[first].code_point);
    }
  }
  res.IsMustNeutralToneWord("东西");
  res.IsSegmentationExcluded("中国人");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace voxcore::offline;
  static const bool quiet = [] {
    base::SetMinLogLevel(base::LOG_FATAL);
    return true;
  }();
  (void)quiet;
  if (size < 1)
    return 0;
  static const test::ChineseResourceData* const valid =
      new test::ChineseResourceData(test::SmallChineseResources());
  auto sections = test::WriteChineseSections(*valid);
  const uint32_t id = kChineseManifestSection + (data[0] & 0x7F) % 8;
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 0x80)
    sections[id] += input;
  else
    sections[id] = input;
  test::ResourcePackBuilder builder;
  builder.RemoveSection(kPolyphoneRuleSection);
  for (auto& [section_id, bytes] : sections) {
    if (!bytes.empty())
      builder.SetSection(section_id, bytes);
    else
      builder.RemoveSection(section_id);
  }
  CommonResourcePack pack;
  if (pack.LoadFromBytes(builder.BuildPlain()) != 0)
    return 0;
  ChineseG2pResources res;
  if (res.Load(pack) != 0) {
    Require(!res.IsLoaded() && res.characters().empty() && !res.pack());
    return 0;
  }
  Exercise(res);
  return 0;
}
