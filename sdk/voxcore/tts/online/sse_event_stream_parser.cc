#include "sdk/voxcore/tts/online/sse_event_stream_parser.h"

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <utility>

#include "sdk/voxcore/tts/online/online_tts_log.h"

namespace nuvela {
namespace voxcore {
namespace tts {
namespace {

// The first CR or LF in [p, end), or |end|, 64 bytes at a time (compiler
// vector types: SSE2 or NEON, no intrinsics), where two memchr passes, one
// per byte value, would read every line twice. The smallest byte of each 64
// tells whether any is below 14 (CR is 13, LF 10; base64 and JSON text have
// none), so a block costs three minima and one comparison; only a block
// with such a byte is looked at byte by byte. With |kCopy| the bytes before
// the line end are also copied to |out|, which has room for end - p bytes:
// data lines are copied while they are read, not read again for the copy.
template <bool kCopy>
const char* ScanToLineEnd(const char* p, const char* const end, char* out) {
  typedef unsigned char Bytes16 __attribute__((vector_size(16)));
  while (end - p >= 64) {
    Bytes16 a, b, c, d;
    memcpy(&a, p, sizeof(a));
    memcpy(&b, p + 16, sizeof(b));
    memcpy(&c, p + 32, sizeof(c));
    memcpy(&d, p + 48, sizeof(d));
    if (kCopy) {
      memcpy(out, &a, sizeof(a));
      memcpy(out + 16, &b, sizeof(b));
      memcpy(out + 32, &c, sizeof(c));
      memcpy(out + 48, &d, sizeof(d));
      out += 64;
    }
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
  for (; p < end && *p != '\r' && *p != '\n'; ++p) {
    if (kCopy)
      *out++ = *p;
  }
  return p;
}

const char* FindLineEnd(const char* p, const char* const end) {
  return ScanToLineEnd<false>(p, end, nullptr);
}

// A data line is copied into the event's data in pieces of at most this
// many bytes, so that the room made ahead of it stays small.
constexpr size_t kDataPieceBytes = 4096;

constexpr std::string_view kDataField = "data:";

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
  event_data_size_ = 0;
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
    // A data line whose value begins in this block goes straight into the
    // event's data (its one optional leading space dropped), not through
    // the line buffer: audio lines are long and often span blocks.
    bool ok = true;
    if (!streaming_data_ && line_buffer_.empty() &&
        static_cast<size_t>(end - p) > kDataField.size() &&
        std::string_view(p, kDataField.size()) == kDataField) {
      const char* value = p + kDataField.size();
      if (*value == ' ')
        ++value;
      ok = BeginDataLine(static_cast<size_t>(value - p));
      p = value;
    }
    const char* line_end = end;
    if (ok && streaming_data_) {
      line_end = StreamData(p, end, &ok);
    } else if (ok) {
      line_end = FindLineEnd(p, end);
      ok = TakeLinePiece(std::string_view(p, static_cast<size_t>(line_end - p)),
                         line_end == end);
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

bool SseEventStreamParser::TakeLinePiece(std::string_view piece, bool at_block_end) {
  if (at_block_end)
    return BufferLineStart(piece);
  if (line_buffer_.empty())
    return ProcessLine(piece);
  if (line_buffer_.size() + piece.size() > kMaxLineBytes)
    return LineTooLong();
  line_buffer_.append(piece.data(), piece.size());
  const bool ok = ProcessLine(line_buffer_);
  line_buffer_.clear();
  return ok;
}

bool SseEventStreamParser::BufferLineStart(std::string_view piece) {
  if (line_buffer_.size() + piece.size() > kMaxLineBytes)
    return LineTooLong();
  line_buffer_.append(piece.data(), piece.size());
  return true;
}

bool SseEventStreamParser::BeginDataLine(size_t prefix_bytes) {
  if (event_data_size_ + (event_pending_ ? 1 : 0) > kMaxEventDataBytes)
    return EventTooLong();
  if (event_pending_)
    AppendData("\n", 1);
  event_pending_ = true;
  streaming_data_ = true;
  streamed_line_bytes_ = prefix_bytes;
  return true;
}

const char* SseEventStreamParser::StreamData(const char* p, const char* const end,
                                             bool* ok) {
  *ok = true;
  while (p < end) {
    // One byte past the nearer limit shows that the line or event is over it.
    const size_t line_room =
        kMaxLineBytes - std::min(kMaxLineBytes, streamed_line_bytes_);
    const size_t event_room =
        kMaxEventDataBytes - std::min(kMaxEventDataBytes, event_data_size_);
    const size_t n = std::min({static_cast<size_t>(end - p), kDataPieceBytes,
                               std::min(line_room, event_room) + 1});
    const char* const stop = ScanToLineEnd<true>(p, p + n, DataRoom(n));
    *ok = CommitStreamedData(static_cast<size_t>(stop - p));
    if (!*ok || stop < p + n)
      return stop;
    p = stop;
  }
  return end;
}

bool SseEventStreamParser::CommitStreamedData(size_t n) {
  streamed_line_bytes_ += n;
  if (streamed_line_bytes_ > kMaxLineBytes)
    return LineTooLong();
  if (event_data_size_ + n > kMaxEventDataBytes)
    return EventTooLong();
  event_data_size_ += n;
  return true;
}

char* SseEventStreamParser::DataRoom(size_t n) {
  // Only growth past the storage's size writes (zeros): the storage keeps
  // its size from one event to the next.
  if (event_data_.size() < event_data_size_ + n)
    event_data_.resize(event_data_size_ + n);
  return &event_data_[event_data_size_];
}

void SseEventStreamParser::AppendData(const char* bytes, size_t n) {
  if (n == 0)
    return;  // an empty value may have no bytes at all
  memcpy(DataRoom(n), bytes, n);
  event_data_size_ += n;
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
        event_data_size_ + (event_pending_ ? 1 : 0) + value.size();
    if (grown > kMaxEventDataBytes)
      return EventTooLong();
    if (event_pending_)
      AppendData("\n", 1);
    AppendData(value.data(), value.size());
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
  // Shrinking writes nothing; the previous event's storage, swapped in,
  // keeps its size as room for the next event's data.
  event_data_.resize(event_data_size_);
  event_.data.swap(event_data_);
  event_data_size_ = 0;
  SSE_CLIENT_LOG(kOnlineTtsInfo, "SseClient recv event: event=%s data_size=%zu",
                 event_.event.c_str(), event_.data.size());
  event_name_.clear();
  event_pending_ = false;
  if (on_event_)
    on_event_(event_);
}

}  // namespace tts
}  // namespace voxcore
}  // namespace nuvela
