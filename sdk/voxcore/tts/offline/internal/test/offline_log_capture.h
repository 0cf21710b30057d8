// OfflineLogCapture (tests only): the lines the SDK logging pipeline served
// while it lives. Logging is started once per process, into a temporary
// directory; each capture drains the logging thread before it reads.
//
//   OfflineLogCapture log;
//   DecodeUtf8("\xff", &out);
//   EXPECT_TRUE(log.Contains("invalid leading byte"));
//
// One capture at a time; any thread may log while it lives.
#ifndef SDK_VOXCORE_TTS_OFFLINE_INTERNAL_TEST_OFFLINE_LOG_CAPTURE_H_
#define SDK_VOXCORE_TTS_OFFLINE_INTERNAL_TEST_OFFLINE_LOG_CAPTURE_H_

#include <string>
#include <vector>

namespace voxcore {
namespace offline {
namespace test {

struct CapturedLine {
  std::string text;
  // Application level: 1 info, 2 warning, 3 error.
  int level = 0;
};

class OfflineLogCapture {
 public:
  // Starts logging if needed and forgets every line served before.
  OfflineLogCapture();
  OfflineLogCapture(const OfflineLogCapture&) = delete;
  OfflineLogCapture& operator=(const OfflineLogCapture&) = delete;
  ~OfflineLogCapture();

  // Every line served since construction (or the last Clear()).
  std::vector<CapturedLine> Lines() const;
  // Whether a line contains |needle|.
  bool Contains(const std::string& needle) const;
  // Lines that contain |needle|.
  int Count(const std::string& needle) const;
  // Error lines (level 3).
  int ErrorCount() const;
  // All lines joined, for failure messages.
  std::string Text() const;
  void Clear();
};

}  // namespace test
}  // namespace offline
}  // namespace voxcore

#endif  // SDK_VOXCORE_TTS_OFFLINE_INTERNAL_TEST_OFFLINE_LOG_CAPTURE_H_
