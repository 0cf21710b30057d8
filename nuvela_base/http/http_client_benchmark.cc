// HTTP client figures against bare libcurl on loopback, each beside its
// baseline in the same run:
//  - a 10 MB HTTPS download through SendRepeat against one easy transfer
//    with the test CA alone, wall time and the process's CPU per download
//    (BM_Download* pairs);
//  - a small POST through SendOnce on a kept connection, latency p50/p99
//    in µs and, per request, the process's CPU, its threads' wake-ups and
//    preemptions, against a reused easy handle trusting the same
//    certificates (BM_SmallPostReusedEasy) and against the least any
//    client with a transfer thread of its own can cost, the same handle
//    driven by a thread that the caller hands each POST to
//    (BM_SmallPostReusedBareThread); BM_SmallPostReusedInTurn runs the
//    three in turn, one POST each per iteration, for ratios under the same
//    load on a shared machine;
//  - the same POST on a new TLS connection each time (keep-alive off, as
//    the report channel sends), against a fresh easy handle trusting the
//    same certificates (the system bundle plus the test CA in one file)
//    (BM_SmallPostNewConnection* pairs);
//  - 1 MB at a 100000 B/s throttle: the elapsed seconds against the 10 s
//    the limit allows (BM_Throttle, counter ratio_to_10s).
#include <curl/curl.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bind.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "benchmark/benchmark.h"
#include "nuvela_base/config_center/config_center.h"
#include "nuvela_base/http/http_client.h"
#include "nuvela_base/http/test/test_http_server.h"
#include "sdk/zub/ptt/websockets/test/test_certificates.h"

namespace nuvela {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kDownloadBytes = 10 * 1024 * 1024;

// One HTTPS server with a 10 MB body at "/big" and "ok" elsewhere.
struct Fixture {
  Fixture() {
    dir.CreateUniqueTempDir();
    ca_path = dir.GetPath().Append("ca.pem").value();
    ca.WriteCertificatePem(ca_path);
    certificate = ca.Issue("localhost");
    big.assign(kDownloadBytes, 'd');
    server.SetHandler([this](const test::RecordedRequest& r) {
      test::TestReply reply;
      reply.body = r.path == "/big" ? big : "ok";
      return reply;
    });
    server.Start(&certificate);
    SetConfigString(kHttpCaFileKey, ca_path, kMemory, std::nullopt);
    // What a bare libcurl user trusting the system and the test CA gives
    // curl: both in one bundle.
    std::string system_bundle;
    std::string test_ca;
    base::ReadFileToString(base::FilePath("/etc/ssl/certs/ca-certificates.crt"),
                           &system_bundle);
    base::ReadFileToString(base::FilePath(ca_path), &test_ca);
    const std::string bundle = system_bundle + test_ca;
    bundle_path = dir.GetPath().Append("bundle.pem").value();
    base::WriteFile(base::FilePath(bundle_path), bundle.data(),
                    static_cast<int>(bundle.size()));
  }

  base::ScopedTempDir dir;
  test::TestCertificateAuthority ca{" bench"};
  test::TestServerCertificate certificate;
  std::string ca_path;
  std::string bundle_path;
  std::string big;
  test::TestHttpServer server;
};

Fixture& GetFixture() {
  static Fixture* fixture = new Fixture;
  return *fixture;
}

// Waits for the end of one request.
struct Done {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  uint64_t bytes = 0;
  void Finish() {
    std::lock_guard<std::mutex> hold(mutex);
    done = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> hold(mutex);
    cv.wait(hold, [this] { return done; });
    done = false;
  }
};

// Counts body bytes and signals |done| at the end of the request.
HttpRepeatCallback CountingRepeat(Done* done) {
  return base::BindRepeating(
      [](Done* done, HttpResultType result, const HttpRequest*,
         std::unique_ptr<HttpResponse> response, bool*) {
        done->bytes += response->body.Size();
        if (result != kHttpResultPartial)
          done->Finish();
      },
      done);
}

size_t CountBytes(char*, size_t size, size_t count, void* opaque) {
  *static_cast<uint64_t*>(opaque) += size * count;
  return size * count;
}

// An easy handle for |url| trusting the PEM file |ca_file|.
CURL* MakeEasy(const std::string& url,
               const std::string& ca_file,
               uint64_t* bytes) {
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CountBytes);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, bytes);
  return easy;
}

// CPU time of the whole process (every thread, the in-process server's
// included, which does the same work for both sides of a pair), in µs.
double ProcessCpuUs() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
         usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
}

void BM_DownloadBareCurl(benchmark::State& state) {
  const std::string url = GetFixture().server.LocalhostUrl("/big");
  const double cpu_start = ProcessCpuUs();
  for (auto _ : state) {
    uint64_t bytes = 0;
    CURL* easy = MakeEasy(url, GetFixture().ca_path, &bytes);
    curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    if (bytes != kDownloadBytes)
      state.SkipWithError("short download");
  }
  state.counters["cpu_ms_per_download"] =
      (ProcessCpuUs() - cpu_start) / 1000 / state.iterations();
  state.SetBytesProcessed(state.iterations() * kDownloadBytes);
}
BENCHMARK(BM_DownloadBareCurl)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DownloadSendRepeat(benchmark::State& state) {
  HttpRequest request;
  request.url = GetFixture().server.LocalhostUrl("/big");
  request.method = "GET";
  Done done;
  const double cpu_start = ProcessCpuUs();
  for (auto _ : state) {
    auto client = CreateHttpClient(HttpClientConfig());
    client->SendRepeat(
        request,
        CountingRepeat(&done));
    done.Wait();
    if (done.bytes != kDownloadBytes)
      state.SkipWithError("short download");
    done.bytes = 0;
  }
  state.counters["cpu_ms_per_download"] =
      (ProcessCpuUs() - cpu_start) / 1000 / state.iterations();
  state.SetBytesProcessed(state.iterations() * kDownloadBytes);
}
BENCHMARK(BM_DownloadSendRepeat)->Unit(benchmark::kMillisecond)->UseRealTime();

// The process's CPU time and context switches (every thread's) at one
// moment. A voluntary switch is a thread that went to sleep and was woken
// again; an involuntary one a thread that the scheduler preempted.
struct Usage {
  static Usage Now() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return {ProcessCpuUs(), static_cast<double>(usage.ru_nvcsw),
            static_cast<double>(usage.ru_nivcsw)};
  }
  double cpu_us;
  double sleeps;
  double preemptions;
};

// Latency percentiles of |us|, and per request since |start|: the
// process's CPU time, its threads' wake-ups (voluntary switches) and
// preemptions.
void ReportPercentiles(benchmark::State& state,
                       std::vector<double>* us,
                       const Usage& start) {
  const Usage end = Usage::Now();
  if (us->empty())
    return;
  std::sort(us->begin(), us->end());
  state.counters["p50_us"] = (*us)[us->size() / 2];
  state.counters["p99_us"] = (*us)[us->size() * 99 / 100];
  state.counters["cpu_us_per_request"] = (end.cpu_us - start.cpu_us) / us->size();
  state.counters["wakeups_per_request"] =
      (end.sleeps - start.sleeps) / us->size();
  state.counters["preemptions_per_request"] =
      (end.preemptions - start.preemptions) / us->size();
}

void BM_SmallPostReusedEasy(benchmark::State& state) {
  uint64_t bytes = 0;
  CURL* easy = MakeEasy(GetFixture().server.LocalhostUrl("/post"),
                        GetFixture().bundle_path, &bytes);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "{\"k\":1}");
  // The connection is made before the measurement, as on the other side.
  curl_easy_perform(easy);
  std::vector<double> us;
  const Usage usage = Usage::Now();
  for (auto _ : state) {
    const auto start = Clock::now();
    curl_easy_perform(easy);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start)
                     .count());
  }
  ReportPercentiles(state, &us, usage);
  curl_easy_cleanup(easy);
}
BENCHMARK(BM_SmallPostReusedEasy)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The least any client whose callbacks run on a transfer thread of its
// own can cost: one reused easy handle on a multi handle driven by a
// thread, the caller handing each POST over and waiting for its end, as
// through SendOnce, with no other work: two hand-overs per request, to
// the thread and back, that a bare easy handle does without.
class HandedOverEasy {
 public:
  HandedOverEasy() {
    easy_ = MakeEasy(GetFixture().server.LocalhostUrl("/post"),
                     GetFixture().bundle_path, &bytes_);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, "{\"k\":1}");
    // The connection is made before the measurement.
    curl_easy_perform(easy_);
    multi_ = curl_multi_init();
    thread_ = std::thread([this] { Run(); });
  }
  HandedOverEasy(const HandedOverEasy&) = delete;
  HandedOverEasy& operator=(const HandedOverEasy&) = delete;
  ~HandedOverEasy() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      quit_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
    curl_multi_cleanup(multi_);
    curl_easy_cleanup(easy_);
  }

  // One POST, returning when the transfer thread has seen its end.
  void Post() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      start_ = true;
    }
    curl_multi_wakeup(multi_);
    done_.Wait();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> hold(mutex_);
    while (!quit_) {
      if (start_) {
        start_ = false;
        curl_multi_add_handle(multi_, easy_);
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        if (message->msg != CURLMSG_DONE)
          continue;
        curl_multi_remove_handle(multi_, easy_);
        done_.Finish();
      }
      if (start_ || quit_)
        continue;
      hold.unlock();
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
      hold.lock();
    }
  }

  uint64_t bytes_ = 0;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  std::mutex mutex_;
  bool start_ = false;
  bool quit_ = false;
  Done done_;
  std::thread thread_;
};

void BM_SmallPostReusedBareThread(benchmark::State& state) {
  HandedOverEasy handed_over;
  std::vector<double> us;
  const Usage usage = Usage::Now();
  for (auto _ : state) {
    const auto begin = Clock::now();
    handed_over.Post();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin)
                     .count());
  }
  ReportPercentiles(state, &us, usage);
}
BENCHMARK(BM_SmallPostReusedBareThread)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// Sends |request| with |client| once per iteration, waiting for each reply.
void RunSendOnce(benchmark::State& state,
                 HttpClient* client,
                 const HttpRequest& request) {
  Done done;
  std::vector<double> us;
  const Usage usage = Usage::Now();
  for (auto _ : state) {
    const auto start = Clock::now();
    client->SendOnce(request,
                     base::BindOnce(
                         [](Done* done, HttpResultType, const HttpRequest*,
                            std::unique_ptr<HttpResponse>) { done->Finish(); },
                         &done));
    done.Wait();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start)
                     .count());
  }
  ReportPercentiles(state, &us, usage);
}

HttpRequest SmallPost() {
  HttpRequest request;
  request.url = GetFixture().server.LocalhostUrl("/post");
  request.method = "POST";
  request.body = SharedByteBuffer::FromString("{\"k\":1}");
  return request;
}

void BM_SmallPostReusedSendOnce(benchmark::State& state) {
  HttpClientConfig config;
  config.keep_alive = true;
  auto client = CreateHttpClient(config);
  const HttpRequest request = SmallPost();
  // Opens the connection that the measured requests reuse.
  {
    Done done;
    client->SendOnce(request,
                     base::BindOnce(
                         [](Done* done, HttpResultType, const HttpRequest*,
                            std::unique_ptr<HttpResponse>) { done->Finish(); },
                         &done));
    done.Wait();
  }
  RunSendOnce(state, client.get(), request);
}
BENCHMARK(BM_SmallPostReusedSendOnce)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double Mean(const std::vector<double>& values) {
  double sum = 0;
  for (double value : values)
    sum += value;
  return sum / values.size();
}

// The three above in turn, one POST each per iteration, so that all three
// meet the same load on a shared machine: their median latencies and the
// ratios of their medians and of their means (client_to_easy is the
// client against a reused bare easy handle; client_to_thread against the
// hand-over floor).
void BM_SmallPostReusedInTurn(benchmark::State& state) {
  uint64_t bytes = 0;
  CURL* easy = MakeEasy(GetFixture().server.LocalhostUrl("/post"),
                        GetFixture().bundle_path, &bytes);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "{\"k\":1}");
  curl_easy_perform(easy);
  HandedOverEasy handed_over;
  HttpClientConfig config;
  config.keep_alive = true;
  auto client = CreateHttpClient(config);
  const HttpRequest request = SmallPost();
  Done done;
  auto send_once = [&] {
    client->SendOnce(request,
                     base::BindOnce(
                         [](Done* done, HttpResultType, const HttpRequest*,
                            std::unique_ptr<HttpResponse>) { done->Finish(); },
                         &done));
    done.Wait();
  };
  send_once();
  std::vector<double> easy_us;
  std::vector<double> thread_us;
  std::vector<double> client_us;
  auto timed = [](std::vector<double>* us, auto&& post) {
    const auto begin = Clock::now();
    post();
    us->push_back(
        std::chrono::duration<double, std::micro>(Clock::now() - begin)
            .count());
  };
  for (auto _ : state) {
    timed(&easy_us, [easy] { curl_easy_perform(easy); });
    timed(&thread_us, [&handed_over] { handed_over.Post(); });
    timed(&client_us, send_once);
  }
  curl_easy_cleanup(easy);
  const double easy_p50 = Median(easy_us);
  const double thread_p50 = Median(thread_us);
  const double client_p50 = Median(client_us);
  state.counters["easy_p50_us"] = easy_p50;
  state.counters["thread_p50_us"] = thread_p50;
  state.counters["client_p50_us"] = client_p50;
  state.counters["client_to_easy_p50"] = client_p50 / easy_p50;
  state.counters["client_to_thread_p50"] = client_p50 / thread_p50;
  state.counters["client_to_easy_mean"] = Mean(client_us) / Mean(easy_us);
  state.counters["client_to_thread_mean"] =
      Mean(client_us) / Mean(thread_us);
}
BENCHMARK(BM_SmallPostReusedInTurn)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_SmallPostNewConnectionFreshEasy(benchmark::State& state) {
  const std::string url = GetFixture().server.LocalhostUrl("/post");
  std::vector<double> us;
  const Usage usage = Usage::Now();
  for (auto _ : state) {
    const auto start = Clock::now();
    uint64_t bytes = 0;
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CAINFO, GetFixture().bundle_path.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CountBytes);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &bytes);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "{\"k\":1}");
    curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start)
                     .count());
  }
  ReportPercentiles(state, &us, usage);
}
BENCHMARK(BM_SmallPostNewConnectionFreshEasy)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_SmallPostNewConnectionSendOnce(benchmark::State& state) {
  auto client = CreateHttpClient(HttpClientConfig());
  RunSendOnce(state, client.get(), SmallPost());
}
BENCHMARK(BM_SmallPostNewConnectionSendOnce)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_Throttle(benchmark::State& state) {
  test::TestHttpServer server;
  const std::string body(1000000, 't');
  server.SetHandler([&body](const test::RecordedRequest&) {
    test::TestReply reply;
    reply.body = body;
    return reply;
  });
  server.Start();
  HttpClientConfig config;
  config.max_download_bytes_per_second = 100000;
  HttpRequest request;
  request.url = server.Url("/");
  request.method = "GET";
  Done done;
  double seconds = 0;
  for (auto _ : state) {
    auto client = CreateHttpClient(config);
    const auto start = Clock::now();
    client->SendRepeat(
        request,
        CountingRepeat(&done));
    done.Wait();
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    done.bytes = 0;
  }
  state.counters["seconds"] = seconds;
  state.counters["ratio_to_10s"] = seconds / 10.0;
}
BENCHMARK(BM_Throttle)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace nuvela
