// SseEventStreamParser: the "text/event-stream" format (the server-sent
// events of the HTML standard) read from blocks of any size into events.
//
//   SseEventStreamParser parser([](const SseEvent& event) { ... });
//   parser.FeedEventStream("event: audio\r", 13);
//   parser.FeedEventStream("\ndata: x\n\n", 10);
//   // one event {"audio", "x"}
//   parser.Finish();  // dispatches an event the stream left unterminated
//
// Lines end with CR, LF or CR LF (also when a block ends between the CR and
// the LF). A line "data: v" appends v (one leading space dropped) to the
// event's data, with LF between data lines; "event: n" names the event
// ("message" when unnamed); a line starting with ":" is a comment; other
// fields ("id", "retry") are ignored; an empty line dispatches the event,
// if a data line started one.
//
// Memory: one line and one event's data at a time, each at most 1 MiB; a
// longer line or event fails the stream, and the parser then ignores its
// input until Reset.
//
// Threading: one thread at a time; the callback runs on the feeding thread.
#ifndef SDK_VOXCORE_TTS_ONLINE_SSE_EVENT_STREAM_PARSER_H_
#define SDK_VOXCORE_TTS_ONLINE_SSE_EVENT_STREAM_PARSER_H_

#include <stddef.h>

#include <functional>
#include <string>
#include <string_view>

namespace nuvela {
namespace voxcore {
namespace tts {

// One server-sent event.
struct SseEvent {
  // The "event" field, "message" when the stream gave none.
  std::string event;
  // The "data" lines joined with LF.
  std::string data;
};

class SseEventStreamParser {
 public:
  // Largest line, and largest data of one event, in bytes.
  static constexpr size_t kMaxLineBytes = 1 << 20;
  static constexpr size_t kMaxEventDataBytes = 1 << 20;

  // Called with each complete event, valid during the call.
  using EventCallback = std::function<void(const SseEvent& event)>;

  explicit SseEventStreamParser(EventCallback on_event);
  SseEventStreamParser(const SseEventStreamParser&) = delete;
  SseEventStreamParser& operator=(const SseEventStreamParser&) = delete;
  ~SseEventStreamParser();

  // Reads |n| bytes. False once a line or an event went over its limit.
  bool FeedEventStream(const char* data, size_t n);
  // The end of the stream: an unterminated last line is read and a
  // pending event dispatched. False when the stream had failed.
  bool Finish();
  // Forgets the line, the event and a failure.
  void Reset();

  bool failed() const { return failed_; }

 private:
  // A line piece that is not a data line's value: the end of the line
  // when |at_block_end| is false, else its start.
  bool TakeLinePiece(std::string_view piece, bool at_block_end);
  // The start of a line that the block does not end.
  bool BufferLineStart(std::string_view piece);
  // A data line begins: its separator from earlier data lines; the field
  // and the dropped space took |prefix_bytes| of the line.
  bool BeginDataLine(size_t prefix_bytes);
  // Copies the data line's value from [p, end) into the event's data up
  // to its line end, which it returns (or |end|); |*ok| false on a limit.
  const char* StreamData(const char* p, const char* end, bool* ok);
  // |n| more bytes of the data line, already copied, count.
  bool CommitStreamedData(size_t n);
  // Writable room for |n| bytes after the event's data.
  char* DataRoom(size_t n);
  void AppendData(const char* bytes, size_t n);
  bool ProcessLine(std::string_view line);
  // Log the limit; false.
  bool LineTooLong();
  bool EventTooLong();
  void DispatchEvent();

  EventCallback on_event_;
  // The event being dispatched.
  SseEvent event_;
  std::string line_buffer_;
  std::string event_name_;
  // The event's data: the first |event_data_size_| bytes; the rest is
  // room already made, so that growing it needs no zeroing.
  std::string event_data_;
  size_t event_data_size_ = 0;
  bool event_pending_ = false;
  // The current line is a data line whose value is being copied into
  // |event_data_| as it arrives; its length so far.
  bool streaming_data_ = false;
  size_t streamed_line_bytes_ = 0;
  // The previous block ended with CR: a leading LF ends nothing.
  bool after_cr_ = false;
  bool failed_ = false;
};

}  // namespace tts
}  // namespace voxcore
}  // namespace nuvela

#endif  // SDK_VOXCORE_TTS_ONLINE_SSE_EVENT_STREAM_PARSER_H_
