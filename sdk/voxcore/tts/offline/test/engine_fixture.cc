/*
 * Writes the two resource directories that an offline engine loads: a common pack with Chinese and
 * English sections, and a tiny voice. The default specs hold content that fits together, and a
 * caller may alter them before handing them to the writers. A writer makes its directory first and
 * returns false at the first step that fails.
 */
#include "sdk/voxcore/tts/offline/test/engine_fixture.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>

#include "sdk/voxcore/tts/offline/internal/frontend/test/chinese_frontend_lexicon.h"
#include "sdk/voxcore/tts/offline/internal/frontend/test/chinese_resource_builder.h"
#include "sdk/voxcore/tts/offline/internal/frontend/test/english_oov_tensors.h"
#include "sdk/voxcore/tts/offline/internal/frontend/test/english_resource_builder.h"
#include "sdk/voxcore/tts/offline/internal/frontend/test/frontend_voice.h"
#include "sdk/voxcore/tts/offline/internal/resources/resource_key.h"
#include "sdk/voxcore/tts/offline/internal/resources/test/resource_pack_builder.h"

namespace voxcore {
namespace offline {
namespace test {

namespace {

// A directory that already exists is accepted, so a fixture can be written again in place. mkdir
// makes just the last path component; the parent has to exist.
bool MakeDirectory(const std::string& dir) {
  return mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

}  // namespace

// TtsEngine bypasses its F0 denoise unless the voice has all six of these initials. Missing ones
// go at the end, so the symbols from VoiceSymbols() keep their positions.
std::vector<std::string> EngineVoiceSymbols() {
  std::vector<std::string> symbols = VoiceSymbols();
  for (const char* s : {"x", "c", "s", "zh", "ch", "sh"})
    if (std::find(symbols.begin(), symbols.end(), s) == symbols.end())
      symbols.push_back(s);
  return symbols;
}

EngineVoiceSpec::EngineVoiceSpec() {
  tiny.config.symbols = EngineVoiceSymbols();
  tiny.config.speaker_id_map = "{\"aurela\": 0}";
}

CommonResourceData::CommonResourceData()
    : chinese(FrontendLexicon()), english(SmallEnglishResources()) {
  english.tensors = ToWriterTensors(ZWordOovResources());
}

bool WriteCommonResources(const std::string& dir) {
  return WriteCommonResources(dir, CommonResourceData());
}

bool WriteCommonResources(const std::string& dir,
                          const CommonResourceData& data) {
  if (!MakeDirectory(dir))
    return false;
  ResourcePackBuilder builder;
  AddChineseSections(data.chinese, &builder);
  AddEnglishSections(data.english, &builder);
  ResourceKey key;
  if (!GetResourceKey(kCommonResourceKeyIndex, &key))
    return false;
  // The file name has to match the one TtsEngine::Initialize() opens in its front-end directory.
  return WriteBytesToFile(dir + "/common_resources.bin",
                          BuildResourceFile(builder.BuildPlain(), key));
}

bool WriteEngineVoice(const std::string& dir,
                      const EngineVoiceSpec& spec,
                      int32_t model_rate) {
  return MakeDirectory(dir) && WriteTinyVoice(dir, spec.tiny, model_rate);
}

}  // namespace test
}  // namespace offline
}  // namespace voxcore
