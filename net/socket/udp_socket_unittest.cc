/*
 * Exercises UdpListenSocket over real loopback sockets, with IoTaskEnvironment running the pump
 * for reads that complete later. The tests bind to port 0 and ask GetLocalAddress for the port
 * chosen, so they do not depend on a fixed port being free. They cover the listen and close cycle,
 * bind failures and sharing, the size limits of a datagram, and IPv6.
 */
#include "net/socket/udp_listen_socket.h"

#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "net/base/net_errors.h"
#include "net/test/io_task_environment.h"
#include "net/test/test_completion.h"

namespace net {
namespace {

using Result = test::TestCompletion;

// Byte i is seed + 7 * i cut to a char, so seed 3 gives 3, 10, 17. As 7 is odd, the pattern
// repeats only after 256 bytes, which lets a comparison notice shifted data.
base::RefPtr<IoBufferWithSize> Filled(int32_t size, char seed) {
  auto buffer = base::MakeRefCounted<IoBufferWithSize>(size);
  for (int32_t i = 0; i < size; ++i)
    buffer->data()[i] = static_cast<char>(seed + i * 7);
  return buffer;
}

TEST(UdpListenSocketTest, LocalAddressNeedsListen) {
  test::IoTaskEnvironment io;
  UdpListenSocket socket;
  IpEndpoint local;
  EXPECT_EQ(ERR_SOCKET_NOT_CONNECTED, socket.GetLocalAddress(&local));
  ASSERT_EQ(OK, socket.Listen(IpEndpoint(IpAddress(127, 0, 0, 2), 0)));
  ASSERT_EQ(OK, socket.GetLocalAddress(&local));
  EXPECT_EQ(IpAddress(127, 0, 0, 2), local.address());
  EXPECT_NE(0, local.port());
  socket.Close();
  EXPECT_EQ(ERR_SOCKET_NOT_CONNECTED, socket.GetLocalAddress(&local));
}

// The same socket is used for several failing calls in a row, which works because each failed
// Listen leaves it closed.
TEST(UdpListenSocketTest, BindErrors) {
  test::IoTaskEnvironment io;
  UdpListenSocket socket;
  // Not an address of this machine.
  EXPECT_EQ(ERR_ADDRESS_IN_USE,
            socket.Listen(IpEndpoint(IpAddress(192, 0, 2, 1), 0)));
  // No address at all.
  EXPECT_NE(OK, socket.Listen(IpEndpoint()));
  // A port already taken.
  UdpListenSocket first;
  ASSERT_EQ(OK, first.Listen(IpEndpoint(IpAddress(127, 0, 0, 1), 0)));
  IpEndpoint taken;
  ASSERT_EQ(OK, first.GetLocalAddress(&taken));
  // Gives the same code as the foreign address above by another route: here the kernel itself
  // reports the address as in use, while there Bind translates EADDRNOTAVAIL.
  EXPECT_EQ(ERR_ADDRESS_IN_USE, socket.Listen(taken));
  // With address reuse asked for, the options apply before the bind.
  UdpListenSocket sharing_a, sharing_b;
  // Both sockets have to ask, and before Listen: the kernel shares a port only if the earlier
  // holder allowed it too.
  sharing_a.AllowAddressSharingForMulticast();
  sharing_b.AllowAddressSharingForMulticast();
  ASSERT_EQ(OK, sharing_a.Listen(IpEndpoint(IpAddress(127, 0, 0, 3), 0)));
  IpEndpoint shared;
  ASSERT_EQ(OK, sharing_a.GetLocalAddress(&shared));
  EXPECT_EQ(OK, sharing_b.Listen(shared));
  // Multicast settings only before binding.
  EXPECT_EQ(ERR_SOCKET_IS_CONNECTED, sharing_b.SetMulticastTimeToLive(3));
}

TEST(UdpListenSocketTest, LargestDatagramArrivesWholeWithItsSender) {
  test::IoTaskEnvironment io;
  UdpListenSocket receiver, sender;
  ASSERT_EQ(OK, receiver.Listen(IpEndpoint(IpAddress(127, 0, 0, 1), 0)));
  ASSERT_EQ(OK, sender.Listen(IpEndpoint(IpAddress(127, 0, 0, 2), 0)));
  // Asks for 1 MiB so that the receive queue has room for a datagram of nearly 64 KiB.
  ASSERT_EQ(OK, receiver.SetReceiveBufferSize(1 << 20));
  IpEndpoint to, from_expected;
  ASSERT_EQ(OK, receiver.GetLocalAddress(&to));
  ASSERT_EQ(OK, sender.GetLocalAddress(&from_expected));

  auto in = base::MakeRefCounted<IoBufferWithSize>(65536);
  IpEndpoint from;
  Result read;
  // Nothing waits yet: the read completes later.
  ASSERT_EQ(ERR_IO_PENDING,
            receiver.RecvFrom(in.get(), 65536, &from, read.Callback()));
  // 65535 less 20 bytes of IPv4 header and 8 of UDP header.
  const int32_t kLargest = 65507;  // 65535 - IPv4 and UDP headers
  auto out = Filled(kLargest, 3);
  Result sent;
  ASSERT_EQ(kLargest, sent.GetResult(&io, sender.SendTo(out.get(), kLargest, to,
                                                        sent.Callback())));
  ASSERT_TRUE(io.RunUntil([&] { return read.done(); }));
  ASSERT_EQ(kLargest, read.value);
  EXPECT_EQ(0, memcmp(in->data(), out->data(), kLargest));
  EXPECT_EQ(from_expected, from);
}

TEST(UdpListenSocketTest, OverlongDatagramIsReportedNotTruncated) {
  test::IoTaskEnvironment io;
  UdpListenSocket receiver, sender;
  ASSERT_EQ(OK, receiver.Listen(IpEndpoint(IpAddress(127, 0, 0, 1), 0)));
  ASSERT_EQ(OK, sender.Listen(IpEndpoint(IpAddress(127, 0, 0, 1), 0)));
  IpEndpoint to;
  ASSERT_EQ(OK, receiver.GetLocalAddress(&to));
  // The two rounds take different paths to the same error: the first through DidCompleteRead and
  // the callback, the second as the direct return value of RecvFrom.
  for (bool pending : {true, false}) {
    SCOPED_TRACE(pending ? "completed later" : "waiting already");
    auto in = base::MakeRefCounted<IoBufferWithSize>(100);
    IpEndpoint from;
    Result read;
    int32_t rv = ERR_IO_PENDING;
    if (pending) {
      rv = receiver.RecvFrom(in.get(), 100, &from, read.Callback());
      ASSERT_EQ(ERR_IO_PENDING, rv);
    }
    // One byte more than the receive buffer holds, the smallest excess that must be noticed.
    auto out = Filled(101, 1);
    ASSERT_EQ(101, sender.SendTo(out.get(), 101, to, CompletionOnceCallback()));
    if (!pending) {
      ASSERT_TRUE(io.RunUntil([&] {
        // Polling with an empty callback works because a pending result then leaves no read
        // registered: the next call passes the check for a pending read, and the datagram stays
        // queued for it.
        rv = receiver.RecvFrom(in.get(), 100, &from, CompletionOnceCallback());
        return rv != ERR_IO_PENDING;
      }));
      EXPECT_EQ(ERR_MSG_TOO_BIG, rv);
    } else {
      ASSERT_TRUE(io.RunUntil([&] { return read.done(); }));
      EXPECT_EQ(ERR_MSG_TOO_BIG, read.value);
    }
  }
}

TEST(UdpListenSocketTest, Ipv6LoopbackRoundTrip) {
  test::IoTaskEnvironment io;
  IpAddress loopback;
  ASSERT_TRUE(loopback.AssignFromIpLiteral("::1"));
  UdpListenSocket a, b;
  ASSERT_EQ(OK, a.Listen(IpEndpoint(loopback, 0)));
  // Bound to the wildcard address, so the kernel picks the source for each datagram; towards ::1
  // that is ::1, as checked below.
  ASSERT_EQ(OK, b.Listen(IpEndpoint(IpAddress::IPv6AllZeros(), 0)));
  IpEndpoint to;
  ASSERT_EQ(OK, a.GetLocalAddress(&to));
  auto out = Filled(48, 9);
  ASSERT_EQ(48, b.SendTo(out.get(), 48, to, CompletionOnceCallback()));
  auto in = base::MakeRefCounted<IoBufferWithSize>(64);
  IpEndpoint from;
  Result read;
  int32_t rv = a.RecvFrom(in.get(), 64, &from, read.Callback());
  // The datagram may or may not have arrived by now, so both an immediate count and a later
  // completion are accepted.
  if (rv == ERR_IO_PENDING) {
    ASSERT_TRUE(io.RunUntil([&] { return read.done(); }));
    rv = read.value;
  }
  EXPECT_EQ(48, rv);
  EXPECT_EQ(loopback, from.address());
  // Sending to an IPv4 address from an IPv6-only socket family fails.
  EXPECT_LT(a.SendTo(out.get(), 48, IpEndpoint(IpAddress(127, 0, 0, 1), 9),
                     CompletionOnceCallback()),
            0);
}

}  // namespace
}  // namespace net
