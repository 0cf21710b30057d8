#include "sdk/voxcore/asr/asr_connection.h"

#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "nuvela_base/core/dispatch_queue.h"

namespace nuvela {
namespace voxcore {

// Posts the client's events to "nuvela_main", where those of a connection
// that is no longer the current one are dropped.
class AsrConnection::Observer : public WebsocketsClientObserver {
 public:
  Observer(EventCallback on_event,
           std::shared_ptr<std::atomic<uint64_t>> current,
           uint64_t generation)
      : on_event_(std::move(on_event)),
        current_(std::move(current)),
        generation_(generation) {}

  void OnWebSocketEvent(int32_t code, std::string message) override {
    PostToMain(FROM_HERE,
               base::BindOnce(
                   [](EventCallback on_event,
                      std::shared_ptr<std::atomic<uint64_t>> current,
                      uint64_t generation, int32_t code, std::string message) {
                     if (current->load() == generation)
                       on_event.Run(code, std::move(message));
                   },
                   on_event_, current_, generation_, code, std::move(message)));
  }

 private:
  const EventCallback on_event_;
  const std::shared_ptr<std::atomic<uint64_t>> current_;
  const uint64_t generation_;
};

AsrConnection::AsrConnection(EventCallback on_event)
    : on_event_(std::move(on_event)) {}

AsrConnection::~AsrConnection() {
  Close();
}

void AsrConnection::Open(const WebsocketsUrl& url,
                         const WebsocketsOptions& options) {
  Close();
  client_ = CreateWebsocketsClient();
  client_->Init();
  current_->store(++generation_);
  observer_ = std::make_shared<Observer>(on_event_, current_, generation_);
  client_->SetObserver(observer_);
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

size_t AsrConnection::Close() {
  if (!client_)
    return 0;
  // Later events of this connection, already posted or not, are dropped.
  current_->store(0);
  client_->SetObserver(std::weak_ptr<WebsocketsClientObserver>());
  client_->Close();
  // Joins the client's thread: the count is final afterwards.
  client_->Uninit();
  size_t written = TakeWrittenSamples();
  client_.reset();
  observer_.reset();
  in_flight_.clear();
  in_flight_samples_ = 0;
  return written;
}

}  // namespace voxcore
}  // namespace nuvela
