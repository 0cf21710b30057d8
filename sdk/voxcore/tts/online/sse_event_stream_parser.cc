#include "sdk/voxcore/tts/online/sse_event_stream_parser.h"

#include <string.h>

#include <utility>

#include "sdk/voxcore/tts/online/online_tts_log.h"

namespace nuvela {
namespace voxcore {
namespace tts {

SseEventStreamParser::SseEventStreamParser(EventCallback on_event)
    : on_event_(std::move(on_event)) {}

SseEventStreamParser::~SseEventStreamParser() = default;

void SseEventStreamParser::Reset() {
  line_buffer_.clear();
  event_name_.clear();
  event_data_.clear();
  event_pending_ = false;
  after_cr_ = false;
  failed_ = false;
}

bool SseEventStreamParser::FeedEventStream(const char* data, size_t n) {
  if (failed_)
    return false;
  const char* p = data;
  const char* const end = data + n;
  if (p < end && after_cr_ && *p == '\n')
    ++p;
  after_cr_ = false;
  // The next CR of the block, found once and again only after it was
  // passed: a block without CR is scanned once for them.
  const char* next_cr = nullptr;
  bool cr_known = false;
  while (p < end) {
    if (!cr_known || (next_cr && next_cr < p)) {
      next_cr = static_cast<const char*>(
          memchr(p, '\r', static_cast<size_t>(end - p)));
      cr_known = true;
    }
    const char* limit = next_cr ? next_cr : end;
    const char* lf = static_cast<const char*>(
        memchr(p, '\n', static_cast<size_t>(limit - p)));
    const char* line_end = lf ? lf : next_cr;
    if (!line_end) {
      const size_t rest = static_cast<size_t>(end - p);
      if (line_buffer_.size() + rest > kMaxLineBytes) {
        SSE_CLIENT_LOG(kOnlineTtsError,
                       "SseClient event stream line over "
                       "%zu bytes",
                       kMaxLineBytes);
        failed_ = true;
        return false;
      }
      line_buffer_.append(p, rest);
      return true;
    }
    bool ok;
    if (line_buffer_.empty()) {
      ok = ProcessLine(std::string_view(p, static_cast<size_t>(line_end - p)));
    } else {
      if (line_buffer_.size() + static_cast<size_t>(line_end - p) >
          kMaxLineBytes) {
        SSE_CLIENT_LOG(kOnlineTtsError,
                       "SseClient event stream line over "
                       "%zu bytes",
                       kMaxLineBytes);
        failed_ = true;
        return false;
      }
      line_buffer_.append(p, static_cast<size_t>(line_end - p));
      ok = ProcessLine(line_buffer_);
      line_buffer_.clear();
    }
    if (!ok) {
      failed_ = true;
      return false;
    }
    p = line_end + 1;
    if (*line_end == '\r') {
      if (p == end)
        after_cr_ = true;
      else if (*p == '\n')
        ++p;
    }
  }
  return true;
}

bool SseEventStreamParser::Finish() {
  if (failed_)
    return false;
  if (!line_buffer_.empty()) {
    const bool ok = ProcessLine(line_buffer_);
    line_buffer_.clear();
    if (!ok) {
      failed_ = true;
      return false;
    }
  }
  if (event_pending_)
    DispatchEvent();
  after_cr_ = false;
  return true;
}

bool SseEventStreamParser::ProcessLine(std::string_view line) {
  if (line.size() > kMaxLineBytes) {
    SSE_CLIENT_LOG(kOnlineTtsError,
                   "SseClient event stream line over %zu "
                   "bytes",
                   kMaxLineBytes);
    return false;
  }
  if (line.empty()) {
    if (event_pending_)
      DispatchEvent();
    return true;
  }
  if (line[0] == ':')
    return true;
  const size_t colon = line.find(':');
  std::string_view field = line.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ')
      value.remove_prefix(1);
  }
  if (field == "event") {
    event_name_.assign(value.data(), value.size());
  } else if (field == "data") {
    const size_t grown =
        event_data_.size() + (event_pending_ ? 1 : 0) + value.size();
    if (grown > kMaxEventDataBytes) {
      SSE_CLIENT_LOG(kOnlineTtsError, "SseClient event data over %zu bytes",
                     kMaxEventDataBytes);
      return false;
    }
    if (event_pending_)
      event_data_.push_back('\n');
    event_data_.append(value.data(), value.size());
    event_pending_ = true;
  }
  return true;
}

void SseEventStreamParser::DispatchEvent() {
  SseEvent event;
  event.event =
      event_name_.empty() ? std::string("message") : std::move(event_name_);
  event.data = std::move(event_data_);
  SSE_CLIENT_LOG(kOnlineTtsInfo,
                 "SseClient recv event: event=%s "
                 "data_size=%zu",
                 event.event.c_str(), event.data.size());
  event_name_.clear();
  event_data_.clear();
  event_pending_ = false;
  if (on_event_)
    on_event_(std::move(event));
}

}  // namespace tts
}  // namespace voxcore
}  // namespace nuvela
