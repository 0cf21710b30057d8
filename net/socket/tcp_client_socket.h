// TcpClientSocket: a TCP connection to the first address of a list that
// accepts, optionally from a bound local endpoint.
//
//   net::TcpClientSocket socket(addresses);   // tried in order
//   socket.Bind(local);                       // optional, before Connect
//   int rv = socket.Connect(std::move(done)); // 0, -1 (|done| later), error
//   socket.connection_attempts();             // {endpoint, error} of each
//                                             // address that failed
//
// Results are network error codes. Threading: the creating thread, which
// runs an I/O pump; callbacks arrive on it.
#ifndef NET_SOCKET_TCP_CLIENT_SOCKET_H_
#define NET_SOCKET_TCP_CLIENT_SOCKET_H_

#include <stdint.h>

#include <memory>
#include <optional>
#include <vector>

#include "base/memory/weak_ptr.h"
#include "net/base/address_list.h"
#include "net/socket/stream_socket.h"
#include "net/socket/tcp_socket_posix.h"

namespace net {

struct ConnectionAttempt {
  IpEndpoint endpoint;
  int32_t result;
};

class TcpClientSocket : public StreamSocket {
 public:
  explicit TcpClientSocket(const AddressList& addresses);
  TcpClientSocket(const TcpClientSocket&) = delete;
  TcpClientSocket& operator=(const TcpClientSocket&) = delete;
  ~TcpClientSocket() override;

  // Opens and binds the socket to |endpoint|; only once and before Connect
  // (ERR_UNEXPECTED otherwise).
  int32_t Bind(const IpEndpoint& endpoint);

  // StreamSocket:
  int32_t Connect(CompletionOnceCallback callback) override;
  void Disconnect() override;
  bool IsConnected() const override;
  int32_t Read(IoBuffer* buffer,
               int32_t length,
               CompletionOnceCallback callback) override;
  int32_t ReadIfReady(IoBuffer* buffer,
                      int32_t length,
                      CompletionOnceCallback callback) override;
  int32_t Write(IoBuffer* buffer,
                int32_t length,
                CompletionOnceCallback callback) override;
  int32_t GetPeerAddress(IpEndpoint* address) const override;
  int32_t GetLocalAddress(IpEndpoint* address) const override;
  int32_t SetReceiveBufferSize(int32_t size) override;
  int32_t SetSendBufferSize(int32_t size) override;
  bool SetKeepAlive(bool enable, int32_t delay_seconds) override;
  bool SetNoDelay(bool no_delay) override;

  // The addresses that failed during the last Connect, in order.
  const std::vector<ConnectionAttempt>& connection_attempts() const {
    return connection_attempts_;
  }
  // Whether any byte was read or written.
  bool WasEverUsed() const { return was_ever_used_; }

 private:
  enum class ConnectState { kConnect, kConnectComplete, kNone };

  int32_t DoConnectLoop(int32_t result);
  int32_t DoConnect();
  int32_t DoConnectComplete(int32_t result);
  void OnConnectComplete(int32_t result);
  void DidCompleteRead(CompletionOnceCallback callback, int32_t result);
  void DidCompleteWrite(CompletionOnceCallback callback, int32_t result);

  TCPSocketPosix socket_;
  const AddressList addresses_;
  std::optional<IpEndpoint> bind_address_;
  int32_t current_address_index_ = -1;
  ConnectState next_connect_state_ = ConnectState::kNone;
  bool was_ever_used_ = false;
  std::vector<ConnectionAttempt> connection_attempts_;
  CompletionOnceCallback connect_callback_;
  int64_t total_received_bytes_ = 0;
  base::WeakPtrFactory<TcpClientSocket> weak_factory_{this};
};

}  // namespace net

#endif  // NET_SOCKET_TCP_CLIENT_SOCKET_H_
