// LogStream: one log line under construction, streamed piece by piece.
//
//   {
//     nuvela::LogStream line(__FILE__, __LINE__, "Mix", 0);
//     line.AppendTag({"mixer", true});
//     line << "tracks ";
//     line.AppendInt(count);   // captured: repeats with the same count drop
//   }                          // the line is filtered and written here
//
// Ending the line (the destructor) stamps it with the time and the thread,
// then: a fatal line is written at once and stops the process; otherwise,
// once the logging thread runs, the line is handed there and filtered and
// written in posting order; before that (or on the logging thread itself)
// it is filtered and written at once.
//
// Threading: a LogStream belongs to the thread that builds it.
#ifndef NUVELA_BASE_LOGGER_LOG_STREAM_H_
#define NUVELA_BASE_LOGGER_LOG_STREAM_H_

#include <stdint.h>
#include <sys/time.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/threading/platform_thread.h"
#include "nuvela_base/logger/log_filter.h"
#include "nuvela_base/logger/log_line_pipe.h"
#include "nuvela_base/logger/logging.h"

namespace nuvela {

class LogStream {
 public:
  // |file| and |function| may be null.
  LogStream(const char* file,
            int32_t line,
            const char* function,
            int32_t severity);
  // The moved-from stream ends without writing anything.
  LogStream(LogStream&& other);
  LogStream& operator=(LogStream&&) = delete;
  LogStream(const LogStream&) = delete;
  LogStream& operator=(const LogStream&) = delete;
  ~LogStream();

  LogStream& AppendTag(const LogTag& tag);
  // While set (the default), AppendInt and AppendBool capture their values.
  LogStream& SetRecordArguments(bool record);
  LogStream& AppendInt(int32_t value);
  LogStream& AppendBool(bool value);
  // A filter description the caller made (e.g. one with range boundaries).
  LogStream& AddArgument(std::shared_ptr<LogFilterDescription> description);
  // A null C string writes nothing.
  LogStream& operator<<(const char* text);
  template <typename T>
  LogStream& operator<<(const T& value) {
    stream_ << value;
    return *this;
  }

  std::ostream& stream() { return stream_; }
  const std::string& tag_text() const { return tag_text_; }
  const LogFilterDescriptions& descriptions() const { return descriptions_; }

 private:
  std::ostringstream stream_;
  std::string file_;
  int32_t line_;
  std::string function_;
  int32_t severity_;
  std::string tag_text_;
  bool record_ = true;
  LogFilterDescriptions descriptions_;
  bool moved_from_ = false;
};

// The text a tag adds to a line.
void AppendTagText(const LogTag& tag, std::string* out);

namespace internal {

// Everything a line needs once it left its producer.
struct FinishedLine : LogLinePipe::Entry {
  // Filters and writes the line on the logging thread.
  void Run() override;
  // Hands the line back to the producers' pool (see NewFinishedLine).
  void Release() override;
  // The memory the line holds while it waits.
  size_t bytes() const;

  std::string text;
  std::string file;
  int32_t line = 0;
  std::string function;
  int32_t severity = 0;
  std::string tag_text;
  // What a LogStream's caller added (AppendInt, AddArgument), in order.
  LogFilterDescriptions descriptions;
  // A numeric argument the printf entry points captured, sign- or
  // zero-extended to 64 bits, or a double.
  struct Value {
    uint64_t integer;
    double real;
    bool is_real;
  };
  // The printf entry points' filters: captured values, or a throttle
  // interval (ms, 0 for none). Kept as plain values, so a producer
  // allocates nothing for them; the logging thread describes them to the
  // filter registry.
  std::vector<Value> values;
  int32_t throttle_ms = 0;
  base::PlatformThreadId thread_id = 0;
  timeval time = {};
  // Whether Release hands the line to the pool (see NewFinishedLine).
  bool pooled = false;
  // Next in the pool of reusable lines.
  FinishedLine* pool_next = nullptr;
};

// An empty line of |severity| for a producer. A line that will travel to
// the logging thread is a released one (its strings keep their buffers)
// when there is one, else a new one: lines freed on the logging thread
// would otherwise make every producer's memory come fresh from the system,
// as allocators keep freed memory per thread. A line written where it is
// made is a fresh one.
std::unique_ptr<FinishedLine> NewFinishedLine(int32_t severity);

// Ends a line on its producer: stamps the time and the thread, writes a
// fatal line at once (stopping the process), hands any other line to the
// logging thread, or filters and writes it here before logging runs and on
// the logging thread itself.
void EndLine(std::unique_ptr<FinishedLine> line);

// The pipe to the logging thread; null before InitLogging.
LogLinePipe* GetLoggingPipe();

}  // namespace internal

}  // namespace nuvela

#endif  // NUVELA_BASE_LOGGER_LOG_STREAM_H_
