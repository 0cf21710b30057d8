// ScopedLogCapture (tests only): collects the base-logging lines written while
// it lives, instead of sending them to the system log. Every log site starts
// afresh with it, so a line is captured even if its site printed it before.
// One at a time; the test thread only.
//
//   zip::test::ScopedLogCapture log;
//   Unzip(...);
//   EXPECT_TRUE(log.Contains("FILE_ERROR_EXISTS"));

#ifndef ZIP_TEST_SCOPED_LOG_CAPTURE_H_
#define ZIP_TEST_SCOPED_LOG_CAPTURE_H_

#include <string>
#include <vector>

#include "base/callback.h"
#include "base/logging.h"

namespace zip {
namespace test {

class ScopedLogCapture {
 public:
  ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;
  // Restores the default logging settings.
  ~ScopedLogCapture();

  // Whether some captured line contains |text|.
  bool Contains(const std::string& text) const;
  // Every captured line, joined, for failure messages.
  std::string Text() const;

 private:
  void Record(const std::string& line, int severity);

  base::LogCallback callback_;
  std::vector<std::string> lines_;
};

}  // namespace test
}  // namespace zip

#endif  // ZIP_TEST_SCOPED_LOG_CAPTURE_H_
