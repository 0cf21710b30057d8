#include "zip/test/scoped_log_capture.h"

#include "base/bind.h"
#include "nuvela_base/logger/log_filter.h"

namespace zip {
namespace test {

ScopedLogCapture::ScopedLogCapture()
    : callback_(base::BindRepeating(&ScopedLogCapture::Record,
                                    base::Unretained(this))) {
  base::BaseLoggingSettings settings;
  settings.logging_dest = base::LOG_NONE;
  settings.log_callback = &callback_;
  base::InitBaseLogging(settings);
  // A site that printed the same values before, in this test or an earlier
  // one, would drop the line looked for.
  nuvela::LogFilterRegistry::GetInstance()->ForgetAllSitesForTesting();
}

ScopedLogCapture::~ScopedLogCapture() {
  base::InitBaseLogging(base::BaseLoggingSettings());
}

bool ScopedLogCapture::Contains(const std::string& text) const {
  for (const std::string& line : lines_) {
    if (line.find(text) != std::string::npos)
      return true;
  }
  return false;
}

std::string ScopedLogCapture::Text() const {
  std::string text;
  for (const std::string& line : lines_)
    text += line;
  return text;
}

void ScopedLogCapture::Record(const std::string& line, int) {
  lines_.push_back(line);
}

}  // namespace test
}  // namespace zip
