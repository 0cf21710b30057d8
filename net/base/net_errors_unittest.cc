/*
 * Checks error names and errno mappings against tables of expected values, then the small value
 * and buffer types of the same directory. Log capture is part of the mapping tests, because an
 * unknown errno must produce a warning and a known one must not. The remaining tests cover shared
 * ownership of buffer bytes, list order and copies, and the self-pointing socket address.
 */
#include "net/base/net_errors.h"

#include <errno.h>

#include <gtest/gtest.h>

#include "net/base/address_list.h"
#include "net/base/io_buffer.h"
#include "net/test/scoped_log_capture.h"

namespace net {
namespace {

// Gaps such as -28 and -143 sit next to listed codes, and 1 stands for positive values, which are
// byte counts and not errors.
TEST(NetErrorsTest, NamesCodesAndUnknownValues) {
  const struct {
    int32_t code;
    const char* text;
  } kCases[] = {
      {0, "net::OK"},
      {-1, "net::ERR_IO_PENDING"},
      {-28, "net::ERR_<unknown>"},
      {-29, "net::ERR_CLEARTEXT_NOT_PERMITTED"},
      {-101, "net::ERR_CONNECTION_RESET"},
      {-142, "net::ERR_MSG_TOO_BIG"},
      {-143, "net::ERR_<unknown>"},
      {-147, "net::ERR_ADDRESS_IN_USE"},
      {-217, "net::ERR_CERT_END"},
      {-807, "net::ERR_DNS_HTTP_FAILED"},
      {-808, "net::ERR_<unknown>"},
      {1, "net::ERR_<unknown>"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(c.text, NetErrorToString(c.code));
  }
}

// Tries each value from -1000 to -1 and counts those with a name. Adding or removing a list entry
// in that range means changing the expected total; an entry below -1000 would not be seen.
TEST(NetErrorsTest, EveryListedCodeHasItsOwnName) {
  int named = 0;
  for (int32_t code = -1000; code < 0; ++code) {
    if (NetErrorToString(code) != "net::ERR_<unknown>")
      ++named;
  }
  EXPECT_EQ(224, named);
}

TEST(NetErrorsTest, MapsErrnoValues) {
  const struct {
    int os_error;
    int32_t code;
  } kCases[] = {
      {0, OK},
      {EAGAIN, ERR_IO_PENDING},
      {EWOULDBLOCK, ERR_IO_PENDING},
      {EPERM, ERR_ACCESS_DENIED},
      {EROFS, ERR_ACCESS_DENIED},
      {ENOTDIR, ERR_FILE_NOT_FOUND},
      {EINVAL, ERR_INVALID_ARGUMENT},
      {EBADF, ERR_INVALID_HANDLE},
      {EMFILE, ERR_INSUFFICIENT_RESOURCES},
      {ENOMEM, ERR_OUT_OF_MEMORY},
      {EDQUOT, ERR_FILE_NO_SPACE},
      {EPIPE, ERR_CONNECTION_RESET},
      {ECONNRESET, ERR_CONNECTION_RESET},
      {EMSGSIZE, ERR_MSG_TOO_BIG},
      {EOPNOTSUPP, ERR_NOT_IMPLEMENTED},
      {EHOSTUNREACH, ERR_ADDRESS_UNREACHABLE},
      {EADDRINUSE, ERR_ADDRESS_IN_USE},
      {EADDRNOTAVAIL, ERR_ADDRESS_INVALID},
      {ENETDOWN, ERR_INTERNET_DISCONNECTED},
      {ENOBUFS, ERR_NO_BUFFER_SPACE},
      {ENOTCONN, ERR_SOCKET_NOT_CONNECTED},
      {ETIMEDOUT, ERR_TIMED_OUT},
      {ECONNREFUSED, ERR_CONNECTION_REFUSED},
      {ECANCELED, ERR_ABORTED},
  };
  // The capture is in place before the loop, so a value that fell through to the default branch
  // would be counted at the end.
  test::ScopedLogCapture log;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.os_error);
    EXPECT_EQ(c.code, MapPlatformError(c.os_error));
  }
  EXPECT_EQ(0, log.Count(base::LOG_WARNING, "mapped to net::ERR_FAILED"));
}

TEST(NetErrorsTest, UnknownErrnoFailsWithOneWarning) {
  test::ScopedLogCapture log;
  // EIO has no case in the table, so it takes the fallback path.
  EXPECT_EQ(ERR_FAILED, MapPlatformError(EIO));
  // The middle of the message is the system's text for errno 5, so this expectation depends on the
  // platform's wording.
  EXPECT_EQ(1, log.Count(base::LOG_WARNING,
                         "Unknown error Input/output error (5) mapped to "
                         "net::ERR_FAILED"))
      << log.All();
  EXPECT_EQ(ERR_CONNECTION_FAILED, MapConnectError(EIO));
  // The capture keeps earlier lines: one warning from the direct call plus one from the connect
  // mapping, which goes through the same fallback, makes 2.
  EXPECT_EQ(2, log.Count(base::LOG_WARNING, "mapped to net::ERR_FAILED"));
}

// The first three values have connect codes of their own; the others show that the general table
// is used unchanged, success included.
TEST(NetErrorsTest, MapsConnectResults) {
  const struct {
    int os_error;
    int32_t code;
  } kCases[] = {
      {EACCES, ERR_NETWORK_ACCESS_DENIED},
      {EINPROGRESS, ERR_IO_PENDING},
      {ETIMEDOUT, ERR_CONNECTION_TIMED_OUT},
      {ECONNREFUSED, ERR_CONNECTION_REFUSED},
      {EPERM, ERR_ACCESS_DENIED},
      {0, OK},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.os_error);
    EXPECT_EQ(c.code, MapConnectError(c.os_error));
  }
}

// Plays the part of a socket that holds a buffer during a pending operation while the caller lets
// go of it.
TEST(IoBufferTest, PendingHolderKeepsTheBytes) {
  auto buffer = base::MakeRefCounted<IoBufferWithSize>(4);
  EXPECT_EQ(4, buffer->size());
  // The holder uses the base type, so the last release goes through the virtual destructor of
  // IoBuffer.
  base::RefPtr<IoBuffer> pending = buffer;
  EXPECT_EQ(2, buffer->GetRefCount());
  memcpy(buffer->data(), "abcd", 4);
  buffer = nullptr;
  // Dropping the caller's reference takes the count from 2 to 1, and the bytes must still be
  // readable.
  EXPECT_TRUE(pending->HasOneRef());
  EXPECT_EQ(0, memcmp(pending->data(), "abcd", 4));
}

TEST(AddressListTest, KeepsOrderAndName) {
  IpAddress a(127, 0, 0, 1);
  IpAddress b;
  ASSERT_TRUE(b.AssignFromIpLiteral("::1"));
  AddressList list(a, 80);
  list.push_back(IpEndpoint(b, 81));
  list.set_canonical_name("loop");
  // Default construction followed by assignment exercises the assignment operator rather than the
  // copy constructor; both the endpoints and the name must carry over.
  AddressList copy;
  copy = list;
  ASSERT_EQ(2u, copy.size());
  EXPECT_EQ(IpEndpoint(a, 80), copy[0]);
  EXPECT_EQ(IpEndpoint(b, 81), copy[1]);
  EXPECT_EQ("loop", copy.canonical_name());
  EXPECT_TRUE(AddressList().empty());
  EXPECT_TRUE(AddressList().canonical_name().empty());
}

TEST(SockaddrStorageTest, CopyPointsAtItsOwnStorage) {
  SockaddrStorage storage;
  // A new object reports its full capacity, which ToSockAddr needs as the room available before it
  // shrinks the length to 16.
  EXPECT_EQ(128u, storage.addr_len);
  IpEndpoint endpoint(IpAddress(10, 1, 2, 3), 8080);
  ASSERT_TRUE(endpoint.ToSockAddr(storage.addr, &storage.addr_len));
  EXPECT_EQ(16u, storage.addr_len);
  SockaddrStorage copy(storage);
  // A member-wise copy would share the pointer and leave the copy referring to the original's
  // storage.
  EXPECT_NE(storage.addr, copy.addr);
  EXPECT_EQ(16u, copy.addr_len);
  IpEndpoint back;
  // Reading through the copy's own pointer and length shows that the address bytes were copied
  // too.
  ASSERT_TRUE(back.FromSockAddr(copy.addr, copy.addr_len));
  EXPECT_EQ(endpoint, back);
  // A length one short of a sockaddr_in is refused.
  EXPECT_FALSE(back.FromSockAddr(copy.addr, 15));
}

}  // namespace
}  // namespace net
