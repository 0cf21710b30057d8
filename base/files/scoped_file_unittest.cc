/*
 * Checks with real descriptors on /dev/null that ScopedFile closes what it holds, lets go on
 * release, and dies on a double close or a reset to its own descriptor.
 */
#include "base/files/scoped_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace base {
namespace {

bool IsOpen(int fd) {
  // F_GETFD has no side effects and fails with EBADF on a closed descriptor.
  return fcntl(fd, F_GETFD) != -1;
}

int OpenDevNull() {
  int fd = open("/dev/null", O_RDONLY);
  EXPECT_NE(-1, fd);
  return fd;
}

TEST(ScopedFileTest, ClosesExactlyTheHeldDescriptor) {
  int first = OpenDevNull();
  int second = OpenDevNull();
  {
    ScopedFile file(first);
    EXPECT_TRUE(file.is_valid());
    EXPECT_EQ(first, file.get());
    file.reset(second);  // Closes |first|, keeps |second|.
    EXPECT_FALSE(IsOpen(first));
    EXPECT_TRUE(IsOpen(second));
  }
  EXPECT_FALSE(IsOpen(second));
}

TEST(ScopedFileTest, ReleaseGivesUpOwnership) {
  int fd = OpenDevNull();
  {
    ScopedFile file(fd);
    EXPECT_EQ(fd, file.release());
    EXPECT_EQ(-1, file.get());
    EXPECT_FALSE(file.is_valid());
  }
  EXPECT_TRUE(IsOpen(fd));
  // Nobody owns the descriptor after release(), so the test closes it.
  close(fd);
}

TEST(ScopedFileTest, ResetToNoneOnEmptyIsHarmless) {
  ScopedFile file;
  file.reset();
  file.reset(-1);
  EXPECT_FALSE(file.is_valid());
}

TEST(ScopedFileDeathTest, ResetToTheHeldDescriptorIsFatal) {
  int fd = OpenDevNull();
  ScopedFile file(fd);
  // The statement runs in a child process, so here |file| still owns an open |fd|.
  EXPECT_DEATH(file.reset(fd), "descriptor already held");
}

TEST(ScopedFileDeathTest, ClosingAClosedDescriptorIsFatal) {
  int fd = OpenDevNull();
  close(fd);
  EXPECT_DEATH(ScopedFile::Free(fd),
               "Free: descriptor [0-9]+ was already closed");
}

}  // namespace
}  // namespace base
