/*
 * Exercises File and the helper functions around it against real files, directories, FIFOs,
 * signals and child processes. Table-driven tests check the error mappings, open flags and lock
 * combinations row by row, and the others follow one File through opening, input and output,
 * moving and closing. Tests that need the disk share a fixture that gives each of them its own
 * temporary directory. The locking tests fork a child that holds a lock, with pipes ordering the
 * steps on both sides, so the lock must be confirmed before the parent tries its own.
 */
#include "base/files/file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "platform/foundation/file_manager.h"

namespace base {
namespace {

// GoogleTest builds a new fixture object for each test, so short names such as "f" or "lock" can
// be reused between tests without meeting each other's files.
class FileTest : public testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs without its
  // directory.
  void SetUp() override { ASSERT_TRUE(temp_dir_.CreateUniqueTempDir()); }

  FilePath Path(const char* name) const {
    return temp_dir_.GetPath().Append(name);
  }

  // Creates |name| holding |contents|.
  FilePath MakeFile(const char* name, const std::string& contents) {
    FilePath path = Path(name);
    // EXPECT is used because ASSERT needs a function returning void. WriteFile() truncates an
    // existing file, which lets loops call this again with the same name to restore the contents.
    EXPECT_EQ(static_cast<int>(contents.size()),
              WriteFile(path, contents.data(), contents.size()));
    return path;
  }

  ScopedTempDir temp_dir_;
};

// Numbers outside the enumeration must give an empty string. INT_MIN is the hard one: code that
// negated the value to index a table would overflow, as int cannot hold the result.
TEST(FileErrorTest, ErrorToStringCoversEveryValue) {
  const struct {
    int error;
    const char* text;
  } kCases[] = {
      {File::FILE_OK, "FILE_OK"},
      {File::FILE_ERROR_FAILED, "FILE_ERROR_FAILED"},
      {File::FILE_ERROR_IN_USE, "FILE_ERROR_IN_USE"},
      {File::FILE_ERROR_EXISTS, "FILE_ERROR_EXISTS"},
      {File::FILE_ERROR_NOT_FOUND, "FILE_ERROR_NOT_FOUND"},
      {File::FILE_ERROR_ACCESS_DENIED, "FILE_ERROR_ACCESS_DENIED"},
      {File::FILE_ERROR_TOO_MANY_OPENED, "FILE_ERROR_TOO_MANY_OPENED"},
      {File::FILE_ERROR_NO_MEMORY, "FILE_ERROR_NO_MEMORY"},
      {File::FILE_ERROR_NO_SPACE, "FILE_ERROR_NO_SPACE"},
      {File::FILE_ERROR_NOT_A_DIRECTORY, "FILE_ERROR_NOT_A_DIRECTORY"},
      {File::FILE_ERROR_INVALID_OPERATION, "FILE_ERROR_INVALID_OPERATION"},
      {File::FILE_ERROR_SECURITY, "FILE_ERROR_SECURITY"},
      {File::FILE_ERROR_ABORT, "FILE_ERROR_ABORT"},
      {File::FILE_ERROR_NOT_A_FILE, "FILE_ERROR_NOT_A_FILE"},
      {File::FILE_ERROR_NOT_EMPTY, "FILE_ERROR_NOT_EMPTY"},
      {File::FILE_ERROR_INVALID_URL, "FILE_ERROR_INVALID_URL"},
      {File::FILE_ERROR_IO, "FILE_ERROR_IO"},
      {1, ""},
      {-17, ""},
      {INT_MIN, ""},
      {INT_MAX, ""},
  };
  for (const auto& c : kCases) {
    // All rows share the same assertion, so the trace is what tells which row failed.
    SCOPED_TRACE(c.error);
    EXPECT_EQ(c.text, File::ErrorToString(c.error));
  }
}

// Several system errors share one File error, so the mapping cannot be reversed. EISDIR counts as
// access denied, the result OpenFlagsTable expects when a directory is opened for writing.
// ENOTEMPTY gives the general failure even though FILE_ERROR_NOT_EMPTY exists.
TEST(FileErrorTest, OSErrorToFileError) {
  const struct {
    int os_error;
    File::Error error;
  } kCases[] = {
      {EACCES, File::FILE_ERROR_ACCESS_DENIED},
      {EISDIR, File::FILE_ERROR_ACCESS_DENIED},
      {EROFS, File::FILE_ERROR_ACCESS_DENIED},
      {EPERM, File::FILE_ERROR_ACCESS_DENIED},
      {EBUSY, File::FILE_ERROR_IN_USE},
      {ETXTBSY, File::FILE_ERROR_IN_USE},
      {EEXIST, File::FILE_ERROR_EXISTS},
      {EMFILE, File::FILE_ERROR_TOO_MANY_OPENED},
      {ENFILE, File::FILE_ERROR_TOO_MANY_OPENED},
      {ENOENT, File::FILE_ERROR_NOT_FOUND},
      {ENOMEM, File::FILE_ERROR_NO_MEMORY},
      {ENOSPC, File::FILE_ERROR_NO_SPACE},
      {ENOTDIR, File::FILE_ERROR_NOT_A_DIRECTORY},
      {EIO, File::FILE_ERROR_IO},
      // Unmapped numbers, below and above 30.
      {0, File::FILE_ERROR_FAILED},
      {-1, File::FILE_ERROR_FAILED},
      {EAGAIN, File::FILE_ERROR_FAILED},
      {EINVAL, File::FILE_ERROR_FAILED},
      {EPIPE, File::FILE_ERROR_FAILED},
      {ELOOP, File::FILE_ERROR_FAILED},
      {ENAMETOOLONG, File::FILE_ERROR_FAILED},
      {ENOTEMPTY, File::FILE_ERROR_FAILED},
      {100000, File::FILE_ERROR_FAILED},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.os_error);
    EXPECT_EQ(c.error, File::OSErrorToFileError(c.os_error));
  }
}

// A File that was never opened reports FILE_ERROR_FAILED rather than FILE_OK, and input and output
// calls on it fail with -1 or false instead of crashing.
TEST(FileDefaultTest, DefaultConstructedIsInvalid) {
  File file;
  EXPECT_FALSE(file.IsValid());
  EXPECT_EQ(File::FILE_ERROR_FAILED, file.error_details());
  EXPECT_FALSE(file.created());
  EXPECT_FALSE(file.async());
  EXPECT_EQ(-1, file.GetPlatformFile());
  char byte;
  EXPECT_EQ(-1, file.ReadAtCurrentPos(&byte, 1));
  EXPECT_EQ(-1, file.GetLength());
  EXPECT_FALSE(file.Flush());
}

TEST_F(FileTest, OpenFlagsTable) {
  // What is at the path before the open: nothing, a five-byte file or a directory.
  enum Setup { kMissing, kExisting, kDirectory };
  // Note how created() behaves: kCreateOrTruncate reports true even when it emptied an existing
  // file, while kTruncateExisting reports false. With kOpenOrCreate, the additional 0x100 or 0x200
  // bit changes nothing when the plain open succeeds: the existing file keeps its 5 bytes. The
  // readable directory has length -1 because a directory's size depends on the file system.
  const struct {
    const char* label;
    Setup setup;
    uint32_t flags;
    File::Error error;
    bool created;
    int64_t length_after;  // -1: not checked (failed open).
  } kCases[] = {
      {"read existing", kExisting, File::kOpenExisting | File::kRead,
       File::FILE_OK, false, 5},
      {"read missing", kMissing, File::kOpenExisting | File::kRead,
       File::FILE_ERROR_NOT_FOUND, false, -1},
      {"create new missing", kMissing, File::kCreateNew | File::kWrite,
       File::FILE_OK, true, 0},
      {"create new existing", kExisting, File::kCreateNew | File::kWrite,
       File::FILE_ERROR_EXISTS, false, -1},
      {"open or create missing", kMissing, File::kOpenOrCreate | File::kWrite,
       File::FILE_OK, true, 0},
      {"open or create existing", kExisting, File::kOpenOrCreate | File::kWrite,
       File::FILE_OK, false, 5},
      {"open or create, exclusive bit, existing", kExisting,
       File::kOpenOrCreate | File::kRead | 0x100, File::FILE_OK, false, 5},
      {"open or create, exclusive bit, missing", kMissing,
       File::kOpenOrCreate | File::kWrite | 0x200, File::FILE_OK, true, 0},
      {"create or truncate existing", kExisting,
       File::kCreateOrTruncate | File::kWrite, File::FILE_OK, true, 0},
      {"create or truncate missing", kMissing,
       File::kCreateOrTruncate | File::kWrite, File::FILE_OK, true, 0},
      {"truncate existing", kExisting, File::kTruncateExisting | File::kWrite,
       File::FILE_OK, false, 0},
      {"truncate missing", kMissing, File::kTruncateExisting | File::kWrite,
       File::FILE_ERROR_NOT_FOUND, false, -1},
      {"directory for reading", kDirectory, File::kOpenExisting | File::kRead,
       File::FILE_OK, false, -1},
      {"directory for writing", kDirectory, File::kOpenExisting | File::kWrite,
       File::FILE_ERROR_ACCESS_DENIED, false, -1},
      {"no open or create bit", kExisting, File::kRead, File::FILE_ERROR_FAILED,
       false, -1},
  };
  int index = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    // Each row gets its own path, so a file left by one row cannot alter the next. The temporary
    // string lives until the end of the full expression, so the c_str() pointer stays valid during
    // the call.
    FilePath path = Path(("case" + std::to_string(index++)).c_str());
    if (c.setup == kExisting) {
      ASSERT_EQ(5, WriteFile(path, "hello", 5));
    }
    if (c.setup == kDirectory) {
      ASSERT_EQ(0, mkdir(path.value().c_str(), 0700));
    }

    File file(path, c.flags);
    EXPECT_EQ(c.error, file.error_details());
    EXPECT_EQ(c.error == File::FILE_OK, file.IsValid());
    EXPECT_EQ(c.created, file.created());
    if (c.length_after >= 0) {
      EXPECT_EQ(c.length_after, file.GetLength());
    }
    // A failed open must not leave a new, empty file behind.
    if (c.setup == kMissing && !file.IsValid()) {
      EXPECT_FALSE(PathExists(path));
    }
  }
}

// Re-initialising an open File must not leave it holding the old file,
// whatever makes the new open fail.
TEST_F(FileTest, FailedReinitializeLeavesTheFileClosed) {
  // The directory must exist, or "dir/../first" would fail as not found. With it in place the path
  // would lead to the existing file, so the expected access error has to come from the check on
  // "..".
  ASSERT_TRUE(CreateDirectoryWithParents(Path("dir")));
  const struct {
    const char* what;
    FilePath path;
    uint32_t flags;
    File::Error error;
  } kCases[] = {
      {"missing file", Path("missing"), File::kOpenExisting | File::kWrite,
       File::FILE_ERROR_NOT_FOUND},
      {"parent reference", temp_dir_.GetPath().Append("dir/../first"),
       File::kOpenExisting | File::kWrite, File::FILE_ERROR_ACCESS_DENIED},
      {"no way to open", Path("first"), File::kWrite,
       File::FILE_ERROR_FAILED},
      {"new file exists", Path("first"), File::kCreateNew | File::kWrite,
       File::FILE_ERROR_EXISTS},
  };
  for (const auto& test_case : kCases) {
    SCOPED_TRACE(test_case.what);
    // Rewritten for each row, so damage done in one row cannot be blamed on another.
    const FilePath first = MakeFile("first", "original");
    File file(first, File::kOpenExisting | File::kWrite);
    ASSERT_TRUE(file.IsValid());
    file.Initialize(test_case.path, test_case.flags);
    EXPECT_FALSE(file.IsValid());
    EXPECT_EQ(file.GetPlatformFile(), -1);
    EXPECT_EQ(file.error_details(), test_case.error);
    // Had the old descriptor survived, this write would succeed and turn "original" into
    // "XXiginal", which the read below would reveal.
    EXPECT_EQ(file.WriteAtCurrentPos("XX", 2), -1);
    std::string contents;
    ASSERT_TRUE(ReadFileToString(first, &contents));
    EXPECT_EQ(contents, "original");
  }
}

TEST_F(FileTest, ReinitializeOpensTheNewFile) {
  File file(MakeFile("first", "1111"), File::kOpenExisting | File::kWrite);
  ASSERT_TRUE(file.IsValid());
  // The second file is created while the arguments are evaluated, so it exists before Initialize()
  // opens it.
  file.Initialize(MakeFile("second", "2222"),
                  File::kOpenExisting | File::kWrite);
  ASSERT_TRUE(file.IsValid());
  // The new file starts at position 0 and is not truncated, so two bytes over "2222" give "XX22".
  // The first file must stay as it was.
  EXPECT_EQ(file.WriteAtCurrentPos("XX", 2), 2);
  std::string first;
  std::string second;
  ASSERT_TRUE(ReadFileToString(Path("first"), &first));
  ASSERT_TRUE(ReadFileToString(Path("second"), &second));
  EXPECT_EQ(first, "1111");
  EXPECT_EQ(second, "XX22");
}

TEST_F(FileTest, ReadWithoutOpenOrCreateBitSetsEopnotsupp) {
  FilePath path = MakeFile("f", "x");
  // Cleared so that a value left by an earlier call cannot satisfy the check below. The File error
  // is just the general failure here; errno carries the precise reason.
  errno = 0;
  File file(path, 0x20);
  EXPECT_FALSE(file.IsValid());
  EXPECT_EQ(File::FILE_ERROR_FAILED, file.error_details());
  EXPECT_EQ(EOPNOTSUPP, errno);
}

TEST_F(FileTest, ParentReferenceIsRefusedBeforeTouchingTheFileSystem) {
  // With "a" present the kernel could resolve "a/../b", so a refusal cannot be put down to a
  // missing directory.
  ASSERT_TRUE(CreateDirectoryWithParents(Path("a")));
  // Without the check this would create <temp>/b.
  FilePath path = temp_dir_.GetPath().Append("a/../b");
  errno = 0;
  File file(path, File::kCreateNew | File::kWrite);
  EXPECT_FALSE(file.IsValid());
  EXPECT_EQ(File::FILE_ERROR_ACCESS_DENIED, file.error_details());
  EXPECT_EQ(EACCES, errno);
  EXPECT_FALSE(PathExists(Path("b")));
}

TEST_F(FileTest, MissingParentsAndFilesInTheWay) {
  MakeFile("plain", "x");
  // A regular file used as a parent gives ENOTDIR, while an absent parent gives ENOENT. The two
  // stay distinct as File errors, and kCreateNew does not create parents.
  File under_file(Path("plain").Append("child"),
                  File::kCreateNew | File::kWrite);
  EXPECT_EQ(File::FILE_ERROR_NOT_A_DIRECTORY, under_file.error_details());
  File under_missing(Path("missing").Append("child"),
                     File::kCreateNew | File::kWrite);
  EXPECT_EQ(File::FILE_ERROR_NOT_FOUND, under_missing.error_details());
}

TEST_F(FileTest, OpenOrCreateWithExclusiveBitDoesNotReuseExistingFile) {
  // Root bypasses permission bits, so the first open would succeed and the retry would not be
  // reached.
  if (geteuid() == 0)
    GTEST_SKIP() << "root opens read-only files for writing";
  // The plain open fails for lack of permission; the retry then creates
  // exclusively, and so must fail with EEXIST rather than open the file.
  FilePath path = MakeFile("readonly", "x");
  ASSERT_EQ(0, chmod(path.value().c_str(), 0400));
  File exclusive(path, File::kOpenOrCreate | File::kWrite | 0x100);
  EXPECT_EQ(File::FILE_ERROR_EXISTS, exclusive.error_details());
  // The same request without 0x100 reports the permission problem itself, so the pair shows that
  // the bit is what changes the retry.
  File plain(path, File::kOpenOrCreate | File::kWrite);
  EXPECT_EQ(File::FILE_ERROR_ACCESS_DENIED, plain.error_details());
}

TEST_F(FileTest, NewFilesAreOwnerOnly) {
  // With a umask of 077 even a file requested as 0666 would come out as 0600, and the test would
  // pass for the wrong reason. Zero lets the requested mode show unchanged.
  mode_t old_umask = umask(0);
  File file(Path("f"), File::kCreateNew | File::kWrite);
  // Restored before the first assertion, since ASSERT returns early and the umask applies to the
  // whole process.
  umask(old_umask);
  ASSERT_TRUE(file.IsValid());
  struct stat info;
  ASSERT_EQ(0, stat(Path("f").value().c_str(), &info));
  // The mask removes the file type bits that st_mode also holds.
  EXPECT_EQ(0600u, info.st_mode & 0777);
}

TEST_F(FileTest, DeleteOnCloseUnlinksAtOnce) {
  FilePath path = Path("temp");
  File file(path, File::kCreateNew | File::kRead | File::kWrite |
                      File::kDeleteOnClose | File::kAsync);
  ASSERT_TRUE(file.IsValid());
  EXPECT_TRUE(file.async());
  // The name is gone while the File is still open. On POSIX systems the data lives until the last
  // descriptor closes, so the write and read below still work.
  EXPECT_FALSE(PathExists(path));
  EXPECT_EQ(4, file.WriteAtCurrentPos("data", 4));
  // Reads and writes share one position, which is 4 after the write. Without going back the read
  // would return 0.
  EXPECT_EQ(0, file.Seek(SEEK_SET, 0));
  char buffer[4];
  EXPECT_EQ(4, file.ReadAtCurrentPos(buffer, 4));
  EXPECT_EQ("data", std::string(buffer, 4));
}

TEST_F(FileTest, AppendWritesAtTheEnd) {
  const struct {
    uint32_t flags;
    bool readable;
  } kCases[] = {
      {File::kOpenExisting | File::kAppend, false},
      {File::kOpenExisting | File::kAppend | File::kRead, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.flags);
    // Resets the file to "abc"; otherwise the second row would start from the first row's "abcde".
    FilePath path = MakeFile("log", "abc");
    File file(path, c.flags);
    ASSERT_TRUE(file.IsValid());
    // Seeking to the start must not matter: in append mode the kernel moves to the end before each
    // write, so the result is "abcde" and not "dec".
    EXPECT_EQ(0, file.Seek(SEEK_SET, 0));
    EXPECT_EQ(2, file.WriteAtCurrentPos("de", 2));
    std::string contents;
    ASSERT_TRUE(ReadFileToString(path, &contents));
    EXPECT_EQ("abcde", contents);
    EXPECT_EQ(0, file.Seek(SEEK_SET, 0));
    char byte = 0;
    // kAppend alone opens for writing without reading, so the read fails unless kRead is added.
    EXPECT_EQ(c.readable ? 1 : -1, file.ReadAtCurrentPos(&byte, 1));
  }
}

TEST_F(FileTest, ReadAndWriteAtCurrentPosition) {
  File file(Path("f"), File::kCreateNew | File::kRead | File::kWrite);
  ASSERT_TRUE(file.IsValid());
  // A size of zero is a successful write of nothing, while a negative size is an error.
  EXPECT_EQ(0, file.WriteAtCurrentPos("", 0));
  EXPECT_EQ(-1, file.WriteAtCurrentPos("x", -1));
  EXPECT_EQ(10, file.WriteAtCurrentPos("0123456789", 10));
  EXPECT_EQ(10, file.GetLength());

  char buffer[16] = {};
  EXPECT_EQ(0, file.ReadAtCurrentPos(buffer, sizeof(buffer)));  // At end.
  EXPECT_EQ(-1, file.ReadAtCurrentPos(buffer, -1));
  EXPECT_EQ(3, file.Seek(SEEK_SET, 3));
  // Reading from position 3 of 10 leaves 7 bytes for a 16-byte buffer. Reaching the end gives a
  // short count, not an error, and the next read returns 0.
  EXPECT_EQ(7, file.ReadAtCurrentPos(buffer, sizeof(buffer)));
  EXPECT_EQ("3456789", std::string(buffer, 7));
  EXPECT_EQ(0, file.ReadAtCurrentPos(buffer, sizeof(buffer)));
}

TEST_F(FileTest, SeekWhence) {
  File file(MakeFile("f", "0123456789"), File::kOpenExisting | File::kRead);
  ASSERT_TRUE(file.IsValid());
  // The rows run on one File and build on each other: 4, then 4+2=6, then 6-6=0. From the end,
  // 10-1=9 and 10+5=15, as seeking past the end is allowed. A negative target fails. Reordering
  // the SEEK_CUR rows would change their results.
  const struct {
    int whence;
    int64_t offset;
    int64_t position;
  } kCases[] = {
      {SEEK_SET, 4, 4},  {SEEK_CUR, 2, 6},  {SEEK_CUR, -6, 0},
      {SEEK_END, -1, 9}, {SEEK_END, 5, 15}, {SEEK_SET, -1, -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.whence << " " << c.offset);
    EXPECT_EQ(c.position, file.Seek(c.whence, c.offset));
  }
}

TEST_F(FileTest, ReadReturnsPartialCountWhenALaterReadFails) {
  FilePath fifo = Path("fifo");
  ASSERT_EQ(0, mkfifo(fifo.value().c_str(), 0600));
  // Without the non-blocking flag, opening a FIFO for reading would wait for a writer, and this
  // thread opens the writer later.
  File reader(fifo,
              File::kOpenExisting | File::kRead | File::kNonBlockingNoCtty);
  ASSERT_TRUE(reader.IsValid());
  // Must follow the reader: a non-blocking open for writing fails with ENXIO when nobody has the
  // FIFO open for reading.
  int writer = open(fifo.value().c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_NE(-1, writer);

  char buffer[10];
  // Nothing there yet: the first read fails with EAGAIN.
  EXPECT_EQ(-1, reader.ReadAtCurrentPos(buffer, sizeof(buffer)));
  ASSERT_EQ(5, write(writer, "hello", 5));
  // Five bytes, then EAGAIN while the writer stays open.
  EXPECT_EQ(5, reader.ReadAtCurrentPos(buffer, sizeof(buffer)));
  EXPECT_EQ("hello", std::string(buffer, 5));
  // With no writer left, an empty FIFO reports end of file, so the result changes from -1 to 0.
  close(writer);
  EXPECT_EQ(0, reader.ReadAtCurrentPos(buffer, sizeof(buffer)));
}

// A real handler is needed: the default action of SIGUSR1 ends the process, and an ignored signal
// would not interrupt the read.
void NoOpSignalHandler(int) {}

TEST_F(FileTest, ReadIsRepeatedAfterASignal) {
  // No SA_RESTART: an interrupted read fails with EINTR.
  struct sigaction action = {};
  struct sigaction old_action;
  action.sa_handler = NoOpSignalHandler;
  ASSERT_EQ(0, sigaction(SIGUSR1, &action, &old_action));

  FilePath fifo = Path("fifo");
  ASSERT_EQ(0, mkfifo(fifo.value().c_str(), 0600));
  int writer = -1;
  // Taken here because pthread_self() inside the lambda would name the helper thread, and the
  // signals would miss the reader.
  pthread_t reader_thread = pthread_self();
  std::thread helper([&] {
    writer = open(fifo.value().c_str(), O_WRONLY);  // Waits for the reader.
    // The pauses give the reader time to block again before the next step.
    usleep(50 * 1000);
    pthread_kill(reader_thread, SIGUSR1);
    usleep(50 * 1000);
    (void)!write(writer, "ab", 2);
    usleep(50 * 1000);
    // This signal arrives when 2 of the 4 bytes have been read, so the retry must keep the partial
    // count as well as repeat the call.
    pthread_kill(reader_thread, SIGUSR1);
    usleep(50 * 1000);
    (void)!write(writer, "cd", 2);
  });
  File reader(fifo, File::kOpenExisting | File::kRead);
  ASSERT_TRUE(reader.IsValid());
  char buffer[4];
  // One call must collect "ab" and "cd" across both interruptions. An EINTR is retried, unlike the
  // EAGAIN in the previous test, which ends the call with a partial count.
  EXPECT_EQ(4, reader.ReadAtCurrentPos(buffer, sizeof(buffer)));
  EXPECT_EQ("abcd", std::string(buffer, 4));
  // The helper assigns the descriptor and uses locals by reference, so it must finish before the
  // descriptor is closed and the locals go away.
  helper.join();
  close(writer);
  // Signal handlers belong to the whole process, so the previous one is put back for later tests.
  sigaction(SIGUSR1, &old_action, nullptr);
}

TEST_F(FileTest, LengthAndTruncation) {
  File file(MakeFile("f", "0123456789"),
            File::kOpenExisting | File::kRead | File::kWrite);
  ASSERT_TRUE(file.IsValid());
  EXPECT_TRUE(file.SetLength(4));
  EXPECT_EQ(4, file.GetLength());
  // Growing the file fills the gap with zeros. Offsets 4 to 9 once held "456789", so reading zeros
  // from offset 4 also proves that the cut to 4 bytes really dropped the old data.
  EXPECT_TRUE(file.SetLength(8192));
  EXPECT_EQ(8192, file.GetLength());
  char buffer[8];
  EXPECT_EQ(4, file.Seek(SEEK_SET, 4));
  EXPECT_EQ(8, file.ReadAtCurrentPos(buffer, 8));
  EXPECT_EQ(std::string(8, '\0'), std::string(buffer, 8));
  EXPECT_FALSE(file.SetLength(-1));
  EXPECT_TRUE(file.Flush());
}

TEST_F(FileTest, WriteAtCurrentPosAndCheck) {
  File file(Path("f"), File::kCreateNew | File::kWrite);
  EXPECT_TRUE(file.WriteAtCurrentPosAndCheck("abc", 3));
  EXPECT_EQ(3, file.GetLength());
  // Opened while the first File still has the same path open. The write fails because this
  // descriptor is read-only, and the boolean form turns that into false.
  File read_only(Path("f"), File::kOpenExisting | File::kRead);
  EXPECT_FALSE(read_only.WriteAtCurrentPosAndCheck("abc", 3));
}

TEST_F(FileTest, WriteAtCurrentPosAndCheckRefusesSizesAboveIntMax) {
  File file(Path("f"), File::kCreateNew | File::kWrite);
  char byte = 0;
  // INT_MAX is widened to size_t before adding 1, since the sum would overflow an int. The buffer
  // holds a single byte, so the check has to stop the process before any data is read. The death
  // test runs the call in a child process, so this one survives.
  EXPECT_DEATH(file.WriteAtCurrentPosAndCheck(&byte, size_t{INT_MAX} + 1),
               "Check failed");
}

TEST_F(FileTest, SetTimesAndFromStat) {
  File file(MakeFile("f", "12345"), File::kOpenExisting | File::kWrite);
  ASSERT_TRUE(file.IsValid());
  // 2021-01-01 00:00:00.123456 UTC and one day later, in microseconds.
  Time access =
      Time::FromUnixSeconds(1609459200) + TimeDelta::FromMicroseconds(123456);
  // The two times differ in both the day and the microseconds, so swapped arguments or lost
  // fractions would show up in the comparisons below.
  Time modified =
      Time::FromUnixSeconds(1609545600) + TimeDelta::FromMicroseconds(654321);
  ASSERT_TRUE(file.SetTimes(access, modified));

  struct stat info;
  // Reading the information through the descriptor does not read the file's data, so the access
  // time just set stays in place.
  ASSERT_EQ(0, fstat(file.GetPlatformFile(), &info));
  FileInfo file_info = File::FromStat(info);
  EXPECT_EQ(5, file_info.size);
  EXPECT_FALSE(file_info.is_directory);
  EXPECT_FALSE(file_info.is_symbolic_link);
  EXPECT_EQ(access, file_info.last_accessed);
  EXPECT_EQ(modified, file_info.last_modified);
  // The platform keeps no birth time here: none is made up.
  EXPECT_TRUE(file_info.creation_time.is_null());
}

TEST_F(FileTest, FromStatTypes) {
  ASSERT_TRUE(CreateDirectoryWithParents(Path("dir")));
  ASSERT_TRUE(CreateSymbolicLink(Path("dir"), Path("link")));
  struct stat info;
  // stat() follows links and lstat() does not. The link points to a directory, so the second half
  // shows that a link is reported as a link, not as its target.
  ASSERT_EQ(0, stat(Path("dir").value().c_str(), &info));
  EXPECT_TRUE(File::FromStat(info).is_directory);
  EXPECT_FALSE(File::FromStat(info).is_symbolic_link);
  ASSERT_EQ(0, lstat(Path("link").value().c_str(), &info));
  EXPECT_FALSE(File::FromStat(info).is_directory);
  EXPECT_TRUE(File::FromStat(info).is_symbolic_link);
}

TEST_F(FileTest, MoveTransfersOwnership) {
  File first(MakeFile("a", "a"), File::kOpenExisting | File::kRead);
  File second(Path("b"), File::kCreateNew | File::kWrite);
  ASSERT_TRUE(first.IsValid());
  ASSERT_TRUE(second.IsValid());
  // The numbers are kept so the kernel can be asked about them after the File objects have given
  // them up.
  int first_fd = first.GetPlatformFile();
  int second_fd = second.GetPlatformFile();

  File moved(std::move(first));
  // Looking at a moved-from File is deliberate: it must be left invalid, or two objects would
  // close the same descriptor.
  EXPECT_FALSE(first.IsValid());
  EXPECT_EQ(first_fd, moved.GetPlatformFile());
  EXPECT_TRUE(second.created());

  moved = std::move(second);  // Closes |first_fd|.
  // F_GETFD fails on a descriptor that is not open. Nothing is opened between the assignment and
  // this check, so the number cannot have been reused.
  EXPECT_EQ(-1, fcntl(first_fd, F_GETFD));
  EXPECT_EQ(second_fd, moved.GetPlatformFile());
  EXPECT_TRUE(moved.created());
  EXPECT_FALSE(second.IsValid());

  // Hands the descriptor to the caller without closing it, which is why the test must close it by
  // hand.
  int taken = moved.TakePlatformFile();
  EXPECT_EQ(second_fd, taken);
  EXPECT_FALSE(moved.IsValid());
  EXPECT_NE(-1, fcntl(taken, F_GETFD));
  close(taken);
}

TEST_F(FileTest, CloseInvalidates) {
  File file(MakeFile("a", "a"), File::kOpenExisting | File::kRead);
  // Saved first because a closed File no longer gives out its descriptor.
  int fd = file.GetPlatformFile();
  file.Close();
  EXPECT_FALSE(file.IsValid());
  EXPECT_EQ(-1, fcntl(fd, F_GETFD));
  file.Close();  // Harmless.
}

TEST_F(FileTest, OpenResetsDataProtection) {
  FilePath path = MakeFile("f", "x");
  NSFileManager* manager = NSFileManager::defaultManager();
  // WriteFile() leaves the file without a protection attribute, so the value found after the open
  // must come from File, even though it opens just for reading.
  EXPECT_EQ(0u, manager->attributesOfItemAtPath(path.value())
                    ->count(NSFileProtectionKey));
  File file(path, File::kOpenExisting | File::kRead);
  ASSERT_TRUE(file.IsValid());
  EXPECT_EQ(
      NSFileProtectionCompleteUntilFirstUserAuthentication,
      manager->attributesOfItemAtPath(path.value())->at(NSFileProtectionKey));
}

// Runs |mode| lock in a child process and keeps it until the returned pipe
// is closed; the child has taken the lock when this returns.
struct LockHolder {
  pid_t pid = -1;
  // The parent's write end of the release pipe; the child keeps its lock for as long as this is
  // open.
  int release_fd = -1;
};

LockHolder HoldLockInChild(const FilePath& path, File::LockMode mode) {
  int ready[2];
  int release[2];
  EXPECT_EQ(0, pipe(ready));
  EXPECT_EQ(0, pipe(release));
  // Two pipes order the processes: the child reports its lock attempt on "ready", then blocks on
  // "release" until the parent closes the other end.
  pid_t pid = fork();
  if (pid == 0) {
    // Without its copy of the write end, the child sees the parent's close.
    close(release[1]);
    close(ready[0]);
    File file(path, File::kOpenExisting | File::kRead | File::kWrite);
    // The child cannot report test failures to the parent's GoogleTest, so it sends the outcome as
    // one byte and the parent checks it.
    char status = file.Lock(mode) == File::FILE_OK ? 'y' : 'n';
    (void)!write(ready[1], &status, 1);
    char byte;
    (void)!read(release[0], &byte, 1);
    // Leaves at once, without running destructors or exit handlers. Otherwise the child's copy of
    // the fixture could clean up the parent's directory, or the rest of the test could run twice.
    // Ending the process also drops the lock.
    _exit(0);
  }
  // With the parent's copy closed, a child that dies early makes the read below return 0 instead
  // of blocking forever.
  close(ready[1]);
  close(release[0]);
  char status = 0;
  EXPECT_EQ(1, read(ready[0], &status, 1));
  EXPECT_EQ('y', status);
  close(ready[0]);
  return {pid, release[1]};
}

void ReleaseLock(const LockHolder& holder) {
  // Closing the write end gives the child end of file, which wakes it and lets it exit.
  close(holder.release_fd);
  int status = 0;
  // Waiting ensures the child's lock is gone before this returns, and also reaps the process.
  waitpid(holder.pid, &status, 0);
}

TEST_F(FileTest, LockAgainstAnotherProcess) {
  // Two shared locks can coexist; every pair that includes an exclusive lock conflicts.
  const struct {
    File::LockMode held;
    File::LockMode wanted;
    bool granted;
  } kCases[] = {
      {File::kExclusive, File::kExclusive, false},
      {File::kExclusive, File::kShared, false},
      {File::kShared, File::kExclusive, false},
      {File::kShared, File::kShared, true},
  };
  FilePath path = MakeFile("lock", "x");
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.held << " " << c.wanted);
    File file(path, File::kOpenExisting | File::kRead | File::kWrite);
    ASSERT_TRUE(file.IsValid());
    LockHolder holder = HoldLockInChild(path, c.held);
    // Never waits: a held lock makes the call fail at once.
    File::Error error = file.Lock(c.wanted);
    EXPECT_EQ(c.granted, error == File::FILE_OK) << File::ErrorToString(error);
    if (error == File::FILE_OK) {
      EXPECT_EQ(File::FILE_OK, file.Unlock());
    }
    ReleaseLock(holder);
    // The same request must succeed once the child is gone, which shows that the earlier refusal
    // came from its lock and not from the File.
    EXPECT_EQ(File::FILE_OK, file.Lock(c.wanted));
    EXPECT_EQ(File::FILE_OK, file.Unlock());
  }
}

TEST_F(FileTest, UnlockLetsAnotherProcessLock) {
  FilePath path = MakeFile("lock", "x");
  File file(path, File::kOpenExisting | File::kRead | File::kWrite);
  ASSERT_EQ(File::FILE_OK, file.Lock(File::kExclusive));
  ASSERT_EQ(File::FILE_OK, file.Unlock());
  // The check is inside HoldLockInChild(), which expects the child to get the lock. The parent's
  // File is still open here, so it is Unlock() that made this possible, not closing.
  LockHolder holder = HoldLockInChild(path, File::kExclusive);
  ReleaseLock(holder);
}

// Uses plain TEST because no file is needed: the lock call fails on the invalid descriptor and
// ends as the general error.
TEST(FileLockTest, LockOnInvalidFileFails) {
  File file;
  EXPECT_EQ(File::FILE_ERROR_FAILED, file.Lock(File::kExclusive));  // EBADF
}

}  // namespace
}  // namespace base
