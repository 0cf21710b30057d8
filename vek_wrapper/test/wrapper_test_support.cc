#include "vek_wrapper/test/wrapper_test_support.h"

int64_t g_test_clock_ms = 0;

int64_t TestClock() { return g_test_clock_ms; }

namespace {
void Collect(void*, int32_t level, const char* text) {
  CallbackLines::Lines().emplace_back(level, text);
}
}  // namespace

std::vector<std::pair<int32_t, std::string>>& CallbackLines::Lines() {
  static std::vector<std::pair<int32_t, std::string>> lines;
  return lines;
}

CallbackLines::CallbackLines() {
  Lines().clear();
  VekWrapper::SetLogCallback(&Collect);
}

CallbackLines::~CallbackLines() {
  VekWrapper::SetLogCallback(nullptr);
  Lines().clear();
}

size_t CallbackLines::Count(const std::string& fragment) const {
  size_t n = 0;
  for (const auto& line : Lines())
    n += line.second.find(fragment) != std::string::npos;
  return n;
}
