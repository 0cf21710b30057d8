// UDPSocketPosix: a non-blocking datagram socket whose would-block receives
// and sends complete through the I/O pump's descriptor watching.
//
//   net::UDPSocketPosix socket;
//   socket.Open(AF_INET);
//   socket.Bind(net::IpEndpoint(net::IpAddress(127, 0, 0, 1), 0));
//   int rv = socket.RecvFrom(buffer.get(), 65536, &from, std::move(done));
//   // bytes and |from|, or -1 and |done| gets the count later
//
// A datagram longer than the buffer is ERR_MSG_TOO_BIG, never truncated
// data. Results are network error codes. With EnableReceiveTimestamps each
// received datagram carries the kernel's wall-clock time of its arrival
// (last_receive_time_us), however late the reader got to it; with
// EnableSendTimestamps each sent one the time it left for the device.
// Threading: the creating thread, which runs an I/O pump; callbacks arrive
// on it. Destroying the socket closes it and drops pending callbacks
// uncalled.
#ifndef NET_SOCKET_UDP_SOCKET_POSIX_H_
#define NET_SOCKET_UDP_SOCKET_POSIX_H_

#include <stdint.h>

#include <memory>

#include "base/message_loop/current_io_thread.h"
#include "net/base/io_buffer.h"
#include "net/base/ip_address.h"
#include "net/socket/socket_posix.h"

namespace net {

class UDPSocketPosix {
 public:
  // How the socket is bound; this system uses the default bind only.
  enum BindType : int32_t { kDefaultBind = 1 };

  explicit UDPSocketPosix(BindType bind_type = kDefaultBind);
  UDPSocketPosix(const UDPSocketPosix&) = delete;
  UDPSocketPosix& operator=(const UDPSocketPosix&) = delete;
  ~UDPSocketPosix();

  int32_t Open(int family);
  bool is_open() const { return fd_ >= 0; }
  BindType bind_type() const { return bind_type_; }
  // Applies the stored multicast settings, then binds. ERR_ADDRESS_INVALID
  // for an endpoint without a platform form, ERR_ADDRESS_IN_USE for an
  // address that is not local.
  int32_t Bind(const IpEndpoint& endpoint);
  int32_t RecvFrom(IoBuffer* buffer,
                   int32_t length,
                   IpEndpoint* address,
                   CompletionOnceCallback callback);
  int32_t SendTo(IoBuffer* buffer,
                 int32_t length,
                 const IpEndpoint& address,
                 CompletionOnceCallback callback);
  // Calls |callback| with 0 once a datagram (or an error) waits; for a
  // reader that must not retry a failed receive at once. ERR_IO_PENDING, or
  // the error of the watch. Replaces no pending RecvFrom (there must be
  // none).
  int32_t WaitForReadable(CompletionOnceCallback callback);
  // ERR_SOCKET_NOT_CONNECTED before Bind; cached after the first answer.
  int32_t GetLocalAddress(IpEndpoint* address) const;
  int32_t GetPeerAddress(IpEndpoint* address) const;
  int32_t SetReceiveBufferSize(int32_t size);
  int32_t SetSendBufferSize(int32_t size);
  // Asks the kernel to stamp every datagram as it arrives (SO_TIMESTAMP);
  // on an open socket, before or after Bind.
  int32_t EnableReceiveTimestamps();
  // The kernel's arrival time of the datagram the last successful receive
  // returned, in wall-clock µs since 1970; 0 when it carried none.
  int64_t last_receive_time_us() const { return last_receive_time_us_; }
  // Asks the kernel to stamp every datagram as it leaves for the device
  // (where the system can; see platform/sys/socket.h). Costs a system call
  // per send.
  int32_t EnableSendTimestamps();
  // The kernel's send time of the datagram the last successful SendTo sent
  // at once, in wall-clock µs since 1970; 0 when it has none (yet).
  int64_t last_send_time_us() const { return last_send_time_us_; }
  // Socket options applied before Bind.
  int32_t AllowAddressReuse();
  int32_t SetBroadcast(bool broadcast);
  int32_t AllowAddressSharingForMulticast();
  int32_t JoinGroup(const IpAddress& group_address) const;
  int32_t LeaveGroup(const IpAddress& group_address) const;
  // Stored until Bind; ERR_SOCKET_IS_CONNECTED once bound.
  int32_t SetMulticastInterface(uint32_t interface_index);
  int32_t SetMulticastTimeToLive(int32_t time_to_live);
  int32_t SetMulticastLoopbackMode(bool loopback);
  int32_t SetDiffServCodePoint(int32_t dscp);
  void Close();

 private:
  // Watches readiness in one direction and finishes the pending operation.
  class Watcher : public base::CurrentIoThread::FdWatcher {
   public:
    explicit Watcher(UDPSocketPosix* socket) : socket_(socket) {}
    void OnFileCanReadWithoutBlocking(int fd) override;
    void OnFileCanWriteWithoutBlocking(int fd) override;

   private:
    UDPSocketPosix* const socket_;
  };

  int32_t InternalRecvFrom(IoBuffer* buffer,
                           int32_t length,
                           IpEndpoint* address);
  int32_t InternalSendTo(IoBuffer* buffer,
                         int32_t length,
                         const IpEndpoint& address);
  int32_t SetMulticastOptions();
  void DidCompleteRead();
  void DidCompleteWrite();

  static constexpr int kGuardXor = 0x5f1bae0f;

  int fd_ = -1;
  int fd_guard_ = -1 ^ kGuardXor;
  int family_ = AF_UNSPEC;
  bool is_bound_ = false;
  const BindType bind_type_;
  uint32_t multicast_interface_ = 0;
  int32_t multicast_time_to_live_ = 1;
  int32_t socket_options_ = 0;
  mutable std::unique_ptr<IpEndpoint> local_address_;
  mutable std::unique_ptr<IpEndpoint> remote_address_;

  Watcher watcher_{this};
  base::CurrentIoThread::FdWatchController read_watcher_;
  base::CurrentIoThread::FdWatchController write_watcher_;

  base::RefPtr<IoBuffer> read_buffer_;
  int32_t read_length_ = 0;
  IpEndpoint* recv_from_address_ = nullptr;
  CompletionOnceCallback read_callback_;
  CompletionOnceCallback readable_callback_;

  base::RefPtr<IoBuffer> write_buffer_;
  int32_t write_length_ = 0;
  std::unique_ptr<IpEndpoint> send_to_address_;
  CompletionOnceCallback write_callback_;

  int sendto_flags_ = 0;
  bool receive_timestamps_ = false;
  int64_t last_receive_time_us_ = 0;
  bool send_timestamps_ = false;
  int64_t last_send_time_us_ = 0;
  // Set while a read callback runs; the destructor marks it.
  bool* destroyed_flag_ = nullptr;
};

}  // namespace net

#endif  // NET_SOCKET_UDP_SOCKET_POSIX_H_
