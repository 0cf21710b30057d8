// How the music decoder fetches an http(s) file: the server counts the
// requests and the body bytes it sends while the decoder opens the file
// (probing it) and decodes it to the end. Each byte is to be sent once.
#import <Foundation/Foundation.h>

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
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


struct Outcome {
  size_t frames = 0;
  int ends = 0;
  int errors = 0;
};

// Opens |url| as the player does, seeks to |seek_ms| when positive, and
// decodes until the end or an error.
Outcome DecodeToEnd(const std::string& url, int64_t seek_ms = 0) {
  Outcome outcome;
  int32_t code = 0;
  auto decoder = CreateMusicResourceDecoder(url, &code, 10000000);
  if (!decoder) {
    // Refused at opening: the player's error.
    outcome.errors = 1;
    return outcome;
  }
  Drain drain;
  decoder->SetOutputFormat(48000, 2);
  decoder->SetCallback(&drain);
  if (seek_ms > 0) {
    EXPECT_TRUE(decoder->Seek(seek_ms));
  }
  for (int i = 0; i < 10000000 && !drain.ends && !drain.errors; ++i)
    decoder->Decode();
  decoder->SetCallback(nullptr);
  decoder.reset();
  outcome.frames = drain.samples / 2;
  outcome.ends = drain.ends;
  outcome.errors = drain.errors;
  return outcome;
}

// The bytes of a 48 kHz stereo WAV of |ms| (a ramp, so that each sample
// tells its place), as the SDK's writer makes it.
std::string WavBytes(const std::string& dir, int32_t ms) {
  const std::string path = dir + "/w.wav";
  EXPECT_TRUE(test::WriteMusic(path, test::kWav, 48000, 2,
                               test::Ramp(48000, 2, ms)));
  const std::vector<uint8_t> read = test::ReadBytes(path);
  return std::string(read.begin(), read.end());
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

// A streamed WAV says that its length is unknown with a data size of
// 0xFFFFFFFF; without a Content-Length either, it is read to the end of
// the stream, however much its header claims.
TEST(MusicFetchTest, AWavOfUnknownLengthPlaysToTheEndOfItsStream) {
  base::ScopedTempDir dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  std::string bytes = WavBytes(dir.GetPath().value(), 2000);
  const size_t data = bytes.find("data");
  ASSERT_NE(data, std::string::npos);
  bytes.replace(data + 4, 4, "\xff\xff\xff\xff", 4);
  bytes.replace(4, 4, "\xff\xff\xff\xff", 4);
  for (const char* path : {"/music", "/music.wav"}) {
    SCOPED_TRACE(path);
    NSAutoreleasePool* pool = [NSAutoreleasePool new];
    std::atomic<size_t> sent{0};
    test::TestHttpServer server;
    server.SetHandler([&](const test::RecordedRequest&) {
      test::TestReply reply;
      reply.body = bytes;
      reply.chunked = true;  // no Content-Length
      reply.chunk_size = kChunk;
      reply.before_chunk = CountSent{&sent, reply.body.size()};
      return reply;
    });
    ASSERT_TRUE(server.Start());
    const Outcome outcome = DecodeToEnd(server.Url(path));
    EXPECT_EQ(1, outcome.ends);
    EXPECT_EQ(0, outcome.errors);
    EXPECT_NEAR(outcome.frames, 48000 * 2.0, 48000 * 0.06);
    EXPECT_LE(sent.load(), 2 * bytes.size());
    server.Stop();
    [pool release];
  }
}

// Bytes that are no audio end the play with an error after a bounded read,
// however long the stream goes on.
TEST(MusicFetchTest, EndlessNoiseEndsInAnErrorAfterABoundedRead) {
  constexpr size_t kStreamBytes = 48 << 20;
  constexpr size_t kReadBound = 16 << 20;
  std::string noise(kStreamBytes, '\0');
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    for (size_t i = 0; i + 4 <= noise.size(); i += 4) {
      const uint32_t word = random();
      memcpy(&noise[i], &word, 4);
    }
    NSAutoreleasePool* pool = [NSAutoreleasePool new];
    std::atomic<size_t> sent{0};
    test::TestHttpServer server;
    server.SetHandler([&](const test::RecordedRequest&) {
      test::TestReply reply;
      reply.body = noise;
      reply.chunked = true;
      reply.chunk_size = 65536;
      reply.before_chunk = [&](size_t offset) {
        sent += std::min<size_t>(65536, noise.size() - offset);
      };
      return reply;
    });
    ASSERT_TRUE(server.Start());
    const Outcome outcome = DecodeToEnd(server.Url("/noise"));
    EXPECT_EQ(0, outcome.ends);
    EXPECT_EQ(1, outcome.errors);
    std::string ranges;
    for (const auto& request : server.Requests())
      ranges += request.Header("Range") + " ";
    EXPECT_LE(sent.load(), kReadBound) << ranges;
    server.Stop();
    [pool release];
  }
}

// Past the bytes the loader holds, a server that ignores ranges is read on
// in one stream: each byte is sent about once, with or without a seek.
TEST(MusicFetchTest, ALongSuffixlessFileIsReadOnceWhenRangesAreIgnored) {
  base::ScopedTempDir dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  // 20.6 MiB: past the 16 MiB the loader keeps from the start.
  const int32_t ms = 112500;
  const std::string bytes = WavBytes(dir.GetPath().value(), ms);
  const struct {
    const char* name;
    int64_t seek_ms;
  } cases[] = {{"from the start", 0}, {"after a seek", 100000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NSAutoreleasePool* pool = [NSAutoreleasePool new];
    std::atomic<size_t> sent{0};
    test::TestHttpServer server;
    server.SetHandler([&](const test::RecordedRequest&) {
      test::TestReply reply;
      reply.body = bytes;
      reply.chunk_size = 65536;
      reply.before_chunk = [&](size_t offset) {
        sent += std::min<size_t>(65536, bytes.size() - offset);
      };
      return reply;
    });
    ASSERT_TRUE(server.Start());
    const Outcome outcome = DecodeToEnd(server.Url("/music"), c.seek_ms);
    EXPECT_EQ(1, outcome.ends);
    EXPECT_NEAR(outcome.frames, 48 * (ms - c.seek_ms), 48000 * 0.06);
    EXPECT_LE(server.RequestCount(), 2u);
    EXPECT_LE(sent.load(), bytes.size() + (1 << 20));
    server.Stop();
    [pool release];
  }
}

// A server that honours ranges: a seek far into a long file costs a few
// requests for the bytes after it, not one per block read.
TEST(MusicFetchTest, ASeekInALongSuffixlessFileTakesOneRange) {
  base::ScopedTempDir dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  const int32_t ms = 112500;
  const std::string bytes = WavBytes(dir.GetPath().value(), ms);
  NSAutoreleasePool* pool = [NSAutoreleasePool new];
  std::atomic<size_t> sent{0};
  test::TestHttpServer server;
  server.SetHandler([&](const test::RecordedRequest& request) {
    test::TestReply reply = test::ByteRangeReply(request, bytes);
    reply.chunk_size = kChunk;
    reply.before_chunk = CountSent{&sent, reply.body.size()};
    return reply;
  });
  ASSERT_TRUE(server.Start());
  const int64_t seek_ms = 100000;
  const Outcome outcome = DecodeToEnd(server.Url("/music"), seek_ms);
  EXPECT_EQ(1, outcome.ends);
  EXPECT_NEAR(outcome.frames, 48 * (ms - seek_ms), 48000 * 0.06);
  std::string ranges;
  for (const auto& request : server.Requests())
    ranges += request.Header("Range") + " ";
  EXPECT_LE(server.RequestCount(), 4u) << ranges;
  // The bytes from the seek on, and the head the probe read with what the
  // loopback's socket buffers (several MiB) took of its transfer before it
  // stopped: well short of the whole file.
  EXPECT_LE(sent.load(), (bytes.size() * (ms - seek_ms)) / ms + (8 << 20))
      << ranges;
  server.Stop();
  [pool release];
}

// Every reply cut after 32 KiB: the suffix-less loader resumes each where
// it stopped, so the file plays whole and each byte is sent once.
TEST(MusicFetchTest, ASuffixlessFileCutEvery32KiBResumesWhereItStopped) {
  base::ScopedTempDir dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  const int32_t ms = 3000;
  const std::string bytes = WavBytes(dir.GetPath().value(), ms);
  NSAutoreleasePool* pool = [NSAutoreleasePool new];
  std::atomic<size_t> sent{0};
  test::TestHttpServer server;
  server.SetHandler([&](const test::RecordedRequest& request) {
    test::TestReply reply = test::ByteRangeReply(request, bytes);
    reply.chunk_size = kChunk;
    reply.reset_after_bytes = 32768;
    reply.before_chunk = CountSent{&sent, reply.body.size()};
    return reply;
  });
  ASSERT_TRUE(server.Start());
  const Outcome outcome = DecodeToEnd(server.Url("/music"));
  EXPECT_EQ(1, outcome.ends);
  EXPECT_EQ(0, outcome.errors);
  EXPECT_NEAR(outcome.frames, 48 * ms, 48000 * 0.06);
  EXPECT_LE(server.RequestCount(), bytes.size() / 32768 + 2);
  EXPECT_LE(sent.load(), bytes.size() + kSlack);
  server.Stop();
  [pool release];
}

// A server that breaks off at the same byte every time: the loader resumes
// there a bounded number of times where ranges are honoured, then the play
// ends in an error. Where they are not, resuming would read everything
// before again: the error comes at once.
TEST(MusicFetchTest, AResourceCutAtTheSamePlaceEveryTimeEndsInAnError) {
  base::ScopedTempDir dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  const std::string bytes = WavBytes(dir.GetPath().value(), 3000);
  const size_t cut = bytes.size() / 2;
  for (bool ranges : {true, false}) {
    SCOPED_TRACE(ranges ? "ranges honoured" : "ranges ignored");
    NSAutoreleasePool* pool = [NSAutoreleasePool new];
    std::atomic<size_t> sent{0};
    test::TestHttpServer server;
    server.SetHandler([&](const test::RecordedRequest& request) {
      test::TestReply reply;
      size_t first = 0;
      if (ranges) {
        reply = test::ByteRangeReply(request, bytes);
        if (reply.status == 206)
          first = bytes.size() - reply.body.size();
      } else {
        reply.body = bytes;
      }
      reply.chunk_size = kChunk;
      reply.reset_after_bytes = cut > first ? cut - first : 0;
      reply.before_chunk = CountSent{&sent, reply.body.size()};
      return reply;
    });
    ASSERT_TRUE(server.Start());
    const Outcome outcome = DecodeToEnd(server.Url("/music"));
    EXPECT_EQ(0, outcome.ends);
    EXPECT_EQ(1, outcome.errors);
    // The first transfer, and three resumptions where ranges are honoured.
    EXPECT_LE(server.RequestCount(), ranges ? 4u : 1u);
    EXPECT_LE(sent.load(), cut + 4 * kSlack);
    server.Stop();
    [pool release];
  }
}

}  // namespace
}  // namespace nuvela
