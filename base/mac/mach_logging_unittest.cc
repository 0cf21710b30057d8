/*
 * Checks the error text on its own, then the log and check macros that append it. Output is read
 * back by capturing stderr, or through death tests where the macro ends the process.
 */
#include "base/mac/mach_logging.h"

#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(MachLoggingTest, ErrorText) {
  // 255 and 256 sit on either side of the switch from decimal to hex. The code is signed, so -1
  // also counts as below 256 and prints in decimal.
  struct Case {
    mach_error_t code;
    const char* text;
  } cases[] = {
      {KERN_SUCCESS, "(os/kern) successful (0)"},
      {KERN_INVALID_NAME, "(os/kern) invalid name (15)"},
      {255, "unknown error code (255)"},
      {256, "unknown error code (0x00000100)"},
      {-1, "unknown error code (-1)"},
      {MACH_RCV_TIMED_OUT, "(ipc/rcv) timed out (0x10004003)"},
      {MACH_SEND_TIMED_OUT, "(ipc/send) timed out (0x10000004)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(c.text, MachErrorToString(c.code));
  }
}

TEST(MachLoggingTest, LogLineEndsWithTheErrorText) {
  testing::internal::CaptureStderr();
  MACH_LOG(ERROR, KERN_INVALID_RIGHT) << "mach_port_deallocate";
  std::string written = testing::internal::GetCapturedStderr();
  // Position 0 means the line begins with the severity tag.
  EXPECT_EQ(0u, written.find("[E]"));
  EXPECT_NE(std::string::npos,
            written.find("]mach_port_deallocate: (os/kern) invalid right "
                         "(17)\n"));
}

TEST(MachLoggingTest, LogIfWritesOnlyWhenTheConditionHolds) {
  testing::internal::CaptureStderr();
  MACH_LOG_IF(ERROR, false, KERN_FAILURE) << "quiet";
  MACH_LOG_IF(ERROR, true, KERN_FAILURE) << "loud";
  std::string written = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::string::npos, written.find("quiet"));
  EXPECT_NE(std::string::npos, written.find("loud: (os/kern) failure (5)"));
}

TEST(MachLoggingTest, PassingCheckBuildsNoMessage) {
  int evaluated = 0;
  kern_return_t kr = KERN_SUCCESS;
  // The increment is a probe: a passing check must not evaluate the streamed operands, so the
  // counter stays 0.
  MACH_CHECK(kr == KERN_SUCCESS, kr) << ++evaluated;
  EXPECT_EQ(0, evaluated);
}

TEST(MachLoggingDeathTest, FailedCheckStopsWithTheErrorText) {
  kern_return_t kr = KERN_RESOURCE_SHORTAGE;
  // The pattern is a regular expression, so the literal dot and parentheses are escaped.
  EXPECT_DEATH(MACH_CHECK(kr == KERN_SUCCESS, kr) << "mach_port_construct",
               "Check failed: kr == KERN_SUCCESS\\. mach_port_construct: "
               "\\(os/kern\\) resource shortage \\(6\\)");
  // A code of 256 or more shows that the fatal line switches to hex too.
  kr = MACH_RCV_INTERRUPTED;
  EXPECT_DEATH(MACH_CHECK(kr == MACH_RCV_TIMED_OUT, kr) << "mach_msg",
               "Check failed: kr == MACH_RCV_TIMED_OUT\\. mach_msg: "
               "\\(ipc/rcv\\) interrupted \\(0x10004005\\)");
}

}  // namespace
}  // namespace base
