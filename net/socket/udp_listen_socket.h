// UdpListenSocket: the datagram socket the UDP channel owns: Listen opens
// and binds in one step, with the sharing options asked for beforehand.
//
//   net::UdpListenSocket socket;
//   socket.Listen(net::IpEndpoint(net::IpAddress::IPv4AllZeros(), 0));
//   net::IpEndpoint local;
//   socket.GetLocalAddress(&local);   // 0.0.0.0 and the chosen port
//
// Results are network error codes; -1 means the callback delivers the
// result later. Threading: the creating thread, which runs an I/O pump.
#ifndef NET_SOCKET_UDP_LISTEN_SOCKET_H_
#define NET_SOCKET_UDP_LISTEN_SOCKET_H_

#include <stdint.h>

#include "net/socket/udp_socket_posix.h"

namespace net {

class UdpListenSocket {
 public:
  UdpListenSocket();
  UdpListenSocket(const UdpListenSocket&) = delete;
  UdpListenSocket& operator=(const UdpListenSocket&) = delete;
  virtual ~UdpListenSocket();

  virtual void Close();
  virtual int32_t GetPeerAddress(IpEndpoint* address) const;
  // ERR_SOCKET_NOT_CONNECTED before Listen.
  virtual int32_t GetLocalAddress(IpEndpoint* address) const;
  // Opens a socket of |address|'s family, applies the options asked for
  // and binds; a failure closes the socket and is returned.
  virtual int32_t Listen(const IpEndpoint& address);
  virtual int32_t RecvFrom(IoBuffer* buffer,
                           int32_t length,
                           IpEndpoint* address,
                           CompletionOnceCallback callback);
  virtual int32_t SendTo(IoBuffer* buffer,
                         int32_t length,
                         const IpEndpoint& address,
                         CompletionOnceCallback callback);
  // See UDPSocketPosix::WaitForReadable.
  virtual int32_t WaitForReadable(CompletionOnceCallback callback);
  virtual int32_t SetReceiveBufferSize(int32_t size);
  virtual int32_t SetSendBufferSize(int32_t size);
  // See UDPSocketPosix::EnableReceiveTimestamps; after Listen.
  virtual int32_t EnableReceiveTimestamps();
  // See UDPSocketPosix::last_receive_time_us.
  virtual int64_t last_receive_time_us() const;
  // See UDPSocketPosix::EnableSendTimestamps; after Listen.
  virtual int32_t EnableSendTimestamps();
  // See UDPSocketPosix::last_send_time_us.
  virtual int64_t last_send_time_us() const;
  // Options applied by the next Listen.
  virtual void AllowAddressReuse();
  virtual void AllowBroadcast();
  virtual void AllowAddressSharingForMulticast();
  virtual int32_t JoinGroup(const IpAddress& group_address) const;
  virtual int32_t LeaveGroup(const IpAddress& group_address) const;
  virtual int32_t SetMulticastInterface(uint32_t interface_index);
  virtual int32_t SetMulticastTimeToLive(int32_t time_to_live);
  virtual int32_t SetMulticastLoopbackMode(bool loopback);
  virtual int32_t SetDiffServCodePoint(int32_t dscp);

 private:
  UDPSocketPosix socket_;
  bool allow_address_reuse_ = false;
  bool allow_broadcast_ = false;
  bool allow_address_sharing_for_multicast_ = false;
};

}  // namespace net

#endif  // NET_SOCKET_UDP_LISTEN_SOCKET_H_
