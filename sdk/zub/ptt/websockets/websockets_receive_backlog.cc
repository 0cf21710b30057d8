/*
 * Counts bytes in flight between a reader and a receiver, and times how long the reader is held
 * up. Each Charge adds its bytes when built and releases them when destroyed; ReaderStopped and
 * ReaderResumed add a second reason to wait. Each change to either count compares the waiting
 * state before and after under one mutex, so the clock follows transitions only.
 */
#include "sdk/zub/ptt/websockets/websockets_receive_backlog.h"

#include <assert.h>

#include <algorithm>
#include <utility>

#include "base/time/time.h"

namespace nuvela {

constexpr size_t WebsocketsReceiveBacklog::kMessageOverheadBytes;

// bytes_ keeps the total with overhead, so the release matches the add: a 100-byte message counts
// 356 both times.
WebsocketsReceiveBacklog::Charge::Charge(
    std::shared_ptr<WebsocketsReceiveBacklog> backlog,
    size_t bytes)
    : backlog_(std::move(backlog)), bytes_(bytes + kMessageOverheadBytes) {
  if (backlog_)
    backlog_->Add(bytes_);
}

// The move leaves other.backlog_ null, so its destructor releases nothing and the bytes are given
// back once.
WebsocketsReceiveBacklog::Charge::Charge(Charge&& other) noexcept
    : backlog_(std::move(other.backlog_)),
      bytes_(std::exchange(other.bytes_, 0)) {}

WebsocketsReceiveBacklog::Charge& WebsocketsReceiveBacklog::Charge::operator=(
    Charge&& other) noexcept {
  if (this != &other) {
    // The charge being overwritten must be returned first, or its bytes would stay in held_ for
    // good.
    if (backlog_)
      backlog_->Release(bytes_);
    backlog_ = std::move(other.backlog_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

WebsocketsReceiveBacklog::Charge::~Charge() {
  if (backlog_)
    backlog_->Release(bytes_);
}

WebsocketsReceiveBacklog::WebsocketsReceiveBacklog(size_t limit_bytes)
    : limit_(limit_bytes) {
  assert(limit_bytes > 0);
}

bool WebsocketsReceiveBacklog::WaitsLocked() const {
  return held_ > limit_ || stopped_readers_ > 0;
}

// With a limit of 1000, going from 900 to 1200 starts the wait; a release to 800 ends it, unless a
// stopped reader keeps it open until ReaderResumed.
void WebsocketsReceiveBacklog::WaitChangedLocked(bool waited) {
  const bool waits = WaitsLocked();
  if (waits == waited)
    return;
  const int64_t now = base::TimeTicks::NowMilliseconds();
  if (waits)
    wait_since_ms_ = now;
  else
    waited_total_ms_ += now - wait_since_ms_;
}

void WebsocketsReceiveBacklog::Add(size_t bytes) {
  std::lock_guard<std::mutex> hold(mutex_);
  const bool waited = WaitsLocked();
  held_ += bytes;
  peak_ = std::max(peak_, held_);
  WaitChangedLocked(waited);
}

void WebsocketsReceiveBacklog::Release(size_t bytes) {
  // Copied under the lock but run after it, since a callback that calls back into this object
  // would otherwise deadlock on the non-recursive mutex.
  std::function<void()> on_room;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    assert(bytes <= held_);
    const bool was_over = held_ > limit_;
    const bool waited = WaitsLocked();
    // Where assert is compiled out, the clamp keeps the unsigned count from wrapping to a huge
    // value.
    held_ -= std::min(bytes, held_);
    // Only the crossing counts: at a limit of 1000, 1200 to 1000 fires, 1000 to 900 does not.
    if (was_over && held_ <= limit_) {
      last_room_ms_ = base::TimeTicks::NowMilliseconds();
      on_room = on_room_;
    }
    WaitChangedLocked(waited);
  }
  if (on_room)
    on_room();
}

bool WebsocketsReceiveBacklog::over_limit() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return held_ > limit_;
}

size_t WebsocketsReceiveBacklog::held() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return held_;
}

int64_t WebsocketsReceiveBacklog::last_room_ms() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return last_room_ms_;
}

void WebsocketsReceiveBacklog::ReaderStopped() {
  std::lock_guard<std::mutex> hold(mutex_);
  const bool waited = WaitsLocked();
  ++stopped_readers_;
  WaitChangedLocked(waited);
}

void WebsocketsReceiveBacklog::ReaderResumed() {
  std::lock_guard<std::mutex> hold(mutex_);
  assert(stopped_readers_ > 0);
  const bool waited = WaitsLocked();
  stopped_readers_ = std::max(stopped_readers_ - 1, 0);
  WaitChangedLocked(waited);
}

bool WebsocketsReceiveBacklog::reader_waits() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return WaitsLocked();
}

int64_t WebsocketsReceiveBacklog::reader_waited_ms() const {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!WaitsLocked())
    return waited_total_ms_;
  // Adds the wait still in progress without closing it, so repeated calls do not count it twice.
  return waited_total_ms_ + base::TimeTicks::NowMilliseconds() - wait_since_ms_;
}

size_t WebsocketsReceiveBacklog::peak() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return peak_;
}

void WebsocketsReceiveBacklog::SetRoomCallback(std::function<void()> on_room) {
  std::lock_guard<std::mutex> hold(mutex_);
  on_room_ = std::move(on_room);
}

}  // namespace nuvela
