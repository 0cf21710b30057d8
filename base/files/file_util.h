// File-system helpers: existence tests, whole-file reads and writes,
// directory creation with parents, deletion of files and whole trees, file
// information, permission bits, descriptor flags, and the MD5 hex digest.
//
//   base::FilePath dir("/tmp/cache/a/b");
//   base::CreateDirectoryWithParents(dir);                   // true
//   base::FilePath file = dir.Append("x.txt");
//   base::WriteFile(file, "hello", 5);                       // 5
//   std::string text;
//   base::ReadFileToStringWithMaxSize(file, &text, 3);       // false, "hel"
//   base::DeleteRecursively(base::FilePath("/tmp/cache"));   // true
//   base::Md5HexOfString("abc");  // "900150983cd24fb0d6963f7d28e17f72"
//
// Every function may be called on any thread; they block on the file system.
// Failures are reported by the result only (false, -1, an empty path or
// none); only AppendToFile() (verbose level 1) and TryResetFileProtection()
// also log. System calls failing with EINTR are repeated. Directories made
// here and files opened through File are moved into the platform's "complete
// until first user authentication" data-protection class.

#ifndef BASE_FILES_FILE_UTIL_H_
#define BASE_FILES_FILE_UTIL_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <optional>
#include <string>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/strings/string_view.h"

namespace base {

// Queries --------------------------------------------------------------------

// True when |path| names anything (access(F_OK); links followed).
bool PathExists(const FilePath& path);
// True when |path| is a directory or a link to one.
bool DirectoryExists(const FilePath& path);
// Fills |info| from stat() (links followed); false when it fails.
bool GetFileInfo(const FilePath& path, FileInfo* info);
// The size in bytes; |file_size| is untouched on failure.
bool GetFileSize(const FilePath& path, int64_t* file_size);
// True when |path| lists no entry (also when it cannot be read).
bool IsDirectoryEmpty(const FilePath& path);
// The current working directory (at most 1023 bytes).
bool GetCurrentDirectory(FilePath* path);
// |path| with links, "." and ".." resolved; empty on failure.
FilePath ResolveRealPath(const FilePath& path);
// |path| made absolute against the current directory with "." and ".."
// folded textually; links are not resolved. None for an empty path.
std::optional<FilePath> MakeAbsoluteWithoutResolving(const FilePath& path);

// Reading and writing --------------------------------------------------------

// Reads the whole file into |contents| (may be null to only test that the
// file reads). False for a path with a ".." component or a read error.
bool ReadFileToString(const FilePath& path, std::string* contents);
// As ReadFileToString(), but a file longer than |max_size| bytes gives false
// with its first |max_size| bytes in |contents|.
bool ReadFileToStringWithMaxSize(const FilePath& path,
                                 std::string* contents,
                                 size_t max_size);
// Creates or truncates |path| (mode 0666 before the umask) and writes |size|
// bytes; |size| on success, else -1.
int WriteFile(const FilePath& path, const char* data, int size);
// Appends |size| bytes to an existing file; never creates it.
bool AppendToFile(const FilePath& path, const char* data, int size);
// Writes all |size| bytes to |fd|, repeating short writes.
bool WriteAllToDescriptor(int fd, const char* data, int size);
// fopen() with the close-on-exec flag set on success; null on failure.
FILE* OpenFile(const FilePath& path, const char* mode);
// fclose(); true for a null stream.
bool CloseFileStream(FILE* file);

// Changing the file system ---------------------------------------------------

// Creates |path| and every missing parent (mode 0755). True when the
// directory exists afterwards; a regular file in the way fails.
bool CreateDirectoryWithParents(const FilePath& path);
// As CreateDirectoryWithParents(); on failure |error| (may be null) gets the
// reason (FILE_ERROR_EXISTS for a file in the way).
bool CreateDirectoryWithError(const FilePath& path, File::Error* error);
// Deletes a file, a link (never what it points to) or an empty directory;
// with |recursive|, a directory and everything below it, links inside
// included but not followed. A missing path counts as deleted. A tree
// deletion carries on past failures and then returns false.
bool DeleteFile(const FilePath& path, bool recursive);
// DeleteFile(path, true).
bool DeleteRecursively(const FilePath& path);
// Renames |from| to |to|, replacing |to| in one step: a reader sees the old
// file or the new one, never neither. Both must be on one file system.
bool ReplaceFile(const FilePath& from, const FilePath& to);
// Sets the permission bits (mode & 0777), keeping set-user-ID, set-group-ID
// and sticky bits.
bool SetPosixFilePermissions(const FilePath& path, int mode);
// Creates |symlink| pointing at |target|.
bool CreateSymbolicLink(const FilePath& target, const FilePath& symlink);
// Moves |path| into the "complete until first user authentication"
// data-protection class unless it is there already; logs an error when that
// fails (as it does for a missing path).
void TryResetFileProtection(const FilePath& path);

// Descriptors ----------------------------------------------------------------

// Sets FD_CLOEXEC on |fd|.
bool SetCloseOnExec(int fd);
// Sets O_NONBLOCK on |fd|.
bool SetNonBlocking(int fd);

// MD5 ------------------------------------------------------------------------

constexpr size_t kMd5DigestLength = 16;

// The MD5 digest of |length| bytes at |data|.
void Md5Digest(const void* data,
               size_t length,
               uint8_t digest[kMd5DigestLength]);
// The digest as 32 lower-case hexadecimal digits.
std::string Md5DigestToHex(const uint8_t digest[kMd5DigestLength]);
// Md5DigestToHex() of the MD5 digest of |text|.
std::string Md5HexOfString(StringView text);

}  // namespace base

#endif  // BASE_FILES_FILE_UTIL_H_
