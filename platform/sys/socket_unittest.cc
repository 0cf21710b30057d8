/*
 * Checks the option overload and the send stamps against real kernel sockets, using a socket pair,
 * a pipe and loopback UDP. Options are judged by their effect or by reading them back, and stamps
 * by clock readings taken around the send. SIGPIPE stays ignored for the rest of the process once
 * the first test has asked for it.
 */
#include "platform/sys/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

TEST(SocketOptionTest, ClosedPeerFailsTheWriteWithoutSignal) {
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  int on = 1;
  ASSERT_EQ(0, setsockopt(fds[0], SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof(on)));
  // The peer must be closed before the write, which then fails with EPIPE; under the default
  // SIGPIPE action the test process would die there.
  close(fds[1]);
  errno = 0;
  EXPECT_EQ(-1, write(fds[0], "x", 1));
  EXPECT_EQ(EPIPE, errno);
  close(fds[0]);
}

TEST(SocketOptionTest, NoSigpipeNeedsASocket) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  int on = 1;
  // A pipe end is a valid descriptor, so the refusal comes from the SO_TYPE lookup and not from a
  // bad number.
  EXPECT_EQ(-1, setsockopt(fds[0], SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof(on)));
  EXPECT_EQ(ENOTSOCK, errno);
  close(fds[0]);
  close(fds[1]);
}

TEST(SocketOptionTest, KeepAliveSetsTheIdleTime) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  int idle = 37;
  ASSERT_EQ(0, setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &idle, sizeof(idle)));
  int read_back = 0;
  socklen_t length = sizeof(read_back);
  // Reading back under Linux's own name shows that the option was translated.
  ASSERT_EQ(0, getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &read_back, &length));
  EXPECT_EQ(37, read_back);
  // Other options pass through.
  int size = 65536;
  ASSERT_EQ(0, setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)));
  ASSERT_EQ(0, getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &read_back, &length));
  // Linux doubles the requested buffer size for its bookkeeping, so the value read back is not
  // compared for equality.
  EXPECT_GE(read_back, 65536);
  close(fd);
}

// Uses the same clock and the same rounding down as the stored stamps, so the bounds can be
// compared to the microsecond.
int64_t WallNowUs() {
  timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Each datagram sent is stamped between the clock reads around its send;
// taking the stamps empties the queue.
TEST(SendTimestampTest, EachSentDatagramIsStampedOnceAsItLeaves) {
  const int receiver = socket(AF_INET, SOCK_DGRAM, 0);
  const int sender = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(receiver, 0);
  ASSERT_GE(sender, 0);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(receiver, reinterpret_cast<sockaddr*>(&to), sizeof(to)));
  socklen_t length = sizeof(to);
  // The bind asked for port 0, so the kernel chose one; this writes it into the address that the
  // sends use.
  ASSERT_EQ(0,
            getsockname(receiver, reinterpret_cast<sockaddr*>(&to), &length));
  ASSERT_EQ(0, EnableSendTimestamps(sender));
  int64_t stamp_us = -1;
  EXPECT_EQ(0, TakeSendTimestamp(sender, &stamp_us));
  // With nothing queued the output keeps its starting value.
  EXPECT_EQ(-1, stamp_us);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const int64_t before = WallNowUs();
    ASSERT_EQ(4, sendto(sender, "ntp!", 4, 0, reinterpret_cast<sockaddr*>(&to),
                        sizeof(to)));
    const int64_t after = WallNowUs();
    // The take does not wait, so the stamp must already be queued when sendto returns, as this
    // test expects on loopback.
    ASSERT_EQ(1, TakeSendTimestamp(sender, &stamp_us));
    EXPECT_GE(stamp_us, before);
    EXPECT_LE(stamp_us, after);
    EXPECT_EQ(0, TakeSendTimestamp(sender, &stamp_us));
    char data[8];
    EXPECT_EQ(4, recv(receiver, data, sizeof(data), 0));
  }
  // Two sends, one take: the latest stamp.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(1, sendto(sender, "x", 1, 0, reinterpret_cast<sockaddr*>(&to),
                        sizeof(to)));
  }
  const int64_t after_both = WallNowUs();
  // Two stamps are drained, yet the result is 1, and the next take finds nothing.
  ASSERT_EQ(1, TakeSendTimestamp(sender, &stamp_us));
  EXPECT_LE(stamp_us, after_both);
  EXPECT_EQ(0, TakeSendTimestamp(sender, &stamp_us));
  close(sender);
  close(receiver);
  // The descriptor is closed by now, so the kernel refuses the option.
  EXPECT_EQ(-1, EnableSendTimestamps(sender));
}

}  // namespace
