#include "sdk/voxcore/tts/online/online_tts_pipeline.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bind.h"
#include "base/files/scoped_temp_dir.h"
#include "gtest/gtest.h"
#include "nuvela_base/address_resolver.h"
#include "nuvela_base/config_center/config_center.h"
#include "nuvela_base/config_center/impl/config_center_impl.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/core/test/run_and_wait.h"
#include "nuvela_base/http/http_client.h"
#include "nuvela_base/http/test/test_http_server.h"
#include "nuvela_base/logger/log_filter.h"
#include "nuvela_base/ntp/test/ntp_name_table.h"
#include "sdk/voxcore/ogg_opus_reader/test/ogg_opus_test_writer.h"
#include "sdk/voxcore/tts/online/online_tts_seams.h"
#include "sdk/voxcore/tts/online/test/sse_script.h"
#include "sdk/zub/ptt/websockets/test/test_certificates.h"

namespace nuvela {
namespace voxcore {
namespace tts {
namespace {

using test::RecordedRequest;
using test::TestReply;

std::string ThreadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

// Records the engine's listener calls and lets a test wait for them.
class RecordingTtsListener : public IOnlineTTSListener {
 public:
  struct Completion {
    int64_t turn;
    int code;
    std::string message;
  };

  void OnOnlinePipelineInitializeCompleted(int code) override {
    std::lock_guard<std::mutex> hold(mutex_);
    threads_.push_back(ThreadName());
    init_codes_.push_back(code);
    cv_.notify_all();
  }
  void OnOnlineAudioChunk(OnlineAudioChunk chunk) override {
    std::lock_guard<std::mutex> hold(mutex_);
    threads_.push_back(ThreadName());
    chunks_.push_back(std::move(chunk));
  }
  void OnOnlineSynthesizeCompleted(int64_t turn,
                                   int code,
                                   std::string message) override {
    std::lock_guard<std::mutex> hold(mutex_);
    threads_.push_back(ThreadName());
    completions_.push_back({turn, code, message});
    cv_.notify_all();
  }

  bool WaitForInit(size_t n) {
    std::unique_lock<std::mutex> hold(mutex_);
    return cv_.wait_for(hold, std::chrono::seconds(60),
                        [&] { return init_codes_.size() >= n; });
  }
  bool WaitForCompletions(
      size_t n,
      std::chrono::seconds bound = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> hold(mutex_);
    return cv_.wait_for(hold, bound, [&] { return completions_.size() >= n; });
  }

  std::vector<int> init_codes() {
    std::lock_guard<std::mutex> hold(mutex_);
    return init_codes_;
  }
  std::vector<OnlineAudioChunk> chunks() {
    std::lock_guard<std::mutex> hold(mutex_);
    return chunks_;
  }
  std::vector<Completion> completions() {
    std::lock_guard<std::mutex> hold(mutex_);
    return completions_;
  }
  std::vector<std::string> threads() {
    std::lock_guard<std::mutex> hold(mutex_);
    return threads_;
  }
  // Every sample of the chunks of |turn|, in order.
  std::vector<int16_t> Pcm(int64_t turn) {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<int16_t> pcm;
    for (const auto& chunk : chunks_) {
      if (chunk.turn == turn)
        pcm.insert(pcm.end(), chunk.pcm.begin(), chunk.pcm.end());
    }
    return pcm;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<int> init_codes_;
  std::vector<OnlineAudioChunk> chunks_;
  std::vector<Completion> completions_;
  std::vector<std::string> threads_;
};

uint16_t RefusingPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// The PCM RFC 7845 defines for |stream|: libopus's own decode without the
// pre-skip, ending at the end granule position.
std::vector<int16_t> ExpectedPcm(const test::OggOpusTestStream& stream,
                                 int channels,
                                 int pre_skip,
                                 int64_t end_granule) {
  std::vector<int16_t> all =
      test::DecodeOpusPacketsDirectly(stream.packets, channels);
  return std::vector<int16_t>(
      all.begin() + pre_skip * channels,
      all.begin() + std::min<size_t>(all.size(), end_granule * channels));
}

// The service's error event for an expired user signature (code 4).
TestReply::StreamWrite ExpiredSignatureEvent() {
  return {test::SseEventText(R"({"Type":"error","Error":{"Code":)"
                             R"("InvalidParameter.UserSigExpired",)"
                             R"("Message":"expired"}})",
                             "error"),
          0};
}

class OnlineTtsPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lines the tests look for print even when logged before.
    LogFilterRegistry::GetInstance()->ForgetAllSitesForTesting();
    ASSERT_TRUE(ca_.IsValid());
    ASSERT_TRUE(dir_.CreateUniqueTempDir());
    const std::string ca_path = dir_.GetPath().Append("ca.pem").value();
    ASSERT_TRUE(ca_.WriteCertificatePem(ca_path));
    SetConfigString(kHttpCaFileKey, ca_path, kMemory, std::nullopt);
    certificate_ = ca_.Issue(std::vector<std::string>{"127.0.0.1"});
    engine_ = OnlineTTSPipeline::Create(listener_);
  }
  void TearDown() override {
    engine_.reset();
    // Work the engine posted has run before the server goes.
    test::RunAndWait(GetMainDispatchQueue().get(), base::BindOnce([] {}));
    server_.Stop();
    ResetOnlineTtsSeamsForTesting();
    ResetConfig(kHttpCaFileKey, kMemory);
  }

  void Serve(std::function<TestReply()> reply) {
    server_.SetHandler([reply](const RecordedRequest&) { return reply(); });
    ASSERT_TRUE(server_.Start(&certificate_));
    PointAt("127.0.0.1:" + std::to_string(server_.port()));
  }
  void PointAt(const std::string& host) {
    OnlineTtsSeams seams;
    seams.host = host;
    SetOnlineTtsSeamsForTesting(seams);
  }

  void InitializeOk() {
    OnlineTTSCredential credential;
    credential.app_id = 1400000001;
    credential.user_id = "user-1";
    credential.user_sig = "sig-secret";
    credential.voice_name = "voice-a";
    engine_->Initialize(credential);
    ASSERT_TRUE(listener_->WaitForInit(1));
    ASSERT_EQ(0, listener_->init_codes()[0]);
  }

  OnlineSynthesisRequest Request(int64_t turn) {
    OnlineSynthesisRequest request;
    request.turn = turn;
    request.text_id = "text-" + std::to_string(turn);
    request.text = "hello";
    request.speed = 1.0f;
    return request;
  }

  // Runs one request to its completion.
  RecordingTtsListener::Completion SynthesizeOne(int64_t turn) {
    const size_t before = listener_->completions().size();
    EXPECT_EQ(0, engine_->Synthesize(Request(turn)));
    EXPECT_TRUE(listener_->WaitForCompletions(before + 1));
    return listener_->completions().back();
  }

  static TestReply EventStream(std::vector<TestReply::StreamWrite> writes) {
    TestReply reply;
    reply.headers = {{"Content-Type", "text/event-stream"}};
    reply.stream = std::move(writes);
    return reply;
  }

  test::TestCertificateAuthority ca_{" tts"};
  base::ScopedTempDir dir_;
  test::TestServerCertificate certificate_;
  test::TestHttpServer server_;
  std::shared_ptr<RecordingTtsListener> listener_ =
      std::make_shared<RecordingTtsListener>();
  std::shared_ptr<OnlineTTSPipeline> engine_;
};

TEST_F(OnlineTtsPipelineTest, InvalidCredentialLeavesIdle) {
  OnlineTTSCredential credential;
  credential.user_id = "u";
  credential.user_sig = "s";
  engine_->Initialize(credential);
  ASSERT_TRUE(listener_->WaitForInit(1));
  EXPECT_EQ(2, listener_->init_codes()[0]);
  EXPECT_EQ(OnlineTTSPipeline::kIdle, engine_->status());
  EXPECT_EQ(3, engine_->Synthesize(Request(1)));

  credential.app_id = 7;
  engine_->Initialize(credential);
  ASSERT_TRUE(listener_->WaitForInit(2));
  EXPECT_EQ(0, listener_->init_codes()[1]);
  EXPECT_EQ(OnlineTTSPipeline::kReady, engine_->status());
  engine_->Initialize(credential);
  ASSERT_TRUE(listener_->WaitForInit(3));
  EXPECT_EQ(3, listener_->init_codes()[2]);
  EXPECT_EQ(OnlineTTSPipeline::kReady, engine_->status());
  for (const std::string& thread : listener_->threads())
    EXPECT_EQ("nuvela_main", thread);
}

struct SplitCase {
  int channels;
  std::vector<size_t> cuts;
};

// The audio of one stream, cut anywhere across events, reaches the
// listener as RFC 7845 defines it, in chunks of the request's turn and
// text id at 48 kHz with the stream's channels; the request is the
// service's.
TEST_F(OnlineTtsPipelineTest, AudioSplitAnywhereDecodesAsOneStream) {
  const SplitCase cases[] = {
      {1, {}},
      {1, {1, 30, 31, 200, 1000}},
      {2, {13, 47, 48, 2000}},
  };
  test::OggOpusTestStream streams[3];
  for (int i = 0; i < 3; ++i) {
    test::OggOpusStreamOptions options;
    options.channels = cases[i].channels;
    options.packets = 15;
    options.packets_per_page = 4;
    options.end_granule = 15 * 960 - 123;
    streams[i] = test::WriteOggOpusStream(options);
    ASSERT_FALSE(streams[i].bytes.empty());
  }
  int served = 0;
  Serve([&] {
    const int i = served++;
    return EventStream(test::AudioEventScript(streams[i].bytes, cases[i].cuts,
                                              true, i == 1 ? 5 : 0));
  });
  InitializeOk();
  test::LogCapture log;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const RecordingTtsListener::Completion done = SynthesizeOne(10 + i);
    EXPECT_EQ(10 + i, done.turn);
    EXPECT_EQ(0, done.code);
    EXPECT_EQ("", done.message);
    EXPECT_EQ(ExpectedPcm(streams[i], cases[i].channels, 312, 15 * 960 - 123),
              listener_->Pcm(10 + i));
    for (const OnlineAudioChunk& chunk : listener_->chunks()) {
      if (chunk.turn != 10 + i)
        continue;
      EXPECT_EQ("text-" + std::to_string(10 + i), chunk.text_id);
      EXPECT_EQ(48000, chunk.sample_rate);
      EXPECT_EQ(cases[i].channels, chunk.channels);
      EXPECT_TRUE(chunk.text_slice.empty());
      EXPECT_EQ(0, chunk.progress);
    }
    EXPECT_EQ(OnlineTTSPipeline::kReady, engine_->status());
  }
  for (const std::string& thread : listener_->threads())
    EXPECT_EQ("nuvela_main", thread);

  const std::vector<RecordedRequest> requests = server_.Requests();
  ASSERT_EQ(3u, requests.size());
  EXPECT_EQ("POST", requests[0].method);
  EXPECT_EQ("/tts", requests[0].path);
  ASSERT_EQ(1u, requests[0].query.size());
  EXPECT_EQ("contenttype", requests[0].query[0].first);
  EXPECT_EQ("json", requests[0].query[0].second);
  EXPECT_EQ("application/json", requests[0].Header("Content-Type"));
  EXPECT_EQ("text/event-stream", requests[0].Header("Accept"));
  EXPECT_EQ("no-cache", requests[0].Header("Cache-Control"));
  const nlohmann::json a = nlohmann::json::parse(requests[0].body);
  const nlohmann::json b = nlohmann::json::parse(requests[1].body);
  EXPECT_EQ("sig-secret", a["UserSig"]);
  EXPECT_EQ("hello", a["Text"]);
  EXPECT_EQ("voice-a", a["Voice"]["VoiceId"]);
  EXPECT_EQ(36u, a["RequestId"].get<std::string>().size());
  EXPECT_NE(a["RequestId"], b["RequestId"]);
  // The logged body hides the signature.
  EXPECT_EQ(0, log.Count("sig-secret"));
  EXPECT_EQ(3, log.Count("[voxcore-tts][online]DoSynthesize request body="));
  EXPECT_EQ(3, log.Count("\"UserSig\":\"***\""));
}

// A user's text is private: the log shows its length and a short prefix.
TEST_F(OnlineTtsPipelineTest, LogShowsTheTextsLengthAndAShortPrefixOnly) {
  test::OggOpusStreamOptions options;
  options.packets = 2;
  const test::OggOpusTestStream stream = test::WriteOggOpusStream(options);
  Serve([&] { return EventStream(test::AudioEventScript(stream.bytes, {})); });
  InitializeOk();
  OnlineSynthesisRequest request = Request(1);
  request.text = "Meet me by the old bridge at noon.";
  test::LogCapture log;
  ASSERT_EQ(0, engine_->Synthesize(request));
  ASSERT_TRUE(listener_->WaitForCompletions(1));
  EXPECT_EQ(0, listener_->completions()[0].code);
  EXPECT_EQ(0, log.Count("bridge")) << ::testing::PrintToString(log.lines());
  EXPECT_EQ(1, log.Count("[voxcore-tts][online]DoSynthesize start sse "
                         "request, text_id=text-1 turn_id=1 textLength=34 "
                         "text=Meet me by the o...(34 bytes) "));
  EXPECT_EQ(1, log.Count("\"Text\":\"Meet me by the o...(34 bytes)\""));
  EXPECT_EQ(request.text,
            nlohmann::json::parse(server_.Requests()[0].body)["Text"]);
}

// Bytes that form no page after the stream's last page make it invalid,
// however the server cut its events; the audio before them is delivered.
TEST_F(OnlineTtsPipelineTest, StrayBytesAfterTheLastPageFailHoweverCut) {
  test::OggOpusStreamOptions options;
  options.packets = 4;
  std::string stray;
  for (int i = 0; i < 51; ++i)
    stray += static_cast<char>('a' + i % 13);
  const test::OggOpusTestStream ended = test::WriteOggOpusStream(options);
  options.omit_end_of_stream = true;
  const test::OggOpusTestStream open = test::WriteOggOpusStream(options);
  const std::string streams[] = {ended.bytes + stray, open.bytes + stray};
  std::vector<std::vector<size_t>> cuts(2);
  // One event for the pages, then the stray bytes one per event.
  for (size_t at = ended.bytes.size(); at < streams[0].size(); ++at)
    cuts[1].push_back(at);
  std::vector<std::pair<int, int>> served;  // stream, cut
  for (int s = 0; s < 2; ++s)
    for (int c = 0; c < 2; ++c)
      served.push_back({s, c});
  size_t next = 0;
  Serve([&] {
    const auto [s, c] = served[next++];
    return EventStream(test::AudioEventScript(streams[s], cuts[c]));
  });
  InitializeOk();
  for (size_t i = 0; i < served.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "stream " << served[i].first << " cut "
                                      << served[i].second);
    const RecordingTtsListener::Completion done = SynthesizeOne(20 + i);
    EXPECT_EQ(1, done.code);
    EXPECT_EQ("invalid or incomplete Ogg Opus audio stream", done.message);
    // Without the end-of-stream page the last packet is not trimmed.
    EXPECT_EQ(ExpectedPcm(ended, 1, 312, 4 * 960), listener_->Pcm(20 + i));
  }
}

TEST_F(OnlineTtsPipelineTest, OnlyBooleanTrueEndsTheAudio) {
  test::OggOpusStreamOptions options;
  options.packets = 6;
  const test::OggOpusTestStream stream = test::WriteOggOpusStream(options);
  const size_t half = stream.bytes.size() / 2;
  Serve([&] {
    TestReply reply = EventStream({
        {test::SseEventText(test::AudioEventJson(
             0, test::Base64Encode(stream.bytes.substr(0, 40)), "")),
         0},
        {test::SseEventText(test::AudioEventJson(
             1, test::Base64Encode(stream.bytes.substr(40, half - 40)),
             "\"true\"")),
         0},
        {test::SseEventText(test::AudioEventJson(
             2, test::Base64Encode(stream.bytes.substr(half)), "false")),
         30},
    });
    // The stream stays open: only the engine can end the request now.
    reply.stream.push_back(
        {test::SseEventText(test::AudioEventJson(3, "", "true")), 30});
    reply.stream_end = TestReply::StreamEnd::kHoldOpen;
    return reply;
  });
  InitializeOk();
  const RecordingTtsListener::Completion done = SynthesizeOne(5);
  EXPECT_EQ(0, done.code);
  EXPECT_EQ(ExpectedPcm(stream, 1, 312, 6 * 960), listener_->Pcm(5));
}

TEST_F(OnlineTtsPipelineTest, ErrorEventCompletesWithItsCodeAfterTheAudio) {
  test::OggOpusStreamOptions options;
  options.packets = 8;
  const test::OggOpusTestStream stream = test::WriteOggOpusStream(options);
  // The first four audio pages, then the error.
  std::string part;
  for (int i = 0; i < 6; ++i)
    part += stream.pages[i];
  Serve([&] {
    TestReply reply = EventStream(test::AudioEventScript(part, {}, false));
    reply.stream.push_back(ExpiredSignatureEvent());
    reply.stream_end = TestReply::StreamEnd::kHoldOpen;
    return reply;
  });
  InitializeOk();
  const RecordingTtsListener::Completion done = SynthesizeOne(3);
  EXPECT_EQ(4, done.code);
  EXPECT_EQ("InvalidParameter.UserSigExpired: expired", done.message);
  // The four decoded packets, the last one too.
  std::vector<int16_t> all = test::DecodeOpusPacketsDirectly(
      std::vector<std::string>(stream.packets.begin(),
                               stream.packets.begin() + 4),
      1);
  EXPECT_EQ(std::vector<int16_t>(all.begin() + 312, all.end()),
            listener_->Pcm(3));
  EXPECT_EQ(OnlineTTSPipeline::kReady, engine_->status());
}

// Paused, the engine keeps what arrives compressed and holds a clean
// request's completion; resumed, it decodes the rest in chunks of at most
// kMaxChunkMs, then completes. A request that fails while paused completes
// at once, its undecoded audio dropped.
TEST_F(OnlineTtsPipelineTest, PausedDecodingHoldsTheAudioAndACleanCompletion) {
  test::OggOpusStreamOptions options;
  options.packets = 40;  // 800 ms
  const test::OggOpusTestStream stream = test::WriteOggOpusStream(options);
  bool fail = false;
  Serve([&] {
    TestReply reply =
        EventStream(test::AudioEventScript(stream.bytes, {}, !fail));
    if (fail) {
      reply.stream.push_back(ExpiredSignatureEvent());
      reply.stream_end = TestReply::StreamEnd::kHoldOpen;
    }
    return reply;
  });
  InitializeOk();
  std::shared_ptr<OnlineTTSPipeline> engine = engine_;
  test::RunAndWait(
      GetMainDispatchQueue().get(),
      base::BindOnce([](OnlineTTSPipeline* e) { e->PauseDecoding(); },
                     base::Unretained(engine.get())));
  test::LogCapture log;
  ASSERT_EQ(0, engine_->Synthesize(Request(7)));
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (log.Count("[voxcore-tts][online]OnSseFinish waits for 1 pieces of "
                   "audio to decode") == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  test::RunAndWait(GetMainDispatchQueue().get(), base::BindOnce([] {}));
  EXPECT_TRUE(listener_->completions().empty());
  EXPECT_TRUE(listener_->Pcm(7).empty());
  EXPECT_EQ(OnlineTTSPipeline::kSynthesizing, engine_->status());

  test::RunAndWait(
      GetMainDispatchQueue().get(),
      base::BindOnce([](OnlineTTSPipeline* e) { e->ResumeDecoding(); },
                     base::Unretained(engine.get())));
  ASSERT_TRUE(listener_->WaitForCompletions(1));
  EXPECT_EQ(0, listener_->completions()[0].code);
  EXPECT_EQ(ExpectedPcm(stream, 1, 312, 40 * 960), listener_->Pcm(7));
  for (const OnlineAudioChunk& chunk : listener_->chunks())
    EXPECT_LE(chunk.pcm.size(), 48000u * OnlineTTSPipeline::kMaxChunkMs / 1000);
  EXPECT_EQ(OnlineTTSPipeline::kReady, engine_->status());

  fail = true;
  test::RunAndWait(
      GetMainDispatchQueue().get(),
      base::BindOnce([](OnlineTTSPipeline* e) { e->PauseDecoding(); },
                     base::Unretained(engine.get())));
  const RecordingTtsListener::Completion failed = SynthesizeOne(8);
  EXPECT_EQ(4, failed.code);
  EXPECT_EQ("InvalidParameter.UserSigExpired: expired", failed.message);
  EXPECT_TRUE(listener_->Pcm(8).empty());
  EXPECT_EQ(OnlineTTSPipeline::kReady, engine_->status());
}

// Waits until |log| holds |a| or |b|, within a bound only a hang reaches.
void WaitForEitherLine(test::LogCapture* log,
                       const std::string& a,
                       const std::string& b) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (log->Count(a) == 0 && log->Count(b) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

constexpr char kReadingPaused[] =
    "[voxcore-tts][sseclient]SseClient reading paused";
constexpr char kClientDone[] =
    "[voxcore-tts][sseclient]SseClient::Run finished";
constexpr char kEventReceived[] =
    "[voxcore-tts][sseclient]SseClient recv event: ";

// Holds "nuvela_main" from the moment it runs until Release.
class MainThreadGate {
 public:
  void Close() {
    PostToMain(FROM_HERE, base::BindOnce(
                              [](MainThreadGate* gate) {
                                std::unique_lock<std::mutex> hold(gate->mutex_);
                                gate->cv_.wait(hold,
                                               [gate] { return gate->open_; });
                              },
                              base::Unretained(this)));
  }
  void Release() {
    std::lock_guard<std::mutex> hold(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  ~MainThreadGate() { Release(); }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A service that sends small well-formed events faster than the engine
// handles them (here: while "nuvela_main" is busy) is read no further than
// the engine's backlog allows; once the engine catches up, every event is
// handled, the audio that follows them plays exactly, and the request
// completes cleanly.
TEST_F(OnlineTtsPipelineTest, EventFloodIsReadNoFasterThanTheEngineHandlesIt) {
  constexpr size_t kEvents = 16 * 1024;
  std::string body;
  // Sizes alternate so that the log keeps every line of the client's
  // per-event site, which drops a line whose numbers repeat.
  for (size_t i = 0; i < kEvents; ++i) {
    body += test::SseEventText(R"({"Type":"progress","Pad":")" +
                               std::string(1000 + i % 2, 'p') + "\"}");
  }
  const size_t event_wire_bytes = body.size() / kEvents;
  test::OggOpusStreamOptions options;
  options.packets = 10;
  const test::OggOpusTestStream stream = test::WriteOggOpusStream(options);
  for (const TestReply::StreamWrite& write :
       test::AudioEventScript(stream.bytes, {500})) {
    body += write.bytes;
  }
  Serve([&] {
    TestReply reply;
    reply.headers = {{"Content-Type", "text/event-stream"}};
    reply.body = body;
    reply.chunked = true;
    return reply;
  });
  InitializeOk();
  test::LogCapture log;
  ASSERT_EQ(0, engine_->Synthesize(Request(1)));
  // The request is sent; then the engine falls behind.
  test::RunAndWait(GetMainDispatchQueue().get(), base::BindOnce([] {}));
  MainThreadGate gate;
  gate.Close();
  WaitForEitherLine(&log, kReadingPaused, kClientDone);
  ASSERT_EQ(1, log.Count(kReadingPaused));
  EXPECT_EQ(0, log.Count(kClientDone));
  // What waits for the engine is bounded by its backlog, not the stream.
  const size_t charge = 1000 + 28 + SseReceiveBacklog::kEventOverheadBytes;
  const int received = log.Count(kEventReceived);
  EXPECT_LE(static_cast<size_t>(received),
            OnlineTTSPipeline::kReceiveBacklogBytes / charge + 1 +
                CURL_MAX_WRITE_SIZE / event_wire_bytes + 1);
  EXPECT_LT(static_cast<size_t>(received), kEvents / 2);

  gate.Release();
  // Sixteen thousand events take a sanitizer build on a busy machine more
  // than a minute.
  ASSERT_TRUE(listener_->WaitForCompletions(1, std::chrono::seconds(240)));
  EXPECT_EQ(0, listener_->completions()[0].code);
  EXPECT_EQ(static_cast<int>(kEvents),
            log.Count("[voxcore-tts][online]OnSseEvent ignore unknown event, "
                      "type=progress"));
  EXPECT_EQ(ExpectedPcm(stream, 1, 312, 10 * 960), listener_->Pcm(1));
}

// 150 s of 510 kbit/s stereo Opus, about 9.6 MB: more than twice the
// engine's receive backlog.
test::OggOpusTestStream LongStereoStream() {
  test::OggOpusStreamOptions options;
  options.channels = 2;
  options.bitrate = 510000;
  options.packets = 50;
  options.packets_per_page = 10;
  options.repeat = 150;
  return test::WriteOggOpusStream(options);
}

constexpr size_t kLongStreamEventBytes = 12 * 1024;

// |stream| in events of about kLongStreamEventBytes of audio. Sizes
// alternate so that the log keeps every line of the client's per-event
// site, which drops a line whose numbers repeat.
std::vector<TestReply::StreamWrite> EventsOf(
    const test::OggOpusTestStream& stream) {
  std::vector<size_t> cuts;
  for (size_t at = kLongStreamEventBytes; at < stream.bytes.size();
       at += kLongStreamEventBytes + 3 * (cuts.size() % 2)) {
    cuts.push_back(at);
  }
  return test::AudioEventScript(stream.bytes, cuts);
}

// Compressed audio that arrives faster than it is played waits compressed
// while decoding is paused, but only up to the engine's backlog: the
// connection is then not read. Resumed, the whole stream decodes exactly.
TEST_F(OnlineTtsPipelineTest, PausedDecodingStopsTheReadingOfAFastStream) {
  const test::OggOpusTestStream stream = LongStereoStream();
  ASSERT_GT(stream.bytes.size(), 2 * OnlineTTSPipeline::kReceiveBacklogBytes);
  const std::vector<TestReply::StreamWrite> script = EventsOf(stream);
  Serve([&] { return EventStream(script); });
  InitializeOk();
  std::shared_ptr<OnlineTTSPipeline> engine = engine_;
  test::RunAndWait(
      GetMainDispatchQueue().get(),
      base::BindOnce([](OnlineTTSPipeline* e) { e->PauseDecoding(); },
                     base::Unretained(engine.get())));
  test::LogCapture log;
  ASSERT_EQ(0, engine_->Synthesize(Request(3)));
  WaitForEitherLine(&log, kReadingPaused, kClientDone);
  ASSERT_EQ(1, log.Count(kReadingPaused));
  EXPECT_EQ(0, log.Count(kClientDone));
  const int received = log.Count(kEventReceived);
  EXPECT_LE(static_cast<size_t>(received),
            OnlineTTSPipeline::kReceiveBacklogBytes / kLongStreamEventBytes +
                1 + CURL_MAX_WRITE_SIZE / (kLongStreamEventBytes * 4 / 3) + 1);
  EXPECT_LT(static_cast<size_t>(received), script.size() / 2);
  EXPECT_TRUE(listener_->Pcm(3).empty());

  test::RunAndWait(
      GetMainDispatchQueue().get(),
      base::BindOnce([](OnlineTTSPipeline* e) { e->ResumeDecoding(); },
                     base::Unretained(engine.get())));
  ASSERT_TRUE(listener_->WaitForCompletions(1));
  EXPECT_EQ(0, listener_->completions()[0].code);
  EXPECT_EQ(static_cast<int>(script.size()), log.Count(kEventReceived));
  const int64_t total = 50 * 150 * 960;
  EXPECT_EQ(ExpectedPcm(stream, 2, 312, total), listener_->Pcm(3));
}

// A player that takes the engine's audio at |speed| times real time: it
// pauses the decoding while it holds more than a second and resumes it
// below half a second, as the synthesis pipeline does with its queue.
class PacedPlayer {
 public:
  PacedPlayer(std::weak_ptr<OnlineTTSPipeline> engine, int channels, int speed)
      : engine_(std::move(engine)), channels_(channels), speed_(speed) {}
  ~PacedPlayer() { Stop(); }

  // On "nuvela_main", from the listener's OnOnlineAudioChunk.
  void Take(const OnlineAudioChunk& chunk) {
    std::lock_guard<std::mutex> hold(mutex_);
    queued_ += static_cast<int64_t>(chunk.pcm.size()) / channels_;
    std::shared_ptr<OnlineTTSPipeline> engine = engine_.lock();
    if (engine && !paused_ && queued_ > kHigh) {
      paused_ = true;
      engine->PauseDecoding();
    }
  }
  void Start() {
    thread_ = std::thread([this] { Play(); });
  }
  void Stop() {
    stopping_ = true;
    if (thread_.joinable())
      thread_.join();
  }

 private:
  static constexpr int64_t kHigh = 48000;
  static constexpr int64_t kLow = 24000;

  void Play() {
    const auto start = std::chrono::steady_clock::now();
    int64_t played = 0;
    while (!stopping_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // By the clock, so that a late wake-up plays what it missed.
      const int64_t due = std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count() *
                          48 * speed_ / 1000;
      std::lock_guard<std::mutex> hold(mutex_);
      const int64_t n = std::min(queued_, due - played);
      queued_ -= n;
      played += n;
      if (paused_ && queued_ < kLow) {
        paused_ = false;
        PostToMain(FROM_HERE,
                   base::BindOnce(
                       [](std::weak_ptr<OnlineTTSPipeline> weak) {
                         if (std::shared_ptr<OnlineTTSPipeline> e = weak.lock())
                           e->ResumeDecoding();
                       },
                       engine_));
      }
      // An empty player does not bank time it could not play.
      if (queued_ == 0)
        played = due;
    }
  }

  const std::weak_ptr<OnlineTTSPipeline> engine_;
  const int channels_;
  const int speed_;
  std::mutex mutex_;
  int64_t queued_ = 0;
  bool paused_ = false;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

class PacedRecordingListener : public RecordingTtsListener {
 public:
  void OnOnlineAudioChunk(OnlineAudioChunk chunk) override {
    if (player_)
      player_->Take(chunk);
    RecordingTtsListener::OnOnlineAudioChunk(std::move(chunk));
  }
  // Before the request.
  PacedPlayer* player_ = nullptr;
};

// How much faster than real time the long reply plays, and the service's
// send time-out scaled with it (12 s of audio either way). The pace needs
// a decoder that keeps up: a sanitizer build on a busy machine does not
// decode 12 times faster than real time.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kLongReplySpeed = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr int kLongReplySpeed = 4;
#else
constexpr int kLongReplySpeed = 12;
#endif
#else
constexpr int kLongReplySpeed = 12;
#endif
constexpr unsigned int kLongReplySendTimeOutSeconds = 12 / kLongReplySpeed;

// A long reply played as it arrives is read as it plays: a service that
// drops a connection whose sends make no progress for 12 s of the audio
// (scaled down from a proxy's 30 s, the audio played faster than real
// time) sends it whole, and all of it decodes exactly, though the engine's
// backlog is full for most of it. The service keeps a proxy's small send
// buffer: one of the megabytes a loopback socket grows to wakes a blocked
// send only after a third of it drained, which no reader at the player's
// pace can hurry.
TEST_F(OnlineTtsPipelineTest,
       ALongReplyIsReadAsItPlaysSoASendTimeOutNeverEndsIt) {
  const test::OggOpusTestStream stream = LongStereoStream();
  ASSERT_GT(stream.bytes.size(), 2 * OnlineTTSPipeline::kReceiveBacklogBytes);
  const std::vector<TestReply::StreamWrite> script = EventsOf(stream);
  server_.SetIdleTimeoutSeconds(kLongReplySendTimeOutSeconds);
  Serve([&] {
    TestReply reply = EventStream(script);
    reply.send_buffer_bytes = 64 * 1024;
    return reply;
  });
  auto listener = std::make_shared<PacedRecordingListener>();
  listener_ = listener;
  engine_ = OnlineTTSPipeline::Create(listener);
  PacedPlayer player(engine_, 2, kLongReplySpeed);
  listener->player_ = &player;
  InitializeOk();
  test::LogCapture log;
  player.Start();
  ASSERT_EQ(0, engine_->Synthesize(Request(3)));
  ASSERT_TRUE(listener->WaitForCompletions(
      1, std::chrono::seconds(150 / kLongReplySpeed + 60)));
  player.Stop();
  // The backlog was full: the reading did wait for the player.
  EXPECT_EQ(1, log.Count(kReadingPaused));
  EXPECT_EQ(0, listener->completions()[0].code)
      << listener->completions()[0].message;
  EXPECT_EQ(static_cast<int>(script.size()), log.Count(kEventReceived));
  const std::vector<int16_t> pcm = listener->Pcm(3);
  const std::vector<int16_t> expected =
      ExpectedPcm(stream, 2, 312, 50 * 150 * 960);
  ASSERT_EQ(expected.size(), pcm.size());
  EXPECT_TRUE(pcm == expected);
}

// A service that sends its headers and one event and then nothing, with
// the connection open, ends the request with the network time-out's
// completion once the read time-out has passed; the audio before the
// silence was delivered.
TEST_F(OnlineTtsPipelineTest, SilentServiceCompletesWithNetworkTimeout) {
  test::OggOpusStreamOptions options;
  options.packets = 10;
  const test::OggOpusTestStream stream = test::WriteOggOpusStream(options);
  // The headers and the first four audio packets.
  size_t first_part = 0;
  for (size_t i = 0; i < 6; ++i)
    first_part += stream.pages[i].size();
  Serve([&] {
    TestReply reply = EventStream(
        test::AudioEventScript(stream.bytes.substr(0, first_part), {}, false));
    reply.stream_end = TestReply::StreamEnd::kHoldOpen;
    return reply;
  });
  OnlineTtsSeams seams = GetOnlineTtsSeams();
  seams.read_timeout_ms = 500;
  SetOnlineTtsSeamsForTesting(seams);
  InitializeOk();
  test::LogCapture log;
  ASSERT_EQ(0, engine_->Synthesize(Request(4)));
  WaitForEitherLine(&log, kEventReceived, kClientDone);
  const auto last_byte = std::chrono::steady_clock::now();
  ASSERT_EQ(1, log.Count(kEventReceived));
  ASSERT_TRUE(listener_->WaitForCompletions(1));
  const auto completed = std::chrono::steady_clock::now();
  EXPECT_EQ(5, listener_->completions()[0].code);
  EXPECT_EQ("network timeout", listener_->completions()[0].message);
  EXPECT_GE(completed - last_byte, std::chrono::milliseconds(500));
  // The four packets received, the last one flushed at the completion.
  const std::vector<int16_t> expected = ExpectedPcm(stream, 1, 312, 10 * 960);
  const std::vector<int16_t> pcm = listener_->Pcm(4);
  ASSERT_EQ(4u * 960 - 312, pcm.size());
  EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), expected.begin()));
  EXPECT_EQ(OnlineTTSPipeline::kReady, engine_->status());
}

TEST_F(OnlineTtsPipelineTest, TransportAndAnswerFailures) {
  struct Case {
    const char* name;
    std::function<TestReply()> reply;
    int code;
    std::string message;
  };
  test::OggOpusStreamOptions options;
  options.packets = 4;
  const test::OggOpusTestStream stream = test::WriteOggOpusStream(options);
  test::TestHttpServer plain;
  ASSERT_TRUE(plain.Start());
  const std::string plain_url = plain.Url("/tts");
  const Case cases[] = {
      {"redirect to plain http",
       [&] {
         TestReply reply;
         reply.status = 302;
         reply.headers = {{"Location", plain_url}};
         return reply;
       },
       2,
       "insecure redirect refused: the service redirected https to another "
       "scheme"},
      {"event over the client's limit",
       [] {
         return EventStream(
             {{"data: " + std::string((1 << 20) + 1, 'a') + "\n\n", 0}});
       },
       1, "server event exceeded the client's limit of 1048576 bytes"},
      {"status 500",
       [] {
         TestReply reply;
         reply.status = 500;
         reply.headers = {{"Content-Type", "application/json"}};
         reply.body = R"({"Code":"InvalidParameter.Speed","Message":"m"})";
         return reply;
       },
       6, "http status error, status=500"},
      {"business error",
       [] {
         TestReply reply;
         reply.headers = {{"Content-Type", "application/json"}};
         reply.body =
             R"({"Response":{"Error":{"Code":"InvalidParameter.UserSig)"
             R"(Expired","Message":"sig expired"},"RequestId":"req-9"}})";
         return reply;
       },
       4, "InvalidParameter.UserSigExpired: sig expired (RequestId: req-9)"},
      {"not json",
       [] {
         TestReply reply;
         reply.headers = {{"Content-Type", "text/html"}};
         reply.body = "<html>";
         return reply;
       },
       6, ""},
      {"events without content type",
       [&] {
         TestReply reply;
         reply.stream = test::AudioEventScript(stream.bytes, {});
         return reply;
       },
       0, ""},
      {"bad base64",
       [] {
         TestReply reply = EventStream(
             {{test::SseEventText(test::AudioEventJson(0, "@@@@", "false")),
               0}});
         reply.stream_end = TestReply::StreamEnd::kHoldOpen;
         return reply;
       },
       1, "invalid or incomplete Ogg Opus audio stream"},
      {"stream not begun",
       [&] {
         TestReply reply =
             EventStream({{test::SseEventText(test::AudioEventJson(
                               0, test::Base64Encode(stream.pages[2]), "")),
                           0}});
         reply.stream_end = TestReply::StreamEnd::kHoldOpen;
         return reply;
       },
       1, "invalid or incomplete Ogg Opus audio stream"},
      {"truncated at a clean end",
       [&] {
         return EventStream(test::AudioEventScript(
             stream.bytes.substr(0, stream.bytes.size() - 20), {}, false));
       },
       1, "invalid or incomplete Ogg Opus audio stream"},
      {"reset mid-stream",
       [&] {
         TestReply reply =
             EventStream(test::AudioEventScript(stream.bytes, {}, false));
         reply.stream_end = TestReply::StreamEnd::kReset;
         return reply;
       },
       5, "network error"},
      {"redirect loop",
       [&] {
         TestReply reply;
         reply.status = 302;
         reply.headers = {{"Location", server_.Url("/tts?contenttype=json")}};
         return reply;
       },
       1, "too many redirects: the service's redirects did not end"},
  };
  size_t index = 0;
  Serve([&] { return cases[index].reply(); });
  InitializeOk();
  for (index = 0; index < sizeof(cases) / sizeof(cases[0]); ++index) {
    SCOPED_TRACE(cases[index].name);
    const RecordingTtsListener::Completion done = SynthesizeOne(100 + index);
    EXPECT_EQ(100 + static_cast<int64_t>(index), done.turn);
    EXPECT_EQ(cases[index].code, done.code);
    EXPECT_EQ(cases[index].message, done.message);
    EXPECT_EQ(OnlineTTSPipeline::kReady, engine_->status());
  }
  EXPECT_EQ(0u, plain.RequestCount());
  // The events without content type carried the whole stream.
  EXPECT_EQ(ExpectedPcm(stream, 1, 312, 4 * 960), listener_->Pcm(105));

  PointAt("127.0.0.1:" + std::to_string(RefusingPort()));
  const RecordingTtsListener::Completion refused = SynthesizeOne(200);
  EXPECT_EQ(5, refused.code);
  EXPECT_EQ("network connect failed", refused.message);
}

// The built-in host is a reserved name: the request ends at once with the
// documented error, and no name reaches the resolver's hook.
TEST_F(OnlineTtsPipelineTest, BuiltInHostEndsWithoutLookingItUp) {
  // Refuses, and records, every name it is asked.
  test::NtpNameTable names({});
  ResetOnlineTtsSeamsForTesting();
  InitializeOk();
  const RecordingTtsListener::Completion done = SynthesizeOne(300);
  EXPECT_EQ(5, done.code);
  EXPECT_EQ("no service endpoint configured", done.message);
  EXPECT_TRUE(names.refused().empty());
  EXPECT_TRUE(IsReservedUrlHost("https://" + GetOnlineTtsSeams().host));
}

TEST_F(OnlineTtsPipelineTest, SecondSynthesizeWhileOneRunsIsRefused) {
  Serve([] {
    TestReply reply = EventStream({});
    reply.stream_end = TestReply::StreamEnd::kHoldOpen;
    return reply;
  });
  InitializeOk();
  // Back to back, before the first request's work ran on "nuvela_main".
  EXPECT_EQ(0, engine_->Synthesize(Request(1)));
  EXPECT_EQ(3, engine_->Synthesize(Request(2)));
  engine_->CancelAll();
  ASSERT_TRUE(listener_->WaitForCompletions(1));
  test::RunAndWait(GetMainDispatchQueue().get(), base::BindOnce([] {}));
  ASSERT_EQ(1u, listener_->completions().size());
  EXPECT_EQ(1, listener_->completions()[0].turn);
}

TEST_F(OnlineTtsPipelineTest, CancelAllReturnsToReadyAndItsFinishArrives) {
  test::OggOpusStreamOptions options;
  options.packets = 4;
  const test::OggOpusTestStream stream = test::WriteOggOpusStream(options);
  int served = 0;
  Serve([&] {
    if (served++ == 0) {
      TestReply reply =
          EventStream(test::AudioEventScript(stream.bytes, {200}, false));
      reply.stream_end = TestReply::StreamEnd::kHoldOpen;
      return reply;
    }
    return EventStream(test::AudioEventScript(stream.bytes, {}));
  });
  InitializeOk();
  ASSERT_EQ(0, engine_->Synthesize(Request(1)));
  // Cancel once the first request's audio has arrived.
  for (int i = 0; i < 6000 && listener_->Pcm(1).empty(); ++i)
    usleep(10000);
  ASSERT_FALSE(listener_->Pcm(1).empty());
  engine_->CancelAll();
  ASSERT_TRUE(listener_->WaitForCompletions(1));
  EXPECT_EQ(1, listener_->completions()[0].turn);
  EXPECT_EQ(0, listener_->completions()[0].code);
  EXPECT_EQ(OnlineTTSPipeline::kReady, engine_->status());

  const RecordingTtsListener::Completion next = SynthesizeOne(2);
  EXPECT_EQ(2, next.turn);
  EXPECT_EQ(0, next.code);
  EXPECT_EQ(ExpectedPcm(stream, 1, 312, 4 * 960), listener_->Pcm(2));
  EXPECT_EQ(2u, listener_->completions().size());
}

TEST_F(OnlineTtsPipelineTest, DestroyedMidStreamStopsItsRequest) {
  Serve([] {
    TestReply reply = EventStream({});
    reply.stream_end = TestReply::StreamEnd::kHoldOpen;
    return reply;
  });
  InitializeOk();
  ASSERT_EQ(0, engine_->Synthesize(Request(1)));
  for (int i = 0; i < 6000 && server_.RequestCount() == 0; ++i)
    usleep(10000);
  ASSERT_EQ(1u, server_.RequestCount());
  std::weak_ptr<OnlineTTSPipeline> weak = engine_;
  engine_.reset();
  test::RunAndWait(GetMainDispatchQueue().get(), base::BindOnce([] {}));
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace tts
}  // namespace voxcore
}  // namespace nuvela
