// The files behind the debug-dump points. DumpFile writes one dump stream
// into time-stamped files, starting a new one when the current one is full;
// DumpFileStorage keeps the open dump files by key and holds the dump
// directory to a size and age budget.
//
//   nuvela::DumpFileStorage storage("/.../nuvela/dump/nuvela_debug");
//   storage.Open("asr_send1234", "voice_16000-1.pcm");
//   storage.Write("asr_send1234", bytes, length);
//   // asr_send1234-2025-03-07-09-05-01-voice_16000-1.pcm, mode 0660
//   storage.Maintain();   // prune to the budget, finish full files, age out
//
// A file of the directory belongs to the storage when its name without the
// extension contains a dump point name; nothing else is counted or deleted.
// Symbolic links that belong are deleted as links, never followed.
//
// Sizes are kilobytes (1024 bytes), times seconds. Not thread-safe: one
// thread (the dump writer's low-priority thread) owns a storage. Every call
// that changes the file system goes through a DumpFileSystem, which tests
// replace to slow or fail it.
#ifndef NUVELA_BASE_DUMP_DUMP_FILE_STORAGE_H_
#define NUVELA_BASE_DUMP_DUMP_FILE_STORAGE_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace nuvela {

// Wall-clock seconds since 1970; file names use its local time.
using DumpClock = std::function<time_t()>;

// The file-system calls through which the storage opens, writes, closes and
// deletes its files and makes its directory. Each behaves as the C library
// call of the same name: a result of -1 sets errno. This class makes those
// calls; tests derive from it. Called on the storage's thread only.
class DumpFileSystem {
 public:
  DumpFileSystem() = default;
  DumpFileSystem(const DumpFileSystem&) = delete;
  DumpFileSystem& operator=(const DumpFileSystem&) = delete;
  virtual ~DumpFileSystem() = default;

  virtual int Open(const char* path, int flags, mode_t mode);
  virtual ssize_t Write(int fd, const void* data, size_t length);
  virtual int Close(int fd);
  virtual int Unlink(const char* path);
  virtual int MakeDirectory(const char* path, mode_t mode);
};

// Bytes a dump file gathers before writing them out.
inline constexpr size_t kDumpFileBuffer = 64 * 1024;

// The longest file name the storage makes, in bytes.
inline constexpr size_t kMaxDumpFileNameLength = 255;

// "<key>-YYYY-MM-DD-hh-mm-ss-<file_name>" for the local time |when|, with
// "_<serial>" (four digits, 1 to 9999) after the seconds when |serial| > 0,
// so that a key's names sort in the order its files were opened within a
// second as across seconds. Every byte that is one of
// < > : " / \ | ? * or below 32 or above 126 becomes '_'; a name over
// kMaxDumpFileNameLength bytes is cut, keeping a short extension.
std::string MakeDumpFileName(const std::string& key,
                             const struct tm& when,
                             int serial,
                             const std::string& file_name);

// Whether |name| (a file name without directory) belongs to the storage.
bool IsDumpStorageFileName(const std::string& name);

class DumpFile {
 public:
  // |file_system| must not be null.
  DumpFile(std::string directory,
           std::string key,
           std::string file_name,
           DumpClock clock,
           std::shared_ptr<DumpFileSystem> file_system);
  DumpFile(const DumpFile&) = delete;
  DumpFile& operator=(const DumpFile&) = delete;
  ~DumpFile();

  // Appends |length| bytes, opening a new file first when none is open (or
  // the open one was deleted). Bytes are buffered up to kDumpFileBuffer and
  // reach the file when the buffer fills, on Flush and on Close. Returns the
  // bytes taken; on a failed write the file is closed and the buffered bytes
  // are lost. The write that makes the file reach max_size_kb finishes it:
  // the next write starts a new file.
  size_t Write(const void* data, size_t length);
  // Hands the buffered bytes to the file.
  void Flush();
  // Finishes the file when it has reached max_size_kb.
  void CheckSize();
  void Close();

  void set_max_size_kb(uint32_t kb) { max_size_kb_ = kb; }
  // The open file's path; empty while none is open.
  const std::string& path() const { return path_; }

 private:
  bool EnsureOpen();
  bool OpenNew();
  bool IsDeleted() const;

  const std::string directory_;
  const std::string key_;
  const std::string file_name_;
  const DumpClock clock_;
  const std::shared_ptr<DumpFileSystem> fs_;
  std::string path_;
  int fd_ = -1;
  // Bytes written, buffered ones included.
  uint64_t size_ = 0;
  std::string buffer_;
  uint32_t max_size_kb_ = 10240;
};

class DumpFileStorage {
 public:
  // |clock| defaults to time(), |file_system| to the C library's calls.
  explicit DumpFileStorage(std::string directory,
                           DumpClock clock = {},
                           std::shared_ptr<DumpFileSystem> file_system = {});
  DumpFileStorage(const DumpFileStorage&) = delete;
  DumpFileStorage& operator=(const DumpFileStorage&) = delete;
  ~DumpFileStorage();

  // Keeps a DumpFile under |key| unless one is kept; it opens at its first
  // write.
  void Open(const std::string& key, const std::string& file_name);
  // Hands every kept file's buffered bytes to its file.
  void Flush();
  // Drops (closes) the file kept under |key|.
  void Close(const std::string& key);
  // Writes to the file kept under |key|; nothing when none is. Prunes as
  // soon as the directory reaches max_storage_kb, so it never passes the
  // budget by more than one write.
  void Write(const std::string& key, const void* data, size_t length);
  // New budget; |max_single_file_size_kb| applies to the files kept now and
  // to those made later.
  void ApplyLimits(uint32_t max_storage_kb,
                   uint32_t clean_time_s,
                   uint32_t max_single_file_size_kb);
  // Prune, then finish full files, then DeleteOld.
  void Maintain();
  // Drops every kept file and deletes every dump file of the directory.
  void Wipe();
  // When the dump files reach max_storage_kb, deletes the oldest until 80 %
  // of the budget remains (an error line when they cannot).
  void Prune();
  // Deletes the files, oldest first, until one younger than clean_time_s.
  void DeleteOld();

  const std::string& directory() const { return directory_; }
  size_t kept_files() const { return files_.size(); }

 private:
  struct Listed {
    std::string path;
    uint64_t size = 0;
    int64_t mtime_ns = 0;
  };
  std::vector<Listed> ListDumpFiles() const;

  const std::string directory_;
  const DumpClock clock_;
  const std::shared_ptr<DumpFileSystem> fs_;
  uint32_t max_storage_kb_ = 204800;
  uint32_t clean_time_s_ = 3600;
  uint32_t max_single_file_size_kb_ = 10240;
  std::map<std::string, std::unique_ptr<DumpFile>> files_;
  // Bytes of dump files in the directory as of the last listing plus what
  // was written since; negative until the first listing.
  int64_t tracked_bytes_ = -1;
};

}  // namespace nuvela

#endif  // NUVELA_BASE_DUMP_DUMP_FILE_STORAGE_H_
