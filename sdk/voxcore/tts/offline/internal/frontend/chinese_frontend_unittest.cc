// The Chinese front end end to end on megabyte inputs on a thread with the
// phone's 512 KiB stack: document rules, language runs and run rules over
// the whole input (the stages whose regular expressions see all of it), and
// conversion of the start of every Chinese run (the converter's stack use
// does not grow with its input; its cost over the whole megabyte is
// measured in chinese_frontend_benchmark).

#include <pthread.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/logging.h"
#include "gtest/gtest.h"
#include "sdk/voxcore/tts/offline/internal/frontend/chinese_g2p.h"
#include "sdk/voxcore/tts/offline/internal/frontend/chinese_text_normalizer.h"
#include "sdk/voxcore/tts/offline/internal/frontend/language_run_builder.h"
#include "sdk/voxcore/tts/offline/internal/frontend/test/chinese_frontend_lexicon.h"

namespace voxcore {
namespace offline {
namespace {

constexpr size_t kConvertedBytes = 48 * 1024;

struct Job {
  const std::string* text;
  ChineseG2p* g2p;
  // Filled by the thread.
  int status = -1;
  size_t runs = 0;
  size_t phonemes = 0;
  bool joined_matches = false;
  bool aligned = true;
};

void* RunPipeline(void* arg) {
  Job* job = static_cast<Job*>(arg);
  ChineseTextNormalizer normalizer;
  std::string document;
  job->status = normalizer.NormalizeDocument(*job->text, &document);
  if (job->status != 0)
    return nullptr;
  std::vector<LanguageRun> runs;
  job->status = BuildLanguageRuns(document, &runs);
  if (job->status != 0)
    return nullptr;
  job->runs = runs.size();
  std::string joined;
  bool after_english = false;
  for (const LanguageRun& run : runs) {
    joined += run.text;
    if (run.language == 0) {
      std::string normalized;
      job->status = normalizer.Normalize(run.text, after_english, &normalized);
      if (job->status != 0)
        return nullptr;
      // At most 16 Ki characters, cut at a character boundary.
      size_t cut = std::min(normalized.size(), kConvertedBytes);
      while (cut < normalized.size() &&
             (static_cast<unsigned char>(normalized[cut]) & 0xC0) == 0x80) {
        ++cut;
      }
      G2pOutput out;
      job->status = job->g2p->Convert(normalized.substr(0, cut), &out);
      if (job->status != 0)
        return nullptr;
      job->phonemes += out.phonemes.size();
      job->aligned = job->aligned && out.tones.size() == out.phonemes.size() &&
                     out.word_ends.size() == out.phonemes.size();
    }
    after_english = run.language == 1;
  }
  job->joined_matches = joined == ToHalfWidth(document);
  return nullptr;
}

std::string Repeat(const std::string& unit, size_t bytes) {
  std::string out;
  while (out.size() < bytes)
    out += unit;
  return out;
}

class ChineseFrontendTest : public testing::Test {
 protected:
  void SetUp() override {
    // Warnings for unknown characters would flood the log; the run checks
    // the results instead.
    base::SetMinLogLevel(base::LOG_ERROR);
    ASSERT_EQ(0, test::LoadLexiconPack(test::FrontendLexicon(), &pack_));
    ASSERT_EQ(0, g2p_.Initialize(pack_));
  }

  void RunOnSmallStack(const std::string& text) {
    Job job;
    job.text = &text;
    job.g2p = &g2p_;
    pthread_attr_t attr;
    ASSERT_EQ(0, pthread_attr_init(&attr));
    ASSERT_EQ(0, pthread_attr_setstacksize(&attr, 512 * 1024));
    pthread_t thread;
    ASSERT_EQ(0, pthread_create(&thread, &attr, &RunPipeline, &job));
    ASSERT_EQ(0, pthread_join(thread, nullptr));
    pthread_attr_destroy(&attr);
    EXPECT_EQ(0, job.status);
    EXPECT_TRUE(job.joined_matches);
    EXPECT_TRUE(job.aligned);
    // Each input is Chinese (digits and commas go with no English around).
    EXPECT_EQ(1u, job.runs);
    // At least one syllable (two phonemes) per converted character.
    EXPECT_GE(job.phonemes, kConvertedBytes / 3 * 2);
  }

  CommonResourcePack pack_;
  ChineseG2p g2p_;
};

TEST_F(ChineseFrontendTest, MegabyteOfDigits) {
  RunOnSmallStack(Repeat("0123456789", 1 << 20));
}

TEST_F(ChineseFrontendTest, MegabyteOfChineseWithoutPunctuation) {
  RunOnSmallStack(Repeat("中国人民银行行长不怕一天看一看子丑寅春夏秋", 1 << 20));
}

TEST_F(ChineseFrontendTest, MegabyteOfCounting) {
  std::string counting;
  for (int i = 1; counting.size() < (1 << 20); ++i)
    counting += std::to_string(i % 10) + ",";
  RunOnSmallStack(counting);
}

}  // namespace
}  // namespace offline
}  // namespace voxcore
