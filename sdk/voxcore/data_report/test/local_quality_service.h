// Keeps a test process's quality reports (the key-metrics reports) on
// loopback: the first call starts an HTTP server that accepts and keeps
// them and points the service environment's end-report URL at it, for the
// rest of the process. The report channel takes the URL when it is first
// made, so route before anything reports.
//
//   ASSERT_TRUE(test::RouteQualityReportsToLoopback());
//   ... sessions start and stop, or KeyMetricsReporter::Report ...
//   std::vector<std::string> bodies = test::WaitForQualityReports(2);
//   // the packets as sent, in arrival order (read them with
//   // key_metrics_packet.h)
//
// Threading: any thread.
#ifndef SDK_VOXCORE_DATA_REPORT_TEST_LOCAL_QUALITY_SERVICE_H_
#define SDK_VOXCORE_DATA_REPORT_TEST_LOCAL_QUALITY_SERVICE_H_

#include <stddef.h>

#include <string>
#include <vector>

namespace nuvela {
namespace test {

// False when the server could not start or the environment refused it.
bool RouteQualityReportsToLoopback();

// Every report body received so far.
std::vector<std::string> QualityReports();

// Waits until at least |count| reports arrived in all, or a minute passed;
// returns them all.
std::vector<std::string> WaitForQualityReports(size_t count);

}  // namespace test
}  // namespace nuvela

#endif  // SDK_VOXCORE_DATA_REPORT_TEST_LOCAL_QUALITY_SERVICE_H_
