#include "nuvela_base/core/test/log_capture.h"

#include "base/bind.h"

namespace nuvela {
namespace test {

LogCapture::LogCapture()
    : callback_(base::BindRepeating(&LogCapture::Add, base::Unretained(this))) {
  base::BaseLoggingSettings settings;
  settings.logging_dest = base::LOG_NONE;
  settings.log_callback = &callback_;
  base::InitBaseLogging(settings);
}

LogCapture::~LogCapture() {
  base::InitBaseLogging(base::BaseLoggingSettings());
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
