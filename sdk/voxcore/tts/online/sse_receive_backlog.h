// SseReceiveBacklog: what a receiver of an SseClient holds and has not
// handled yet, in bytes, so that the client stops reading the socket while
// it is above a limit (TCP then slows the sender) instead of the receiver
// growing with the stream.
//
//   auto backlog = std::make_shared<SseReceiveBacklog>(4 << 20);
//   client->SetReceiveBacklog(backlog);
//   // receiver, on the client's thread, for each event it queues:
//   SseReceiveBacklog::Charge charge(backlog, event.data.size());
//   // ... the charge travels with the event; destroying it once the event
//   // is handled (any thread) gives its bytes back.
//
// The client waits after a received block that leaves more than the limit
// held, until the receiver has room for the next read again: the socket is
// then read as the receiver drains, a read at a time, and is never left
// unread for longer than the receiver takes to free one read's worth (a
// service or proxy that gives up on a send that cannot progress keeps
// going). One block more than the limit (its events whole) may be held.
//
// Threading: every operation from any thread. Everything a thread did
// before giving bytes back (a Charge destroyed, Release) is visible to a
// client once its wait returns.
#ifndef SDK_VOXCORE_TTS_ONLINE_SSE_RECEIVE_BACKLOG_H_
#define SDK_VOXCORE_TTS_ONLINE_SSE_RECEIVE_BACKLOG_H_

#include <stddef.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace nuvela {
namespace voxcore {
namespace tts {

class SseReceiveBacklog {
 public:
  // What a receiver counts per queued event beside its data: for a flood
  // of tiny events the queued copy and its task cost far more than the
  // data itself.
  static constexpr size_t kEventOverheadBytes = 256;

  // Bytes held by one queued item; gives them back when destroyed.
  class Charge {
   public:
    Charge() = default;
    Charge(std::shared_ptr<SseReceiveBacklog> backlog, size_t bytes);
    Charge(Charge&& other) noexcept;
    Charge& operator=(Charge&& other) noexcept;
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;
    ~Charge();

    // Gives back |bytes| of those still held (at most all of them) before
    // the item is destroyed: a receiver that uses an item up piece by piece
    // makes room as it goes.
    void Release(size_t bytes);

   private:
    std::shared_ptr<SseReceiveBacklog> backlog_;
    size_t bytes_ = 0;
  };

  // |limit_bytes| above 0.
  explicit SseReceiveBacklog(size_t limit_bytes);
  SseReceiveBacklog(const SseReceiveBacklog&) = delete;
  SseReceiveBacklog& operator=(const SseReceiveBacklog&) = delete;

  void Add(size_t bytes);
  void Release(size_t bytes);

  // True at once while at most the limit is held; otherwise blocks until
  // |read_bytes| fit under the limit again (true; at once when the limit
  // is smaller than that, as soon as nothing is held) or Close was called
  // (false).
  [[nodiscard]] bool WaitForRoom(size_t read_bytes);
  // Ends every wait, now and later (the transfer is being stopped).
  void Close();

  size_t held() const;
  size_t limit() const { return limit_; }
  // Whether a reader is blocked in WaitForRoom now.
  bool waiting() const;

 private:
  const size_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable room_;
  size_t held_ = 0;
  bool waiting_ = false;
  // What a waiting client wants to be under: the limit less its read.
  size_t resume_at_ = 0;
  bool closed_ = false;
};

}  // namespace tts
}  // namespace voxcore
}  // namespace nuvela

#endif  // SDK_VOXCORE_TTS_ONLINE_SSE_RECEIVE_BACKLOG_H_
