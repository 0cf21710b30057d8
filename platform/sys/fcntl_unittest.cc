/*
 * Runs the fcntl overload on real temporary files: a reservation, requests that are refused, and
 * commands that pass through. Each test owns a TempFile, so its descriptor is closed and its path
 * unlinked even when an ASSERT ends the test early.
 */
#include "platform/sys/fcntl.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

// An empty temporary file, removed with the object.
class TempFile {
 public:
  TempFile() {
    const char* dir = getenv("TMPDIR");
    path_ = std::string(dir && *dir ? dir : "/tmp") + "/fcntl_test_XXXXXX";
    // mkstemp replaces the XXXXXX in place, so path_ then holds the name that the destructor
    // unlinks.
    fd_ = mkstemp(path_.data());
  }
  // A copy would close the same descriptor and unlink the same path twice.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    close(fd_);
    unlink(path_.c_str());
  }
  int fd() const { return fd_; }

 private:
  std::string path_;
  int fd_ = -1;
};

struct stat Stat(int fd) {
  struct stat info = {};
  fstat(fd, &info);
  return info;
}

TEST(FcntlTest, PreallocateReservesBlocksWithoutGrowingTheFile) {
  TempFile file;
  ASSERT_GE(file.fd(), 0);
  fstore_t store = {F_ALLOCATEALL, F_PEOFPOSMODE, 0, 1 << 20, 0};
  if (fcntl(file.fd(), F_PREALLOCATE, &store) != 0) {
    ASSERT_EQ(errno, EOPNOTSUPP);
    GTEST_SKIP() << "this file system cannot reserve blocks";
  }
  EXPECT_EQ(store.fst_bytesalloc, 1 << 20);
  const struct stat info = Stat(file.fd());
  EXPECT_EQ(info.st_size, 0);
  // st_blocks counts 512-byte units whatever the file system's block size, so 1 MiB needs at least
  // 2048 of them.
  EXPECT_GE(info.st_blocks * 512, 1 << 20);
}

TEST(FcntlTest, BadPreallocationsAreRefused) {
  TempFile file;
  const struct {
    const char* what;
    fstore_t store;
  } kCases[] = {
      {"negative offset", {F_ALLOCATEALL, F_PEOFPOSMODE, -1, 10, 0}},
      {"negative length", {F_ALLOCATEALL, F_PEOFPOSMODE, 0, -10, 0}},
      {"unknown mode", {F_ALLOCATEALL, 9, 0, 10, 0}},
  };
  // Iterates by value because kCases is const, while fcntl takes a record it may write to.
  for (auto test_case : kCases) {
    SCOPED_TRACE(test_case.what);
    errno = 0;
    EXPECT_EQ(fcntl(file.fd(), F_PREALLOCATE, &test_case.store), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  // This record passes the argument checks, so EBADF comes from fallocate itself.
  fstore_t store = {F_ALLOCATEALL, F_PEOFPOSMODE, 0, 10, 0};
  errno = 0;
  EXPECT_EQ(fcntl(-1, F_PREALLOCATE, &store), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(fcntl(file.fd(), F_PREALLOCATE, nullptr), -1);
}

TEST(FcntlTest, FullSyncIsRefusedSoCallersFallBackToFsync) {
  TempFile file;
  errno = 0;
  EXPECT_EQ(fcntl(file.fd(), F_FULLFSYNC), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(FcntlTest, OtherCommandsReachTheCLibrary) {
  TempFile file;
  // The typed null selects the overload; the int argument below cannot convert to fstore_t* and
  // goes straight to the C library.
  EXPECT_EQ(fcntl(file.fd(), F_GETFD, static_cast<fstore_t*>(nullptr)), 0);
  EXPECT_EQ(fcntl(file.fd(), F_SETFD, FD_CLOEXEC), 0);
  EXPECT_EQ(fcntl(file.fd(), F_GETFD), FD_CLOEXEC);
}

}  // namespace
