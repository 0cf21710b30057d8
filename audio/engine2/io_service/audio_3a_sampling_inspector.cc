/*
 * Appends trace lines to a rolling set of files, cut by the amount of capture the lines stand for
 * and not by bytes or elapsed time. Feed posts each line; on the queue, WriteLine has EnsureFile
 * open or replace the file, writes, counts, and lets Rotate retire a full one. Rotate opens
 * nothing, so a new file appears only when there is a line for it. The state has no lock: the
 * queue has to run its tasks one at a time.
 */
#include "audio/engine2/io_service/audio_3a_sampling_inspector.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <utility>

#include "audio/common/audio_log_tags.h"
#include "base/bind.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/location.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/logger/logging.h"
#include "nuvela_base/ntp/ntp_time_manager.h"

namespace nuvela {

namespace {

constexpr int32_t kLogInfo = 0;
constexpr int32_t kFrameMs = 20;
constexpr char kRecordLineMark[] = "ProcessRecordData";
constexpr char kFilePrefix[] = "a_3a_s";
constexpr mode_t kFileMode = 0660;

int64_t SystemWallTimeUs() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  // Widened before the multiplication, so the product does not overflow where tv_sec is 32 bits
  // wide.
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
}

int64_t NtpTimeUs() {
  return NtpTimeManager::GetInstance()->GetNtpTimeUs();
}

bool IsDirectory(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::shared_ptr<Audio3ASamplingInspector> Audio3ASamplingInspector::Create(
    std::string directory,
    bool enabled,
    Settings settings) {
  if (!settings.queue)
    settings.queue = GetLowPriorityDispatchQueue();
  if (!settings.network_time_us)
    settings.network_time_us = &NtpTimeUs;
  if (!settings.wall_time_us)
    settings.wall_time_us = &SystemWallTimeUs;
  // The constructor is private, out of make_shared's reach; the shared ownership set up here is
  // what makes weak_from_this in Feed work.
  return std::shared_ptr<Audio3ASamplingInspector>(new Audio3ASamplingInspector(
      std::move(directory), enabled, std::move(settings)));
}

Audio3ASamplingInspector::Audio3ASamplingInspector(std::string directory,
                                                   bool enabled,
                                                   Settings settings)
    : directory_(std::move(directory)),
      enabled_(enabled),
      settings_(std::move(settings)) {}

Audio3ASamplingInspector::~Audio3ASamplingInspector() = default;

void Audio3ASamplingInspector::Feed(const std::string& line) {
  if (!enabled_)
    return;
  settings_.queue->PostTask(
      FROM_HERE,
      base::BindOnce(
          [](std::weak_ptr<Audio3ASamplingInspector> weak, std::string line) {
            // The lock keeps the inspector alive for the whole write, even if its owner lets go
            // meanwhile.
            if (auto inspector = weak.lock())
              inspector->WriteLine(line);
          },
          weak_from_this(), line));
}

void Audio3ASamplingInspector::WriteLine(const std::string& line) {
  if (!EnsureFile())
    return;
  if (!file_.WriteAtCurrentPosAndCheck(line.data(), line.size())) {
    // The failed line is not written again; closing makes the next line start a new file with its
    // count at zero.
    CloseFile();
    return;
  }
  if (line.find(kRecordLineMark) != std::string::npos)
    written_ms_ += kFrameMs;
  if (file_.IsValid() && written_ms_ > kFileDurationMs - 1)
    Rotate();
}

bool Audio3ASamplingInspector::EnsureFile() {
  // An open descriptor outlives the file's name: without this check, lines would go on into a file
  // deleted from outside, unseen in the directory.
  if (!current_path_.empty() &&
      !base::PathExists(base::FilePath(current_path_))) {
    CloseFile();
  }
  if (!file_.IsValid() && IsDirectory(directory_)) {
    int64_t stamp = settings_.network_time_us();
    if (stamp <= 0)
      stamp = settings_.wall_time_us();
    // Names are never reused: a clock that stands still or steps back
    // still gives a name of its own.
    stamp = std::max(stamp, last_stamp_us_ + 1);
    // A stamp whose file cannot be created is used up and the next microsecond is tried. After 100
    // failures the line is dropped, and the next line starts from a later stamp.
    for (int attempt = 0; attempt < 100 && !file_.IsValid(); ++attempt) {
      char name[64];
      snprintf(name, sizeof(name), "%s_%lld.dat", kFilePrefix,
               static_cast<long long>(stamp));
      std::string path = directory_ + "/" + name;
      file_.Initialize(base::FilePath(path),
                       base::File::kCreateNew | base::File::kWrite);
      last_stamp_us_ = stamp++;
      if (file_.IsValid()) {
        current_path_ = std::move(path);
        written_ms_ = 0;
        LogPrintTagged(kLogInfo, __FILE__, __LINE__, &kAudioIoLogTag,
                       "%sCreate file: %s", "", current_path_.c_str());
        // The umask may have narrowed the mode at creation; chmod sets 0660 regardless.
        chmod(current_path_.c_str(), kFileMode);
      }
    }
  }
  if (!file_.IsValid()) {
    CloseFile();
    return false;
  }
  return true;
}

void Audio3ASamplingInspector::Rotate() {
  finished_paths_.push_back(current_path_);
  if (finished_paths_.size() > kMaxFinishedFiles) {
    // A copy, since pop_front destroys the element.
    const std::string oldest = finished_paths_.front();
    finished_paths_.pop_front();
    if (!oldest.empty() && base::PathExists(base::FilePath(oldest))) {
      base::DeleteFile(base::FilePath(oldest), false);
      LogPrintTagged(kLogInfo, __FILE__, __LINE__, &kAudioIoLogTag,
                     "%sDelete old file: %s because the number of files "
                     "exceeds 5",
                     "", oldest.c_str());
    }
  }
  CloseFile();
}

void Audio3ASamplingInspector::CloseFile() {
  file_.Close();
  current_path_.clear();
}

}  // namespace nuvela
