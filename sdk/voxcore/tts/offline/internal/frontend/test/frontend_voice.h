// The voice side of the front end's tests: the symbol set of a mixed
// Chinese and English voice that knows the test lexicons, as a list for
// VoiceConfigSpec::symbols or as a ready PhonemeSymbolTable.
//
//   PhonemeSymbolTable table = MakeSymbolTable(VoiceSymbols());
//   table.IdOf("EN:AA1");  // >= 0
//   MakeSymbolTable(Without(VoiceSymbols(), {"EN::"}));
#ifndef SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_TEST_FRONTEND_VOICE_H_
#define SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_TEST_FRONTEND_VOICE_H_

#include <string>
#include <vector>

#include "sdk/voxcore/tts/offline/internal/resources/model_config.h"

namespace voxcore {
namespace offline {
namespace test {

// "_", "^", "$", the 13 clause separators, the tones "1" to "5", "Ø", the
// initials and finals of FrontendLexicon(), and "EN:" with every English
// phoneme and punctuation mark (and " ").
std::vector<std::string> VoiceSymbols();
// |symbols| less every symbol of |removed|.
std::vector<std::string> Without(std::vector<std::string> symbols,
                                 const std::vector<std::string>& removed);
// Ids 0, 1, ... in order.
PhonemeSymbolTable MakeSymbolTable(const std::vector<std::string>& symbols);

}  // namespace test
}  // namespace offline
}  // namespace voxcore

#endif  // SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_TEST_FRONTEND_VOICE_H_
