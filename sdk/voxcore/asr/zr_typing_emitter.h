// TypingEmitter: makes recognised text grow at the listener as if typed. It
// keeps the message being typed and a queue of later ones, cuts the text into
// chunks (one ideograph, or one run of Latin letters and digits with the
// punctuation after it) and on every step hands the delivery callback a
// longer prefix, sizing each step from how often messages arrive so that the
// pending text is out by the time the next message is expected.
//
//   auto emitter = std::make_shared<TypingEmitter>(
//       GetMainDispatchQueue(),
//       [](const ASRMessage& m, const std::string& text, bool completed) {
//         ...   // e.g. "中", then "中文，", then "中文，world!"
//       });
//   emitter->SetStepInterval(150);   // ms; < 1 delivers messages whole
//   emitter->OnMessage(message);     // on the queue's thread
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
#include <vector>

#include "sdk/voxcore/asr/realtime_asr_listener.h"

namespace nuvela {

class DispatchQueue;
class RepeatingTimer;

namespace voxcore {

class TypingEmitter : public std::enable_shared_from_this<TypingEmitter> {
 public:
  // Receives each emission: the message it belongs to, the text to show (a
  // prefix of the message's text ending on a chunk boundary, or all of it)
  // and whether it is the completed text. References live for the call.
  using Delivery = std::function<
      void(const ASRMessage& message, const std::string& text, bool completed)>;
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

  void OnMessage(const ASRMessage& message);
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
  void Next();
  void Type();
  void Step();
  void FlushAll();
  void Deliver(const ASRMessage& message, size_t length, bool completed);
  void StartTimer();
  void StopTimer();
  int64_t NowMs() const;
  // How many chunks are still to emit: those of the current text beyond the
  // typed length and those of every queued message.
  size_t PendingChunks() const;

  const std::shared_ptr<DispatchQueue> queue_;
  const Delivery delivery_;
  const Clock clock_;

  ASRMessage current_;
  size_t typed_length_ = 0;
  std::vector<size_t> boundaries_;
  std::deque<ASRMessage> queue_messages_;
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
