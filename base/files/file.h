// File: an open file with the error detail of its open, plus FileInfo, the
// record that the file-information queries fill.
//
//   base::File file(path, base::File::kOpenOrCreate | base::File::kRead |
//                             base::File::kWrite);
//   if (!file.IsValid())
//     return base::File::ErrorToString(file.error_details());
//   file.WriteAtCurrentPos("abc", 3);                  // 3
//   file.Seek(SEEK_SET, 0);                             // 0
//   char buffer[3];
//   file.ReadAtCurrentPos(buffer, sizeof(buffer));      // 3
//
// Every system call that fails with EINTR is repeated. Failures are reported
// by result only (false, -1 or an Error); File never logs. Every file opened
// successfully is moved into the platform's "complete until first user
// authentication" data-protection class. A File belongs to one thread at a
// time; sizes and offsets are bytes.

#ifndef BASE_FILES_FILE_H_
#define BASE_FILES_FILE_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include <string>

#include "base/files/file_path.h"
#include "base/files/scoped_file.h"
#include "base/time/time.h"

namespace base {

// What GetFileInfo() reports about a file system item.
struct FileInfo {
  int64_t size = 0;
  bool is_directory = false;
  bool is_symbolic_link = false;
  Time last_modified;
  Time last_accessed;
  // Stays null where the platform records no creation (birth) time.
  Time creation_time;
};

class File {
 public:
  // Why an open or a lock failed. Values are stable (stored and compared by
  // callers); ErrorToString() gives the name.
  enum Error : int32_t {
    FILE_OK = 0,
    FILE_ERROR_FAILED = -1,
    FILE_ERROR_IN_USE = -2,
    FILE_ERROR_EXISTS = -3,
    FILE_ERROR_NOT_FOUND = -4,
    FILE_ERROR_ACCESS_DENIED = -5,
    FILE_ERROR_TOO_MANY_OPENED = -6,
    FILE_ERROR_NO_MEMORY = -7,
    FILE_ERROR_NO_SPACE = -8,
    FILE_ERROR_NOT_A_DIRECTORY = -9,
    FILE_ERROR_INVALID_OPERATION = -10,
    FILE_ERROR_SECURITY = -11,
    FILE_ERROR_ABORT = -12,
    FILE_ERROR_NOT_A_FILE = -13,
    FILE_ERROR_NOT_EMPTY = -14,
    FILE_ERROR_INVALID_URL = -15,
    FILE_ERROR_IO = -16,
  };

  // Open flags, combined into one integer. Exactly how the file is found or
  // created comes from the first five; kRead/kWrite/kAppend give the access.
  // The bits 0x100 and 0x200 have no name: either makes the create step of
  // kOpenOrCreate exclusive.
  enum Flags : uint32_t {
    kOpenExisting = 1 << 0,      // Open an existing file.
    kCreateNew = 1 << 1,         // Create; fail when the file exists.
    kOpenOrCreate = 1 << 2,      // Open; when that fails, create.
    kCreateOrTruncate = 1 << 3,  // Create, or truncate an existing file.
    kTruncateExisting = 1 << 4,  // Open an existing file and truncate it.
    kRead = 1 << 5,
    kWrite = 1 << 6,
    kAppend = 1 << 7,
    kAsync = 1 << 10,              // Only recorded (async()).
    kDeleteOnClose = 1 << 13,      // Unlink the name right after opening.
    kNonBlockingNoCtty = 1 << 16,  // O_NONBLOCK | O_NOCTTY.
  };

  // The lock modes of Lock().
  enum LockMode : int {
    kShared = 0,
    kExclusive = 1,
  };

  // An invalid file whose error detail is FILE_ERROR_FAILED.
  File();
  // Opens |path| with |flags| (Initialize()).
  File(const FilePath& path, uint32_t flags);
  // Takes |other|'s descriptor, error detail and flags; |other| becomes
  // invalid. Assignment closes this file first.
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Closes the file held, if any, then opens |path| with |flags|; check
  // IsValid() and error_details(). A path
  // with a ".." component is refused (FILE_ERROR_ACCESS_DENIED, errno
  // EACCES) without touching the file system; flags naming no way to open
  // or create fail with FILE_ERROR_FAILED and errno EOPNOTSUPP.
  void Initialize(const FilePath& path, uint32_t flags);

  bool IsValid() const { return descriptor_.is_valid(); }
  // The descriptor, -1 when invalid. The file keeps ownership.
  int GetPlatformFile() const { return descriptor_.get(); }
  // Gives up the descriptor to the caller; the file becomes invalid.
  int TakePlatformFile() { return descriptor_.release(); }
  // Closes the descriptor, when valid.
  void Close();

  // FILE_OK after a successful open, else why it failed.
  Error error_details() const { return error_details_; }
  // True when the open created the file (or truncated it for
  // kCreateOrTruncate).
  bool created() const { return created_; }
  // True when the open flags held kAsync.
  bool async() const { return async_; }

  // Moves the position as lseek() does (SEEK_SET, SEEK_CUR, SEEK_END); the
  // new position from the start, or -1.
  int64_t Seek(int whence, int64_t offset);

  // Reads up to |size| bytes at the current position, repeating short
  // reads. The bytes read; 0 at end of file; -1 when nothing could be read
  // (an error after a partial read still returns the partial count).
  int ReadAtCurrentPos(char* data, int size);
  // Writes up to |size| bytes at the current position, repeating short
  // writes. The bytes written, or -1 when nothing could be written.
  int WriteAtCurrentPos(const char* data, int size);
  // True when all |size| bytes were written. |size| must fit an int.
  bool WriteAtCurrentPosAndCheck(const char* data, size_t size);

  // The file's size in bytes, or -1.
  int64_t GetLength();
  // Truncates or extends the file to |length| bytes.
  bool SetLength(int64_t length);
  // Pushes the file's data to stable storage.
  bool Flush();
  // Sets the access and modification times (microsecond precision).
  bool SetTimes(Time last_access_time, Time last_modified_time);

  // Takes an advisory POSIX record lock over the whole file without
  // waiting: shared for kShared, exclusive otherwise. Such locks are held
  // per process, so they exclude other processes only.
  Error Lock(LockMode mode);
  // Releases the lock of Lock().
  Error Unlock();

  // The name of |error| ("FILE_ERROR_NOT_FOUND"); "" for an unknown value.
  static std::string ErrorToString(int error);
  // Maps an errno value to an Error; unmapped values give
  // FILE_ERROR_FAILED.
  static Error OSErrorToFileError(int saved_errno);
  // The FileInfo of a stat record.
  static FileInfo FromStat(const struct stat& stat_info);

 private:
  ScopedFile descriptor_;
  Error error_details_ = FILE_ERROR_FAILED;
  bool created_ = false;
  bool async_ = false;
};

}  // namespace base

#endif  // BASE_FILES_FILE_H_
