#include "sdk/zub/ptt/websockets/test/fake_websocket_server.h"

#include <string>

#include "gtest/gtest.h"

namespace nuvela {
namespace test {
namespace {

TEST(FakeWebSocketServerTest, EncodeFrameUsesTheShortestLengthForm) {
  struct Case {
    size_t payload;
    int64_t declared;
    size_t header;
    unsigned char second_byte;
  } cases[] = {
      {0, -1, 2, 0},        {125, -1, 2, 125},     {126, -1, 4, 126},
      {65535, -1, 4, 126},  {65536, -1, 10, 127},  {3, 70000, 10, 127},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    std::string frame = FakeWebSocketServer::EncodeFrame(
        FakeWebSocketServer::kBinary, std::string(c.payload, 'p'), true,
        c.declared);
    ASSERT_EQ(c.header + c.payload, frame.size());
    EXPECT_EQ(0x82, static_cast<unsigned char>(frame[0]));
    EXPECT_EQ(c.second_byte, static_cast<unsigned char>(frame[1]));
    uint64_t length = 0;
    if (c.header == 2) {
      length = static_cast<unsigned char>(frame[1]);
    } else {
      for (size_t i = 2; i < c.header; ++i)
        length = (length << 8) | static_cast<unsigned char>(frame[i]);
    }
    EXPECT_EQ(c.declared >= 0 ? static_cast<uint64_t>(c.declared) : c.payload,
              length);
  }
  // A continuation without the final bit.
  EXPECT_EQ(0x00, static_cast<unsigned char>(FakeWebSocketServer::EncodeFrame(
                      FakeWebSocketServer::kContinuation, "x", false)[0]));
}

TEST(FakeWebSocketServerTest, HeaderLookupIgnoresCase) {
  FakeWebSocketServer::Request request;
  request.headers = {{"X-Id", "1"}, {"x-id", "2"}, {"Host", "h"}};
  EXPECT_EQ("1", request.Header("x-ID"));
  EXPECT_EQ(2, request.HeaderCount("X-ID"));
  EXPECT_EQ("", request.Header("Origin"));
  EXPECT_EQ(0, request.HeaderCount("Origin"));
}

TEST(FakeWebSocketServerTest, StartFailsWithoutACertificate) {
  FakeWebSocketServer server{TestServerCertificate()};
  EXPECT_FALSE(server.Start());
}

}  // namespace
}  // namespace test
}  // namespace nuvela
