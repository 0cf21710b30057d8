#include "nuvela_base/logger/log_file_writer.h"

#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <tuple>
#include <vector>

#include "base/bind.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/posix/eintr_wrapper.h"
#include "base/process/process_handle.h"
#include "base/single_thread_task_runner.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/stringprintf.h"
#include "base/threading/thread.h"
#include "base/time/default_tick_clock.h"
#include "nuvela_base/core/thread_manager.h"

namespace nuvela {

namespace {

constexpr char kLogPattern[] = "Nuvela_*.clog";
constexpr char kRecordPattern[] = "Nuvela_*.qrec";
constexpr char kExtension[] = ".clog";
constexpr int64_t kRollCheckUs = 60LL * 1000000;
constexpr int64_t kSizeCheckUs = 3600LL * 1000000;
constexpr int64_t kRetentionCheckUs = 86400LL * 1000000;

struct FoundFile {
  base::FilePath path;
  int64_t size;
  base::Time modified;
};

// Whether |path| is a regular file itself, not a link to one; |info| gets
// its own description.
bool IsPlainFile(const base::FilePath& path, struct stat* info) {
  return lstat(path.value().c_str(), info) == 0 && S_ISREG(info->st_mode);
}

// Every log and record file under |dir|, subdirectories included. Links
// are neither followed nor returned: what retention and the size cap
// delete lies inside the directory.
std::atomic<void (*)()> g_scan_observer{nullptr};

std::vector<FoundFile> FindLogFiles(const base::FilePath& dir) {
  if (void (*observer)() = g_scan_observer.load(std::memory_order_acquire))
    observer();
  std::vector<FoundFile> files;
  for (const char* pattern : {kLogPattern, kRecordPattern}) {
    base::FileEnumerator e(
        dir, /*recursive=*/true,
        base::FileEnumerator::kFiles | base::FileEnumerator::kNoFollowLinks,
        pattern, base::FileEnumerator::kRecurseAll);
    for (base::FilePath p = e.Next(); !p.empty(); p = e.Next()) {
      struct stat info;
      if (!IsPlainFile(p, &info))
        continue;
      base::FileEnumerator::Entry entry = e.GetInfo();
      files.push_back({p, entry.GetSize(), entry.GetLastModifiedTime()});
    }
  }
  return files;
}

// Opens |path| for appending, refusing a link in its place; -1 on failure.
int OpenForAppend(const base::FilePath& path, bool create) {
  return HANDLE_EINTR(open(path.value().c_str(),
                           O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC |
                               (create ? O_CREAT : 0),
                           0666));
}

// The roll index a name stem carries for |prefix|: 0 for the prefix itself,
// n for prefix "_" digits, -1 for anything else (another process whose id
// starts with ours, or a foreign name).
int32_t IndexOf(const std::string& stem, const std::string& prefix) {
  if (stem == prefix)
    return 0;
  if (stem.size() <= prefix.size() + 1 ||
      stem.compare(0, prefix.size(), prefix) != 0 ||
      stem[prefix.size()] != '_') {
    return -1;
  }
  std::string digits = stem.substr(prefix.size() + 1);
  if (digits.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  int32_t index = 0;
  if (!base::StringToInt(digits, &index))
    return -1;
  return index;
}

// The forks into this process, counted in the child: a file opened under
// another count was opened by a parent. A constant-time check per line,
// where the process id would cost a system call.
std::atomic<uint32_t> g_forks{0};

void CountForkInChild() {
  g_forks.fetch_add(1, std::memory_order_relaxed);
}

using LocalDate = std::tuple<int32_t, int32_t, int32_t>;

// The local date as log lines show it, so a forked child names its file
// without the C library's time-zone code.
LocalDate DateOf(base::Time time) {
  const int64_t us = (time - base::Time::UnixEpoch()).InMicroseconds();
  const int64_t seconds = us / 1000000 - (us % 1000000 < 0 ? 1 : 0);
  struct tm local = {};
  base::LocalTimeForLog(static_cast<time_t>(seconds), &local);
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

}  // namespace

void LogFileWriter::SetDirectoryScanObserverForTesting(void (*observer)()) {
  g_scan_observer.store(observer, std::memory_order_release);
}

LogFileWriter::LogFileWriter() : LogFileWriter(Options()) {}

LogFileWriter::LogFileWriter(const Options& options)
    : options_(options),
      buffer_(new uint8_t[kBufferSize]),
      flush_each_line_(options.flush_each_line),
      directory_limiter_(30000, options.tick_clock),
      flush_limiter_(5000, options.tick_clock) {
  if (options.checks_of) {
    // Due when the other writer's would be; a check it never ran (it wrote
    // nothing yet, or it was scanning at the fork) or one already overdue
    // (it is still its to run) is this writer's own, one interval on.
    const int64_t now = NowTicks();
    auto take_over = [now](const std::atomic<int64_t>& theirs,
                           int64_t interval_us) {
      const int64_t last = theirs.load(std::memory_order_relaxed);
      return last != 0 && now - last < interval_us ? last : now;
    };
    last_retention_check_.store(
        take_over(options.checks_of->last_retention_check_, kRetentionCheckUs),
        std::memory_order_relaxed);
    last_size_check_.store(
        take_over(options.checks_of->last_size_check_, kSizeCheckUs),
        std::memory_order_relaxed);
  }
  static const int counting_forks =
      pthread_atfork(nullptr, nullptr, &CountForkInChild);
  (void)counting_forks;
  memset(&stream_, 0, sizeof(stream_));
  stream_.next_out = buffer_.get();
  stream_.avail_out = kBufferSize;
}

LogFileWriter::~LogFileWriter() {
  // Stop the thread before the state its tasks use goes away.
  thread_.reset();
  CloseFile();
  if (deflate_ready_)
    deflateEnd(&stream_);
}

void LogFileWriter::StartThread() {
  if (thread_)
    return;
  thread_ =
      ThreadManager::GetInstance()->CreateNamedThread(kThreadType, kThreadName);
  thread_->Start();
  task_runner_ = thread_->GetTaskRunner();
}

base::RefPtr<base::SingleThreadTaskRunner> LogFileWriter::GetTaskRunner()
    const {
  return task_runner_;
}

void LogFileWriter::SetDirectory(const base::FilePath& path) {
  if (task_runner_ && !task_runner_->RunsTasksInCurrentSequence()) {
    // A stopped writer thread refuses; the directory is then set here.
    if (task_runner_->PostTask(FROM_HERE,
                               base::BindOnce(&LogFileWriter::SetDirectory,
                                              base::Unretained(this), path)))
      return;
  }
  directory_ = path;
  CloseFile();
}

void LogFileWriter::CloseFile() {
  if (descriptor_ >= 0) {
    WriteBuffered();
    // A number that leads elsewhere now is someone else's to close.
    if (descriptor_ >= 0 && IsOpenedFile(descriptor_))
      close(descriptor_);
    descriptor_ = -1;
  }
  ResetStream();
}

void LogFileWriter::ResetStream() {
  // The next file starts a fresh stream on a byte boundary.
  if (deflate_ready_)
    deflateReset(&stream_);
  stream_.next_out = buffer_.get();
  stream_.avail_out = kBufferSize;
}

bool LogFileWriter::IsOpenedFile(int descriptor) const {
  struct stat info;
  return fstat(descriptor, &info) == 0 && info.st_dev == file_device_ &&
         info.st_ino == file_inode_;
}

void LogFileWriter::LeaveParentsFile() {
  // What was buffered is the parent's, which writes it. The descriptor is
  // this process's copy, if it still leads to the file.
  if (IsOpenedFile(descriptor_))
    close(descriptor_);
  LetFileGo();
}

bool LogFileWriter::ClaimFile() {
  if (descriptor_ < 0)
    return false;
  // Also a fork that ran no fork handlers.
  if (static_cast<pid_t>(base::GetCurrentProcessId()) != file_owner_) {
    LeaveParentsFile();
    return false;
  }
  if (IsOpenedFile(descriptor_))
    return true;
  // The number was closed, and maybe taken by a file, socket or pipe of the
  // process: the file is found again by its path, if that still leads to
  // it, and its stream continues there.
  const int again = OpenForAppend(current_path_, /*create=*/false);
  if (again >= 0 && IsOpenedFile(again)) {
    descriptor_ = again;
    return true;
  }
  if (again >= 0)
    close(again);
  LetFileGo();
  return false;
}

void LogFileWriter::LetFileGo() {
  // Neither closed nor written: whatever the number names now is not ours.
  // The stream's buffered tail belongs to that file, so the next one starts
  // afresh.
  descriptor_ = -1;
  ResetStream();
}

void LogFileWriter::WriteBuffered() {
  const size_t have = kBufferSize - stream_.avail_out;
  if (have == 0 || !ClaimFile())
    return;
  // Errors are not retried: the line is lost, as a full disk loses it.
  base::WriteAllToDescriptor(descriptor_,
                             reinterpret_cast<const char*>(buffer_.get()),
                             static_cast<int>(have));
  stream_.next_out = buffer_.get();
  stream_.avail_out = kBufferSize;
}

base::Time LogFileWriter::WallNow() const {
  return options_.wall_clock ? options_.wall_clock->Now() : base::Time::Now();
}

int64_t LogFileWriter::NowTicks() const {
  const base::TickClock* clock = options_.tick_clock
                                     ? options_.tick_clock
                                     : base::DefaultTickClock::GetInstance();
  return clock->NowTicks().ToInternalValue();
}

bool LogFileWriter::Due(int64_t* last, int64_t interval_us) {
  const int64_t now = NowTicks();
  if (*last != 0 && now - *last < interval_us)
    return false;
  *last = now;
  return true;
}

bool LogFileWriter::Due(std::atomic<int64_t>* last, int64_t interval_us) {
  int64_t value = last->load(std::memory_order_relaxed);
  const bool due = Due(&value, interval_us);
  last->store(value, std::memory_order_relaxed);
  return due;
}

std::string LogFileWriter::FilePrefix() const {
  const auto [year, month, day] = DateOf(WallNow());
  int32_t pid = options_.pid
                    ? options_.pid
                    : static_cast<int32_t>(base::GetCurrentProcessId());
  return base::StringPrintf(
      compress_ ? "Nuvela_C_%04d%02d%02d-%d" : "Nuvela_R_%04d%02d%02d-%d",
      year, month, day, pid);
}

std::string LogFileWriter::ChooseFileName(const std::string& prefix) const {
  // Only names of this prefix are looked at closer (the enumerator reads
  // the description of each name that matches): a directory full of other
  // processes' files costs the reading of their names alone.
  base::FileEnumerator e(
      directory_, /*recursive=*/false,
      base::FileEnumerator::kFiles | base::FileEnumerator::kNoFollowLinks,
      prefix + "*" + kExtension);
  int32_t best = -1;
  base::FilePath best_path;
  // A name taken by something other than a plain file (a link) is passed
  // over like a full file.
  bool best_taken = false;
  for (base::FilePath p = e.Next(); !p.empty(); p = e.Next()) {
    std::string stem = p.BaseName().RemoveExtension().value();
    int32_t index = IndexOf(stem, prefix);
    if (index > best) {
      struct stat info;
      best = index;
      best_path = p;
      best_taken = !IsPlainFile(p, &info);
    }
  }
  if (best < 0)
    return prefix + kExtension;
  int64_t size = 0;
  if (best_taken ||
      (base::GetFileSize(best_path, &size) && size >= kRollSize))
    return base::StringPrintf("%s_%02d%s", prefix.c_str(), best + 1,
                              kExtension);
  if (best > 0)
    return base::StringPrintf("%s_%02d%s", prefix.c_str(), best, kExtension);
  return prefix + kExtension;
}

void LogFileWriter::RollCheck() {
  if (!Due(&last_roll_check_, kRollCheckUs) || current_path_.empty())
    return;
  int64_t size = 0;
  if (base::GetFileSize(current_path_, &size) && size >= kRollSize)
    CloseFile();
  if (DateOf(WallNow()) > DateOf(open_time_))
    CloseFile();
}

void LogFileWriter::RetentionCheck() {
  if (!Due(&last_retention_check_, kRetentionCheckUs))
    return;
  base::Time now = WallNow();
  for (const FoundFile& f : FindLogFiles(directory_)) {
    if (f.modified + base::TimeDelta::FromMicroseconds(kRetentionUs) < now)
      base::DeleteFile(f.path, /*recursive=*/false);
  }
}

void LogFileWriter::SizeCheck() {
  if (!Due(&last_size_check_, kSizeCheckUs))
    return;
  std::vector<FoundFile> files = FindLogFiles(directory_);
  int64_t total = 0;
  for (const FoundFile& f : files)
    total += f.size;
  if (total < kTotalCap)
    return;
  files.erase(std::remove_if(files.begin(), files.end(),
                             [this](const FoundFile& f) {
                               return f.path == current_path_;
                             }),
              files.end());
  std::stable_sort(files.begin(), files.end(),
                   [](const FoundFile& a, const FoundFile& b) {
                     return a.modified < b.modified;
                   });
  for (const FoundFile& f : files) {
    if (total < kTotalAfterPrune)
      break;
    total -= f.size;
    base::DeleteFile(f.path, /*recursive=*/false);
  }
}

bool LogFileWriter::PrepareFile() {
  // Without a directory there is nowhere safe to write; the working
  // directory is not a log directory.
  if (directory_.empty())
    return false;
  // A child writing through its parent's writer opens a file of its own.
  if (descriptor_ >= 0 &&
      file_forks_ != g_forks.load(std::memory_order_relaxed)) {
    LeaveParentsFile();
  }
  bool recheck = directory_limiter_.Allow();
  if ((descriptor_ < 0 || recheck) && !base::DirectoryExists(directory_))
    base::CreateDirectoryWithParents(directory_);
  RetentionCheck();
  if (descriptor_ < 0 || recheck) {
    if (!current_path_.empty() && !base::PathExists(current_path_))
      CloseFile();
    else
      RollCheck();
  }
  SizeCheck();
  if (compress_ && !deflate_ready_) {
    deflate_ready_ = deflateInit2(&stream_, 9, Z_DEFLATED, -15, 9,
                                  Z_DEFAULT_STRATEGY) == Z_OK;
    stream_.next_out = buffer_.get();
    stream_.avail_out = kBufferSize;
  } else if (!compress_ && deflate_ready_) {
    deflateEnd(&stream_);
    deflate_ready_ = false;
  }
  if (descriptor_ >= 0)
    return true;
  current_path_ = directory_.Append(ChooseFileName(FilePrefix()));
  open_time_ = WallNow();
  const int descriptor = OpenForAppend(current_path_, /*create=*/true);
  if (descriptor < 0)
    return false;
  struct stat info;
  if (fstat(descriptor, &info) != 0) {
    close(descriptor);
    return false;
  }
  descriptor_ = descriptor;
  file_device_ = info.st_dev;
  file_inode_ = info.st_ino;
  file_owner_ = static_cast<pid_t>(base::GetCurrentProcessId());
  file_forks_ = g_forks.load(std::memory_order_relaxed);
  return true;
}

void LogFileWriter::Write(const std::string& line) {
  if (busy_)
    return;
  busy_ = true;
  if (PrepareFile()) {
    if (deflate_ready_) {
      if (!line.empty()) {
        stream_.next_in =
            reinterpret_cast<Bytef*>(const_cast<char*>(line.data()));
        stream_.avail_in = static_cast<uInt>(line.size());
        // Drain until zlib has nothing left, even when the flush filled the
        // buffer exactly: a tail left in zlib would be lost if the file were
        // closed before the next line.
        while (deflate(&stream_, Z_SYNC_FLUSH) == Z_OK) {
          if (stream_.avail_out == 0) {
            WriteBuffered();
            // The file was let go: the rest of the line has no stream.
            if (descriptor_ < 0)
              break;
          } else if (stream_.avail_in == 0) {
            break;
          }
        }
        stream_.next_in = nullptr;
        stream_.avail_in = 0;
        if (flush_each_line_.load(std::memory_order_relaxed) ||
            flush_limiter_.Allow()) {
          WriteBuffered();
        }
      }
    } else if (ClaimFile()) {
      base::WriteAllToDescriptor(descriptor_, line.data(),
                                 static_cast<int>(line.size()));
    }
  }
  busy_ = false;
}

void LogFileWriter::Flush() {
  WriteBuffered();
}

void LogFileWriter::FlushEachLineFromNow() {
  flush_each_line_.store(true, std::memory_order_relaxed);
}

}  // namespace nuvela
