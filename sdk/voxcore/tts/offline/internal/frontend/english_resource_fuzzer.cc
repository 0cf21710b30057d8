// Mutated English sections through LoadEnglishG2pResources. The first input
// byte picks one of the ten sections, the rest replaces its bytes in an
// otherwise valid pack. A record that loads must keep every rule the
// converter relies on: sorted tables, valid phoneme ids, the fixed OOV
// vocabularies, and CMU offsets inside the pack.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <map>
#include <string>

#include "base/logging.h"
#include "sdk/voxcore/tts/offline/internal/frontend/english_resource_pack.h"
#include "sdk/voxcore/tts/offline/internal/frontend/test/english_resource_builder.h"
#include "sdk/voxcore/tts/offline/internal/resources/common_resource_pack.h"
#include "sdk/voxcore/tts/offline/internal/resources/test/resource_pack_builder.h"

namespace {

using namespace voxcore::offline;

// Aborts in every build, unlike assert, so the fuzzer records the input as a crash.
void Require(bool condition) {
  if (!condition)
    abort();
}

// Built on the first call and never destroyed, so each later input reuses the same bytes.
const std::map<uint32_t, std::string>& ValidSections() {
  static const auto* sections = new std::map<uint32_t, std::string>(
      test::WriteEnglishSections(test::SmallEnglishResources()));
  return *sections;
}

bool ValidIds(const EnglishPronunciation& p) {
  if (p.empty() || p.size() > kMaxPronunciationLength)
    return false;
  for (uint16_t id : p) {
    if (id < kFirstEnglishPhonemeId || id >= kEnglishPhonemeCount)
      return false;
  }
  return true;
}

}  // namespace

// Returns 0 for each input that runs to the end, whether it loads or not; a broken rule shows only
// as an abort in Require.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    base::SetMinLogLevel(base::LOG_FATAL);
    return true;
  }();
  (void)quiet;
  if (size == 0)
    return 0;
  // The remainder keeps the id within the ten sections: a first byte of 13 gives the manifest id
  // plus 3.
  const uint32_t id = kEnglishManifestSection + data[0] % 10;
  test::ResourcePackBuilder builder;
  for (const auto& [section, bytes] : ValidSections())
    builder.SetSection(section, bytes);
  // Set after the valid sections so that the mutated bytes win. A one-byte input makes the section
  // empty.
  builder.SetSection(id, std::string(reinterpret_cast<const char*>(data + 1),
                                     size - 1));
  CommonResourcePack pack;
  if (pack.LoadFromBytes(builder.BuildPlain()) != 0)
    return 0;
  EnglishG2pResources res;
  if (LoadEnglishG2pResources(&res, pack) != 0) {
    // A failed load must leave the output as it was, here freshly constructed.
    Require(!res.loaded && res.cmu_offsets.empty());
    return 0;
  }
  Require(res.loaded && res.pack_data != nullptr);
  for (size_t i = 0; i < res.base_dictionary.size(); ++i) {
    // The strict comparison rules out duplicates as well as wrong order.
    Require(i == 0 || res.base_dictionary[i - 1].word < res.base_dictionary[i].word);
    for (const auto& p : res.base_dictionary[i].pronunciations)
      Require(ValidIds(p));
  }
  for (const auto& h : res.homographs)
    Require(ValidIds(h.pos_pronunciation) && ValidIds(h.other_pronunciation) &&
            (h.default_choice == 1 || h.default_choice == 2));
  for (uint32_t offset : res.cmu_offsets)
    Require(offset < res.pack_data->size());
  Require(res.oov.graphemes.size() == kEnglishGraphemeCount &&
          res.oov.phonemes_vocabulary.size() == kEnglishPhonemeCount);
  EnglishPronunciation p;
  // These lookups read the CMU entries again from the pack bytes, so they exercise the stored
  // offsets and the prefix index.
  for (const char* word : {"walk", "zoo", "a", "nope"}) {
    if (FindCmuPronunciation(res, word, &p))
      Require(ValidIds(p));
  }
  return 0;
}
