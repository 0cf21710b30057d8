// Keeps a test process's quality reports (the key-metrics report a
// recognition session sends when it stops) on loopback: the first call
// starts an HTTP server that accepts and counts them and points the service
// environment's end-report URL at it, for the rest of the process. The
// report channel takes the URL when it is first made, so call this before
// any session stops.
//
//   test::SendReportsToLocalSink();
//   ... sessions start and stop ...
//   test::LocalReportCount();   // reports received so far
//
// Threading: any thread.
#ifndef SDK_VOXCORE_C_INTERFACE_TEST_LOCAL_REPORT_SINK_H_
#define SDK_VOXCORE_C_INTERFACE_TEST_LOCAL_REPORT_SINK_H_

namespace nuvela {
namespace test {

// False when the server could not start or the environment refused the URL.
bool SendReportsToLocalSink();
int LocalReportCount();

}  // namespace test
}  // namespace nuvela

#endif  // SDK_VOXCORE_C_INTERFACE_TEST_LOCAL_REPORT_SINK_H_
