// Socks5ClientSocket: the SOCKS5 handshake (RFC 1928, with the
// username/password method of RFC 1929) over a connected stream, after
// which reads and writes pass through to it.
//
//   auto tcp = std::make_unique<net::TcpClientSocket>(proxy_addresses);
//   ... connect |tcp| ...
//   net::Socks5ClientSocket socks(std::move(tcp), "0.0.0.0", udp_port);
//   socks.SetCredentials("user", "secret");     // false beyond 255 bytes
//   socks.Connect(std::move(done));             // the handshake
//   socks.relay_endpoint();   // where datagrams go (UDP ASSOCIATE)
//
// A destination that is the unspecified IP address makes the request a UDP
// ASSOCIATE (command 3), any other IP literal a CONNECT (command 1) with
// its address, a host name a CONNECT with address type 3. The relay
// endpoint is the bound address of an associate's reply; a bound address of
// 0.0.0.0 or :: means the proxy's own address.
//
// Results are network error codes; every protocol violation is
// ERR_SOCKS_CONNECTION_FAILED. Threading: the transport's thread.
#ifndef NET_SOCKET_SOCKS5_CLIENT_SOCKET_H_
#define NET_SOCKET_SOCKS5_CLIENT_SOCKET_H_

#include <stdint.h>

#include <memory>
#include <string>

#include "base/memory/weak_ptr.h"
#include "net/socket/stream_socket.h"

namespace net {

class Socks5ClientSocket : public StreamSocket {
 public:
  // |transport| is connected to the proxy.
  Socks5ClientSocket(std::unique_ptr<StreamSocket> transport,
                     const std::string& destination_host,
                     uint16_t destination_port);
  Socks5ClientSocket(const Socks5ClientSocket&) = delete;
  Socks5ClientSocket& operator=(const Socks5ClientSocket&) = delete;
  ~Socks5ClientSocket() override;

  // Keeps the credentials sent when the proxy asks for method 2; false, with
  // a warning, when either is 256 bytes or longer.
  bool SetCredentials(const std::string& user_name,
                      const std::string& password);

  // The proxy's UDP relay, known once an associate handshake completed.
  const IpEndpoint& relay_endpoint() const { return relay_endpoint_; }

  // StreamSocket: Connect runs the handshake (0 once it completed).
  int32_t Connect(CompletionOnceCallback callback) override;
  void Disconnect() override;
  bool IsConnected() const override;
  int32_t Read(IoBuffer* buffer,
               int32_t length,
               CompletionOnceCallback callback) override;
  // ERR_READ_IF_READY_NOT_IMPLEMENTED.
  int32_t ReadIfReady(IoBuffer* buffer,
                      int32_t length,
                      CompletionOnceCallback callback) override;
  int32_t CancelReadIfReady();
  int32_t Write(IoBuffer* buffer,
                int32_t length,
                CompletionOnceCallback callback) override;
  int32_t GetPeerAddress(IpEndpoint* address) const override;
  int32_t GetLocalAddress(IpEndpoint* address) const override;
  int32_t SetReceiveBufferSize(int32_t size) override;
  int32_t SetSendBufferSize(int32_t size) override;
  bool SetKeepAlive(bool enable, int32_t delay_seconds) override;
  bool SetNoDelay(bool no_delay) override;

 private:
  enum class State {
    kGreetWrite,
    kGreetWriteComplete,
    kGreetRead,
    kGreetReadComplete,
    kAuthWrite,
    kAuthWriteComplete,
    kAuthRead,
    kAuthReadComplete,
    kHandshakeWrite,
    kHandshakeWriteComplete,
    kHandshakeRead,
    kHandshakeReadComplete,
    kNone,
  };

  void OnIoComplete(int32_t result);
  int32_t DoLoop(int32_t result);
  // Sends what remains of |buffer_|, completing in |complete_state|.
  int32_t DoWrite(State complete_state);
  // Counts a write; sends the rest through |again| or moves on to |next|.
  int32_t DoWriteComplete(int32_t result, State again, State next);
  // Asks for the |read_length_| bytes not yet in |buffer_|.
  int32_t DoRead(State complete_state);
  int32_t DoGreetReadComplete(int32_t result);
  int32_t DoAuthReadComplete(int32_t result);
  int32_t DoHandshakeReadComplete(int32_t result);
  // Appends a read of |result| bytes; false (with |*error| set) on the end
  // of the stream or a failure.
  bool TakeRead(int32_t result, int32_t* error);
  bool BuildRequest();
  void ReadRelayEndpoint();

  std::unique_ptr<StreamSocket> transport_;
  State next_state_ = State::kNone;
  bool completed_handshake_ = false;
  const std::string host_;
  const uint16_t port_;
  std::string user_name_;
  std::string password_;

  // The bytes to send, or the bytes gathered so far.
  std::string buffer_;
  size_t bytes_done_ = 0;
  size_t read_length_ = 0;
  base::RefPtr<IoBuffer> io_buffer_;

  bool was_ever_used_ = false;
  IpEndpoint relay_endpoint_;
  CompletionOnceCallback user_callback_;
  base::WeakPtrFactory<Socks5ClientSocket> weak_factory_{this};
};

}  // namespace net

#endif  // NET_SOCKET_SOCKS5_CLIENT_SOCKET_H_
