/*
 * Routes the runtime's log hook into two file-level vectors, one of formatted lines and one of
 * levels, which LogCapture clears on construction and reads through its methods. The hook appends
 * to both under one mutex, so equal indexes describe the same message, and readers get copies.
 */
#include "qvex/testing/log_capture.h"

#include <stdarg.h>
#include <stdio.h>

#include <mutex>

#include "qvex/allocator.h"

namespace qvex {
namespace testing {
namespace {

std::mutex g_lock;
std::vector<std::string> g_lines;
std::vector<int> g_levels;

void CaptureHook(int level, const char* format, va_list args) {
  // A longer message is cut to 1023 characters plus the terminator.
  char line[1024];
  vsnprintf(line, sizeof(line), format, args);
  std::lock_guard<std::mutex> lock(g_lock);
  g_lines.push_back(line);
  g_levels.push_back(level);
}

}  // namespace

LogCapture::LogCapture() {
  {
    std::lock_guard<std::mutex> lock(g_lock);
    g_lines.clear();
    g_levels.clear();
  }
  set_log_hook(CaptureHook);
}

LogCapture::~LogCapture() {
  set_log_hook(nullptr);
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_lines;
}

std::vector<int> LogCapture::Levels() const {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_levels;
}

bool LogCapture::Contains(const std::string& text) const {
  return Count(text) > 0;
}

int LogCapture::Count(const std::string& text) const {
  std::lock_guard<std::mutex> lock(g_lock);
  int n = 0;
  // Counts lines, not occurrences: a line holding the text twice adds 1.
  for (const auto& line : g_lines)
    n += line.find(text) != std::string::npos;
  return n;
}

}  // namespace testing
}  // namespace qvex
