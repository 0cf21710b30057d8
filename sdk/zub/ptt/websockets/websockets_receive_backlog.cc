#include "sdk/zub/ptt/websockets/websockets_receive_backlog.h"

#include <assert.h>

#include <algorithm>
#include <utility>

#include "base/time/time.h"

namespace nuvela {

constexpr size_t WebsocketsReceiveBacklog::kMessageOverheadBytes;

WebsocketsReceiveBacklog::Charge::Charge(
    std::shared_ptr<WebsocketsReceiveBacklog> backlog,
    size_t bytes)
    : backlog_(std::move(backlog)), bytes_(bytes + kMessageOverheadBytes) {
  if (backlog_)
    backlog_->Add(bytes_);
}

WebsocketsReceiveBacklog::Charge::Charge(Charge&& other) noexcept
    : backlog_(std::move(other.backlog_)),
      bytes_(std::exchange(other.bytes_, 0)) {}

WebsocketsReceiveBacklog::Charge& WebsocketsReceiveBacklog::Charge::operator=(
    Charge&& other) noexcept {
  if (this != &other) {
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

void WebsocketsReceiveBacklog::Add(size_t bytes) {
  std::lock_guard<std::mutex> hold(mutex_);
  const bool was_over = held_ > limit_;
  held_ += bytes;
  peak_ = std::max(peak_, held_);
  if (!was_over && held_ > limit_)
    over_since_ms_ = base::TimeTicks::NowMilliseconds();
}

void WebsocketsReceiveBacklog::Release(size_t bytes) {
  std::function<void()> on_room;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    assert(bytes <= held_);
    const bool was_over = held_ > limit_;
    held_ -= std::min(bytes, held_);
    if (was_over && held_ <= limit_) {
      last_room_ms_ = base::TimeTicks::NowMilliseconds();
      over_total_ms_ += last_room_ms_ - over_since_ms_;
      on_room = on_room_;
    }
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

int64_t WebsocketsReceiveBacklog::over_limit_ms() const {
  std::lock_guard<std::mutex> hold(mutex_);
  if (held_ <= limit_)
    return over_total_ms_;
  return over_total_ms_ + base::TimeTicks::NowMilliseconds() - over_since_ms_;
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
