/*
 * Checks both forms of SafeStrerror: their texts, that errno survives, and that the buffer form
 * stays within its size.
 */
#include "base/posix/safe_strerror.h"

#include <errno.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(SafeStrerrorTest, KnownErrors) {
  EXPECT_EQ("No such file or directory", SafeStrerror(ENOENT));
  EXPECT_EQ("Permission denied", SafeStrerror(EACCES));
}

TEST(SafeStrerrorTest, UnknownErrorStillGivesText) {
  std::string text = SafeStrerror(123456);
  EXPECT_FALSE(text.empty());
  // The number appears both in a system text for unknown errors and in the fallback text, so
  // either passes.
  EXPECT_NE(std::string::npos, text.find("123456")) << text;
}

TEST(SafeStrerrorTest, ErrnoIsPreserved) {
  for (int error : {ENOENT, 123456, -1}) {
    SCOPED_TRACE(error);
    errno = EBUSY;
    // Too short for the texts, so truncation has to preserve errno as well.
    char buffer[4];
    SafeStrerror(error, buffer, sizeof(buffer));
    SafeStrerror(error);
    EXPECT_EQ(EBUSY, errno);
  }
}

TEST(SafeStrerrorTest, SmallBuffersAreTruncatedAndTerminated) {
  const std::string full = SafeStrerror(ENOENT);
  for (size_t size : {1, 2, 5, 256}) {
    SCOPED_TRACE(size);
    char buffer[300];
    memset(buffer, 'Z', sizeof(buffer));
    SafeStrerror(ENOENT, buffer, size);
    size_t length = strnlen(buffer, size);
    ASSERT_LT(length, size);  // Terminated inside the buffer.
    // Size 5 leaves room for four characters, "No s"; size 1 holds just the terminator.
    EXPECT_EQ(full.substr(0, size - 1), std::string(buffer, length));
    EXPECT_EQ('Z', buffer[size]);  // Nothing written past it.
  }
}

TEST(SafeStrerrorTest, MissingBufferIsIgnored) {
  SafeStrerror(ENOENT, nullptr, 10);
  char byte = 'Z';
  SafeStrerror(ENOENT, &byte, 0);
  EXPECT_EQ('Z', byte);
}

}  // namespace
}  // namespace base
