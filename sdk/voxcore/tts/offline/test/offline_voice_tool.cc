// offline_voice_tool: writes a tiny voice and a common resource pack that
// can speak any Chinese and English text, and signs both directories, for
// trying the offline synthesis service without a real voice. The readings
// are synthetic: every ideograph gets one of the test lexicon's readings,
// and every letter a to z a spelling; the tiny voice's speech means
// nothing, but its length follows the text.
//
//   offline_voice_tool res/common res/aurela key.pem
//   nuvela_demo tts --offline --common res/common --voice res/aurela \
//       --out hello.wav "你好，world."
//
// The build that loads them must trust the key's public point
// (model_package_tool point key.pem).
#include <stdio.h>

#include <set>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "sdk/extensions/model_file_manager/model_file_defines.h"
#include "sdk/extensions/model_file_manager/tools/model_package.h"
#include "sdk/voxcore/tts/offline/internal/frontend/utf8.h"
#include "sdk/voxcore/tts/offline/test/engine_fixture.h"

namespace {

const char kUsage[] =
    "usage: offline_voice_tool COMMON_DIR VOICE_DIR KEY.pem\n"
    "Writes a tiny 16 kHz voice \"aurela\" into VOICE_DIR and a common\n"
    "resource pack (a reading for every ideograph, spellings of a to z)\n"
    "into COMMON_DIR, making them as needed, and signs both with the\n"
    "P-256 private key KEY.pem.\n";

constexpr int32_t kVoiceRate = 16000;
// The highest code point IsCjkIdeograph() accepts.
constexpr uint32_t kLastIdeograph = 0x2A6DF;

int Fail(const std::string& message) {
  fprintf(stderr, "offline_voice_tool: %s\n", message.c_str());
  return 1;
}

// Gives each ideograph the lexicon lacks one of the lexicon's own
// readings, so that the voice, which knows exactly those syllables, can
// speak it. The choice cycles by code point, which keeps neighbours apart.
void AddIdeographReadings(voxcore::offline::test::ChineseResourceData* data) {
  std::set<uint32_t> known;
  std::set<std::string> syllables;
  for (const auto& [code_point, readings] : data->characters) {
    known.insert(code_point);
    syllables.insert(readings.begin(), readings.end());
  }
  const std::vector<std::string> pool(syllables.begin(), syllables.end());
  for (uint32_t cp = 0; cp <= kLastIdeograph; ++cp) {
    if (voxcore::offline::IsCjkIdeograph(cp) && known.count(cp) == 0)
      data->characters.push_back({cp, {pool[cp % pool.size()]}});
  }
}

// The test resources leave two letters out; a spelled word may hold any.
void AddMissingLetters(voxcore::offline::test::EnglishResourceData* data) {
  const std::pair<const char*, const char*> kLetterNames[] = {
      {"q", "K Y UW1"}, {"x", "EH1 K S"}};
  for (const auto& [letter, name] : kLetterNames) {
    bool present = false;
    for (const auto& entry : data->base_dictionary)
      present = present || entry.word == letter;
    if (!present) {
      data->base_dictionary.push_back(
          {letter, {voxcore::offline::test::Arpabet(name)}});
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (args.size() != 3) {
    fputs(kUsage, stderr);
    return 2;
  }
  const std::string& common = args[0];
  const std::string& voice = args[1];
  std::string key;
  if (!base::ReadFileToString(base::FilePath(args[2]), &key))
    return Fail("cannot read " + args[2]);
  if (!nuvela::ModelSigningPointOfKey(key))
    return Fail("not a P-256 private key: " + args[2]);

  voxcore::offline::test::CommonResourceData data;
  AddIdeographReadings(&data.chinese);
  AddMissingLetters(&data.english);
  if (!voxcore::offline::test::WriteCommonResources(common, data))
    return Fail("cannot write the common resources into " + common);
  if (!voxcore::offline::test::WriteEngineVoice(
          voice, voxcore::offline::test::EngineVoiceSpec(), kVoiceRate)) {
    return Fail("cannot write the voice into " + voice);
  }
  // Each signed for the version the registry expects of its id.
  nuvela::ModelFileRegistry* registry = nuvela::ModelFileRegistry::GetInstance();
  const std::pair<std::string, int32_t> kSigned[] = {
      {common, nuvela::kModelOfflineTtsCommonResources},
      {voice, nuvela::kModelOfflineTtsVoiceAurela}};
  std::string error;
  for (const auto& [dir, id] : kSigned) {
    const std::string version = registry->GetModelFileInfo(id, 0).version;
    if (!nuvela::SignModelDirectory(base::FilePath(dir), version, key,
                                    &error)) {
      return Fail(dir + ": " + error);
    }
  }
  return 0;
}
