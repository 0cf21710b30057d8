/*
 * Exercises the two-step protocol of asking for the size and then fetching the path, with buffers
 * that are missing, one byte short, exact and oversized.
 */
#include "platform/foundation/dyld.h"

#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

TEST(NSGetExecutablePathTest, SizeQueryThenFetch) {
  uint32_t size = 0;
  EXPECT_EQ(_NSGetExecutablePath(nullptr, &size), -1);
  ASSERT_GT(size, 1u);

  // One byte short (no room for the NUL) is still too small.
  std::vector<char> buffer(size, 'x');
  uint32_t short_size = size - 1;
  EXPECT_EQ(_NSGetExecutablePath(buffer.data(), &short_size), -1);
  EXPECT_EQ(short_size, size);
  // A refused call leaves the buffer untouched.
  EXPECT_EQ(buffer[0], 'x');

  uint32_t exact_size = size;
  ASSERT_EQ(_NSGetExecutablePath(buffer.data(), &exact_size), 0);
  // Success does not write the size back, whether the buffer fits exactly or has room to spare.
  EXPECT_EQ(exact_size, size);
  EXPECT_EQ(buffer[size - 1], '\0');
  const std::string path(buffer.data());
  EXPECT_EQ(path.size() + 1, size);

  // The running test program itself, by absolute path.
  ASSERT_EQ(path[0], '/');
  EXPECT_EQ(path.substr(path.rfind('/') + 1), "platform_unittests");
  struct stat named = {};
  struct stat running = {};
  ASSERT_EQ(stat(path.c_str(), &named), 0);
  ASSERT_EQ(stat("/proc/self/exe", &running), 0);
  // Device and inode together identify a file, so this proves the path leads to the running
  // binary, not just to one of the same name.
  EXPECT_EQ(named.st_dev, running.st_dev);
  EXPECT_EQ(named.st_ino, running.st_ino);
}

TEST(NSGetExecutablePathTest, LargerBufferKeepsItsSize) {
  std::vector<char> buffer(8192, 'x');
  uint32_t size = static_cast<uint32_t>(buffer.size());
  ASSERT_EQ(_NSGetExecutablePath(buffer.data(), &size), 0);
  EXPECT_EQ(size, buffer.size());
  EXPECT_LT(strlen(buffer.data()), buffer.size());
}

}  // namespace
