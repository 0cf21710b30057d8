// Runs arbitrary bytes through the Chinese front end on the small test
// lexicon: the document rules, the language runs, the run rules and the
// conversion of every Chinese run. Invalid UTF-8 must fail cleanly; valid
// text must give runs that concatenate to the half-width document, valid
// UTF-8 after every rule, and aligned conversion outputs.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "base/logging.h"
#include "sdk/voxcore/tts/offline/internal/frontend/chinese_g2p.h"
#include "sdk/voxcore/tts/offline/internal/frontend/chinese_text_normalizer.h"
#include "sdk/voxcore/tts/offline/internal/frontend/language_run_builder.h"
#include "sdk/voxcore/tts/offline/internal/frontend/test/chinese_frontend_lexicon.h"
#include "sdk/voxcore/tts/offline/internal/frontend/utf8.h"

namespace {

using namespace voxcore::offline;

void Require(bool condition) {
  if (!condition)
    abort();
}

bool ValidUtf8(const std::string& text) {
  size_t count;
  return CountUtf8CodePoints(text, &count);
}

// The pack and the converter over it, kept for the whole process.
struct Converter {
  CommonResourcePack pack;
  ChineseG2p g2p;
};

ChineseG2p* SmallPackConverter() {
  static Converter* const converter = [] {
    base::SetMinLogLevel(base::LOG_FATAL);
    auto* c = new Converter();
    Require(test::LoadLexiconPack(test::FrontendLexicon(), &c->pack) == 0);
    Require(c->g2p.Initialize(c->pack) == 0);
    return c;
  }();
  return &converter->g2p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ChineseG2p* g2p = SmallPackConverter();
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool valid = ValidUtf8(text);
  ChineseTextNormalizer normalizer;

  std::string document = "untouched";
  int status = normalizer.NormalizeDocument(text, &document);
  Require((status == 0) == valid);
  if (!valid) {
    Require(document == "untouched");
    std::string run = "untouched";
    Require(normalizer.Normalize(text, false, &run) != 0 && run == "untouched");
    std::vector<LanguageRun> runs;
    Require(BuildLanguageRuns(text, &runs) != 0 && runs.empty());
    G2pOutput out;
    Require(g2p->Convert(text, &out) != 0);
    return 0;
  }
  Require(ValidUtf8(document));

  std::vector<LanguageRun> runs;
  Require(BuildLanguageRuns(document, &runs) == 0);
  std::string joined;
  for (size_t i = 0; i < runs.size(); ++i) {
    Require(!runs[i].text.empty());
    Require(runs[i].language == 0 || runs[i].language == 1);
    Require(i == 0 || runs[i].language != runs[i - 1].language);
    joined += runs[i].text;
  }
  Require(joined == ToHalfWidth(document));

  bool after_english = false;
  for (const LanguageRun& run : runs) {
    if (run.language == 0) {
      std::string normalized;
      Require(normalizer.Normalize(run.text, after_english, &normalized) == 0);
      Require(ValidUtf8(normalized));
      for (char c : normalized)
        Require(!IsAsciiSpace(static_cast<unsigned char>(c)));
      G2pOutput out;
      Require(g2p->Convert(normalized, &out) == 0);
      const size_t n = out.phonemes.size();
      Require(out.tones.size() == n && out.languages.size() == n &&
              out.word_ends.size() == n);
      size_t ends = 0;
      for (uint8_t e : out.word_ends)
        ends += e != 0;
      Require(ends == out.words.size());
    }
    after_english = run.language == 1;
  }
  // The raw input through the converter too: quotes, spaces and symbols.
  G2pOutput out;
  Require(g2p->Convert(text, &out) == 0);
  Require(out.tones.size() == out.phonemes.size());
  return 0;
}
