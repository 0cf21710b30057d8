// Collects the log lines written while it exists, for tests that check what
// a component logs.
//
//   nuvela::test::LogCapture log;
//   LOG(WARNING) << "disk full";
//   log.Count("disk full");   // 1
//   log.lines()[0];           // "1 [W][...] disk full\n": severity, a space,
//                             // then the whole line
//
// Lines go to the capture only (not to the system log). The destructor puts
// back the default logging settings. One capture at a time.
//
// Threading: lines may be logged from any thread, also while the capture is
// destroyed (the destructor waits for a line being added).
#ifndef NUVELA_BASE_CORE_TEST_LOG_CAPTURE_H_
#define NUVELA_BASE_CORE_TEST_LOG_CAPTURE_H_

#include <mutex>
#include <string>
#include <vector>

#include "base/logging.h"

namespace nuvela {
namespace test {

class LogCapture {
 public:
  LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture();

  // The number of captured lines containing |text|.
  int Count(const std::string& text);
  std::vector<std::string> lines();

  // Called with each finished line.
  void Add(const std::string& text, int severity);

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace test
}  // namespace nuvela

#endif  // NUVELA_BASE_CORE_TEST_LOG_CAPTURE_H_
