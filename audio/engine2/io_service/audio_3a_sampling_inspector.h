// Audio3ASamplingInspector: a rolling sample of the 3A command trace on
// disk. It writes the lines a DspCommandRecorder hands it into files of
// about one minute of processed capture each ("a_3a_s_<µs>.dat" in its
// directory) and keeps the newest five finished files besides the current.
//
//   auto inspector = nuvela::Audio3ASamplingInspector::Create("/.../3a");
//   inspector->Feed("[03-07/09:05:01.000]\tProcessRecordData\t...\n");
//   // 3000 "ProcessRecordData" lines (60 s of 20 ms frames) per file
//
// The µs in a name is network time, or the local wall clock while network
// time is not synchronised; a name is never used twice.
//
// Threading: Feed may be called on any thread and only posts; all file
// work runs on the low-priority queue, where the inspector's state lives.
// Posted work holds a weak reference: it is dropped once the inspector is
// gone.
#ifndef AUDIO_ENGINE2_IO_SERVICE_AUDIO_3A_SAMPLING_INSPECTOR_H_
#define AUDIO_ENGINE2_IO_SERVICE_AUDIO_3A_SAMPLING_INSPECTOR_H_

#include <stdint.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "base/files/file.h"

namespace nuvela {

class DispatchQueue;

class Audio3ASamplingInspector
    : public std::enable_shared_from_this<Audio3ASamplingInspector> {
 public:
  // Finished files kept besides the current one.
  static constexpr size_t kMaxFinishedFiles = 5;
  // Processed capture per file, ms (3000 frames of 20 ms).
  static constexpr int32_t kFileDurationMs = 60000;

  struct Settings {
    // Default: the low-priority queue.
    std::shared_ptr<DispatchQueue> queue;
    // Network time in µs since 1970, 0 before synchronisation; default: the
    // NTP time manager.
    std::function<int64_t()> network_time_us;
    // Wall clock in µs since 1970; default: the system clock.
    std::function<int64_t()> wall_time_us;
  };

  static std::shared_ptr<Audio3ASamplingInspector> Create(
      std::string directory,
      bool enabled = true,
      Settings settings = Settings());

  Audio3ASamplingInspector(const Audio3ASamplingInspector&) = delete;
  Audio3ASamplingInspector& operator=(const Audio3ASamplingInspector&) = delete;
  ~Audio3ASamplingInspector();

  // Queues a copy of |line| (its own line end included) for the file;
  // nothing while disabled.
  void Feed(const std::string& line);

  const std::string& directory() const { return directory_; }

 private:
  Audio3ASamplingInspector(std::string directory,
                           bool enabled,
                           Settings settings);

  void WriteLine(const std::string& line);
  bool EnsureFile();
  void Rotate();
  void CloseFile();

  const std::string directory_;
  const bool enabled_;
  const Settings settings_;
  // The queue's thread only.
  std::string current_path_;
  std::deque<std::string> finished_paths_;
  base::File file_;
  int32_t written_ms_ = 0;
  int64_t last_stamp_us_ = 0;
};

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_IO_SERVICE_AUDIO_3A_SAMPLING_INSPECTOR_H_
