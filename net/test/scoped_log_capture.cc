/*
 * Routes base-library log lines into a list for as long as the object lives, through a callback
 * bound to Record. Writers and the two readers share one lock, since lines may come from other
 * threads.
 */
#include "net/test/scoped_log_capture.h"

#include "base/bind.h"

namespace net {
namespace test {

ScopedLogCapture::ScopedLogCapture()
    : callback_(base::BindRepeating(&ScopedLogCapture::Record,
                                    base::Unretained(this))) {
  base::BaseLoggingSettings settings;
  settings.logging_dest = base::LOG_NONE;
  settings.log_callback = &callback_;
  base::InitBaseLogging(settings);
}

ScopedLogCapture::~ScopedLogCapture() {
  // Installs default settings; whatever was configured before the capture is not brought back.
  base::InitBaseLogging(base::BaseLoggingSettings());
}

int ScopedLogCapture::Count(int severity, const std::string& text) const {
  base::AutoLock hold(lock_);
  int count = 0;
  for (const auto& line : lines_) {
    if (line.second == severity && line.first.find(text) != std::string::npos)
      ++count;
  }
  return count;
}

std::string ScopedLogCapture::All() const {
  base::AutoLock hold(lock_);
  std::string all;
  for (const auto& line : lines_)
    all += line.first;
  return all;
}

void ScopedLogCapture::Record(const std::string& text, int severity) {
  base::AutoLock hold(lock_);
  lines_.emplace_back(text, severity);
}

}  // namespace test
}  // namespace net
