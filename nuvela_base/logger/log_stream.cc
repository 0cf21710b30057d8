#include "nuvela_base/logger/log_stream.h"

#include <sys/time.h>

#include <atomic>
#include <utility>

#include "base/logging.h"
#include "base/strings/stringprintf.h"
#include "base/threading/platform_thread.h"

namespace nuvela {

namespace {

// A thread's id never changes; asking the system on every line costs a
// system call on some platforms.
base::PlatformThreadId CurrentThreadId() {
  thread_local const base::PlatformThreadId id =
      base::PlatformThread::CurrentId();
  return id;
}

void WriteLine(const internal::FinishedLine& l) {
  std::string joined;
  const char* place = l.file.c_str();
  if (!l.tag_text.empty() && !l.file.empty()) {
    joined = l.tag_text + l.file;
    place = joined.c_str();
  }
  base::LogMessage message(place, l.line, l.function.c_str(),
                           l.severity, &l.thread_id, l.time);
  message.stream() << l.tag_text << l.text;
}

// Lines released on the logging thread, taken back by producers. Producers
// take the whole list at once into a cache of their own, so no pop ever
// races another (no ABA); the logging thread only pushes.
class LinePool {
 public:
  // Beyond this many idle lines, released ones are deleted.
  static constexpr int kMaxIdle = 1024;
  // A released line keeps at most this much text buffer.
  static constexpr size_t kMaxKeptText = 4096;

  std::unique_ptr<internal::FinishedLine> Take() {
    Cache& cache = LocalCache();
    if (!cache.head)
      cache.head = released_.exchange(nullptr, std::memory_order_acquire);
    internal::FinishedLine* line = cache.head;
    if (!line)
      return std::make_unique<internal::FinishedLine>();
    cache.head = line->pool_next;
    line->pool_next = nullptr;
    idle_.fetch_sub(1, std::memory_order_relaxed);
    return std::unique_ptr<internal::FinishedLine>(line);
  }

  void Give(internal::FinishedLine* line) {
    if (idle_.fetch_add(1, std::memory_order_relaxed) >= kMaxIdle) {
      idle_.fetch_sub(1, std::memory_order_relaxed);
      delete line;
      return;
    }
    Clear(&line->text);
    Clear(&line->file);
    Clear(&line->function);
    Clear(&line->tag_text);
    line->descriptions.clear();
    internal::FinishedLine* head = released_.load(std::memory_order_relaxed);
    do {
      line->pool_next = head;
    } while (!released_.compare_exchange_weak(head, line,
                                              std::memory_order_release,
                                              std::memory_order_relaxed));
  }

 private:
  // A producer's own idle lines; deleted when its thread ends.
  struct Cache {
    ~Cache() {
      while (internal::FinishedLine* line = head) {
        head = line->pool_next;
        delete line;
        Get()->idle_.fetch_sub(1, std::memory_order_relaxed);
      }
    }
    internal::FinishedLine* head = nullptr;
  };

 public:
  static LinePool* Get() {
    static LinePool* const pool = new LinePool();
    return pool;
  }

 private:
  static Cache& LocalCache() {
    thread_local Cache cache;
    return cache;
  }

  static void Clear(std::string* text) {
    if (text->capacity() > kMaxKeptText)
      std::string().swap(*text);
    else
      text->clear();
  }

  std::atomic<internal::FinishedLine*> released_{nullptr};
  // Lines in |released_| and in the producers' caches.
  std::atomic<int> idle_{0};
};

}  // namespace

namespace internal {

std::unique_ptr<FinishedLine> NewFinishedLine() {
  return LinePool::Get()->Take();
}

void FinishedLine::Release() {
  LinePool::Get()->Give(this);
}

size_t FinishedLine::bytes() const {
  return sizeof(*this) + text.capacity() + file.capacity() +
         function.capacity() + tag_text.capacity() +
         descriptions.capacity() * sizeof(descriptions[0]);
}

void FinishedLine::Run() {
  if (!descriptions.empty()) {
    std::string key =
        base::StringPrintf("%s_%s_%s_%s_%d_%p", "", tag_text.c_str(), "",
                           file.c_str(), line, nullptr);
    if (!LogFilterRegistry::GetInstance()->UpdateAndShouldPrint(
            key, std::string(), descriptions)) {
      return;
    }
  }
  WriteLine(*this);
}

void EndLine(std::unique_ptr<FinishedLine> l) {
  gettimeofday(&l->time, nullptr);
  l->thread_id = CurrentThreadId();
  if (l->severity >= base::LOG_FATAL) {
    WriteLine(*l);
    return;
  }
  LogLinePipe* pipe = GetLoggingPipe();
  if (pipe && !pipe->OnLoggingThread()) {
    const size_t bytes = l->bytes();
    pipe->PushLine(std::move(l), bytes);
    return;
  }
  FinishedLine* here = l.release();
  here->Run();
  here->Release();
}

}  // namespace internal

void AppendTagText(const LogTag& tag, std::string* out) {
  if (!tag.text || !*tag.text)
    return;
  if (tag.brackets) {
    out->push_back('[');
    out->append(tag.text);
    out->push_back(']');
  } else {
    out->append(tag.text);
  }
}

LogStream::LogStream(const char* file,
                     int32_t line,
                     const char* function,
                     int32_t severity)
    : file_(file ? file : ""),
      line_(line),
      function_(function ? function : ""),
      severity_(severity) {}

LogStream::LogStream(LogStream&& other)
    : stream_(std::move(other.stream_)),
      file_(std::move(other.file_)),
      line_(other.line_),
      function_(std::move(other.function_)),
      severity_(other.severity_),
      tag_text_(std::move(other.tag_text_)),
      record_(other.record_),
      descriptions_(std::move(other.descriptions_)),
      moved_from_(other.moved_from_) {
  other.moved_from_ = true;
}

LogStream& LogStream::AppendTag(const LogTag& tag) {
  AppendTagText(tag, &tag_text_);
  return *this;
}

LogStream& LogStream::SetRecordArguments(bool record) {
  record_ = record;
  return *this;
}

LogStream& LogStream::AppendInt(int32_t value) {
  stream_ << value;
  if (record_) {
    descriptions_.push_back(MakeValueDescription(
        static_cast<uint64_t>(static_cast<int64_t>(value))));
  }
  return *this;
}

LogStream& LogStream::AppendBool(bool value) {
  stream_ << (value ? "true" : "false");
  if (record_)
    descriptions_.push_back(MakeValueDescription(uint64_t{value ? 1u : 0u}));
  return *this;
}

LogStream& LogStream::AddArgument(
    std::shared_ptr<LogFilterDescription> description) {
  if (description)
    descriptions_.push_back(std::move(description));
  return *this;
}

LogStream& LogStream::operator<<(const char* text) {
  base::OstreamWriteCString(stream_, text);
  return *this;
}

LogStream::~LogStream() {
  if (moved_from_ || !base::ShouldCreateLogMessage(severity_))
    return;
  std::unique_ptr<internal::FinishedLine> l = internal::NewFinishedLine();
  l->text = stream_.str();
  l->file = std::move(file_);
  l->line = line_;
  l->function = std::move(function_);
  l->severity = severity_;
  l->tag_text = std::move(tag_text_);
  l->descriptions = std::move(descriptions_);
  internal::EndLine(std::move(l));
}

}  // namespace nuvela
