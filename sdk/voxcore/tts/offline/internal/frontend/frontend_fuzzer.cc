// Any UTF-8 through Frontend::Process with both real converters over the
// test lexicons. The input is cut at line feeds into at most three
// segments. A group that succeeds must keep the output's invariants: four
// per-token vectors of one length, word indices inside the word list, one
// separator per segment but the last, each followed by a PAD, and start
// and end tokens around everything.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "base/logging.h"
#include "sdk/voxcore/tts/offline/internal/frontend/chinese_g2p.h"
#include "sdk/voxcore/tts/offline/internal/frontend/english_g2p.h"
#include "sdk/voxcore/tts/offline/internal/frontend/frontend.h"
#include "sdk/voxcore/tts/offline/internal/frontend/test/chinese_frontend_lexicon.h"
#include "sdk/voxcore/tts/offline/internal/frontend/test/english_oov_tensors.h"
#include "sdk/voxcore/tts/offline/internal/frontend/test/english_resource_builder.h"
#include "sdk/voxcore/tts/offline/internal/frontend/test/frontend_voice.h"
#include "sdk/voxcore/tts/offline/internal/resources/common_resource_pack.h"
#include "sdk/voxcore/tts/offline/internal/resources/test/resource_pack_builder.h"

namespace {

using namespace voxcore::offline;

// Calls abort itself, so a broken invariant stops the process whether or not NDEBUG is defined.
void Require(bool condition) {
  if (!condition)
    abort();
}

// Both converters are initialised from one in-memory pack before the front end takes ownership of
// them. The symbol table is filled before the English converter and the front end, because both
// take it as an argument.
struct Setup {
  Setup() {
    test::ResourcePackBuilder builder;
    test::AddChineseSections(test::FrontendLexicon(), &builder);
    test::EnglishResourceData english = test::SmallEnglishResources();
    english.tensors = test::ToWriterTensors(test::ZWordOovResources());
    test::AddEnglishSections(english, &builder);
    Require(pack.LoadFromBytes(builder.BuildPlain()) == 0);
    table = test::MakeSymbolTable(test::VoiceSymbols());
    auto chinese = std::make_unique<ChineseG2p>();
    Require(chinese->Initialize(pack) == 0);
    auto english_g2p = std::make_unique<EnglishG2p>();
    Require(english_g2p->Initialize(pack, table) == 0);
    Require(frontend.Initialize(table, std::move(chinese),
                                std::move(english_g2p)) == 0);
  }
  CommonResourcePack pack;
  PhonemeSymbolTable table;
  Frontend frontend;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first input and reused by later ones; the pointer is not deleted, so no
  // destructor runs at exit. The log level goes up first so that rejected inputs do not flood the
  // output.
  static Setup* const setup = [] {
    base::SetMinLogLevel(base::LOG_FATAL);
    return new Setup();
  }();
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> segments;
  size_t start = 0;
  // Two cuts at most, so a third line feed stays inside the last segment: a, b, c and d on four
  // lines become "a", "b" and "c\nd".
  while (segments.size() < 2) {
    const size_t cut = text.find('\n', start);
    if (cut == std::string::npos)
      break;
    segments.push_back(text.substr(start, cut - start));
    start = cut + 1;
  }
  // Pushed even when empty, so the group has at least one segment: no input gives {""}, and "a\n"
  // gives {"a", ""}.
  segments.push_back(text.substr(start));
  FrontendOutput out;
  if (setup->frontend.Process(segments, &out) != 0) {
    Require(out.token_ids.empty() && out.words.empty() &&
            out.clause_separators.empty());
    return 0;
  }
  const size_t n = out.token_ids.size();
  Require(out.pad_inside_word.size() == n && out.is_tone.size() == n &&
          out.word_index.size() == n);
  // Only a one-segment group may succeed without tokens. The return also keeps front() and back()
  // below off an empty vector.
  if (n == 0) {
    Require(segments.size() == 1);
    return 0;
  }
  Require(out.token_ids.front() == setup->table.BosId() &&
          out.token_ids.back() == setup->table.EosId());
  for (int32_t w : out.word_index)
    Require(w == -1 || (w >= 0 && static_cast<size_t>(w) < out.words.size()));
  Require(out.clause_separators.size() == segments.size() - 1);
  for (size_t i = 0; i < out.clause_separators.size(); ++i) {
    const size_t at = out.clause_separators[i];
    // The bound is tested first because it guards the read of the following token.
    Require(at + 1 < n && out.token_ids[at + 1] == setup->table.PadId());
    Require(i == 0 || out.clause_separators[i - 1] < at);
  }
  // Word offsets count through the segments joined without their line feeds, so the limit is the
  // sum of the segment sizes, not the input size.
  size_t group_size = 0;
  for (const std::string& s : segments)
    group_size += s.size();
  for (const FrontendWord& w : out.words) {
    // The largest size_t marks a word that was not located and has no range to check.
    if (w.byte_begin != static_cast<size_t>(-1))
      Require(w.byte_begin <= w.byte_end && w.byte_end <= group_size);
  }
  return 0;
}
