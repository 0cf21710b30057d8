#include "net/socket/socks5_client_socket.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "net/base/net_errors.h"
#include "net/test/io_task_environment.h"
#include "net/test/scoped_log_capture.h"
#include "net/test/scripted_stream_socket.h"

namespace net {
namespace {

using test::ScriptedStreamSocket;

// Version 5, then three offered methods: 0, 1 and 2. The explicit length is needed because the
// third byte is zero: built from the bare literal, the string would end after two bytes.
const std::string kGreeting("\x05\x03\x00\x01\x02", 5);

// Takes ints so that zeros and values above 127, such as 0xBB, can be listed without a narrowing
// error; the cast keeps the low eight bits.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values)
    out.push_back(static_cast<char>(v));
  return out;
}

// Splits |text| into pieces of |size| bytes (the last may be shorter).
std::vector<std::string> Split(const std::string& text, size_t size) {
  // "abcde" with size 2 gives "ab", "cd", "e", and an empty text gives no pieces. A size of 0
  // would never advance the loop, so callers must pass at least 1.
  std::vector<std::string> pieces;
  for (size_t i = 0; i < text.size(); i += size)
    pieces.push_back(text.substr(i, size));
  return pieces;
}

struct Outcome {
  // 1 marks "no result yet": Handshake waits until the value changes, so it must differ from OK
  // and from the error codes.
  int32_t result = 1;
  std::string written;
  size_t bytes_read = 0;
  IpEndpoint relay;
};

// Runs one handshake against |reply| (cut into |piece| byte pieces) and
// returns what happened.
Outcome Handshake(const std::string& reply,
                  size_t piece,
                  bool async,
                  const std::string& host = "0.0.0.0",
                  uint16_t port = 4000,
                  const std::string& user = "",
                  const std::string& password = "",
                  const IpEndpoint& peer = IpEndpoint()) {
  // Declared first so that it is destroyed last, after the socket that runs on it.
  test::IoTaskEnvironment io;
  // The async limit of 3 is smaller than the 5-byte greeting, so requests have to be continued
  // after a partial write. The sync limit is far larger than any request here.
  auto transport = std::make_unique<ScriptedStreamSocket>(
      Split(reply, piece), async, /*write_limit=*/async ? 3 : 1 << 20);
  transport->set_peer(peer);
  // Kept because ownership moves into the SOCKS socket below. The pointer is good only while that
  // socket lives, so the counters are copied out before returning.
  ScriptedStreamSocket* raw = transport.get();
  Socks5ClientSocket socks(std::move(transport), host, port);
  EXPECT_TRUE(socks.SetCredentials(user, password));
  Outcome outcome;
  // A pending Connect reports through the callback and an immediate one through its return value.
  // Both end up in outcome.result, so the wait below covers the two cases alike.
  int32_t rv = socks.Connect(base::BindOnce(
      [](int32_t* out, int32_t result) { *out = result; }, &outcome.result));
  if (rv != ERR_IO_PENDING)
    outcome.result = rv;
  EXPECT_TRUE(io.RunUntil([&] { return outcome.result != 1; }));
  outcome.written = raw->written();
  outcome.bytes_read = raw->bytes_read();
  outcome.relay = socks.relay_endpoint();
  return outcome;
}

TEST(Socks5ClientSocketTest, HandshakeTable) {
  // The last two bytes are the port, high byte first: 0x0438 is 1080. In the request below,
  // command 3 with 0x0FA0 asks for an association for port 4000.
  const std::string ipv4_reply = Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x04, 0x38});
  const std::string associate_ipv4 =
      Bytes({5, 3, 0, 1, 0, 0, 0, 0, 0x0F, 0xA0});
  // Address type 3 carries a length byte and a name: 5 header bytes, 20 of name and 2 of port make
  // 27. The table expects an empty relay for it, as a name is no address.
  std::string name_reply = Bytes({5, 0, 0, 3, 20});
  name_reply += std::string(20, 'r') + Bytes({0x01, 0xBB});
  const struct {
    const char* name;
    std::string reply;
    std::string user;
    std::string password;
    int32_t result;
    std::string written;
    size_t bytes_read;
    IpEndpoint relay;
  } kCases[] = {
      {"no authentication", Bytes({5, 0}) + ipv4_reply, "", "", OK,
       kGreeting + associate_ipv4, 12,
       IpEndpoint(IpAddress(127, 0, 0, 1), 1080)},
      {"method 2 without credentials sends empty fields",
       Bytes({5, 2, 1, 0}) + ipv4_reply, "", "", OK,
       kGreeting + Bytes({1, 0, 0}) + associate_ipv4, 14,
       IpEndpoint(IpAddress(127, 0, 0, 1), 1080)},
      {"method 2 with credentials", Bytes({5, 2, 9, 0}) + ipv4_reply, "user",
       "pw", OK,
       kGreeting + Bytes({1, 4}) + "user" + Bytes({2}) + "pw" + associate_ipv4,
       14, IpEndpoint(IpAddress(127, 0, 0, 1), 1080)},
      {"name reply reads 27 bytes", Bytes({5, 0}) + name_reply, "", "", OK,
       kGreeting + associate_ipv4, 2 + 27, IpEndpoint()},
      {"GSSAPI is refused", Bytes({5, 1}) + ipv4_reply, "", "",
       ERR_SOCKS_CONNECTION_FAILED, kGreeting, 2, IpEndpoint()},
      {"wrong greeting version", Bytes({4, 0}) + ipv4_reply, "", "",
       ERR_SOCKS_CONNECTION_FAILED, kGreeting, 2, IpEndpoint()},
      {"authentication refused", Bytes({5, 2, 1, 1}) + ipv4_reply, "", "",
       ERR_SOCKS_CONNECTION_FAILED, kGreeting + Bytes({1, 0, 0}), 4,
       IpEndpoint()},
      {"reply code not 0", Bytes({5, 0, 5, 1, 0, 1, 127}), "", "",
       ERR_SOCKS_CONNECTION_FAILED, kGreeting + associate_ipv4, 7,
       IpEndpoint()},
      {"reserved byte not 0", Bytes({5, 0, 5, 0, 1, 1, 127}), "", "",
       ERR_SOCKS_CONNECTION_FAILED, kGreeting + associate_ipv4, 7,
       IpEndpoint()},
      {"unknown address type", Bytes({5, 0, 5, 0, 0, 2, 127}), "", "",
       ERR_SOCKS_CONNECTION_FAILED, kGreeting + associate_ipv4, 7,
       IpEndpoint()},
      {"control closed in the reply", Bytes({5, 0, 5, 0, 0, 1, 127, 0}), "", "",
       ERR_SOCKS_CONNECTION_FAILED, kGreeting + associate_ipv4, 8,
       IpEndpoint()},
      {"control closed in the greeting", Bytes({5}), "", "",
       ERR_SOCKS_CONNECTION_FAILED, kGreeting, 1, IpEndpoint()},
      {"control closed before the authentication reply", Bytes({5, 2, 1}), "",
       "", ERR_SOCKS_CONNECTION_FAILED, kGreeting + Bytes({1, 0, 0}), 3,
       IpEndpoint()},
  };
  // The byte counts show where the handshake stops. A refused greeting ends after 2 bytes although
  // the script holds more, and a bad reply header after 2 + 5 = 7. Splitting must not change these
  // numbers, nor the result.
  for (const auto& c : kCases) {
    // Whole, split into single bytes and into pairs; synchronous and not.
    for (size_t piece : {c.reply.size(), size_t{1}, size_t{2}}) {
      for (bool async : {false, true}) {
        SCOPED_TRACE(testing::Message() << c.name << ", pieces of " << piece
                                        << (async ? ", async" : ", sync"));
        const Outcome o = Handshake(c.reply, piece, async, "0.0.0.0", 4000,
                                    c.user, c.password);
        EXPECT_EQ(c.result, o.result) << NetErrorToString(o.result);
        EXPECT_EQ(c.written, o.written);
        EXPECT_EQ(c.bytes_read, o.bytes_read);
        EXPECT_EQ(c.relay, o.relay);
      }
    }
  }
}

TEST(Socks5ClientSocketTest, UnspecifiedRelayMeansTheProxy) {
  const IpEndpoint proxy(IpAddress(127, 0, 0, 5), 1080);
  const Outcome v4 =
      Handshake(Bytes({5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0x13, 0x88}), 100, false,
                "0.0.0.0", 4000, "", "", proxy);
  ASSERT_EQ(OK, v4.result);
  EXPECT_EQ(IpEndpoint(IpAddress(127, 0, 0, 5), 5000), v4.relay);

  // Address type 4 takes 16 address bytes, here fifteen zeros and a 1. As ::1 is a specified
  // address, the relay stays as sent and the proxy's address is not used.
  std::string v6_reply = Bytes({5, 0, 5, 0, 0, 4});
  v6_reply += std::string(15, '\0') + Bytes({1, 0x13, 0x89});  // ::1 port 5001
  const Outcome v6 = Handshake(v6_reply, 100, true, "::", 4000, "", "", proxy);
  ASSERT_EQ(OK, v6.result);
  IpAddress loopback6;
  ASSERT_TRUE(loopback6.AssignFromIpLiteral("::1"));
  EXPECT_EQ(IpEndpoint(loopback6, 5001), v6.relay);
  // The associate request names the IPv6 unspecified address.
  EXPECT_EQ(kGreeting + Bytes({5, 3, 0, 4}) + std::string(16, '\0') +
                Bytes({0x0F, 0xA0}),
            v6.written);
}

TEST(Socks5ClientSocketTest, ConnectRequestsForLiteralsAndNames) {
  const std::string reply = Bytes({5, 0, 5, 0, 0, 1, 10, 0, 0, 1, 0, 80});
  const Outcome literal = Handshake(reply, 100, false, "10.1.2.3", 443);
  ASSERT_EQ(OK, literal.result);
  EXPECT_EQ(kGreeting + Bytes({5, 1, 0, 1, 10, 1, 2, 3, 0x01, 0xBB}),
            literal.written);
  // A CONNECT learns no relay.
  EXPECT_TRUE(literal.relay.empty());

  // A host that is no literal goes out unresolved as type 3: the length byte 10 for "relay.test",
  // the name, then 0x01BB for port 443.
  const Outcome name = Handshake(reply, 100, false, "relay.test", 443);
  ASSERT_EQ(OK, name.result);
  EXPECT_EQ(
      kGreeting + Bytes({5, 1, 0, 3, 10}) + "relay.test" + Bytes({0x01, 0xBB}),
      name.written);
}

// A name's length travels in one byte, so 256 cannot be expressed. The failure must come before
// even the greeting is written, which leaves the scripted method reply unread.
TEST(Socks5ClientSocketTest, OverlongHostFailsBeforeSending) {
  const Outcome o = Handshake(Bytes({5, 0}), 100, false, std::string(256, 'h'));
  EXPECT_EQ(ERR_SOCKS_CONNECTION_FAILED, o.result);
  EXPECT_TRUE(o.written.empty());
  EXPECT_EQ(0u, o.bytes_read);
}

TEST(Socks5ClientSocketTest, CredentialLengthLimit) {
  test::ScopedLogCapture log;
  Socks5ClientSocket socks(
      std::make_unique<ScriptedStreamSocket>(std::vector<std::string>(), false),
      "0.0.0.0", 1);
  // 255 is the largest value of the one-byte length field; username and password are checked
  // separately against it.
  EXPECT_TRUE(socks.SetCredentials(std::string(255, 'u'), "p"));
  EXPECT_FALSE(socks.SetCredentials(std::string(256, 'u'), "p"));
  EXPECT_FALSE(socks.SetCredentials("u", std::string(256, 'p')));
  // Only the first refusal has the sizes 256 and 1; the second has them the other way round, hence
  // a count of one.
  EXPECT_EQ(1, log.Count(base::LOG_WARNING,
                         "length of username or password exceeds 255, "
                         "username.size() = 256 password.size() = 1"));
  // The call is refused outright, so the null buffer and the empty callback do no harm here.
  EXPECT_EQ(ERR_READ_IF_READY_NOT_IMPLEMENTED,
            socks.ReadIfReady(nullptr, 0, CompletionOnceCallback()));
}

}  // namespace
}  // namespace net
