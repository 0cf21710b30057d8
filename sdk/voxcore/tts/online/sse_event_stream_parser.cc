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

typedef unsigned char Bytes16 __attribute__((vector_size(16)));

// The index of the first CR or LF among the 16 bytes of |v|, or 16. The
// lowest-addressed byte is the least significant one of the first word.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "byte order");
inline int FirstLineEnd(Bytes16 v) {
  const auto hit = (v == '\r') | (v == '\n');
  uint64_t words[2];
  memcpy(words, &hit, sizeof(words));
  if (words[0])
    return __builtin_ctzll(words[0]) / 8;
  if (words[1])
    return 8 + __builtin_ctzll(words[1]) / 8;
  return 16;
}

// The first CR or LF in [p, end), or |end|, 128 bytes at a time (compiler
// vector types: SSE2 or NEON, no intrinsics), where two memchr passes, one
// per byte value, would read every line twice. The smallest byte of a block
// tells whether any is below 14 (CR is 13, LF 10; base64 and JSON text have
// none), so a block costs seven minima and one comparison; only a block
// with such a byte is compared with CR and LF. With |kCopy| the bytes
// before the line end are also copied to |out|, which has room for
// end - p bytes (bytes past the line end may be written there too): data
// lines are copied while they are read, not read again for the copy.
template <bool kCopy>
const char* ScanToLineEnd(const char* p, const char* const end, char* out) {
  constexpr int kVectors = 8;
  constexpr ptrdiff_t kBlockBytes = kVectors * sizeof(Bytes16);
  while (end - p >= kBlockBytes) {
    Bytes16 v[kVectors];
    memcpy(v, p, sizeof(v));
    if (kCopy) {
      memcpy(out, v, sizeof(v));
      out += kBlockBytes;
    }
    Bytes16 smallest = v[0];
    for (int i = 1; i < kVectors; ++i)
      smallest = v[i] < smallest ? v[i] : smallest;
    const auto low = smallest < 14;
    uint64_t words[2];
    memcpy(words, &low, sizeof(words));
    if (words[0] | words[1]) {
      for (int i = 0; i < kVectors; ++i) {
        const int at = FirstLineEnd(v[i]);
        if (at < 16)
          return p + i * 16 + at;
      }
    }
    p += kBlockBytes;
  }
  while (end - p >= 16) {
    Bytes16 v;
    memcpy(&v, p, sizeof(v));
    if (kCopy) {
      memcpy(out, &v, sizeof(v));
      out += sizeof(v);
    }
    const int at = FirstLineEnd(v);
    if (at < 16)
      return p + at;
    p += 16;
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

// A data line is copied into the room the storage already has; where it
// has less than this, the storage grows by this much. Room is made before
// the line end is known, and growing zeroes it: the step keeps that small.
constexpr size_t kDataGrowthBytes = 1024;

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
    const size_t room = event_data_.size() - event_data_size_;
    const size_t n = std::min({static_cast<size_t>(end - p),
                               std::max(room, kDataGrowthBytes),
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
