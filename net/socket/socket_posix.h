// SocketPosix: one non-blocking stream socket descriptor whose would-block
// operations complete through the I/O pump's descriptor watching, and the
// helpers that make platform sockets and set their options.
//
//   net::SocketPosix socket;
//   socket.Open(AF_INET);                                  // 0
//   int rv = socket.Connect(address, std::move(on_connect)); // -1: later
//   rv = socket.Read(buffer.get(), 512, std::move(on_read)); // bytes or -1
//
// Results are network error codes (net/base/net_errors.h); -1 means the
// callback given to the call delivers the result later. A pending operation
// holds a reference on its IoBuffer. Threading: every call and callback on
// the creating thread, which runs an I/O pump (base/message_loop/
// current_io_thread.h). Destroying the socket closes it and drops pending
// callbacks uncalled.
#ifndef NET_SOCKET_SOCKET_POSIX_H_
#define NET_SOCKET_SOCKET_POSIX_H_

#include <stdint.h>

#include "base/callback.h"
#include "base/message_loop/current_io_thread.h"
#include "net/base/address_list.h"
#include "net/base/io_buffer.h"

namespace net {

// The result of a completed operation: a byte count or a network error code.
using CompletionOnceCallback = base::OnceCallback<void(int32_t)>;

// socket(2) with SIGPIPE suppressed for writes to a closed peer; the
// descriptor, or -1 (the socket closed) when either step fails.
int CreatePlatformSocket(int family, int type, int protocol);

// Socket options; each returns 0 or the mapped platform error.
int32_t SetTcpNoDelay(int fd, bool no_delay);
int32_t SetReuseAddr(int fd, bool reuse);
int32_t SetSocketReceiveBufferSize(int fd, int32_t size);
int32_t SetSocketSendBufferSize(int fd, int32_t size);

class SocketPosix : public base::CurrentIoThread::FdWatcher {
 public:
  SocketPosix();
  SocketPosix(const SocketPosix&) = delete;
  SocketPosix& operator=(const SocketPosix&) = delete;
  ~SocketPosix() override;

  // A non-blocking stream socket of |family| (TCP unless AF_UNIX).
  int32_t Open(int family);
  int32_t Bind(const SockaddrStorage& address);
  // Connects to |address|; pending results arrive through |callback|.
  int32_t Connect(const SockaddrStorage& address,
                  CompletionOnceCallback callback);
  bool IsConnected() const;

  // Reads up to |length| bytes into |buffer|; 0 at the end of the stream.
  int32_t Read(IoBuffer* buffer,
               int32_t length,
               CompletionOnceCallback callback);
  // As Read, but a pending read completes with 0 once data is waiting and
  // the caller reads again.
  int32_t ReadIfReady(IoBuffer* buffer,
                      int32_t length,
                      CompletionOnceCallback callback);
  int32_t Write(IoBuffer* buffer,
                int32_t length,
                CompletionOnceCallback callback);

  int32_t GetLocalAddress(SockaddrStorage* address) const;
  // The address given to Connect; ERR_SOCKET_NOT_CONNECTED before it.
  int32_t GetPeerAddress(SockaddrStorage* address) const;

  // Stops the watches, closes the descriptor, drops pending operations.
  void Close();
  int socket_fd() const { return fd_; }

 private:
  // base::CurrentIoThread::FdWatcher:
  void OnFileCanReadWithoutBlocking(int fd) override;
  void OnFileCanWriteWithoutBlocking(int fd) override;

  int32_t DoRead(IoBuffer* buffer, int32_t length);
  int32_t DoWrite(IoBuffer* buffer, int32_t length);
  void ConnectCompleted();

  int fd_ = -1;
  base::CurrentIoThread::FdWatchController read_watcher_;
  base::CurrentIoThread::FdWatchController write_watcher_;

  base::RefPtr<IoBuffer> read_buffer_;
  int32_t read_length_ = 0;
  CompletionOnceCallback read_callback_;
  CompletionOnceCallback read_if_ready_callback_;

  base::RefPtr<IoBuffer> write_buffer_;
  int32_t write_length_ = 0;
  CompletionOnceCallback write_callback_;

  CompletionOnceCallback connect_callback_;
  bool waiting_connect_ = false;
  bool has_peer_address_ = false;
  SockaddrStorage peer_address_;
};

}  // namespace net

#endif  // NET_SOCKET_SOCKET_POSIX_H_
