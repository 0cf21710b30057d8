// Speed of the Chinese front end on 100 KB of mixed Chinese and English text
// with numbers, stage by stage, against a baseline measured in the same run:
// - NormalizeDocument, BuildLanguageRuns, the run normaliser over every
//   Chinese run, ChineseG2p::Convert of every normalised Chinese run, and
//   all four together, over a generated full-size pack (every ideograph
//   U+4E00-9FFF with a synthetic reading, 300 k phrases and lexicon words);
// - baseline: ICU's word BreakIterator over the same text plus one
//   std::unordered_map lookup per word;
// - the whole front end on 1 MB and on 100 KB of digits, of Chinese without
//   punctuation and of "1,2,3,...": the time ratio shows whether the cost
//   stays linear (about 10); each stage's time per run and the page faults
//   per run (fresh memory the run touched) come as counters, for a caller
//   that starts afresh and for one that keeps its buffers between documents.
// All figures are bytes of input per second.

#include <stdint.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/logging.h"
#include "benchmark/benchmark.h"
#include "sdk/voxcore/tts/offline/internal/frontend/chinese_g2p.h"
#include "sdk/voxcore/tts/offline/internal/frontend/chinese_text_normalizer.h"
#include "sdk/voxcore/tts/offline/internal/frontend/language_run_builder.h"
#include "sdk/voxcore/tts/offline/internal/frontend/test/chinese_frontend_lexicon.h"
#include "sdk/voxcore/tts/offline/internal/frontend/utf8.h"
#include "unicode/brkiter.h"
#include "unicode/unistr.h"

namespace voxcore {
namespace offline {
namespace {

constexpr uint32_t kFirstHan = 0x4E00;
constexpr uint32_t kHanCount = 0x9FFF - 0x4E00 + 1;

struct Lcg {
  uint64_t state;
  uint32_t Next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state >> 33);
  }
};

std::string Reading(uint32_t i) {
  static const char* const kInitials[] = {
      "b", "p", "m", "f", "d", "t", "n", "l", "g", "k", "h", "j",
      "q", "x", "zh", "ch", "sh", "r", "z", "c", "s", "y", "w"};
  static const char* const kFinals[] = {"a",  "o",  "e",   "ai",  "ei",
                                        "ao", "ou", "an",  "en",  "ang",
                                        "eng", "ong", "i", "u"};
  return std::string(kInitials[i % 23]) + kFinals[(i / 23) % 14] +
         static_cast<char>('1' + i % 5);
}

std::string Han(uint32_t i) {
  return EncodeUtf8(kFirstHan + i % kHanCount);
}

struct FullPack {
  test::ChineseResourceData data;
  std::vector<std::string> words;
  std::unique_ptr<CommonResourcePack> pack;
  std::unique_ptr<ChineseG2p> g2p;
};

const FullPack& Pack() {
  static FullPack* const full = [] {
    base::SetMinLogLevel(base::LOG_FATAL);
    auto* f = new FullPack();
    test::ChineseResourceData& d = f->data;
    d = test::FrontendLexicon();
    d.characters.clear();
    d.phrases.clear();
    d.words.clear();
    for (uint32_t i = 0; i < kHanCount; ++i) {
      std::vector<std::string> readings = {Reading(i)};
      if (i % 10 == 0)
        readings.push_back(Reading(i + 7));
      d.characters.push_back({kFirstHan + i, readings});
    }
    static const char* const kTags[] = {"n", "v", "a", "d", "m", "r", "q", "ns"};
    Lcg lcg{12345};
    for (uint32_t i = 0; i < 300000; ++i) {
      uint32_t length = 2 + lcg.Next() % 2;
      std::string text;
      std::vector<std::string> readings;
      for (uint32_t k = 0; k < length; ++k) {
        uint32_t c = lcg.Next() % 6000;  // Common characters first.
        text += Han(c);
        readings.push_back(Reading(c));
      }
      d.phrases.push_back({text, readings});
      d.words.push_back({text, lcg.Next() % 5000 + 1, kTags[i % 8]});
    }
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
    for (auto& table : d.hmm_emissions) {
      table.clear();
      for (uint32_t i = 0; i < kHanCount; ++i)
        table.push_back({kFirstHan + i, -8.0 - (i % 7)});
    }
    d.pos_states.clear();
    d.pos_transitions.clear();
    d.pos_emissions.clear();
    d.pos_characters.clear();
    for (uint16_t t = 0; t < 8; ++t) {
      for (uint8_t p = 0; p < 4; ++p)
        d.pos_states.push_back({p, kTags[t], -3.0 - t});
    }
    const uint16_t states = static_cast<uint16_t>(d.pos_states.size());
    for (uint16_t from = 0; from < states; ++from) {
      for (uint16_t to = 0; to < states; ++to)
        d.pos_transitions.push_back({from, to, -1.0 - (from + to) % 5});
    }
    for (uint32_t i = 0; i < kHanCount; ++i) {
      uint16_t tag = static_cast<uint16_t>(i % 8);
      d.pos_characters.push_back(
          {kFirstHan + i,
           {static_cast<uint16_t>(tag * 4), static_cast<uint16_t>(tag * 4 + 1),
            static_cast<uint16_t>(tag * 4 + 2),
            static_cast<uint16_t>(tag * 4 + 3)}});
    }
    for (const auto& w : d.words)
      f->words.push_back(w.text);
    f->pack = std::make_unique<CommonResourcePack>();
    if (test::LoadLexiconPack(d, f->pack.get()) != 0)
      abort();
    f->g2p = std::make_unique<ChineseG2p>();
    if (f->g2p->Initialize(*f->pack) != 0)
      abort();
    return f;
  }();
  return *full;
}

// 100 KB: sentences of lexicon words with dates, times, money, phone
// numbers, temperatures, codes and English between them.
const std::string& MixedText() {
  static const std::string* const text = [] {
    const FullPack& pack = Pack();
    static const char* const kForms[] = {
        "会议在2024年3月15日下午3:30开始，票价￥200。",
        "Call me at 13812345678 or visit www.example.com! ",
        "温度-5℃到20~25°C，湿度30%，风速12 km/h。",
        "He paid $3.50 for 2 coffees at 9:45. ",
        "订单号：AB-2024-01，验证码2315，第3名，共1,234,567人。",
        "比分3:2，拨打120，尾号1234，Lv.10。"};
    Lcg lcg{777};
    auto* t = new std::string();
    for (size_t i = 0; t->size() < 100 * 1024; ++i) {
      for (int w = 0; w < 8; ++w)
        *t += pack.words[lcg.Next() % pack.words.size()];
      *t += i % 2 ? "，" : "。";
      *t += kForms[i % 6];
    }
    return t;
  }();
  return *text;
}

struct Stages {
  std::string document;
  std::vector<LanguageRun> runs;
  std::vector<std::string> normalized;  // One per Chinese run.
};

const Stages& Prepared() {
  static Stages* const s = [] {
    auto* out = new Stages();
    ChineseTextNormalizer n;
    n.NormalizeDocument(MixedText(), &out->document);
    BuildLanguageRuns(out->document, &out->runs);
    bool after_english = false;
    for (const LanguageRun& r : out->runs) {
      if (r.language == 0) {
        out->normalized.emplace_back();
        n.Normalize(r.text, after_english, &out->normalized.back());
      }
      after_english = r.language == 1;
    }
    return out;
  }();
  return *s;
}

// Seconds spent in each stage of RunFrontEnd, added up over its calls.
struct StageTimes {
  double document = 0;
  double runs = 0;
  double normalize = 0;
  double convert = 0;
};

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                       start)
      .count();
}

// What a caller of the front end holds: the normalised document, its runs,
// a normalised run and the converter's result.
struct FrontEndBuffers {
  std::string document;
  std::vector<LanguageRun> runs;
  std::string normalized;
  G2pOutput out;
};

// |buffers| null: fresh ones for this text, as a caller that keeps nothing
// between documents.
size_t RunFrontEnd(const std::string& text,
                   const ChineseG2p& g2p_const,
                   StageTimes* times = nullptr,
                   FrontEndBuffers* buffers = nullptr) {
  ChineseG2p& g2p = const_cast<ChineseG2p&>(g2p_const);
  StageTimes ignored;
  StageTimes& t = times ? *times : ignored;
  FrontEndBuffers fresh;
  FrontEndBuffers& b = buffers ? *buffers : fresh;
  auto start = std::chrono::steady_clock::now();
  ChineseTextNormalizer n;
  n.NormalizeDocument(text, &b.document);
  t.document += Since(start);
  start = std::chrono::steady_clock::now();
  BuildLanguageRuns(b.document, &b.runs);
  t.runs += Since(start);
  size_t phonemes = 0;
  bool after_english = false;
  for (const LanguageRun& r : b.runs) {
    if (r.language == 0) {
      start = std::chrono::steady_clock::now();
      n.Normalize(r.text, after_english, &b.normalized);
      t.normalize += Since(start);
      start = std::chrono::steady_clock::now();
      g2p.Convert(b.normalized, &b.out);
      t.convert += Since(start);
      phonemes += b.out.phonemes.size();
    }
    after_english = r.language == 1;
  }
  return phonemes;
}

long MinorFaults() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

void BM_NormalizeDocument(benchmark::State& state) {
  const std::string& text = MixedText();
  ChineseTextNormalizer n;
  std::string out;
  for (auto _ : state) {
    n.NormalizeDocument(text, &out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_NormalizeDocument)->Unit(benchmark::kMillisecond);

void BM_BuildLanguageRuns(benchmark::State& state) {
  const Stages& s = Prepared();
  std::vector<LanguageRun> runs;
  for (auto _ : state) {
    BuildLanguageRuns(s.document, &runs);
    benchmark::DoNotOptimize(runs.data());
  }
  state.SetBytesProcessed(state.iterations() * MixedText().size());
}
BENCHMARK(BM_BuildLanguageRuns)->Unit(benchmark::kMillisecond);

void BM_NormalizeRuns(benchmark::State& state) {
  const Stages& s = Prepared();
  ChineseTextNormalizer n;
  std::string out;
  for (auto _ : state) {
    bool after_english = false;
    for (const LanguageRun& r : s.runs) {
      if (r.language == 0) {
        n.Normalize(r.text, after_english, &out);
        benchmark::DoNotOptimize(out.data());
      }
      after_english = r.language == 1;
    }
  }
  state.SetBytesProcessed(state.iterations() * MixedText().size());
}
BENCHMARK(BM_NormalizeRuns)->Unit(benchmark::kMillisecond);

void BM_ConvertRuns(benchmark::State& state) {
  const Stages& s = Prepared();
  ChineseG2p& g2p = *Pack().g2p;
  G2pOutput out;
  for (auto _ : state) {
    for (const std::string& run : s.normalized) {
      g2p.Convert(run, &out);
      benchmark::DoNotOptimize(out.phonemes.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * MixedText().size());
}
BENCHMARK(BM_ConvertRuns)->Unit(benchmark::kMillisecond);

void BM_WholeFrontEnd(benchmark::State& state) {
  const std::string& text = MixedText();
  const ChineseG2p& g2p = *Pack().g2p;
  for (auto _ : state)
    benchmark::DoNotOptimize(RunFrontEnd(text, g2p));
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_WholeFrontEnd)->Unit(benchmark::kMillisecond);

// Baseline: ICU's word boundaries over the same UTF-8 bytes (conversion to
// UTF-16 included) and one hash lookup of each word's UTF-8 text.
void BM_IcuWordBreakBaseline(benchmark::State& state) {
  const std::string& text = MixedText();
  std::unordered_map<std::string, uint32_t> lexicon;
  for (const auto& w : Pack().data.words)
    lexicon.emplace(w.text, w.frequency);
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
    it->setText(u);
    uint64_t found = 0;
    int32_t start = it->first();
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE;
         start = end, end = it->next()) {
      word.clear();
      u.tempSubStringBetween(start, end).toUTF8String(word);
      auto hit = lexicon.find(word);
      found += hit != lexicon.end() ? hit->second : 0;
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_IcuWordBreakBaseline)->Unit(benchmark::kMillisecond);

// Arguments: the kind of input (0 digits, 1 Chinese without punctuation,
// 2 "1,2,3,..."), its size in bytes, and whether the caller keeps its
// buffers from a previous document of the same size (1) or starts afresh
// (0). Afresh, a megabyte's result (about 100 bytes per syllable) lies in
// blocks the allocator maps anew for every document, which 100 KB's do not.
void BM_LargeInput(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const size_t size = static_cast<size_t>(state.range(1));
  const bool keep = state.range(2) != 0;
  std::string text;
  const FullPack& pack = Pack();
  Lcg lcg{99};
  for (int i = 1; text.size() < size; ++i) {
    if (kind == 0)
      text += static_cast<char>('0' + i % 10);
    else if (kind == 1)
      text += pack.words[lcg.Next() % pack.words.size()];
    else
      text += std::to_string(i % 10) + ",";
  }
  FrontEndBuffers kept;
  if (keep)
    RunFrontEnd(text, *pack.g2p, nullptr, &kept);
  StageTimes times;
  long faults = 0;
  for (auto _ : state) {
    const long before = MinorFaults();
    benchmark::DoNotOptimize(
        RunFrontEnd(text, *pack.g2p, &times, keep ? &kept : nullptr));
    faults += MinorFaults() - before;
  }
  state.SetBytesProcessed(state.iterations() * text.size());
  // Per run, in milliseconds, to compare stage by stage between sizes.
  const double runs = static_cast<double>(state.iterations());
  state.counters["document_ms"] = 1e3 * times.document / runs;
  state.counters["runs_ms"] = 1e3 * times.runs / runs;
  state.counters["normalize_ms"] = 1e3 * times.normalize / runs;
  state.counters["convert_ms"] = 1e3 * times.convert / runs;
  state.counters["page_faults"] = static_cast<double>(faults) / runs;
}
BENCHMARK(BM_LargeInput)
    ->ArgsProduct({{0, 1, 2}, {100 * 1024, 1024 * 1024}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace offline
}  // namespace voxcore
