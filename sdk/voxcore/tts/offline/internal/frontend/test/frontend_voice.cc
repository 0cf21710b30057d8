/*
 * Builds the symbol list of a test voice and turns such a list into a lookup table. VoiceSymbols()
 * collects the symbols, Without() can drop some of them, and MakeSymbolTable() numbers what is
 * left by position, so the order of the list decides the ids.
 */
#include "sdk/voxcore/tts/offline/internal/frontend/test/frontend_voice.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "sdk/voxcore/tts/offline/internal/frontend/chinese_g2p.h"
#include "sdk/voxcore/tts/offline/internal/frontend/english_resource_pack.h"
#include "sdk/voxcore/tts/offline/internal/frontend/test/chinese_frontend_lexicon.h"

namespace voxcore {
namespace offline {
namespace test {

std::vector<std::string> VoiceSymbols() {
  std::vector<std::string> out = {"_", "^", "$"};
  for (const char* s : {"，", "；", "。", "！", "？", "、", "：", "EN:,", "EN:;",
                        "EN:.", "EN:!", "EN:?", "EN::"})
    out.push_back(s);
  for (const char* t : {"1", "2", "3", "4", "5"})
    out.push_back(t);
  out.push_back("\xc3\x98");
  // The set yields each initial and final once and in sorted order, so the ids do not depend on
  // the order of the lexicon's entries.
  std::set<std::string> pinyin;
  ChineseResourceData lexicon = FrontendLexicon();
  auto add = [&pinyin](const std::string& reading) {
    ChineseSyllable s = SplitSyllable(reading);
    pinyin.insert(s.initial);
    if (!s.final.empty())
      pinyin.insert(s.final);
  };
  for (const auto& [cp, readings] : lexicon.characters) {
    for (const std::string& r : readings)
      add(r);
  }
  for (const auto& [text, readings] : lexicon.phrases) {
    for (const std::string& r : readings)
      add(r);
  }
  for (const std::string& p : pinyin) {
    // A part already listed above is skipped, since a repeated symbol would take up two positions.
    if (std::find(out.begin(), out.end(), p) == out.end())
      out.push_back(p);
  }
  for (size_t i = kFirstEnglishPhonemeId; i < kEnglishPhonemeCount; ++i)
    out.push_back(std::string("EN:") + EnglishPhonemeInventory[i]);
  out.push_back("EN: ");
  return out;
}

std::vector<std::string> Without(std::vector<std::string> symbols,
                                 const std::vector<std::string>& removed) {
  // The kept symbols stay in order, so those after a removed one get lower ids from
  // MakeSymbolTable().
  symbols.erase(std::remove_if(symbols.begin(), symbols.end(),
                               [&removed](const std::string& s) {
                                 return std::find(removed.begin(), removed.end(),
                                                  s) != removed.end();
                               }),
                symbols.end());
  return symbols;
}

PhonemeSymbolTable MakeSymbolTable(const std::vector<std::string>& symbols) {
  std::unordered_map<std::string, int32_t> ids;
  for (size_t i = 0; i < symbols.size(); ++i)
    ids[symbols[i]] = static_cast<int32_t>(i);
  PhonemeSymbolTable table;
  table.Assign(std::move(ids));
  return table;
}

}  // namespace test
}  // namespace offline
}  // namespace voxcore
