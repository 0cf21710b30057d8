// KeyMetricsReporter: the process-wide counter of the voice services' key
// events (a session started, stopped, failed; a synthesis completed and how
// fast the offline engine ran), sent to the quality-report service when a
// session ends.
//
//   auto* r = KeyMetricsReporter::GetInstance();
//   r->CountOnce(kKeyMetricsBusinessAsr, 186300);   // once per process
//   r->Add(kKeyMetricsBusinessAsr, 186301, 1);
//   r->Report(kKeyMetricsBusinessAsr, "1400000001", "voice-7");  // posted
//
// Threading: CountOnce and Add may be called from any thread; Report posts
// the sending to "nuvela_main".
#ifndef SDK_VOXCORE_DATA_REPORT_KEY_METRICS_REPORT_H_
#define SDK_VOXCORE_DATA_REPORT_KEY_METRICS_REPORT_H_

#include <stdint.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace nuvela {

class StatusCenter;

namespace voxcore {

// Business 1 is recognition; every other value selects synthesis.
constexpr int32_t kKeyMetricsBusinessTts = 0;
constexpr int32_t kKeyMetricsBusinessAsr = 1;

class KeyMetricsReporter {
 public:
  static KeyMetricsReporter* GetInstance();

  // Records `metric_id` with value 1 the first time the pair is seen.
  void CountOnce(int32_t business, uint32_t metric_id);
  // Records `value` for `metric_id` every time.
  void Add(int32_t business, uint32_t metric_id, uint32_t value);
  // Sends what was collected for `business` since the last report.
  void Report(int32_t business, const std::string& sdk_app_id,
              const std::string& user_id);
  // Waits at most `timeout` until the reports asked for so far have each
  // been tried once; true when all were delivered (or none was made, or
  // the environment names no report address). For a process about to exit
  // right after its last session, which would otherwise end before its
  // report leaves. Any thread but "nuvela_main".
  bool WaitUntilReportsTried(std::chrono::milliseconds timeout);

  KeyMetricsReporter(const KeyMetricsReporter&) = delete;
  KeyMetricsReporter& operator=(const KeyMetricsReporter&) = delete;

  // Whether |text| is an application id a report can carry: a decimal
  // number up to 4294967295, after optional leading white space and '+'.
  static bool ParseSdkAppId(const std::string& text, uint32_t* app_id);

 private:
  KeyMetricsReporter();
  ~KeyMetricsReporter();

  StatusCenter* CollectorFor(int32_t business);
  // Runs on "nuvela_main".
  void DoReport(int32_t business, const std::string& sdk_app_id,
                const std::string& user_id);

  // One store per business group, so that collecting one group leaves the
  // other, and the process-wide statistics, alone.
  const std::unique_ptr<StatusCenter> asr_metrics_;
  const std::unique_ptr<StatusCenter> tts_metrics_;

  std::mutex once_mutex_;
  std::set<std::pair<bool, uint32_t>> counted_once_;  // (is asr, metric id)

  bool channel_initialized_ = false;  // on "nuvela_main" only
};

}  // namespace voxcore
}  // namespace nuvela

#endif  // SDK_VOXCORE_DATA_REPORT_KEY_METRICS_REPORT_H_
