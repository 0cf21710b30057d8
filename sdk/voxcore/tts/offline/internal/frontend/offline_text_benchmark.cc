// Speed of the text front end's first stages and of loading the resource
// pack, each against a baseline measured in the same run:
// - SplitSentences (mode 1) and BuildSynthesisGroups on 100 KB of mixed
//   Chinese and English, against ICU's sentence BreakIterator (bytes/s);
// - 1 MB without whitespace ("a.b." repeated) against 100 KB of it: the
//   time ratio shows whether the cost stays linear (about 10);
// - CommonTextNormalizer::Normalize against DecodeUtf8 alone;
// - CommonResourcePack::Load + ChineseG2pResources::Load of a 32 MiB pack
//   against OpenSSL's AES-256-GCM of the same bytes, with the peak resident
//   size of a process that only loads it.

#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/files/scoped_temp_dir.h"
#include "base/logging.h"
#include "benchmark/benchmark.h"
#include "sdk/voxcore/tts/offline/internal/frontend/chinese_resource_pack.h"
#include "sdk/voxcore/tts/offline/internal/frontend/common_text_normalizer.h"
#include "sdk/voxcore/tts/offline/internal/frontend/test/chinese_resource_builder.h"
#include "sdk/voxcore/tts/offline/internal/frontend/text_segmenter.h"
#include "sdk/voxcore/tts/offline/internal/frontend/utf8.h"
#include "sdk/voxcore/tts/offline/internal/resources/common_resource_pack.h"
#include "sdk/voxcore/tts/offline/internal/resources/test/resource_pack_builder.h"
#include "unicode/brkiter.h"
#include "unicode/unistr.h"

namespace voxcore {
namespace offline {
namespace {

// Built on the first call and shared by the benchmarks that use it, so they measure the same
// bytes. Whole parts are appended until the size reaches 102400 bytes, so the text ends slightly
// above that and never inside a UTF-8 sequence.
const std::string& MixedText() {
  static const std::string* const text = [] {
    static const char* const kParts[] = {
        "今天天气很好，我们去公园散步吧。",
        "Dr. Smith said the meeting starts at 10:30, not 11:00! ",
        "价格是1,000元；请访问www.example.com了解更多信息……",
        "He paid $3.50 for e.g. coffee. Then he left.\n",
        "“你确定吗？”她问道。",
        "The quick brown fox jumps over the lazy dog; it was fast. "};
    auto* t = new std::string();
    for (size_t i = 0; t->size() < 100 * 1024; ++i)
      *t += kParts[i % 6];
    return t;
  }();
  return *text;
}

// Grows by four bytes at a time; both sizes registered below are multiples of four, so they are
// met exactly.
std::string NoWhitespace(size_t bytes) {
  std::string t;
  while (t.size() < bytes)
    t += "a.b.";
  return t;
}

// Raises the minimum level for the whole process, and nothing here lowers it again: benchmarks
// that run later in the same process inherit it.
void Quiet() {
  base::SetMinLogLevel(base::LOG_FATAL);
}

void BM_SplitSentences(benchmark::State& state) {
  Quiet();
  // Fetched before the loop so that building the text on first use is not timed.
  const std::string& text = MixedText();
  std::vector<std::string> out;
  for (auto _ : state) {
    SplitSentences(text, 1, TextSegmenterLimits(), &out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_SplitSentences);

void BM_BuildSynthesisGroups(benchmark::State& state) {
  Quiet();
  const std::string& text = MixedText();
  // Braces matter here: with parentheses the line would declare a function taking a function, not
  // a segmenter. Construction stays outside the timed loop.
  TextSegmenter segmenter{TextSegmenterLimits()};
  std::vector<std::vector<std::string>> out;
  for (auto _ : state) {
    segmenter.BuildSynthesisGroups(text, &out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_BuildSynthesisGroups);

// Baseline: ICU's sentence boundaries over the same UTF-8 bytes (conversion
// to UTF-16 included, as a caller holding UTF-8 would pay it).
void BM_IcuSentenceBreak(benchmark::State& state) {
  const std::string& text = MixedText();
  UErrorCode status = U_ZERO_ERROR;
  // Created once, outside the loop, so the cost of setting up ICU's rules is not part of the
  // figure.
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createSentenceInstance(icu::Locale::getChinese(),
                                                 status));
  if (U_FAILURE(status)) {
    state.SkipWithError("no ICU sentence iterator");
    return;
  }
  for (auto _ : state) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    // The iterator refers to |u| rather than owning a copy, so |u| must live until the counting
    // below is done; the next iteration sets a new text before using the iterator again.
    it->setText(u);
    int count = 0;
    // Counts boundaries, not sentences: first() yields position 0, so a text of three sentences
    // gives 4.
    for (int32_t p = it->first(); p != icu::BreakIterator::DONE; p = it->next())
      ++count;
    benchmark::DoNotOptimize(count);
  }
  // Counts the UTF-8 bytes, not the UTF-16 units ICU walks, so the rate compares directly with
  // BM_SplitSentences.
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_IcuSentenceBreak);

void BM_SplitSentencesNoWhitespace(benchmark::State& state) {
  Quiet();
  const std::string text = NoWhitespace(state.range(0));
  std::vector<std::string> out;
  for (auto _ : state) {
    SplitSentences(text, 1, TextSegmenterLimits(), &out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}
// The sizes differ by a factor of 10.24. Linear cost therefore shows as about equal bytes/s in
// both rows, while quadratic cost would take about 105 times as long for the larger one.
BENCHMARK(BM_SplitSentencesNoWhitespace)
    ->Arg(100 * 1024)
    ->Arg(1024 * 1024)
    ->Unit(benchmark::kMillisecond);

void BM_DecodeUtf8(benchmark::State& state) {
  const std::string& text = MixedText();
  std::vector<DecodedCodePoint> cps;
  for (auto _ : state) {
    DecodeUtf8(text, &cps);
    benchmark::DoNotOptimize(cps.data());
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_DecodeUtf8);

// Uses the same text as BM_DecodeUtf8, so the two rates can be set against each other. The
// normalizer is built once, outside the timing.
void BM_Normalize(benchmark::State& state) {
  const std::string& text = MixedText();
  CommonTextNormalizer normalizer;
  std::string out;
  for (auto _ : state) {
    normalizer.Normalize(text, &out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_Normalize);

// BigPack enciphers with this key and both load and baseline decipher with it, so each call must
// return the same value. Only the key bytes are filled in; the nonce keeps what ResourceKey gives
// it.
ResourceKey BenchKey() {
  ResourceKey key;
  for (size_t i = 0; i < key.key.size(); ++i)
    key.key[i] = static_cast<uint8_t>(i + 11);
  return key;
}

// A 32 MiB enciphered pack, most of it Chinese phrases and words.
struct PackFile {
  // Deletes its directory when destroyed, so it has to live as long as |path| is in use.
  base::ScopedTempDir dir;
  std::string path;
  std::string file_bytes;
  // The plain pack enciphered without wrapper or archive: the baseline's
  // input, as many bytes as Load ends up with.
  std::string sealed_plain;
};

// Built once on first use and kept for the rest of the process. Callers fetch it before their
// timed loop, since generating, sorting and enciphering the data is slow. A set-up failure aborts,
// as there is no benchmark state here to report it to.
const PackFile& BigPack() {
  static PackFile* const pack = [] {
    constexpr size_t kTarget = 32 << 20;
    test::ChineseResourceData d = test::SmallChineseResources();
    d.characters.clear();
    d.phrases.clear();
    d.words.clear();
    // Wraps after 20000 code points, U+4E00 to U+9C1F; each takes three bytes in UTF-8, so a
    // three-character phrase has nine.
    auto cp_at = [](size_t i) { return 0x4E00 + static_cast<uint32_t>(i % 20000); };
    for (size_t i = 0; i < 20000; ++i)
      d.characters.push_back({cp_at(i), {"zhong1", "zhong4"}});
    // The texts repeat with a period of 140000: there i % 20000 and i * 13 come round again and i
    // / 7 has grown by exactly 20000. So i = 0 and i = 140000 build the same phrase, and 140000
    // distinct ones remain after the removal below.
    for (size_t i = 0; i < 800000; ++i) {
      std::string text = EncodeUtf8(cp_at(i)) + EncodeUtf8(cp_at(i / 7 + 3)) +
                         EncodeUtf8(cp_at(i * 13 + 5));
      d.phrases.push_back({text, {"yin2", "hang2", "zhang3"}});
    }
    for (size_t i = 0; i < 300000; ++i) {
      d.words.push_back({EncodeUtf8(cp_at(i)) + EncodeUtf8(cp_at(i / 3 + 1)),
                         static_cast<uint32_t>(i % 1000 + 1), "n"});
    }
    test::SortLists(&d);
    // std::unique drops only neighbouring equals, so this relies on the order SortLists leaves.
    // Which duplicate stays does not matter, as the phrases share one reading.
    d.phrases.erase(std::unique(d.phrases.begin(), d.phrases.end(),
                                [](const auto& a, const auto& b) {
                                  return a.first == b.first;
                                }),
                    d.phrases.end());
    // Words repeat every 60000 entries, and i % 1000 + 1 repeats with them, so the duplicates
    // dropped here are equal in number as well as in text.
    d.words.erase(std::unique(d.words.begin(), d.words.end(),
                              [](const auto& a, const auto& b) {
                                return a.text == b.text;
                              }),
                  d.words.end());
    test::ResourcePackBuilder builder;
    test::AddChineseSections(d, &builder);
    // The size is known only after building, so the pack is built once to measure it and again
    // below with the filler. A pack already at the target gets no filler.
    size_t size = builder.BuildPlain().size();
    if (size < kTarget)
      builder.SetSection(kEnglishCmuDictSection, std::string(kTarget - size + 20, 'e'));
    auto* p = new PackFile();
    if (!p->dir.CreateUniqueTempDir())
      abort();
    p->path = p->dir.GetPath().value() + "/common_resources.bin";
    const std::string plain = builder.BuildPlain();
    p->file_bytes = test::BuildResourceFile(plain, BenchKey());
    p->sealed_plain = test::EncipherResource(plain, BenchKey());
    if (!test::WriteBytesToFile(p->path, p->file_bytes))
      abort();
    return p;
  }();
  return *pack;
}

// Both objects are local, so a timed call includes releasing them. A failed pack load skips the
// second step.
bool LoadBoth(const std::string& path) {
  CommonResourcePack pack;
  ChineseG2pResources res;
  return pack.LoadWithKey(path, BenchKey()) == 0 && res.Load(pack) == 0;
}

void BM_LoadPack32MiB(benchmark::State& state) {
  Quiet();
  const PackFile& file = BigPack();
  for (auto _ : state) {
    if (!LoadBoth(file.path)) {
      state.SkipWithError("pack did not load");
      return;
    }
  }
  // The sealed bytes end with the tag, which is not pack content, so it is left out, as in
  // BM_AesGcm32MiB.
  state.SetBytesProcessed(state.iterations() *
                          (file.sealed_plain.size() - kGcmTagSize));
  // The peak resident size a load adds, measured in a child process (the
  // maximum before and after, so the parent's pages do not count).
  int fds[2];
  // Without a pipe the timing above still stands; only the memory counters are absent.
  if (pipe(fds) != 0)
    return;
  pid_t child = fork();
  if (child == 0) {
    struct rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    bool ok = LoadBoth(file.path);
    getrusage(RUSAGE_SELF, &after);
    // ru_maxrss is a high-water mark, in KiB on Linux, so the difference is how far the load
    // raised the peak, not what it still holds.
    long delta_kib = after.ru_maxrss - before.ru_maxrss;
    ssize_t written = write(fds[1], &delta_kib, sizeof(delta_kib));
    // _exit skips exit handlers and the flushing of stdio buffers copied from the parent, which
    // could otherwise print benchmark output twice.
    _exit(ok && written == sizeof(delta_kib) ? 0 : 1);
  }
  // Must come before the read: while the parent holds a write end, a child that dies without
  // writing would leave the read waiting forever. With it closed, the read sees end of file and
  // |got| is false, also when fork failed.
  close(fds[1]);
  long delta_kib = 0;
  int status = 0;
  bool got = read(fds[0], &delta_kib, sizeof(delta_kib)) == sizeof(delta_kib);
  close(fds[0]);
  // Counters are set only if the child existed, exited normally with 0 and delivered a whole
  // value. The test for child > 0 comes first because waitpid(-1) would wait for any child.
  if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
      WEXITSTATUS(status) == 0 && got) {
    // KiB to MiB: 65536 KiB is reported as 64.
    state.counters["peak_rss_added_MiB"] = delta_kib / 1024.0;
    state.counters["pack_MiB"] =
        (file.sealed_plain.size() - kGcmTagSize) / 1048576.0;
    state.counters["file_MiB"] = file.file_bytes.size() / 1048576.0;
  }
}
BENCHMARK(BM_LoadPack32MiB)->Unit(benchmark::kMillisecond);

// Baseline: OpenSSL's AES-256-GCM deciphering of the pack's bytes.
void BM_AesGcm32MiB(benchmark::State& state) {
  const PackFile& file = BigPack();
  const ResourceKey key = BenchKey();
  const std::string& sealed = file.sealed_plain;
  std::string out(sealed.size(), '\0');
  // Length of the ciphertext without the tag, which starts at this offset. The cast is needed
  // because EVP lengths are int; a pack of about 32 MiB fits easily.
  const int n = static_cast<int>(sealed.size() - kGcmTagSize);
  for (auto _ : state) {
    // A fresh context per iteration, so its creation and release are part of the baseline.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.key.data(),
                       key.nonce.data());
    EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(&out[0]), &len,
                      reinterpret_cast<const unsigned char*>(sealed.data()),
                      n);
    // The expected tag has to be set before the final call, which compares it. OpenSSL takes a
    // non-const pointer for all controls, hence the cast; this one only reads the bytes.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kGcmTagSize,
                        const_cast<char*>(sealed.data()) + n);
    // GCM works as a stream, so the update has already written all |n| bytes and this call adds
    // none; its result tells whether the tag matched. The context is freed before |ok| is tested,
    // so the error path does not leak it.
    bool ok = EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(&out[0]) + len,
                                  &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
      state.SkipWithError("tag mismatch");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * n);
}
BENCHMARK(BM_AesGcm32MiB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace offline
}  // namespace voxcore
