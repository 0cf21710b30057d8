/*
 * Keeps a byte count of what a receiver still holds and blocks the reading thread while that is
 * too much. A Charge adds its bytes when made and gives them back piecemeal or on destruction,
 * which may wake the reader in WaitForRoom. Close ends the wait for good. One mutex guards the
 * count and the flags.
 */
#include "sdk/voxcore/tts/online/sse_receive_backlog.h"

#include <assert.h>

#include <utility>

namespace nuvela {
namespace voxcore {
namespace tts {

SseReceiveBacklog::Charge::Charge(std::shared_ptr<SseReceiveBacklog> backlog,
                                  size_t bytes)
    : backlog_(std::move(backlog)), bytes_(bytes) {
  if (backlog_)
    backlog_->Add(bytes_);
}

// The source keeps no backlog and zero bytes, so its destructor gives nothing back a second time.
SseReceiveBacklog::Charge::Charge(Charge&& other) noexcept
    : backlog_(std::move(other.backlog_)),
      bytes_(std::exchange(other.bytes_, 0)) {}

SseReceiveBacklog::Charge& SseReceiveBacklog::Charge::operator=(
    Charge&& other) noexcept {
  if (this != &other) {
    if (backlog_)
      backlog_->Release(bytes_);
    backlog_ = std::move(other.backlog_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

SseReceiveBacklog::Charge::~Charge() {
  if (backlog_)
    backlog_->Release(bytes_);
}

void SseReceiveBacklog::Charge::Release(size_t bytes) {
  bytes = bytes < bytes_ ? bytes : bytes_;
  bytes_ -= bytes;
  if (backlog_ && bytes > 0)
    backlog_->Release(bytes);
}

SseReceiveBacklog::SseReceiveBacklog(size_t limit_bytes) : limit_(limit_bytes) {
  assert(limit_bytes > 0);
}

void SseReceiveBacklog::Add(size_t bytes) {
  std::lock_guard<std::mutex> hold(mutex_);
  held_ += bytes;
}

void SseReceiveBacklog::Release(size_t bytes) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    assert(bytes <= held_);
    // Without asserts an excess release stops at zero, since an unsigned count would wrap and look
    // full.
    held_ -= bytes <= held_ ? bytes : held_;
    wake = waiting_ && held_ <= resume_at_;
  }
  if (wake)
    room_.notify_all();
}

bool SseReceiveBacklog::WaitForRoom(size_t read_bytes) {
  std::unique_lock<std::mutex> hold(mutex_);
  if (held_ <= limit_ || closed_)
    return !closed_;
  // With a limit of 1000 and a read of 300, a wait begun at 1001 held bytes ends at 700.
  resume_at_ = read_bytes < limit_ ? limit_ - read_bytes : 0;
  waiting_ = true;
  room_.wait(hold, [this] { return closed_ || held_ <= resume_at_; });
  waiting_ = false;
  return !closed_;
}

void SseReceiveBacklog::Close() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    closed_ = true;
  }
  room_.notify_all();
}

bool SseReceiveBacklog::waiting() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return waiting_;
}

size_t SseReceiveBacklog::held() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return held_;
}

}  // namespace tts
}  // namespace voxcore
}  // namespace nuvela
