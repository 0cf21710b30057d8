// SynthesisRequestQueue: the synthesis pipeline's text buffer and request
// queue. Text appended piece by piece is cut after complete sentences; each
// append queues at most one request holding every complete sentence then
// buffered, and the append with the end mark flushes the rest.
//
//   SynthesisRequestQueue queue;
//   queue.Append("a", "Hello. Wor", false, /*turn=*/1, {});  // "Hello."
//   queue.Append("b", "ld! Bye", false, 1, {});              // " World!"
//   queue.Append("c", "", true, 1, {});                      // " Bye", end
//   SynthesisRequest request;
//   queue.Pop(&request);  // {"a", "Hello.", false, 1}
//
// A sentence ends after ! ? ; or a full stop that is not a decimal point
// (a full stop at the end of the buffer ends one even after a digit), after
// U+3002, U+2026, U+FF01, U+FF1F, U+FF1B, or after an extra delimiter (any
// non-empty byte string, tried first, in list order). A run of delimiters
// ends one sentence; closing quotes and brackets that follow stay with it.
// Commas, colons and line breaks end nothing. Bytes are not validated as
// UTF-8: invalid sequences and NUL bytes pass through unchanged.
//
// Not thread-safe: the pipeline uses it on "nuvela_main" only, except
// end_received(), which any thread may read.
#ifndef SDK_VOXCORE_TTS_INTERNAL_SYNTHESIS_REQUEST_QUEUE_H_
#define SDK_VOXCORE_TTS_INTERNAL_SYNTHESIS_REQUEST_QUEUE_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <deque>
#include <string>
#include <vector>

namespace nuvela {
namespace voxcore {
namespace tts {

// One request for an engine.
struct SynthesisRequest {
  std::string text_id;  // of the append that completed the text
  std::string text;     // UTF-8; empty only for a final request
  bool is_end = false;
  int32_t turn = 0;     // the pipeline's turn when queued
};

// Length in bytes of the sentence delimiter starting at |p| of |buffer|,
// 0 when none starts there. |p| < buffer.size().
size_t SentenceDelimiterLength(const std::string& buffer,
                               size_t p,
                               const std::vector<std::string>& extra);
// Length in bytes of the closing quote or bracket starting at |p|, or 0.
size_t ClosingMarkLength(const std::string& buffer, size_t p);

class SynthesisRequestQueue {
 public:
  SynthesisRequestQueue() = default;
  SynthesisRequestQueue(const SynthesisRequestQueue&) = delete;
  SynthesisRequestQueue& operator=(const SynthesisRequestQueue&) = delete;

  // Buffers |text|, records |is_end| as the end mark and queues the complete
  // sentences as one request of |text_id| and |turn|; with |is_end| queues
  // everything buffered, as an empty request when nothing is. Returns false
  // and changes nothing when the end mark was already received.
  bool Append(const std::string& text_id,
              const std::string& text,
              bool is_end,
              int32_t turn,
              const std::vector<std::string>& extra_delimiters);

  // Takes the oldest request; false when none is queued.
  bool Pop(SynthesisRequest* request);
  size_t pending() const { return requests_.size(); }
  // Bytes waiting for the end of their sentence.
  size_t buffered() const { return buffer_.size(); }

  bool end_received() const {
    return end_received_.load(std::memory_order_acquire);
  }
  // Once all text of the end mark is done, appending may go on.
  void ClearEndReceived() {
    end_received_.store(false, std::memory_order_release);
  }

  // Drops the requests, the buffered text and the end mark.
  void Reset();

 private:
  // Appends |text| to the buffer, returns the length of its prefix that
  // ends with a complete sentence.
  size_t AppendAndFindCut(const std::string& text,
                          const std::vector<std::string>& extra);
  void Enqueue(const std::string& text_id,
               std::string text,
               bool is_end,
               int32_t turn);

  std::deque<SynthesisRequest> requests_;
  std::string buffer_;
  // No delimiter starts before this offset of the buffer as long as the
  // extra delimiters stay |scanned_with_|: long appends without a sentence
  // end are not scanned again from the start.
  size_t scanned_ = 0;
  std::vector<std::string> scanned_with_;
  std::atomic<bool> end_received_{false};
};

}  // namespace tts
}  // namespace voxcore
}  // namespace nuvela

#endif  // SDK_VOXCORE_TTS_INTERNAL_SYNTHESIS_REQUEST_QUEUE_H_
