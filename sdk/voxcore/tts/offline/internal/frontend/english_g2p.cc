/*
 * Turns English text into "EN:" phoneme symbols with one tone and one language value each.
 * Initialize must succeed first: it loads the dictionaries, attaches the model for unknown words
 * and checks the voice's symbol table. Convert then has ConvertToPhonemes normalize, sanitize and
 * tokenize the text, and each token is passed on as it is, spelled out or looked up. Lookup goes
 * through the dictionaries, then a suffix rule, then the model, with spelling as the last resort.
 * Phonemes travel as inventory ids until AppendPronunciation turns them into names.
 */
#include "sdk/voxcore/tts/offline/internal/frontend/english_g2p.h"

#include <string.h>

#include <algorithm>

#include "sdk/voxcore/tts/offline/internal/frontend/english_text_normalizer.h"
#include "sdk/voxcore/tts/offline/internal/offline_tts_log.h"
#include "sdk/voxcore/tts/offline/internal/resources/common_resource_pack.h"
#include "sdk/voxcore/tts/offline/internal/resources/model_config.h"

namespace voxcore {
namespace offline {

namespace {

constexpr size_t kMaxSpelledWordBytes = 8;

bool IsPunctuation(char c) {
  // strchr also finds the terminator, so '\0' has to be ruled out first.
  return c != '\0' && strchr("!,.:;?", c) != nullptr;
}

bool IsAllCapitals(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c >= 'A' && c <= 'Z'; });
}

// The first inventory id from 4 on that holds |symbol|; 1 when none.
uint16_t PhonemeIdOf(const char* symbol) {
  for (size_t i = kFirstEnglishPhonemeId; i < kEnglishPhonemeCount; ++i) {
    if (strcmp(EnglishPhonemeInventory[i], symbol) == 0)
      return static_cast<uint16_t>(i);
  }
  // 1 lies below the first valid id, so AppendPronunciation turns down a pronunciation that
  // contains it.
  return 1;
}

bool EndsWith(const std::string& s, const char* suffix) {
  const size_t n = strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

int AppendPronunciation(const EnglishPronunciation& ids,
                        std::vector<std::string>* symbols) {
  if (ids.empty()) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "English pronunciation must not be empty");
    return -1;
  }
  for (uint16_t id : ids) {
    if (id < kFirstEnglishPhonemeId || id >= kEnglishPhonemeCount) {
      OFFLINE_TTS_LOG(kOfflineTtsError,
                      "English pronunciation contains an invalid phoneme ID");
      return -1;
    }
    symbols->push_back(EnglishPhonemeInventory[id]);
  }
  return 0;
}

// Picks one of a homograph's two pronunciations from the words directly beside it; a token of
// another kind in between hides the word beyond. For a "V" tag, a verb cue before or a noun cue
// after wins over a noun cue before. Without a matching cue the entry's default decides.
const EnglishPronunciation& ChooseHomographPronunciation(
    const EnglishG2pResources& res,
    const EnglishHomographEntry& entry,
    const std::vector<EnglishToken>& tokens,
    size_t i) {
  // Never destroyed: the synthesis thread may run while the process exits.
  static const std::string* const kNone = new std::string();
  const std::string& prev =
      i > 0 && tokens[i - 1].kind == 0 ? tokens[i - 1].lower : *kNone;
  const std::string& next =
      i + 1 < tokens.size() && tokens[i + 1].kind == 0 ? tokens[i + 1].lower
                                                       : *kNone;
  auto verb = [&res](const std::string& w) {
    return ContainsWord(res.verb_cue_words, w);
  };
  auto noun = [&res](const std::string& w) {
    return ContainsWord(res.noun_cue_words, w);
  };
  const std::string& pos = entry.pos;
  if (pos.compare(0, 1, "V") == 0) {
    if (verb(prev) || noun(next))
      return entry.pos_pronunciation;
    if (noun(prev))
      return entry.other_pronunciation;
  } else if (pos.compare(0, 1, "N") == 0) {
    if (noun(prev))
      return entry.pos_pronunciation;
    if (verb(prev))
      return entry.other_pronunciation;
  } else if (pos.compare(0, 3, "ADJ") == 0) {
    if (noun(prev))
      return entry.pos_pronunciation;
  }
  return entry.default_choice == 1 ? entry.pos_pronunciation
                                   : entry.other_pronunciation;
}

}  // namespace

int EnglishG2p::Initialize(const CommonResourcePack& pack,
                           const PhonemeSymbolTable& symbols) {
  if (initialized_)
    return 0;
  if (int status = LoadEnglishG2pResources(&resources_, pack))
    return status;
  if (int status = oov_model_.Attach(resources_.oov))
    return status;
  // Checks the voice for the model's phonemes, special tokens aside, and for the space and
  // punctuation marks Convert can emit. A voice without one of them fails here and not in the
  // middle of a text.
  std::vector<std::string> needed;
  for (const std::string& p : resources_.oov.phonemes_vocabulary) {
    if (p != "<pad>" && p != "<unk>" && p != "<s>" && p != "</s>")
      needed.push_back("EN:" + p);
  }
  for (const char* c : {" ", ".", ",", "?", "!", ":", ";"})
    needed.push_back(std::string("EN:") + c);
  for (const std::string& symbol : needed) {
    if (symbols.IdOf(symbol) < 0) {
      OFFLINE_TTS_LOG(kOfflineTtsError, "model has no English G2P token: %s",
                      symbol.c_str());
      return -1;
    }
  }
  // Set last, so that after a failed load both conversion methods keep refusing.
  initialized_ = true;
  return 0;
}

int EnglishG2p::Convert(std::string_view text, G2pOutput* output) {
  if (output == nullptr) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "English G2P result must not be null");
    return -1;
  }
  *output = G2pOutput();
  if (!initialized_) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "English G2P is not initialized");
    return -1;
  }
  std::vector<std::string> symbols;
  if (int status = ConvertToPhonemes(text, &symbols))
    return status;
  for (const std::string& symbol : symbols) {
    // all_of is true for an empty string, so without this check an empty symbol would add nothing
    // and go unnoticed.
    if (symbol.empty()) {
      *output = G2pOutput();
      OFFLINE_TTS_LOG(kOfflineTtsError,
                      "English G2P returned an empty ARPAbet symbol");
      return -1;
    }
    // A run of marks is split: "?!" becomes "EN:?" and "EN:!". A space is not in the set and
    // becomes "EN: ".
    if (std::all_of(symbol.begin(), symbol.end(), IsPunctuation)) {
      for (char c : symbol)
        output->phonemes.push_back(std::string("EN:") + c);
    } else {
      output->phonemes.push_back("EN:" + symbol);
    }
  }
  output->tones.assign(output->phonemes.size(), 0);
  output->languages.assign(output->phonemes.size(), 1);
  return 0;
}

int EnglishG2p::ConvertToPhonemes(std::string_view text,
                                  std::vector<std::string>* symbols) {
  if (symbols == nullptr) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "English phoneme output must not be null");
    return -1;
  }
  symbols->clear();
  if (!initialized_) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "English G2P is not initialized");
    return -1;
  }
  std::string normalized, sanitized;
  if (int status = EnglishTextNormalizer::Normalize(&resources_, text, &normalized))
    return status;
  if (int status =
          EnglishInputSanitizer::Sanitize(&resources_, normalized, &sanitized))
    return status;
  if (sanitized.empty())
    return 0;
  std::vector<EnglishToken> tokens;
  if (int status = EnglishTokenizer::Tokenize(sanitized, &tokens))
    return status;
  // Collected here and moved out at the end, so an error leaves |symbols| empty.
  std::vector<std::string> out;
  const size_t n = tokens.size();
  for (size_t i = 0; i < n; ++i) {
    // Capitals of up to 8 letters are spelled, with a space between letters, unless the user
    // dictionary has the word. An "A" that opens the text before another word is looked up as a
    // word instead.
    const EnglishToken& token = tokens[i];
    const bool next_is_word = i + 1 < n && tokens[i + 1].kind == 0;
    if (token.kind == 1) {
      out.push_back(token.text);
    } else if (token.text.size() <= kMaxSpelledWordBytes &&
               IsAllCapitals(token.text) &&
               !(token.text == "A" && i == 0 && next_is_word) &&
               FindPronunciation(resources_.user_dictionary, token.lower) ==
                   nullptr) {
      EnglishPronunciation letter;
      for (size_t k = 0; k < token.lower.size(); ++k) {
        if (!SpellLetters(token.lower.substr(k, 1), &letter))
          continue;
        if (int status = AppendPronunciation(letter, &out))
          return status;
        if (k + 1 < token.lower.size())
          out.push_back(" ");
      }
    } else {
      EnglishPronunciation ids;
      if (int status = LookupWord(tokens, i, &ids))
        return status;
      // The continue also skips the space below, so a silent word between two others leaves one
      // space there, not two.
      if (ids.empty())
        continue;
      if (int status = AppendPronunciation(ids, &out))
        return status;
    }
    if (i + 1 < n)
      out.push_back(" ");
  }
  *symbols = std::move(out);
  return 0;
}

// Expects lowercase. Apostrophes and hyphens are skipped, but one other character without a base
// dictionary entry fails the whole word and clears |ids|.
bool EnglishG2p::SpellLetters(std::string_view word,
                              EnglishPronunciation* ids) const {
  ids->clear();
  for (char c : word) {
    if (c == '\'' || c == '-')
      continue;
    const EnglishPronunciationEntry* e =
        c >= 'a' && c <= 'z'
            ? FindPronunciation(resources_.base_dictionary, std::string(1, c))
            : nullptr;
    if (e == nullptr) {
      ids->clear();
      return false;
    }
    ids->insert(ids->end(), e->pronunciations[0].begin(),
                e->pronunciations[0].end());
  }
  return !ids->empty();
}

// The first source with a hit wins, so a user entry overrides everything else. Homographs come
// before the CMU lookup, which would return without regard to the neighbours. Success with empty
// |ids| means the word stays silent.
int EnglishG2p::LookupWord(const std::vector<EnglishToken>& tokens,
                           size_t i,
                           EnglishPronunciation* ids) const {
  ids->clear();
  const std::string& w = tokens[i].lower;
  const EnglishPronunciationEntry* e =
      FindPronunciation(resources_.user_dictionary, w);
  // One-letter words skip the base dictionary, whose one-letter entries SpellLetters uses for
  // spelling.
  if (e == nullptr && w.size() >= 2)
    e = FindPronunciation(resources_.base_dictionary, w);
  if (e != nullptr) {
    *ids = e->pronunciations[0];
    return 0;
  }
  if (const EnglishHomographEntry* h = FindHomograph(resources_.homographs, w)) {
    *ids = ChooseHomographPronunciation(resources_, *h, tokens, i);
    return 0;
  }
  if (FindCmuPronunciation(resources_, w, ids))
    return 0;
  if ((e = FindPronunciation(resources_.supplementary_dictionary, w))) {
    *ids = e->pronunciations[0];
    return 0;
  }
  if (ApplySuffixRule(w, ids))
    return 0;
  return PronounceUnknownWord(w, ids);
}

bool EnglishG2p::ApplySuffixRule(const std::string& word,
                                 EnglishPronunciation* ids) const {
  ids->clear();
  if (word.size() < 4)
    return false;
  std::string stem;
  bool past = false;
  // Tested before the plain "s", which would also match "dog's" and leave the stem "dog'".
  if (EndsWith(word, "'s")) {
    stem = word.substr(0, word.size() - 2);
  } else if (EndsWith(word, "s")) {
    stem = word.substr(0, word.size() - 1);
  } else if (word.size() >= 5 && EndsWith(word, "ed")) {
    stem = word.substr(0, word.size() - 2);
    past = true;
  } else {
    return false;
  }
  if (!FindCmuPronunciation(resources_, stem, ids) || ids->empty()) {
    ids->clear();
    return false;
  }
  const std::string last = EnglishPhonemeInventory[ids->back()];
  auto in = [&last](std::initializer_list<const char*> set) {
    for (const char* s : set) {
      if (last == s)
        return true;
    }
    return false;
  };
  // The stem's last sound picks the ending: "cats" ends in T and gets S, "dogs" in G and gets Z,
  // "judge's" in JH and gets IH0 Z.
  if (!past) {
    if (in({"S", "Z", "SH", "ZH", "CH", "JH"})) {
      ids->push_back(PhonemeIdOf("IH0"));
      ids->push_back(PhonemeIdOf("Z"));
    } else if (in({"P", "T", "K", "F", "TH"})) {
      ids->push_back(PhonemeIdOf("S"));
    } else {
      ids->push_back(PhonemeIdOf("Z"));
    }
  } else {
    // Likewise "wanted" gets IH0 D, "walked" gets T, and "played", whose stem ends in a vowel,
    // gets D.
    if (in({"T", "D"})) {
      ids->push_back(PhonemeIdOf("IH0"));
      ids->push_back(PhonemeIdOf("D"));
    } else if (in({"P", "K", "F", "S", "SH", "CH", "TH"})) {
      ids->push_back(PhonemeIdOf("T"));
    } else {
      ids->push_back(PhonemeIdOf("D"));
    }
  }
  return true;
}

// A word without a hyphen goes to the model whole. Otherwise each piece tries the CMU lookup, the
// model and spelling in turn, and if one piece fails in all three, the gathered pieces are
// dropped.
int EnglishG2p::PronounceUnknownWord(const std::string& word,
                                     EnglishPronunciation* ids) const {
  ids->clear();
  bool predicted = false;
  if (word.find('-') == std::string::npos) {
    if (int status = oov_model_.Predict(word, ids, &predicted))
      return status;
    if (predicted)
      return 0;
  } else {
    EnglishPronunciation gathered, piece_ids;
    bool failed = false;
    size_t start = 0;
    // For "x-ray" |start| goes 0, 2, 6 and the last value ends the loop. Leading, trailing or
    // doubled hyphens give empty pieces, which are skipped.
    while (start <= word.size() && !failed) {
      size_t dash = word.find('-', start);
      if (dash == std::string::npos)
        dash = word.size();
      const std::string piece = word.substr(start, dash - start);
      start = dash + 1;
      if (piece.empty())
        continue;
      if (!FindCmuPronunciation(resources_, piece, &piece_ids)) {
        if (int status = oov_model_.Predict(piece, &piece_ids, &predicted))
          return status;
        if (!predicted && !SpellLetters(piece, &piece_ids))
          failed = true;
      }
      if (!failed)
        gathered.insert(gathered.end(), piece_ids.begin(), piece_ids.end());
    }
    if (!failed && !gathered.empty()) {
      *ids = std::move(gathered);
      return 0;
    }
  }
  // Even spelling may fail; the empty result with status 0 makes ConvertToPhonemes leave out this
  // word and go on.
  if (!SpellLetters(word, ids))
    ids->clear();
  return 0;
}

}  // namespace offline
}  // namespace voxcore
