/*
 * Delivers report packets by HTTP POST, retries failed ones and mirrors the undelivered ones
 * marked for disk in a cache file that the next start reads. Calls such as SendPacket check the
 * state and post a closure to the channel's queue, where the packet lists, timers, client and
 * cache are worked on. A packet is compressed if asked, waits in pending_, moves to in_flight_
 * under its request id, and after the reply is either finished or put back at the front. A
 * repeating timer sends one packet per tick, at a pace set by the server, the caller or a back-off
 * table. Start must come first: outside the running state these calls only warn.
 */
#include "nuvela_base/data_report/https/reliable_report_channel_https.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

#include "base/bind.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/json/json_reader.h"
#include "base/location.h"
#include "base/path_service.h"
#include "base/base_paths.h"
#include "base/values.h"
#include "nuvela_base/config_center/config_center.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/global_proxy_config.h"
#include "nuvela_base/core/repeating_timer.h"
#include "nuvela_base/core/thread_manager.h"
#include "nuvela_base/data_report/https/report_cache_file.h"
#include "nuvela_base/file/multi_process_mmap_file.h"
#include "nuvela_base/logger/logging.h"

namespace nuvela {

namespace {

constexpr int32_t kDedicatedThreadType = 709;
// When a new packet finds 200 waiting, the oldest are dropped until 150 are left. Trimming in a
// batch saves doing it again for each packet that follows.
constexpr size_t kMaxPending = 200;
constexpr size_t kTrimmedPending = 150;
// Floor for the resend period, so an interval of 0 means a tick every 100 ms and not a busy loop.
constexpr uint32_t kMinTimerMs = 100;
constexpr int64_t kIdleMs = 60000;
// Ten minutes in microseconds, the unit the repeating timers take.
constexpr int64_t kStatisticsUs = 600LL * 1000 * 1000;
constexpr int32_t kDefaultMaxResendCount = 5;

// Start moves 0, 1, 2 and Stop moves 2, 3, 0. Each claims its first step with a compare-exchange,
// so of several concurrent calls one does the work and the others return.
enum State : int32_t { kStopped = 0, kStarting = 1, kRunning = 2, kStopping = 3 };

// -1 means the option has not been read yet.
std::atomic<int32_t> g_cache_option{-1};

}  // namespace

// Gives 2 for the memory-mapped cache, 1 for the plain file and 0 for no cache; another configured
// value, say 7, counts as 0. The value is read once and then kept, because the file extension and
// the open cache object depend on it.
int32_t ReportCacheOption() {
  int32_t option = g_cache_option.load();
  if (option < 0) {
    option = GetConfigInt(
        BaseConfigKeys::GetInstance().reliable_report_cache_option, 2);
    if (option != 1 && option != 2)
      option = 0;
    int32_t expected = -1;
    // If another thread stored its value first, that one is taken, so all callers agree.
    if (!g_cache_option.compare_exchange_strong(expected, option))
      option = expected;
  }
  return option;
}

void ResetReportCacheOptionForTesting() {
  g_cache_option.store(-1);
}

// Compresses one packet into a raw deflate stream of its own, or returns an empty buffer for empty
// input or a failure. The length limit keeps the input size and the output bound within zlib's
// 32-bit counters.
SharedByteBuffer RawDeflate(z_stream* stream, const uint8_t* data,
                            size_t length) {
  if (!stream || !data || length == 0 || length > UINT32_MAX / 2)
    return SharedByteBuffer();
  // The reset keeps the compression settings but forgets earlier input, so each packet can be
  // unpacked without the ones before it.
  if (deflateReset(stream) != Z_OK)
    return SharedByteBuffer();
  // deflateBound leaves room for incompressible input, so a short packet
  // is delivered rather than lost.
  const uLong room = deflateBound(stream, static_cast<uLong>(length));
  SharedByteBuffer out = SharedByteBuffer::WithSize(room);
  stream->next_in = const_cast<Bytef*>(data);
  stream->avail_in = static_cast<uInt>(length);
  stream->next_out = out.MutableData();
  stream->avail_out = static_cast<uInt>(room);
  int result = Z_OK;
  while (stream->avail_in > 0 && result == Z_OK) {
    if (stream->avail_out == 0)
      return SharedByteBuffer();
    result = deflate(stream, Z_NO_FLUSH);
  }
  if (result != Z_OK)
    return SharedByteBuffer();
  // Z_OK here means more output is waiting. A full buffer ends the loop with an error code, and
  // the check below then rejects the result.
  do {
    result = deflate(stream, Z_FINISH);
  } while (result == Z_OK);
  if (result != Z_STREAM_END)
    return SharedByteBuffer();
  // What was offered minus what is left is the packet size: 100 bytes of room with 60 unused gives
  // 40.
  out.SetSize(room - stream->avail_out);
  return out;
}

ReliableReportChannelHttps::ReliableReportChannelHttps(const std::string& name,
                                                       const std::string& url,
                                                       uint32_t,
                                                       bool keep_alive,
                                                       bool compress)
    : name_(name), url_(url), keep_alive_(keep_alive), compress_(compress) {}

// The stream exists only if a packet was compressed; deflateEnd must free zlib's inner buffers
// before the struct itself goes.
ReliableReportChannelHttps::~ReliableReportChannelHttps() {
  if (deflate_) {
    deflateEnd(deflate_);
    delete deflate_;
  }
}

// Returns a reference of its own, so a caller can finish posting while Stop clears queue_.
std::shared_ptr<DispatchQueue> ReliableReportChannelHttps::queue() {
  std::lock_guard<std::mutex> hold(queue_mutex_);
  return queue_;
}

// False when there is no queue, before Start or after Stop; the task is then destroyed without
// running.
bool ReliableReportChannelHttps::PostToQueue(base::OnceClosure task) {
  std::shared_ptr<DispatchQueue> q = queue();
  if (!q)
    return false;
  q->PostTask(FROM_HERE, std::move(task));
  return true;
}

void ReliableReportChannelHttps::Warn(const char* text) {
  std::lock_guard<std::mutex> hold(warning_mutex_);
  if (warning_limiter_.Allow())
    LogPrint(1, __FILE__, __LINE__, "%s", text);
}

// The object must be owned by a shared_ptr, since the posted task holds a reference to it. The
// queue is stored before DoStart is posted because DoStart fetches it for its timers. The running
// state is set last, so packets accepted from then on are queued behind DoStart.
void ReliableReportChannelHttps::Start() {
  int32_t expected = kStopped;
  if (!state_.compare_exchange_strong(expected, kStarting))
    return;
  std::shared_ptr<DispatchQueue> q =
      queue_factory_ ? queue_factory_()
                     : ThreadManager::GetInstance()->CreateDedicatedQueue(
                           kDedicatedThreadType, name_, std::nullopt);
  {
    std::lock_guard<std::mutex> hold(queue_mutex_);
    queue_ = q;
  }
  if (q) {
    auto self = shared_from_this();
    q->PostTask(FROM_HERE, base::BindOnce(
                               [](std::shared_ptr<ReliableReportChannelHttps> c,
                                  int32_t max) {
                                 // Each start begins again with the default limit; values from a
                                 // caller or a reply last until the next start.
                                 c->max_resend_count_ =
                                     static_cast<uint32_t>(max);
                                 c->DoStart();
                               },
                               self, kDefaultMaxResendCount));
  }
  // Without a queue the state returns to stopped, so a later Start can try again.
  state_.store(q ? kRunning : kStopped);
}

// Does not wait for DoStop: the posted task keeps the channel alive until it has run. It must be
// posted before queue_ is cleared, or PostToQueue would have nowhere to put it.
void ReliableReportChannelHttps::Stop() {
  int32_t expected = kRunning;
  if (!state_.compare_exchange_strong(expected, kStopping))
    return;
  PostToQueue(base::BindOnce(
      [](std::shared_ptr<ReliableReportChannelHttps> c) { c->DoStop(); },
      shared_from_this()));
  {
    std::lock_guard<std::mutex> hold(queue_mutex_);
    queue_.reset();
  }
  state_.store(kStopped);
}

void ReliableReportChannelHttps::SendPacket(const void* data,
                                            size_t length,
                                            bool cache_on_disk,
                                            bool to_front) {
  if (state_.load() != kRunning) {
    Warn("SendPacket, channel is not initialized");
    return;
  }
  SharedByteBuffer buffer = SharedByteBuffer::FromBytes(data, length);
  PostToQueue(base::BindOnce(
      [](std::shared_ptr<ReliableReportChannelHttps> c, SharedByteBuffer b,
         bool cache, bool front) {
        c->UpdateCacheAndSend(std::move(b), cache, front);
      },
      shared_from_this(), std::move(buffer), cache_on_disk, to_front));
}

// The value takes the place of the server's interval. A non-zero one therefore also switches off
// the back-off and the immediate sending of front packets, until a reply sets another.
void ReliableReportChannelHttps::SetResendInterval(uint32_t milliseconds) {
  if (state_.load() != kRunning) {
    Warn("SetResendInterval, channel is not initialized");
    return;
  }
  PostToQueue(base::BindOnce(
      [](std::shared_ptr<ReliableReportChannelHttps> c, uint32_t v) {
        c->ChangeInterval(v);
      },
      shared_from_this(), milliseconds));
}

// The limit counts attempts, not repeats: with 1, a packet that fails its first attempt is
// dropped. A later reply may replace the value.
void ReliableReportChannelHttps::SetMaxResendCount(uint32_t count) {
  if (state_.load() != kRunning) {
    Warn("SetMaxResendCount, channel is not initialized");
    return;
  }
  PostToQueue(base::BindOnce(
      [](std::shared_ptr<ReliableReportChannelHttps> c, uint32_t v) {
        c->max_resend_count_ = v;
      },
      shared_from_this(), count));
}

// The claim callback runs on this channel's queue, not on the caller's thread.
void ReliableReportChannelHttps::AdoptCachedPackets(const std::string& name,
                                                    CacheClaim claim) {
  if (state_.load() != kRunning) {
    Warn("AdoptCachedPackets, channel is not initialized");
    return;
  }
  PostToQueue(base::BindOnce(
      [](std::shared_ptr<ReliableReportChannelHttps> c, const std::string& name,
         const CacheClaim& claim) { c->DoAdoptCachedPackets(name, claim); },
      shared_from_this(), name, std::move(claim)));
}

// Only the id is taken from the request, so the posted task does not depend on how long the
// request object lives.
void ReliableReportChannelHttps::OnResponse(
    HttpResultType result,
    const HttpRequest* request,
    std::unique_ptr<HttpResponse> response) {
  if (state_.load() != kRunning) {
    Warn("OnResponse, channel is not initialized");
    return;
  }
  PostToQueue(base::BindOnce(
      [](std::shared_ptr<ReliableReportChannelHttps> c, HttpResultType r,
         int64_t id, std::unique_ptr<HttpResponse> response) {
        c->DoOnResponse(r, id, std::move(response));
      },
      shared_from_this(), result, request->request_id, std::move(response)));
}

void ReliableReportChannelHttps::DoStart() {
  if (running_)
    return;
  if (!cache_loaded_)
    LoadCache();
  // Must be set before the timer is asked for, since the timer helpers do nothing while the
  // channel is not running.
  running_ = true;
  // Packets loaded from the cache go out without waiting for a new one.
  if (!pending_.empty())
    EnsureResendTimer();
  if (!statistics_timer_) {
    statistics_timer_ = MakeRepeatingTimer(queue());
    // The channel owns the timer, so a strong reference in its callback would form a cycle and
    // keep the channel alive.
    std::weak_ptr<ReliableReportChannelHttps> weak = weak_from_this();
    statistics_timer_->Start(
        FROM_HERE, kStatisticsUs,
        base::BindRepeating(
            [](std::weak_ptr<ReliableReportChannelHttps> weak) {
              if (auto c = weak.lock())
                c->PrintStatistics();
            },
            weak));
  }
}

// Clears the lists in memory without rewriting the cache, so the file keeps what the last rewrite
// put there. Resetting cache_loaded_ makes the next DoStart read it again. Raising the generation
// disarms an idle task that is still waiting.
void ReliableReportChannelHttps::DoStop() {
  running_ = false;
  StopResendTimer();
  resend_timer_.reset();
  if (statistics_timer_) {
    statistics_timer_->Stop();
    statistics_timer_.reset();
  }
  PrintStatistics();
  http_client_.reset();
  CloseCache();
  pending_.clear();
  in_flight_.clear();
  cache_loaded_ = false;
  ++idle_generation_;
}

// Queues one packet and brings cache and timer up to date. Each call with a URL counts as needed,
// including packets that are dropped on the way.
void ReliableReportChannelHttps::UpdateCacheAndSend(SharedByteBuffer buffer,
                                                    bool cache_on_disk,
                                                    bool to_front) {
  if (!running_) {
    Warn("UpdateCacheAndSend, channel is not running");
    return;
  }
  if (url_.empty())
    return;
  ++needed_;
  // With 200 waiting, 50 are removed from the front and the new packet makes 151.
  if (pending_.size() >= kMaxPending) {
    while (pending_.size() > kTrimmedPending) {
      pending_.pop_front();
      ++dropped_;
    }
  }
  ReportPacket packet;
  packet.cache_on_disk = cache_on_disk;
  if (compress_) {
    if (!deflate_) {
      deflate_ = new z_stream();
      // The negative window size selects raw deflate, without the zlib header and checksum, with a
      // 32 KB window. The stream is kept and reset for later packets.
      if (deflateInit2(deflate_, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) !=
          Z_OK) {
        delete deflate_;
        deflate_ = nullptr;
        ++dropped_;
        return;
      }
    }
    packet.data = RawDeflate(deflate_, buffer.Data(), buffer.Size());
    // An empty packet ends here too, because RawDeflate refuses zero length.
    if (packet.data.IsEmpty()) {
      ++dropped_;
      return;
    }
  } else {
    packet.data = std::move(buffer);
  }
  // Once an interval is set, a front request is ignored and the packet waits its turn at the back,
  // so the asked pace holds.
  if (!to_front || server_send_interval_ != 0) {
    pending_.push_back(std::move(packet));
  } else {
    pending_.push_front(std::move(packet));
    DoSend();
  }
  // Done after a possible DoSend: the packet may already be in flight, and the rewrite covers both
  // lists.
  RewriteCache();
  EnsureResendTimer();
}

// Sends at most the front packet. It works on a copy, so when no client can be made or the request
// is refused, the original stays in place with its old attempt count and a later tick tries it
// again.
void ReliableReportChannelHttps::DoSend() {
  if (!running_) {
    Warn("DoSend, channel is not running");
    return;
  }
  // With nothing to send the ticking stops; EnsureResendTimer starts it again for the next packet.
  if (pending_.empty()) {
    StopResendTimer();
    return;
  }
  if (url_.empty())
    return;
  // Makes a waiting idle task stale, so it does not close the client this request is about to use.
  ++idle_generation_;
  ReportPacket packet = pending_.front();
  ++packet.attempts;
  HttpRequest request;
  request.url = url_;
  request.method = "POST";
  request.body = packet.data;
  // The client is made when needed and reused. Proxy settings are read at this point, so a change
  // takes effect with the next client, after an idle close or a restart.
  if (!http_client_) {
    HttpClientConfig config;
    config.keep_alive = keep_alive_;
    const ProxyConfig proxy =
        GlobalProxyConfig::Get(GlobalProxyConfig::GetInstance());
    if (proxy.use_for_http)
      config.SetProxy(proxy.host, proxy.port, proxy.user_name, proxy.password);
    http_client_ = CreateHttpClient(config);
    if (!http_client_)
      return;
  }
  std::weak_ptr<ReliableReportChannelHttps> weak = weak_from_this();
  const int64_t id = http_client_->SendOnce(
      request,
      base::BindOnce(
          [](std::weak_ptr<ReliableReportChannelHttps> weak,
             HttpResultType result, const HttpRequest* request,
             std::unique_ptr<HttpResponse> response) {
            if (auto c = weak.lock())
              c->OnResponse(result, request, std::move(response));
          },
          weak));
  // The reply cannot overtake this bookkeeping: OnResponse only posts to the same queue, so
  // DoOnResponse runs after this task has ended.
  if (id > 0) {
    in_flight_[id] = std::move(packet);
    pending_.pop_front();
    ++actual_;
  }
}

void ReliableReportChannelHttps::DoOnResponse(
    HttpResultType result,
    int64_t request_id,
    std::unique_ptr<HttpResponse> response) {
  if (!running_) {
    Warn("DoOnResponse, channel is not running");
    return;
  }
  // If this packet fails and goes back into the list, the next DoSend outdates the idle task
  // again.
  if (pending_.empty())
    StartIdleTimer();
  // An id that is no longer listed, for example because a stop cleared the map, is ignored.
  auto it = in_flight_.find(request_id);
  if (it == in_flight_.end())
    return;
  ReportPacket packet = std::move(it->second);
  in_flight_.erase(it);
  if (result == kHttpResultComplete && response &&
      response->status_code == 200) {
    ParseResponse(response->body);
    // Ends a back-off by returning to the set interval. If the reply has just changed the
    // interval, both values already match.
    if (resend_interval_ != server_send_interval_) {
      resend_interval_ = server_send_interval_;
      RestartResendTimer(resend_interval_);
    }
    failure_count_ = 0;
    ++successful_;
    RewriteCache();
    return;
  }
  ++failed_;
  // With a limit of 5, a packet returns to the front after attempts 1 to 4 and is dropped after
  // the fifth. The front keeps it ahead of newer packets.
  if (static_cast<uint32_t>(packet.attempts) < max_resend_count_)
    pending_.push_front(std::move(packet));
  else
    ++dropped_;
  // A set interval overrides the back-off. Otherwise the first four failures in a row use table
  // entries 0 to 3, and further ones leave the period at the last entry.
  if (server_send_interval_ != 0 || failure_count_ > 3) {
    EnsureResendTimer();
  } else {
    resend_interval_ = kBackoffMs[std::min<uint32_t>(failure_count_, 3)];
    RestartResendTimer(resend_interval_);
  }
  ++failure_count_;
  RewriteCache();
}

// Applies the settings in a reply only when it reports success. The outcome does not affect
// delivery: DoOnResponse counts a 200 reply as delivered whatever the body says.
void ReliableReportChannelHttps::ParseResponse(const SharedByteBuffer& body) {
  if (body.IsEmpty()) {
    LogPrint(2, __FILE__, __LINE__, "body is empty");
    return;
  }
  const char* text = reinterpret_cast<const char*>(body.Data());
  std::optional<base::Value> verdict =
      base::ParseJson(text, body.Size(), 0, base::kJsonMaxDepth);
  if (!verdict || verdict->type() != base::Value::Type::DICTIONARY)
    return;
  const std::string* errinfo = verdict->FindStringKey("bytes_errinfo");
  if (!errinfo || *errinfo != "success") {
    const std::string whole(text, body.Size());
    LogPrint(2, __FILE__, __LINE__,
             "response_errinfo is not success, response_msg:%s",
             whole.c_str());
    return;
  }
  // Missing, zero or negative values leave the present setting alone; the same goes for the two
  // fields below.
  std::optional<int32_t> interval = verdict->FindIntKey("uint32_send_interval");
  if (interval && *interval > 0)
    ChangeInterval(static_cast<uint32_t>(*interval));
  std::optional<int32_t> resend = verdict->FindIntKey("uint32_max_resend_count");
  if (resend && *resend > 0)
    max_resend_count_ = static_cast<uint32_t>(*resend);
  std::optional<int32_t> duration =
      verdict->FindIntKey("uint32_report_duration");
  // Seconds become milliseconds, so 10 gives 10000. The upper bound, 2147483, keeps the product
  // within 32 bits.
  if (duration && *duration > 0 && *duration <= INT32_MAX / 1000)
    report_duration_ms_.store(static_cast<uint32_t>(*duration) * 1000);
}

// An unchanged value returns early even during a back-off; DoOnResponse then restores the period
// itself.
void ReliableReportChannelHttps::ChangeInterval(uint32_t milliseconds) {
  if (milliseconds == server_send_interval_)
    return;
  server_send_interval_ = milliseconds;
  resend_interval_ = milliseconds;
  RestartResendTimer(milliseconds);
}

// Sets the tick period, at least 100 ms. A timer already running at that period is left alone,
// because restarting it would put off the next tick each time.
void ReliableReportChannelHttps::RestartResendTimer(uint32_t milliseconds) {
  if (!running_)
    return;
  const uint32_t period = std::max(milliseconds, kMinTimerMs);
  if (resend_timer_ && resend_timer_->IsRunning() && timer_period_ms_ == period)
    return;
  StopResendTimer();
  if (!resend_timer_)
    resend_timer_ = MakeRepeatingTimer(queue());
  if (!resend_timer_)
    return;
  std::weak_ptr<ReliableReportChannelHttps> weak = weak_from_this();
  resend_timer_->Start(FROM_HERE, static_cast<int64_t>(period) * 1000,
                       base::BindRepeating(
                           [](std::weak_ptr<ReliableReportChannelHttps> weak) {
                             if (auto c = weak.lock())
                               c->DoSend();
                           },
                           weak));
  // Recorded after the start because StopResendTimer has set it to 0.
  timer_period_ms_ = period;
}

// Starts a stopped timer but does not touch a running one, even if its period differs from
// resend_interval_.
void ReliableReportChannelHttps::EnsureResendTimer() {
  if (!running_)
    return;
  if (resend_timer_ && resend_timer_->IsRunning())
    return;
  RestartResendTimer(resend_interval_);
}

void ReliableReportChannelHttps::StopResendTimer() {
  if (resend_timer_)
    resend_timer_->Stop();
  timer_period_ms_ = 0;
}

// A posted task is not cancelled but outdated. If it was posted with generation 7 and a send
// raises the counter to 8, it finds a mismatch and leaves the client open. Only an undisturbed
// minute closes it.
void ReliableReportChannelHttps::StartIdleTimer() {
  const uint64_t generation = ++idle_generation_;
  std::shared_ptr<DispatchQueue> q = queue();
  if (!q)
    return;
  std::weak_ptr<ReliableReportChannelHttps> weak = weak_from_this();
  q->PostDelayedTask(
      FROM_HERE,
      base::BindOnce(
          [](std::weak_ptr<ReliableReportChannelHttps> weak,
             uint64_t generation) {
            auto c = weak.lock();
            if (c && c->idle_generation_ == generation)
              c->http_client_.reset();
          },
          weak, generation),
      base::TimeDelta::FromMilliseconds(kIdleMs));
}

// The counts cover the time since the last printed line. When no packet was needed, nothing is
// printed or reset, so late successes and failures carry over to the next line.
void ReliableReportChannelHttps::PrintStatistics() {
  if (needed_ == 0)
    return;
  LogPrint(0, __FILE__, __LINE__,
           "report channel statistical results: channel_name is %s, url is "
           "%s, sending message needed count is %u, sending message actual "
           "count is %u, sending_message successful count is %u, sending "
           "message failed count is %u, dropping message count is %u",
           name_.c_str(), url_.c_str(), needed_, actual_, successful_,
           failed_, dropped_);
  needed_ = actual_ = successful_ = failed_ = dropped_ = 0;
}

// Asks the queue about every 10 ms until each packet has been tried and none is in flight. True
// means both lists are empty, which includes packets that were dropped; false means some are left
// after a try, or the time ran out. Calling it on the channel's own queue would block the task it
// waits for.
bool ReliableReportChannelHttps::WaitUntilTried(
    std::chrono::milliseconds timeout) {
  // The answer is written by the queue, possibly after this wait gave up.
  struct Answer {
    std::atomic<int> state{-1};  // -1 unknown, 0 not yet, 1 tried, 2 sent
  };
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Each round has its own shared answer, so a task that runs after the wait gave up still
    // writes to live memory.
    auto answer = std::make_shared<Answer>();
    const bool posted = PostToQueue(base::BindOnce(
        [](std::shared_ptr<ReliableReportChannelHttps> self,
           std::shared_ptr<Answer> answer) {
          // A packet in flight counts as untried, because its outcome is still open.
          bool untried = !self->in_flight_.empty();
          for (const ReportPacket& packet : self->pending_)
            untried = untried || packet.attempts == 0;
          answer->state = untried ? 0 : self->pending_.empty() ? 2 : 1;
        },
        shared_from_this(), answer));
    if (!posted)
      return url_.empty();
    while (answer->state.load() < 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (answer->state.load() > 0)
      return answer->state.load() == 2;
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

ReliableReportChannelHttps::Snapshot ReliableReportChannelHttps::GetSnapshot()
    const {
  Snapshot s;
  s.needed = needed_;
  s.actual = actual_;
  s.successful = successful_;
  s.failed = failed_;
  s.dropped = dropped_;
  s.pending = pending_.size();
  s.in_flight = in_flight_.size();
  s.resend_interval_ms = resend_interval_;
  // Zero stands for a timer that is not running.
  s.timer_period_ms =
      resend_timer_ && resend_timer_->IsRunning() ? timer_period_ms_ : 0;
  s.max_resend_count = max_resend_count_;
  s.has_http_client = http_client_ != nullptr;
  s.cache_loaded = cache_loaded_;
  return s;
}

// Asks the open cache for its path, because opening may have taken a numbered file instead of the
// plain name. Empty when no cache is open.
base::FilePath ReliableReportChannelHttps::CachePath() const {
  if (mmap_cache_ && mmap_cache_->IsValid())
    return mmap_cache_->path();
  if (plain_cache_ && plain_cache_->IsValid())
    return plain_cache_->path();
  return base::FilePath();
}

// Makes the directory when it is missing. An empty path means failure, and the callers then go
// without the cache.
base::FilePath ReliableReportChannelHttps::CacheDirectory() {
  base::FilePath root;
  if (!base::PathRegistry::Get(base::kReliableReportCacheDirectory, &root)) {
    LogPrint(2, __FILE__, __LINE__,
             "PathService::Get base::DIR_RELIABLE_REPORT failed!");
    return base::FilePath();
  }
  const base::FilePath dir = root.Append(cache_directory_name_);
  if (!base::DirectoryExists(dir) && !base::CreateDirectoryWithParents(dir)) {
    LogPrint(2, __FILE__, __LINE__, "CreateDirectory failed! path=%s",
             dir.value().c_str());
    return base::FilePath();
  }
  return dir;
}

// Puts the stored packets into pending_. Each early return leaves cache_loaded_ false; the channel
// then works from memory alone and RewriteCache skips the disk.
void ReliableReportChannelHttps::LoadCache() {
  if (cache_loaded_) {
    LogPrint(2, __FILE__, __LINE__, "mmap file has been loaded!");
    return;
  }
  const int32_t option = ReportCacheOption();
  if (option == 0)
    return;
  const base::FilePath dir = CacheDirectory();
  if (dir.empty())
    return;
  const char* extension = option == 2 ? ".mmap" : ".cache";
  const base::FilePath path = dir.Append(name_ + extension);
  uint64_t loaded = 0;
  if (option == 2) {
    mmap_cache_ = std::make_unique<MultiProcessSafetyMmapFile>();
    if (!mmap_cache_->Open(path, base::MemoryMappedFile::kReadWriteExtend,
                           0)) {
      LogPrint(2, __FILE__, __LINE__, "open mmap file failed!");
      mmap_cache_.reset();
      return;
    }
    for (auto record = mmap_cache_->ReadNext(); record.first;
         record = mmap_cache_->ReadNext()) {
      ReportPacket packet;
      // Records were stored after compression, so they enter the list as they are and must not be
      // compressed again.
      packet.data = SharedByteBuffer::FromBytes(record.first, record.second);
      pending_.push_back(std::move(packet));
      ++needed_;
      loaded += record.second;
    }
  } else {
    plain_cache_ = std::make_unique<ReportCacheFile>();
    if (!plain_cache_->Open(path)) {
      LogPrint(2, __FILE__, __LINE__, "open mmap file failed!");
      plain_cache_.reset();
      return;
    }
    std::string record;
    while (plain_cache_->ReadRecord(&record)) {
      ReportPacket packet;
      packet.data = SharedByteBuffer::FromString(record);
      pending_.push_back(std::move(packet));
      ++needed_;
      loaded += record.size();
    }
  }
  cache_loaded_ = true;
  LogPrint(0, __FILE__, __LINE__, "load %s%s successfully, data size is %u",
           name_.c_str(), extension, static_cast<uint32_t>(loaded));
}

// Moves the records that the claim accepts from another channel's cache into this one. The
// channel's own name is refused, and its cache must be loaded, since RewriteCache would otherwise
// not store the packets before they leave the other file.
void ReliableReportChannelHttps::DoAdoptCachedPackets(
    const std::string& name,
    const CacheClaim& claim) {
  if (!running_ || !cache_loaded_ || url_.empty() || name == name_)
    return;
  const int32_t option = ReportCacheOption();
  const base::FilePath dir = CacheDirectory();
  if (dir.empty())
    return;
  const base::FilePath path =
      dir.Append(name + (option == 2 ? ".mmap" : ".cache"));
  // Opening makes the file: look first, numbered leftovers of ended
  // processes included (opening the name adopts those).
  bool present = false;
  base::FileEnumerator files(
      dir, false, base::FileEnumerator::kFiles,
      path.BaseName().RemoveExtension().value() + "*" + path.Extension());
  for (base::FilePath found = files.Next(); !found.empty() && !present;
       found = files.Next()) {
    // The wildcard also matches longer names that merely begin the same way, so the name check
    // decides.
    present = IsCandidateName(path.BaseName(), found.BaseName());
  }
  if (!present)
    return;
  // Channels of one process adopt from the same file one at a time.
  static std::mutex* const adopting = new std::mutex;
  std::lock_guard<std::mutex> hold(*adopting);
  std::vector<SharedByteBuffer> kept;
  std::vector<SharedByteBuffer> claimed;
  // Both lists keep the order of the file.
  auto sort = [&](const uint8_t* data, size_t length) {
    SharedByteBuffer record = SharedByteBuffer::FromBytes(data, length);
    (claim(data, length) ? claimed : kept).push_back(std::move(record));
  };
  std::vector<std::pair<const void*, size_t>> rest;
  if (option == 2) {
    MultiProcessSafetyMmapFile file;
    if (!file.Open(path, base::MemoryMappedFile::kReadWriteExtend, 0))
      return;
    // A live process holds the name: what Open took instead is a numbered
    // file of the same name, which stays for a later adoption.
    if (file.path() != path) {
      file.Close();
      return;
    }
    for (auto record = file.ReadNext(); record.first; record = file.ReadNext())
      sort(record.first, record.second);
    // Nothing claimed means the file is closed without being rewritten.
    if (claimed.empty()) {
      file.Close();
      return;
    }
    Take(&claimed);
    // These entries point into the buffers of |kept|, which must stay unchanged until the file has
    // been rewritten.
    for (const SharedByteBuffer& record : kept)
      rest.emplace_back(record.Data(), record.Size());
    // Written after this channel's own cache holds the packets: a kill in
    // between sends a packet twice rather than never.
    if (rest.empty())
      file.DeleteFiles();
    else if (!file.ReplaceRecords(rest))
      LogPrint(2, __FILE__, __LINE__, "(%s)cache rewrite failed", name.c_str());
    file.Close();
  } else if (option == 1) {
    ReportCacheFile file;
    if (!file.Open(path))
      return;
    if (file.path() != path) {
      file.Close();
      return;
    }
    std::string record;
    while (file.ReadRecord(&record))
      sort(reinterpret_cast<const uint8_t*>(record.data()), record.size());
    if (claimed.empty()) {
      file.Close();
      return;
    }
    Take(&claimed);
    for (const SharedByteBuffer& record : kept)
      rest.emplace_back(record.Data(), record.Size());
    // Unlike the mapped case, an empty remainder is written as an empty set and the file is not
    // deleted.
    if (!file.ReplaceRecords(rest))
      LogPrint(2, __FILE__, __LINE__, "(%s)cache rewrite failed", name.c_str());
    file.Close();
  }
}

// Appends the packets behind those already waiting and stores them in this channel's cache before
// returning, which the caller relies on before it rewrites the source. No trimming happens here:
// 180 waiting plus 50 adopted makes 230, and the next new packet cuts that to 150.
void ReliableReportChannelHttps::Take(std::vector<SharedByteBuffer>* packets) {
  uint64_t bytes = 0;
  for (SharedByteBuffer& data : *packets) {
    bytes += data.Size();
    ReportPacket packet;
    packet.data = std::move(data);
    pending_.push_back(std::move(packet));
    ++needed_;
  }
  LogPrint(0, __FILE__, __LINE__,
           "(%s)adopted %u cached packets, data size is %u", name_.c_str(),
           static_cast<uint32_t>(packets->size()),
           static_cast<uint32_t>(bytes));
  RewriteCache();
  EnsureResendTimer();
}

// Writes the full set of undelivered packets marked for disk. A delivered or dropped packet leaves
// the file simply by no longer being in either list.
void ReliableReportChannelHttps::RewriteCache() {
  const int32_t option = ReportCacheOption();
  if (option == 0)
    return;
  if (!cache_loaded_) {
    LogPrint(2, __FILE__, __LINE__,
             "(%s)cache not loaded, rewrite skipped", name_.c_str());
    return;
  }
  // Packets in flight first: a restart sends them again before the rest.
  std::vector<std::pair<const void*, size_t>> records;
  // Only pointers are collected, so neither list may change before ReplaceRecords returns.
  auto add = [&records](const ReportPacket& p) {
    if (p.cache_on_disk && !p.data.IsEmpty())
      records.emplace_back(p.data.Data(), p.data.Size());
  };
  for (const auto& entry : in_flight_)
    add(entry.second);
  for (const ReportPacket& packet : pending_)
    add(packet);
  // Replaced whole in one step: a kill mid-write must not lose the packets
  // the cache exists to keep.
  bool replaced = true;
  if (option == 2 && mmap_cache_)
    replaced = mmap_cache_->ReplaceRecords(records);
  else if (option == 1 && plain_cache_)
    replaced = plain_cache_->ReplaceRecords(records);
  if (!replaced) {
    LogPrint(2, __FILE__, __LINE__, "(%s)cache rewrite failed",
             name_.c_str());
  }
}

// LoadCache opens one kind of cache, so at most one of the two branches has work to do.
void ReliableReportChannelHttps::CloseCache() {
  if (mmap_cache_) {
    mmap_cache_->Close();
    mmap_cache_.reset();
  }
  if (plain_cache_) {
    plain_cache_->Close();
    plain_cache_.reset();
  }
}

}  // namespace nuvela
