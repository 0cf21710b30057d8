#include "platform/av_foundation/internal/byte_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/bind.h"
#include "nuvela_base/http/http_client.h"

namespace nuvela {
namespace av_standin {
namespace {

// The resource is cached in blocks of this size.
constexpr int64_t kBlockBytes = 65536;
// The most blocks a resource keeps cached (least recently read go first):
// the probe's head and the reader's window, never the whole of a long file.
constexpr size_t kCacheBlocks = 64;
// The transfer pauses once it is this far ahead of the furthest read.
constexpr int64_t kReadAheadBytes = 1 << 20;
// A read ahead of the transfer waits for it when the bytes between take
// less time than another request's answer (twice the last one's, at the
// transfer's rate), at least this far and at most that far (and that far
// while the rate is not known yet).
constexpr int64_t kMinSkipAheadBytes = 16 << 10;
constexpr int64_t kMaxSkipAheadBytes = 512 << 10;
// A transfer's rate is known once it has run this long.
constexpr int64_t kRateAfterMs = 100;
// A transfer that ends early is resumed from its first missing byte when
// the server honours ranges, up to this many times since one brought at
// least kResumedProgressBytes (a server that breaks off after a few bytes
// each time is not asked a thousand times).
constexpr int kMaxResumes = 3;
constexpr int64_t kResumedProgressBytes = 16 << 10;
// A reply of FetchRange is held in memory whole: one over this is refused
// unless the caller passes its own limit.
constexpr int64_t kMaxWholeBody = 16 << 20;

class FileSource : public ByteSource {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  ~FileSource() override { close(fd_); }

  int64_t Read(int64_t offset, uint8_t* destination, int64_t length) override {
    if (offset < 0 || length < 0)
      return -1;
    ssize_t n = pread(fd_, destination, static_cast<size_t>(length), offset);
    return n < 0 ? -1 : n;
  }
  int64_t Size() override {
    struct stat st;
    return fstat(fd_, &st) == 0 ? st.st_size : -1;
  }

 private:
  const int fd_;
};

class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  int64_t Read(int64_t offset, uint8_t* destination, int64_t length) override {
    const int64_t size = static_cast<int64_t>(bytes_.size());
    if (offset < 0 || length < 0)
      return -1;
    if (offset >= size)
      return 0;
    const int64_t n = std::min(length, size - offset);
    memcpy(destination, bytes_.data() + offset, static_cast<size_t>(n));
    return n;
  }
  int64_t Size() override { return static_cast<int64_t>(bytes_.size()); }

 private:
  const std::vector<uint8_t> bytes_;
};

std::string Lower(std::string text) {
  for (char& c : text)
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// The bytes of one URL: cached blocks, and at most one transfer (a
// streamed GET from a block's start to the end) that fills them ahead of
// the reads. Reads wait for the transfer; the transfer's callbacks run on
// the HTTP client's thread and only record what arrived, since they may not
// call the client: every request, resumption and cancellation is made by a
// reading thread with |mutex_| released.
class HttpResource {
 public:
  explicit HttpResource(std::string url)
      : url_(std::move(url)), client_(CreateHttpClient(HttpClientConfig())) {}
  HttpResource(const HttpResource&) = delete;
  HttpResource& operator=(const HttpResource&) = delete;
  ~HttpResource() {
    // No callback runs once the client is gone; the state it uses goes
    // after it.
    client_.reset();
  }

  int64_t Read(int64_t offset, uint8_t* destination, int64_t length) {
    if (offset < 0 || length < 0)
      return -1;
    if (length == 0)
      return 0;
    std::unique_lock<std::mutex> hold(state_->mutex);
    for (;;) {
      CallClient(&hold);
      State& s = *state_;
      if (s.size >= 0 && offset >= s.size)
        return 0;
      const int64_t n = CopyCached(offset, destination, length);
      if (n > 0) {
        s.furthest_read = std::max(s.furthest_read, offset + n);
        if (s.paused && s.position < s.furthest_read + kReadAheadBytes / 2)
          s.to_resume = true;
        CallClient(&hold);
        return n;
      }
      if (s.failed)
        return -1;
      if (!StreamWillReach(offset)) {
        StartStream(offset);
        continue;
      }
      s.furthest_read = std::max(s.furthest_read, offset + 1);
      if (s.paused && s.stream_id) {
        s.to_resume = true;
        continue;
      }
      s.changed.wait(hold);
    }
  }

  int64_t Size() {
    std::unique_lock<std::mutex> hold(state_->mutex);
    State& s = *state_;
    if (s.size < 0 && !s.failed && !s.answered) {
      if (!s.streaming)
        StartStream(0);
      CallClient(&hold);
      s.changed.wait(hold, [&] { return s.answered || s.failed; });
    }
    return s.failed && s.size < 0 ? -1 : s.size;
  }

  bool Seekable() {
    Size();
    std::lock_guard<std::mutex> hold(state_->mutex);
    return state_->ranges || state_->size >= 0;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    // The resource's length once a reply or the end of a transfer told it.
    int64_t size = -1;
    bool failed = false;
    // A reply (of any status) has arrived.
    bool answered = false;
    // False once the server answered a range with the whole resource.
    bool ranges = true;
    // A range was answered with 206: a cut transfer can be resumed.
    bool ranged = false;
    // Where the latest transfer started, and how many resumptions were
    // made since one brought kResumedProgressBytes.
    int64_t resumed_position = 0;
    int resumes = 0;
    // Cached blocks by index, each with the tick of its last use.
    std::map<int64_t, std::pair<std::vector<uint8_t>, uint64_t>> blocks;
    uint64_t tick = 0;
    // The transfer: whether one runs, its generation (each new one counts
    // on; its callback carries it), the client's id for it (0 until
    // known), the offset of its next byte, the bytes of the block it is
    // filling (from the block's start), and whether its callback paused it.
    bool streaming = false;
    uint64_t generation = 0;
    int64_t stream_id = 0;
    int64_t position = 0;
    std::vector<uint8_t> filling;
    bool paused = false;
    // The end of the range the reply announced (-1 none).
    int64_t stream_end = -1;
    // When the transfer was asked for and answered (0 not yet), where it
    // stood then, and how long the last answer took.
    int64_t sent_ms = 0;
    int64_t answered_ms = 0;
    int64_t answered_position = 0;
    int64_t latency_ms = 0;
    // The end of the furthest read; the transfer pauses kReadAheadBytes
    // beyond it.
    int64_t furthest_read = 0;
    // Client calls for a reading thread to make, with |mutex| released.
    bool to_resume = false;
    std::vector<int64_t> to_cancel;
    HttpRequest to_send;
  };

  // Copies what the cache or the block being filled holds at |offset|.
  int64_t CopyCached(int64_t offset, uint8_t* destination, int64_t length) {
    State& s = *state_;
    const int64_t index = offset / kBlockBytes;
    const int64_t within = offset - index * kBlockBytes;
    const std::vector<uint8_t>* bytes = nullptr;
    auto cached = s.blocks.find(index);
    if (cached != s.blocks.end()) {
      cached->second.second = ++s.tick;
      bytes = &cached->second.first;
    } else if (s.streaming && s.position / kBlockBytes == index) {
      bytes = &s.filling;
    }
    if (!bytes || within >= static_cast<int64_t>(bytes->size()))
      return 0;
    const int64_t n =
        std::min(length, static_cast<int64_t>(bytes->size()) - within);
    memcpy(destination, bytes->data() + within, static_cast<size_t>(n));
    return n;
  }

  // Whether the running transfer will deliver |offset| soon enough.
  bool StreamWillReach(int64_t offset) const {
    const State& s = *state_;
    if (!s.streaming)
      return false;
    const int64_t filling_start =
        s.position - static_cast<int64_t>(s.filling.size());
    if (offset < filling_start)
      return false;
    // A server that ignores ranges can only be read on to the offset.
    if (!s.ranges || offset <= s.position)
      return true;
    if (s.stream_end >= 0 && offset >= s.stream_end)
      return false;
    // Until the rate is known the transfer is waited for: bytes already
    // under way would be sent again.
    int64_t limit = kMaxSkipAheadBytes;
    const int64_t elapsed = NowMs() - s.answered_ms;
    if (s.answered_ms && elapsed >= kRateAfterMs) {
      const int64_t rate = (s.position - s.answered_position) * 1000 / elapsed;
      limit = std::min(kMaxSkipAheadBytes,
                       std::max(kMinSkipAheadBytes,
                                rate * 2 * s.latency_ms / 1000));
    }
    // A new transfer starts at a block's start (or where its cached start
    // ends): what it saves is the bytes before that.
    return StartFor(offset) - s.position <= limit;
  }

  // Where a transfer for a read at |offset| starts: at its block's start,
  // or where the block's cached start ends when the read lies beyond it.
  int64_t StartFor(int64_t offset) const {
    const State& s = *state_;
    if (!s.ranges)
      return 0;
    const int64_t index = offset / kBlockBytes;
    int64_t start = index * kBlockBytes;
    auto partial = s.blocks.find(index);
    if (partial != s.blocks.end() &&
        start + static_cast<int64_t>(partial->second.first.size()) <= offset)
      start += static_cast<int64_t>(partial->second.first.size());
    return start;
  }

  // Replaces the transfer by one from the first byte |offset|'s block
  // lacks (from the start when the server ignores ranges) up to the next
  // cached block, or to the end; sent by CallClient.
  void StartStream(int64_t offset) {
    State& s = *state_;
    if (s.streaming && s.stream_id)
      s.to_cancel.push_back(s.stream_id);
    // What the old transfer has of its block is kept: a read there needs
    // no request while it stays cached.
    Store(&s);
    const int64_t index = offset / kBlockBytes;
    const int64_t start = StartFor(offset);
    s.filling.clear();
    if (s.ranges && start > index * kBlockBytes) {
      // The new transfer goes on from where the block's cached start ends.
      auto partial = s.blocks.find(index);
      s.filling = std::move(partial->second.first);
      s.blocks.erase(partial);
    }
    int64_t end = -1;  // the last byte asked for; -1 the resource's end
    if (s.ranges) {
      auto next = s.blocks.upper_bound(index);
      if (next != s.blocks.end())
        end = next->first * kBlockBytes - 1;
    }
    HttpRequest request;
    request.url = url_;
    request.method = "GET";
    if (s.ranges) {
      request.headers["Range"] = "bytes=" + std::to_string(start) + "-" +
                                 (end >= 0 ? std::to_string(end) : "");
    }
    // A body longer than asked for or announced is cut off. An open range
    // of a resource of unknown length has no such bound: the pauses bound
    // what is held, however long the resource.
    request.max_body_bytes = end >= 0      ? end + 1 - start
                             : s.size >= 0 ? s.size - start
                                           : 0;
    s.to_send = std::move(request);
    s.streaming = true;
    ++s.generation;
    s.stream_id = 0;
    s.sent_ms = NowMs();
    s.answered_ms = 0;
    s.position = start;
    s.resumed_position = start;
    s.paused = false;
    s.to_resume = false;
    s.stream_end = -1;
    s.furthest_read = std::max<int64_t>(offset, start);
  }

  static int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // Makes the client calls the state asks for, with the lock released.
  void CallClient(std::unique_lock<std::mutex>* hold) {
    State& s = *state_;
    while (!s.to_cancel.empty() || (s.to_resume && s.stream_id) ||
           !s.to_send.url.empty()) {
      std::vector<int64_t> cancel;
      cancel.swap(s.to_cancel);
      int64_t resume = 0;
      if (s.to_resume && s.stream_id) {
        resume = s.stream_id;
        s.to_resume = false;
        s.paused = false;
      }
      HttpRequest send = std::move(s.to_send);
      s.to_send = HttpRequest();
      const uint64_t generation = s.generation;
      hold->unlock();
      for (int64_t id : cancel)
        client_->CancelById(id);
      if (resume)
        client_->ResumeRepeatDownloading(resume);
      int64_t id = 0;
      if (!send.url.empty()) {
        id = client_->SendRepeat(
            send, base::BindRepeating(&HttpResource::OnEvent, state_, generation));
      }
      hold->lock();
      if (send.url.empty())
        continue;
      if (s.generation == generation && s.streaming) {
        s.stream_id = id;
        if (!id) {
          s.failed = true;
          s.streaming = false;
        }
      } else if (id) {
        // Replaced, or ended by its callback, while it was being sent (a
        // finished request is no longer known to the client).
        s.to_cancel.push_back(id);
      }
      s.changed.notify_all();
    }
  }

  // The transfer's events, on the client's thread.
  static void OnEvent(const std::shared_ptr<State>& state,
                      uint64_t generation,
                      HttpResultType result,
                      const HttpRequest* /*request*/,
                      std::unique_ptr<HttpResponse> response,
                      bool* pause) {
    State& s = *state;
    std::lock_guard<std::mutex> hold(s.mutex);
    if (generation != s.generation || !s.streaming)
      return;  // replaced
    s.changed.notify_all();
    if (result == kHttpResultError) {
      // Cut off mid-resource: the next read resumes from the first byte
      // missing, where the server has shown that it honours ranges; what
      // arrived is kept, so no byte is fetched or played twice.
      if (s.position - s.resumed_position >= kResumedProgressBytes)
        s.resumes = 0;
      Store(&s);
      s.streaming = false;
      if (!s.ranges || !s.ranged || s.resumes >= kMaxResumes)
        s.failed = true;
      else
        ++s.resumes;
      return;
    }
    if (result == kHttpResultComplete) {
      Store(&s);
      // A server may answer an open range with part of it: the next read
      // asks for the rest. Short of its range or of the announced length,
      // the resource ends where its bytes do.
      const bool range_done = s.stream_end >= 0 && s.position == s.stream_end;
      if (!range_done && (s.size < 0 || s.position < s.size))
        s.size = s.position;
      s.answered = true;
      s.streaming = false;
      return;
    }
    const SharedByteBuffer& body = response->body;
    if (body.IsEmpty()) {
      OnHeaders(&s, *response);
      if (!s.streaming)
        *pause = true;  // a reading thread cancels it
      return;
    }
    const uint8_t* data = body.Data();
    size_t left = body.Size();
    bool past_range = false;
    if (s.stream_end >= 0 &&
        s.position + static_cast<int64_t>(left) > s.stream_end) {
      left = static_cast<size_t>(std::max<int64_t>(0, s.stream_end - s.position));
      past_range = true;
    }
    while (left > 0) {
      const size_t room =
          static_cast<size_t>(kBlockBytes) - s.filling.size();
      const size_t n = std::min(left, room);
      s.filling.insert(s.filling.end(), data, data + n);
      s.position += static_cast<int64_t>(n);
      data += n;
      left -= n;
      if (s.filling.size() == static_cast<size_t>(kBlockBytes))
        Store(&s);
    }
    if (past_range) {
      // The range ends here: what follows is not read, and the next read
      // asks for a range of its own.
      Store(&s);
      EndStream(&s);
      *pause = true;
      return;
    }
    if (s.position >= s.furthest_read + kReadAheadBytes) {
      s.paused = true;
      *pause = true;
    }
  }

  static void OnHeaders(State* s, HttpResponse& response) {
    s->answered = true;
    s->answered_ms = NowMs();
    s->latency_ms = s->answered_ms - s->sent_ms;
    std::map<std::string, std::string> headers;
    for (const auto& header : response.headers)
      headers[Lower(header.first)] = header.second;
    if (response.status_code == 206) {
      const std::string& content_range = headers["content-range"];
      // Bytes from elsewhere than asked for would be decoded as if they
      // were the range: refuse them.
      if (content_range.rfind("bytes " + std::to_string(s->position) + "-", 0) !=
          0) {
        Fail(s);
        return;
      }
      s->answered_position = s->position;
      s->ranged = true;
      const int64_t total = ContentRangeTotal(content_range);
      if (total >= 0)
        s->size = total;
      // Bytes past the range's last are no part of it.
      const size_t dash = content_range.find('-');
      if (dash != std::string::npos) {
        const long long last = strtoll(content_range.c_str() + dash + 1, nullptr, 10);
        if (last >= s->position)
          s->stream_end = last + 1;
      }
      return;
    }
    if (response.status_code == 200) {
      // The whole resource, whatever was asked for.
      s->ranges = false;
      s->position = 0;
      s->filling.clear();
      s->answered_position = 0;
      auto length = headers.find("content-length");
      if (length != headers.end() && !length->second.empty())
        s->size = strtoll(length->second.c_str(), nullptr, 10);
      return;
    }
    if (response.message == "Range Not Satisfiable") {
      // Nothing at or after the transfer's start.
      if (s->size < 0 || s->size > s->position)
        s->size = s->position;
      EndStream(s);
      return;
    }
    Fail(s);
  }

  static void Fail(State* s) {
    s->failed = true;
    EndStream(s);
  }

  // Stops the transfer before its end; a reading thread cancels it (or,
  // when its id is not known yet, the thread sending it does).
  static void EndStream(State* s) {
    if (s->stream_id)
      s->to_cancel.push_back(s->stream_id);
    s->streaming = false;
  }

  // Moves the block being filled (whole, or the start of it) into the
  // cache, dropping the least recently used one when it is full.
  static void Store(State* s) {
    if (s->filling.empty())
      return;
    const int64_t index = (s->position - 1) / kBlockBytes;
    auto cached = s->blocks.find(index);
    if (cached != s->blocks.end() &&
        cached->second.first.size() > s->filling.size()) {
      // The start of a block never replaces the whole of it.
      s->filling.clear();
      return;
    }
    if (s->blocks.size() >= kCacheBlocks && cached == s->blocks.end()) {
      auto oldest = s->blocks.begin();
      for (auto it = s->blocks.begin(); it != s->blocks.end(); ++it) {
        if (it->second.second < oldest->second.second)
          oldest = it;
      }
      s->blocks.erase(oldest);
    }
    s->blocks[index] = {std::move(s->filling), ++s->tick};
    s->filling.clear();
  }

  const std::string url_;
  const std::shared_ptr<State> state_ = std::make_shared<State>();
  // One client for every transfer: its connection is reused.
  std::unique_ptr<HttpClient> client_;
};

namespace {

class HttpSource : public ByteSource {
 public:
  explicit HttpSource(std::shared_ptr<HttpResource> resource)
      : resource_(std::move(resource)) {}
  int64_t Read(int64_t offset, uint8_t* destination, int64_t length) override {
    return resource_->Read(offset, destination, length);
  }
  int64_t Size() override { return resource_->Size(); }
  bool Seekable() override { return resource_->Seekable(); }

 private:
  const std::shared_ptr<HttpResource> resource_;
};

}  // namespace

std::unique_ptr<ByteSource> OpenFileByteSource(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return nullptr;
  }
  return std::make_unique<FileSource>(fd);
}

std::unique_ptr<ByteSource> MemoryByteSource(std::vector<uint8_t> bytes) {
  return std::make_unique<MemorySource>(std::move(bytes));
}

RangeReply FetchRange(const std::string& url,
                      const std::string& range,
                      HttpClient* shared_client,
                      int64_t max_body_bytes) {
  struct Wait {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    RangeReply reply;
  };
  // Shared with the callback, which may still be unlocking when this call
  // has its reply and returns.
  auto wait = std::make_shared<Wait>();
  std::unique_ptr<HttpClient> own_client;
  HttpClient* client = shared_client;
  if (!client) {
    own_client = CreateHttpClient(HttpClientConfig());
    client = own_client.get();
  }
  HttpRequest request;
  request.url = url;
  request.method = "GET";
  if (!range.empty())
    request.headers["Range"] = range;
  request.max_body_bytes = max_body_bytes > 0 ? max_body_bytes : kMaxWholeBody;
  const int64_t id = client->SendOnce(
      request,
      base::BindOnce(
          [](const std::shared_ptr<Wait>& wait, HttpResultType result,
             const HttpRequest*,
             std::unique_ptr<HttpResponse> response) {
            std::lock_guard<std::mutex> hold(wait->mutex);
            if (response) {
              wait->reply.status = response->status_code;
              wait->reply.message = response->message;
              for (const auto& header : response->headers)
                wait->reply.headers[Lower(header.first)] = header.second;
              if (response->body.Data()) {
                wait->reply.body.assign(
                    reinterpret_cast<const char*>(response->body.Data()),
                    response->body.Size());
              }
            }
            wait->reply.transport_error = result == kHttpResultError;
            wait->done = true;
            wait->done_cv.notify_all();
          },
          wait));
  if (id == 0) {
    RangeReply refused;
    refused.transport_error = true;
    return refused;
  }
  std::unique_lock<std::mutex> hold(wait->mutex);
  wait->done_cv.wait(hold, [&] { return wait->done; });
  RangeReply reply = std::move(wait->reply);
  hold.unlock();
  // A client of its own goes here, after its callback has returned.
  own_client.reset();
  return reply;
}

int64_t ContentRangeTotal(const std::string& content_range) {
  const size_t slash = content_range.rfind('/');
  if (slash == std::string::npos || slash + 1 >= content_range.size())
    return -1;
  int64_t total = 0;
  for (size_t i = slash + 1; i < content_range.size(); ++i) {
    const char c = content_range[i];
    if (c < '0' || c > '9')
      return -1;
    if (total > (INT64_MAX - 9) / 10)
      return -1;
    total = total * 10 + (c - '0');
  }
  return total;
}

std::shared_ptr<HttpResource> NewHttpResource(const std::string& url) {
  return std::make_shared<HttpResource>(url);
}

std::unique_ptr<ByteSource> HttpByteSource(
    std::shared_ptr<HttpResource> resource) {
  return std::make_unique<HttpSource>(std::move(resource));
}

std::unique_ptr<ByteSource> HttpByteSource(const std::string& url) {
  return HttpByteSource(NewHttpResource(url));
}

}  // namespace av_standin
}  // namespace nuvela
