#include "platform/av_foundation/internal/byte_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/bind.h"
#include "nuvela_base/http/http_client.h"

namespace nuvela {
namespace av_standin {
namespace {

// One range request fetches this much ahead of what libavformat asked for.
constexpr int64_t kRangeBytes = 65536;
// A server that ignores "Range" sends the whole body; more is refused.
constexpr size_t kMaxWholeBody = 64u << 20;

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

class HttpSource : public ByteSource {
 public:
  explicit HttpSource(std::string url)
      : url_(std::move(url)), client_(CreateHttpClient(HttpClientConfig())) {}

  int64_t Read(int64_t offset, uint8_t* destination, int64_t length) override {
    if (offset < 0 || length < 0)
      return -1;
    if (size_ >= 0 && offset >= size_)
      return 0;
    if (offset < block_start_ ||
        offset >= block_start_ + static_cast<int64_t>(block_.size())) {
      if (!Fetch(offset))
        return failed_ ? -1 : 0;
    }
    const int64_t in_block = offset - block_start_;
    const int64_t n =
        std::min(length, static_cast<int64_t>(block_.size()) - in_block);
    if (n <= 0)
      return 0;
    memcpy(destination, block_.data() + in_block, static_cast<size_t>(n));
    return n;
  }

  int64_t Size() override {
    if (size_ < 0 && !failed_ && block_.empty())
      Fetch(0);
    return size_;
  }

 private:
  // False at the end (416) or on a failure (|failed_| set).
  bool Fetch(int64_t offset) {
    if (whole_body_) {
      // The whole resource is held: nothing lies beyond it.
      return false;
    }
    const std::string range = "bytes=" + std::to_string(offset) + "-" +
                              std::to_string(offset + kRangeBytes - 1);
    RangeReply reply = FetchRange(url_, range, client_.get());
    if (reply.status == 206) {
      const std::string& content_range = reply.headers["content-range"];
      // Bytes from elsewhere than asked for would be decoded as if they
      // were the range: refuse them.
      if (content_range.rfind("bytes " + std::to_string(offset) + "-", 0) != 0) {
        failed_ = true;
        return false;
      }
      const int64_t total = ContentRangeTotal(content_range);
      if (total >= 0)
        size_ = total;
      if (reply.body.empty())
        return false;
      // A short range ends the resource, whatever total was announced.
      if (static_cast<int64_t>(reply.body.size()) < kRangeBytes)
        size_ = offset + static_cast<int64_t>(reply.body.size());
      block_.assign(reply.body.begin(), reply.body.end());
      block_start_ = offset;
      return true;
    }
    if (reply.status == 200 && reply.body.size() <= kMaxWholeBody) {
      whole_body_ = true;
      block_.assign(reply.body.begin(), reply.body.end());
      block_start_ = 0;
      size_ = static_cast<int64_t>(block_.size());
      return offset < size_;
    }
    if (reply.status == 416)
      return false;
    failed_ = true;
    return false;
  }

  const std::string url_;
  // One client for every range: its connection is reused.
  std::unique_ptr<HttpClient> client_;
  std::vector<uint8_t> block_;
  int64_t block_start_ = 0;
  int64_t size_ = -1;
  bool whole_body_ = false;
  bool failed_ = false;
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
                      HttpClient* shared_client) {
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

std::unique_ptr<ByteSource> HttpByteSource(const std::string& url) {
  return std::make_unique<HttpSource>(url);
}

}  // namespace av_standin
}  // namespace nuvela
