// Runs a test's checks in a new process started from the test program, for
// behaviour that happens once per process (a process-wide instance made on
// first use, start-up steps, a monitor started once). Each run starts from
// the state a fresh process has, whatever the tests run before it in this
// process did, so the test passes alone, shuffled and repeated.
//
//   TEST(CommandLineTest, InitCreatesTheProcessInstanceOnce) {
//     base::test::ExpectPassesInNewProcess([] {
//       ASSERT_EQ(nullptr, CommandLine::ForCurrentProcess());
//       EXPECT_TRUE(CommandLine::Init(0, nullptr));
//     });
//   }
//
// The new process runs the calling test from its start (fixture set-up
// included) up to this call, then `check`; a failed assertion in `check`
// is printed by that process and fails the calling test. Everything the test
// does before the call therefore runs in both processes: keep it free of
// effects outside the process. Call from the test's main thread; the new
// process is started by fork and exec, so threads the caller has running
// are not copied.
#ifndef BASE_TEST_NEW_PROCESS_CHECK_H_
#define BASE_TEST_NEW_PROCESS_CHECK_H_

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "gtest/gtest.h"

namespace base {
namespace test {

// Ends the process with 0 when the running test has no failure, else 1,
// after writing each failure to stderr, where the calling test shows it.
// A normal exit, so that what the process made on the way (a private home
// directory, say) is cleaned up as at the end of any test program.
[[noreturn]] inline void ExitWithTestOutcome() {
  const ::testing::TestResult* result =
      ::testing::UnitTest::GetInstance()->current_test_info()->result();
  for (int i = 0; i < result->total_part_count(); ++i) {
    const ::testing::TestPartResult& part = result->GetTestPartResult(i);
    if (part.failed()) {
      fprintf(stderr, "%s:%d: %s\n",
              part.file_name() ? part.file_name() : "?", part.line_number(),
              part.message());
    }
  }
  exit(::testing::Test::HasFailure() ? 1 : 0);
}

template <typename Check>
void ExpectPassesInNewProcess(Check check) {
  const std::string style = GTEST_FLAG_GET(death_test_style);
  // "threadsafe" executes the test program anew rather than copying this
  // process's state into the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        check();
        ExitWithTestOutcome();
      },
      ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace test
}  // namespace base

#endif  // BASE_TEST_NEW_PROCESS_CHECK_H_
