/*
 * Translates errno values into the network error codes, with one table for general system calls
 * and a thin layer over it for connect(). The connect layer handles the few values that mean
 * something different there and passes the rest to the general table. Values outside the table are
 * logged with the system's own error text.
 */
#include <errno.h>
#include <string.h>

#include "base/logging.h"
#include "base/strings/stringprintf.h"
#include "net/base/net_errors.h"

namespace net {
namespace {

// strerror_r returns an int (XSI) on Apple and a pointer (GNU) on glibc.
[[maybe_unused]] const char* ErrorText(int result, const char* buffer) {
  // In this form the text is in the buffer, and only when the call succeeded.
  return result == 0 ? buffer : "Unknown error";
}
// The GNU form may return a static string and leave the buffer unused, so the returned pointer is
// what counts. Overload resolution on the result type picks the right version, leaving the other
// unused on that platform.
[[maybe_unused]] const char* ErrorText(const char* text,
                                       const char* /*buffer*/) {
  return text;
}

}  // namespace

int32_t MapPlatformError(int os_error) {
  switch (os_error) {
    case 0:
      return OK;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Where both names have the same value, a second case label would not compile; ENOTSUP below
    // is guarded for the same reason.
    case EWOULDBLOCK:
#endif
      return ERR_IO_PENDING;
    case EPERM:
    case EACCES:
    case EISDIR:
    case ETXTBSY:
    case EROFS:
      return ERR_ACCESS_DENIED;
    case ENOENT:
    case ENOTDIR:
      return ERR_FILE_NOT_FOUND;
    case E2BIG:
    case EFAULT:
    case ENODEV:
    case EINVAL:
      return ERR_INVALID_ARGUMENT;
    case EBADF:
      return ERR_INVALID_HANDLE;
    case EDEADLK:
    case EBUSY:
    case ENFILE:
    case EMFILE:
    case EUSERS:
    case ENOLCK:
      return ERR_INSUFFICIENT_RESOURCES;
    case ENOMEM:
      return ERR_OUT_OF_MEMORY;
    case EEXIST:
      return ERR_FILE_EXISTS;
    case EFBIG:
      return ERR_FILE_TOO_BIG;
    case ENOSPC:
    case EDQUOT:
      return ERR_FILE_NO_SPACE;
    case EPIPE:
    case ENETRESET:
    case ECONNRESET:
      return ERR_CONNECTION_RESET;
    case EMSGSIZE:
      return ERR_MSG_TOO_BIG;
    case ENOPROTOOPT:
#if EOPNOTSUPP != ENOTSUP
    case ENOTSUP:
#endif
    case EOPNOTSUPP:
    case ENOSYS:
      return ERR_NOT_IMPLEMENTED;
    case EAFNOSUPPORT:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
      return ERR_ADDRESS_UNREACHABLE;
    case EADDRINUSE:
      return ERR_ADDRESS_IN_USE;
    case EADDRNOTAVAIL:
      return ERR_ADDRESS_INVALID;
    case ENETDOWN:
      return ERR_INTERNET_DISCONNECTED;
    case ECONNABORTED:
      return ERR_CONNECTION_ABORTED;
    case ENOBUFS:
      return ERR_NO_BUFFER_SPACE;
    case EISCONN:
      return ERR_SOCKET_IS_CONNECTED;
    case ENOTCONN:
      return ERR_SOCKET_NOT_CONNECTED;
    case ETIMEDOUT:
      return ERR_TIMED_OUT;
    case ECONNREFUSED:
      return ERR_CONNECTION_REFUSED;
    case ENAMETOOLONG:
      return ERR_FILE_PATH_TOO_LONG;
    case ECANCELED:
      return ERR_ABORTED;
    default:
      break;
  }
  // Reached only for values without a case above, since each of those returns.
  char buffer[256] = {};
  const char* text =
      ErrorText(strerror_r(os_error, buffer, sizeof(buffer)), buffer);
  LOG(WARNING) << base::StringPrintf(
      "Unknown error %s (%d) mapped to net::ERR_FAILED", text, os_error);
  return ERR_FAILED;
}

int32_t MapConnectError(int os_error) {
  switch (os_error) {
    // The general table would give ERR_ACCESS_DENIED here; EPERM still does.
    case EACCES:
      return ERR_NETWORK_ACCESS_DENIED;
    // The connection is still being made, which is not a failure. The general table has no case
    // for this value and would log a warning and return ERR_FAILED.
    case EINPROGRESS:
      return ERR_IO_PENDING;
    case ETIMEDOUT:
      return ERR_CONNECTION_TIMED_OUT;
    default: {
      const int32_t error = MapPlatformError(os_error);
      // Only an unlisted errno yields ERR_FAILED, and its warning has been logged by then; the
      // replacement just tells the caller that connecting failed.
      return error == ERR_FAILED ? ERR_CONNECTION_FAILED : error;
    }
  }
}

}  // namespace net
