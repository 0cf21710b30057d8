#include "nuvela_base/logger/log_stream.h"

#include <errno.h>
#include <stdio.h>
#include <sys/time.h>

#include <atomic>
#include <utility>

#include "base/logging.h"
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

// "%p" of null, made at load: a static made on first use would be guarded,
// and a child forked from a signal handler that interrupted its making
// would wait on that guard for ever at its own first line.
const std::string* const g_null_pointer_text = [] {
  char text[32];
  snprintf(text, sizeof(text), "%p", nullptr);
  return new std::string(text);
}();

// What one thread needs to filter lines without allocating once warm: the
// site key and reusable descriptions of captured values.
class FilterScratch {
 public:
  static FilterScratch& Get() {
    thread_local FilterScratch scratch;
    return scratch;
  }

  // "%s_%s_%s_%s_%d_%p" of ("", tag, "", file, line, null), built without
  // printf: the logging thread makes one per filtered line.
  const std::string& Key(const internal::FinishedLine& l) {
    // "%d" of the line number, without printf.
    char number[16];
    char* const end = number + sizeof(number);
    char* digits = end;
    uint32_t magnitude = l.line < 0 ? 0u - static_cast<uint32_t>(l.line)
                                    : static_cast<uint32_t>(l.line);
    do {
      *--digits = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    if (l.line < 0)
      *--digits = '-';
    key_.clear();
    key_.push_back('_');
    key_.append(l.tag_text);
    key_.append("__");
    key_.append(l.file);
    key_.push_back('_');
    key_.append(digits, static_cast<size_t>(end - digits));
    key_.push_back('_');
    if (g_null_pointer_text) {
      key_.append(*g_null_pointer_text);
    } else {
      // A line from a static initialiser that ran before it was made.
      char text[32];
      snprintf(text, sizeof(text), "%p", nullptr);
      key_.append(text);
    }
    return key_;
  }

  // The descriptions of a printf line's throttle or values, in order.
  const LogFilterDescriptions& Describe(const internal::FinishedLine& l) {
    list_.clear();
    if (l.throttle_ms > 0) {
      if (!throttle_)
        throttle_ = std::make_shared<ThrotterFilterDescription>(l.throttle_ms);
      throttle_->set_interval_ms(l.throttle_ms);
      list_.push_back(throttle_);
    }
    size_t integers = 0;
    size_t reals = 0;
    for (const internal::FinishedLine::Value& v : l.values) {
      if (v.is_real)
        list_.push_back(Next(&reals_, reals++, v.real));
      else
        list_.push_back(Next(&integers_, integers++, v.integer));
    }
    return list_;
  }

 private:
  template <typename T>
  static std::shared_ptr<LogFilterDescription> Next(
      std::vector<std::shared_ptr<ValueRangeChangedFilterDescription<T>>>*
          pool,
      size_t index,
      T value) {
    if (index == pool->size()) {
      pool->push_back(
          std::make_shared<ValueRangeChangedFilterDescription<T>>(value));
    }
    (*pool)[index]->set_value(value);
    return (*pool)[index];
  }

  std::string key_;
  LogFilterDescriptions list_;
  std::shared_ptr<ThrotterFilterDescription> throttle_;
  std::vector<std::shared_ptr<ValueRangeChangedFilterDescription<uint64_t>>>
      integers_;
  std::vector<std::shared_ptr<ValueRangeChangedFilterDescription<double>>>
      reals_;
};

bool PassesFilters(const internal::FinishedLine& l) {
  FilterScratch& scratch = FilterScratch::Get();
  const std::string& key = scratch.Key(l);
  const LogFilterDescriptions& descriptions =
      l.descriptions.empty() ? scratch.Describe(l) : l.descriptions;
  static const std::string* const kNoGroup = new std::string();
  return LogFilterRegistry::GetInstance()->UpdateAndShouldPrint(
      key, *kNoGroup, descriptions);
}

// Builds the line base::LogMessage would print for |l| and sends it on as
// one does, without a stream: the logging thread writes every line. A
// line's buffer is kept per thread for the next, unless a line is written
// from inside the delivery of another (a callback that logs).
void WriteLine(const internal::FinishedLine& l) {
  thread_local std::string kept;
  thread_local bool kept_in_use = false;
  std::string nested;
  const bool use_kept = !kept_in_use;
  std::string& text = use_kept ? kept : nested;
  kept_in_use = true;

  // As base::LogMessage: errno is 0 while the line is delivered and
  // restored afterwards.
  const int saved_errno = errno;
  errno = 0;
  text.clear();
  if (!l.tag_text.empty() && !l.file.empty()) {
    std::string place = l.tag_text + l.file;
    base::AppendLogPrefix(place.c_str(), l.line, l.severity, l.thread_id,
                          l.time, &text);
  } else {
    base::AppendLogPrefix(l.file.c_str(), l.line, l.severity, l.thread_id,
                          l.time, &text);
  }
  text.append(l.tag_text);
  text.append(l.text);
  text.push_back('\n');
  base::DeliverLogLine(text, l.severity);
  errno = saved_errno;

  if (use_kept) {
    kept_in_use = false;
    // A long line does not pin its buffer.
    if (kept.capacity() > 4096)
      std::string().swap(kept);
  }
}

// Lines released on the logging thread, taken back by producers. Producers
// take the whole list at once into a cache of their own, so no pop ever
// races another (no ABA), and nothing but the taker touches a line on the
// list (a line taken may be freed with its thread's cache). The count
// bounds the list only, so lines parked in a quiet thread's cache do not
// keep released lines from the list.
class LinePool {
 public:
  // Beyond this many lines on the list, released ones are deleted.
  static constexpr uint32_t kMaxIdle = 1024;
  // A released line keeps at most this much text buffer.
  static constexpr size_t kMaxKeptText = 4096;

  std::unique_ptr<internal::FinishedLine> Take() {
    Cache& cache = LocalCache();
    if (!cache.head) {
      cache.head = released_.exchange(nullptr, std::memory_order_acquire);
      // Off by the few lines given meanwhile: the bound is a soft one.
      released_count_.store(0, std::memory_order_relaxed);
    }
    internal::FinishedLine* line = cache.head;
    if (!line)
      return std::make_unique<internal::FinishedLine>();
    cache.head = line->pool_next;
    line->pool_next = nullptr;
    return std::unique_ptr<internal::FinishedLine>(line);
  }

  void Give(internal::FinishedLine* line) {
    Clear(&line->text);
    Clear(&line->file);
    Clear(&line->function);
    Clear(&line->tag_text);
    line->descriptions.clear();
    line->values.clear();
    line->throttle_ms = 0;
    if (released_count_.load(std::memory_order_relaxed) >= kMaxIdle) {
      delete line;
      return;
    }
    internal::FinishedLine* head = released_.load(std::memory_order_relaxed);
    do {
      line->pool_next = head;
    } while (!released_.compare_exchange_weak(head, line,
                                              std::memory_order_release,
                                              std::memory_order_relaxed));
    released_count_.fetch_add(1, std::memory_order_relaxed);
  }

  static LinePool* Get() {
    static LinePool* const pool = new LinePool();
    return pool;
  }

 private:
  // A producer's own idle lines; deleted when its thread ends.
  struct Cache {
    ~Cache() {
      while (internal::FinishedLine* line = head) {
        head = line->pool_next;
        delete line;
      }
    }
    internal::FinishedLine* head = nullptr;
  };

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
  // About how many lines |released_| holds.
  std::atomic<uint32_t> released_count_{0};
};

// Where a line of |severity| ends up if it ends now: null when it is
// written on this thread (fatal, before logging runs, on the logging
// thread).
LogLinePipe* QueueFor(int32_t severity) {
  if (severity >= base::LOG_FATAL)
    return nullptr;
  LogLinePipe* pipe = internal::GetLoggingPipe();
  return pipe && !pipe->OnLoggingThread() ? pipe : nullptr;
}

}  // namespace

namespace internal {

std::unique_ptr<FinishedLine> NewFinishedLine(int32_t severity) {
  // A line written here is done with before the next one: the pool, which
  // a thread takes from a whole list at a time, is for lines that travel.
  if (!QueueFor(severity))
    return std::make_unique<FinishedLine>();
  std::unique_ptr<FinishedLine> line = LinePool::Get()->Take();
  line->pooled = true;
  return line;
}

void FinishedLine::Release() {
  if (pooled)
    LinePool::Get()->Give(this);
  else
    delete this;
}

size_t FinishedLine::bytes() const {
  return sizeof(*this) + text.capacity() + file.capacity() +
         function.capacity() + tag_text.capacity() +
         descriptions.capacity() * sizeof(descriptions[0]) +
         values.capacity() * sizeof(values[0]);
}

void FinishedLine::Run() {
  if (!descriptions.empty() || !values.empty() || throttle_ms > 0) {
    if (!PassesFilters(*this))
      return;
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
  if (LogLinePipe* pipe = QueueFor(l->severity)) {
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
  std::unique_ptr<internal::FinishedLine> l =
      internal::NewFinishedLine(severity_);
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
