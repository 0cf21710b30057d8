// TCPSocketPosix: a TCP socket over SocketPosix with endpoint values, the
// local-address check after a connect, keep-alive and no-delay.
//
//   net::TCPSocketPosix tcp;
//   tcp.Open(AF_INET);
//   tcp.Connect(endpoint, std::move(done));   // 0, or -1 and |done| later
//
// Results are network error codes. Threading: as SocketPosix (the creating
// thread, running an I/O pump).
#ifndef NET_SOCKET_TCP_SOCKET_POSIX_H_
#define NET_SOCKET_TCP_SOCKET_POSIX_H_

#include <stdint.h>

#include <memory>

#include "base/memory/weak_ptr.h"

#include "net/base/ip_address.h"
#include "net/socket/socket_posix.h"

namespace net {

class TCPSocketPosix {
 public:
  TCPSocketPosix();
  TCPSocketPosix(const TCPSocketPosix&) = delete;
  TCPSocketPosix& operator=(const TCPSocketPosix&) = delete;
  ~TCPSocketPosix();

  // A new socket of |family|, replacing any older one.
  int32_t Open(int family);
  bool IsOpen() const { return socket_ != nullptr; }
  // ERR_ADDRESS_INVALID for an endpoint without a platform form.
  int32_t Bind(const IpEndpoint& endpoint);
  int32_t Connect(const IpEndpoint& endpoint, CompletionOnceCallback callback);
  bool IsConnected() const;
  int32_t Read(IoBuffer* buffer,
               int32_t length,
               CompletionOnceCallback callback);
  int32_t ReadIfReady(IoBuffer* buffer,
                      int32_t length,
                      CompletionOnceCallback callback);
  int32_t Write(IoBuffer* buffer,
                int32_t length,
                CompletionOnceCallback callback);
  // ERR_SOCKET_NOT_CONNECTED without a socket.
  int32_t GetLocalAddress(IpEndpoint* address) const;
  // ERR_SOCKET_NOT_CONNECTED when not connected.
  int32_t GetPeerAddress(IpEndpoint* address) const;
  int32_t SetReceiveBufferSize(int32_t size);
  int32_t SetSendBufferSize(int32_t size);
  // SO_KEEPALIVE and, when enabled, the idle time before probes.
  bool SetTCPKeepAlive(bool enable, int32_t delay_seconds);
  bool SetNoDelay(bool no_delay);
  void Close();

 private:
  void ConnectDone(CompletionOnceCallback callback, int32_t result);
  void LogConnectEnd(int32_t result) const;

  std::unique_ptr<SocketPosix> socket_;
  bool connect_in_progress_ = false;
  base::WeakPtrFactory<TCPSocketPosix> weak_factory_{this};
};

}  // namespace net

#endif  // NET_SOCKET_TCP_SOCKET_POSIX_H_
