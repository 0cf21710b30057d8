// TestCompletion: the completion callback of one socket operation in a test,
// and a wait for it.
//
//   net::test::TestCompletion done;
//   int rv = socket.Read(buffer.get(), 16, done.Callback());
//   rv = done.GetResult(&io, rv);   // rv itself unless it was -1
//
// Threading: the test thread.
#ifndef NET_TEST_TEST_COMPLETION_H_
#define NET_TEST_TEST_COMPLETION_H_

#include <stdint.h>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "net/base/net_errors.h"
#include "net/socket/socket_posix.h"
#include "net/test/io_task_environment.h"

namespace net {
namespace test {

struct TestCompletion {
  // Not a result any operation gives.
  static constexpr int32_t kNone = 1 << 30;

  bool done() const { return value != kNone; }
  CompletionOnceCallback Callback() {
    value = kNone;
    return base::BindOnce([](int32_t* out, int32_t rv) { *out = rv; }, &value);
  }
  // |rv| when it is not ERR_IO_PENDING; else the callback's result, run for.
  int32_t GetResult(IoTaskEnvironment* io, int32_t rv) {
    if (rv != ERR_IO_PENDING)
      return rv;
    EXPECT_TRUE(io->RunUntil([this] { return done(); }))
        << "the operation did not complete";
    return value;
  }

  int32_t value = kNone;
};

}  // namespace test
}  // namespace net

#endif  // NET_TEST_TEST_COMPLETION_H_
