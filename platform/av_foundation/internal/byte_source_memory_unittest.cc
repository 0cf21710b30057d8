// Hostile servers against the http byte source and FetchRange: each sends
// a 256 MiB body where a few KiB were asked for; and an honest server of a
// 3 GiB WAV. The program runs alone so that its peak resident size
// (getrusage) is this table's: it must stay under 128 MB, and every case
// must end in the bytes asked for or a clear failure. The server writes
// its body from one small buffer, so the memory measured is the client's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "nuvela_base/core/test/private_home.h"
#include "platform/av_foundation/internal/byte_source.h"
#include "platform/av_foundation/internal/media_decode_session.h"

namespace nuvela {
namespace av_standin {
namespace {

test::PrivateHome g_private_home;

constexpr uint64_t kHostileBody = 256ull << 20;
constexpr long kPeakLimitKb = 128 * 1024;

// The sanitizers' shadow memory and quarantine of freed blocks make the
// resident size no measure of the code's own: there the table runs for its
// failures only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentSizeMeaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kResidentSizeMeaningful = false;
#else
constexpr bool kResidentSizeMeaningful = true;
#endif
#else
constexpr bool kResidentSizeMeaningful = true;
#endif

// How the hostile server answers every request.
enum class Hostile {
  // 200, the whole 256 MiB (a 16-bit WAV of silence), "Range" ignored.
  kWholeBody,
  // 206 announcing bytes 0-65535, then 256 MiB until the connection closes.
  kLongPartial,
  // Not hostile: 206 and the bytes of each range asked for, of a 3 GiB
  // 48 kHz stereo 16-bit WAV computed byte by byte (HugeByte).
  kHugeRanged,
};

// 3 GiB of samples after the 44-byte header; 16777.216 s.
constexpr uint64_t kHugeData = 3ull << 30;
constexpr uint64_t kHugeSize = 44 + kHugeData;
constexpr int kHugeRate = 48000;

// The |w|th 16-bit sample of the huge WAV's data: no two seconds alike.
int16_t HugeSample(uint64_t w) {
  return static_cast<int16_t>((static_cast<uint32_t>(w) * 2654435761u) >> 16);
}

uint8_t HugeByte(uint64_t offset) {
  if (offset < 44) {
    const uint32_t data = static_cast<uint32_t>(kHugeData);
    const uint8_t head[44] = {
        'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
        16, 0, 0, 0, 1, 0, 2, 0, 0x80, 0xbb, 0, 0, 0x00, 0xee, 0x02, 0,
        4, 0, 16, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0};
    if (offset >= 4 && offset < 8)
      return static_cast<uint8_t>((data + 36) >> (8 * (offset - 4)));
    if (offset >= 40)
      return static_cast<uint8_t>(data >> (8 * (offset - 40)));
    return head[offset];
  }
  const uint64_t d = offset - 44;
  const uint16_t v = static_cast<uint16_t>(HugeSample(d / 2));
  return static_cast<uint8_t>(d & 1 ? v >> 8 : v);
}

// Answers each connection with a 256 MiB body written from one 64 KiB
// buffer, until the body ends or the client goes.
class HostileServer {
 public:
  explicit HostileServer(Hostile kind) : kind_(kind) {}
  ~HostileServer() {
    stopping_ = true;
    if (listener_ >= 0)
      shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable())
      thread_.join();
    if (listener_ >= 0)
      close(listener_);
  }

  bool Start() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener_ < 0 ||
        bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 8) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return false;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
    return true;
  }
  std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/hostile.wav";
  }
  int connections() const { return connections_.load(); }

 private:
  void Serve() {
    while (!stopping_) {
      pollfd wait = {listener_, POLLIN, 0};
      if (poll(&wait, 1, 100) <= 0)
        continue;
      const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0)
        continue;
      ++connections_;
      Answer(connection);
      close(connection);
    }
  }

  void Answer(int connection) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = recv(connection, buffer, sizeof(buffer), 0);
      if (n <= 0)
        return;
      request.append(buffer, static_cast<size_t>(n));
    }
    if (kind_ == Hostile::kHugeRanged) {
      AnswerRange(connection, request);
      return;
    }
    std::string head;
    if (kind_ == Hostile::kWholeBody) {
      head = "HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\nContent-Length: " +
             std::to_string(kHostileBody) + "\r\n\r\n";
    } else {
      head = "HTTP/1.1 206 Partial Content\r\nContent-Type: audio/wav\r\n"
             "Content-Range: bytes 0-65535/" + std::to_string(kHostileBody) +
             "\r\nConnection: close\r\n\r\n";
    }
    std::vector<uint8_t> block(65536, 0);
    // A WAV header of 8 kHz mono 16-bit over the whole body.
    const uint32_t data = static_cast<uint32_t>(kHostileBody - 44);
    const uint8_t wav[44] = {
        'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
        16, 0, 0, 0, 1, 0, 1, 0, 0x40, 0x1f, 0, 0, 0x80, 0x3e, 0, 0,
        2, 0, 16, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0};
    memcpy(block.data(), wav, sizeof(wav));
    for (int i = 0; i < 4; ++i) {
      block[4 + i] = static_cast<uint8_t>((data + 36) >> (8 * i));
      block[40 + i] = static_cast<uint8_t>(data >> (8 * i));
    }
    if (!SendAll(connection, head.data(), head.size()))
      return;
    for (uint64_t sent = 0; sent < kHostileBody && !stopping_;
         sent += block.size()) {
      if (!SendAll(connection, block.data(), block.size()))
        return;
      if (sent == 0)
        memset(block.data(), 0, 44);
    }
  }

  void AnswerRange(int connection, const std::string& request) {
    unsigned long long first = 0;
    unsigned long long last = kHugeSize - 1;
    const size_t at = request.find("Range: bytes=");
    if (at != std::string::npos)
      sscanf(request.c_str() + at, "Range: bytes=%llu-%llu", &first, &last);
    last = std::min<unsigned long long>(last, kHugeSize - 1);
    const std::string head =
        "HTTP/1.1 206 Partial Content\r\nContent-Type: audio/wav\r\n"
        "Content-Range: bytes " + std::to_string(first) + "-" +
        std::to_string(last) + "/" + std::to_string(kHugeSize) +
        "\r\nContent-Length: " + std::to_string(last + 1 - first) +
        "\r\nConnection: close\r\n\r\n";
    if (!SendAll(connection, head.data(), head.size()))
      return;
    std::vector<uint8_t> block(65536);
    for (uint64_t offset = first; offset <= last && !stopping_;) {
      const size_t n = static_cast<size_t>(
          std::min<uint64_t>(block.size(), last + 1 - offset));
      for (size_t i = 0; i < n; ++i)
        block[i] = HugeByte(offset + i);
      if (!SendAll(connection, block.data(), n))
        return;
      offset += n;
    }
  }

  bool SendAll(int connection, const void* bytes, size_t size) {
    const char* at = static_cast<const char*>(bytes);
    while (size > 0) {
      const ssize_t n = send(connection, at, size, MSG_NOSIGNAL);
      if (n <= 0)
        return false;
      at += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  const Hostile kind_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

long PeakResidentKb() {
  rusage usage = {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

class HostileServerMemoryTest : public testing::Test {
 protected:
  void TearDown() override {
    const long peak = PeakResidentKb();
    printf("peak resident size %ld KiB\n", peak);
    if (kResidentSizeMeaningful)
      EXPECT_LT(peak, kPeakLimitKb);
  }
};

// Decoding through the byte source: the probe, a second of audio, a seek
// 200 MiB in and another second. The body is read on as a stream, never
// held.
TEST_F(HostileServerMemoryTest, DecoderOverAHostileServerStaysSmall) {
  for (Hostile kind : {Hostile::kWholeBody, Hostile::kLongPartial}) {
    SCOPED_TRACE(kind == Hostile::kWholeBody ? "200, range ignored"
                                             : "206 longer than announced");
    HostileServer server(kind);
    ASSERT_TRUE(server.Start());
    MediaDecodeSession session;
    ASSERT_TRUE(session.Open(HttpByteSource(server.Url()), "", false));
    ASSERT_EQ(1u, session.audio_streams().size());
    ASSERT_TRUE(session.Start(session.audio_streams()[0], 0, -1));
    size_t bytes = 0;
    PcmChunk chunk;
    while (bytes < 16000 && session.Next(&chunk) == MediaDecodeSession::kChunk)
      bytes += chunk.bytes.size();
    EXPECT_GE(bytes, 16000u);
    // 200 MiB of 8 kHz 16-bit mono lie 13107 s in.
    const int64_t far_us = 13107ll * 1000000;
    if (kind == Hostile::kWholeBody) {
      ASSERT_TRUE(session.Start(session.audio_streams()[0], far_us, -1));
      bytes = 0;
      while (bytes < 16000 &&
             session.Next(&chunk) == MediaDecodeSession::kChunk)
        bytes += chunk.bytes.size();
      EXPECT_GE(bytes, 16000u);
    } else {
      // The announced total is all there is past the first 64 KiB: a seek
      // there fails or ends, it does not read the flood.
      if (session.Start(session.audio_streams()[0], far_us, -1)) {
        MediaDecodeSession::Result result;
        while ((result = session.Next(&chunk)) == MediaDecodeSession::kChunk) {
        }
        EXPECT_NE(MediaDecodeSession::kChunk, result);
      }
    }
  }
}

// A resource over any limit on a body: a 3 GiB WAV from a server that
// honours ranges plays its first seconds and, after a seek near its end,
// its last ones, every sample the server's.
TEST_F(HostileServerMemoryTest, A3GiBWavStreamsItsStartAndItsEnd) {
  HostileServer server(Hostile::kHugeRanged);
  ASSERT_TRUE(server.Start());
  MediaDecodeSession session;
  ASSERT_TRUE(session.Open(HttpByteSource(server.Url()), "", false));
  ASSERT_EQ(1u, session.audio_streams().size());
  int64_t value = 0;
  int32_t timescale = 0;
  session.Duration(&value, &timescale);
  ASSERT_GT(timescale, 0);
  EXPECT_NEAR(16777.216, static_cast<double>(value) / timescale, 0.01);
  for (int64_t start_s : {int64_t{0}, int64_t{16770}}) {
    SCOPED_TRACE(start_s);
    ASSERT_TRUE(session.Start(session.audio_streams()[0], start_s * 1000000, -1));
    int64_t frames = 0;
    PcmChunk chunk;
    while (frames < 2 * kHugeRate &&
           session.Next(&chunk) == MediaDecodeSession::kChunk) {
      ASSERT_EQ(kHugeRate, chunk.sample_rate);
      ASSERT_EQ(2, chunk.channels);
      const int64_t first = (chunk.pts_us * kHugeRate + 500000) / 1000000;
      if (frames == 0)
        EXPECT_NEAR(start_s * kHugeRate, first, kHugeRate / 100);
      const auto* samples = reinterpret_cast<const int16_t*>(chunk.bytes.data());
      const size_t count = chunk.bytes.size() / 2;
      for (size_t i = 0; i < count; ++i) {
        ASSERT_EQ(HugeSample(static_cast<uint64_t>(first) * 2 + i), samples[i])
            << "sample " << i << " of the chunk at " << chunk.pts_us << " us";
      }
      frames += static_cast<int64_t>(count / 2);
    }
    EXPECT_GE(frames, 2 * kHugeRate);
  }
}

// A held reply: FetchRange cuts it off at its limit with a clear error.
TEST_F(HostileServerMemoryTest, FetchRangeRefusesABodyOverItsLimit) {
  HostileServer server(Hostile::kWholeBody);
  ASSERT_TRUE(server.Start());
  const struct {
    int64_t limit;
    const char* message;
  } cases[] = {{65536, "reply body over 65536 bytes"},
               {0, "reply body over 16777216 bytes"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    RangeReply reply = FetchRange(server.Url(), "bytes=0-65535", nullptr, c.limit);
    EXPECT_TRUE(reply.transport_error);
    EXPECT_EQ(1999, reply.status);
    EXPECT_EQ(c.message, reply.message);
    EXPECT_TRUE(reply.body.empty());
  }
}

}  // namespace
}  // namespace av_standin
}  // namespace nuvela
