/*
 * Cuts text that arrives in arbitrary pieces into requests made of whole sentences. An append
 * passes its text to a scan that extends the buffer and returns the length of the prefix ending
 * with a complete sentence; that prefix leaves the buffer as one request, and the remainder waits
 * for later text or the end mark. The scan position survives between appends, so it has to be
 * moved back whenever bytes are erased from the front and reset when the extra delimiters change.
 */
#include "sdk/voxcore/tts/internal/synthesis_request_queue.h"

#include <string.h>

#include <algorithm>
#include <utility>

#include "sdk/voxcore/tts/internal/realtime_tts_log.h"

namespace nuvela {
namespace voxcore {
namespace tts {

namespace {

bool IsAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}

// Whether the three bytes at |p| exist and equal one of |marks|.
template <size_t N>
bool MatchesThreeByteMark(const std::string& buffer,
                          size_t p,
                          const char (&marks)[N][4]) {
  // Callers keep p below the size, so the subtraction cannot wrap; a mark with only one or two
  // bytes present counts as no match yet.
  if (buffer.size() - p < 3)
    return false;
  for (const char* mark : marks) {
    if (memcmp(buffer.data() + p, mark, 3) == 0)
      return true;
  }
  return false;
}

// U+3002, U+2026, U+FF01, U+FF1F, U+FF1B.
constexpr char kWideDelimiters[][4] = {"\xE3\x80\x82", "\xE2\x80\xA6",
                                       "\xEF\xBC\x81", "\xEF\xBC\x9F",
                                       "\xEF\xBC\x9B"};
// U+201D, U+2019, U+300D, U+300F, U+FF09, U+3011.
constexpr char kWideClosingMarks[][4] = {"\xE2\x80\x9D", "\xE2\x80\x99",
                                         "\xE3\x80\x8D", "\xE3\x80\x8F",
                                         "\xEF\xBC\x89", "\xE3\x80\x91"};

// The longest delimiter that may still be completed by bytes not yet
// appended.
size_t LongestDelimiter(const std::vector<std::string>& extra) {
  // The built-in wide delimiters take three bytes, so shorter extra ones cannot lower this.
  size_t longest = 3;
  for (const std::string& delimiter : extra)
    longest = std::max(longest, delimiter.size());
  return longest;
}

}  // namespace

size_t SentenceDelimiterLength(const std::string& buffer,
                               size_t p,
                               const std::vector<std::string>& extra) {
  const size_t left = buffer.size() - p;
  // Extra delimiters go before the built-in ones: with ".." in the list, "x.." yields 2 at offset
  // 1 instead of 1.
  for (const std::string& delimiter : extra) {
    if (!delimiter.empty() && delimiter.size() <= left &&
        buffer.compare(p, delimiter.size(), delimiter) == 0) {
      return delimiter.size();
    }
  }
  const char c = buffer[p];
  if (c == '!' || c == '?' || c == ';')
    return 1;
  if (c == '.') {
    // Testing left first keeps the look-ahead inside the buffer.
    const bool decimal_point = p > 0 && IsAsciiDigit(buffer[p - 1]) &&
                               left > 1 && IsAsciiDigit(buffer[p + 1]);
    return decimal_point ? 0 : 1;
  }
  return MatchesThreeByteMark(buffer, p, kWideDelimiters) ? 3 : 0;
}

size_t ClosingMarkLength(const std::string& buffer, size_t p) {
  const char c = buffer[p];
  if (c == '"' || c == '\'' || c == ')' || c == ']' || c == '}')
    return 1;
  return MatchesThreeByteMark(buffer, p, kWideClosingMarks) ? 3 : 0;
}

bool SynthesisRequestQueue::Append(
    const std::string& text_id,
    const std::string& text,
    bool is_end,
    int32_t turn,
    const std::vector<std::string>& extra_delimiters) {
  if (end_received())
    return false;
  end_received_.store(is_end, std::memory_order_release);
  const size_t cut = AppendAndFindCut(text, extra_delimiters);
  std::string sentences = buffer_.substr(0, cut);
  buffer_.erase(0, cut);
  // The scan leaves scanned_ at cut or beyond, so this cannot wrap; it only rebases the offset to
  // the shortened buffer.
  scanned_ -= cut;
  if (is_end) {
    sentences += buffer_;
    buffer_.clear();
    scanned_ = 0;
    REALTIME_TTS_LOG(kRealtimeTtsInfo, "AutoSegmentSentences flush all on end");
    Enqueue(text_id, std::move(sentences), true, turn);
    return true;
  }
  REALTIME_TTS_LOG(kRealtimeTtsInfo,
                   "AutoSegmentSentences enqueue_len=%zu buffered=%zu", cut,
                   buffer_.size());
  if (!sentences.empty())
    Enqueue(text_id, std::move(sentences), false, turn);
  return true;
}

size_t SynthesisRequestQueue::AppendAndFindCut(
    const std::string& text,
    const std::vector<std::string>& extra) {
  // Bytes settled under the old list may start a delimiter of the new one, so they are scanned
  // again.
  if (extra != scanned_with_) {
    scanned_with_ = extra;
    scanned_ = 0;
  }
  buffer_ += text;
  const size_t size = buffer_.size();
  size_t cut = 0;
  for (size_t i = scanned_; i < size;) {
    const size_t n = SentenceDelimiterLength(buffer_, i, extra);
    if (n == 0) {
      ++i;
      continue;
    }
    size_t p = i + n;
    while (p < size) {
      const size_t m = SentenceDelimiterLength(buffer_, p, extra);
      if (m == 0)
        break;
      p += m;
    }
    while (p < size) {
      const size_t c = ClosingMarkLength(buffer_, p);
      if (c == 0)
        break;
      p += c;
    }
    // Later sentences overwrite the cut: "One. Two! Three? Four" moves it from 4 to 9 to 16, and "
    // Four" stays.
    cut = p;
    i = p;
  }
  // Only a delimiter that the next bytes may complete can start in the
  // last |longest| - 1 bytes; everything before them is settled.
  const size_t settled_tail = LongestDelimiter(extra) - 1;
  // After "Hi" and two bytes of a three-byte mark, size is 4 and the offset becomes 2, so the
  // third byte still completes the mark on the next append.
  scanned_ = std::max(cut, size > settled_tail ? size - settled_tail : 0);
  return cut;
}

void SynthesisRequestQueue::Enqueue(const std::string& text_id,
                                    std::string text,
                                    bool is_end,
                                    int32_t turn) {
  SynthesisRequest request;
  request.text_id = text_id;
  request.text = std::move(text);
  request.is_end = is_end;
  request.turn = turn;
  requests_.push_back(std::move(request));
  REALTIME_TTS_LOG(kRealtimeTtsInfo,
                   "EnqueueSynthesisRequest textId=%s pending=%zu isEnd=%d",
                   text_id.c_str(), requests_.size(), is_end ? 1 : 0);
}

bool SynthesisRequestQueue::Pop(SynthesisRequest* request) {
  if (requests_.empty())
    return false;
  *request = std::move(requests_.front());
  requests_.pop_front();
  return true;
}

void SynthesisRequestQueue::Reset() {
  requests_.clear();
  buffer_.clear();
  // With the offset at 0 the next append scans everything, so scanned_with_ may keep its old list.
  scanned_ = 0;
  end_received_.store(false, std::memory_order_release);
}

}  // namespace tts
}  // namespace voxcore
}  // namespace nuvela
