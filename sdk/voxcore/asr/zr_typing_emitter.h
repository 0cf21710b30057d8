// TypingEmitter: makes recognised text grow at the listener as if typed. It
// keeps the message being typed and a queue of later ones, cuts the text into
// chunks (one ideograph, or one run of Latin letters and digits with the
// punctuation after it) and on every step hands the delivery callback a
// longer prefix, sizing each step from how often messages arrive so that the
// pending text is out by the time the next message is expected.
//
// Only the newest pending message is typed: a message with a later one
// queued behind it is late (what came after it is already here), so the
// next step hands it over whole, in order, and types the newest. A step
// therefore costs what it hands over, not what waits, and a queue of final
// results drains in one step rather than one step each. A text is split
// once, when its typing begins; the step keeps a cursor into its chunks.
//
//   auto emitter = std::make_shared<TypingEmitter>(
//       GetMainDispatchQueue(),
//       [](const std::shared_ptr<const TypingEmitter::Entry>& entry,
//          size_t length, bool completed) {
//         ...   // the first |length| bytes of entry->message.source_text,
//               // e.g. "中", then "中文，", then "中文，world!"
//       });
//   emitter->SetStepInterval(150);   // ms; < 1 delivers messages whole
//   emitter->OnMessage(message, attachment);  // on the queue's thread
//   emitter->Flush();                // everything at once, then unpaced
//
// Threading: every operation, the step timer and the delivery callback run
// on the queue's thread (the session's "nuvela_main"). Always owned by a
// shared pointer: the step timer holds it weakly.
#ifndef SDK_VOXCORE_ASR_ZR_TYPING_EMITTER_H_
#define SDK_VOXCORE_ASR_ZR_TYPING_EMITTER_H_

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "sdk/voxcore/asr/realtime_asr_listener.h"

namespace nuvela {

class DispatchQueue;
class RepeatingTimer;

namespace voxcore {

class TypingEmitter : public std::enable_shared_from_this<TypingEmitter> {
 public:
  // A message as taken in, with what its owner attached to it. Every
  // emission of the message shares it, so the attachment lives until the
  // emitter and every holder of an emission have let it go (the session
  // attaches the reply's claim on its receive bound).
  struct Entry {
    ASRMessage message;
    std::shared_ptr<const void> attachment;
  };
  // Receives each emission: the message it belongs to, how many bytes of its
  // text to show (a prefix ending on a chunk boundary, or all of it) and
  // whether it is the completed text. The callee may keep |entry|.
  using Delivery =
      std::function<void(const std::shared_ptr<const Entry>& entry,
                         size_t length,
                         bool completed)>;
  // Monotonic milliseconds; tests replace it with their virtual clock.
  using Clock = std::function<int64_t()>;

  // Arrival gaps outside [kMinIntervalMs, kMaxIntervalMs] are not counted;
  // only the last kKeptIntervals are.
  static constexpr int64_t kMinIntervalMs = 2;
  static constexpr int64_t kMaxIntervalMs = 3000;
  static constexpr size_t kKeptIntervals = 10;
  static constexpr int32_t kDefaultStepIntervalMs = 150;

  TypingEmitter(std::shared_ptr<DispatchQueue> queue,
                Delivery delivery,
                Clock clock = Clock());
  TypingEmitter(const TypingEmitter&) = delete;
  TypingEmitter& operator=(const TypingEmitter&) = delete;
  ~TypingEmitter();

  // |attachment| travels with the message to each of its emissions.
  void OnMessage(ASRMessage message,
                 std::shared_ptr<const void> attachment = nullptr);
  // Below 1 while typing: everything pending is delivered at once.
  void SetStepInterval(int32_t ms);
  // Delivers everything pending; later messages pass straight through.
  void Flush();
  // Back to the state after construction (the step interval stays).
  void Reset();

  // The chunk ends of |text|, as byte offsets, the last being its length;
  // false (and no boundaries) for invalid UTF-8 or a character of no known
  // class (kana, hangul, Cyrillic, control characters...). An empty text
  // splits into no chunks.
  static bool SplitChunks(const std::string& text,
                          std::vector<size_t>* boundaries);

 private:
  // Takes queued messages in until one is being typed or none is left.
  void Advance();
  // Makes |entry| the message being typed: delivered at once when there is
  // nothing to type, or it cannot or may not be typed.
  void Begin(std::shared_ptr<const Entry> entry);
  void Step();
  // Hands over the rest of the message being typed, whole.
  void Finish();
  void FlushAll();
  std::shared_ptr<const Entry> PopQueued();
  void Deliver(const std::shared_ptr<const Entry>& entry,
               size_t length,
               bool completed);
  void StartTimer();
  void StopTimer();
  int64_t NowMs() const;

  const std::shared_ptr<DispatchQueue> queue_;
  const Delivery delivery_;
  const Clock clock_;

  // The message being typed; null once it is out whole (only its segment
  // and length are kept, for a later message of the same segment).
  std::shared_ptr<const Entry> current_;
  std::string current_segment_;
  size_t typed_length_ = 0;
  // The current text's chunk ends, and the index of the first one beyond
  // the typed length.
  std::vector<size_t> boundaries_;
  size_t next_boundary_ = 0;
  std::deque<std::shared_ptr<const Entry>> queued_;
  // Segment id -> its queued message's position, counted from the first
  // message ever queued (|popped_| of them have left the queue).
  std::unordered_map<std::string, uint64_t> queued_at_;
  uint64_t popped_ = 0;
  int32_t step_interval_ms_ = kDefaultStepIntervalMs;
  std::shared_ptr<RepeatingTimer> step_timer_;
  bool typing_ = false;
  bool flushing_ = false;
  bool has_arrival_ = false;
  int64_t last_arrival_ms_ = 0;
  std::deque<int64_t> intervals_ms_;
};

}  // namespace voxcore
}  // namespace nuvela

#endif  // SDK_VOXCORE_ASR_ZR_TYPING_EMITTER_H_
