// FreshLogCapture: a LogCapture that first makes every log site print its
// next line, so that the lines a test expects are not dropped as repeats of
// an earlier test's (or an earlier repetition's) lines.
//
//   nuvela::test::FreshLogCapture log;
//   ... the code logs "socket error:..." ...
//   log.Count("socket error:");   // 1, also in the 20th repetition
//
// One capture at a time; see LogCapture.
#ifndef NUVELA_BASE_NTP_TEST_FRESH_LOG_CAPTURE_H_
#define NUVELA_BASE_NTP_TEST_FRESH_LOG_CAPTURE_H_

#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/logger/log_filter.h"

namespace nuvela {
namespace test {

class FreshLogCapture : public LogCapture {
 public:
  FreshLogCapture() {
    LogFilterRegistry::GetInstance()->ForgetAllSitesForTesting();
  }
};

}  // namespace test
}  // namespace nuvela

#endif  // NUVELA_BASE_NTP_TEST_FRESH_LOG_CAPTURE_H_
