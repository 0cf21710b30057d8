/*
 * Runs the file helpers against a real file system and checks the MD5 functions against fixed
 * digests. The fixture gives each test its own temporary directory and turns relative names into
 * paths below it. Its MakeFile() and MakeDir() go through WriteFile() and
 * CreateDirectoryWithParents(), so a break in those two shows up in many other tests as well.
 * Table-driven tests name the current row with SCOPED_TRACE. Tests that change the umask or take
 * write permission from a directory put it back, and those that rely on permission being denied
 * are skipped for root.
 */
#include "base/files/file_util.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files/scoped_temp_dir.h"
#include "platform/foundation/file_manager.h"

namespace base {
namespace {

constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();

class FileUtilTest : public testing::Test {
 protected:
  // A fatal failure here keeps the test body from running without a directory.
  void SetUp() override { ASSERT_TRUE(temp_dir_.CreateUniqueTempDir()); }

  FilePath Path(const std::string& relative) const {
    return temp_dir_.GetPath().Append(relative);
  }

  // Makes missing parents first, because WriteFile() does not. The checks are EXPECT rather than
  // ASSERT, as the fatal macros only work in functions returning void.
  FilePath MakeFile(const std::string& relative, const std::string& contents) {
    FilePath path = Path(relative);
    EXPECT_TRUE(CreateDirectoryWithParents(path.DirName()));
    EXPECT_EQ(static_cast<int>(contents.size()),
              WriteFile(path, contents.data(), contents.size()));
    return path;
  }

  FilePath MakeDir(const std::string& relative) {
    FilePath path = Path(relative);
    EXPECT_TRUE(CreateDirectoryWithParents(path));
    return path;
  }

  // |path| must not contain "..", which ReadFileToString() refuses.
  static std::string Read(const FilePath& path) {
    std::string contents;
    EXPECT_TRUE(ReadFileToString(path, &contents));
    return contents;
  }

  // Follows links. The mask drops the file type and keeps the rwx bits together with set-user-ID,
  // set-group-ID and sticky.
  static mode_t Mode(const FilePath& path) {
    struct stat info;
    EXPECT_EQ(0, stat(path.value().c_str(), &info));
    return info.st_mode & 07777;
  }

  // An empty result means either that the attributes could not be read or that they name no class.
  static std::string Protection(const FilePath& path) {
    auto attributes =
        NSFileManager::defaultManager()->attributesOfItemAtPath(path.value());
    if (!attributes || !attributes->count(NSFileProtectionKey))
      return std::string();
    return attributes->at(NSFileProtectionKey);
  }

  // Deletes the directory and what is in it when the fixture is destroyed.
  ScopedTempDir temp_dir_;
};

TEST_F(FileUtilTest, ExistenceTests) {
  MakeFile("file", "x");
  MakeDir("dir");
  ASSERT_TRUE(CreateSymbolicLink(Path("dir"), Path("dir_link")));
  ASSERT_TRUE(CreateSymbolicLink(Path("missing"), Path("dangling")));
  // Both functions follow links, so "dir_link" counts as a directory and "dangling" as nothing.
  // "file/child" fails because a plain file cannot have children.
  const struct {
    const char* name;
    bool exists;
    bool directory;
  } kCases[] = {
      {"file", true, false},     {"dir", true, true},
      {"dir_link", true, true},  {"dangling", false, false},
      {"missing", false, false}, {"file/child", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.exists, PathExists(Path(c.name)));
    EXPECT_EQ(c.directory, DirectoryExists(Path(c.name)));
  }
}

TEST_F(FileUtilTest, GetFileInfoAndSize) {
  MakeFile("file", "12345");
  MakeDir("dir");
  FileInfo info;
  ASSERT_TRUE(GetFileInfo(Path("file"), &info));
  EXPECT_EQ(5, info.size);
  EXPECT_FALSE(info.is_directory);
  EXPECT_FALSE(info.last_modified.is_null());
  ASSERT_TRUE(GetFileInfo(Path("dir"), &info));
  EXPECT_TRUE(info.is_directory);

  // A failed query leaves a cleared record.
  info.size = 77;
  info.is_directory = true;
  EXPECT_FALSE(GetFileInfo(Path("missing"), &info));
  EXPECT_EQ(0, info.size);
  EXPECT_FALSE(info.is_directory);
  EXPECT_TRUE(info.last_modified.is_null());

  // No file has a negative size, so -5 shows whether the output was written.
  int64_t size = -5;
  EXPECT_TRUE(GetFileSize(Path("file"), &size));
  EXPECT_EQ(5, size);
  size = -5;
  EXPECT_FALSE(GetFileSize(Path("missing"), &size));
  EXPECT_EQ(-5, size);  // Untouched.
  // Size 0 with a true result is what tells an empty file from a failed query.
  MakeFile("empty", "");
  EXPECT_TRUE(GetFileSize(Path("empty"), &size));
  EXPECT_EQ(0, size);
}

TEST_F(FileUtilTest, IsDirectoryEmpty) {
  MakeDir("empty");
  MakeDir("with_file");
  // An entry of length 0 still makes the directory non-empty.
  MakeFile("with_file/f", "");
  MakeDir("with_dir/sub");
  EXPECT_TRUE(IsDirectoryEmpty(Path("empty")));
  EXPECT_FALSE(IsDirectoryEmpty(Path("with_file")));
  EXPECT_FALSE(IsDirectoryEmpty(Path("with_dir")));
}

TEST_F(FileUtilTest, CurrentDirectoryAndRealPath) {
  FilePath cwd;
  ASSERT_TRUE(GetCurrentDirectory(&cwd));
  char expected[4096];
  ASSERT_NE(nullptr, getcwd(expected, sizeof(expected)));
  EXPECT_EQ(expected, cwd.value());

  MakeDir("real/inner");
  ASSERT_TRUE(CreateSymbolicLink(Path("real"), Path("link")));
  // The temporary directory may itself lie below a link, so the expected path has to start from
  // its resolved form.
  FilePath resolved_root = ResolveRealPath(temp_dir_.GetPath());
  ASSERT_FALSE(resolved_root.empty());
  EXPECT_EQ(resolved_root.Append("real/inner"),
            ResolveRealPath(Path("link/./inner/../inner")));
  EXPECT_TRUE(ResolveRealPath(Path("missing")).empty());
}

TEST_F(FileUtilTest, MakeAbsoluteWithoutResolving) {
  FilePath cwd;
  ASSERT_TRUE(GetCurrentDirectory(&cwd));
  // "/.." stays at "/" because the root is its own parent. The last row steps into "x", back out,
  // and then above the working directory before adding "y".
  const struct {
    const char* input;
    std::string expected;
  } kCases[] = {
      {"/a/./b/../c", "/a/c"},
      {"/a/b/", "/a/b"},
      {"/..", "/"},
      {"/", "/"},
      {"//a", "//a"},
      {".", cwd.value()},
      {"x/y", cwd.Append("x/y").value()},
      {"./x/../../y", cwd.DirName().Append("y").value()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    std::optional<FilePath> result =
        MakeAbsoluteWithoutResolving(FilePath(c.input));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(c.expected, result->value());
  }
  EXPECT_FALSE(MakeAbsoluteWithoutResolving(FilePath()).has_value());

  // Links are not resolved: "link/.." is the link's directory, not the
  // target's parent.
  MakeDir("deep/target");
  ASSERT_TRUE(CreateSymbolicLink(Path("deep/target"), Path("link")));
  // Resolving the link first would give the directory "deep" instead.
  EXPECT_EQ(temp_dir_.GetPath(),
            *MakeAbsoluteWithoutResolving(Path("link/..")));
}

TEST_F(FileUtilTest, ReadFileToStringWithMaxSize) {
  const std::string twenty = "abcdefghijklmnopqrst";
  const std::string big(200000, 'q');
  // One byte over is enough to fail: with 20 bytes and a limit of 19 the first request is 20, all
  // 20 arrive, and 19 are kept. A limit of 0 still asks for 1 byte, which is how it notices that
  // the file is not empty.
  const struct {
    const char* label;
    const std::string& contents;
    size_t max_size;
    bool result;
    size_t kept;  // Leading bytes of |contents| in the output.
  } kCases[] = {
      {"over the limit", twenty, 10, false, 10},
      {"at the limit", twenty, 20, true, 20},
      {"one below", twenty, 19, false, 19},
      {"limit zero", twenty, 0, false, 0},
      {"no limit", twenty, kNoLimit, true, 20},
      {"several chunks", big, kNoLimit, true, big.size()},
      {"several chunks, cut", big, 100000, false, 100000},
      {"several chunks, exact", big, big.size(), true, big.size()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    // Each row reuses the name; WriteFile() truncates, so nothing of the previous row remains.
    FilePath path = MakeFile("file", c.contents);
    // Old text in the output shows that it is replaced, not appended to, even when the read fails.
    std::string output = "stale";
    EXPECT_EQ(c.result, ReadFileToStringWithMaxSize(path, &output, c.max_size));
    EXPECT_EQ(c.contents.substr(0, c.kept), output);
    // Without an output string the verdict has to be the same.
    EXPECT_EQ(c.result, ReadFileToStringWithMaxSize(path, nullptr, c.max_size));
  }
}

TEST_F(FileUtilTest, ReadFileToStringEdgeCases) {
  MakeFile("empty", "");
  // The explicit length is needed, as a literal alone would end at its first NUL.
  MakeFile("binary", std::string("a\0b\0", 4));
  MakeDir("dir");
  // Has to exist, or "sub/../plain" would fail for lack of a directory rather than because of the
  // "..".
  MakeDir("sub");
  MakeFile("plain", "x");
  // "dir" can be opened for reading, but the first fread() fails and sets the stream's error flag,
  // which turns zero bytes into a failure. For "empty" the flag stays clear, so zero bytes are a
  // success.
  const struct {
    const char* path;
    bool result;
    std::string contents;
  } kCases[] = {
      {"empty", true, ""},
      {"binary", true, std::string("a\0b\0", 4)},
      {"missing", false, ""},
      {"dir", false, ""},
      // Would name "plain", but ".." is refused before opening.
      {"sub/../plain", false, ""},
      {"plain/child", false, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    std::string output = "stale";
    EXPECT_EQ(c.result, ReadFileToString(Path(c.path), &output));
    EXPECT_EQ(c.contents, output);
  }
}

TEST_F(FileUtilTest, ReadFileToStringOfUnknownSize) {
  // A FIFO reports size 0, so the reads go by fixed chunks.
  FilePath fifo = Path("fifo");
  ASSERT_EQ(0, mkfifo(fifo.value().c_str(), 0600));
  // More than two chunks of 65536 bytes. The pattern repeats every 251 bytes, which does not
  // divide the chunk size: the second chunk starts with 65536 % 251 = 25 and not 0, so a repeated
  // or misplaced chunk would show.
  std::string data(150000, '\0');
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>(i % 251);
  // Needs its own thread: opening either end of a FIFO waits for the other end, and the pipe may
  // hold less than the whole data.
  std::thread writer([&] {
    int fd = open(fifo.value().c_str(), O_WRONLY);
    WriteAllToDescriptor(fd, data.data(), static_cast<int>(data.size()));
    // Closing the write end is what gives the reader its end of file; otherwise the last fread()
    // would keep waiting.
    close(fd);
  });
  std::string output;
  // The reads return 65536, 65536 and 18928 bytes; the short third one meets the end of the file.
  EXPECT_TRUE(ReadFileToString(fifo, &output));
  writer.join();
  EXPECT_EQ(data, output);
}

TEST_F(FileUtilTest, ReadFileToStringOfUnreadableFile) {
  if (geteuid() == 0)
    GTEST_SKIP() << "root reads any file";
  FilePath path = MakeFile("secret", "x");
  // With no permission bits the open itself fails, after the output has been cleared.
  ASSERT_EQ(0, chmod(path.value().c_str(), 0));
  std::string output = "stale";
  EXPECT_FALSE(ReadFileToString(path, &output));
  EXPECT_EQ("", output);
}

TEST_F(FileUtilTest, WriteFile) {
  FilePath path = Path("out");
  EXPECT_EQ(5, WriteFile(path, "hello", 5));
  EXPECT_EQ("hello", Read(path));
  EXPECT_EQ(2, WriteFile(path, "hi", 2));  // Truncates.
  EXPECT_EQ("hi", Read(path));
  // Writing nothing still empties the file, since creat() truncates before the first write.
  EXPECT_EQ(0, WriteFile(path, "", 0));
  EXPECT_EQ("", Read(path));

  MakeDir("dir");
  EXPECT_EQ(-1, WriteFile(Path("dir"), "x", 1));
  // Unlike MakeFile(), WriteFile() does not make the missing parent.
  EXPECT_EQ(-1, WriteFile(Path("missing/out"), "x", 1));
  EXPECT_EQ(-1, WriteFile(Path("negative"), "x", -1));
  // The negative size is turned down before the file would be created.
  EXPECT_FALSE(PathExists(Path("negative")));
}

TEST_F(FileUtilTest, WriteFileModeFollowsUmask) {
  // The umask belongs to the whole process, so it is put back right after the write. The file is
  // requested with 0666, and 0666 & ~0022 gives 0644.
  mode_t old_umask = umask(0022);
  WriteFile(Path("out"), "x", 1);
  umask(old_umask);
  EXPECT_EQ(0644u, Mode(Path("out")));
}

// MakeFile() sets the class on the parent directory through CreateDirectoryWithParents(); the file
// itself must still show none after a write and after an append.
TEST_F(FileUtilTest, WrittenFilesKeepTheirProtectionClass) {
  FilePath path = MakeFile("out", "x");
  EXPECT_EQ("", Protection(path));
  ASSERT_TRUE(AppendToFile(path, "y", 1));
  EXPECT_EQ("", Protection(path));
}

TEST_F(FileUtilTest, AppendToFile) {
  FilePath path = MakeFile("log", "ab");
  EXPECT_TRUE(AppendToFile(path, "cd", 2));
  EXPECT_TRUE(AppendToFile(path, "", 0));
  EXPECT_EQ("abcd", Read(path));

  EXPECT_FALSE(AppendToFile(Path("missing"), "x", 1));
  EXPECT_FALSE(PathExists(Path("missing")));  // Never creates.
  MakeDir("dir");
  // A directory cannot be opened for writing.
  EXPECT_FALSE(AppendToFile(Path("dir"), "x", 1));
}

TEST_F(FileUtilTest, ReplaceFile) {
  const FilePath from = MakeFile("new", "fresh");
  // The target exists already, so the rename has to take its place.
  const FilePath to = MakeFile("old", "stale");
  ASSERT_TRUE(ReplaceFile(from, to));
  EXPECT_EQ("fresh", Read(to));
  EXPECT_FALSE(PathExists(from));
  // A missing source leaves the target alone.
  EXPECT_FALSE(ReplaceFile(Path("missing"), to));
  EXPECT_EQ("fresh", Read(to));
  // The target need not exist beforehand.
  EXPECT_TRUE(ReplaceFile(MakeFile("first", "1"), Path("created")));
  EXPECT_EQ("1", Read(Path("created")));
}

TEST_F(FileUtilTest, WriteAllToDescriptor) {
  // A pipe gives a bare descriptor to write to, with the other end to read the bytes back from.
  // Three bytes fit in its buffer, so one thread is enough.
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  EXPECT_TRUE(WriteAllToDescriptor(fds[1], "abc", 3));
  char buffer[3];
  ASSERT_EQ(3, read(fds[0], buffer, 3));
  EXPECT_EQ("abc", std::string(buffer, 3));
  EXPECT_FALSE(WriteAllToDescriptor(fds[1], "abc", -1));
  close(fds[0]);
  close(fds[1]);
  // The array still holds the old number, but it no longer names an open descriptor, so write()
  // fails.
  EXPECT_FALSE(WriteAllToDescriptor(fds[1], "abc", 3));  // Closed.
}

TEST_F(FileUtilTest, OpenFileSetsCloseOnExec) {
  FILE* file = OpenFile(MakeFile("f", "x"), "rb");
  ASSERT_NE(nullptr, file);
  EXPECT_TRUE(fcntl(fileno(file), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(CloseFileStream(file));
  EXPECT_EQ(nullptr, OpenFile(Path("missing"), "rb"));
  // A null stream counts as closed, so a caller can pass on the result of a failed OpenFile().
  EXPECT_TRUE(CloseFileStream(nullptr));
}

TEST_F(FileUtilTest, CreateDirectoryWithParents) {
  FilePath deep = Path("a/b/c");
  // With the umask at 0, the modes checked below are exactly those passed to mkdir().
  mode_t old_umask = umask(0);
  EXPECT_TRUE(CreateDirectoryWithParents(deep));
  umask(old_umask);
  EXPECT_TRUE(DirectoryExists(deep));
  EXPECT_EQ(0755u, Mode(deep));
  EXPECT_EQ(0755u, Mode(Path("a")));
  EXPECT_TRUE(CreateDirectoryWithParents(deep));  // Exists already.
  EXPECT_TRUE(CreateDirectoryWithParents(Path("a/b/c/")));
}

TEST_F(FileUtilTest, CreateDirectoryRacingThreadsAllSucceed) {
  // Each thread finds directories missing that another one then makes.
  for (int round = 0; round < 20; ++round) {
    // A fresh name each round, so that all five levels are missing when the threads start.
    FilePath deep = Path("race" + std::to_string(round) + "/a/b/c/d");
    std::vector<std::thread> threads;
    std::atomic<int> successes{0};
    for (int i = 0; i < 8; ++i) {
      // Captures by reference; the joins below end the threads before |deep| and |successes| go
      // out of scope. The counter is atomic because several threads may raise it at once.
      threads.emplace_back([&] {
        if (CreateDirectoryWithParents(deep))
          ++successes;
      });
    }
    for (std::thread& thread : threads)
      thread.join();
    // A thread that loses the race gets an error from mkdir(), finds the directory there on its
    // second look, and carries on.
    EXPECT_EQ(8, successes.load());
    EXPECT_TRUE(DirectoryExists(deep));
  }
}

TEST_F(FileUtilTest, CreateDirectoryWithErrorReportsWhy) {
  MakeFile("file", "x");
  // For "file/sub/deeper" the walk up collects that path, "file/sub" and "file". Creation starts
  // with "file", where mkdir() reports that the name exists, and the second look finds no
  // directory, so the error stands.
  const struct {
    const char* path;
    File::Error error;
  } kCases[] = {
      {"file", File::FILE_ERROR_EXISTS},
      // The file is met first, where a directory should be made.
      {"file/sub", File::FILE_ERROR_EXISTS},
      {"file/sub/deeper", File::FILE_ERROR_EXISTS},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    File::Error error = File::FILE_OK;
    EXPECT_FALSE(CreateDirectoryWithError(Path(c.path), &error));
    EXPECT_EQ(c.error, error);
    // The caller may leave out the error output.
    EXPECT_FALSE(CreateDirectoryWithError(Path(c.path), nullptr));
  }
}

TEST_F(FileUtilTest, CreateDirectoryInUnwritableParent) {
  if (geteuid() == 0)
    GTEST_SKIP() << "root writes any directory";
  FilePath locked = MakeDir("locked");
  // 0500 allows listing and entering the directory but not adding entries, so making "x" is
  // already denied.
  ASSERT_EQ(0, chmod(locked.value().c_str(), 0500));
  File::Error error = File::FILE_OK;
  EXPECT_FALSE(CreateDirectoryWithError(locked.Append("x/y"), &error));
  EXPECT_EQ(File::FILE_ERROR_ACCESS_DENIED, error);
  chmod(locked.value().c_str(), 0700);
}

TEST_F(FileUtilTest, CreateDirectoryResetsProtectionOnce) {
  FilePath existing = Path("existing");
  // Plain mkdir(), because MakeDir() would set the class that this test wants to see missing at
  // first.
  ASSERT_EQ(0, mkdir(existing.value().c_str(), 0700));
  EXPECT_EQ("", Protection(existing));
  NSFileManager* manager = NSFileManager::defaultManager();

  // The manager is shared by the process, so earlier tests may have raised the count; only
  // differences are compared.
  int before = manager->protection_change_count();
  EXPECT_TRUE(CreateDirectoryWithParents(existing));
  EXPECT_EQ(NSFileProtectionCompleteUntilFirstUserAuthentication,
            Protection(existing));
  EXPECT_EQ(before + 1, manager->protection_change_count());
  // Already in the class: not written again.
  EXPECT_TRUE(CreateDirectoryWithParents(existing));
  EXPECT_EQ(before + 1, manager->protection_change_count());
}

// The function returns nothing, so the log line on stderr is the one sign of the failure.
TEST_F(FileUtilTest, ResetProtectionOfMissingPathLogs) {
  testing::internal::CaptureStderr();
  TryResetFileProtection(Path("missing"));
  std::string output = testing::internal::GetCapturedStderr();
  EXPECT_THAT(output, testing::HasSubstr("fail to set file protection on " +
                                         Path("missing").value()));
}

TEST_F(FileUtilTest, DeleteFileBasics) {
  MakeFile("file", "x");
  MakeDir("empty");
  MakeDir("full");
  MakeFile("full/f", "x");
  // The order of the rows matters, as they share one tree: "file/child" needs "file" still in
  // place, and the refused non-recursive delete of "full" has to come before the recursive one
  // that removes it.
  const struct {
    const char* path;
    bool recursive;
    bool result;
    bool exists_after;
  } kCases[] = {
      {"missing", false, true, false},    {"missing", true, true, false},
      {"file/child", false, true, false},  // ENOTDIR counts as deleted.
      {"file", false, true, false},       {"empty", false, true, false},
      {"full", false, false, true},       {"full", true, true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.path << " " << c.recursive);
    EXPECT_EQ(c.result, DeleteFile(Path(c.path), c.recursive));
    EXPECT_EQ(c.exists_after, PathExists(Path(c.path)));
  }
}

TEST_F(FileUtilTest, DeleteRecursivelyDoesNotFollowLinks) {
  // Outside the tree: must survive.
  MakeFile("outside/keep.txt", "keep");
  MakeFile("outside_file", "keep");
  MakeFile("tree/a/b/c.txt", "c");
  MakeFile("tree/top.txt", "t");
  MakeDir("tree/a/empty");
  // Links at different depths, to a directory and to a file outside the tree; following either
  // would destroy something that must survive.
  ASSERT_TRUE(CreateSymbolicLink(Path("outside"), Path("tree/a/dir_link")));
  ASSERT_TRUE(
      CreateSymbolicLink(Path("outside_file"), Path("tree/a/b/file_link")));
  ASSERT_TRUE(CreateSymbolicLink(Path("nowhere"), Path("tree/dangling")));
  // Leads back to the top of the tree, so a walk that followed it would go round in circles.
  ASSERT_TRUE(CreateSymbolicLink(Path("tree"), Path("tree/a/loop")));

  EXPECT_TRUE(DeleteRecursively(Path("tree")));
  EXPECT_FALSE(PathExists(Path("tree")));
  EXPECT_EQ("keep", Read(Path("outside/keep.txt")));
  EXPECT_EQ("keep", Read(Path("outside_file")));
}

TEST_F(FileUtilTest, DeleteLinkToDirectoryRemovesOnlyTheLink) {
  MakeFile("target/keep.txt", "keep");
  ASSERT_TRUE(CreateSymbolicLink(Path("target"), Path("link")));
  for (bool recursive : {false, true}) {
    SCOPED_TRACE(recursive);
    EXPECT_TRUE(DeleteFile(Path("link"), recursive));
    struct stat info;
    // lstat() looks at the link itself, where PathExists() would look at its target.
    EXPECT_NE(0, lstat(Path("link").value().c_str(), &info));
    EXPECT_EQ("keep", Read(Path("target/keep.txt")));
    // Puts the link back for the recursive pass.
    ASSERT_TRUE(CreateSymbolicLink(Path("target"), Path("link")));
  }
}

TEST_F(FileUtilTest, DeleteRecursivelyCarriesOnPastFailures) {
  if (geteuid() == 0)
    GTEST_SKIP() << "root deletes from any directory";
  MakeFile("tree/locked/f", "x");
  MakeFile("tree/open/g", "x");
  // Without write permission on "locked", its file cannot be unlinked, so neither "locked" nor
  // "tree" becomes empty and both removals fail. "tree/open" does not depend on them and has to
  // go.
  ASSERT_EQ(0, chmod(Path("tree/locked").value().c_str(), 0500));
  EXPECT_FALSE(DeleteRecursively(Path("tree")));
  EXPECT_FALSE(PathExists(Path("tree/open")));
  EXPECT_TRUE(PathExists(Path("tree/locked/f")));
  // Lets the fixture's clean-up delete the file inside.
  chmod(Path("tree/locked").value().c_str(), 0700);
}

TEST_F(FileUtilTest, SetPosixFilePermissions) {
  FilePath file = MakeFile("f", "x");
  EXPECT_TRUE(SetPosixFilePermissions(file, 0640));
  EXPECT_EQ(0640u, Mode(file));
  // Only the low nine bits come from the argument.
  EXPECT_TRUE(SetPosixFilePermissions(file, 07777));
  EXPECT_EQ(0777u, Mode(file));

  FilePath dir = MakeDir("d");
  // Set with chmod() directly, since SetPosixFilePermissions() does not take this bit from its
  // argument. The call below keeps 01000 from the file and takes 0700 from the argument, giving
  // 01700.
  ASSERT_EQ(0, chmod(dir.value().c_str(), 01755));  // Sticky.
  EXPECT_TRUE(SetPosixFilePermissions(dir, 0700));
  EXPECT_EQ(01700u, Mode(dir));

  EXPECT_FALSE(SetPosixFilePermissions(Path("missing"), 0600));
}

TEST_F(FileUtilTest, CreateSymbolicLink) {
  FilePath target = MakeFile("t", "x");
  EXPECT_TRUE(CreateSymbolicLink(target, Path("l")));
  EXPECT_EQ("x", Read(Path("l")));
  // symlink() does not replace an existing name.
  EXPECT_FALSE(CreateSymbolicLink(target, Path("l")));  // Exists.
}

TEST_F(FileUtilTest, DescriptorFlags) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  // pipe() leaves both flags clear, which makes the change visible.
  EXPECT_FALSE(fcntl(fds[0], F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(SetCloseOnExec(fds[0]));
  EXPECT_TRUE(fcntl(fds[0], F_GETFD) & FD_CLOEXEC);
  // A second call finds the bit set and succeeds without writing the flags again.
  EXPECT_TRUE(SetCloseOnExec(fds[0]));

  EXPECT_FALSE(fcntl(fds[1], F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(SetNonBlocking(fds[1]));
  EXPECT_TRUE(fcntl(fds[1], F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(SetNonBlocking(fds[1]));
  close(fds[0]);
  close(fds[1]);

  // Both descriptors are closed, so reading their flags fails at the first fcntl().
  EXPECT_FALSE(SetCloseOnExec(fds[0]));
  EXPECT_FALSE(SetNonBlocking(fds[1]));
}

TEST(Md5Test, KnownDigests) {
  // The test suite of RFC 1321.
  const struct {
    std::string input;
    const char* hex;
  } kCases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890"
       "1234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(c.hex, Md5HexOfString(c.input));
  }
}

TEST(Md5Test, DigestBytesAndHex) {
  // Checks the raw bytes, where the table above only sees their hex form.
  uint8_t digest[kMd5DigestLength];
  Md5Digest("abc", 3, digest);
  const uint8_t kExpected[kMd5DigestLength] = {
      0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
      0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
  EXPECT_EQ(0, memcmp(kExpected, digest, kMd5DigestLength));

  uint8_t counting[kMd5DigestLength];
  // Multiples of 17 have two equal hex digits, 0x00, 0x11 up to 15 * 17 = 255 = 0xff, so the
  // expected text is easy to read. The zero byte shows that leading zeros are kept, and the
  // letters have to be in lower case.
  for (size_t i = 0; i < kMd5DigestLength; ++i)
    counting[i] = static_cast<uint8_t>(i * 17);
  EXPECT_EQ("00112233445566778899aabbccddeeff", Md5DigestToHex(counting));

  // Embedded NUL bytes are data.
  EXPECT_NE(Md5HexOfString(std::string("a\0b", 3)), Md5HexOfString("a"));
}

}  // namespace
}  // namespace base
