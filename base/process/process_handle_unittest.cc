#include "base/process/process_handle.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(ProcessHandleTest, ReportsTheCallingProcess) {
  EXPECT_EQ(getpid(), GetCurrentProcessId());
}

// A forked child must see its own id, not one remembered from the parent.
TEST(ProcessHandleTest, ForkedChildSeesItsOwnId) {
  ProcessId parent = GetCurrentProcessId();
  pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    ProcessId seen = GetCurrentProcessId();
    _exit(seen != parent && seen == getpid() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
}  // namespace base
