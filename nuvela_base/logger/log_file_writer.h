// LogFileWriter: the logging thread and the compressed daily log files.
//
//   writer.StartThread();                 // "NuvelaBase_LoggingThread"
//   writer.SetDirectory("/.../log");     // applied on the logging thread
//   writer.Write(line);                   // on the logging thread
//
// Files are named "Nuvela_C_YYYYMMDD-<pid>.clog", then "..._01.clog",
// "..._02.clog" as each reaches 10485760 bytes; a new local date starts a
// new name. Each file is one raw deflate stream (no zlib or gzip header)
// in which every line ends with a sync flush, so inflating the file with
// window bits -15 yields the lines, and a reader can stop after any
// 00 00 FF FF marker with whole lines. A file reopened under its name
// continues with a fresh stream. Files older than ten days are deleted
// (checked daily); when the directory's files reach 209715200 bytes the
// oldest are deleted until less than 139810135 remain (checked hourly,
// never the open file). Compressed lines wait in a 4096-byte buffer, which
// goes out when it fills, with a line at least 5 s after the last line
// that sent it, on Flush and when the file closes; nothing else (not
// exit()) writes it.
// Links are never followed: retention and the cap count and delete only
// plain files inside the directory, and a link in the place of a log file
// name makes the writer take the next name.
//
// The writer's data goes only into the file it opened, from the process
// that opened it. The file is written with write(2), never through stdio,
// so an exit() writes nothing behind the writer's back. Before each write
// the descriptor must still lead to that file (the device and inode seen
// at the open) in the process that opened it: a process that closed its
// descriptors and opened files of its own under the freed numbers (a
// daemon) makes the writer open its file again by its path. A child that
// writes through its parent's writer drops what the parent had buffered
// (the parent writes it) and writes into a file of its own.
//
// Threading: StartThread once, from any thread; everything else on the
// logging thread (SetDirectory moves itself there). Before StartThread, and
// in tests that never start it, the caller's thread is the logging thread.
#ifndef NUVELA_BASE_LOGGER_LOG_FILE_WRITER_H_
#define NUVELA_BASE_LOGGER_LOG_FILE_WRITER_H_

#include <stdint.h>
#include <sys/types.h>
#include <zlib.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/files/file_path.h"
#include "base/memory/ref_counted.h"
#include "base/time/time.h"
#include "nuvela_base/core/frequency_limiter.h"

namespace base {
class SingleThreadTaskRunner;
class TaskRunner;
class Thread;
class TickClock;
}  // namespace base

namespace nuvela {

// The wall clock that names and ages files; tests move it across midnight.
class LogWallClock {
 public:
  virtual ~LogWallClock() = default;
  virtual base::Time Now() const = 0;
};

class LogFileWriter {
 public:
  static constexpr int64_t kRollSize = 10485760;
  static constexpr int64_t kTotalCap = 209715200;
  static constexpr int64_t kTotalAfterPrune = 139810135;
  static constexpr int64_t kRetentionUs = 864000000000;
  static constexpr size_t kBufferSize = 4096;
  static constexpr int32_t kThreadType = 708;
  static constexpr char kThreadName[] = "NuvelaBase_LoggingThread";

  struct Options {
    // Not owned; null selects the default clocks.
    const base::TickClock* tick_clock = nullptr;
    const LogWallClock* wall_clock = nullptr;
    // The process id in file names; 0 selects this process's.
    int32_t pid = 0;
    // Every line reaches the file at once instead of at most every 5 s:
    // for a forked child, whose exec or _exit would drop what is buffered.
    bool flush_each_line = false;
    // Not owned, may be null: a writer whose retention and size checks
    // this one takes over, so they are due when that writer's would be, or
    // one interval after this one is made where that writer's are not
    // ahead (it never ran them, or they are overdue): never on this
    // writer's first line. For a forked child: its parent's writer keeps
    // the same directory in bounds, and scanning a full directory on the
    // child's first line would cost the child many times the line itself.
    // Read once, at construction, whatever that writer's thread is doing.
    const LogFileWriter* checks_of = nullptr;
  };

  LogFileWriter();
  explicit LogFileWriter(const Options& options);
  LogFileWriter(const LogFileWriter&) = delete;
  LogFileWriter& operator=(const LogFileWriter&) = delete;
  // Closes the file; the thread (if any) is stopped first.
  ~LogFileWriter();

  // Starts the logging thread; later calls do nothing.
  void StartThread();
  // Sets the directory and closes the current file; the next Write opens a
  // file there.
  void SetDirectory(const base::FilePath& path);
  // Appends one line (compressed, sync-flushed). A line arriving while a
  // line is being written on the same thread is dropped.
  void Write(const std::string& line);
  // Writes out what is buffered.
  void Flush();
  // Every later line is written out at once, as with
  // Options::flush_each_line: for a process that is exiting. Any thread.
  void FlushEachLineFromNow();
  // The logging thread's runner; null before StartThread.
  base::RefPtr<base::SingleThreadTaskRunner> GetTaskRunner() const;

  // |observer| is called as each scan of the whole directory (retention,
  // size cap) starts, on the scanning thread, in every writer of the
  // process; null for none. Process-wide rather than an option: the tests
  // that count a forked child's scans cannot reach the writers the logger
  // makes (the child's is made inside it on its first line).
  static void SetDirectoryScanObserverForTesting(void (*observer)());

  // The path of the file most recently opened (empty before the first).
  const base::FilePath& current_path() const { return current_path_; }

 private:
  bool PrepareFile();
  void CloseFile();
  void ResetStream();
  // Whether |descriptor| leads to the file opened last.
  bool IsOpenedFile(int descriptor) const;
  // Whether this process may write into |descriptor_|: it opened it, and
  // the descriptor still leads to the file, or the file's path does (then
  // opened again). If not, the file is let go with what was buffered.
  bool ClaimFile();
  void LetFileGo();
  void LeaveParentsFile();
  void WriteBuffered();
  std::string ChooseFileName(const std::string& prefix) const;
  std::string FilePrefix() const;
  void RollCheck();
  void RetentionCheck();
  void SizeCheck();
  int64_t NowTicks() const;
  bool Due(int64_t* last, int64_t interval_us);
  bool Due(std::atomic<int64_t>* last, int64_t interval_us);
  base::Time WallNow() const;

  const Options options_;
  base::FilePath directory_;
  std::shared_ptr<base::Thread> thread_;
  // The file opened last (-1 when none), its identity and the process
  // that opened it.
  int descriptor_ = -1;
  dev_t file_device_ = 0;
  ino_t file_inode_ = 0;
  pid_t file_owner_ = 0;
  uint32_t file_forks_ = 0;
  base::FilePath current_path_;
  base::Time open_time_;
  z_stream stream_;
  std::unique_ptr<uint8_t[]> buffer_;
  bool deflate_ready_ = false;
  // Ticks (internal values) of the last checks; 0 before the first. The
  // directory checks are atomic for a writer that takes them over.
  std::atomic<int64_t> last_retention_check_{0};
  int64_t last_roll_check_ = 0;
  std::atomic<int64_t> last_size_check_{0};
  base::RefPtr<base::SingleThreadTaskRunner> task_runner_;
  const bool compress_ = true;
  bool busy_ = false;
  std::atomic<bool> flush_each_line_;
  FrequencyLimiter directory_limiter_;
  FrequencyLimiter flush_limiter_;
};

}  // namespace nuvela

#endif  // NUVELA_BASE_LOGGER_LOG_FILE_WRITER_H_
