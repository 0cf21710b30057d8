#include "platform/sys/socket.h"

#include <errno.h>
#include <signal.h>

namespace {

// Ignores SIGPIPE once for the process, unless a handler is installed.
bool IgnoreSigpipe() {
  struct sigaction current = {};
  if (sigaction(SIGPIPE, nullptr, &current) != 0)
    return false;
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
    static const bool ignored = IgnoreSigpipe();
    if (!ignored) {
      errno = EINVAL;
      return -1;
    }
    return 0;
  }
  if (level == IPPROTO_TCP && name == TCP_KEEPALIVE)
    name = TCP_KEEPIDLE;
  return ::setsockopt(fd, level, name, static_cast<const void*>(value), length);
}
