#include "sdk/voxcore/tts/online/sse_event_stream_parser.h"

#include <stdint.h>
#include <string.h>

#include <utility>

#include "sdk/voxcore/tts/online/online_tts_log.h"

namespace nuvela {
namespace voxcore {
namespace tts {
namespace {

// The first CR or LF in [p, end), or |end|: one pass over the bytes, 64 at
// a time (compiler vector types: SSE2 or NEON, no intrinsics), where two
// memchr passes, one per byte value, would read every line twice. The
// smallest byte of each 64 tells whether any is below 14 (CR is 13, LF 10;
// base64 and JSON text have none), so a block costs three minima and one
// comparison; only a block with such a byte is looked at byte by byte.
const char* FindLineEnd(const char* p, const char* const end) {
  typedef unsigned char Bytes16 __attribute__((vector_size(16)));
  while (end - p >= 64) {
    Bytes16 a, b, c, d;
    memcpy(&a, p, sizeof(a));
    memcpy(&b, p + 16, sizeof(b));
    memcpy(&c, p + 32, sizeof(c));
    memcpy(&d, p + 48, sizeof(d));
    const Bytes16 ab = a < b ? a : b;
    const Bytes16 cd = c < d ? c : d;
    const Bytes16 low = (ab < cd ? ab : cd) < 14;
    uint64_t words[2];
    memcpy(words, &low, sizeof(words));
    if (words[0] | words[1]) {
      for (const char* const block_end = p + 64; p < block_end; ++p) {
        if (*p == '\r' || *p == '\n')
          return p;
      }
      continue;
    }
    p += 64;
  }
  while (p < end && *p != '\r' && *p != '\n')
    ++p;
  return p;
}

}  // namespace

SseEventStreamParser::SseEventStreamParser(EventCallback on_event)
    : on_event_(std::move(on_event)) {}

SseEventStreamParser::~SseEventStreamParser() = default;

void SseEventStreamParser::Reset() {
  event_ = SseEvent();
  streaming_data_ = false;
  streamed_line_bytes_ = 0;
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
  while (p < end) {
    const char* const line_end = FindLineEnd(p, end);
    const std::string_view piece(p, static_cast<size_t>(line_end - p));
    bool ok = true;
    if (streaming_data_) {
      ok = AppendStreamedData(piece);
    } else if (line_end == end) {
      ok = BufferLineStart(piece);
    } else if (line_buffer_.empty()) {
      ok = ProcessLine(piece);
    } else if (line_buffer_.size() + piece.size() > kMaxLineBytes) {
      ok = LineTooLong();
    } else {
      line_buffer_.append(piece.data(), piece.size());
      ok = ProcessLine(line_buffer_);
      line_buffer_.clear();
    }
    if (!ok) {
      failed_ = true;
      return false;
    }
    if (line_end == end)
      return true;
    streaming_data_ = false;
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

bool SseEventStreamParser::BufferLineStart(std::string_view piece) {
  // A data line whose value has begun goes straight into the event's data
  // (its one optional leading space dropped), not through the line buffer:
  // audio lines are long and usually span blocks.
  constexpr std::string_view kData = "data:";
  if (line_buffer_.empty() && piece.size() > kData.size() &&
      piece.substr(0, kData.size()) == kData) {
    std::string_view value = piece.substr(kData.size());
    if (value[0] == ' ')
      value.remove_prefix(1);
    if (event_data_.size() + (event_pending_ ? 1 : 0) > kMaxEventDataBytes)
      return EventTooLong();
    if (event_pending_)
      event_data_.push_back('\n');
    event_pending_ = true;
    streaming_data_ = true;
    streamed_line_bytes_ = piece.size() - value.size();
    return AppendStreamedData(value);
  }
  if (line_buffer_.size() + piece.size() > kMaxLineBytes)
    return LineTooLong();
  line_buffer_.append(piece.data(), piece.size());
  return true;
}

bool SseEventStreamParser::AppendStreamedData(std::string_view value) {
  streamed_line_bytes_ += value.size();
  if (streamed_line_bytes_ > kMaxLineBytes)
    return LineTooLong();
  if (event_data_.size() + value.size() > kMaxEventDataBytes)
    return EventTooLong();
  event_data_.append(value.data(), value.size());
  return true;
}

bool SseEventStreamParser::LineTooLong() {
  SSE_CLIENT_LOG(kOnlineTtsError, "SseClient event stream line over %zu bytes",
                 kMaxLineBytes);
  return false;
}

bool SseEventStreamParser::EventTooLong() {
  SSE_CLIENT_LOG(kOnlineTtsError, "SseClient event data over %zu bytes",
                 kMaxEventDataBytes);
  return false;
}

bool SseEventStreamParser::Finish() {
  if (failed_)
    return false;
  streaming_data_ = false;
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
  if (line.size() > kMaxLineBytes)
    return LineTooLong();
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
    if (grown > kMaxEventDataBytes)
      return EventTooLong();
    if (event_pending_)
      event_data_.push_back('\n');
    event_data_.append(value.data(), value.size());
    event_pending_ = true;
  }
  return true;
}

void SseEventStreamParser::DispatchEvent() {
  // The dispatched event's buffers come back for the next event: a stream
  // of events allocates nothing once warm.
  if (event_name_.empty())
    event_.event.assign("message");
  else
    event_.event.swap(event_name_);
  event_.data.swap(event_data_);
  SSE_CLIENT_LOG(kOnlineTtsInfo, "SseClient recv event: event=%s data_size=%zu",
                 event_.event.c_str(), event_.data.size());
  event_name_.clear();
  event_data_.clear();
  event_pending_ = false;
  if (on_event_)
    on_event_(event_);
}

}  // namespace tts
}  // namespace voxcore
}  // namespace nuvela
