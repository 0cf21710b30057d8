// StreamSocket: the face of a connected byte stream that a protocol layered
// on it (the SOCKS5 client) drives; TcpClientSocket and Socks5ClientSocket
// implement it.
//
// Results are network error codes; -1 means |callback| delivers the result
// later, on the socket's thread. A pending operation holds a reference on
// its IoBuffer. Destroying a socket drops its pending callbacks uncalled.
#ifndef NET_SOCKET_STREAM_SOCKET_H_
#define NET_SOCKET_STREAM_SOCKET_H_

#include <stdint.h>

#include "net/base/io_buffer.h"
#include "net/base/ip_address.h"
#include "net/socket/socket_posix.h"

namespace net {

class StreamSocket {
 public:
  virtual ~StreamSocket() = default;

  virtual int32_t Connect(CompletionOnceCallback callback) = 0;
  virtual void Disconnect() = 0;
  virtual bool IsConnected() const = 0;
  // Up to |length| bytes; 0 at the end of the stream.
  virtual int32_t Read(IoBuffer* buffer,
                       int32_t length,
                       CompletionOnceCallback callback) = 0;
  virtual int32_t ReadIfReady(IoBuffer* buffer,
                              int32_t length,
                              CompletionOnceCallback callback) = 0;
  // Writes some of the |length| bytes; the count written.
  virtual int32_t Write(IoBuffer* buffer,
                        int32_t length,
                        CompletionOnceCallback callback) = 0;
  virtual int32_t GetPeerAddress(IpEndpoint* address) const = 0;
  virtual int32_t GetLocalAddress(IpEndpoint* address) const = 0;
  virtual int32_t SetReceiveBufferSize(int32_t size) = 0;
  virtual int32_t SetSendBufferSize(int32_t size) = 0;
  virtual bool SetKeepAlive(bool enable, int32_t delay_seconds) = 0;
  virtual bool SetNoDelay(bool no_delay) = 0;
};

}  // namespace net

#endif  // NET_SOCKET_STREAM_SOCKET_H_
