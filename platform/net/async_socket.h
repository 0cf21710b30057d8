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
//   // Or a stream of length-prefixed frames, each delivered whole:
//   connection->ReadFrames({4, measure_from_prefix}, 5);
//   // on |queue|: delegate->OnReadFrame(connection, {prefix, head, body}, 5)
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
//   caller bounds |length| before asking; a buffer given back with
//   RecycleBuffer is filled again instead.
// - ReadFrames is not in the real library, whose callers ask for a frame's
//   header and then its body, one round trip through the delegate queue
//   each. Here the reader thread cuts the frames itself and runs ahead of
//   the delegate by a bounded number of frames, so a stream of large frames
//   costs one delegate event per frame and no wait for the queue. While the
//   delegate queue is idle the reader runs a frame's event itself, on the
//   queue (NuvelaQueueTryEnter), instead of waking the queue's thread; the
//   delegate then runs on the reader thread, and a Disconnect from inside it
//   does not wait for that thread; OnReadFrame must not wait for work it
//   submits to another queue (see NuvelaQueueLeave).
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

#include <functional>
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

// How ReadFrames cuts a stream: every frame is a prefix of fixed size that
// announces the length of the body after it.
struct AsyncSocketFraming {
  // Bytes of each prefix (> 0).
  size_t prefix_length = 0;
  // Called with each prefix on the socket's reader thread, under the
  // socket's lock (it must not call the socket): fills |body_length| and
  // |head_length|, how many leading body bytes to deliver in a buffer of
  // their own (0: none; capped at |body_length|). False ends the connection
  // (error EMSGSIZE) before anything is allocated for the body.
  std::function<bool(const uint8_t* prefix, size_t* body_length,
                     size_t* head_length)>
      measure;
};

// One frame of ReadFrames: its prefix, the head asked for, then the rest of
// the body. A large rest is received straight into |body|.
struct AsyncSocketFrame {
  std::vector<uint8_t> prefix;
  std::vector<uint8_t> head;
  std::vector<uint8_t> body;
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
  // Each frame of a ReadFrames with |tag|, in stream order.
  virtual void OnReadFrame(AsyncSocket* /*socket*/, AsyncSocketFrame /*frame*/,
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
  // From here on (after the reads asked for before) reads every frame as
  // |framing| cuts the stream and delivers it whole through OnReadFrame with
  // |tag|, until the connection ends; a stream that ends inside a frame
  // drops that frame. The reader stays at most kFramesAhead frames, or
  // kBytesAhead bytes, ahead of the delegate. Once a socket reads frames,
  // later ReadFrames and ReadDataToLength calls are ignored.
  void ReadFrames(AsyncSocketFraming framing, long tag);
  static constexpr size_t kFramesAhead = 16;
  static constexpr size_t kBytesAhead = 4u << 20;
  // Gives back a buffer that OnRead or OnReadFrame handed over, once the
  // delegate is done with it, for the reader to fill again: fresh memory
  // costs a page fault per page on first touch. Any thread. The socket
  // keeps up to kSpareBytes of such buffers, none smaller than a few KiB.
  void RecycleBuffer(std::vector<uint8_t> buffer);
  static constexpr size_t kSpareBytes = 4u << 20;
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
