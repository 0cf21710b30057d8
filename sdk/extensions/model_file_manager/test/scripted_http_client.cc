/*
 * Stands in for the network: clients record each repeat request in a shared State, and the test
 * plays the answers by request id. A request is live from SendRepeat until it is cancelled or gets
 * its final event, and Deliver ignores ids that are not live. The mutex guards the State but is
 * released before the test's hook or a request's callback runs, so both may call back into these
 * classes.
 */
#include "sdk/extensions/model_file_manager/test/scripted_http_client.h"

#include <algorithm>
#include <utility>

#include "base/bind.h"

namespace nuvela {
namespace test {

// Shared by ScriptedHttp, its factories and their clients, so it lasts until the last of them is
// gone.
struct ScriptedHttp::State {
  struct Live {
    HttpRepeatCallback callback;
    HttpRequest request;
    // Only compared, to tell whose request this is; never dereferenced.
    const void* client = nullptr;
  };

  std::mutex mutex;
  int64_t next_id = 1;
  int clients_made = 0;
  std::vector<Sent> sent;
  std::map<int64_t, Live> live;
  std::function<void(const HttpRequest&)> on_send;

  // Under |mutex|.
  void MarkCancelled(int64_t id) {
    // Leaving |live| is what silences later events; the entry in |sent| stays as a record and is
    // only marked.
    live.erase(id);
    for (Sent& s : sent) {
      if (s.id == id)
        s.cancelled = true;
    }
  }
};

namespace {

class ScriptedClient : public HttpClient {
 public:
  explicit ScriptedClient(std::shared_ptr<ScriptedHttp::State> state)
      : state_(std::move(state)) {}

  ~ScriptedClient() override { CancelAll(); }

  int64_t SendOnce(const HttpRequest&, HttpOnceCallback) override {
    // Ids start at 1, so 0 cannot be a recorded request.
    return 0;
  }

  int64_t SendRepeat(const HttpRequest& request,
                     HttpRepeatCallback callback) override {
    // A refused request uses up no id and leaves no trace in |sent|.
    if (request.url.empty() || request.method.empty())
      return 0;
    std::function<void(const HttpRequest&)> on_send;
    int64_t id = 0;
    {
      std::lock_guard<std::mutex> hold(state_->mutex);
      id = state_->next_id++;
      ScriptedHttp::State::Live& live = state_->live[id];
      live.callback = std::move(callback);
      live.request = request;
      live.request.request_id = id;
      live.client = this;
      state_->sent.push_back({id, request.url, request.method, false});
      // Copied under the lock and run after it is released: the mutex is not recursive, and the
      // hook may well call last() or Serve(). By then the request is already live.
      on_send = state_->on_send;
    }
    if (on_send)
      on_send(request);
    return id;
  }

  int64_t Upload(const HttpRequest&,
                 HttpOnceCallback,
                 HttpProgressCallback) override {
    return 0;
  }

  void CancelById(int64_t request_id) override {
    std::lock_guard<std::mutex> hold(state_->mutex);
    auto it = state_->live.find(request_id);
    // A client can cancel only its own requests. One that already ended is no longer live and
    // keeps |cancelled| false.
    if (it != state_->live.end() && it->second.client == this)
      state_->MarkCancelled(request_id);
  }

  void CancelAll() override {
    std::lock_guard<std::mutex> hold(state_->mutex);
    // Ids are gathered first because MarkCancelled erases from |live|, which would invalidate the
    // iterator of this loop.
    std::vector<int64_t> mine;
    for (const auto& entry : state_->live) {
      if (entry.second.client == this)
        mine.push_back(entry.first);
    }
    for (int64_t id : mine)
      state_->MarkCancelled(id);
  }

  void UpdateConfig(const HttpClientConfig&) override {}
  void ResumeRepeatDownloading(int64_t) override {}

 private:
  const std::shared_ptr<ScriptedHttp::State> state_;
};

}  // namespace

ScriptedHttp::ScriptedHttp() : state_(std::make_shared<State>()) {}

ScriptedHttp::~ScriptedHttp() = default;

HttpClientFactory ScriptedHttp::Factory() {
  // Binds the shared state rather than |this|, so the factory still works after the ScriptedHttp
  // is gone.
  return base::BindRepeating(
      [](std::shared_ptr<State> state) -> std::unique_ptr<HttpClient> {
        {
          std::lock_guard<std::mutex> hold(state->mutex);
          ++state->clients_made;
        }
        return std::make_unique<ScriptedClient>(state);
      },
      state_);
}

void ScriptedHttp::set_on_send(
    std::function<void(const HttpRequest&)> on_send) {
  std::lock_guard<std::mutex> hold(state_->mutex);
  state_->on_send = std::move(on_send);
}

std::vector<ScriptedHttp::Sent> ScriptedHttp::sent() const {
  std::lock_guard<std::mutex> hold(state_->mutex);
  return state_->sent;
}

ScriptedHttp::Sent ScriptedHttp::last() const {
  std::lock_guard<std::mutex> hold(state_->mutex);
  return state_->sent.empty() ? Sent() : state_->sent.back();
}

int ScriptedHttp::clients_made() const {
  std::lock_guard<std::mutex> hold(state_->mutex);
  return state_->clients_made;
}

void ScriptedHttp::Head(int64_t id, int32_t status) {
  Deliver(id, kHttpResultPartial, status, std::string());
}

void ScriptedHttp::Chunk(int64_t id, const std::string& bytes) {
  Deliver(id, kHttpResultPartial, 200, bytes);
}

void ScriptedHttp::Complete(int64_t id) {
  Deliver(id, kHttpResultComplete, 200, std::string());
}

void ScriptedHttp::Fail(int64_t id, int32_t status) {
  Deliver(id, kHttpResultError, status, std::string());
}

void ScriptedHttp::Serve(int64_t id, const std::string& body, size_t chunk) {
  Head(id, 200);
  // |chunk| must be above zero, as it is the loop's step. A body of 40000 bytes at 16384 goes out
  // as 16384, 16384 and 7232; an empty body gives just the head and the end. If the callback
  // cancels midway, the remaining calls do nothing.
  for (size_t at = 0; at < body.size(); at += chunk)
    Chunk(id, body.substr(at, std::min(chunk, body.size() - at)));
  Complete(id);
}

void ScriptedHttp::Deliver(int64_t id,
                           HttpResultType event,
                           int32_t status,
                           const std::string& bytes) {
  HttpRepeatCallback callback;
  HttpRequest request;
  {
    std::lock_guard<std::mutex> hold(state_->mutex);
    auto it = state_->live.find(id);
    if (it == state_->live.end())
      return;
    // Copies are taken because the callback may cancel the request, which destroys the live entry
    // while it is still running.
    callback = it->second.callback;
    request = it->second.request;
    // Removed before the callback runs, so a request gets at most one final event: Fail after
    // Complete has no effect.
    if (event != kHttpResultPartial)
      state_->live.erase(it);
  }
  auto response = std::make_unique<HttpResponse>();
  response->status_code = status;
  if (event == kHttpResultComplete)
    response->message = "200 OK";
  // Heads and ends carry no bytes and leave the body unset.
  if (!bytes.empty())
    response->body = SharedByteBuffer::FromString(bytes);
  bool pause = false;
  callback.Run(event, &request, std::move(response), &pause);
}

}  // namespace test
}  // namespace nuvela
