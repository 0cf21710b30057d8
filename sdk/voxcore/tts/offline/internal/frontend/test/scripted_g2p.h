// ScriptedG2p (tests only): an IG2p whose answer a test writes, and which
// records the texts it was asked to convert.
//
//   auto g2p = std::make_unique<ScriptedG2p>();
//   g2p->answer = [](std::string_view, G2pOutput* out) {
//     *out = EnglishPhonemes({"EN:HH", "EN:AY1"});
//     return 0;
//   };
#ifndef SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_TEST_SCRIPTED_G2P_H_
#define SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_TEST_SCRIPTED_G2P_H_

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/voxcore/tts/offline/internal/frontend/g2p.h"

namespace voxcore {
namespace offline {
namespace test {

class ScriptedG2p : public IG2p {
 public:
  // Shared so that a test keeps reading it after the front end took the
  // converter.
  struct Log {
    std::vector<std::string> texts;
  };

  ScriptedG2p() : log(std::make_shared<Log>()) {}

  int Convert(std::string_view text, G2pOutput* output) override {
    log->texts.emplace_back(text);
    *output = G2pOutput();
    return answer ? answer(text, output) : 0;
  }

  std::function<int(std::string_view, G2pOutput*)> answer;
  std::shared_ptr<Log> log;
};

// Untoned English symbols (language 1, no word information).
G2pOutput EnglishPhonemes(const std::vector<std::string>& symbols);

// A Chinese phoneme: symbol, tone, word end.
struct ChinesePhoneme {
  std::string symbol;
  int32_t tone;
  uint8_t word_end;
};
// Chinese phonemes with |words| as the word list.
G2pOutput ChinesePhonemes(const std::vector<ChinesePhoneme>& phonemes,
                          const std::vector<std::string>& words);

}  // namespace test
}  // namespace offline
}  // namespace voxcore

#endif  // SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_TEST_SCRIPTED_G2P_H_
