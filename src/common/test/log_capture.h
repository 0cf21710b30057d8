// Collects the library's log lines while it lives, for tests.
//
//   VekLogCapture log;
//   VekRingBuffer_WriteAudioData(rb, big, 1000);
//   EXPECT_EQ(1u, log.Count("overrun state 0 -> 1"));
//
// It installs itself as the log delegate and restores the default sink when
// destroyed. Lines may arrive on any thread.
#ifndef SRC_COMMON_TEST_LOG_CAPTURE_H_
#define SRC_COMMON_TEST_LOG_CAPTURE_H_

#include <stddef.h>
#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

struct VekLogLine {
  int32_t level;
  std::string text;
};

class VekLogCapture {
 public:
  VekLogCapture();
  VekLogCapture(const VekLogCapture&) = delete;
  VekLogCapture& operator=(const VekLogCapture&) = delete;
  ~VekLogCapture();

  std::vector<VekLogLine> Lines() const;
  // Lines that contain |fragment|.
  size_t Count(const std::string& fragment) const;
  void Clear();

 private:
  static void OnLine(void* self, int32_t level, const char* text);

  mutable std::mutex mutex_;
  std::vector<VekLogLine> lines_;
};

#endif  // SRC_COMMON_TEST_LOG_CAPTURE_H_
