#include "platform/av_foundation/internal/byte_source.h"

#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <cmath>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "nuvela_base/core/test/private_home.h"
#include "nuvela_base/http/test/test_http_server.h"
#include "platform/av_foundation/internal/media_decode_session.h"

namespace nuvela {
namespace av_standin {
namespace {

// The HTTP client reads its settings: none from the real home.
test::PrivateHome g_private_home;

std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  std::mt19937 random(7);
  for (uint8_t& b : bytes)
    b = static_cast<uint8_t>(random());
  return bytes;
}

void PutLe(std::vector<uint8_t>* out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i)
    out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A 16-bit PCM WAV file, written here byte by byte from the format's
// layout, and the samples it holds.
std::vector<uint8_t> Wav(int rate, int channels, const std::vector<int16_t>& pcm) {
  std::vector<uint8_t> out = {'R', 'I', 'F', 'F'};
  const uint32_t data = static_cast<uint32_t>(pcm.size() * 2);
  PutLe(&out, 36 + data, 4);
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  PutLe(&out, 16, 4);
  PutLe(&out, 1, 2);
  PutLe(&out, channels, 2);
  PutLe(&out, rate, 4);
  PutLe(&out, rate * channels * 2, 4);
  PutLe(&out, channels * 2, 2);
  PutLe(&out, 16, 2);
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  PutLe(&out, data, 4);
  for (int16_t s : pcm)
    PutLe(&out, static_cast<uint16_t>(s), 2);
  return out;
}

std::vector<int16_t> Tone(int rate, int channels, int frames) {
  std::vector<int16_t> pcm;
  for (int i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c)
      pcm.push_back(static_cast<int16_t>(
          9000 * std::sin(2 * M_PI * (440 + 220 * c) * i / rate)));
  }
  return pcm;
}

// Serves |bytes|: with "Range" support unless |ignore_ranges|, counting the
// requests and the body bytes it sends; |chunk_delay_ms| paces each 1 KiB.
class CountingServer {
 public:
  CountingServer(std::vector<uint8_t> bytes,
                 bool ignore_ranges,
                 int chunk_delay_ms = 0)
      : bytes_(std::move(bytes)),
        ignore_ranges_(ignore_ranges),
        chunk_delay_ms_(chunk_delay_ms) {
    server_.SetHandler([this](const test::RecordedRequest& request) {
      return Reply(request);
    });
  }
  ~CountingServer() { server_.Stop(); }

  bool Start() { return server_.Start(); }
  std::string Url() const { return server_.Url("/music.wav"); }
  int requests() const { return static_cast<int>(server_.Requests().size()); }
  std::vector<std::string> Ranges() const {
    std::vector<std::string> ranges;
    for (const auto& r : server_.Requests())
      ranges.push_back(r.Header("Range"));
    return ranges;
  }
  size_t served() const { return served_.load(); }

 private:
  test::TestReply Reply(const test::RecordedRequest& request) {
    test::TestReply reply;
    reply.headers.push_back({"Content-Type", "audio/wav"});
    const long long size = static_cast<long long>(bytes_.size());
    long long first = 0;
    long long last = size - 1;
    const std::string range = request.Header("Range");
    if (!ignore_ranges_ &&
        sscanf(range.c_str(), "bytes=%lld-%lld", &first, &last) >= 1) {
      if (first >= size) {
        reply.status = 416;
        return reply;
      }
      last = std::min(last, size - 1);
      reply.status = 206;
      reply.headers.push_back({"Content-Range",
                               "bytes " + std::to_string(first) + "-" +
                                   std::to_string(last) + "/" +
                                   std::to_string(size)});
    }
    reply.body.assign(bytes_.begin() + first, bytes_.begin() + last + 1);
    // Counted as each chunk goes: a transfer the client ends early counts
    // what it was sent.
    reply.chunk_size = 1024;
    reply.chunk_delay_ms = chunk_delay_ms_;
    const size_t body = reply.body.size();
    reply.before_chunk = [this, body](size_t offset) {
      served_ += std::min<size_t>(1024, body - offset);
    };
    return reply;
  }

  const std::vector<uint8_t> bytes_;
  const bool ignore_ranges_;
  const int chunk_delay_ms_;
  std::atomic<size_t> served_{0};
  test::TestHttpServer server_;
};

// Reads at |offset| until |length| bytes or the end.
std::vector<uint8_t> ReadAt(ByteSource* source, int64_t offset, int64_t length) {
  std::vector<uint8_t> out(static_cast<size_t>(length));
  int64_t done = 0;
  while (done < length) {
    const int64_t n = source->Read(offset + done, out.data() + done, length - done);
    if (n <= 0)
      break;
    done += n;
  }
  out.resize(static_cast<size_t>(done));
  return out;
}

// Every read returns the server's bytes at its offset, in any order, for a
// server with ranges and one that ignores them.
TEST(HttpByteSourceTest, ReadsReturnTheBytesAtTheirOffsets) {
  const std::vector<uint8_t> bytes = Pattern(3 * 1024 * 1024 + 1234);
  const int64_t size = static_cast<int64_t>(bytes.size());
  for (bool ignore_ranges : {false, true}) {
    SCOPED_TRACE(ignore_ranges ? "server ignores ranges" : "ranged server");
    CountingServer server(bytes, ignore_ranges);
    ASSERT_TRUE(server.Start());
    std::unique_ptr<ByteSource> source = HttpByteSource(server.Url());
    EXPECT_EQ(size, source->Size());
    const struct {
      int64_t offset;
      int64_t length;
    } reads[] = {{0, 16},           {65530, 20},        {size - 10, 100},
                 {1 << 20, 70000},  {100, 5},           {size - 65536, 65536},
                 {2 << 20, 300000}, {size, 10},         {size + 5, 10},
                 {0, size}};
    for (const auto& r : reads) {
      SCOPED_TRACE(testing::Message() << "offset " << r.offset << " length "
                                      << r.length);
      const std::vector<uint8_t> got = ReadAt(source.get(), r.offset, r.length);
      const int64_t expected =
          std::max<int64_t>(0, std::min(r.length, size - r.offset));
      ASSERT_EQ(expected, static_cast<int64_t>(got.size()));
      EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin() + std::min(r.offset, size)));
    }
  }
}

// The probe and the reader are two sources over one resource: together
// they fetch the file once, in one request, however libavformat seeks.
TEST(HttpByteSourceTest, ProbeThenReaderFetchEachByteOnce) {
  constexpr int kRate = 8000;
  const std::vector<int16_t> pcm = Tone(kRate, 1, 40000);  // 80 KB, 5 s
  const std::vector<uint8_t> wav = Wav(kRate, 1, pcm);
  for (bool ignore_ranges : {false, true}) {
    SCOPED_TRACE(ignore_ranges ? "server ignores ranges" : "ranged server");
    CountingServer server(wav, ignore_ranges);
    ASSERT_TRUE(server.Start());
    std::shared_ptr<HttpResource> resource = NewHttpResource(server.Url());
    {
      MediaDecodeSession probe;
      ASSERT_TRUE(probe.Open(HttpByteSource(resource), "", false));
      int64_t value = 0;
      int32_t timescale = 0;
      probe.Duration(&value, &timescale);
      ASSERT_GT(timescale, 0);
      EXPECT_NEAR(5.0, static_cast<double>(value) / timescale, 0.01);
    }
    MediaDecodeSession reader;
    ASSERT_TRUE(reader.Open(HttpByteSource(resource), "", false));
    ASSERT_EQ(1u, reader.audio_streams().size());
    ASSERT_TRUE(reader.Start(reader.audio_streams()[0], 0, -1));
    std::vector<int16_t> decoded;
    PcmChunk chunk;
    MediaDecodeSession::Result result;
    while ((result = reader.Next(&chunk)) == MediaDecodeSession::kChunk) {
      const auto* samples = reinterpret_cast<const int16_t*>(chunk.bytes.data());
      decoded.insert(decoded.end(), samples, samples + chunk.bytes.size() / 2);
    }
    EXPECT_EQ(MediaDecodeSession::kEnd, result) << reader.error();
    EXPECT_EQ(pcm, decoded);
    EXPECT_EQ(1, server.requests());
    EXPECT_EQ(wav.size(), server.served());
    if (!ignore_ranges) {
      ASSERT_FALSE(server.Ranges().empty());
      EXPECT_EQ("bytes=0-", server.Ranges()[0]);
    }
  }
}

// A read far beyond the transfer asks for a new range instead of reading
// on; a read back into what is cached asks for nothing.
TEST(HttpByteSourceTest, FarSeeksAskForANewRangeAndCachedBytesForNone) {
  const std::vector<uint8_t> bytes = Pattern(8 << 20);
  CountingServer server(bytes, false);
  ASSERT_TRUE(server.Start());
  std::unique_ptr<ByteSource> source = HttpByteSource(server.Url());
  ASSERT_EQ(4096u, ReadAt(source.get(), 0, 4096).size());
  const int64_t far = 6 << 20;
  const std::vector<uint8_t> tail = ReadAt(source.get(), far + 3, 1000);
  ASSERT_EQ(1000u, tail.size());
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), bytes.begin() + far + 3));
  const std::vector<uint8_t> head = ReadAt(source.get(), 10, 4000);
  ASSERT_EQ(4000u, head.size());
  EXPECT_TRUE(std::equal(head.begin(), head.end(), bytes.begin() + 10));
  const std::vector<std::string> ranges = server.Ranges();
  ASSERT_EQ(2u, ranges.size()) << testing::PrintToString(ranges);
  EXPECT_EQ("bytes=0-", ranges[0]);
  EXPECT_EQ("bytes=" + std::to_string(far) + "-", ranges[1]);
}

// A slow server: a read at the end (an M4A's index) does not wait for the
// transfer to get there; it asks for the tail, and the next read goes on
// from where the first transfer stopped up to the tail. No byte is asked
// for twice.
TEST(HttpByteSourceTest, OnASlowServerATailReadTakesARangeOfItsOwn) {
  const std::vector<uint8_t> bytes = Pattern(100000);
  // 64 KB/s.
  CountingServer server(bytes, false, /*chunk_delay_ms=*/16);
  ASSERT_TRUE(server.Start());
  std::unique_ptr<ByteSource> source = HttpByteSource(server.Url());
  // Long enough at this pace for the transfer's rate to be known.
  ASSERT_EQ(8192u, ReadAt(source.get(), 0, 8192).size());
  const std::vector<uint8_t> tail = ReadAt(source.get(), 99900, 100);
  ASSERT_EQ(100u, tail.size());
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), bytes.begin() + 99900));
  const std::vector<uint8_t> all = ReadAt(source.get(), 0, 100000);
  EXPECT_EQ(bytes, all);
  const std::vector<std::string> ranges = server.Ranges();
  ASSERT_EQ(3u, ranges.size()) << testing::PrintToString(ranges);
  EXPECT_EQ("bytes=0-", ranges[0]);
  EXPECT_EQ("bytes=65536-", ranges[1]);
  long long first = 0;
  long long last = 0;
  ASSERT_EQ(2, sscanf(ranges[2].c_str(), "bytes=%lld-%lld", &first, &last))
      << ranges[2];
  EXPECT_GE(first, 8192);
  EXPECT_EQ(65535, last);
  // The first transfer may have had a few chunks under way when it ended.
  EXPECT_LE(server.served(), bytes.size() + 4096);
}

// Replies no music server should send end in a failed read (-1), never in
// a hang or bytes from elsewhere.
TEST(HttpByteSourceTest, BadRepliesFailTheRead) {
  test::TestHttpServer server;
  server.SetHandler([](const test::RecordedRequest& request) {
    test::TestReply reply;
    if (request.path == "/elsewhere") {
      reply.status = 206;
      reply.headers.push_back({"Content-Range", "bytes 500-515/999999"});
      reply.body = "not what I asked";
    } else if (request.path == "/reset") {
      reply.close_abruptly = true;
    } else if (request.path == "/cut") {
      reply.body = std::string(300000, 'c');
      reply.chunk_size = 4096;
      reply.reset_after_bytes = 100000;
    } else {
      reply.status = 404;
      reply.body = "missing";
    }
    return reply;
  });
  ASSERT_TRUE(server.Start());
  for (const char* path : {"/elsewhere", "/reset", "/missing", "/cut"}) {
    SCOPED_TRACE(path);
    std::unique_ptr<ByteSource> source = HttpByteSource(server.Url(path));
    std::vector<uint8_t> buffer(200000);
    int64_t done = 0;
    int64_t n = 0;
    while ((n = source->Read(done, buffer.data() + done,
                             static_cast<int64_t>(buffer.size()) - done)) > 0)
      done += n;
    EXPECT_EQ(-1, n);
    EXPECT_LE(done, 100000);
  }
  server.Stop();
}

// Decodes every chunk of |session|'s first stream from its start; the
// result that ended it.
MediaDecodeSession::Result DecodeAll(MediaDecodeSession* session,
                                     std::vector<int16_t>* decoded) {
  if (!session->Start(session->audio_streams()[0], 0, -1))
    return MediaDecodeSession::kError;
  PcmChunk chunk;
  MediaDecodeSession::Result result;
  while ((result = session->Next(&chunk)) == MediaDecodeSession::kChunk) {
    const auto* samples = reinterpret_cast<const int16_t*>(chunk.bytes.data());
    decoded->insert(decoded->end(), samples, samples + chunk.bytes.size() / 2);
  }
  return result;
}

// A server that cuts every reply off: the source resumes each time from
// the first byte missing, so the decoder gets every sample once, in order,
// and the server sends each byte once. When the server stops answering,
// the read fails after three resumptions that brought (next to) nothing,
// the audio decoded before it still a gapless prefix of the file's.
TEST(HttpByteSourceTest, ACutTransferResumesFromItsFirstMissingByte) {
  constexpr int kRate = 8000;
  const std::vector<int16_t> pcm = Tone(kRate, 1, 40000);
  const std::vector<uint8_t> wav = Wav(kRate, 1, pcm);
  const std::string file(wav.begin(), wav.end());
  constexpr size_t kCut = 20 * 1024;
  for (bool dies : {false, true}) {
    SCOPED_TRACE(dies ? "server stops after its first cut" : "every reply cut");
    std::atomic<size_t> served{0};
    std::atomic<int> replies{0};
    test::TestHttpServer server;
    server.SetHandler([&](const test::RecordedRequest& request) {
      if (dies && replies++ > 0) {
        test::TestReply gone;
        gone.close_abruptly = true;
        return gone;
      }
      test::TestReply reply = test::ByteRangeReply(request, file);
      reply.chunk_size = 1024;
      reply.reset_after_bytes = kCut;
      const size_t body = std::min(reply.body.size(), kCut);
      reply.before_chunk = [&served, body](size_t offset) {
        served += std::min<size_t>(1024, body - offset);
      };
      return reply;
    });
    ASSERT_TRUE(server.Start());
    MediaDecodeSession session;
    ASSERT_TRUE(session.Open(HttpByteSource(server.Url("/live")), "", false));
    std::vector<int16_t> decoded;
    const MediaDecodeSession::Result result = DecodeAll(&session, &decoded);
    std::vector<std::string> ranges;
    for (const auto& r : server.Requests())
      ranges.push_back(r.Header("Range"));
    server.Stop();
    if (!dies) {
      EXPECT_EQ(MediaDecodeSession::kEnd, result) << session.error();
      EXPECT_EQ(pcm, decoded);
      EXPECT_EQ(wav.size(), served.load());
      std::vector<std::string> expected;
      for (size_t at = 0; at < wav.size(); at += kCut)
        expected.push_back("bytes=" + std::to_string(at) + "-");
      EXPECT_EQ(expected, ranges);
    } else {
      EXPECT_EQ(MediaDecodeSession::kError, result);
      EXPECT_EQ(kCut, served.load());
      ASSERT_FALSE(decoded.empty());
      ASSERT_LE(decoded.size(), (kCut - 44) / 2);
      EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), pcm.begin()));
      const std::vector<std::string> expected = {
          "bytes=0-", "bytes=20480-", "bytes=20480-", "bytes=20480-"};
      EXPECT_EQ(expected, ranges);
    }
  }
}

// A live WAV: no length, ranges ignored, a header claiming 0xFFFFFFFF data
// bytes. Its audio decodes as it arrives, while the server still holds the
// stream open (not once the 4 GiB have come), its duration unknown; a
// reset then ends the decoding in an error, what came decoded in order,
// once.
TEST(HttpByteSourceTest, ALiveWavDecodesAsItArrives) {
  constexpr int kRate = 8000;
  // 320 KB: more than the demuxer reads before its first packet (64 KiB
  // looking for S/PDIF data in the PCM, then 50 packets for timestamps).
  const std::vector<int16_t> pcm = Tone(kRate, 1, 20 * kRate);
  std::vector<uint8_t> wav = Wav(kRate, 1, pcm);
  for (int i : {4, 5, 6, 7, 40, 41, 42, 43})
    wav[i] = 0xff;
  test::TestHttpServer server;
  server.SetHandler([&](const test::RecordedRequest&) {
    test::TestReply reply;
    reply.headers.push_back({"Content-Type", "audio/wav"});
    // Two writes, so that the demuxer cannot have its input at once.
    const size_t half = wav.size() / 2;
    reply.stream = {{std::string(wav.begin(), wav.begin() + half), 0},
                    {std::string(wav.begin() + half, wav.end()), 20}};
    reply.stream_end = test::TestReply::StreamEnd::kHoldOpen;
    return reply;
  });
  ASSERT_TRUE(server.Start());
  std::mutex mutex;
  std::vector<int16_t> decoded;
  int64_t duration_value = 0;
  int32_t duration_timescale = 0;
  std::promise<void> all_came;
  std::future<void> all_came_future = all_came.get_future();
  auto decoding = std::async(std::launch::async, [&] {
    MediaDecodeSession session;
    if (!session.Open(HttpByteSource(server.Url("/live")), "", false) ||
        !session.Start(session.audio_streams()[0], 0, -1))
      return MediaDecodeSession::kError;
    session.Duration(&duration_value, &duration_timescale);
    bool told = false;
    PcmChunk chunk;
    MediaDecodeSession::Result result;
    while ((result = session.Next(&chunk)) == MediaDecodeSession::kChunk) {
      std::lock_guard<std::mutex> hold(mutex);
      const auto* samples = reinterpret_cast<const int16_t*>(chunk.bytes.data());
      decoded.insert(decoded.end(), samples, samples + chunk.bytes.size() / 2);
      // The demuxer waits for a whole packet, so the last few KB of what
      // came may wait for more.
      if (!told && decoded.size() >= pcm.size() / 2) {
        told = true;
        all_came.set_value();
      }
    }
    return result;
  });
  // Generous for a busy machine, and short of the HTTP client's 10 s idle
  // time-out, which would end the held stream and let through a demuxer
  // that waits for the stream's end.
  const bool came = all_came_future.wait_for(std::chrono::seconds(8)) ==
                    std::future_status::ready;
  EXPECT_TRUE(came) << "the audio sent did not decode while the stream was open";
  server.Stop();
  EXPECT_EQ(MediaDecodeSession::kError, decoding.get());
  // Its duration is unknown: the header's 0xFFFFFFFF bytes say nothing.
  EXPECT_EQ(0, duration_timescale) << duration_value;
  // What came before the reset (the second write may be under way then),
  // in order, once.
  std::lock_guard<std::mutex> hold(mutex);
  ASSERT_LE(decoded.size(), pcm.size());
  EXPECT_GE(decoded.size(), pcm.size() / 2);
  EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), pcm.begin()));
}

// A source over bytes in memory that, like a live stream, cannot seek.
class StreamOnly : public ByteSource {
 public:
  explicit StreamOnly(std::vector<uint8_t> bytes)
      : bytes_(MemoryByteSource(std::move(bytes))) {}
  int64_t Read(int64_t offset, uint8_t* destination, int64_t length) override {
    return bytes_->Read(offset, destination, length);
  }
  int64_t Size() override { return -1; }
  bool Seekable() override { return false; }

 private:
  std::unique_ptr<ByteSource> bytes_;
};

// A WAV that cannot seek is a stream: its duration is unknown whatever
// its header claims (a live WAV claims 0xFFFFFFFF bytes), and it decodes
// to its last byte; malformed chunk sizes give no duration either, never
// a crash.
TEST(MediaDecodeSessionTest, AStreamedWavHasNoDurationWhateverItsHeaderClaims) {
  constexpr int kRate = 8000;
  const std::vector<int16_t> pcm = Tone(kRate, 1, kRate);
  const std::vector<uint8_t> wav = Wav(kRate, 1, pcm);
  auto patched = [&](size_t at, std::vector<uint8_t> bytes) {
    std::vector<uint8_t> out = wav;
    std::copy(bytes.begin(), bytes.end(), out.begin() + at);
    return out;
  };
  auto with_chunk_before_data = [&](uint32_t size) {
    std::vector<uint8_t> out(wav.begin(), wav.begin() + 36);
    out.insert(out.end(), {'L', 'I', 'S', 'T'});
    PutLe(&out, size, 4);
    out.insert(out.end(), wav.begin() + 36, wav.end());
    return out;
  };
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    bool decodes;  // to the samples written
  } cases[] = {
      {"as written", wav, true},
      {"0xFFFFFFFF data bytes", patched(40, {0xff, 0xff, 0xff, 0xff}), true},
      {"0xFFFFFFFF bytes in both sizes", patched(4, {0xff, 0xff, 0xff, 0xff}),
       true},
      {"a chunk before the data claiming 4 GiB",
       with_chunk_before_data(0xFFFFFFFF), false},
      {"an odd chunk before the data", with_chunk_before_data(3), false},
      {"no RIFF form", patched(8, {'A', 'V', 'I', ' '}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MediaDecodeSession session;
    const bool opened =
        session.Open(std::make_unique<StreamOnly>(c.bytes), "", false);
    int64_t value = 0;
    int32_t timescale = 0;
    session.Duration(&value, &timescale);
    EXPECT_EQ(0, timescale) << value;
    if (!c.decodes)
      continue;
    ASSERT_TRUE(opened);
    std::vector<int16_t> decoded;
    EXPECT_EQ(MediaDecodeSession::kEnd, DecodeAll(&session, &decoded))
        << session.error();
    EXPECT_EQ(pcm, decoded);
  }
}

}  // namespace
}  // namespace av_standin
}  // namespace nuvela
