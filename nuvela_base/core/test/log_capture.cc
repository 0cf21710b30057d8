#include "nuvela_base/core/test/log_capture.h"

#include "base/bind.h"

namespace nuvela {
namespace test {
namespace {

// Base logging holds its callback by a plain pointer and may be inside it on
// any thread when a capture goes: it gets a callback that lives for the
// process and reaches the current capture under this lock, so a capture
// being destroyed waits for calls into it to end.
std::mutex& CurrentLock() {
  static std::mutex* const lock = new std::mutex();
  return *lock;
}
LogCapture* g_current = nullptr;

void Forward(const std::string& text, int severity) {
  std::lock_guard<std::mutex> hold(CurrentLock());
  if (g_current)
    g_current->Add(text, severity);
}

const base::LogCallback* ForwardingCallback() {
  static const base::LogCallback* const callback =
      new base::LogCallback(base::BindRepeating(&Forward));
  return callback;
}

}  // namespace

LogCapture::LogCapture() {
  {
    std::lock_guard<std::mutex> hold(CurrentLock());
    g_current = this;
  }
  base::BaseLoggingSettings settings;
  settings.logging_dest = base::LOG_NONE;
  settings.log_callback = ForwardingCallback();
  base::InitBaseLogging(settings);
}

LogCapture::~LogCapture() {
  base::InitBaseLogging(base::BaseLoggingSettings());
  std::lock_guard<std::mutex> hold(CurrentLock());
  if (g_current == this)
    g_current = nullptr;
}

void LogCapture::Add(const std::string& text, int severity) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back(std::to_string(severity) + " " + text);
}

int LogCapture::Count(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const std::string& line : lines_)
    n += line.find(text) != std::string::npos;
  return n;
}

std::vector<std::string> LogCapture::lines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

}  // namespace test
}  // namespace nuvela
