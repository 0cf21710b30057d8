// ReliableReportChannelHttps: delivers opaque report packets to one HTTPS
// endpoint, one POST per packet, until each is accepted or has used up its
// sends, keeping undelivered packets in a cache file across restarts.
//
//   auto channel = std::make_shared<ReliableReportChannelHttps>(
//       "completion_report", url, 443, /*keep_alive=*/false,
//       /*compress=*/false);
//   channel->Start();                  // thread "completion_report" (709)
//   channel->SendPacket(bytes, size, true, false);
//   ...
//   channel->Stop();
//
// Pacing: the resend timer sends the front packet each tick: every 100 ms
// while packets succeed, kBackoffMs after consecutive failures, or the
// server's "uint32_send_interval". A packet failing max_resend_count sends
// (5) is dropped; 200 pending packets are trimmed to the newest 150. The
// reply is a JSON verdict whose "bytes_errinfo" must be "success"; its
// positive "uint32_send_interval" (ms), "uint32_max_resend_count" and
// "uint32_report_duration" (s) retune the channel.
//
// Cache: by the process-wide option key (0 none, 1 "<name>.cache", 2
// "<name>.mmap", default 2) in "nuvela_report" under the reliable-report
// cache directory; rewritten after every queued packet and every reply,
// reloaded by the next Start.
//
// Threading: the public operations may be called from any thread; all work
// runs on the channel's own dispatch queue. The channel must be owned by a
// shared pointer (its tasks hold strong references to it).
#ifndef NUVELA_BASE_DATA_REPORT_HTTPS_RELIABLE_REPORT_CHANNEL_HTTPS_H_
#define NUVELA_BASE_DATA_REPORT_HTTPS_RELIABLE_REPORT_CHANNEL_HTTPS_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "nuvela_base/core/frequency_limiter.h"
#include "nuvela_base/core/shared_byte_buffer.h"
#include "nuvela_base/http/http_client.h"

typedef struct z_stream_s z_stream;

namespace nuvela {

class DispatchQueue;
class MultiProcessSafetyMmapFile;
class RepeatingTimer;
class ReportCacheFile;

// Resend periods after 1, 2, 3 and 4 or more consecutive failures.
constexpr uint32_t kBackoffMs[] = {1000, 2000, 4000, 8000};

struct ReportPacket {
  SharedByteBuffer data;
  int32_t attempts = 0;
  bool cache_on_disk = true;
};

// The cache option of this process: the key read once, then fixed.
int32_t ReportCacheOption();
// Forgets the option so that the next use reads the key again (tests).
void ResetReportCacheOptionForTesting();

// Raw deflate (level 9, window bits -15, memory level 9) of |length| bytes
// with |stream| (made by the caller with deflateInit2, reset here). Empty
// on failure or for empty input.
SharedByteBuffer RawDeflate(z_stream* stream, const uint8_t* data,
                            size_t length);

class ReliableReportChannelHttps
    : public std::enable_shared_from_this<ReliableReportChannelHttps> {
 public:
  // Makes the channel's queue on Start; tests give a queue of their own.
  using QueueFactory = std::function<std::shared_ptr<DispatchQueue>()>;

  // What the channel holds, read on its queue (tests and diagnostics).
  struct Snapshot {
    uint32_t needed = 0, actual = 0, successful = 0, failed = 0, dropped = 0;
    size_t pending = 0;
    size_t in_flight = 0;
    uint32_t resend_interval_ms = 0;
    // 0 while the resend timer is stopped.
    uint32_t timer_period_ms = 0;
    uint32_t max_resend_count = 0;
    bool has_http_client = false;
    bool cache_loaded = false;
  };

  // |port| is not used.
  ReliableReportChannelHttps(const std::string& name,
                             const std::string& url,
                             uint32_t port,
                             bool keep_alive,
                             bool compress);
  ReliableReportChannelHttps(const ReliableReportChannelHttps&) = delete;
  ReliableReportChannelHttps& operator=(const ReliableReportChannelHttps&) =
      delete;
  ~ReliableReportChannelHttps();

  void SetQueueFactoryForTesting(QueueFactory factory) {
    queue_factory_ = std::move(factory);
  }

  void Start();
  void Stop();
  // Copies |length| bytes and queues them (dropped with a warning unless
  // running).
  void SendPacket(const void* data,
                  size_t length,
                  bool cache_on_disk,
                  bool to_front);
  // Whether a cached packet of another cache file belongs to this channel.
  using CacheClaim = std::function<bool(const uint8_t* data, size_t length)>;
  // Moves into this channel the packets of the cache file |name| (this
  // process's store, in this channel's cache directory) that |claim|
  // accepts, after those already queued; the others stay in that file. For
  // files that an older naming left, whose packets tell by their content
  // where they belong. Nothing happens when the file is missing, held by a
  // live process or this channel keeps no cache.
  void AdoptCachedPackets(const std::string& name, CacheClaim claim);
  void SetResendInterval(uint32_t milliseconds);
  void SetMaxResendCount(uint32_t count);
  // 10000 until a verdict sets "uint32_report_duration".
  uint32_t GetReportDuration() const { return report_duration_ms_.load(); }
  // The HTTP client's completion; re-posted to the channel's queue.
  void OnResponse(HttpResultType result,
                  const HttpRequest* request,
                  std::unique_ptr<HttpResponse> response);

  // Waits at most |timeout| until every packet handed over so far has been
  // tried once and none is in flight; true when then nothing is left to
  // send (all delivered, or the channel sends nothing). For a process about
  // to exit; any thread but the channel's queue.
  bool WaitUntilTried(std::chrono::milliseconds timeout);

  // On the channel's queue only.
  Snapshot GetSnapshot() const;
  // The cache file in use, empty when none (on the channel's queue).
  base::FilePath CachePath() const;

  const std::string& name() const { return name_; }
  // Where packets go; empty: nowhere (they are dropped).
  const std::string& url() const { return url_; }

 private:
  std::shared_ptr<DispatchQueue> queue();
  bool PostToQueue(base::OnceClosure task);
  void Warn(const char* text);

  void DoStart();
  void DoStop();
  void UpdateCacheAndSend(SharedByteBuffer buffer,
                          bool cache_on_disk,
                          bool to_front);
  void DoSend();
  void DoOnResponse(HttpResultType result,
                    int64_t request_id,
                    std::unique_ptr<HttpResponse> response);
  void ParseResponse(const SharedByteBuffer& body);
  void ChangeInterval(uint32_t milliseconds);
  void RestartResendTimer(uint32_t milliseconds);
  void EnsureResendTimer();
  void StopResendTimer();
  void StartIdleTimer();
  void PrintStatistics();

  void DoAdoptCachedPackets(const std::string& name, const CacheClaim& claim);
  // Queues |packets| (adopted from another cache file) and caches them.
  void Take(std::vector<SharedByteBuffer>* packets);
  void LoadCache();
  void RewriteCache();
  void CloseCache();
  base::FilePath CacheDirectory();

  const std::string name_;
  const std::string url_;
  const bool keep_alive_;
  const bool compress_;
  QueueFactory queue_factory_;

  std::atomic<int32_t> state_{0};
  std::atomic<uint32_t> report_duration_ms_{10000};
  std::mutex queue_mutex_;
  std::shared_ptr<DispatchQueue> queue_;
  std::mutex warning_mutex_;
  FrequencyLimiter warning_limiter_{60000};

  // Everything below lives on the channel's queue.
  bool running_ = false;
  std::list<ReportPacket> pending_;
  std::map<int64_t, ReportPacket> in_flight_;
  std::unique_ptr<HttpClient> http_client_;
  std::shared_ptr<RepeatingTimer> resend_timer_;
  uint32_t timer_period_ms_ = 0;
  std::shared_ptr<RepeatingTimer> statistics_timer_;
  uint64_t idle_generation_ = 0;
  uint32_t server_send_interval_ = 0;
  uint32_t resend_interval_ = 0;
  uint32_t failure_count_ = 0;
  uint32_t max_resend_count_ = 5;
  uint32_t needed_ = 0, actual_ = 0, successful_ = 0, failed_ = 0,
           dropped_ = 0;
  bool cache_loaded_ = false;
  const std::string cache_directory_name_ = "nuvela_report";
  std::unique_ptr<MultiProcessSafetyMmapFile> mmap_cache_;
  std::unique_ptr<ReportCacheFile> plain_cache_;
  z_stream* deflate_ = nullptr;
};

}  // namespace nuvela

#endif  // NUVELA_BASE_DATA_REPORT_HTTPS_RELIABLE_REPORT_CHANNEL_HTTPS_H_
