// Speed of the whole front end on 100 KB of Chinese, of English and of
// mixed text, stage by stage, against baselines measured in the same run:
// - Frontend::NormalizeDocument, TextSegmenter::BuildSynthesisGroups and
//   Frontend::Process of every group, over a generated pack with 130 k
//   English CMU words and full-size Chinese sections (every ideograph
//   U+4E00-9FFF with a synthetic reading, 300 k phrases and lexicon words);
// - baseline: ICU's word BreakIterator over the same text plus one
//   std::unordered_map lookup per word;
// - one OOV prediction of an eight-letter word, in fused multiply-adds per
//   second, against independent std::fma chains (the scalar peak);
// - the English converter on 1 MB and 100 KB of a web address without
//   spaces and of digits: the time ratio shows whether the cost stays
//   linear (about 10).
// Text figures are bytes of input per second.

#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/logging.h"
#include "benchmark/benchmark.h"
#include "sdk/voxcore/tts/offline/internal/frontend/chinese_g2p.h"
#include "sdk/voxcore/tts/offline/internal/frontend/english_g2p.h"
#include "sdk/voxcore/tts/offline/internal/frontend/english_oov_model.h"
#include "sdk/voxcore/tts/offline/internal/frontend/frontend.h"
#include "sdk/voxcore/tts/offline/internal/frontend/test/chinese_frontend_lexicon.h"
#include "sdk/voxcore/tts/offline/internal/frontend/test/chinese_resource_builder.h"
#include "sdk/voxcore/tts/offline/internal/frontend/test/english_resource_builder.h"
#include "sdk/voxcore/tts/offline/internal/frontend/test/frontend_voice.h"
#include "sdk/voxcore/tts/offline/internal/frontend/text_segmenter.h"
#include "sdk/voxcore/tts/offline/internal/frontend/utf8.h"
#include "sdk/voxcore/tts/offline/internal/resources/common_resource_pack.h"
#include "sdk/voxcore/tts/offline/internal/resources/test/resource_pack_builder.h"
#include "unicode/brkiter.h"
#include "unicode/unistr.h"

namespace voxcore {
namespace offline {
namespace {

constexpr uint32_t kFirstHan = 0x4E00;
// Both ends are included, which gives 20992 ideographs.
constexpr uint32_t kHanCount = 0x9FFF - 0x4E00 + 1;
constexpr uint32_t kEnglishWords = 130000;

// A linear congruential generator modulo 2^64. The low bits of such a generator repeat after short
// periods, so Next returns the top 31. A fixed seed gives the same data in each run, which keeps
// timings comparable.
struct Lcg {
  uint64_t state;
  uint32_t Next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state >> 33);
  }
};

const char* const kInitials[] = {"b", "p", "m", "f", "d", "t", "n", "l",
                                 "g", "k", "h", "j", "q", "x", "zh", "ch",
                                 "sh", "r", "z", "c", "s", "y", "w"};
const char* const kFinals[] = {"a",  "o",  "e",   "ai",  "ei",  "ao", "ou",
                               "an", "en", "ang", "eng", "ong", "i",  "u"};

// Mixes the index into initial, final and tone digit: 24 gives "p" (24 % 23 = 1), "o" (24 / 23 =
// 1) and "5" (24 % 5 = 4), so "po5". The literals 23 and 14 are the lengths of the two arrays and
// have to change with them. Readings repeat after 1610 indexes.
std::string Reading(uint32_t i) {
  return std::string(kInitials[i % 23]) + kFinals[(i / 23) % 14] +
         static_cast<char>('1' + i % 5);
}

// The remainder keeps the result among the ideographs for whatever index is passed.
std::string Han(uint32_t i) {
  return EncodeUtf8(kFirstHan + i % kHanCount);
}

// The Chinese sections as the Chinese front end's benchmark generates them.
test::ChineseResourceData ChineseData(std::vector<std::string>* words) {
  // The small lexicon is the base: lists not replaced below keep its content.
  test::ChineseResourceData d = test::FrontendLexicon();
  d.characters.clear();
  d.phrases.clear();
  d.words.clear();
  for (uint32_t i = 0; i < kHanCount; ++i) {
    std::vector<std::string> readings = {Reading(i)};
    // One character in ten gets a second reading, so the data also has characters with a choice.
    // Index 0 has "ba1" and "la3".
    if (i % 10 == 0)
      readings.push_back(Reading(i + 7));
    d.characters.push_back({kFirstHan + i, readings});
  }
  static const char* const kTags[] = {"n", "v", "a", "d", "m", "r", "q", "ns"};
  Lcg lcg{12345};
  for (uint32_t i = 0; i < 300000; ++i) {
    // Two or three characters, drawn from the first 6000 ideographs. The phrase takes the first
    // listed reading of each, because both come from Reading with the same index.
    uint32_t length = 2 + lcg.Next() % 2;
    std::string text;
    std::vector<std::string> readings;
    for (uint32_t k = 0; k < length; ++k) {
      uint32_t c = lcg.Next() % 6000;
      text += Han(c);
      readings.push_back(Reading(c));
    }
    d.phrases.push_back({text, readings});
    d.words.push_back({text, lcg.Next() % 5000 + 1, kTags[i % 8]});
  }
  // std::unique removes only neighbouring duplicates, so the lists have to be sorted first.
  // Duplicates do occur: about 150 thousand two-character draws from 36 million pairs should
  // repeat a few hundred times.
  test::SortLists(&d);
  auto unique_text = [](auto& list, auto key) {
    list.erase(std::unique(list.begin(), list.end(),
                           [&](const auto& a, const auto& b) {
                             return key(a) == key(b);
                           }),
               list.end());
  };
  unique_text(d.phrases, [](const auto& p) { return p.first; });
  unique_text(d.words, [](const auto& w) { return w.text; });
  d.total_frequency.reset();
  // Each table gets an entry for each ideograph, with values cycling from -8 to -14.
  for (auto& table : d.hmm_emissions) {
    table.clear();
    for (uint32_t i = 0; i < kHanCount; ++i)
      table.push_back({kFirstHan + i, -8.0 - (i % 7)});
  }
  d.pos_states.clear();
  d.pos_transitions.clear();
  d.pos_emissions.clear();
  d.pos_characters.clear();
  // Adds four states for each of the eight tags, so the state for tag t and position p has index t
  // * 4 + p. The character table below computes its state numbers from this order.
  for (uint16_t t = 0; t < 8; ++t) {
    for (uint8_t p = 0; p < 4; ++p)
      d.pos_states.push_back({p, kTags[t], -3.0 - t});
  }
  const uint16_t states = static_cast<uint16_t>(d.pos_states.size());
  // A full matrix: 32 states give 1024 transitions, so no pair of states is missing.
  for (uint16_t from = 0; from < states; ++from) {
    for (uint16_t to = 0; to < states; ++to)
      d.pos_transitions.push_back({from, to, -1.0 - (from + to) % 5});
  }
  for (uint32_t i = 0; i < kHanCount; ++i) {
    // Each character is allowed the four states of a single tag. Index 10 has tag 2 and so the
    // states 8 to 11.
    uint16_t tag = static_cast<uint16_t>(i % 8);
    d.pos_characters.push_back(
        {kFirstHan + i,
         {static_cast<uint16_t>(tag * 4), static_cast<uint16_t>(tag * 4 + 1),
          static_cast<uint16_t>(tag * 4 + 2),
          static_cast<uint16_t>(tag * 4 + 3)}});
  }
  // Copied after the duplicates are gone, so the benchmark texts draw from words the pack really
  // has, each equally likely.
  for (const auto& w : d.words)
    words->push_back(w.text);
  return d;
}

// 130 k generated English words of 3 to 10 letters with pronunciations.
test::EnglishResourceData EnglishData(std::vector<std::string>* words) {
  test::EnglishResourceData d = test::SmallEnglishResources();
  // Starts with the words already in the small dictionary, so neither loop below can add a second
  // entry for one of them.
  std::set<std::string> seen;
  for (const auto& e : d.cmu_dictionary)
    seen.insert(e.word);
  Lcg lcg{4242};
  // Draws 2 + length / 2 symbol ids from 4 to 73: a word of eight letters gets six. The generator
  // is captured by reference, so spellings and pronunciations come from one sequence, and changing
  // the order of calls changes all later words.
  auto pronunciation = [&lcg](size_t length) {
    std::vector<uint16_t> p;
    for (size_t k = 0; k < 2 + length / 2; ++k)
      p.push_back(static_cast<uint16_t>(4 + lcg.Next() % 70));
    return p;
  };
  // The words the normaliser writes and the forms use, as a real
  // dictionary has them.
  for (const char* w :
       {"zero", "one", "two", "three", "four", "five", "six", "seven", "eight",
        "nine", "ten", "eleven", "twelve", "thirteen", "fourteen", "fifteen",
        "sixteen", "seventeen", "eighteen", "nineteen", "twenty", "thirty",
        "forty", "fifty", "sixty", "seventy", "eighty", "ninety", "hundred",
        "thousand", "million", "first", "second", "third", "dollar",
        "dollars", "cent", "cents", "percent", "point", "minus", "number",
        "he", "paid", "for", "coffees", "at", "report", "done", "of"}) {
    if (seen.insert(w).second)
      d.cmu_dictionary.push_back({w, {pronunciation(strlen(w))}});
  }
  // The limit counts the whole dictionary, including the fixed words above. A repeated spelling is
  // drawn again, so the size comes out exact. Repeats are common among three-letter words, of
  // which only 17576 exist while about 16 thousand are drawn.
  while (d.cmu_dictionary.size() < kEnglishWords) {
    std::string w;
    const uint32_t length = 3 + lcg.Next() % 8;
    for (uint32_t k = 0; k < length; ++k)
      w.push_back(static_cast<char>('a' + lcg.Next() % 26));
    if (!seen.insert(w).second)
      continue;
    d.cmu_dictionary.push_back({w, {pronunciation(length)}});
    // Only generated words go to the caller; the fixed ones reach the text through the sentence
    // forms.
    words->push_back(w);
  }
  return d;
}

// Everything the benchmarks share. The frontend takes ownership of the converters it is given, so
// the benchmarks that call the English converter directly need one of their own.
struct Setup {
  std::vector<std::string> chinese_words;
  std::vector<std::string> english_words;
  std::unique_ptr<CommonResourcePack> pack;
  PhonemeSymbolTable table;
  Frontend frontend;
  std::unique_ptr<EnglishG2p> english;  // A second converter for the limits.
};

// Built on the first call and never destroyed. The benchmarks that need it call it before their
// timed loop, so the cost of generating and loading the pack stays out of the figures.
Setup& Get() {
  static Setup* const setup = [] {
    base::SetMinLogLevel(base::LOG_FATAL);
    auto* s = new Setup();
    test::ResourcePackBuilder builder;
    test::AddChineseSections(ChineseData(&s->chinese_words), &builder);
    test::AddEnglishSections(EnglishData(&s->english_words), &builder);
    s->pack = std::make_unique<CommonResourcePack>();
    if (s->pack->LoadFromBytes(builder.BuildPlain()) != 0)
      abort();
    std::vector<std::string> symbols = test::VoiceSymbols();
    for (const char* i : kInitials)
      symbols.push_back(i);
    for (const char* f : kFinals)
      symbols.push_back(f);
    // The first three symbols keep their places and with them their ids. The rest are sorted so
    // that unique can drop initials and finals that the voice already lists; the same call order
    // gives the same table each time.
    std::sort(symbols.begin() + 3, symbols.end());
    symbols.erase(std::unique(symbols.begin() + 3, symbols.end()),
                  symbols.end());
    s->table = test::MakeSymbolTable(symbols);
    auto chinese = std::make_unique<ChineseG2p>();
    auto english = std::make_unique<EnglishG2p>();
    s->english = std::make_unique<EnglishG2p>();
    // The operands run from left to right and stop at the first failure. The converters have to be
    // initialised before the last operand moves them into the frontend.
    if (chinese->Initialize(*s->pack) != 0 ||
        english->Initialize(*s->pack, s->table) != 0 ||
        s->english->Initialize(*s->pack, s->table) != 0 ||
        s->frontend.Initialize(s->table, std::move(chinese),
                               std::move(english)) != 0)
      abort();
    return s;
  }();
  return *setup;
}

// 100 KB of text: 0 Chinese, 1 English, 2 mixed.
const std::string& Text(int kind) {
  // Each text is made on first use and kept, so all stages and the baseline measure the same
  // bytes. There is no lock around this cache.
  static std::string* texts[3] = {};
  if (texts[kind] == nullptr) {
    Setup& s = Get();
    static const char* const kChineseForms[] = {
        "会议在2024年3月15日下午3:30开始，票价￥200。",
        "订单号：AB-2024-01，第3名，共1,234,567人。"};
    static const char* const kEnglishForms[] = {
        "He paid $3.50 for 2 coffees at 9:45. ",
        "The 21st report, 50% done, No. 7 of 1,200! "};
    Lcg lcg{777 + static_cast<uint64_t>(kind)};
    auto* t = new std::string();
    // The size is tested between sentences, so the text ends with a whole one and may run somewhat
    // over 102400 bytes. Mixed text takes Chinese on even rounds and English on odd ones, which
    // means that it uses the first Chinese form and the second English form throughout.
    for (size_t i = 0; t->size() < 100 * 1024; ++i) {
      const bool english = kind == 1 || (kind == 2 && i % 2 == 1);
      if (english) {
        for (int w = 0; w < 8; ++w) {
          *t += s.english_words[lcg.Next() % s.english_words.size()];
          *t += w == 3 ? ", " : " ";
        }
        *t += kEnglishForms[i % 2];
      } else {
        for (int w = 0; w < 8; ++w)
          *t += s.chinese_words[lcg.Next() % s.chinese_words.size()];
        *t += i % 2 ? "，" : "。";
        *t += kChineseForms[i % 2];
      }
    }
    texts[kind] = t;
  }
  return *texts[kind];
}

const char* const kKindNames[] = {"chinese", "english", "mixed"};

void BM_NormalizeDocument(benchmark::State& state) {
  const std::string& text = Text(static_cast<int>(state.range(0)));
  Setup& s = Get();
  std::string out;
  for (auto _ : state)
    benchmark::DoNotOptimize(s.frontend.NormalizeDocument(text, &out));
  state.SetLabel(kKindNames[state.range(0)]);
  state.SetBytesProcessed(state.iterations() * text.size());
}
// DenseRange includes both ends, so the argument takes the values 0, 1 and 2, the only valid
// indexes for Text and kKindNames.
BENCHMARK(BM_NormalizeDocument)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_BuildSynthesisGroups(benchmark::State& state) {
  const std::string& text = Text(static_cast<int>(state.range(0)));
  std::string document;
  // Normalising happens before the timed loop, so only the grouping is measured. The rate still
  // counts bytes of the original text, which makes the stages directly comparable.
  Get().frontend.NormalizeDocument(text, &document);
  TextSegmenter segmenter{TextSegmenterLimits()};
  std::vector<std::vector<std::string>> groups;
  for (auto _ : state)
    benchmark::DoNotOptimize(segmenter.BuildSynthesisGroups(document, &groups));
  state.SetLabel(kKindNames[state.range(0)]);
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_BuildSynthesisGroups)
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond);

void BM_Process(benchmark::State& state) {
  const std::string& text = Text(static_cast<int>(state.range(0)));
  Setup& s = Get();
  std::string document;
  s.frontend.NormalizeDocument(text, &document);
  TextSegmenter segmenter{TextSegmenterLimits()};
  std::vector<std::vector<std::string>> groups;
  segmenter.BuildSynthesisGroups(document, &groups);
  FrontendOutput out;
  // Both add up over all iterations. Failures are reported after the loop, so the check costs one
  // addition per group, and the token count is divided by the iterations to give one pass over the
  // text.
  size_t tokens = 0, failed = 0;
  for (auto _ : state) {
    for (const auto& g : groups) {
      failed += s.frontend.Process(g, &out) != 0;
      tokens += out.token_ids.size();
    }
  }
  if (failed)
    state.SkipWithError("a group failed");
  state.counters["tokens/iter"] =
      static_cast<double>(tokens) / static_cast<double>(state.iterations());
  state.SetLabel(kKindNames[state.range(0)]);
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_Process)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_WholeFrontEnd(benchmark::State& state) {
  const std::string& text = Text(static_cast<int>(state.range(0)));
  Setup& s = Get();
  TextSegmenter segmenter{TextSegmenterLimits()};
  std::string document;
  std::vector<std::vector<std::string>> groups;
  FrontendOutput out;
  // Runs the three stages in the order a request needs them, each on the output of the one before.
  // Nothing is prepared outside the loop but the text and the objects.
  for (auto _ : state) {
    s.frontend.NormalizeDocument(text, &document);
    segmenter.BuildSynthesisGroups(document, &groups);
    for (const auto& g : groups)
      s.frontend.Process(g, &out);
  }
  state.SetLabel(kKindNames[state.range(0)]);
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_WholeFrontEnd)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// Baseline: ICU's word boundaries over the same UTF-8 bytes (conversion to
// UTF-16 included) and one hash lookup of each word's UTF-8 text.
void BM_IcuWordBreakBaseline(benchmark::State& state) {
  const std::string& text = Text(static_cast<int>(state.range(0)));
  Setup& s = Get();
  // The values 1 and 2 only feed the sum below, which keeps the lookups from being optimised away.
  // On a word present in both lists emplace keeps the first value.
  std::unordered_map<std::string, uint32_t> lexicon;
  for (const std::string& w : s.chinese_words)
    lexicon.emplace(w, 1);
  for (const std::string& w : s.english_words)
    lexicon.emplace(w, 2);
  // ICU functions return at once if the status they are given already holds a failure, so it has
  // to start as U_ZERO_ERROR.
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createWordInstance(
      icu::Locale::getChinese(), status));
  if (U_FAILURE(status)) {
    state.SkipWithError("no ICU word iterator");
    return;
  }
  std::string word;
  for (auto _ : state) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    // The iterator keeps a reference to |u| rather than a copy, so |u| must stay alive and
    // unchanged until the walk ends. The next iteration sets a new text before using the iterator
    // again.
    it->setText(u);
    uint64_t found = 0;
    int32_t start = it->first();
    // Boundaries are UTF-16 offsets, and each pair of neighbours encloses one piece. Spaces and
    // punctuation are pieces too and cost a lookup like words.
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE;
         start = end, end = it->next()) {
      // toUTF8String appends, so without the clear each lookup would use all the pieces so far.
      word.clear();
      u.tempSubStringBetween(start, end).toUTF8String(word);
      auto hit = lexicon.find(word);
      found += hit != lexicon.end() ? hit->second : 0;
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetLabel(kKindNames[state.range(0)]);
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_IcuWordBreakBaseline)
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond);

// One prediction of an eight-letter word; counters in fused multiply-adds.
void BM_OovPredict(benchmark::State& state) {
  Setup& s = Get();
  EnglishOovModel model;
  if (model.Attach(s.english->resources().oov) != 0) {
    state.SkipWithError("attach failed");
    return;
  }
  const std::string word = "quixotic";
  std::vector<uint16_t> ids;
  bool predicted = false;
  // An untimed first call to learn how many ids the word yields; the operation count below assumes
  // that the timed calls yield as many.
  model.Predict(word, &ids, &predicted);
  // Decoder steps: each emitted id, plus the step that chose "</s>".
  const size_t steps = ids.size() < kOovMaxDecoderSteps ? ids.size() + 1
                                                        : kOovMaxDecoderSteps;
  // Operations grow with the nine encoder steps of the eight-letter word (its letters and one
  // more) and with the decoder steps. With seven decoder steps this gives 16 * 393216 + 7 * 18944
  // = 6424064 per call.
  const double fmas_per_call =
      static_cast<double>(word.size() + 1 + steps) * 2 * 768 * 256 +
      static_cast<double>(steps) * 74 * 256;
  for (auto _ : state) {
    model.Predict(word, &ids, &predicted);
    benchmark::DoNotOptimize(ids.data());
  }
  state.counters["decoder_steps"] = static_cast<double>(steps);
  state.counters["FMA/s"] = benchmark::Counter(
      fmas_per_call * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OovPredict)->Unit(benchmark::kMillisecond);

// Baseline: eight independent std::fma chains over a 256-float row, the
// scalar peak the GRU's dot products can reach.
void BM_FmaChainsBaseline(benchmark::State& state) {
  std::vector<float> a(256), b(256);
  // Small factors keep the sums finite: no product exceeds 0.000384, and an accumulator takes
  // 32768 of them per iteration, so it stays below 13.
  for (size_t i = 0; i < a.size(); ++i) {
    a[i] = 0.001f * static_cast<float>(i % 17);
    b[i] = 0.002f * static_cast<float>(i % 13);
  }
  constexpr int kRows = 1024;
  for (auto _ : state) {
    // With eight separate accumulators an operation need not wait for the one just before it, as
    // it would in a single running sum.
    float acc[8] = {};
    for (int r = 0; r < kRows; ++r) {
      for (size_t i = 0; i < a.size(); i += 8) {
        for (int k = 0; k < 8; ++k)
          acc[k] = std::fma(a[i + k], b[i + k], acc[k]);
      }
    }
    benchmark::DoNotOptimize(acc);
  }
  // Each row has 256 elements and each element costs one operation, so an iteration counts 262144.
  state.counters["FMA/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kRows * 256,
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FmaChainsBaseline)->Unit(benchmark::kMillisecond);

#if defined(__x86_64__)
// The same chains with the fused multiply-add as an instruction: the peak
// when std::fma is a library call in a build without FMA code generation.
__attribute__((target("fma"))) float FmaInstructionChains(const float* a,
                                                          const float* b,
                                                          int rows) {
  float acc[8] = {};
  for (int r = 0; r < rows; ++r) {
    for (size_t i = 0; i < 256; i += 8) {
      for (int k = 0; k < 8; ++k)
        acc[k] = __builtin_fmaf(a[i + k], b[i + k], acc[k]);
    }
  }
  // Adding up all eight makes the returned value depend on each chain, so none can be removed as
  // unused.
  float sum = 0;
  for (float v : acc)
    sum += v;
  return sum;
}

void BM_FmaInstructionChainsBaseline(benchmark::State& state) {
  // The function above is compiled for FMA whatever the rest of the build targets, so calling it
  // on a processor without the instruction would crash. The check has to come before the call.
  if (!__builtin_cpu_supports("fma")) {
    state.SkipWithError("no FMA instruction");
    return;
  }
  // The length must match the 256 written into FmaInstructionChains, which gets bare pointers and
  // cannot check it.
  std::vector<float> a(256, 0.001f), b(256, 0.002f);
  constexpr int kRows = 1024;
  for (auto _ : state)
    benchmark::DoNotOptimize(FmaInstructionChains(a.data(), b.data(), kRows));
  state.counters["FMA/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kRows * 256,
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FmaInstructionChainsBaseline)->Unit(benchmark::kMillisecond);
#endif

// The English converter on long inputs. Arguments: 0 a web address without
// spaces, 1 digits; and the size in bytes.
void BM_EnglishLargeInput(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(1));
  std::string text;
  if (state.range(0) == 0) {
    text = "www.";
    while (text.size() < size)
      text += "example";
  } else {
    text.assign(size, '7');
  }
  Setup& s = Get();
  G2pOutput out;
  for (auto _ : state)
    benchmark::DoNotOptimize(s.english->Convert(text, &out));
  state.SetLabel(state.range(0) == 0 ? "web address" : "digits");
  state.SetBytesProcessed(state.iterations() * text.size());
}
// The larger size is 10.24 times the smaller, so linear cost shows as about that ratio in time,
// and quadratic cost as about 105.
BENCHMARK(BM_EnglishLargeInput)
    ->Args({0, 100 * 1024})
    ->Args({0, 1024 * 1024})
    ->Args({1, 100 * 1024})
    ->Args({1, 1024 * 1024})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace offline
}  // namespace voxcore
