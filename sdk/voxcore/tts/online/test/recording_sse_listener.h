// An ISseClientListener for tests that records every call in order, with
// the name of the thread it came on, and lets a test wait for the finish.
//
//   auto listener = std::make_shared<test::RecordingSseListener>();
//   client.SetListener(listener);
//   client.Start(request);
//   ASSERT_TRUE(listener->WaitForFinish());
//   listener->finish_code();   // the SseErrorCode
//
// Threading: calls may come on any thread; the accessors take the lock.
#ifndef SDK_VOXCORE_TTS_ONLINE_TEST_RECORDING_SSE_LISTENER_H_
#define SDK_VOXCORE_TTS_ONLINE_TEST_RECORDING_SSE_LISTENER_H_

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/voxcore/tts/online/online_tts_sse_client.h"

namespace nuvela {
namespace test {

class RecordingSseListener : public voxcore::tts::ISseClientListener {
 public:
  struct Call {
    // "data", "event" or "finish".
    std::string kind;
    std::string thread;
    // "data": the bytes; "event": the event's name.
    std::string text;
    // "event": its data.
    std::string data;
    // "data": every byte received up to and including this block.
    std::string data_so_far;
  };

  void OnSseEvent(const voxcore::tts::SseEvent& event) override {
    std::lock_guard<std::mutex> hold(mutex_);
    calls_.push_back({"event", ThreadName(), event.event, event.data, ""});
    events_.push_back(event);
  }
  void OnSseData(const char* data, size_t size) override {
    std::lock_guard<std::mutex> hold(mutex_);
    received_.append(data, size);
    calls_.push_back(
        {"data", ThreadName(), std::string(data, size), "", received_});
  }
  void OnSseFinish(int error_code,
                   const voxcore::tts::SseResult& result) override {
    std::lock_guard<std::mutex> hold(mutex_);
    calls_.push_back({"finish", ThreadName(), "", "", ""});
    ++finishes_;
    finish_code_ = error_code;
    result_ = result;
    cv_.notify_all();
  }

  // True once OnSseFinish came (within a bound that only a hang reaches).
  bool WaitForFinish() {
    std::unique_lock<std::mutex> hold(mutex_);
    return cv_.wait_for(hold, std::chrono::seconds(60),
                        [this] { return finishes_ > 0; });
  }

  std::vector<Call> calls() {
    std::lock_guard<std::mutex> hold(mutex_);
    return calls_;
  }
  std::vector<voxcore::tts::SseEvent> events() {
    std::lock_guard<std::mutex> hold(mutex_);
    return events_;
  }
  std::string received() {
    std::lock_guard<std::mutex> hold(mutex_);
    return received_;
  }
  int finishes() {
    std::lock_guard<std::mutex> hold(mutex_);
    return finishes_;
  }
  int finish_code() {
    std::lock_guard<std::mutex> hold(mutex_);
    return finish_code_;
  }
  voxcore::tts::SseResult result() {
    std::lock_guard<std::mutex> hold(mutex_);
    return result_;
  }

 private:
  static std::string ThreadName() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  std::vector<voxcore::tts::SseEvent> events_;
  std::string received_;
  int finishes_ = 0;
  int finish_code_ = -1;
  voxcore::tts::SseResult result_;
};

}  // namespace test
}  // namespace nuvela

#endif  // SDK_VOXCORE_TTS_ONLINE_TEST_RECORDING_SSE_LISTENER_H_
