/*
 * Maps socket options onto what Linux has and reads send timestamps back. The setsockopt overload
 * answers SO_NOSIGPIPE itself through a process-wide signal setting, renames the keep-alive option
 * and forwards the rest. For timestamps, EnableSendTimestamps comes first; stamps then gather in
 * the socket's error queue until TakeSendTimestamp drains it.
 */
#include "platform/sys/socket.h"

#include <errno.h>
#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <signal.h>
#include <string.h>
#include <time.h>

namespace {

// Ignores SIGPIPE once for the process, unless a handler is installed.
bool IgnoreSigpipe() {
  struct sigaction current = {};
  if (sigaction(SIGPIPE, nullptr, &current) != 0)
    return false;
  // SIG_IGN also differs from SIG_DFL, so a signal that is already ignored counts as success.
  if (current.sa_handler != SIG_DFL || (current.sa_flags & SA_SIGINFO))
    return true;
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  return sigaction(SIGPIPE, &ignore, nullptr) == 0;
}

}  // namespace

int setsockopt(int fd,
               int level,
               int name,
               const int* value,
               socklen_t length) {
  if (level == SOL_SOCKET && name == SO_NOSIGPIPE) {
    if (value == nullptr || length < sizeof(int)) {
      errno = EINVAL;
      return -1;
    }
    // The option must still name a socket, as on Apple systems.
    int type = 0;
    socklen_t type_length = sizeof(type);
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length) != 0)
      return -1;
    if (*value == 0)
      return 0;
    // The static is initialised once even under concurrent calls, and its result is kept: after a
    // failure, later requests fail too.
    static const bool ignored = IgnoreSigpipe();
    if (!ignored) {
      errno = EINVAL;
      return -1;
    }
    return 0;
  }
  if (level == IPPROTO_TCP && name == TCP_KEEPALIVE)
    name = TCP_KEEPIDLE;
  // The cast to const void* selects the C library's function; passing the const int* would recurse
  // into this overload.
  return ::setsockopt(fd, level, name, static_cast<const void*>(value), length);
}

int EnableSendTimestamps(int fd) {
  // Software stamps at the device's transmit, without the packet's bytes.
  const int flags = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE |
                    SOF_TIMESTAMPING_OPT_TSONLY;
  return ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof(flags));
}

// Reads until the queue is empty, each stamp overwriting the one before. The result is a flag, not
// a count, and *wall_us stays untouched when no stamp is found.
int TakeSendTimestamp(int fd, int64_t* wall_us) {
  int taken = 0;
  for (;;) {
    alignas(cmsghdr) char control[256];
    char data[64];
    iovec iov = {data, sizeof(data)};
    msghdr message = {};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    if (recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
      if (errno == EINTR)
        continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return taken;
      // A stamp already stored outweighs a later error, so the caller still gets 1.
      return taken ? taken : -1;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c;
         c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPING ||
          c->cmsg_len < CMSG_LEN(sizeof(scm_timestamping))) {
        continue;
      }
      scm_timestamping stamps;
      memcpy(&stamps, CMSG_DATA(c), sizeof(stamps));
      // ts[0] is the software stamp, and all zeros there means none was made. For example, {5 s,
      // 1999 ns} is stored as 5000001, dropping the part below a microsecond.
      const timespec& sent = stamps.ts[0];
      if (sent.tv_sec == 0 && sent.tv_nsec == 0)
        continue;
      *wall_us =
          static_cast<int64_t>(sent.tv_sec) * 1000000 + sent.tv_nsec / 1000;
      taken = 1;
    }
  }
}
