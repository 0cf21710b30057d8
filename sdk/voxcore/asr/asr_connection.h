// AsrConnection: the recognition session's link to the service, one
// WebSocket connection at a time, and what happens to the frames handed to
// it. It opens a client per connection, passes that connection's events to
// the session on "nuvela_main" (events of a connection already closed are
// dropped), counts every frame until the socket has written it, and closes
// for good before returning.
//
// Replies not yet handed to the listener are bounded: each reply comes with
// its charge on the receive backlog, which the session keeps with what it
// makes of the reply until the listener has been called with it (or the
// call is dropped). The client stops reading while more than
// kReceiveBacklogBytes are charged (TCP then slows the service) and reads
// again as soon as the charges are back within it, so at most
// kReceiveBacklogBytes plus one reply (1 MiB) wait, here, in the typing
// emitter or on the application's queue. Events reach
// "nuvela_main" one task at a time, in order: a task the session posts
// there (a Stop, a time-out, a shutdown) waits for one event at most, not
// for every reply received before it.
//
//   AsrConnection connection(base::BindRepeating(&OnEvent, weak_session));
//   connection.Open(url, options);            // events 0, 2... follow
//   connection.SendAudio(samples, 640);       // true: queued, in flight
//   buffer.erase(0, connection.TakeWrittenSamples());  // written: done
//   size_t written = connection.Close();      // the thread is gone; the
//   buffer.erase(0, written);                 // rest is sent again later
//
// The session keeps every sample it hands over at the front of its send
// buffer until this class reports it written: a connection that ends drops
// its queue, and what it never wrote goes out again on the next one.
// Nothing is lost but what the buffer's own cap drops.
//
// Threading: "nuvela_main" only, like the session; the client's thread
// only posts events there. Close joins that thread, so once it returns no
// work of the connection (TLS teardown included) still runs; but a loop
// that makes no progress for kCloseWaitMs (stuck) is left to end on its
// own, and Close still returns with nothing more written.
#ifndef SDK_VOXCORE_ASR_ASR_CONNECTION_H_
#define SDK_VOXCORE_ASR_ASR_CONNECTION_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/callback.h"
#include "sdk/zub/ptt/websockets/websockets_client.h"
#include "sdk/zub/ptt/websockets/websockets_receive_backlog.h"

namespace nuvela {
namespace voxcore {

class AsrConnection {
 public:
  // Bytes of received replies that may wait for the session before the
  // client stops reading: two replies of the longest kind.
  static constexpr size_t kReceiveBacklogBytes = size_t{2} << 20;
  // How long Close waits for a client's loop that makes no progress
  // before it leaves the thread to end on its own.
  static constexpr int64_t kCloseWaitMs = 500;

  // A reply's claim on the receive bound: keep it until the reply has been
  // handed over; the last holder to let it go gives its bytes back.
  using Charge = std::shared_ptr<WebsocketsReceiveBacklog::Charge>;
  // (event code, message, charge): the client's events
  // (websockets_client.h) of the open connection, run on "nuvela_main"; the
  // charge is set for a reply (kWebsocketsEventData) only. Bind it weakly to
  // its owner: it may run after the connection is gone (and then does
  // nothing).
  using EventCallback =
      base::RepeatingCallback<void(int32_t, std::string, Charge)>;

  explicit AsrConnection(EventCallback on_event);
  AsrConnection(const AsrConnection&) = delete;
  AsrConnection& operator=(const AsrConnection&) = delete;
  // Closes; the samples still in flight are forgotten.
  ~AsrConnection();

  // Closes any open connection (its written samples must have been taken
  // by the caller through Close), then connects anew.
  void Open(const WebsocketsUrl& url, const WebsocketsOptions& options);
  bool is_open() const { return client_ != nullptr; }

  // Queues one binary frame of |count| 16 kHz samples; false when the
  // connection does not take it (not open, not connected yet, or ended).
  // A queued frame counts as in flight until written.
  bool SendAudio(const int16_t* samples, size_t count);
  // Queues a text frame; false when not taken.
  bool SendText(const char* text, size_t length);

  // Samples of in-flight frames written since the last call, in order:
  // the caller drops that many from the front of its buffer.
  size_t TakeWrittenSamples();
  size_t in_flight_samples() const { return in_flight_samples_; }

  // What the replies charge now and at most, over every connection (the
  // session's benchmarks and tests read it).
  const WebsocketsReceiveBacklog& receive_backlog() const { return *backlog_; }

  // More than the bound is charged, or the client that stopped for it has
  // not read again yet: the client reads nothing until the replies'
  // holders let go, so what the service sends meanwhile waits in the
  // socket.
  bool reading_waits() const { return backlog_->reader_waits(); }
  // The open connection's client has stopped reading for the bound (and
  // has not started again yet, though there may be room).
  bool reading_paused() const;
  // When the service was last heard on the open connection (monotonic ms,
  // base::TimeTicks; 0 if never): the last bytes of a reply arrived, or
  // reading started again after a pause for the bound (what the service
  // sent meanwhile waited in the socket: that was not silence).
  int64_t heard_at_ms() const;
  // When the charges last came back within the bound after being above it
  // (monotonic ms, 0 if never): reading may start again from then on.
  int64_t room_since_ms() const { return backlog_->last_room_ms(); }

  // Ends the connection and joins its thread. Returns the samples written
  // since the last TakeWrittenSamples; the rest of the frames in flight
  // were never written and are no longer in flight.
  size_t Close();
  // A reply the connection had received and not yet handed over as an
  // event when it was closed, with its charge.
  struct LateReply {
    std::string text;
    Charge charge;
  };
  // Close, but the replies still on their way go to |late|, in order, in
  // place of being dropped (the connection's other events are dropped): for
  // a connection given up whose results are results all the same.
  size_t Close(std::vector<LateReply>* late);
  // Replies with a result received and dropped unhandled by Close since
  // the last call.
  size_t TakeDroppedReplies();

 private:
  class Observer;
  class Inbox;

  const EventCallback on_event_;
  // The open connection's number; events carry theirs and are dropped on
  // arrival when it is no longer current. Shared with the inbox.
  const std::shared_ptr<std::atomic<uint64_t>> current_ =
      std::make_shared<std::atomic<uint64_t>>(0);
  const std::shared_ptr<WebsocketsReceiveBacklog> backlog_;
  const std::shared_ptr<Inbox> inbox_;
  std::shared_ptr<WebsocketsClient> client_;
  std::shared_ptr<Observer> observer_;
  uint64_t generation_ = 0;
  // Sample counts of the frames queued on the open connection and not yet
  // known to be written, in queue order (text frames count 0).
  std::deque<size_t> in_flight_;
  size_t in_flight_samples_ = 0;
  int64_t written_taken_ = 0;
  size_t dropped_replies_ = 0;
};

}  // namespace voxcore
}  // namespace nuvela

#endif  // SDK_VOXCORE_ASR_ASR_CONNECTION_H_
