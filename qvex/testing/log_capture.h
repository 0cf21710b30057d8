// Captures the runtime's log lines while alive, so tests can check that a
// failure was reported with its message.
//
//   qvex::testing::LogCapture log;
//   net.load_param(dr);
//   EXPECT_TRUE(log.Contains("parse magic failed"));
//
// One capture at a time; the runtime's log hook is process-wide.
#ifndef QVEX_TESTING_LOG_CAPTURE_H_
#define QVEX_TESTING_LOG_CAPTURE_H_

#include <string>
#include <vector>

namespace qvex {
namespace testing {

class LogCapture {
 public:
  LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture();

  // Formatted lines, oldest first.
  std::vector<std::string> Lines() const;
  // Whether a line contains |text|.
  bool Contains(const std::string& text) const;
  int Count(const std::string& text) const;
  // Levels of the captured lines.
  std::vector<int> Levels() const;
};

}  // namespace testing
}  // namespace qvex

#endif  // QVEX_TESTING_LOG_CAPTURE_H_
