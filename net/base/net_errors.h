// The network error codes that sockets, the UDP channel and the address
// helpers return, their printable names, and the mapping of errno values.
//
//   int rv = socket->Read(buffer.get(), 512, std::move(done));
//   if (rv == net::ERR_IO_PENDING) ...          // |done| gets the result
//   net::NetErrorToString(-101);                // "net::ERR_CONNECTION_RESET"
//   net::MapPlatformError(ECONNREFUSED);        // -102
//   net::MapConnectError(EINPROGRESS);          // -1
//
// 0 is success; every failure is negative; -1 means the result comes later
// through the operation's callback. Positive results of reads and writes are
// byte counts. Pure functions; any thread.
#ifndef NET_BASE_NET_ERRORS_H_
#define NET_BASE_NET_ERRORS_H_

#include <stdint.h>

#include <string>

namespace net {

enum Error : int32_t {
  OK = 0,
#define NET_ERROR(label, value) ERR_##label = value,
#include "net/base/net_error_list.h"
#undef NET_ERROR
};

// "net::OK" for 0, "net::ERR_" and the code's name otherwise;
// "net::ERR_<unknown>" for a value that is no code.
std::string NetErrorToString(int32_t error);

// The code for an errno value. A value outside the table gives ERR_FAILED and
// one warning line naming the errno.
int32_t MapPlatformError(int os_error);

// MapPlatformError for the results of connect(): EACCES, EINPROGRESS and
// ETIMEDOUT have codes of their own, and ERR_FAILED becomes
// ERR_CONNECTION_FAILED.
int32_t MapConnectError(int os_error);

}  // namespace net

#endif  // NET_BASE_NET_ERRORS_H_
