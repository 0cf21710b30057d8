// ScopedLogCapture: collects the base-library log lines written while it
// lives, so that tests can check the lines a failure must leave.
//
//   net::test::ScopedLogCapture log;
//   net::MapPlatformError(EIO);
//   log.Count(base::LOG_WARNING, "mapped to net::ERR_FAILED");   // 1
//
// Lines may arrive from any thread. One capture at a time per process.
#ifndef NET_TEST_SCOPED_LOG_CAPTURE_H_
#define NET_TEST_SCOPED_LOG_CAPTURE_H_

#include <string>
#include <utility>
#include <vector>

#include "base/callback.h"
#include "base/logging.h"
#include "base/synchronization/lock.h"

namespace net {
namespace test {

class ScopedLogCapture {
 public:
  ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;
  ~ScopedLogCapture();

  // The number of lines of |severity| containing |text|.
  int Count(int severity, const std::string& text) const;
  // Every line so far, joined; for failure messages.
  std::string All() const;

 private:
  void Record(const std::string& text, int severity);

  base::LogCallback callback_;
  mutable base::Lock lock_;
  std::vector<std::pair<std::string, int>> lines_;
};

}  // namespace test
}  // namespace net

#endif  // NET_TEST_SCOPED_LOG_CAPTURE_H_
