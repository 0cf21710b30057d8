/*
 * Types recognised text out in growing prefixes, one timer tick at a time. OnMessage either
 * replaces the message being typed, or queues the new one by segment; Begin splits a text into
 * chunks, and Step hands ever longer prefixes of it to the delivery callback, paced by the average
 * gap between arrivals. Text that cannot be typed, or that later messages have overtaken, goes out
 * whole, in queue order. After Flush everything goes out whole until Reset. No lock guards the
 * shared state, so calls and timer steps must not overlap.
 */
#include "sdk/voxcore/asr/zr_typing_emitter.h"

#include <limits.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/strings/utf_string_conversion_utils.h"
#include "base/time/time.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/repeating_timer.h"

namespace nuvela {
namespace voxcore {
namespace {

enum class CharClass { kIdeograph, kWord, kJoiner, kOther };

struct CodeRange {
  uint32_t first;
  uint32_t last;
};

// Both ends of a range count as inside it.
bool InRanges(uint32_t c, const CodeRange* ranges, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (c >= ranges[i].first && c <= ranges[i].last)
      return true;
  }
  return false;
}

constexpr CodeRange kIdeographs[] = {
    {0x2E80, 0x2EFF},   {0x2F00, 0x2FDF},   {0x3005, 0x3007},
    {0x3021, 0x3029},   {0x31C0, 0x31EF},   {0x3400, 0x4DBF},
    {0x4E00, 0x9FFF},   {0xF900, 0xFAFF},   {0x20000, 0x2EE5F},
    {0x2F800, 0x2FA1F}, {0x30000, 0x323AF},
};

constexpr CodeRange kWordCharacters[] = {
    {0x30, 0x39},     {0x41, 0x5A},   {0x61, 0x7A},     {0x27, 0x27},
    {0x2019, 0x2019}, {0xC0, 0xD6},   {0xD8, 0xF6},     {0xF8, 0xFF},
    {0x100, 0x24F},   {0x300, 0x36F}, {0x1E00, 0x1EFF},
};

constexpr CodeRange kJoiners[] = {
    {0x09, 0x0D},       {0x20, 0x2F},     {0x3A, 0x40},     {0x5B, 0x60},
    {0x7B, 0x7E},       {0xA0, 0xBF},     {0xD7, 0xD7},     {0xF7, 0xF7},
    {0x2000, 0x2BFF},   {0x2E00, 0x2E7F}, {0x3000, 0x303F}, {0xFE00, 0xFE0F},
    {0xFF01, 0xFF0F},   {0xFF1A, 0xFF20}, {0xFF3B, 0xFF40}, {0xFF5B, 0xFF65},
    {0x1F000, 0x1FAFF},
};

// The order of the tests matters because the tables overlap: U+3005 is also within the joiner
// range 0x3000-0x303F but must come out as an ideograph, and the apostrophe 0x27 must come out as
// a word character so that "don't" stays one chunk.
CharClass Classify(uint32_t c) {
  if (InRanges(c, kIdeographs, std::size(kIdeographs)))
    return CharClass::kIdeograph;
  if (InRanges(c, kWordCharacters, std::size(kWordCharacters)))
    return CharClass::kWord;
  if (InRanges(c, kJoiners, std::size(kJoiners)))
    return CharClass::kJoiner;
  // One such character, for instance a Cyrillic letter or a NUL, makes SplitChunks refuse the
  // whole text.
  return CharClass::kOther;
}

// The classes of the ASCII characters, looked up rather than searched: most
// recognised text is ASCII, and a reply may be a megabyte of it.
const CharClass* AsciiClasses() {
  static const CharClass* table = [] {
    static CharClass classes[0x80];
    for (uint32_t c = 0; c < 0x80; ++c)
      classes[c] = Classify(c);
    return classes;
  }();
  return table;
}

}  // namespace

// Fills boundaries with the byte offset at which each chunk ends, the last being the text size.
// Each ideograph and each run of word characters begins a chunk, and joiners stay with the chunk
// before them: "Hi, 你好" gives 4, 7, 10. On false the list is empty; an empty text gives true and
// an empty list.
bool TypingEmitter::SplitChunks(const std::string& text,
                                std::vector<size_t>* boundaries) {
  boundaries->clear();
  // The position and length passed to the UTF-8 reader are int32_t.
  if (text.size() > static_cast<size_t>(INT32_MAX))
    return false;
  const int32_t length = static_cast<int32_t>(text.size());
  const CharClass* ascii = AsciiClasses();
  bool seen_content = false;
  bool previous_was_word = false;
  int32_t pos = 0;
  while (pos < length) {
    size_t start = static_cast<size_t>(pos);
    const unsigned char byte = static_cast<unsigned char>(text[start]);
    CharClass cls;
    if (byte < 0x80) {
      cls = ascii[byte];
      ++pos;
    } else {
      uint32_t c;
      // Strict UTF-8: overlong forms, surrogates and values above U+10FFFF
      // fail, as do truncated sequences.
      if (!base::ReadUnicodeCharacter(text.data(), length, &pos, &c)) {
        boundaries->clear();
        return false;
      }
      // The reader leaves pos on the last byte of the character, not after it.
      ++pos;
      cls = Classify(c);
    }
    if (cls == CharClass::kOther) {
      boundaries->clear();
      return false;
    }
    bool starts_chunk = cls == CharClass::kIdeograph ||
                        (cls == CharClass::kWord && !previous_was_word);
    // Joiners that open the text go with the first chunk, so an opening quote is not a step of its
    // own.
    if (starts_chunk && seen_content)
      boundaries->push_back(start);
    if (cls != CharClass::kJoiner)
      seen_content = true;
    previous_was_word = cls == CharClass::kWord;
  }
  if (!text.empty())
    boundaries->push_back(text.size());
  return true;
}

TypingEmitter::TypingEmitter(std::shared_ptr<DispatchQueue> queue,
                             Delivery delivery,
                             Clock clock)
    : queue_(std::move(queue)),
      delivery_(std::move(delivery)),
      clock_(std::move(clock)) {}

TypingEmitter::~TypingEmitter() {
  if (step_timer_)
    step_timer_->Stop();
}

int64_t TypingEmitter::NowMs() const {
  if (clock_)
    return clock_();
  // The internal value is in microseconds.
  return base::TimeTicks::Now().ToInternalValue() / 1000;
}

void TypingEmitter::OnMessage(ASRMessage message,
                              std::shared_ptr<const void> attachment) {
  int64_t now = NowMs();
  // A gap outside the limits is left out of the average, but the arrival time below still moves
  // on, so the next gap is measured from this message.
  if (has_arrival_) {
    int64_t interval = now - last_arrival_ms_;
    if (interval >= kMinIntervalMs && interval <= kMaxIntervalMs) {
      intervals_ms_.push_back(interval);
      if (intervals_ms_.size() > kKeptIntervals)
        intervals_ms_.pop_front();
    }
  }
  has_arrival_ = true;
  last_arrival_ms_ = now;

  auto entry = std::make_shared<const Entry>(
      Entry{std::move(message), std::move(attachment)});
  if (flushing_) {
    FlushAll();
    current_segment_ = entry->message.segment_id;
    typed_length_ = entry->message.source_text.size();
    Deliver(entry, typed_length_, entry->message.is_completed);
    return;
  }
  // A newer text for the segment being typed takes over at once. Begin keeps typed_length_, so
  // typing goes on from there; if Begin delivers the text whole instead, Advance takes the next
  // message or stops the timer.
  if (typing_ && entry->message.segment_id == current_segment_) {
    Begin(std::move(entry));
    Advance();
    return;
  }
  // queued_at_ holds running numbers, not indexes, so that pops need not renumber it. With 3
  // popped and 2 queued, a new message gets number 5 and sits at index 5 - 3 = 2. A revision takes
  // the place of the queued one, which is then never delivered.
  auto same = queued_at_.find(entry->message.segment_id);
  if (same != queued_at_.end()) {
    queued_[static_cast<size_t>(same->second - popped_)] = std::move(entry);
  } else {
    queued_at_.emplace(entry->message.segment_id, popped_ + queued_.size());
    queued_.push_back(std::move(entry));
  }
  if (!typing_)
    Advance();
}

// An interval below 1 turns typing off: pending text goes out now and Begin delivers later
// messages whole. Unlike Flush, this ends as soon as a positive interval is set.
void TypingEmitter::SetStepInterval(int32_t ms) {
  step_interval_ms_ = ms;
  if (ms < 1 && typing_)
    FlushAll();
}

void TypingEmitter::Flush() {
  if (flushing_)
    return;
  flushing_ = true;
  FlushAll();
}

// Drops pending messages without delivering them. popped_ may return to zero only together with
// the queue and its index, whose numbers count from it. The step interval is kept.
void TypingEmitter::Reset() {
  StopTimer();
  typing_ = false;
  flushing_ = false;
  queued_.clear();
  queued_at_.clear();
  popped_ = 0;
  current_.reset();
  current_segment_ = ASRMessage().segment_id;
  typed_length_ = 0;
  boundaries_.clear();
  next_boundary_ = 0;
  has_arrival_ = false;
  last_arrival_ms_ = 0;
  intervals_ms_.clear();
}

// The queue must not be empty. The index entry is compared with popped_ before the increment,
// while that is still the number of the front message.
std::shared_ptr<const TypingEmitter::Entry> TypingEmitter::PopQueued() {
  std::shared_ptr<const Entry> entry = std::move(queued_.front());
  queued_.pop_front();
  auto at = queued_at_.find(entry->message.segment_id);
  if (at != queued_at_.end() && at->second == popped_)
    queued_at_.erase(at);
  ++popped_;
  return entry;
}

void TypingEmitter::Advance() {
  // A loop, not a recursion: a long queue of messages that are delivered
  // whole must not deepen the stack.
  while (!current_ && !queued_.empty())
    Begin(PopQueued());
  if (!current_ && typing_) {
    typing_ = false;
    StopTimer();
  }
}

void TypingEmitter::Begin(std::shared_ptr<const Entry> entry) {
  const ASRMessage& m = entry->message;
  if (m.segment_id != current_segment_)
    typed_length_ = 0;
  current_segment_ = m.segment_id;
  const size_t length = m.source_text.size();
  if (typed_length_ < length && step_interval_ms_ >= 1 &&
      SplitChunks(m.source_text, &boundaries_)) {
    // Finds the first boundary beyond what has been shown. With boundaries 4, 7, 10 and 4 bytes
    // typed that is index 1, so the next prefix ends at 7. One always exists, since the last
    // boundary is the text size and typed_length_ is below it.
    next_boundary_ = static_cast<size_t>(
        std::upper_bound(boundaries_.begin(), boundaries_.end(),
                         typed_length_) -
        boundaries_.begin());
    current_ = std::move(entry);
    if (!typing_) {
      typing_ = true;
      StartTimer();
    }
    return;
  }
  // Nothing to type (a final that adds no text, a shorter revision), or a
  // text that cannot or may not be typed: out whole.
  current_.reset();
  typed_length_ = length;
  boundaries_.clear();
  next_boundary_ = 0;
  Deliver(entry, length, m.is_completed);
}

// State is settled before the delivery, so the callback runs with no message current.
void TypingEmitter::Finish() {
  if (!current_)
    return;
  std::shared_ptr<const Entry> entry = std::move(current_);
  current_.reset();
  boundaries_.clear();
  next_boundary_ = 0;
  typed_length_ = entry->message.source_text.size();
  Deliver(entry, typed_length_, entry->message.is_completed);
}

void TypingEmitter::Step() {
  if (!current_) {
    Advance();
    return;
  }
  // Every message with a later one behind it is late: out whole, in order.
  // The newest is typed from here on.
  if (!queued_.empty()) {
    Finish();
    while (queued_.size() > 1) {
      std::shared_ptr<const Entry> late = PopQueued();
      current_segment_ = late->message.segment_id;
      typed_length_ = late->message.source_text.size();
      Deliver(late, typed_length_, late->message.is_completed);
    }
    Advance();
    if (!current_)
      return;
  }
  bool limited = !intervals_ms_.empty();
  int64_t remaining_ms = 0;
  if (limited) {
    int64_t sum = 0;
    for (int64_t interval : intervals_ms_)
      sum += interval;
    // The next message is expected one average gap after the last; the current text should be out
    // by then. Once that moment has passed, the rest goes out whole.
    int64_t average = sum / static_cast<int64_t>(intervals_ms_.size());
    remaining_ms = last_arrival_ms_ + average - NowMs();
    if (remaining_ms <= 0) {
      FlushAll();
      return;
    }
  }
  const size_t left = boundaries_.size() - next_boundary_;
  size_t chunks = 1;
  if (limited && step_interval_ms_ > 0) {
    // Spreads the chunks left over the ticks left, rounding up: 9 chunks with 250 ms left at 100
    // ms a step is 9 / 2.5 = 3.6, so 4 now. Without a known gap, one chunk goes out per tick.
    double steps_left =
        std::max(1.0, static_cast<double>(remaining_ms) / step_interval_ms_);
    chunks = std::max<size_t>(
        1, static_cast<size_t>(
               std::ceil(static_cast<double>(left) / steps_left)));
  }
  if (chunks < left) {
    // A prefix is reported as not completed even when its message is final; only the whole text,
    // through Finish, carries that flag.
    next_boundary_ += chunks;
    typed_length_ = boundaries_[next_boundary_ - 1];
    Deliver(current_, typed_length_, false);
    return;
  }
  Finish();
  Advance();
}

// typing_ is cleared here because Advance, which otherwise does it, is not called; the next
// message that can be typed then restarts the timer.
void TypingEmitter::FlushAll() {
  StopTimer();
  typing_ = false;
  Finish();
  while (!queued_.empty()) {
    std::shared_ptr<const Entry> entry = PopQueued();
    current_segment_ = entry->message.segment_id;
    typed_length_ = entry->message.source_text.size();
    Deliver(entry, typed_length_, entry->message.is_completed);
  }
}

// length counts bytes of the source text to show; the entry itself always carries the full text.
void TypingEmitter::Deliver(const std::shared_ptr<const Entry>& entry,
                            size_t length,
                            bool completed) {
  if (delivery_)
    delivery_(entry, length, completed);
}

void TypingEmitter::StartTimer() {
  if (!step_timer_)
    step_timer_ = MakeRepeatingTimer(queue_);
  // The timer holds only a weak reference, so it does not keep the emitter alive. The emitter must
  // be owned by a shared_ptr, or the lock fails and no step runs.
  std::weak_ptr<TypingEmitter> weak = weak_from_this();
  // Widened before multiplying, as 32 bits would overflow above 2,147,483 ms.
  step_timer_->Start(FROM_HERE, int64_t{step_interval_ms_} * 1000,
                     base::BindRepeating(
                         [](std::weak_ptr<TypingEmitter> weak) {
                           if (auto self = weak.lock())
                             self->Step();
                         },
                         weak));
}

void TypingEmitter::StopTimer() {
  if (step_timer_)
    step_timer_->Stop();
}

}  // namespace voxcore
}  // namespace nuvela
