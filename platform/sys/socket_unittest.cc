#include "platform/sys/socket.h"

#include <errno.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

TEST(SocketOptionTest, ClosedPeerFailsTheWriteWithoutSignal) {
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  int on = 1;
  ASSERT_EQ(0, setsockopt(fds[0], SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof(on)));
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
  ASSERT_EQ(0, getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &read_back, &length));
  EXPECT_EQ(37, read_back);
  // Other options pass through.
  int size = 65536;
  ASSERT_EQ(0, setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)));
  ASSERT_EQ(0, getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &read_back, &length));
  EXPECT_GE(read_back, 65536);
  close(fd);
}

}  // namespace
