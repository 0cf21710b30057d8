// The hooks are process-wide and installed once: this program checks the
// installation itself, so nothing may install them before its test.
#include <stdio.h>

#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "nuvela_base/core/test/log_capture.h"
#include "qvex/allocator.h"
#include "sdk/common/qvex_inference/inference_impl.h"

namespace nuvela {
namespace {

TEST(InferenceHooksTest, InstallOnceFromAnyThreadAndRouteTheRuntimeLog) {
  test::LogCapture log;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([i] {
      if (i % 2)
        delete CreateInferenceMat();
      else
        delete CreateInferenceNet();
    });
  }
  for (std::thread& t : threads)
    t.join();
  char expected[256];
  snprintf(expected, sizeof(expected),
           "[qvex-inference]qvex version: %s, log hook: %p, malloc hook: %p, "
           "free hook: %p",
           qvex::qvex_version(), reinterpret_cast<void*>(&InferenceLogHook),
           reinterpret_cast<void*>(&InferenceMalloc),
           reinterpret_cast<void*>(&InferenceFree));
  // Under --gtest_repeat the later runs find the hooks installed: no line.
  static int runs = 0;
  const int lines = runs++ == 0 ? 1 : 0;
  EXPECT_EQ(log.Count(expected), lines);
  EXPECT_EQ(log.Count("qvex version: "), lines);

  // The runtime's memory now comes from the pools: a small block carries a
  // pool header.
  void* p = qvex::qvex_malloc(100);
  ASSERT_NE(p, nullptr);
  EXPECT_NE(*reinterpret_cast<void**>(static_cast<char*>(p) - 8), nullptr);
  qvex::qvex_free(p);

  // Runtime level 2 is an error line, any other level an info line; long
  // messages arrive whole.
  qvex::qvex_log(2, "broken layer %d", 7);
  qvex::qvex_log(1, "note %s", "x");
  qvex::qvex_log(0, "debug");
  const std::string long_text(3000, 'q');
  qvex::qvex_log(2, "%s!", long_text.c_str());
  int seen = 0;
  for (const std::string& line : log.lines()) {
    const char severity = line[0];
    if (line.find("[qvex-inference]broken layer 7") != std::string::npos) {
      EXPECT_EQ(severity, '2');
      ++seen;
    } else if (line.find("[qvex-inference]note x") != std::string::npos ||
               line.find("[qvex-inference]debug") != std::string::npos) {
      EXPECT_EQ(severity, '0');
      ++seen;
    } else if (line.find("[qvex-inference]" + long_text + "!") !=
               std::string::npos) {
      EXPECT_EQ(severity, '2');
      ++seen;
    }
  }
  EXPECT_EQ(seen, 4);
}

}  // namespace
}  // namespace nuvela
