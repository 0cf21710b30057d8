/*
 * Tests TcpClientSocket over real loopback connections: falling through refusing addresses,
 * binding, exchanging data and a peer that closes. Listener provides the accepting side, and
 * RefusingEndpoint yields an address that should refuse. Client calls run on an IoTaskEnvironment,
 * and Await turns an immediate or a pending result into one value. The peer side uses plain
 * blocking system calls on the same thread, so data or a connection must already be under way when
 * they are made.
 */
#include "net/socket/tcp_client_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "net/base/net_errors.h"
#include "net/test/io_task_environment.h"
#include "net/test/test_completion.h"

namespace net {
namespace {

// A listening loopback socket on |address| with a port the system chose.
class Listener {
 public:
  // The zeroed sin leaves the port at 0, which lets the system choose one; getsockname then reads
  // it back. The address bytes are already in network order and are used as they are, while the
  // port needs ntohs.
  explicit Listener(const char* address) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, address, &sin.sin_addr);
    EXPECT_EQ(0, bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)));
    EXPECT_EQ(0, listen(fd_, 4));
    socklen_t length = sizeof(sin);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &length);
    endpoint_ =
        IpEndpoint(IpAddress(reinterpret_cast<uint8_t*>(&sin.sin_addr), 4),
                   ntohs(sin.sin_port));
  }
  ~Listener() { close(fd_); }
  int Accept() { return accept(fd_, nullptr, nullptr); }
  const IpEndpoint& endpoint() const { return endpoint_; }

 private:
  int fd_ = -1;
  IpEndpoint endpoint_;
};

// An address on which nothing listens: a port bound once and released.
IpEndpoint RefusingEndpoint(const char* address) {
  // The endpoint is copied into the return value before the destructor closes the listening
  // socket.
  Listener once(address);
  return once.endpoint();
}

using Result = test::TestCompletion;

// Takes the return value of the call along with its completion, so that tests need not care
// whether loopback finished at once.
int32_t Await(test::IoTaskEnvironment* io, int32_t rv, Result* result) {
  return result->GetResult(io, rv);
}

TEST(TcpClientSocketTest, FallsThroughRefusingAddresses) {
  test::IoTaskEnvironment io;
  // Three different loopback addresses keep the endpoints distinct, so the order of the attempts
  // can be checked entry by entry.
  Listener third("127.0.0.3");
  AddressList list(RefusingEndpoint("127.0.0.1"));
  list.push_back(RefusingEndpoint("127.0.0.2"));
  list.push_back(third.endpoint());
  TcpClientSocket socket(list);
  Result connected;
  ASSERT_EQ(OK, Await(&io, socket.Connect(connected.Callback()), &connected));
  EXPECT_TRUE(socket.IsConnected());
  // Only failures are recorded: the third address accepted and has no entry.
  ASSERT_EQ(2u, socket.connection_attempts().size());
  EXPECT_EQ(list[0], socket.connection_attempts()[0].endpoint);
  EXPECT_EQ(ERR_CONNECTION_REFUSED, socket.connection_attempts()[0].result);
  EXPECT_EQ(list[1], socket.connection_attempts()[1].endpoint);
  EXPECT_EQ(ERR_CONNECTION_REFUSED, socket.connection_attempts()[1].result);
  IpEndpoint peer;
  ASSERT_EQ(OK, socket.GetPeerAddress(&peer));
  EXPECT_EQ(third.endpoint(), peer);
  // Connecting again is a no-op, binding now is refused.
  EXPECT_EQ(OK, socket.Connect(CompletionOnceCallback()));
  // The connect has left the address index at 2, and an index of 0 or more is enough to refuse a
  // Bind.
  EXPECT_EQ(ERR_UNEXPECTED,
            socket.Bind(IpEndpoint(IpAddress(127, 0, 0, 1), 0)));
}

// When no address is left, the error of the final attempt is returned, and its socket is closed,
// which is why no peer is available afterwards.
TEST(TcpClientSocketTest, LastFailureIsTheResult) {
  test::IoTaskEnvironment io;
  AddressList list(RefusingEndpoint("127.0.0.1"));
  list.push_back(RefusingEndpoint("127.0.0.2"));
  TcpClientSocket socket(list);
  Result connected;
  EXPECT_EQ(ERR_CONNECTION_REFUSED,
            Await(&io, socket.Connect(connected.Callback()), &connected));
  EXPECT_EQ(2u, socket.connection_attempts().size());
  EXPECT_FALSE(socket.IsConnected());
  IpEndpoint peer;
  EXPECT_EQ(ERR_SOCKET_NOT_CONNECTED, socket.GetPeerAddress(&peer));
}

TEST(TcpClientSocketTest, BoundSocketExchangesBytesAndSurvivesAClosedPeer) {
  test::IoTaskEnvironment io;
  Listener listener("127.0.0.1");
  TcpClientSocket socket{AddressList(listener.endpoint())};
  // Port 0 lets the system choose the local port. The address differs from the listener's, so the
  // later GetLocalAddress check proves that the bound socket made the connection.
  ASSERT_EQ(OK, socket.Bind(IpEndpoint(IpAddress(127, 0, 0, 2), 0)));
  EXPECT_EQ(ERR_UNEXPECTED,
            socket.Bind(IpEndpoint(IpAddress(127, 0, 0, 2), 0)));
  Result connected;
  ASSERT_EQ(OK, Await(&io, socket.Connect(connected.Callback()), &connected));
  IpEndpoint local;
  ASSERT_EQ(OK, socket.GetLocalAddress(&local));
  EXPECT_EQ(IpAddress(127, 0, 0, 2), local.address());
  EXPECT_TRUE(socket.SetKeepAlive(true, 45));

  // The client is already connected, so the connection is waiting in the listen queue and this
  // blocking accept returns.
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  // A read waits for the peer.
  auto in = base::MakeRefCounted<IoBufferWithSize>(16);
  Result reading;
  // Nothing has been sent yet, so the read must stay pending. The buffer takes 16 bytes, but the
  // read completes with the 5 that arrive.
  ASSERT_EQ(ERR_IO_PENDING, socket.Read(in.get(), 16, reading.Callback()));
  ASSERT_EQ(5, write(peer, "hello", 5));
  // The read was started above, so ERR_IO_PENDING is passed on to wait for its callback.
  ASSERT_EQ(5, Await(&io, ERR_IO_PENDING, &reading));
  EXPECT_EQ("hello", std::string(in->data(), 5));
  EXPECT_TRUE(socket.WasEverUsed());

  auto out = base::MakeRefCounted<IoBufferWithSize>(3);
  memcpy(out->data(), "abc", 3);
  Result written;
  ASSERT_EQ(
      3, Await(&io, socket.Write(out.get(), 3, written.Callback()), &written));
  char got[3];
  ASSERT_EQ(3, read(peer, got, 3));
  EXPECT_EQ("abc", std::string(got, 3));

  // The peer goes away: reads see the end, writes fail without a signal.
  close(peer);
  Result end;
  EXPECT_EQ(0, Await(&io, socket.Read(in.get(), 16, end.Callback()), &end));
  int32_t rv = OK;
  // The first write after the close can still succeed, because the system accepts the bytes before
  // the peer's reset arrives. The loop repeats until a write fails, and the limit of 100 makes the
  // test fail instead of running forever.
  for (int i = 0; i < 100 && rv >= 0; ++i) {
    Result again;
    rv = Await(&io, socket.Write(out.get(), 3, again.Callback()), &again);
  }
  EXPECT_EQ(ERR_CONNECTION_RESET, rv) << NetErrorToString(rv);
}

TEST(TcpClientSocketTest, BindToForeignAddressFails) {
  test::IoTaskEnvironment io;
  // The destination is never contacted; it only fills the address list, as the test ends with the
  // failed Bind.
  TcpClientSocket socket{AddressList(IpEndpoint(IpAddress(127, 0, 0, 1), 9))};
  // 192.0.2.1 (documentation range) is on no interface of this machine.
  EXPECT_EQ(ERR_ADDRESS_INVALID,
            socket.Bind(IpEndpoint(IpAddress(192, 0, 2, 1), 0)));
}

}  // namespace
}  // namespace net
