// A recording KeyMetricsReporter for the session's tests, linked only while
// the reporter itself is not part of the tree: every call is kept, in order,
// for the test to read.
//
//   TakeRecordedKeyMetrics();   // e.g. {"CountOnce 1 186300", "Add 1 186301 1",
//                               //       "Report 1 1400000001 voice-7"}
//
// Threading: any thread.
#ifndef SDK_VOXCORE_ASR_TEST_RECORDING_KEY_METRICS_H_
#define SDK_VOXCORE_ASR_TEST_RECORDING_KEY_METRICS_H_

#include <string>
#include <vector>

namespace nuvela {
namespace voxcore {

// The calls since the last take, one line each.
std::vector<std::string> TakeRecordedKeyMetrics();

}  // namespace voxcore
}  // namespace nuvela

#endif  // SDK_VOXCORE_ASR_TEST_RECORDING_KEY_METRICS_H_
