// IoWorkingStatusPrinter: writes one summary line of a device stream to the
// log every 40 s when the stream's behaviour changed (more than 10 % in the
// audio ms, the callback count or the average callback duration, or new
// device properties).
//
//   auto printer = std::make_shared<IoWorkingStatusPrinter>(
//       IoWorkingStatusPrinter::kCapture);
//   printer->Start();       // the first report, 40 s later, always prints
//   printer->OnIoData(10);  // per callback, from the audio thread
//   // "Recordervolume type: kVoip, sample rate: 48000 ,channels: 1 Within
//   //  40000 ms, 0 produced 40000 ms data, callback count is 4000, average
//   //  io duration is 10 ms."
//
// Threading: OnIoData from any audio thread (atomics); the rest, and the
// reports, on the thread that started it (which needs a task runner; without
// one no report is made).
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_IO_WORKING_STATUS_PRINTER_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_IO_WORKING_STATUS_PRINTER_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/common/audio_types.h"

namespace base {
class TaskRunner;
}  // namespace base

namespace nuvela {

class IoWorkingStatusPrinter
    : public std::enable_shared_from_this<IoWorkingStatusPrinter> {
 public:
  enum IoType : int32_t { kCapture = 0, kPlayout = 1, kPublish = 2, kLoopback = 3 };
  static constexpr int64_t kPeriodUs = 40000000;

  explicit IoWorkingStatusPrinter(int32_t io_type);
  IoWorkingStatusPrinter(const IoWorkingStatusPrinter&) = delete;
  IoWorkingStatusPrinter& operator=(const IoWorkingStatusPrinter&) = delete;

  // "kCapture", "kPlayout", "kPublish", "kLoopback", else
  // "IOType::UN_DEF(<n>)".
  static std::string TypeName(int32_t io_type);

  void Start();
  void Stop();
  void OnIoData(int32_t ms);
  void SetDeviceInfo(const AudioDeviceProperties& properties);
  // The line a report would print now (tests).
  std::string ReportLine(int64_t elapsed_ms);
  // Whether a report after a window of |previous_sum| ms in
  // |previous_count| callbacks prints.
  bool ShouldPrint(int32_t previous_sum, int32_t previous_count);

 private:
  void Report(int32_t previous_sum, int32_t previous_count);
  void Arm(int32_t previous_sum, int32_t previous_count);
  void ResetWindow();

  const int32_t io_type_;
  std::atomic<bool> running_{false};
  std::atomic<int32_t> sum_{0};
  std::atomic<int32_t> count_{0};
  std::mutex mutex_;  // the device properties, the changed flag
  std::optional<AudioDeviceProperties> properties_;
  bool changed_ = false;
  int64_t window_start_us_ = 0;
  std::atomic<int64_t> generation_{0};
  bool pending_ = false;
};

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_IO_WORKING_STATUS_PRINTER_H_
