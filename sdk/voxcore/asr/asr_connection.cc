#include "sdk/voxcore/asr/asr_connection.h"

#include <mutex>
#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/location.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "sdk/voxcore/asr/asr_protocol.h"

namespace nuvela {
namespace voxcore {

// The events on their way to "nuvela_main", in order, each reply with its
// charge on the receive backlog. One task at a time takes one event there.
class AsrConnection::Inbox : public std::enable_shared_from_this<Inbox> {
 public:
  struct Event {
    uint64_t generation = 0;
    int32_t code = 0;
    std::string message;
    Charge charge;
  };

  Inbox(EventCallback on_event, std::shared_ptr<std::atomic<uint64_t>> current)
      : on_event_(std::move(on_event)), current_(std::move(current)) {}

  // Any thread.
  void Push(Event event) {
    bool post;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      events_.push_back(std::move(event));
      post = !drain_posted_;
      drain_posted_ = true;
    }
    if (post)
      PostDrain();
  }

  // "nuvela_main": takes the replies of connection |generation| waiting,
  // in order, and drops every other event.
  std::vector<LateReply> TakeReplies(uint64_t generation) {
    std::deque<Event> taken;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      taken.swap(events_);
    }
    std::vector<LateReply> replies;
    for (Event& event : taken) {
      if (event.generation == generation &&
          event.code == kWebsocketsEventData) {
        replies.push_back(
            LateReply{std::move(event.message), std::move(event.charge)});
      }
    }
    return replies;
  }

  // "nuvela_main": drops every event waiting; their charges go back.
  // Returns how many of them were replies of connection |generation| that
  // carried a result: a greeting or another reply without one would have
  // told the listener nothing.
  size_t DropAll(uint64_t generation) {
    std::deque<Event> dropped;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      dropped.swap(events_);
    }
    size_t replies = 0;
    for (const Event& event : dropped) {
      if (event.generation != generation ||
          event.code != kWebsocketsEventData) {
        continue;
      }
      const AsrReply reply = ParseAsrReply(event.message);
      replies += reply.kind == AsrReply::Kind::kOk && reply.result;
    }
    return replies;
  }

 private:
  void PostDrain() {
    // Always posted, even from "nuvela_main": what was posted meanwhile
    // runs before the next event.
    PostTaskToMain(FROM_HERE, base::BindOnce(
                                  [](std::weak_ptr<Inbox> weak) {
                                    if (auto self = weak.lock())
                                      self->DrainOne();
                                  },
                                  weak_from_this()));
  }

  void DrainOne() {
    Event event;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (events_.empty()) {
        drain_posted_ = false;
        return;
      }
      event = std::move(events_.front());
      events_.pop_front();
    }
    // Events of a connection already given up are dropped. The charge goes
    // with the reply: unless the session keeps it, the client may read
    // again before the next event runs.
    if (current_->load() == event.generation) {
      on_event_.Run(event.code, std::move(event.message),
                    std::move(event.charge));
    }
    event.charge.reset();
    bool more;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      more = !events_.empty();
      drain_posted_ = more;
    }
    if (more)
      PostDrain();
  }

  const EventCallback on_event_;
  const std::shared_ptr<std::atomic<uint64_t>> current_;
  std::mutex mutex_;
  std::deque<Event> events_;
  bool drain_posted_ = false;
};

// Queues the client's events for "nuvela_main", charging each reply to the
// receive backlog as the client hands it over.
class AsrConnection::Observer : public WebsocketsClientObserver {
 public:
  Observer(std::shared_ptr<Inbox> inbox,
           std::shared_ptr<WebsocketsReceiveBacklog> backlog,
           uint64_t generation)
      : inbox_(std::move(inbox)),
        backlog_(std::move(backlog)),
        generation_(generation) {}

  void OnWebSocketEvent(int32_t code, std::string message) override {
    Inbox::Event event;
    event.generation = generation_;
    event.code = code;
    if (code == kWebsocketsEventData)
      event.charge = std::make_shared<WebsocketsReceiveBacklog::Charge>(
          backlog_, message.size());
    event.message = std::move(message);
    inbox_->Push(std::move(event));
  }

 private:
  const std::shared_ptr<Inbox> inbox_;
  const std::shared_ptr<WebsocketsReceiveBacklog> backlog_;
  const uint64_t generation_;
};

constexpr size_t AsrConnection::kReceiveBacklogBytes;
constexpr int64_t AsrConnection::kCloseWaitMs;

AsrConnection::AsrConnection(EventCallback on_event)
    : on_event_(std::move(on_event)),
      backlog_(std::make_shared<WebsocketsReceiveBacklog>(kReceiveBacklogBytes)),
      inbox_(std::make_shared<Inbox>(on_event_, current_)) {}

AsrConnection::~AsrConnection() {
  Close();
}

void AsrConnection::Open(const WebsocketsUrl& url,
                         const WebsocketsOptions& options) {
  Close();
  client_ = CreateWebsocketsClient();
  client_->Init();
  current_->store(++generation_);
  observer_ = std::make_shared<Observer>(inbox_, backlog_, generation_);
  client_->SetObserver(observer_);
  client_->SetReceiveBacklog(backlog_);
  written_taken_ = 0;
  client_->Connect(url, options);
}

bool AsrConnection::SendAudio(const int16_t* samples, size_t count) {
  if (!client_ || !samples || count == 0)
    return false;
  if (client_->Send(samples, static_cast<int32_t>(count * sizeof(int16_t)),
                    kWebsocketsFrameBinary) != 0) {
    return false;
  }
  in_flight_.push_back(count);
  in_flight_samples_ += count;
  return true;
}

bool AsrConnection::SendText(const char* text, size_t length) {
  if (!client_ || client_->Send(text, static_cast<int32_t>(length),
                                kWebsocketsFrameText) != 0) {
    return false;
  }
  in_flight_.push_back(0);
  return true;
}

size_t AsrConnection::TakeWrittenSamples() {
  if (!client_)
    return 0;
  size_t samples = 0;
  const int64_t written = client_->messages_written();
  while (written_taken_ < written && !in_flight_.empty()) {
    samples += in_flight_.front();
    in_flight_samples_ -= in_flight_.front();
    in_flight_.pop_front();
    ++written_taken_;
  }
  return samples;
}

bool AsrConnection::reading_paused() const {
  return client_ && client_->reading_paused();
}

int64_t AsrConnection::heard_at_ms() const {
  return client_ ? client_->last_heard_ms() : 0;
}

size_t AsrConnection::TakeDroppedReplies() {
  return std::exchange(dropped_replies_, 0);
}

size_t AsrConnection::Close() {
  return Close(nullptr);
}

size_t AsrConnection::Close(std::vector<LateReply>* late) {
  if (!client_)
    return 0;
  // Later events of this connection, already posted or not, are dropped.
  current_->store(0);
  client_->Close();
  // The count is final and the observer silenced afterwards. The thread is
  // joined unless its loop is stuck: the session's ends must not wait for
  // it, nor for a lock an event or a write under way holds.
  client_->UninitWithin(kCloseWaitMs);
  size_t written = TakeWrittenSamples();
  client_.reset();
  observer_.reset();
  // What the closed connection still had on its way is dropped (or handed
  // over) now, not one task at a time.
  if (late)
    *late = inbox_->TakeReplies(generation_);
  else
    dropped_replies_ += inbox_->DropAll(generation_);
  in_flight_.clear();
  in_flight_samples_ = 0;
  return written;
}

}  // namespace voxcore
}  // namespace nuvela
