// WebsocketsReceiveBacklog: the bytes of received messages that a client's
// receiver holds and has not handled yet, so that the client stops reading
// its socket while they are above a limit (TCP then slows the sender)
// instead of the receiver's queue growing with what the service sends.
//
//   auto backlog = std::make_shared<WebsocketsReceiveBacklog>(2 << 20);
//   client->SetReceiveBacklog(backlog);        // before Connect
//   // observer, in OnWebSocketEvent, for each message it queues:
//   WebsocketsReceiveBacklog::Charge charge(backlog, message.size());
//   // ... the charge travels with the message; destroying it once the
//   // message is handled (any thread) gives its bytes back.
//
// The client looks at the backlog after each message it delivers: above the
// limit it stops reading once the library has handed over what it already
// read; it reads again as soon as a release brings the backlog back to the
// limit or below. So beyond the limit at most the message that crossed it
// (kWebsocketsMaxReceivedMessageLength) and the rest of the TLS record it
// ended in (16 KiB) are held, and the socket stays unread only while the
// receiver handles one message.
//
// Threading: every operation from any thread. The room callback runs on the
// releasing thread, outside the backlog's lock.
#ifndef SDK_ZUB_PTT_WEBSOCKETS_WEBSOCKETS_RECEIVE_BACKLOG_H_
#define SDK_ZUB_PTT_WEBSOCKETS_WEBSOCKETS_RECEIVE_BACKLOG_H_

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <mutex>

namespace nuvela {

class WebsocketsReceiveBacklog {
 public:
  // What a receiver counts per queued message beside its bytes: for a flood
  // of tiny messages the queued copy and its task cost more than the data.
  static constexpr size_t kMessageOverheadBytes = 256;

  // Bytes held by one queued message; gives them back when destroyed.
  class Charge {
   public:
    Charge() = default;
    // Charges |bytes| plus kMessageOverheadBytes; a null backlog charges
    // nothing.
    Charge(std::shared_ptr<WebsocketsReceiveBacklog> backlog, size_t bytes);
    Charge(Charge&& other) noexcept;
    Charge& operator=(Charge&& other) noexcept;
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;
    ~Charge();

   private:
    std::shared_ptr<WebsocketsReceiveBacklog> backlog_;
    size_t bytes_ = 0;
  };

  // |limit_bytes| above 0.
  explicit WebsocketsReceiveBacklog(size_t limit_bytes);
  WebsocketsReceiveBacklog(const WebsocketsReceiveBacklog&) = delete;
  WebsocketsReceiveBacklog& operator=(const WebsocketsReceiveBacklog&) = delete;

  void Add(size_t bytes);
  void Release(size_t bytes);

  // More than the limit is held: the reader waits.
  bool over_limit() const;
  size_t held() const;
  // The most ever held at once.
  size_t peak() const;
  size_t limit() const { return limit_; }
  // When a release last took the backlog from above the limit to the limit
  // or below (monotonic ms, base::TimeTicks), 0 if never: until then the
  // reader waited for the receiver, not for its peer.
  int64_t last_room_ms() const;

  // The reader stopped reading for the backlog, and reads again (or is gone).
  // Called in pairs by each reader.
  void ReaderStopped();
  void ReaderResumed();
  // The reader waits for the receiver: more than the limit is held, or a
  // reader that stopped for it has not read again yet (there may be room,
  // but waking the reader is part of the wait the receiver caused).
  bool reader_waits() const;
  // How long, in all, the reader has waited for the receiver (monotonic
  // ms, up to now): from each time more than the limit was held until the
  // reader read again, or until the backlog was back within the limit when
  // the reader had not stopped yet. The clock is read only when the wait
  // begins or ends, and here.
  int64_t reader_waited_ms() const;

  // |on_room| runs each time a release takes the backlog from above the
  // limit to the limit or below; empty removes it.
  void SetRoomCallback(std::function<void()> on_room);

 private:
  const size_t limit_;
  mutable std::mutex mutex_;
  size_t held_ = 0;
  size_t peak_ = 0;
  int64_t last_room_ms_ = 0;
  // Readers stopped for the backlog (more than one only while a closed
  // connection's reader has not ended yet).
  int stopped_readers_ = 0;
  // Under the lock: held_ > limit_ || stopped_readers_ > 0.
  bool WaitsLocked() const;
  // Called under the lock after held_ or stopped_readers_ changed, with
  // whether the reader waited before.
  void WaitChangedLocked(bool waited);
  // When the current wait began, and the time waited before it.
  int64_t wait_since_ms_ = 0;
  int64_t waited_total_ms_ = 0;
  std::function<void()> on_room_;
};

}  // namespace nuvela

#endif  // SDK_ZUB_PTT_WEBSOCKETS_WEBSOCKETS_RECEIVE_BACKLOG_H_
