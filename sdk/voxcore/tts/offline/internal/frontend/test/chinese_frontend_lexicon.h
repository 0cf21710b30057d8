// A small Chinese lexicon for the front end's tests and fuzzing: a few dozen
// characters, phrases and words with readings, frequencies and tags, the
// word-splitting and tagging models, the sandhi lists and polyphone rules,
// each entry there to trigger one rule. No real dictionary data: readings
// and frequencies are chosen for the rules, not taken from anywhere.
//
//   ChineseResourceData data = FrontendLexicon();
//   data.segmentation_exclude.push_back("夏");
//   CommonResourcePack pack;
//   LoadLexiconPack(data, &pack);  // 0
#ifndef SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_TEST_CHINESE_FRONTEND_LEXICON_H_
#define SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_TEST_CHINESE_FRONTEND_LEXICON_H_

#include <string>
#include <vector>

#include "sdk/voxcore/tts/offline/internal/frontend/chinese_resource_pack.h"
#include "sdk/voxcore/tts/offline/internal/frontend/test/chinese_resource_builder.h"
#include "sdk/voxcore/tts/offline/internal/frontend/utf8.h"
#include "sdk/voxcore/tts/offline/internal/resources/common_resource_pack.h"

namespace voxcore {
namespace offline {

namespace test {

// Tagging-model states of FrontendLexicon(), by number.
enum FrontendPosState : uint16_t {
  kPosBeginN = 0,
  kPosEndN = 1,
  kPosSingleV = 2,
  kPosSingleM = 3,
  kPosSingleD = 4,
  kPosSingleN = 5,
  kPosSingleA = 6,
  kPosSingleQ = 7,
};

ChineseResourceData FrontendLexicon();

// Writes |data| into a pack and loads it. 0 or the loader's status.
int LoadLexiconPack(const ChineseResourceData& data, CommonResourcePack* pack);

// A pack and its Chinese resources, loaded from one data set, with a text
// and its code points for the lookups.
struct LoadedLexicon {
  // 0 when the pack and the resources load.
  int Load(const ChineseResourceData& data);
  // Keeps |text| and decodes it into cps.
  void SetText(const std::string& value);

  CommonResourcePack pack;
  ChineseG2pResources resources;
  std::string text;
  std::vector<DecodedCodePoint> cps;
};

}  // namespace test
}  // namespace offline
}  // namespace voxcore

#endif  // SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_TEST_CHINESE_FRONTEND_LEXICON_H_
