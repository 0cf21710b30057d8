// An asynchronous stream socket in the manner of the socket library iOS
// applications use for local tunnels: listen on a Unix-domain path or on a
// loopback interface and port, connect, queue writes, ask for exactly n
// bytes under a tag, and hear about each event on a serial dispatch queue.
//
//   auto socket = AsyncSocket::Create(delegate, queue);
//   AsyncSocketError error;
//   socket->AcceptOnUrl("/path/__sock", &error);  // or AcceptOnInterface
//   // on |queue|: delegate->OnAccept(listener, connection)
//   connection->ReadDataToLength(8, 1);
//   // on |queue|: delegate->OnRead(connection, 8 bytes, 1)
//   connection->WriteData({1, 2, 3});            // any thread, call order
//   connection->Disconnect();
//   // on |queue|: delegate->OnDisconnect(connection, 0)
//
// How it differs from the real library:
// - Connecting is synchronous (loopback and local paths answer at once):
//   a refused connection returns false with the error instead of reaching
//   the delegate as a disconnect; success is still told on the queue.
// - Each socket runs one reader thread, one writer thread and, while it
//   listens, one accept thread, blocking in POSIX calls; the reader reads
//   ahead up to 64 KiB; there are no time-outs, no TLS, no read-to-delimiter,
//   no IPv6 and no target queues.
// - A read of more than a few KiB is received straight into the vector that
//   OnRead hands over (plus what was read ahead): one copy from the kernel.
//   The vector is allocated when the reader reaches the request, so a
//   caller bounds |length| before asking.
// - While the delegate queue is idle the reader thread runs a read's event
//   itself, on that queue (NuvelaQueueTryEnter), instead of waking the
//   queue's thread, and leaves the queue before it waits for anything: a
//   read asked for from inside OnRead reaches the reader at once, and the
//   delegate's work may run on the reader thread, as libdispatch runs a
//   queue's work on whichever thread takes it. A Disconnect from inside
//   such an event does not wait for that thread, and OnRead must not wait
//   for work it submits to another queue (see NuvelaQueueLeave).
// - A TCP listener binds only the interface given, which must be an IPv4
//   address ("127.0.0.1"); the IPv4 preference switch is kept and ignored.
// - Accepted sockets inherit the listener's delegate and queue.
// Each socket has its own lock; nothing here takes a process-wide lock.
// Destroying a socket disconnects it and joins its threads; events already
// queued still reach the delegate if it lives.
#ifndef PLATFORM_NET_ASYNC_SOCKET_H_
#define PLATFORM_NET_ASYNC_SOCKET_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch.h"

struct sockaddr;

class AsyncSocket;

// What failed: an errno value (0: nothing) and a text.
struct AsyncSocketError {
  int code = 0;
  std::string message;
};

// Called on the socket's delegate queue, one event at a time. Every
// operation may be left alone.
class AsyncSocketDelegate {
 public:
  virtual ~AsyncSocketDelegate() = default;
  // |listener| accepted |socket| (connected, not yet reading).
  virtual void OnAccept(AsyncSocket* /*listener*/,
                        std::shared_ptr<AsyncSocket> /*socket*/) {}
  virtual void OnConnectToHost(AsyncSocket* /*socket*/,
                               const std::string& /*host*/,
                               uint16_t /*port*/) {}
  virtual void OnConnectToUrl(AsyncSocket* /*socket*/,
                              const std::string& /*path*/) {}
  // The |data.size()| bytes of a ReadDataToLength with |tag|.
  virtual void OnRead(AsyncSocket* /*socket*/, std::vector<uint8_t> /*data*/,
                      long /*tag*/) {}
  // Once per connection: the peer closed, a call failed (|error| its errno)
  // or Disconnect was called (|error| 0).
  virtual void OnDisconnect(AsyncSocket* /*socket*/, int /*error*/) {}
};

class AsyncSocket {
 public:
  // A socket telling |delegate| (weak: not told once gone) on |queue|
  // (retained; null: the main queue).
  static std::shared_ptr<AsyncSocket> Create(
      std::weak_ptr<AsyncSocketDelegate> delegate,
      dispatch_queue_t queue);
  ~AsyncSocket();
  AsyncSocket(const AsyncSocket&) = delete;
  AsyncSocket& operator=(const AsyncSocket&) = delete;

  // Listens on the Unix-domain |path|, replacing a file there. False with
  // |error| filled when the socket is in use or a call fails.
  bool AcceptOnUrl(const std::string& path, AsyncSocketError* error);
  // Listens on |interface| (an IPv4 address) and |port|.
  bool AcceptOnInterface(const std::string& interface,
                         uint16_t port,
                         AsyncSocketError* error);
  bool ConnectToUrl(const std::string& path, AsyncSocketError* error);
  bool ConnectToHost(const std::string& host,
                     uint16_t port,
                     AsyncSocketError* error);

  // Queues |data|; written after earlier writes, without a time-out. Any
  // thread. Dropped once disconnected.
  void WriteData(std::vector<uint8_t> data);
  // Asks for exactly |length| bytes (> 0), delivered with |tag| after the
  // reads asked for before.
  void ReadDataToLength(size_t length, long tag);
  // Closes the connection or listener; pending reads and writes are dropped.
  void Disconnect();

  // Replaces the delegate (null: none) for events not yet queued.
  void SetDelegate(std::weak_ptr<AsyncSocketDelegate> delegate);
  void SetIPv4PreferredOverIPv6(bool preferred) { ipv4_preferred_ = preferred; }

  bool IsConnected() const;
  bool IsListening() const;
  // The descriptor, -1 when closed; for socket options on the delegate queue.
  int socketFD() const;
  // The port a TCP listener is bound to (0 otherwise).
  uint16_t localPort() const;

  struct Core;

 private:
  explicit AsyncSocket(std::shared_ptr<Core> core);
  static std::shared_ptr<AsyncSocket> Adopt(int fd,
                                            const std::shared_ptr<Core>& parent);
  // Connects a new stream socket to |address| and starts reading.
  bool Connect(const sockaddr* address, size_t size, AsyncSocketError* error);
  void StartConnected();
  bool StartListening(int fd, uint16_t port, AsyncSocketError* error);

  std::shared_ptr<Core> core_;
  bool ipv4_preferred_ = true;
};

#endif  // PLATFORM_NET_ASYNC_SOCKET_H_
