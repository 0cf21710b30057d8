// Helpers shared by the wrapper's unit tests: an observer that records, a
// settable clock and a log callback that collects lines.
#ifndef VEK_WRAPPER_TEST_WRAPPER_TEST_SUPPORT_H_
#define VEK_WRAPPER_TEST_WRAPPER_TEST_SUPPORT_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "vek_wrapper/vek_wrapper.h"

class ObserverRecorder : public VekProcessorObserver {
 public:
  void OnDetection() override { events.push_back("detection"); }
  void OnDowngradeToClassic() override { events.push_back("downgrade"); }
  void OnProcessTimeout(int32_t count) override {
    events.push_back("timeout " + std::to_string(count));
  }
  void OnAnsSceneDetected(int32_t scene) override {
    events.push_back("scene " + std::to_string(scene));
  }
  void OnKeywordDetected() override { events.push_back("keyword"); }
  std::vector<std::string> events;
};

// The clock the wrappers under test read.
extern int64_t g_test_clock_ms;
int64_t TestClock();

// Lines the wrapper's log callback received.
struct CallbackLines {
  CallbackLines();
  ~CallbackLines();
  size_t Count(const std::string& fragment) const;
  static std::vector<std::pair<int32_t, std::string>>& Lines();
};

#endif  // VEK_WRAPPER_TEST_WRAPPER_TEST_SUPPORT_H_
