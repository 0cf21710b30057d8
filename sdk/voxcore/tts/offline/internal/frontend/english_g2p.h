// EnglishG2p: the English grapheme-to-phoneme converter. One English run
// passes the text normaliser, the input sanitizer and the tokenizer; each
// word is then spelled (short all-capital words), looked up in the user,
// base, homograph, CMU and supplementary tables, given a suffix reading
// ("'s", "s", "ed" on a CMU stem) or predicted by the OOV model, else
// spelled. Symbols come out as "EN:" plus an ARPAbet symbol, "EN: " between
// words and "EN:," style punctuation.
//
//   EnglishG2p g2p;
//   if (g2p.Initialize(pack, symbols) != 0) return -1;
//   G2pOutput out;
//   g2p.Convert("Hello, world.", &out);
//   // {"EN:HH", "EN:AH0", "EN:L", "EN:OW1", "EN: ", "EN:,", "EN: ", "EN:W",
//   //  ..., "EN: ", "EN:."}, tones all 0, languages all 1
//
// Homographs are resolved by the neighbouring words and two cue-word lists;
// there is no tagger.
//
// Threading: Initialize once; Convert from one thread at a time.
#ifndef SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_ENGLISH_G2P_H_
#define SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_ENGLISH_G2P_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "sdk/voxcore/tts/offline/internal/frontend/english_input_sanitizer.h"
#include "sdk/voxcore/tts/offline/internal/frontend/english_oov_model.h"
#include "sdk/voxcore/tts/offline/internal/frontend/english_resource_pack.h"
#include "sdk/voxcore/tts/offline/internal/frontend/english_tokenizer.h"
#include "sdk/voxcore/tts/offline/internal/frontend/g2p.h"

namespace voxcore {
namespace offline {

class CommonResourcePack;
class PhonemeSymbolTable;

class EnglishG2p : public IG2p {
 public:
  EnglishG2p() = default;
  EnglishG2p(const EnglishG2p&) = delete;
  EnglishG2p& operator=(const EnglishG2p&) = delete;
  ~EnglishG2p() override = default;

  // Loads the English sections, attaches the OOV model and checks that
  // |symbols| has every "EN:" symbol this converter emits. 0 (at once when
  // already initialised) or the failing step's status.
  int Initialize(const CommonResourcePack& pack,
                 const PhonemeSymbolTable& symbols);

  int Convert(std::string_view text, G2pOutput* output) override;

  // The pipeline up to the unprefixed symbols: ARPAbet symbols, " " between
  // tokens and punctuation texts.
  int ConvertToPhonemes(std::string_view text, std::vector<std::string>* symbols);

  bool initialized() const { return initialized_; }
  const EnglishG2pResources& resources() const { return resources_; }
  // Points into resources().oov once initialised.
  const EnglishOovModel& oov_model() const { return oov_model_; }

 private:
  // 0 with the pronunciation (possibly empty), or a model error.
  int LookupWord(const std::vector<EnglishToken>& tokens,
                 size_t i,
                 EnglishPronunciation* ids) const;
  bool SpellLetters(std::string_view word, EnglishPronunciation* ids) const;
  bool ApplySuffixRule(const std::string& word, EnglishPronunciation* ids) const;
  int PronounceUnknownWord(const std::string& word,
                           EnglishPronunciation* ids) const;

  EnglishG2pResources resources_;
  EnglishOovModel oov_model_;
  bool initialized_ = false;
};

}  // namespace offline
}  // namespace voxcore

#endif  // SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_ENGLISH_G2P_H_
