/*
 * Wraps POSIX descriptor calls in a movable owner and turns errno values into a small set of error
 * codes. Initialize() translates the flags into open() flags and stores the descriptor as its last
 * step, so an early return leaves the file invalid with its reason recorded. The reading, writing,
 * sizing and locking methods use that descriptor without checking it; on an invalid file the
 * system call gets -1 and fails. They leave the stored error detail alone, which describes the
 * open.
 */
#include "base/files/file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/time.h>
#include <unistd.h>

#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/posix/eintr_wrapper.h"
#include "platform/sys/fcntl.h"
#include "platform/sys/stat.h"

namespace base {

namespace {

// Either unnamed bit makes the create step of kOpenOrCreate exclusive.
constexpr uint32_t kExclusiveCreateBits = 0x100 | 0x200;

// Names of Error values, indexed by value + 16.
constexpr const char* kErrorNames[] = {
    "FILE_ERROR_IO",
    "FILE_ERROR_INVALID_URL",
    "FILE_ERROR_NOT_EMPTY",
    "FILE_ERROR_NOT_A_FILE",
    "FILE_ERROR_ABORT",
    "FILE_ERROR_SECURITY",
    "FILE_ERROR_INVALID_OPERATION",
    "FILE_ERROR_NOT_A_DIRECTORY",
    "FILE_ERROR_NO_SPACE",
    "FILE_ERROR_NO_MEMORY",
    "FILE_ERROR_TOO_MANY_OPENED",
    "FILE_ERROR_ACCESS_DENIED",
    "FILE_ERROR_NOT_FOUND",
    "FILE_ERROR_EXISTS",
    "FILE_ERROR_IN_USE",
    "FILE_ERROR_FAILED",
    "FILE_OK",
};
// Checks the count only. The order must be kept by hand, from value -16 at index 0 up to 0 at
// index 16.
static_assert(sizeof(kErrorNames) / sizeof(kErrorNames[0]) == 17,
              "one name per Error value");

Time TimeFromTimespec(const struct timespec& ts) {
  return Time::FromUnixSeconds(ts.tv_sec) +
         TimeDelta::FromMicroseconds(ts.tv_nsec / 1000);
}

}  // namespace

File::File() = default;

File::File(const FilePath& path, uint32_t flags) : error_details_(FILE_OK) {
  Initialize(path, flags);
}

File::File(File&& other) noexcept
    : descriptor_(other.TakePlatformFile()),
      error_details_(other.error_details_),
      created_(other.created_),
      async_(other.async_) {}

File& File::operator=(File&& other) noexcept {
  // Without this test a self-move would close the descriptor and then take back -1.
  if (this == &other)
    return *this;
  Close();
  descriptor_.reset(other.TakePlatformFile());
  error_details_ = other.error_details_;
  created_ = other.created_;
  async_ = other.async_;
  return *this;
}

File::~File() {
  Close();
}

void File::Initialize(const FilePath& path, uint32_t flags) {
  // A failed open must not leave the file reading and writing the file it
  // held before.
  Close();
  created_ = false;
  async_ = false;
  if (path.ReferencesParent()) {
    errno = EACCES;
    error_details_ = FILE_ERROR_ACCESS_DENIED;
    return;
  }

  int open_flags = 0;
  // The first match wins: kTruncateExisting beats kCreateOrTruncate, which beats kCreateNew.
  // kOpenExisting and kOpenOrCreate leave the value at 0, so the next test asks for them by name.
  if (flags & kTruncateExisting)
    open_flags = O_TRUNC;
  else if (flags & kCreateOrTruncate)
    open_flags = O_CREAT | O_TRUNC;
  else if (flags & kCreateNew)
    open_flags = O_CREAT | O_EXCL;

  if (!open_flags && !(flags & kOpenExisting) && !(flags & kOpenOrCreate)) {
    errno = EOPNOTSUPP;
    error_details_ = FILE_ERROR_FAILED;
    return;
  }

  if ((flags & kRead) && (flags & kWrite))
    open_flags |= O_RDWR;
  else if (flags & kWrite)
    open_flags |= O_WRONLY;
  else
    open_flags |= O_RDONLY;
  if (flags & kNonBlockingNoCtty)
    open_flags |= O_NONBLOCK | O_NOCTTY;
  // O_RDONLY is 0, so kAppend without kWrite can still add its access mode to the bits already
  // set; kAppend with kRead ends as O_RDWR.
  if ((flags & kAppend) && (flags & kRead))
    open_flags |= O_APPEND | O_RDWR;
  else if (flags & kAppend)
    open_flags |= O_APPEND | O_WRONLY;

  const char* name = path.value().c_str();
  int fd = HANDLE_EINTR(open(name, open_flags, S_IRUSR | S_IWUSR));
  // With kOpenOrCreate alone the first attempt has no O_CREAT, so a success there means the file
  // existed and created_ stays false. With an exclusive bit, a file that appears between the two
  // attempts makes the second fail with EEXIST, reported as FILE_ERROR_EXISTS.
  if (fd < 0 && (flags & kOpenOrCreate)) {
    open_flags |= O_CREAT;
    if (flags & kExclusiveCreateBits)
      open_flags |= O_EXCL;
    fd = HANDLE_EINTR(open(name, open_flags, S_IRUSR | S_IWUSR));
    if (fd >= 0)
      created_ = true;
  }
  if (fd < 0) {
    error_details_ = OSErrorToFileError(errno);
    return;
  }

  // Takes the path, so it has to run before kDeleteOnClose removes the name below.
  TryResetFileProtection(path);
  if (flags & (kCreateNew | kCreateOrTruncate))
    created_ = true;
  if (flags & kDeleteOnClose)
    unlink(name);
  async_ = (flags & kAsync) != 0;
  error_details_ = FILE_OK;
  descriptor_.reset(fd);
}

void File::Close() {
  if (IsValid())
    descriptor_.reset();
}

int64_t File::Seek(int whence, int64_t offset) {
  return lseek(descriptor_.get(), static_cast<off_t>(offset), whence);
}

int File::ReadAtCurrentPos(char* data, int size) {
  // Without this test a negative size would skip the loop and return 0, which means end of file.
  if (size < 0)
    return -1;
  int bytes_read = 0;
  ssize_t rv = 0;
  while (bytes_read < size) {
    rv = HANDLE_EINTR(read(descriptor_.get(), data + bytes_read,
                           static_cast<size_t>(size - bytes_read)));
    if (rv <= 0)
      break;
    bytes_read += static_cast<int>(rv);
  }
  // Asked for 10 bytes, with reads of 4, 3 and then 0 or -1, this returns 7, so a late error does
  // not hide the bytes already stored.
  return bytes_read ? bytes_read : static_cast<int>(rv);
}

int File::WriteAtCurrentPos(const char* data, int size) {
  if (size < 0)
    return -1;
  int bytes_written = 0;
  ssize_t rv = 0;
  while (bytes_written < size) {
    rv = HANDLE_EINTR(write(descriptor_.get(), data + bytes_written,
                            static_cast<size_t>(size - bytes_written)));
    if (rv <= 0)
      break;
    bytes_written += static_cast<int>(rv);
  }
  return bytes_written ? bytes_written : static_cast<int>(rv);
}

bool File::WriteAtCurrentPosAndCheck(const char* data, size_t size) {
  // A size above INT_MAX, such as 2147483648, would not survive the cast to int.
  CHECK_LE(size, static_cast<size_t>(INT_MAX));
  int int_size = static_cast<int>(size);
  return WriteAtCurrentPos(data, int_size) == int_size;
}

int64_t File::GetLength() {
  struct stat file_info;
  if (fstat(descriptor_.get(), &file_info))
    return -1;
  return file_info.st_size;
}

bool File::SetLength(int64_t length) {
  return !HANDLE_EINTR(
      ftruncate(descriptor_.get(), static_cast<off_t>(length)));
}

bool File::Flush() {
  // fsync() alone leaves the data in the drive's cache on Darwin.
  if (HANDLE_EINTR(fcntl(descriptor_.get(), F_FULLFSYNC)) == 0)
    return true;
  return !HANDLE_EINTR(fsync(descriptor_.get()));
}

bool File::SetTimes(Time last_access_time, Time last_modified_time) {
  timeval times[2];
  times[0] = last_access_time.ToTimeVal();
  times[1] = last_modified_time.ToTimeVal();
  return !futimes(descriptor_.get(), times);
}

namespace {

File::Error CallFcntlSetLock(int fd, short lock_type) {
  struct flock lock = {};
  lock.l_type = lock_type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // The whole file, however long it grows.
  // F_SETLK returns at once when another process holds a conflicting lock. The failure is then
  // EACCES or EAGAIN; the latter has no case in OSErrorToFileError() and comes out as
  // FILE_ERROR_FAILED.
  if (HANDLE_EINTR(fcntl(fd, F_SETLK, &lock)) == -1)
    return File::OSErrorToFileError(errno);
  return File::FILE_OK;
}

}  // namespace

File::Error File::Lock(LockMode mode) {
  // POSIX wants the descriptor open for reading for F_RDLCK and for writing for F_WRLCK. Closing
  // any descriptor of the same file in this process drops the lock.
  return CallFcntlSetLock(descriptor_.get(),
                          mode == kShared ? F_RDLCK : F_WRLCK);
}

File::Error File::Unlock() {
  return CallFcntlSetLock(descriptor_.get(), F_UNLCK);
}

// static
std::string File::ErrorToString(int error) {
  if (error < FILE_ERROR_IO || error > FILE_OK)
    return std::string();
  // FILE_ERROR_NOT_FOUND is -4, and -4 + 16 = 12 is its index in the table. The range test above
  // keeps the index within 0 to 16.
  return kErrorNames[error - FILE_ERROR_IO];
}

// static
File::Error File::OSErrorToFileError(int saved_errno) {
  switch (saved_errno) {
    case EACCES:
    case EISDIR:
    case EROFS:
    case EPERM:
      return FILE_ERROR_ACCESS_DENIED;
    case EBUSY:
    case ETXTBSY:
      return FILE_ERROR_IN_USE;
    case EEXIST:
      return FILE_ERROR_EXISTS;
    case EMFILE:
    case ENFILE:
      return FILE_ERROR_TOO_MANY_OPENED;
    case ENOENT:
      return FILE_ERROR_NOT_FOUND;
    case ENOMEM:
      return FILE_ERROR_NO_MEMORY;
    case ENOSPC:
      return FILE_ERROR_NO_SPACE;
    case ENOTDIR:
      return FILE_ERROR_NOT_A_DIRECTORY;
    case EIO:
      return FILE_ERROR_IO;
    default:
      return FILE_ERROR_FAILED;
  }
}

// static
FileInfo File::FromStat(const struct stat& stat_info) {
  FileInfo info;
  info.is_directory = S_ISDIR(stat_info.st_mode);
  // Can be true only for a record from lstat(), since stat() describes the target of a link.
  info.is_symbolic_link = S_ISLNK(stat_info.st_mode);
  info.size = stat_info.st_size;
  info.last_modified = TimeFromTimespec(stat_mtimespec(&stat_info));
  info.last_accessed = TimeFromTimespec(stat_atimespec(&stat_info));
  // A platform that records no birth time reports zero: creation_time then
  // stays null.
  const struct timespec birth = stat_birthtimespec(&stat_info);
  if (birth.tv_sec != 0 || birth.tv_nsec != 0)
    info.creation_time = TimeFromTimespec(birth);
  return info;
}

}  // namespace base
