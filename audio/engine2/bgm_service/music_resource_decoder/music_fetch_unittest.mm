// How the music decoder fetches an http(s) file: the server counts the
// requests and the body bytes it sends while the decoder opens the file
// (probing it) and decodes it to the end. Each byte is to be sent once.
#import <Foundation/Foundation.h>

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "audio/engine2/bgm_service/music_resource_decoder/music_resource_decoder_factory.h"
#include "audio/engine2/bgm_service/music_resource_decoder/test/gnustep_warm_up.h"
#include "audio/engine2/bgm_service/music_resource_decoder/test/music_fixture.h"
#include "base/files/scoped_temp_dir.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/test/private_home.h"
#include "nuvela_base/http/test/test_http_server.h"

// As in the decoder's own tests: the Objective-C runtime's class tables and
// GNUstep's first-use caches live until the process ends where the leak
// checker cannot see them, and only the slow unwinder sees NSLogv's frame.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:objc_malloc\nleak:class_copyMethodList\nleak:NSLogv\n"
         "leak:WarmGnustepClassCaches\n";
}
extern "C" const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}
extern "C" const char* __tsan_default_suppressions() {
  return "deadlock:libobjc.so\ndeadlock:libgnustep-base.so\n"
         "race:libgnustep-base.so\n";
}

namespace nuvela {
namespace {

test::PrivateHome g_private_home;

// The server's chunk, and what a transfer ended early may have had under
// way besides what the client read.
constexpr size_t kChunk = 4096;
constexpr size_t kSlack = 4 * kChunk;

// Adds each chunk of a |size|-byte body to |sent| as the server sends it.
// (A functor: gcc's Objective-C++ reads a lambda's capture list of several
// names as a message send.)
struct CountSent {
  void operator()(size_t offset) const {
    *sent += std::min(kChunk, size - offset);
  }
  std::atomic<size_t>* sent;
  size_t size;
};

class GnustepWarmUp : public testing::Environment {
 public:
  void SetUp() override { test::WarmGnustepClassCaches(); }
};
testing::Environment* const g_gnustep_warm_up =
    testing::AddGlobalTestEnvironment(new GnustepWarmUp);

class Drain : public MusicResourceDecodeCallback {
 public:
  void OnDecodedData(std::shared_ptr<AudioFrame> frame) override {
    samples += frame->size() / 2;
  }
  void OnDecodeError(int64_t, const std::string&) override { ++errors; }
  void OnDecodeEnd() override { ++ends; }
  size_t samples = 0;
  int errors = 0;
  int ends = 0;
};

// Opens |url| as the player does and decodes it to its end, which must
// come after 3 s of audio.
void DecodeThreeSeconds(const std::string& url) {
  int32_t code = 0;
  auto decoder = CreateMusicResourceDecoder(url, &code, 10000000);
  ASSERT_NE(decoder, nullptr) << code;
  Drain drain;
  decoder->SetOutputFormat(48000, 2);
  decoder->SetCallback(&drain);
  for (int i = 0; i < 100000 && !drain.ends && !drain.errors; ++i)
    decoder->Decode();
  decoder->SetCallback(nullptr);
  decoder.reset();
  EXPECT_EQ(1, drain.ends);
  EXPECT_NEAR(drain.samples / 2.0, 48000 * 3.0, 48000 * 0.06);
}

TEST(MusicFetchTest, EachByteOfAnHttpFileIsSentOnce) {
  base::ScopedTempDir dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  const struct {
    const char* name;
    test::MusicContainer container;
    int channels;
    int rate;
  } cases[] = {
      {"wav", test::kWav, 1, 8000},
      {"mp3", test::kMp3, 2, 44100},
      {"m4a", test::kM4a, 2, 44100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NSAutoreleasePool* pool = [NSAutoreleasePool new];
    const std::string path = dir.GetPath().value() + "/a." + c.name;
    ASSERT_TRUE(test::WriteMusic(path, c.container, c.rate, c.channels,
                                 test::Tone(c.rate, c.channels, 3000, 440)));
    const std::vector<uint8_t> read = test::ReadBytes(path);
    const std::string bytes(read.begin(), read.end());
    std::atomic<size_t> sent{0};
    test::TestHttpServer server;
    server.SetHandler([&](const test::RecordedRequest& request) {
      test::TestReply reply = test::ByteRangeReply(request, bytes);
      // Counted as the server produces each chunk: a transfer the client
      // ends early counts what it was sent.
      reply.chunk_size = kChunk;
      reply.before_chunk = CountSent{&sent, reply.body.size()};
      return reply;
    });
    ASSERT_TRUE(server.Start());
    DecodeThreeSeconds(server.Url(std::string("/a.") + c.name));
    // One transfer; on a slow answer a probe that looks at the end (an
    // M4A's index, an MP3's tag) may take one for the tail and one to go on
    // where the first stopped. A transfer ended early may have had a few
    // chunks under way.
    std::string ranges;
    for (const auto& request : server.Requests())
      ranges += request.Header("Range") + " ";
    EXPECT_LE(server.Requests().size(), 3u) << ranges;
    EXPECT_GE(sent.load(), bytes.size());
    EXPECT_LE(sent.load(), bytes.size() + kSlack) << ranges;
    server.Stop();
    [pool release];
  }
}

// A URL without a suffix: the loader's one download serves the probe and
// the reader, whether the server honours ranges or sends the whole file.
TEST(MusicFetchTest, ASuffixlessFileIsFetchedOnceWithOrWithoutRanges) {
  base::ScopedTempDir dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  const std::string path = dir.GetPath().value() + "/a.ogg";
  ASSERT_TRUE(test::WriteMusic(path, test::kOggVorbis, 44100, 2,
                               test::Tone(44100, 2, 3000, 440)));
  const std::vector<uint8_t> read = test::ReadBytes(path);
  const std::string bytes(read.begin(), read.end());
  for (bool ranges : {true, false}) {
    SCOPED_TRACE(ranges ? "ranges honoured" : "ranges ignored");
    NSAutoreleasePool* pool = [NSAutoreleasePool new];
    std::atomic<size_t> sent{0};
    test::TestHttpServer server;
    server.SetHandler([&](const test::RecordedRequest& request) {
      test::TestReply reply;
      if (ranges)
        reply = test::ByteRangeReply(request, bytes);
      else
        reply.body = bytes;
      reply.chunk_size = kChunk;
      reply.before_chunk = CountSent{&sent, reply.body.size()};
      return reply;
    });
    ASSERT_TRUE(server.Start());
    DecodeThreeSeconds(server.Url("/music"));
    EXPECT_EQ(1u, server.RequestCount());
    EXPECT_EQ(bytes.size(), sent.load());
    server.Stop();
    [pool release];
  }
}

}  // namespace
}  // namespace nuvela
