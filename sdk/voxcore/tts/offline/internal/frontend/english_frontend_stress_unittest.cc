// The English converter and the front end driver on megabyte inputs on a
// thread with the phone's 512 KiB stack: a web address without spaces (the
// address rule matches all of it) and a run of digits (read until the
// number range check stops it). Neither may overflow the stack; their cost
// is measured in frontend_benchmark.

#include <pthread.h>

#include <memory>
#include <string>
#include <vector>

#include "base/logging.h"
#include "gtest/gtest.h"
#include "sdk/voxcore/tts/offline/internal/frontend/english_g2p.h"
#include "sdk/voxcore/tts/offline/internal/frontend/test/english_oov_tensors.h"
#include "sdk/voxcore/tts/offline/internal/frontend/test/english_resource_builder.h"
#include "sdk/voxcore/tts/offline/internal/frontend/test/frontend_voice.h"
#include "sdk/voxcore/tts/offline/internal/resources/common_resource_pack.h"

namespace voxcore {
namespace offline {
namespace {

struct Job {
  EnglishG2p* g2p;
  const std::string* text;
  int status = 1;
  size_t phonemes = 0;
};

void* Convert(void* arg) {
  Job* job = static_cast<Job*>(arg);
  G2pOutput out;
  job->status = job->g2p->Convert(*job->text, &out);
  job->phonemes = out.phonemes.size();
  return nullptr;
}

// Runs |job| on a thread with a 512 KiB stack and waits for it.
void RunOnSmallStack(Job* job) {
  pthread_attr_t attr;
  ASSERT_EQ(0, pthread_attr_init(&attr));
  ASSERT_EQ(0, pthread_attr_setstacksize(&attr, 512 * 1024));
  pthread_t thread;
  ASSERT_EQ(0, pthread_create(&thread, &attr, Convert, job));
  ASSERT_EQ(0, pthread_join(thread, nullptr));
  pthread_attr_destroy(&attr);
}

TEST(EnglishFrontendStressTest, MegabyteRunsOnASmallStack) {
  CommonResourcePack pack;
  test::EnglishResourceData data = test::SmallEnglishResources();
  data.tensors = test::ToWriterTensors(test::ZWordOovResources());
  ASSERT_EQ(0, test::LoadEnglishPack(data, &pack));
  EnglishG2p g2p;
  ASSERT_EQ(0, g2p.Initialize(pack, test::MakeSymbolTable(test::VoiceSymbols())));

  // "cat " then one address of a megabyte: only the cat is spoken.
  std::string web = "cat www.";
  while (web.size() < 1024 * 1024)
    web += "example";
  Job address{&g2p, &web};
  RunOnSmallStack(&address);
  EXPECT_EQ(0, address.status);
  EXPECT_EQ(3u, address.phonemes);

  // A megabyte of digits is beyond the number range and fails cleanly.
  const std::string digits(1024 * 1024, '7');
  Job numbers{&g2p, &digits};
  RunOnSmallStack(&numbers);
  EXPECT_EQ(-1, numbers.status);
  EXPECT_EQ(0u, numbers.phonemes);
}

}  // namespace
}  // namespace offline
}  // namespace voxcore
