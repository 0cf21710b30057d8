// First-audio latency of synthesis as an application sees it, against the
// least any client of the same service could do, measured in the same run
// against the local synthesis service over TLS on loopback:
//
// BM_PipelineFirstAudio: a started synthesis object (online, frames to the
// application) gets one sentence with the end mark; the time runs from
// AppendText to the first OnSynthesizedAudioFrame. Starting and the rest of
// the request are outside the timing.
// BM_CurlFirstPacket: the same request body POSTed with a bare libcurl
// handle (a new connection, as the engine makes per request); the time runs
// from the start of the transfer to the first audio packet decoded by
// libopus out of the event stream's base64 Ogg pages (libogg).
//
// Both report manual wall time per request; the ratio of their medians
// (--benchmark_repetitions) is the pipeline's overhead.

#include <stdint.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <ogg/ogg.h>
#include <openssl/evp.h>
#include <opus/opus.h>

#include "nuvela_base/core/test/private_home.h"
#include "sdk/voxcore/data_report/test/local_quality_service.h"
#include "sdk/voxcore/include/zr_realtime_tts.h"
#include "sdk/voxcore/tts/test/local_synthesis_service.h"

namespace {

// Report caches stay out of the real home.
nuvela::test::PrivateHome g_home;

constexpr char kSentence[] = "The quick brown fox jumps over the lazy dog.";
constexpr auto kWait = std::chrono::seconds(30);

nuvela::test::LocalSynthesisService* Service() {
  static nuvela::test::LocalSynthesisService* const service = [] {
    auto* s = new nuvela::test::LocalSynthesisService();
    if (!nuvela::test::RouteQualityReportsToLoopback() || !s->Start())
      return static_cast<nuvela::test::LocalSynthesisService*>(nullptr);
    s->ConfigureProcess();
    return s;
  }();
  return service;
}

class TimingListener : public IZRRealtimeTTSListener {
 public:
  void OnStarted() override { Set(&started_); }
  void OnPlaybackProgress(const char*, const char*) override {}
  void OnSynthesizedAudioFrame(const ZRSynthesizeAudioFrameInfo*) override {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!first_frame_) {
      first_frame_ = true;
      first_frame_at_ = std::chrono::steady_clock::now();
      changed_.notify_all();
    }
  }
  void OnCompleted(int32_t code, const char*) override {
    std::lock_guard<std::mutex> hold(mutex_);
    completed_ = true;
    code_ = code;
    changed_.notify_all();
  }

  void Reset() {
    std::lock_guard<std::mutex> hold(mutex_);
    started_ = first_frame_ = completed_ = false;
  }
  bool WaitStarted() { return WaitFor(&started_); }
  bool WaitFirstFrame() { return WaitFor(&first_frame_); }
  bool WaitCompleted() { return WaitFor(&completed_); }
  std::chrono::steady_clock::time_point first_frame_at() {
    std::lock_guard<std::mutex> hold(mutex_);
    return first_frame_at_;
  }
  int32_t code() {
    std::lock_guard<std::mutex> hold(mutex_);
    return code_;
  }

 private:
  void Set(bool* flag) {
    std::lock_guard<std::mutex> hold(mutex_);
    *flag = true;
    changed_.notify_all();
  }
  bool WaitFor(bool* flag) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, kWait, [flag] { return *flag; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  bool first_frame_ = false;
  bool completed_ = false;
  int32_t code_ = -1;
  std::chrono::steady_clock::time_point first_frame_at_;
};

void BM_PipelineFirstAudio(benchmark::State& state) {
  if (!Service()) {
    state.SkipWithError("the local synthesis service did not start");
    return;
  }
  TimingListener listener;
  IZRRealtimeTTS* tts = ZRRealtimeTTSCreate();
  tts->SetListener(&listener);
  const ZRRealtimeTTSStartParams params = {0,           "1400000001", "bench",
                                           "bench-sig", "voice-1",    1};
  for (auto _ : state) {
    listener.Reset();
    if (tts->Start(&params) != 0 || !listener.WaitStarted()) {
      state.SkipWithError("no start");
      break;
    }
    const auto begin = std::chrono::steady_clock::now();
    tts->AppendText("bench", kSentence, true);
    if (!listener.WaitFirstFrame() || !listener.WaitCompleted() ||
        listener.code() != 0) {
      state.SkipWithError("no audio");
      break;
    }
    state.SetIterationTime(
        std::chrono::duration<double>(listener.first_frame_at() - begin)
            .count());
  }
  ZRRealtimeTTSDestroy(tts);
}
BENCHMARK(BM_PipelineFirstAudio)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Reads the event stream as it arrives, down to the first decoded packet.
class FirstPacketReader {
 public:
  FirstPacketReader() {
    ogg_sync_init(&sync_);
    int error = 0;
    decoder_ = opus_decoder_create(48000, 1, &error);
    pcm_.resize(5760);
  }
  ~FirstPacketReader() {
    if (stream_ready_)
      ogg_stream_clear(&stream_);
    ogg_sync_clear(&sync_);
    opus_decoder_destroy(decoder_);
  }

  // False once the first audio packet is decoded (the transfer may stop).
  bool Feed(const char* data, size_t size) {
    lines_.append(data, size);
    size_t end;
    while ((end = lines_.find('\n')) != std::string::npos) {
      const std::string line = lines_.substr(0, end);
      lines_.erase(0, end + 1);
      if (line.compare(0, 5, "data:") == 0 && !OnData(line))
        return false;
    }
    return true;
  }
  bool decoded() const { return decoded_; }

 private:
  bool OnData(const std::string& line) {
    const size_t key = line.find("\"Audio\":\"");
    if (key == std::string::npos)
      return true;
    const size_t begin = key + 9;
    const size_t end = line.find('"', begin);
    const std::string b64 = line.substr(begin, end - begin);
    std::vector<unsigned char> bytes(b64.size() / 4 * 3 + 3);
    const int n = EVP_DecodeBlock(
        bytes.data(), reinterpret_cast<const unsigned char*>(b64.data()),
        static_cast<int>(b64.size()));
    if (n < 0)
      return true;
    size_t size = static_cast<size_t>(n);
    // EVP_DecodeBlock counts the padding as bytes.
    if (!b64.empty() && b64.back() == '=')
      size -= (b64.size() >= 2 && b64[b64.size() - 2] == '=') ? 2 : 1;
    char* buffer = ogg_sync_buffer(&sync_, static_cast<long>(size));
    memcpy(buffer, bytes.data(), size);
    ogg_sync_wrote(&sync_, static_cast<long>(size));
    ogg_page page;
    while (ogg_sync_pageout(&sync_, &page) == 1) {
      if (!stream_ready_) {
        ogg_stream_init(&stream_, ogg_page_serialno(&page));
        stream_ready_ = true;
      }
      ogg_stream_pagein(&stream_, &page);
      ogg_packet packet;
      while (ogg_stream_packetout(&stream_, &packet) == 1) {
        // OpusHead and OpusTags come first.
        if (++packets_ <= 2)
          continue;
        if (opus_decode(decoder_, packet.packet,
                        static_cast<opus_int32>(packet.bytes), pcm_.data(),
                        5760, 0) > 0) {
          decoded_ = true;
          return false;
        }
      }
    }
    return true;
  }

  std::string lines_;
  ogg_sync_state sync_;
  ogg_stream_state stream_;
  bool stream_ready_ = false;
  int packets_ = 0;
  OpusDecoder* decoder_ = nullptr;
  std::vector<opus_int16> pcm_;
  bool decoded_ = false;
};

size_t OnCurlData(char* data, size_t size, size_t n, void* user) {
  auto* reader = static_cast<FirstPacketReader*>(user);
  return reader->Feed(data, size * n) ? size * n : 0;
}

void BM_CurlFirstPacket(benchmark::State& state) {
  nuvela::test::LocalSynthesisService* service = Service();
  if (!service) {
    state.SkipWithError("the local synthesis service did not start");
    return;
  }
  // The body the engine sends for the sentence.
  {
    TimingListener listener;
    IZRRealtimeTTS* tts = ZRRealtimeTTSCreate();
    tts->SetListener(&listener);
    const ZRRealtimeTTSStartParams params = {0,           "1400000001", "bench",
                                             "bench-sig", "voice-1",    1};
    tts->Start(&params);
    listener.WaitStarted();
    tts->AppendText("bench", kSentence, true);
    listener.WaitCompleted();
    ZRRealtimeTTSDestroy(tts);
  }
  const std::vector<std::string> bodies = service->bodies();
  if (bodies.empty()) {
    state.SkipWithError("no request body seen");
    return;
  }
  const std::string body = bodies.back();
  const std::string url =
      "https://" + service->host() + "/tts?contenttype=json";
  curl_global_init(CURL_GLOBAL_DEFAULT);
  for (auto _ : state) {
    FirstPacketReader reader;
    CURL* easy = curl_easy_init();
    curl_slist* headers =
        curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Accept: text/event-stream");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE,
                     static_cast<long>(body.size()));
    curl_easy_setopt(easy, CURLOPT_CAINFO, service->ca_file().c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnCurlData);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reader);
    const auto begin = std::chrono::steady_clock::now();
    curl_easy_perform(easy);  // ends early once the packet is decoded
    const auto end = std::chrono::steady_clock::now();
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    if (!reader.decoded()) {
      state.SkipWithError("no packet decoded");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
  }
}
BENCHMARK(BM_CurlFirstPacket)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
