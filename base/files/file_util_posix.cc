/*
 * Stateless helpers over POSIX calls that query, read, write, create and delete files, plus MD5
 * digests through CommonCrypto. Failure comes back as a false, -1, null or empty result. The
 * functions build on one another: a whole-file read takes its size from GetFileSize() and its
 * stream from OpenFile(), WriteFile() and AppendToFile() share one write loop, and directory
 * creation ends by setting the protection class. Since errno carries the cause of a failure, it
 * has to be read or saved before the next call that can change it.
 */
#include "base/files/file_util.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "base/files/file_enumerator.h"
#include "base/logging.h"
#include "base/posix/eintr_wrapper.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/string_util.h"
#include "platform/common_crypto/common_digest.h"
#include "platform/foundation/file_manager.h"

// A verbose level-1 line ending in the text of |error|.
#define VPLOG_WITH_ERROR(function, error)                                      \
  LAZY_STREAM(::base::ErrnoLogMessage(__FILE__, __LINE__, function, -1, error) \
                  .stream(),                                                   \
              VLOG_IS_ON(1))

namespace base {

namespace {

// Buffer size of the getcwd() and realpath() calls.
constexpr size_t kPathBufferSize = 1024;

// Read sizes of ReadFileToStringWithMaxSize() when the size is unknown, and
// after the first read.
constexpr size_t kDefaultFirstChunkSize = 0xffff;
constexpr size_t kChunkSize = 0x10000;

}  // namespace

// access() follows links, so a dangling link counts as absent.
bool PathExists(const FilePath& path) {
  return access(path.value().c_str(), F_OK) == 0;
}

bool DirectoryExists(const FilePath& path) {
  struct stat file_info;
  return stat(path.value().c_str(), &file_info) == 0 &&
         S_ISDIR(file_info.st_mode);
}

bool GetFileInfo(const FilePath& path, FileInfo* info) {
  *info = FileInfo();
  struct stat file_info;
  if (stat(path.value().c_str(), &file_info) != 0)
    return false;
  *info = File::FromStat(file_info);
  return true;
}

// Goes through a local record, so |file_size| keeps its old value on failure, whereas
// GetFileInfo() clears its output first.
bool GetFileSize(const FilePath& path, int64_t* file_size) {
  FileInfo info;
  if (!GetFileInfo(path, &info))
    return false;
  *file_size = info.size;
  return true;
}

bool IsDirectoryEmpty(const FilePath& path) {
  FileEnumerator files(path, false,
                       FileEnumerator::kFiles | FileEnumerator::kDirectories);
  // The first entry settles the answer, whether file or subdirectory; the rest is not listed.
  return files.Next().empty();
}

bool GetCurrentDirectory(FilePath* path) {
  char buffer[kPathBufferSize] = {};
  // A working directory that does not fit in the buffer with its terminating NUL makes getcwd()
  // fail.
  if (!getcwd(buffer, sizeof(buffer)))
    return false;
  *path = FilePath(buffer);
  return true;
}

// Returns an empty path on failure, for instance when a component does not exist.
FilePath ResolveRealPath(const FilePath& path) {
  // realpath() writes up to PATH_MAX bytes whatever the buffer.
  char buffer[std::max<size_t>(kPathBufferSize, PATH_MAX)] = {};
  if (!realpath(path.value().c_str(), buffer))
    return FilePath();
  return FilePath(buffer);
}

// Works on the text of the path alone, apart from asking for the working directory. With "/w/d" as
// working directory, "./x/../../y" goes through "/w/d/x", "/w/d" and "/w" to "/w/y".
std::optional<FilePath> MakeAbsoluteWithoutResolving(const FilePath& path) {
  if (path.empty())
    return std::nullopt;
  std::vector<std::string> components = path.GetComponents();
  FilePath result;
  auto it = components.begin();
  if (path.IsAbsolute()) {
    // The first component of an absolute path is its root. Taking it from the list rather than
    // writing "/" keeps a root of two slashes, as in "//a".
    result = FilePath(*it);
    ++it;
  } else if (!GetCurrentDirectory(&result)) {
    return std::nullopt;
  }
  for (; it != components.end(); ++it) {
    if (*it == FilePath::kCurrentDirectory)
      continue;
    if (*it == FilePath::kParentDirectory)
      result = result.DirName();
    else
      result = result.Append(*it);
  }
  return result;
}

bool ReadFileToString(const FilePath& path, std::string* contents) {
  return ReadFileToStringWithMaxSize(path, contents,
                                     std::numeric_limits<size_t>::max());
}

// On a file over the limit, returns false but still hands out the first |max_size| bytes.
// |contents| may be null, which leaves just the verdict.
bool ReadFileToStringWithMaxSize(const FilePath& path,
                                 std::string* contents,
                                 size_t max_size) {
  if (contents)
    contents->clear();
  if (path.ReferencesParent())
    return false;
  FILE* file = OpenFile(path, "rb");
  if (!file)
    return false;

  // With a 20-byte file and a limit of 10, the first request is min(20, 10) + 1 = 11 bytes; all 11
  // arrive, so the file is too long. With a limit of 20 the request is 21, 20 arrive, and the end
  // of the file is seen in the same read.
  size_t chunk_size = kDefaultFirstChunkSize;
  int64_t file_size = 0;
  if (GetFileSize(path, &file_size) && file_size > 0)
    chunk_size = static_cast<size_t>(file_size);
  // One byte more than allowed, so that a file longer than |max_size| shows.
  size_t request = std::min(chunk_size, max_size) + 1;

  std::string data;
  size_t total = 0;
  bool read_status = true;
  while (true) {
    // Grown before each read because fread() writes straight into the string; the surplus is cut
    // off after the loop.
    data.resize(total + request);
    size_t bytes_read = fread(&data[total], 1, request, file);
    if (bytes_read == 0) {
      read_status = !ferror(file);
      break;
    }
    // Subtracting cannot wrap, as |total| never exceeds |max_size|, while adding could when the
    // limit is the largest size_t. For a pipe with a limit of 100000, the second read of 65536
    // bytes exceeds the 34464 left.
    if (bytes_read > max_size - total) {
      read_status = false;
      total = max_size;
      break;
    }
    total += bytes_read;
    if (feof(file)) {
      read_status = !ferror(file);
      break;
    }
    request = kChunkSize;
  }
  data.resize(total);
  CloseFileStream(file);
  if (contents)
    contents->swap(data);
  return read_status;
}

int WriteFile(const FilePath& path, const char* data, int size) {
  // Comes before creat(), which would already have emptied an existing file.
  if (size < 0)
    return -1;
  int fd = HANDLE_EINTR(creat(path.value().c_str(), 0666));
  if (fd < 0)
    return -1;
  bool written = WriteAllToDescriptor(fd, data, size);
  // A close interrupted by a signal has still released the descriptor.
  bool closed = close(fd) == 0 || errno == EINTR;
  return written && closed ? size : -1;
}

bool AppendToFile(const FilePath& path, const char* data, int size) {
  // Without O_CREAT a missing file is an error; O_APPEND puts each write at the current end of the
  // file.
  int fd = HANDLE_EINTR(open(path.value().c_str(), O_WRONLY | O_APPEND));
  if (fd < 0) {
    VPLOG_WITH_ERROR("AppendToFile", errno)
        << "Unable to create file " << path.value();
    return false;
  }
  bool result = true;
  if (!WriteAllToDescriptor(fd, data, size)) {
    VPLOG_WITH_ERROR("AppendToFile", errno)
        << "Error while writing to file " << path.value();
    result = false;
  }
  if (close(fd) != 0 && errno != EINTR) {
    VPLOG_WITH_ERROR("AppendToFile", errno)
        << "Error while closing file " << path.value();
    return false;
  }
  return result;
}

// write() may take fewer bytes than offered, so the loop goes on from where it stopped. A failure
// part way leaves the earlier bytes written.
bool WriteAllToDescriptor(int fd, const char* data, int size) {
  if (size < 0)
    return false;
  int written = 0;
  while (written < size) {
    ssize_t rv = HANDLE_EINTR(
        write(fd, data + written, static_cast<size_t>(size - written)));
    if (rv < 0)
      return false;
    written += static_cast<int>(rv);
  }
  return true;
}

FILE* OpenFile(const FilePath& path, const char* mode) {
  FILE* file = nullptr;
  // fopen() reports failure as null, not -1, so HANDLE_EINTR does not fit and the retry is spelled
  // out.
  do {
    file = fopen(path.value().c_str(), mode);
  } while (!file && errno == EINTR);
  if (file)
    SetCloseOnExec(fileno(file));
  return file;
}

bool CloseFileStream(FILE* file) {
  return !file || fclose(file) == 0;
}

bool CreateDirectoryWithParents(const FilePath& path) {
  return CreateDirectoryWithError(path, nullptr);
}

// |error| may be null and is set only on failure. Directories made before a failure stay.
bool CreateDirectoryWithError(const FilePath& path, File::Error* error) {
  // The path and its missing ancestors, innermost first. The walk up ends at
  // an existing directory or at a root ("/", "."), which is its own parent.
  std::vector<FilePath> subpaths;
  subpaths.push_back(path);
  for (FilePath dir = path.DirName();
       !DirectoryExists(dir) && dir.DirName() != dir; dir = dir.DirName()) {
    subpaths.push_back(dir);
  }

  // Outermost first, since mkdir() needs an existing parent: with only "/t" present, "/t/a/b"
  // makes "/t/a" and then "/t/a/b".
  for (auto it = subpaths.rbegin(); it != subpaths.rend(); ++it) {
    if (DirectoryExists(*it))
      continue;
    if (mkdir(it->value().c_str(), 0755) == 0)
      continue;
    // The check below calls stat(), which can overwrite errno.
    int saved_errno = errno;
    // Another thread or process may have made it in the meantime.
    if (DirectoryExists(*it))
      continue;
    if (error)
      *error = File::OSErrorToFileError(saved_errno);
    return false;
  }
  // Applies to the innermost directory only, and also when it existed already.
  TryResetFileProtection(path);
  return true;
}

bool DeleteFile(const FilePath& path, bool recursive) {
  const char* name = path.value().c_str();
  struct stat file_info;
  // lstat() also finds a dangling link, which stat() would report as missing. A path that is
  // already gone counts as success.
  if (lstat(name, &file_info) != 0)
    return errno == ENOENT || errno == ENOTDIR;
  if (!S_ISDIR(file_info.st_mode))
    return unlink(name) == 0;
  // rmdir() refuses a directory that still has entries, so a non-recursive call cannot lose
  // contents.
  if (!recursive)
    return rmdir(name) == 0;

  // Links are described as themselves (lstat), so a link to a directory is
  // unlinked and the walk never leaves the tree.
  bool success = true;
  std::vector<FilePath> directories;
  directories.push_back(path);
  FileEnumerator traversal(path, true,
                           FileEnumerator::kFiles |
                               FileEnumerator::kDirectories |
                               FileEnumerator::kNoFollowLinks);
  for (FilePath current = traversal.Next(); !current.empty();
       current = traversal.Next()) {
    // The &= operator does not short-circuit, so deletion carries on after a failure and the
    // result still remembers it.
    if (traversal.GetInfo().IsDirectory())
      directories.push_back(current);
    else
      success &= unlink(current.value().c_str()) == 0;
  }
  // Children were found after their parents, so deleting in reverse order
  // empties each directory before it is removed.
  while (!directories.empty()) {
    success &= rmdir(directories.back().value().c_str()) == 0;
    directories.pop_back();
  }
  return success;
}

bool DeleteRecursively(const FilePath& path) {
  return DeleteFile(path, true);
}

bool ReplaceFile(const FilePath& from, const FilePath& to) {
  return rename(from.value().c_str(), to.value().c_str()) == 0;
}

bool SetPosixFilePermissions(const FilePath& path, int mode) {
  struct stat file_info;
  // Follows links, as chmod() does, so the bits kept come from the file that is changed.
  if (stat(path.value().c_str(), &file_info) != 0)
    return false;
  // Keep set-user-ID, set-group-ID and sticky; take the rwx bits from |mode|.
  mode_t new_mode =
      (file_info.st_mode & 07000) | (static_cast<mode_t>(mode) & 0777);
  return HANDLE_EINTR(chmod(path.value().c_str(), new_mode)) == 0;
}

bool CreateSymbolicLink(const FilePath& target, const FilePath& symlink) {
  return ::symlink(target.value().c_str(), symlink.value().c_str()) == 0;
}

// Best effort: a failure is logged and not returned, so creating a directory succeeds regardless.
void TryResetFileProtection(const FilePath& path) {
  NSFileManager* manager = NSFileManager::defaultManager();
  std::optional<NSFileAttributes> attributes =
      manager->attributesOfItemAtPath(path.value());
  if (attributes) {
    auto it = attributes->find(NSFileProtectionKey);
    // Leaving early avoids a needless attribute write when the class is already right.
    if (it != attributes->end() &&
        it->second == NSFileProtectionCompleteUntilFirstUserAuthentication) {
      return;
    }
  }
  NSFileAttributes changed = attributes.value_or(NSFileAttributes());
  changed[NSFileProtectionKey] =
      NSFileProtectionCompleteUntilFirstUserAuthentication;
  if (!manager->setAttributes(changed, path.value(), nullptr))
    LOG(ERROR) << "fail to set file protection on " << path.value();
}

bool SetCloseOnExec(int fd) {
  int flags = fcntl(fd, F_GETFD);
  if (flags == -1)
    return false;
  // The flags are read first and written back with one bit added, so that the others survive.
  if (flags & FD_CLOEXEC)
    return true;
  return HANDLE_EINTR(fcntl(fd, F_SETFD, flags | FD_CLOEXEC)) != -1;
}

bool SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags == -1)
    return false;
  if (flags & O_NONBLOCK)
    return true;
  return HANDLE_EINTR(fcntl(fd, F_SETFL, flags | O_NONBLOCK)) != -1;
}

void Md5Digest(const void* data,
               size_t length,
               uint8_t digest[kMd5DigestLength]) {
  static_assert(kMd5DigestLength == CC_MD5_DIGEST_LENGTH, "digest length");
  CC_MD5_CTX context;
  CHECK(CC_MD5_Init(&context));
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  // CC_LONG is 32 bits wide; feed longer inputs in pieces.
  constexpr size_t kMaxPiece = std::numeric_limits<CC_LONG>::max();
  // An input of 5368709120 bytes goes in as 4294967295 and then 1073741825. An empty input skips
  // the loop and gets the digest of no data.
  while (length > 0) {
    CC_LONG piece = static_cast<CC_LONG>(std::min(length, kMaxPiece));
    CC_MD5_Update(&context, bytes, piece);
    bytes += piece;
    length -= piece;
  }
  CC_MD5_Final(digest, &context);
}

// Two digits per byte, high half first, in lower case.
std::string Md5DigestToHex(const uint8_t digest[kMd5DigestLength]) {
  return ToLowerAscii(HexEncode(digest, kMd5DigestLength));
}

std::string Md5HexOfString(StringView text) {
  uint8_t digest[kMd5DigestLength];
  Md5Digest(text.data(), text.size(), digest);
  return Md5DigestToHex(digest);
}

}  // namespace base
