#include "sdk/voxcore/asr/zr_realtime_asr_impl.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bind.h"
#include "base/synchronization/waitable_event.h"
#include "gtest/gtest.h"
#include "nuvela_base/config_center/config_center.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/core/test/private_home.h"
#include "nuvela_base/core/test/run_and_wait.h"
#include "nuvela_base/logger/log_filter.h"
#include "nuvela_base/ntp/test/ntp_name_table.h"
#include "nuvela_base/test/scoped_resolver_names.h"
#include "platform/dispatch/dispatch.h"
#include "sdk/extensions/voiceprint_denoise/voiceprint_denoise_processor.h"
#include "sdk/voxcore/asr/asr_connection.h"
#include "sdk/voxcore/asr/asr_protocol.h"
#include "sdk/voxcore/asr/asr_session_seams.h"
#include "sdk/voxcore/asr/test/asr_test_server.h"
#include "sdk/voxcore/asr/test/client_threads.h"
#include "sdk/voxcore/asr/test/pcm_generators.h"
#include "sdk/voxcore/asr/test/zr_realtime_asr_impl_test_peer.h"
#include "sdk/voxcore/asr/zr_typing_emitter.h"
#include "sdk/zub/ptt/websockets/websockets_receive_backlog.h"
#include "sdk/voxcore/data_report/test/local_quality_service.h"
#include "sdk/zub/ptt/websockets/test/unanswering_listener.h"

namespace nuvela {
namespace voxcore {
namespace {

// Report caches and settings stay out of the real home.
test::PrivateHome g_home;

using std::chrono::milliseconds;
using test::AsrTestServer;

// Generous: under the sanitizers a TLS handshake takes a while.
constexpr milliseconds kWait{30000};
// The session's waits are divided by this in most tests (reconnect 200 ms,
// stop time-out 500 ms, heartbeat 50 ms after 100 ms of silence).
constexpr int kShorten = 10;
const char kAppId[] = "1400000001";
const char kUserSig[] = "user-signature-never-logged";

using test::ClientThreads;

struct Event {
  enum Kind { kStarted, kMessage, kStopped, kError, kVolume } kind;
  std::string text;  // voice id, message text or error message
  ASRMessage message;
  int32_t value = 0;  // error code or volume
  bool on_main_queue = false;
  // At an end (OnStopped, OnError): the client threads still running.
  int client_threads = 0;
};

// Records every call; waits are bounded and ended by the calls themselves.
class RecordingListener : public IRealtimeASRListener {
 public:
  void OnStarted(const std::string& voice_id) override {
    Add({Event::kStarted, voice_id, {}, 0});
  }
  void OnMessage(const ASRMessage& message) override {
    Add({Event::kMessage, message.source_text, message, 0});
  }
  // At an end: whether the connection was closed before the call, its
  // thread gone.
  void OnStopped() override {
    Add({Event::kStopped, "", {}, 0, false, ClientThreads()});
  }
  void OnError(int32_t code, const std::string& message) override {
    Add({Event::kError, message, {}, code, false, ClientThreads()});
  }
  void OnVolume(int32_t level) override {
    Add({Event::kVolume, "", {}, level});
  }

  int Count(Event::Kind kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    return CountLocked(kind);
  }
  // Messages heard with their completed flag set.
  int CompletedMessages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return completed_;
  }
  bool WaitForCompletedMessages(int count, milliseconds timeout = kWait) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout,
                             [&] { return completed_ >= count; });
  }
  // Waits for the session's end: an OnStopped or an OnError.
  bool WaitForEnd(milliseconds timeout = kWait) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      return CountLocked(Event::kStopped) + CountLocked(Event::kError) > 0;
    });
  }
  bool WaitFor(Event::Kind kind, int count, milliseconds timeout = kWait) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout,
                             [&] { return CountLocked(kind) >= count; });
  }
  std::vector<Event> Events(Event::Kind kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Event> out;
    for (const Event& e : events_) {
      if (e.kind == kind)
        out.push_back(e);
    }
    return out;
  }
  std::vector<Event> All() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<Event> AllButVolume() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Event> out;
    for (const Event& e : events_) {
      if (e.kind != Event::kVolume)
        out.push_back(e);
    }
    return out;
  }
  bool AllOnMainQueue() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::all_of(events_.begin(), events_.end(),
                       [](const Event& e) { return e.on_main_queue; });
  }

 private:
  void Add(Event e) {
    e.on_main_queue = pthread_main_np() != 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++counts_[e.kind];
      completed_ += e.kind == Event::kMessage && e.message.is_completed;
      events_.push_back(std::move(e));
    }
    changed_.notify_all();
  }
  // Kept per kind: a waiter wakes on every call, and floods make tens of
  // thousands.
  int CountLocked(Event::Kind kind) const { return counts_[kind]; }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  int counts_[Event::kVolume + 1] = {};
  int completed_ = 0;
};

std::string Bytes(const std::vector<int16_t>& pcm) {
  return std::string(reinterpret_cast<const char*>(pcm.data()), pcm.size() * 2);
}

// Returns once everything posted to the application's queue so far has run.
void DrainApplicationQueue() {
  base::WaitableEvent drained(base::WaitableEvent::ResetPolicy::MANUAL,
                              base::WaitableEvent::InitialState::NOT_SIGNALED);
  dispatch_async_f(dispatch_get_main_queue(), &drained, [](void* raw) {
    static_cast<base::WaitableEvent*>(raw)->Signal();
  });
  drained.Wait();
}

class AsrSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lines a test looks for print whatever earlier tests logged.
    LogFilterRegistry::GetInstance()->ForgetAllSitesForTesting();
    // Stopped sessions send their key metrics.
    ASSERT_TRUE(test::RouteQualityReportsToLoopback());
    ASSERT_TRUE(server_.Start());
    server_.ConfigureSessions(kShorten);
    // No silence unless a test asks for it: it would mix into the audio
    // the tests compare.
    SetIdleBeforeSilence(60000);
    session_ = std::make_shared<ZRRealtimeASRImpl>();
    // No noise suppression unless a test asks for it: it changes the audio
    // the tests compare.
    session_->CallExperimentalAPI(
        "{\"api\":\"setExtraParams\",\"params\":{"
        "\"clientDenoiseStrategy\":0}}");
  }

  static void SetIdleBeforeSilence(int64_t ms) {
    AsrSessionSeams seams = GetAsrSessionSeams();
    seams.idle_before_silence_ms = ms;
    SetAsrSessionSeamsForTesting(seams);
  }

  void TearDown() override {
    // Nothing keeps a session alive but its owner (a task running on it
    // holds it only for a moment).
    std::weak_ptr<ZRRealtimeASRImpl> weak = session_;
    session_.reset();
    EXPECT_TRUE(server_.WaitUntil([&] { return weak.expired(); }));
    AsrTestServer::RestoreSessions();
  }

  static void SetStopTimeout(int64_t ms) {
    AsrSessionSeams seams = GetAsrSessionSeams();
    seams.stop_timeout_ms = ms;
    SetAsrSessionSeamsForTesting(seams);
  }

  // Long receive time-out: a close seen only through it fails the waits.
  static void SetReceiveTimeout(int32_t seconds) {
    AsrSessionSeams seams = GetAsrSessionSeams();
    seams.options.receive_timeout_seconds = seconds;
    SetAsrSessionSeamsForTesting(seams);
  }

  void SetTypingStep(int ms) {
    session_->CallExperimentalAPI(
        "{\"api\":\"setExtraParams\",\"params\":{"
        "\"clientTypingStepIntervalMs\":" +
        std::to_string(ms) + "}}");
  }

  // Typing off, so that messages arrive whole; then the listener.
  void Listen() {
    SetTypingStep(0);
    session_->SetListener(listener_);
  }

  ASRStartParams Params(const std::string& app_id = kAppId) {
    ASRStartParams p;
    p.sdk_app_id = app_id;
    p.user_sig = kUserSig;
    p.voice_id = "voice-7";
    p.source_language = "zh";
    p.enable_custom_capture = true;
    return p;
  }

  // Starts and waits for the |nth| OnStarted.
  [[nodiscard]] bool StartConnected(int nth = 1,
                                    const ASRStartParams& params = {}) {
    session_->Start(params.sdk_app_id.empty() ? Params() : params);
    return listener_->WaitFor(Event::kStarted, nth);
  }

  // Feeds |pcm| in chunks of |chunk| samples.
  void Feed(const std::vector<int16_t>& pcm,
            size_t chunk,
            uint32_t rate,
            uint32_t channels) {
    for (size_t i = 0; i < pcm.size(); i += chunk) {
      size_t n = std::min(chunk, pcm.size() - i);
      session_->FeedPcmData(pcm.data() + i, n, rate, channels);
    }
  }

  // Runs on "nuvela_main" after everything posted there so far.
  AsrSampleCounts Counts() {
    AsrSampleCounts counts;
    test::RunAndWait(GetMainDispatchQueue().get(),
                     base::BindOnce(
                         [](ZRRealtimeASRImpl* s, AsrSampleCounts* out) {
                           *out = ZRRealtimeASRImplTestPeer::Counts(*s);
                         },
                         session_.get(), &counts));
    return counts;
  }

  size_t ReceivePeakBytes() {
    size_t bytes = 0;
    test::RunAndWait(GetMainDispatchQueue().get(),
                     base::BindOnce(
                         [](ZRRealtimeASRImpl* s, size_t* out) {
                           *out = ZRRealtimeASRImplTestPeer::ReceivePeakBytes(*s);
                         },
                         session_.get(), &bytes));
    return bytes;
  }
  size_t ReceiveHeldBytes() {
    size_t bytes = 0;
    test::RunAndWait(GetMainDispatchQueue().get(),
                     base::BindOnce(
                         [](ZRRealtimeASRImpl* s, size_t* out) {
                           *out = ZRRealtimeASRImplTestPeer::ReceiveHeldBytes(*s);
                         },
                         session_.get(), &bytes));
    return bytes;
  }

  bool IsConnected() {
    bool connected = false;
    test::RunAndWait(GetMainDispatchQueue().get(),
                     base::BindOnce(
                         [](ZRRealtimeASRImpl* s, bool* out) {
                           *out = ZRRealtimeASRImplTestPeer::connected(*s);
                         },
                         session_.get(), &connected));
    return connected;
  }

  // Lines logged since this test began containing |text|.
  int LogCount(const std::string& text) {
    std::vector<std::string> lines = Log()->lines();
    int n = 0;
    for (size_t i = log_start_; i < lines.size(); ++i)
      n += lines[i].find(text) != std::string::npos;
    return n;
  }

  // One capture for the whole process: threads that are not the test's (the
  // thread watchdog, a session's connection) log at any time, and a capture
  // must not go while one of them writes into it.
  static test::LogCapture* Log() {
    static test::LogCapture* capture = new test::LogCapture();
    return capture;
  }

  // Keeps "nuvela_main" busy from its construction until Release or its
  // destruction, as a session slowed down by its own work.
  class BusyMain {
   public:
    BusyMain() {
      auto started = std::make_shared<base::WaitableEvent>(
          base::WaitableEvent::ResetPolicy::MANUAL,
          base::WaitableEvent::InitialState::NOT_SIGNALED);
      PostTaskToMain(FROM_HERE, base::BindOnce(
                                    [](std::shared_ptr<base::WaitableEvent> s,
                                       std::shared_ptr<base::WaitableEvent> r) {
                                      s->Signal();
                                      r->Wait();
                                    },
                                    started, release_));
      started->Wait();
    }
    ~BusyMain() { Release(); }
    void Release() { release_->Signal(); }

   private:
    const std::shared_ptr<base::WaitableEvent> release_ =
        std::make_shared<base::WaitableEvent>(
            base::WaitableEvent::ResetPolicy::MANUAL,
            base::WaitableEvent::InitialState::NOT_SIGNALED);
  };

  // Partial replies of 900 KiB, one after another as fast as the session's
  // connection reads them.
  static constexpr int kFloodReplies = 200;
  void FloodWithPartials() {
    const std::string text(900 * 1024 - 200, 'x');
    server_.websocket_server().SendTextRepeatedly(
        AsrTestServer::ResultJson(0, 1, text, 0, 100), kFloodReplies);
  }

  // Stops the session; its end callback comes within the stop time-out and
  // a second. The time is recorded under |label| when one is given.
  void StopWithinTheTimeOut(const char* label = nullptr) {
    const auto stop = std::chrono::steady_clock::now();
    session_->Stop();
    ASSERT_TRUE(listener_->WaitForEnd());
    const auto took = std::chrono::duration_cast<milliseconds>(
        std::chrono::steady_clock::now() - stop);
    if (label) {
      RecordProperty(std::string("stop_to_end_ms: ") + label,
                     static_cast<int>(took.count()));
    }
    EXPECT_LT(took.count(), GetAsrSessionSeams().stop_timeout_ms + 1000);
  }

  // Shuts the session down (its time is recorded: the bound on it is the
  // stuck-thread test's), then waits for what the application's queue was
  // given before.
  void ShutdownAndDrain() {
    const auto begin = std::chrono::steady_clock::now();
    session_->Shutdown();
    RecordProperty(
        "shutdown_ms",
        static_cast<int>(std::chrono::duration_cast<milliseconds>(
                             std::chrono::steady_clock::now() - begin)
                             .count()));
    DrainApplicationQueue();
  }

  // The session's end, which must be one OnError(3002) after everything
  // else the listener heard, and no OnStopped.
  Event TheOneErrorEnd() {
    EXPECT_EQ(0, listener_->Count(Event::kStopped));
    std::vector<Event> errors = listener_->Events(Event::kError);
    EXPECT_EQ(1u, errors.size());
    if (errors.empty())
      return Event{Event::kError, "", {}, 0};
    EXPECT_EQ(ZRRealtimeASRImpl::kErrorConnect, errors[0].value);
    EXPECT_EQ(Event::kError, listener_->AllButVolume().back().kind);
    return errors[0];
  }

  // Waits until the service's writes have stood still for half a second;
  // how many frames (greeting included) it wrote.
  int WaitUntilTheServiceStands() {
    test::FakeWebSocketServer& wss = server_.websocket_server();
    int last = wss.frames_sent();
    auto moved = std::chrono::steady_clock::now();
    const auto give_up = moved + kWait;
    while (std::chrono::steady_clock::now() - moved < milliseconds(500) &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(milliseconds(10));
      if (wss.frames_sent() != last) {
        last = wss.frames_sent();
        moved = std::chrono::steady_clock::now();
      }
    }
    return last;
  }

  // |count| final replies of |size| bytes each, JSON included, each
  // numbered in its text; |texts| gets the text of each.
  static void NumberedReplies(int count,
                              size_t size,
                              std::vector<std::string>* replies,
                              std::vector<std::string>* texts) {
    const std::string shell = AsrTestServer::ResultJson(0, 2, "", 0, 100);
    for (int i = 0; i < count; ++i) {
      std::string text = std::to_string(i) + ":";
      // Index digits and text digits grow alike: the shell's size plus the
      // text's, less what the index adds, is the reply's.
      const size_t fixed =
          shell.size() - 1 + std::to_string(i).size() + text.size();
      text.append(size - fixed, static_cast<char>('a' + i % 26));
      replies->push_back(AsrTestServer::ResultJson(i, 2, text, 0, 100));
      ASSERT_EQ(size, replies->back().size());
      texts->push_back(std::move(text));
    }
  }

  // Waits while replies keep coming, up to |count| of them; how many the
  // listener heard.
  int WaitWhileRepliesCome(int count) {
    int heard = listener_->Count(Event::kMessage);
    while (heard < count) {
      listener_->WaitFor(Event::kMessage, heard + 1, milliseconds(8000));
      const int now = listener_->Count(Event::kMessage);
      if (now == heard)
        break;
      heard = now;
    }
    return heard;
  }

  // Waits while completed replies keep coming, up to |count| of them; how
  // many the listener completed. A drain of megabytes takes what the
  // machine gives it: only a stall of 8 s fails.
  int WaitWhileCompletedRepliesCome(int count) {
    int heard = listener_->CompletedMessages();
    while (heard < count) {
      listener_->WaitForCompletedMessages(heard + 1, milliseconds(8000));
      const int now = listener_->CompletedMessages();
      if (now == heard)
        break;
      heard = now;
    }
    return heard;
  }

  // Waits for the session's end while the listener still completes
  // replies before it; false after 8 s with neither.
  bool WaitForEndWhileRepliesCome() {
    int heard = listener_->CompletedMessages();
    while (!listener_->WaitForEnd(milliseconds(8000))) {
      const int now = listener_->CompletedMessages();
      if (now == heard)
        return false;
      heard = now;
    }
    return true;
  }

  const size_t log_start_ = Log()->lines().size();
  AsrTestServer server_;
  std::shared_ptr<RecordingListener> listener_ =
      std::make_shared<RecordingListener>();
  std::shared_ptr<ZRRealtimeASRImpl> session_;
};

TEST_F(AsrSessionTest, StreamsFedAudioEndToEnd) {
  Listen();
  ASSERT_TRUE(StartConnected());
  // 1 s of 44.1 kHz stereo in 20 ms chunks: 25 frames of 1280 bytes.
  std::vector<int16_t> pcm = test::MakeSine(44100, 2, 1000);
  Feed(pcm, 1764, 44100, 2);
  ASSERT_TRUE(server_.WaitForAudioBytes(25 * 1280));
  session_->Stop();
  ASSERT_TRUE(listener_->WaitFor(Event::kStopped, 1));

  std::vector<AsrTestServer::Connection> connections = server_.connections();
  ASSERT_EQ(1u, connections.size());
  const AsrTestServer::Connection& c = connections[0];
  EXPECT_EQ(AsrTestServer::kPrimaryAddress, c.address);
  EXPECT_EQ("/asr/v2/1400000001", c.path);
  EXPECT_EQ(kAppId, c.Header("X-Mova-SdkAppId"));
  EXPECT_EQ(kUserSig, c.Header("X-Mova-UserSig"));
  std::vector<std::string> keys;
  for (const auto& pair : c.query_pairs)
    keys.push_back(pair.first);
  EXPECT_EQ((std::vector<std::string>{
                "platform", "version", "secretid", "timestamp", "expired",
                "nonce", "signature", "voice_format", "voice_id", "language",
                "engine_model_type", "needvad"}),
            keys);
  EXPECT_EQ("ios", c.Param("platform"));
  EXPECT_EQ("13.6.0.243", c.Param("version"));
  EXPECT_EQ(kAppId, c.Param("secretid"));
  EXPECT_EQ(kUserSig, c.Param("signature"));
  EXPECT_EQ("voice-7", c.Param("voice_id"));
  EXPECT_EQ("zh", c.Param("language"));
  EXPECT_EQ(86400,
            std::stoll(c.Param("expired")) - std::stoll(c.Param("timestamp")));
  int64_t nonce = std::stoll(c.Param("nonce"));
  EXPECT_GE(nonce, 1);
  EXPECT_LE(nonce, 1000000000);

  std::vector<const AsrTestServer::Frame*> audio = c.BinaryFrames();
  ASSERT_EQ(25u, audio.size());
  for (const AsrTestServer::Frame* f : audio)
    EXPECT_EQ(1280u, f->payload.size());
  std::vector<const AsrTestServer::Frame*> text = c.TextFrames();
  ASSERT_EQ(1u, text.size());
  EXPECT_EQ("{\"type\":\"end\"}", text[0]->payload);
  EXPECT_EQ(14u, text[0]->payload.size());
  EXPECT_GE(text[0]->received_at, audio.back()->received_at);
  EXPECT_EQ(c.frames.back().payload, text[0]->payload);

  // Each chunk gave one volume report; every call came on the main queue.
  EXPECT_EQ(50, listener_->Count(Event::kVolume));
  EXPECT_TRUE(listener_->AllOnMainQueue());
  // The signature never reaches the log; the logged query masks it.
  EXPECT_EQ(0, LogCount(kUserSig));
  EXPECT_EQ(1, LogCount("signature=***"));
  EXPECT_EQ(1, LogCount("user_sig_len:27"));
}

TEST_F(AsrSessionTest, SixteenKilohertzMonoArrivesUnchanged) {
  Listen();
  ASSERT_TRUE(StartConnected());
  std::vector<int16_t> pcm = test::MakeNumberedSignal(0, 16000);
  // Uneven pieces: leftovers wait for the next call.
  Feed(pcm, 1000, 16000, 1);
  ASSERT_TRUE(server_.WaitForAudioBytes(32000));
  EXPECT_TRUE(Bytes(pcm) == server_.connections()[0].AudioBytes());
}

TEST_F(AsrSessionTest, ChoosesTheEndpointByApplicationId) {
  const std::pair<const char*, const char*> cases[] = {
      {"1400000000", AsrTestServer::kPrimaryAddress},
      {"1399999999", AsrTestServer::kInternationalAddress},
      {"abc", AsrTestServer::kInternationalAddress},
      {"99999999999", AsrTestServer::kInternationalAddress},
  };
  Listen();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    ++n;
    ASSERT_TRUE(StartConnected(n, Params(c.first)));
    std::vector<AsrTestServer::Connection> all = server_.connections();
    ASSERT_EQ(static_cast<size_t>(n), all.size());
    EXPECT_EQ(c.second, all.back().address);
    EXPECT_EQ(std::string("/asr/v2/") + c.first, all.back().path);
    session_->Stop();
    ASSERT_TRUE(listener_->WaitFor(Event::kStopped, n));
  }
  // A new nonce for every connection.
  std::vector<AsrTestServer::Connection> all = server_.connections();
  EXPECT_NE(all[0].Param("nonce"), all[1].Param("nonce"));
}

TEST_F(AsrSessionTest, ExtraParametersAndEncoding) {
  Listen();
  session_->CallExperimentalAPI(
      "{\"api\":\"setExtraParams\",\"params\":{\"extraRequestParams\":"
      "\"needvad=0&foo=a b&secretid=1&flag\"}}");
  ASRStartParams p = Params();
  p.voice_id = "\xE4\xB8\xAD";
  p.source_language = "";
  ASSERT_TRUE(StartConnected(1, p));
  AsrTestServer::Connection c = server_.connections()[0];
  const std::string tail = "needvad=0&foo=a%20b&flag=";
  ASSERT_GE(c.query.size(), tail.size());
  EXPECT_EQ(tail, c.query.substr(c.query.size() - tail.size()));
  EXPECT_EQ(kAppId, c.Param("secretid"));
  EXPECT_EQ("%E4%B8%AD", c.Param("voice_id"));
  EXPECT_FALSE(c.HasParam("language"));
  EXPECT_EQ(1, LogCount("[voxcore-asr]requestParams key 'secretid' is "
                        "protected, ignored"));
}

TEST_F(AsrSessionTest, SegmentIdsSpeakersAndStopOnFinal) {
  Listen();
  ASSERT_TRUE(StartConnected());
  server_.Send(AsrTestServer::ResultJson(0, 0, "a", 0, 100));
  server_.Send(AsrTestServer::ResultJson(0, 2, "ab", 0, 200));
  server_.Send(AsrTestServer::ResultJson(1, 0, "c", 300, 400));
  server_.Send(AsrTestServer::ResultJson(1, 2, "cd", 300, 500));
  // A final with two speakers: two completed messages with consecutive ids.
  server_.Send(
      "{\"code\":0,\"result\":{\"index\":2,\"slice_type\":2,\"voice_text_str\":"
      "\"xy\",\"speaker_segments\":[{\"speaker_id\":1,\"start_time\":600,"
      "\"end_time\":700,\"text\":\"x\"},{\"speaker_id\":2,\"text\":\"y\"}]}}");
  server_.Send(AsrTestServer::ResultJson(3, 2, "z", 800, 900));
  ASSERT_TRUE(listener_->WaitFor(Event::kMessage, 7));
  std::vector<Event> messages = listener_->Events(Event::kMessage);
  struct Expected {
    const char* id;
    const char* text;
    bool completed;
    int32_t speaker, start, end;
  };
  const Expected expected[] = {
      {"0", "a", false, -1, 0, 100},   {"0", "ab", true, -1, 0, 200},
      {"1", "c", false, -1, 300, 400}, {"1", "cd", true, -1, 300, 500},
      {"2", "x", true, 1, 600, 700},   {"3", "y", true, 2, -1, -1},
      {"4", "z", true, -1, 800, 900},
  };
  ASSERT_EQ(7u, messages.size());
  for (size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    const ASRMessage& m = messages[i].message;
    EXPECT_EQ(expected[i].id, m.segment_id);
    EXPECT_EQ(expected[i].text, m.source_text);
    EXPECT_EQ(expected[i].completed, m.is_completed);
    EXPECT_EQ(expected[i].speaker, m.speaker_id);
    EXPECT_EQ(expected[i].start, m.start_time);
    EXPECT_EQ(expected[i].end, m.end_time);
    EXPECT_NE(std::string::npos, m.extra_info.find("\"code\":0"));
  }
  // "final":1 with a partial pending: it arrives completed, then OnStopped.
  server_.Send(AsrTestServer::ResultJson(4, 0, "w", 1000, 1100));
  server_.Send(AsrTestServer::FinalJson());
  ASSERT_TRUE(listener_->WaitFor(Event::kStopped, 1));
  std::vector<Event> all = listener_->AllButVolume();
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(Event::kMessage, all[all.size() - 3].kind);
  EXPECT_FALSE(all[all.size() - 3].message.is_completed);
  EXPECT_EQ("w", all[all.size() - 2].text);
  EXPECT_TRUE(all[all.size() - 2].message.is_completed);
  EXPECT_EQ(Event::kStopped, all.back().kind);
}

TEST_F(AsrSessionTest, AFinalWithoutTextStillCompletesItsSegment) {
  SetTypingStep(150);
  session_->SetListener(listener_);
  ASSERT_TRUE(StartConnected());
  // The final carries no text at all: the listener still hears the
  // sentence end, and the next sentence opens a new segment.
  server_.Send(
      "{\"code\":0,\"result\":{\"index\":0,\"slice_type\":2,"
      "\"start_time\":0,\"end_time\":200}}");
  server_.Send(AsrTestServer::ResultJson(1, 2, "c", 300, 400));
  ASSERT_TRUE(listener_->WaitFor(Event::kMessage, 2));
  std::vector<Event> messages = listener_->Events(Event::kMessage);
  ASSERT_EQ(2u, messages.size());
  EXPECT_EQ("", messages[0].message.source_text);
  EXPECT_TRUE(messages[0].message.is_completed);
  EXPECT_EQ("0", messages[0].message.segment_id);
  EXPECT_EQ(200, messages[0].message.end_time);
  EXPECT_EQ("c", messages[1].message.source_text);
  EXPECT_EQ("1", messages[1].message.segment_id);
}

// Replies arrive whole up to the client's bound, however long; a longer one
// is refused in so many words, retried, and none of it logged.
TEST_F(AsrSessionTest, LongRepliesArriveWholeUpToTheBound) {
  Listen();
  ASSERT_TRUE(StartConnected());
  // The longest reply that fits: the text fills the bound but for the
  // JSON around it.
  const std::string frame_of = AsrTestServer::ResultJson(0, 2, "", 0, 100);
  const std::string longest_text(
      kWebsocketsMaxReceivedMessageLength - frame_of.size(), 'a');
  const std::string longest =
      AsrTestServer::ResultJson(0, 2, longest_text, 0, 100);
  ASSERT_EQ(kWebsocketsMaxReceivedMessageLength, longest.size());
  server_.Send(longest);
  ASSERT_TRUE(listener_->WaitFor(Event::kMessage, 1));
  EXPECT_TRUE(listener_->Events(Event::kMessage)[0].text == longest_text);
  EXPECT_TRUE(listener_->Events(Event::kMessage)[0].message.is_completed);
  RecordProperty("longest_reply_bytes", static_cast<int>(longest.size()));

  // One byte more: refused, retried on a new connection, not logged.
  const std::string over = AsrTestServer::ResultJson(
      1, 2, std::string(longest_text.size() + 1, 'b'), 0, 100);
  server_.Send(over);
  ASSERT_TRUE(listener_->WaitFor(Event::kStarted, 2));
  EXPECT_EQ(1, listener_->Count(Event::kMessage));
  EXPECT_EQ(0, listener_->Count(Event::kError));
  EXPECT_EQ(2, server_.connection_count());
  EXPECT_EQ(1, LogCount("code=3004 msg=WebSocket reply longer than 1048576 "
                        "bytes"));
  EXPECT_EQ(0, LogCount("bbbbbbbbbbbbbbbb"));
  // The new connection carries on.
  server_.Send(AsrTestServer::ResultJson(0, 2, "ok", 0, 100));
  ASSERT_TRUE(listener_->WaitFor(Event::kMessage, 2));
  EXPECT_EQ("ok", listener_->Events(Event::kMessage)[1].text);
}

// The service's name gives first an address that drops every packet, then
// the server's: the session connects on its first attempt, within the
// connect time-out.
TEST_F(AsrSessionTest, ANameWhoseFirstAddressDropsPacketsStillConnects) {
  test::UnansweringListener silent;
  ASSERT_TRUE(silent.Start("127.0.0.3", server_.port()));
  test::ScopedResolverNames names(
      {{AsrTestServer::kServerName,
        {"127.0.0.3", AsrTestServer::kPrimaryAddress}}});
  AsrSessionSeams seams = GetAsrSessionSeams();
  seams.primary_host = AsrTestServer::kServerName;
  SetAsrSessionSeamsForTesting(seams);
  Listen();
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(StartConnected());
  const auto took = std::chrono::duration_cast<milliseconds>(
      std::chrono::steady_clock::now() - begin);
  RecordProperty("connect_ms", static_cast<int>(took.count()));
  EXPECT_LT(took, milliseconds(seams.options.timeout_seconds * 1000));
  EXPECT_EQ(1, server_.connection_count());
  EXPECT_EQ(0, LogCount("HandleError"));
  EXPECT_EQ(AsrTestServer::kPrimaryAddress, server_.connections()[0].address);
}

// The connection drops and Stop comes before it is back: the application
// hears an error that says how much audio never left, not OnStopped.
TEST_F(AsrSessionTest, StopWhileTheConnectionIsDownSaysWhatWasNotSent) {
  Listen();
  ASSERT_TRUE(StartConnected());
  const std::vector<int16_t> first = test::MakeNumberedSignal(0, 16000);
  Feed(first, 320, 16000, 1);
  ASSERT_TRUE(server_.WaitForAudioBytes(first.size() * 2));
  // The connection resets, and no new one is taken.
  server_.RefuseConnections(true);
  server_.CloseAbruptly();
  ASSERT_TRUE(server_.WaitUntil([&] { return !IsConnected(); }));
  const std::vector<int16_t> second = test::MakeNumberedSignal(16000, 16000);
  Feed(second, 320, 16000, 1);
  session_->Stop();
  ASSERT_TRUE(listener_->WaitForEnd());
  EXPECT_EQ(0, listener_->Count(Event::kStopped));
  ASSERT_EQ(1, listener_->Count(Event::kError));
  const Event error = listener_->Events(Event::kError)[0];
  EXPECT_EQ(3002, error.value);
  const std::string prefix =
      "WebSocket connect error: stopped before the service confirmed the "
      "end, ";
  ASSERT_EQ(0u, error.text.find(prefix)) << error.text;
  const long long not_sent_ms = std::stoll(error.text.substr(prefix.size()));
  EXPECT_EQ(" ms of audio not sent",
            error.text.substr(error.text.find(' ', prefix.size())));
  // At least the second second was never sent; and no more than what the
  // server is missing, by its own count.
  size_t received = 0;
  for (const AsrTestServer::Connection& c : server_.connections())
    received += c.AudioBytes().size();
  const long long missing_ms = static_cast<long long>(
      ((first.size() + second.size()) * 2 - received) / 32);
  EXPECT_GE(not_sent_ms, 1000);
  EXPECT_LE(not_sent_ms, missing_ms);
  RecordProperty("not_sent_ms", static_cast<int>(not_sent_ms));
  RecordProperty("received_bytes", static_cast<int>(received));
  server_.RefuseConnections(false);
}

// Audio the 5 s cap dropped while the connection was down never left
// either: the error counts it beside what was still buffered.
TEST_F(AsrSessionTest, StopAfterTheCapDroppedAudioCountsItAsNotSent) {
  Listen();
  ASSERT_TRUE(StartConnected());
  const std::vector<int16_t> first = test::MakeNumberedSignal(0, 16000);
  Feed(first, 320, 16000, 1);
  ASSERT_TRUE(server_.WaitForAudioBytes(first.size() * 2));
  server_.RefuseConnections(true);
  server_.CloseAbruptly();
  ASSERT_TRUE(server_.WaitUntil([&] { return !IsConnected(); }));
  // Eight seconds while down: more than the cap keeps.
  const std::vector<int16_t> second =
      test::MakeNumberedSignal(16000, 8 * 16000);
  Feed(second, 320, 16000, 1);
  ASSERT_GT(Counts().dropped_by_cap, 0);
  session_->Stop();
  ASSERT_TRUE(listener_->WaitForEnd());
  ASSERT_EQ(1, listener_->Count(Event::kError));
  const std::string text = listener_->Events(Event::kError)[0].text;
  const std::string prefix =
      "WebSocket connect error: stopped before the service confirmed the "
      "end, ";
  ASSERT_EQ(0u, text.find(prefix)) << text;
  const long long not_sent_ms = std::stoll(text.substr(prefix.size()));
  size_t received = 0;
  for (const AsrTestServer::Connection& c : server_.connections())
    received += c.AudioBytes().size();
  const long long missing_ms = static_cast<long long>(
      ((first.size() + second.size()) * 2 - received) / 32);
  // By the server's own count: everything it misses, to the frame.
  EXPECT_GE(not_sent_ms, 8000);
  EXPECT_LE(not_sent_ms, missing_ms);
  EXPECT_GE(not_sent_ms, missing_ms - 40);
  server_.RefuseConnections(false);
}

// Floods of tens of megabytes drained to the last reply: the plain and
// ThreadSanitizer builds run them; under AddressSanitizer at -O0, beside
// the rest of its lane, they take minutes (CI leaves the fixture out there).
class AsrSessionFloodTest : public AsrSessionTest {};

// A service floods the session with long replies while the session is busy:
// the connection stops reading once a bounded amount waits (the service's
// writes stand still). A Stop then waits for the service's end, however
// long the flood; Shutdown during it ends the stop with exactly one end, an
// OnError that says what the listener was not given.
TEST_F(AsrSessionTest, RepliesWaitingForTheSessionAreBounded) {
  Listen();
  ASSERT_TRUE(StartConnected());
  BusyMain busy;
  FloodWithPartials();
  const int written = WaitUntilTheServiceStands();
  RecordProperty("frames_written_while_busy", written);
  // The greeting, the 2 MiB bound and one reply over it; beside them only
  // what the sockets' buffers hold.
  EXPECT_LT(written, 1 + kFloodReplies / 10);
  session_->Stop();
  busy.Release();
  ASSERT_TRUE(listener_->WaitFor(Event::kMessage, 3));
  ShutdownAndDrain();
  // The replies heard: a few, not the whole flood; then one end.
  const Event end = TheOneErrorEnd();
  EXPECT_EQ(0u, end.text.find("WebSocket connect error: stopped before the "
                              "service confirmed the end"))
      << end.text;
  EXPECT_LT(listener_->Count(Event::kMessage), kFloodReplies / 2);
  EXPECT_EQ(0u, ReceiveHeldBytes());
}

// The same flood: Shutdown, as the public object's destruction, waits for
// one reply at most, not for every reply received.
TEST_F(AsrSessionTest, ShutdownDoesNotWaitForTheRepliesReceived) {
  Listen();
  ASSERT_TRUE(StartConnected());
  BusyMain busy;
  FloodWithPartials();
  WaitUntilTheServiceStands();
  // Shutdown posts its task while "nuvela_main" is still busy (most
  // likely; later, a few more replies would be heard).
  std::thread release([&busy] {
    std::this_thread::sleep_for(milliseconds(100));
    busy.Release();
  });
  session_->Shutdown();
  release.join();
  // What the listener is still to hear was posted before Shutdown
  // returned.
  test::RunAndWait(GetMainDispatchQueue().get(), base::BindOnce([] {}));
  const int heard = listener_->Count(Event::kMessage);
  RecordProperty("replies_heard", heard);
  EXPECT_LE(heard, 5);
  EXPECT_EQ(0, listener_->Count(Event::kStopped));
  EXPECT_EQ(0, listener_->Count(Event::kError));
}

// Holds the application's queue (where listener calls run) for |ms|, from
// the moment it runs; returns once the hold has begun.
void HoldApplicationQueue(int ms) {
  struct Hold {
    base::WaitableEvent begun{base::WaitableEvent::ResetPolicy::MANUAL,
                              base::WaitableEvent::InitialState::NOT_SIGNALED};
    int ms = 0;
  };
  auto hold = std::make_shared<Hold>();
  hold->ms = ms;
  auto* context = new std::shared_ptr<Hold>(hold);
  dispatch_async_f(dispatch_get_main_queue(), context, [](void* raw) {
    std::unique_ptr<std::shared_ptr<Hold>> held(
        static_cast<std::shared_ptr<Hold>*>(raw));
    (*held)->begun.Signal();
    std::this_thread::sleep_for(milliseconds((*held)->ms));
  });
  hold->begun.Wait();
}

// A service that sends its replies as fast as the socket takes them, each
// in a frame of its own: the connection stops reading at the bound and
// starts again every time the session catches up, so every reply reaches
// the listener once and in order, whatever its size and however long the
// application holds its queue; the Stop after them ends with one
// OnStopped within the stop time-out.
TEST_F(AsrSessionFloodTest, EveryReplyArrivesThroughPausesAtTheBound) {
  struct Case {
    const char* name;
    int count;
    size_t size;  // of each reply, JSON included
    int hold_application_ms;
  };
  const Case cases[] = {
      {"20000 of 1 KiB", 20000, 1024, 0},
      {"80 of 256 KiB", 80, 256 * 1024, 0},
      {"8 of 1 MiB", 8, size_t{1} << 20, 0},
      {"80 of 256 KiB, application held 2 s", 80, 256 * 1024, 2000},
      {"20000 of 1 KiB, application held 2 s", 20000, 1024, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    listener_ = std::make_shared<RecordingListener>();
    Listen();
    ASSERT_TRUE(StartConnected());
    std::vector<std::string> replies;
    std::vector<std::string> texts;
    NumberedReplies(c.count, c.size, &replies, &texts);
    if (c.hold_application_ms > 0)
      HoldApplicationQueue(c.hold_application_ms);
    server_.websocket_server().SendTexts(std::move(replies));
    WaitWhileRepliesCome(c.count);
    std::vector<Event> messages = listener_->Events(Event::kMessage);
    RecordProperty(std::string("heard: ") + c.name,
                   static_cast<int>(messages.size()));
    ASSERT_EQ(static_cast<size_t>(c.count), messages.size());
    for (int i = 0; i < c.count; ++i) {
      if (messages[i].text != texts[i]) {
        ADD_FAILURE() << "reply " << i << " out of place";
        break;
      }
    }
    ASSERT_NO_FATAL_FAILURE(StopWithinTheTimeOut());
    EXPECT_EQ(1, listener_->Count(Event::kStopped));
    EXPECT_EQ(0, listener_->Count(Event::kError));
  }
}

void ExpectEveryReplyOnceInOrder(const std::vector<Event>& messages,
                                 const std::vector<std::string>& texts);

// A service that builds its whole stream first (the upgrade's reply, the
// greeting and every reply) and writes it in 64 KiB writes while it goes on
// reading, so that 16 KiB TLS records arrive back to back, each holding
// many replies or a piece of one: reading stops at the bound inside what
// the connection has just read and must start again all the same. Every
// reply arrives once and in order, and the Stop after them ends with one
// OnStopped within the stop time-out.
TEST_F(AsrSessionFloodTest, EveryReplyArrivesFromAServiceWritingLargeRecords) {
  struct Case {
    const char* name;
    int count;
    size_t size;  // of each reply, JSON included
  };
  const Case cases[] = {
      {"80 of 256 KiB", 80, 256 * 1024},
      {"320 of 64 KiB", 320, 64 * 1024},
      {"20000 of 1 KiB", 20000, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    listener_ = std::make_shared<RecordingListener>();
    Listen();
    std::vector<std::string> replies;
    std::vector<std::string> texts;
    NumberedReplies(c.count, c.size, &replies, &texts);
    replies.insert(replies.begin(), AsrTestServer::GreetingJson());
    server_.websocket_server().StreamOnUpgrade(std::move(replies), 64 * 1024);
    ASSERT_TRUE(StartConnected());
    // Typing is on: a pause in the stream longer than a step shows as a
    // typed prefix before the reply whole, so replies are counted whole.
    const int heard = WaitWhileCompletedRepliesCome(c.count);
    RecordProperty(std::string("heard: ") + c.name, heard);
    ASSERT_EQ(c.count, heard);
    ExpectEveryReplyOnceInOrder(listener_->Events(Event::kMessage), texts);
    ASSERT_NO_FATAL_FAILURE(StopWithinTheTimeOut());
    EXPECT_EQ(1, listener_->Count(Event::kStopped));
    EXPECT_EQ(0, listener_->Count(Event::kError));
  }
}

// A service that reads nothing while it floods its replies, each written
// on its own as soon as the socket takes it, after the application fed
// audio faster than real time: the audio fills the connection's socket,
// which takes no write until the client reads again. Reading must start
// again after every pause at the bound all the same: every reply arrives
// once and in order, and the Stop after them ends with exactly one
// OnStopped or OnError within the stop time-out plus one second.
TEST_F(AsrSessionFloodTest, EveryReplyArrivesWhileTheAudioIsBackedUp) {
  struct Case {
    const char* name;
    int count;
    size_t size;  // of each reply, JSON included
  };
  const Case cases[] = {
      {"80 of 256 KiB", 80, 256 * 1024},
      {"20000 of 1 KiB", 20000, 1024},
  };
  // More than the client's socket (4 MiB at most) and a service that does
  // not read take together.
  const std::vector<int16_t> pcm = test::MakeNumberedSignal(0, 16000 * 160);
  // The service answers no ping while it does not read.
  SetReceiveTimeout(30);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    listener_ = std::make_shared<RecordingListener>();
    Listen();
    ASSERT_TRUE(StartConnected());
    std::vector<std::string> replies;
    std::vector<std::string> texts;
    NumberedReplies(c.count, c.size, &replies, &texts);
    test::FakeWebSocketServer& wss = server_.websocket_server();
    wss.HoldReading(true);
    Feed(pcm, 640, 16000, 1);
    {
      // Once the session has handed its audio over, it handles no reply
      // until reading has stopped at the bound and the service's writes
      // stand. The service reads again once it has written every reply.
      BusyMain busy;
      wss.SendTexts(std::move(replies));
      wss.HoldReading(false);
      WaitUntilTheServiceStands();
    }
    const int heard = WaitWhileRepliesCome(c.count);
    RecordProperty(std::string("heard: ") + c.name, heard);
    ASSERT_EQ(c.count, heard);
    std::vector<Event> messages = listener_->Events(Event::kMessage);
    for (int i = 0; i < c.count; ++i) {
      if (messages[i].text != texts[i]) {
        ADD_FAILURE() << "reply " << i << " out of place";
        break;
      }
    }
    ASSERT_NO_FATAL_FAILURE(StopWithinTheTimeOut(c.name));
    // Audio still on its way when the stop time-out passes may make the
    // end an OnError; either way there is one.
    EXPECT_EQ(1, listener_->Count(Event::kStopped) +
                     listener_->Count(Event::kError));
  }
}

// Holds the application's queue (where listener calls run) from its
// construction, once the hold has begun, until Release or its destruction:
// a listener call that blocks.
class ApplicationQueueHold {
 public:
  ApplicationQueueHold() {
    auto* context = new std::shared_ptr<Events>(events_);
    dispatch_async_f(dispatch_get_main_queue(), context, [](void* raw) {
      std::unique_ptr<std::shared_ptr<Events>> events(
          static_cast<std::shared_ptr<Events>*>(raw));
      (*events)->begun.Signal();
      (*events)->released.Wait();
    });
    events_->begun.Wait();
  }
  ~ApplicationQueueHold() { Release(); }
  void Release() { events_->released.Signal(); }

 private:
  struct Events {
    base::WaitableEvent begun{base::WaitableEvent::ResetPolicy::MANUAL,
                              base::WaitableEvent::InitialState::NOT_SIGNALED};
    base::WaitableEvent released{
        base::WaitableEvent::ResetPolicy::MANUAL,
        base::WaitableEvent::InitialState::NOT_SIGNALED};
  };
  const std::shared_ptr<Events> events_ = std::make_shared<Events>();
};

// The completed messages the listener heard match |texts| one for one, in
// order; every message heard before one completed is a prefix of it.
void ExpectEveryReplyOnceInOrder(const std::vector<Event>& messages,
                                 const std::vector<std::string>& texts) {
  size_t next = 0;
  for (const Event& e : messages) {
    if (next >= texts.size()) {
      ADD_FAILURE() << "a message after the last reply";
      return;
    }
    if (texts[next].compare(0, e.text.size(), e.text) != 0) {
      ADD_FAILURE() << "reply " << next << " out of place";
      return;
    }
    if (e.message.is_completed) {
      if (e.text != texts[next]) {
        ADD_FAILURE() << "reply " << next << " completed short";
        return;
      }
      ++next;
    }
  }
  EXPECT_EQ(texts.size(), next);
}

// The N of "N replies not delivered" (or "1 reply") in an end's text; -1
// when the text says nothing of replies.
int NotDeliveredCount(const std::string& text) {
  size_t at = text.find(" not delivered");
  if (at == std::string::npos)
    return -1;
  at = text.rfind(", ", at);
  return at == std::string::npos ? -1 : atoi(text.c_str() + at + 2);
}

// A listener as slow as an application that does real work with each
// result: every completed message takes it |pace_ms|, and its first
// message call blocks |block_ms| more.
class SlowListener : public RecordingListener {
 public:
  SlowListener(int pace_ms, int block_ms)
      : pace_ms_(pace_ms), block_ms_(block_ms) {}

  void OnMessage(const ASRMessage& message) override {
    const bool first = calls_begun_.fetch_add(1) == 0;
    if (first) {
      first_call_.Signal();
      if (block_ms_ > 0)
        std::this_thread::sleep_for(milliseconds(block_ms_));
    }
    if (message.is_completed && pace_ms_ > 0)
      std::this_thread::sleep_for(milliseconds(pace_ms_));
    RecordingListener::OnMessage(message);
  }
  // Waits until the first message call has begun.
  bool WaitForFirstCall() {
    return first_call_.TimedWait(
        base::TimeDelta::FromMilliseconds(kWait.count()));
  }

 private:
  const int pace_ms_;
  const int block_ms_;
  std::atomic<int> calls_begun_{0};
  base::WaitableEvent first_call_{
      base::WaitableEvent::ResetPolicy::MANUAL,
      base::WaitableEvent::InitialState::NOT_SIGNALED};
};

// A SlowListener whose |held|th completed message call, once begun, waits
// until the test lets it go.
class HeldSlowListener : public SlowListener {
 public:
  HeldSlowListener(int pace_ms, int held)
      : SlowListener(pace_ms, 0), held_(held) {}

  void OnMessage(const ASRMessage& message) override {
    if (message.is_completed && ++completed_calls_ == held_) {
      held_call_.Signal();
      release_.Wait();
    }
    SlowListener::OnMessage(message);
  }
  bool WaitForTheHeldCall() {
    return held_call_.TimedWait(
        base::TimeDelta::FromMilliseconds(kWait.count()));
  }
  void Release() { release_.Signal(); }

 private:
  const int held_;
  std::atomic<int> completed_calls_{0};
  base::WaitableEvent held_call_{
      base::WaitableEvent::ResetPolicy::MANUAL,
      base::WaitableEvent::InitialState::NOT_SIGNALED};
  base::WaitableEvent release_{base::WaitableEvent::ResetPolicy::MANUAL,
                               base::WaitableEvent::InitialState::NOT_SIGNALED};
};

// Typing on, at the default step: while the session is busy, a service
// sends final replies, each of a segment of its own, as many as the receive
// bound lets in; the session then takes them in back to back. A step hands
// every reply with a later one behind it over whole and types only the
// newest, so the listener hears every reply completed, once and in order,
// within a step or two rather than one a step (1000 steps would be two and
// a half minutes); the Stop after them ends within the stop time-out plus
// one second.
TEST_F(AsrSessionTest, TypedRepliesReachTheListenerAsTheyCome) {
  struct Case {
    const char* name;
    int count;
    size_t size;  // of each reply, JSON included
  };
  const Case cases[] = {
      {"1000 of 1 KiB", 1000, 1024},
      {"3 of 900 KiB", 3, 900 * 1024},
  };
  // The frames the client has had: each case's greeting, replies and
  // final.
  int had = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    listener_ = std::make_shared<RecordingListener>();
    SetTypingStep(TypingEmitter::kDefaultStepIntervalMs);
    session_->SetListener(listener_);
    ASSERT_TRUE(StartConnected());
    ++had;
    std::vector<std::string> replies;
    std::vector<std::string> texts;
    NumberedReplies(c.count, c.size, &replies, &texts);
    {
      BusyMain busy;
      // The server counts a frame once its write has returned, which may
      // be after the client has read it: the count starts from every frame
      // the client has had.
      test::FakeWebSocketServer& wss = server_.websocket_server();
      ASSERT_TRUE(server_.WaitUntil([&] { return wss.frames_sent() >= had; }));
      wss.SendTexts(std::move(replies));
      ASSERT_EQ(c.count, WaitUntilTheServiceStands() - had);
    }
    ASSERT_TRUE(listener_->WaitForCompletedMessages(c.count))
        << listener_->CompletedMessages() << " heard";
    ExpectEveryReplyOnceInOrder(listener_->Events(Event::kMessage), texts);
    ASSERT_NO_FATAL_FAILURE(StopWithinTheTimeOut(c.name));
    EXPECT_EQ(1, listener_->Count(Event::kStopped));
    EXPECT_EQ(0, listener_->Count(Event::kError));
    had += c.count + 1;
  }
}

// What the service sent and the listener has not heard yet is bounded: the
// application blocks its queue while the service floods 900 KiB replies,
// typing on or off. The replies the session holds (through the typing
// emitter and the application's queue) stay within the receive bound and
// one reply, and the service's writes stand still long before the flood is
// out. Once the application lets go, every reply arrives once and in order,
// and the Stop after them ends within the stop time-out plus one second.
TEST_F(AsrSessionFloodTest, ABlockedApplicationHoldsTheServiceAtTheBound) {
  struct Case {
    const char* name;
    int typing_step_ms;
  };
  const Case cases[] = {
      {"typing off", 0},
      {"typing on", TypingEmitter::kDefaultStepIntervalMs},
  };
  constexpr int kCount = 40;
  std::vector<std::string> replies;
  std::vector<std::string> texts;
  NumberedReplies(kCount, 900 * 1024, &replies, &texts);
  const size_t bound = AsrConnection::kReceiveBacklogBytes +
                       kWebsocketsMaxReceivedMessageLength +
                       WebsocketsReceiveBacklog::kMessageOverheadBytes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    listener_ = std::make_shared<RecordingListener>();
    SetTypingStep(c.typing_step_ms);
    session_->SetListener(listener_);
    ASSERT_TRUE(StartConnected());
    {
      ApplicationQueueHold hold;
      const int before = server_.websocket_server().frames_sent();
      server_.websocket_server().SendTexts(replies);
      const int written = WaitUntilTheServiceStands() - before;
      RecordProperty(std::string("written while held: ") + c.name, written);
      // The bound and what the sockets between the two ends hold (a few
      // MiB): far from the whole flood.
      EXPECT_LT(written, kCount / 2);
      EXPECT_EQ(0, listener_->Count(Event::kMessage));
      EXPECT_LE(ReceivePeakBytes(), bound);
    }
    ASSERT_EQ(kCount, WaitWhileCompletedRepliesCome(kCount));
    ExpectEveryReplyOnceInOrder(listener_->Events(Event::kMessage), texts);
    EXPECT_LE(ReceivePeakBytes(), bound);
    ASSERT_NO_FATAL_FAILURE(StopWithinTheTimeOut());
    EXPECT_EQ(1, listener_->Count(Event::kStopped));
    EXPECT_EQ(0, listener_->Count(Event::kError));
  }
}

// Ends of a session while the application blocks its queue and the
// service floods 900 KiB replies, typing on or off. A Stop waits for the
// application, not for the stop time-out: the session keeps its connection
// while the application holds what it was given (the service is not late),
// and once the application lets go every reply reaches the listener, in
// order, before one OnStopped. A dropped connection is reconnected at once.
// Shutdown returns promptly; during a stop it ends it with one OnError
// that says the replies received were not delivered and later ones not
// read, and the listener hears none of them after it. Nothing stays
// charged.
TEST_F(AsrSessionFloodTest, EndsWhileTheApplicationIsBlockedLoseNoReplyUnsaid) {
  enum class End { kStop, kDrop, kStopThenShutdown, kShutdown };
  struct Case {
    const char* name;
    int typing_step_ms;
    End end;
    // Replies of 900 KiB. A service that drops the connection must have
    // written everything (a test server busy writing closes nothing); a
    // stopped one holds far more than the bound and the sockets take.
    int count;
  };
  // Shutdown last: the session does no more work after it.
  const Case cases[] = {
      {"stop, typing off", 0, End::kStop, 16},
      {"stop, typing on", TypingEmitter::kDefaultStepIntervalMs, End::kStop,
       16},
      {"dropped connection, typing on", TypingEmitter::kDefaultStepIntervalMs,
       End::kDrop, 4},
      {"stop then shutdown, typing on", TypingEmitter::kDefaultStepIntervalMs,
       End::kStopThenShutdown, 40},
      {"shutdown, typing on", TypingEmitter::kDefaultStepIntervalMs,
       End::kShutdown, 40},
  };
  std::vector<std::string> replies;
  std::vector<std::string> texts;
  NumberedReplies(40, 900 * 1024, &replies, &texts);
  const size_t bound = AsrConnection::kReceiveBacklogBytes +
                       kWebsocketsMaxReceivedMessageLength +
                       WebsocketsReceiveBacklog::kMessageOverheadBytes;
  // The stop time-out counts the client's reading and the service's
  // writing of megabytes, whose pace is the machine's: here it is the
  // test's own wait, so that only a stall fails. That the time-out leaves
  // out the application's wait is
  // AStopOutlastsItsTimeOutWhileTheApplicationHoldsItsQueue's to catch, on
  // data whose reading costs nothing.
  SetStopTimeout(kWait.count());
  // A Stop keeps the connection while the application holds its queue.
  constexpr milliseconds kPromptly{2000};
  test::FakeWebSocketServer& wss = server_.websocket_server();
  int ended = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    listener_ = std::make_shared<RecordingListener>();
    SetTypingStep(c.typing_step_ms);
    session_->SetListener(listener_);
    ASSERT_TRUE(StartConnected());
    {
      ApplicationQueueHold hold;
      wss.SendTexts(std::vector<std::string>(replies.begin(),
                                             replies.begin() + c.count));
      WaitUntilTheServiceStands();
      const auto begin = std::chrono::steady_clock::now();
      switch (c.end) {
        case End::kStop:
          session_->Stop();
          // A while the application holds its queue: the connection
          // stays, nothing ends.
          EXPECT_FALSE(wss.WaitForConnectionsEnded(ended + 1, kPromptly));
          EXPECT_EQ(0, listener_->Count(Event::kMessage));
          break;
        case End::kDrop:
          server_.CloseAbruptly();
          break;
        case End::kStopThenShutdown:
          session_->Stop();
          session_->Shutdown();
          break;
        case End::kShutdown:
          session_->Shutdown();
          break;
      }
      if (c.end != End::kStop) {
        // Shutdown and a dropped connection close at once: while the
        // application still holds its queue (a close that waited for it
        // would not come here), and long before the stop time-out (one
        // that waited for the service's final). How long the close takes
        // beyond that is the loaded machine's.
        ASSERT_TRUE(wss.WaitForConnectionsEnded(++ended, kWait));
        const auto took = std::chrono::duration_cast<milliseconds>(
            std::chrono::steady_clock::now() - begin);
        RecordProperty(std::string("to_close_ms: ") + c.name,
                       static_cast<int>(took.count()));
        EXPECT_LT(took.count(), kWait.count() / 2);
      }
      // The session reconnects meanwhile.
      if (c.end == End::kDrop)
        ASSERT_TRUE(server_.WaitForConnections(ended + 1));
    }
    if (c.end == End::kStop) {
      ASSERT_TRUE(WaitForEndWhileRepliesCome());
      ASSERT_TRUE(wss.WaitForConnectionsEnded(++ended));
      // Every reply, then the end.
      EXPECT_EQ(c.count, listener_->CompletedMessages());
      ExpectEveryReplyOnceInOrder(
          listener_->Events(Event::kMessage),
          std::vector<std::string>(texts.begin(), texts.begin() + c.count));
      std::vector<Event> all = listener_->AllButVolume();
      EXPECT_EQ(Event::kStopped, all.back().kind);
      EXPECT_EQ(0, listener_->Count(Event::kError));
      EXPECT_LE(ReceivePeakBytes(), bound);
    }
    if (c.end == End::kDrop) {
      ASSERT_TRUE(listener_->WaitFor(Event::kStarted, 2));
      session_->Stop();
      ++ended;
    }
    if (c.end == End::kShutdown) {
      DrainApplicationQueue();
      EXPECT_EQ(0, listener_->Count(Event::kStopped) +
                       listener_->Count(Event::kError));
    } else {
      ASSERT_TRUE(listener_->WaitForEnd());
      DrainApplicationQueue();
      EXPECT_EQ(1, listener_->Count(Event::kStopped) +
                       listener_->Count(Event::kError));
    }
    if (c.end == End::kStopThenShutdown) {
      // Nothing was heard: what was received is counted, the rest unread.
      EXPECT_EQ(0, listener_->Count(Event::kMessage));
      const std::string text = TheOneErrorEnd().text;
      const int dropped = NotDeliveredCount(text);
      EXPECT_GE(dropped, 1) << text;
      EXPECT_LE(dropped, c.count) << text;
      EXPECT_NE(std::string::npos, text.find("later replies not read")) << text;
    }
    std::vector<std::string> heard_texts(
        texts.begin(), texts.begin() + listener_->CompletedMessages());
    ExpectEveryReplyOnceInOrder(listener_->Events(Event::kMessage),
                                heard_texts);
    EXPECT_EQ(0u, ReceiveHeldBytes());
  }
}

// A listener slower than the service, or blocked, at Stop: the stop
// time-out measures the service's silence, and while reading waits for the
// application the service is not late. So every reply the service wrote
// before its final answer reaches the listener, once and in order, however
// long that takes, and the end is one OnStopped after the last of them;
// what the session holds stays within the receive bound. Over listener
// pace and blocking, reply size, typing on or off and when Stop comes: at
// once (the replies still in the service's socket), after some were heard,
// or while the listener's first call blocks.
TEST_F(AsrSessionFloodTest, EveryReplyReachesASlowListenerBeforeTheStopEnds) {
  enum class StopAt { kAtOnce, kAfterSomeHeard, kWhileBlocked };
  struct Case {
    const char* name;
    int count;
    size_t size;   // of each reply, JSON included
    int pace_ms;   // per completed message
    int block_ms;  // the first call, beside its pace
    int typing_step_ms;
    StopAt stop;
    int heard_before_stop;
  };
  constexpr int kTyping = TypingEmitter::kDefaultStepIntervalMs;
  const Case cases[] = {
      {"450 of 16 KiB, 4 ms each, typing off, at once", 450, 16 * 1024, 4, 0, 0,
       StopAt::kAtOnce, 0},
      {"40 of 256 KiB, 40 ms each, typing off, at once", 40, 256 * 1024, 40, 0,
       0, StopAt::kAtOnce, 0},
      {"44 of 256 KiB, 40 ms each, typing on, after 4", 44, 256 * 1024, 40, 0,
       kTyping, StopAt::kAfterSomeHeard, 4},
      {"12 of 900 KiB, 150 ms each, typing on, at once", 12, 900 * 1024, 150, 0,
       kTyping, StopAt::kAtOnce, 0},
      {"4 of 900 KiB, first blocked 1800 ms, typing off", 4, 900 * 1024, 0,
       1800, 0, StopAt::kWhileBlocked, 0},
      {"4 of 900 KiB, first blocked 1800 ms, typing on", 4, 900 * 1024, 0, 1800,
       kTyping, StopAt::kWhileBlocked, 0},
  };
  // The test's own wait: the stop time-out counts the client's reading
  // and the service's writing of megabytes, whose pace is the machine's,
  // so only a stall may end the stop. A time-out that counted the
  // listener's work is
  // AStopOutlastsItsTimeOutWhileTheApplicationHoldsItsQueue's to catch.
  SetStopTimeout(kWait.count());

  const size_t bound = AsrConnection::kReceiveBacklogBytes +
                       kWebsocketsMaxReceivedMessageLength +
                       WebsocketsReceiveBacklog::kMessageOverheadBytes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto slow = std::make_shared<SlowListener>(c.pace_ms, c.block_ms);
    listener_ = slow;
    SetTypingStep(c.typing_step_ms);
    session_->SetListener(listener_);
    ASSERT_TRUE(StartConnected());
    std::vector<std::string> replies;
    std::vector<std::string> texts;
    NumberedReplies(c.count, c.size, &replies, &texts);
    server_.websocket_server().SendTexts(std::move(replies));
    switch (c.stop) {
      case StopAt::kAtOnce:
        break;
      case StopAt::kAfterSomeHeard:
        ASSERT_TRUE(listener_->WaitForCompletedMessages(c.heard_before_stop));
        break;
      case StopAt::kWhileBlocked:
        ASSERT_TRUE(slow->WaitForFirstCall());
        break;
    }
    const auto stop = std::chrono::steady_clock::now();
    session_->Stop();
    ASSERT_TRUE(WaitForEndWhileRepliesCome());
    RecordProperty(std::string("stop_to_end_ms: ") + c.name,
                   static_cast<int>(std::chrono::duration_cast<milliseconds>(
                                        std::chrono::steady_clock::now() - stop)
                                        .count()));
    RecordProperty(std::string("heard: ") + c.name,
                   listener_->CompletedMessages());
    EXPECT_EQ(c.count, listener_->CompletedMessages());
    ExpectEveryReplyOnceInOrder(listener_->Events(Event::kMessage), texts);
    std::vector<Event> all = listener_->AllButVolume();
    EXPECT_EQ(Event::kStopped, all.back().kind);
    EXPECT_EQ(1, listener_->Count(Event::kStopped));
    EXPECT_EQ(0, listener_->Count(Event::kError));
    EXPECT_LE(ReceivePeakBytes(), bound);
    EXPECT_EQ(0u, ReceiveHeldBytes());
  }
}

// The application holds its queue from before the replies until several
// stop time-outs after Stop. The replies are few, but more than the
// receive bound, and all of them are read before Stop: reading then waits
// for the application alone, and what the session and the service still do
// once the application lets go (handing over the replies, reading the
// final) takes next to nothing on any machine. So a stop time-out that
// counted the application's wait would end the stop while it is held; one
// that leaves it out ends it with one OnStopped after every reply.
TEST_F(AsrSessionTest,
       AStopOutlastsItsTimeOutWhileTheApplicationHoldsItsQueue) {
  struct Case {
    const char* name;
    int typing_step_ms;
  };
  const Case cases[] = {
      {"typing off", 0},
      {"typing on", TypingEmitter::kDefaultStepIntervalMs},
  };
  // Above the receive bound: reading stops at it and waits.
  constexpr int kCount = 3;
  static_assert(kCount * 900 * 1024 > AsrConnection::kReceiveBacklogBytes,
                "the replies must fill the receive bound");
  std::vector<std::string> replies;
  std::vector<std::string> texts;
  NumberedReplies(kCount, 900 * 1024, &replies, &texts);
  SetStopTimeout(1000);
  const milliseconds stop_timeout(GetAsrSessionSeams().stop_timeout_ms);
  test::FakeWebSocketServer& wss = server_.websocket_server();
  int ended = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    listener_ = std::make_shared<RecordingListener>();
    SetTypingStep(c.typing_step_ms);
    session_->SetListener(listener_);
    ASSERT_TRUE(StartConnected());
    {
      ApplicationQueueHold hold;
      wss.SendTexts(replies);
      ASSERT_TRUE(server_.WaitUntil([&] {
        return ReceiveHeldBytes() > AsrConnection::kReceiveBacklogBytes;
      }));
      session_->Stop();
      // Three stop time-outs: the connection stays, nothing ends.
      EXPECT_FALSE(wss.WaitForConnectionsEnded(ended + 1, 3 * stop_timeout));
    }
    ASSERT_TRUE(listener_->WaitForEnd());
    ASSERT_TRUE(wss.WaitForConnectionsEnded(++ended));
    DrainApplicationQueue();
    EXPECT_EQ(kCount, listener_->CompletedMessages());
    ExpectEveryReplyOnceInOrder(listener_->Events(Event::kMessage), texts);
    EXPECT_EQ(Event::kStopped, listener_->AllButVolume().back().kind);
    EXPECT_EQ(1, listener_->Count(Event::kStopped));
    EXPECT_EQ(0, listener_->Count(Event::kError))
        << listener_->Events(Event::kError)[0].text;
    EXPECT_EQ(0u, ReceiveHeldBytes());
  }
}

// A service that stays silent after its replies, never answering the end
// frame, while the listener is still busy with them: the stop ends at the
// stop time-out after the service's last word, not after the listener's
// work. The end is one OnError that says how many replies the listener was
// not given, and together with those it was given they are every reply
// the service sent; none is heard after the end.
TEST_F(AsrSessionTest, AServiceSilentPastTheStopTimeOutEndsSayingWhatWasLost) {
  constexpr int kCount = 12;
  constexpr int kPaceMs = 200;
  server_.SetFinalOnEnd(false);
  listener_ = std::make_shared<SlowListener>(kPaceMs, 0);
  Listen();
  ASSERT_TRUE(StartConnected());
  std::vector<std::string> replies;
  std::vector<std::string> texts;
  // Far within the receive bound: reading never waits.
  NumberedReplies(kCount, 1024, &replies, &texts);
  server_.websocket_server().SendTexts(std::move(replies));
  ASSERT_TRUE(listener_->WaitForCompletedMessages(1));
  const auto stop = std::chrono::steady_clock::now();
  session_->Stop();
  ASSERT_TRUE(listener_->WaitForEnd());
  const auto took = std::chrono::duration_cast<milliseconds>(
      std::chrono::steady_clock::now() - stop);
  RecordProperty("stop_to_end_ms", static_cast<int>(took.count()));
  DrainApplicationQueue();
  const Event end = TheOneErrorEnd();
  const int heard = listener_->CompletedMessages();
  const int dropped = NotDeliveredCount(end.text);
  EXPECT_EQ(kCount, heard + dropped) << end.text;
  EXPECT_GE(dropped, 1) << end.text;
  // The end waited for the time-out and the call under way, not for the
  // listener's work on the rest.
  EXPECT_LT(took.count(),
            GetAsrSessionSeams().stop_timeout_ms + 2 * kPaceMs + 1000);
  ExpectEveryReplyOnceInOrder(
      listener_->Events(Event::kMessage),
      std::vector<std::string>(texts.begin(), texts.begin() + heard));
  EXPECT_EQ(0u, ReceiveHeldBytes());
}

// Shutdown (the public object's destruction) while a stop drains into a
// slow listener: the stop ends with one OnError that says how many replies
// received were not delivered; no message is heard after it.
TEST_F(AsrSessionTest, ShutdownDuringASlowDrainSaysWhatWasNotDelivered) {
  constexpr int kCount = 24;
  constexpr size_t kReplyBytes = 256 * 1024;
  // The third reply's call waits for the Shutdown: a loaded machine may
  // otherwise deliver every reply the client has read by then, and the
  // session cannot count replies it never received.
  auto listener = std::make_shared<HeldSlowListener>(50, 3);
  listener_ = listener;
  // Let go on every way out, a failed assertion's too.
  struct LetGo {
    HeldSlowListener* listener;
    ~LetGo() { listener->Release(); }
  } let_go{listener.get()};
  Listen();
  ASSERT_TRUE(StartConnected());
  std::vector<std::string> replies;
  std::vector<std::string> texts;
  NumberedReplies(kCount, kReplyBytes, &replies, &texts);
  server_.websocket_server().SendTexts(std::move(replies));
  session_->Stop();
  ASSERT_TRUE(listener->WaitForTheHeldCall());
  // The held reply keeps its charge until its call has run: more than one
  // reply charged means the session received one not yet delivered.
  ASSERT_TRUE(
      server_.WaitUntil([&] { return ReceiveHeldBytes() >= 2 * kReplyBytes; }));
  session_->Shutdown();
  listener->Release();
  DrainApplicationQueue();
  const Event end = TheOneErrorEnd();
  const int dropped = NotDeliveredCount(end.text);
  EXPECT_GE(dropped, 1) << end.text;
  EXPECT_LE(listener_->CompletedMessages() + dropped, kCount) << end.text;
  ExpectEveryReplyOnceInOrder(
      listener_->Events(Event::kMessage),
      std::vector<std::string>(texts.begin(),
                               texts.begin() + listener_->CompletedMessages()));
  EXPECT_EQ(0u, ReceiveHeldBytes());
}

// Runs |body| while the session's network thread is frozen where it is, as
// a loop stuck inside a library call; thawed after |body| or, at the
// latest, after |thaw_after|, so that a wait without bound shows as slow
// rather than hanging the test.
void WithNetworkThreadFrozen(milliseconds thaw_after,
                             const std::function<void()>& body) {
  test::FrozenThreads frozen;
  std::vector<pid_t> ids = test::ClientThreadIds();
  ASSERT_EQ(1u, ids.size());
  ASSERT_TRUE(frozen.Freeze(ids[0]));
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mutex);
    done_changed.wait_for(lock, thaw_after, [&] { return done; });
    frozen.Thaw();
  });
  body();
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  done_changed.notify_all();
  watchdog.join();
}

// The session's ends do not wait for its network thread, whatever that
// thread does: with it frozen, Stop ends with exactly one OnStopped or
// OnError within the stop time-out plus one second, and Shutdown (the
// public object's destruction) returns within 2 s. Once thawed, the thread
// ends on its own.
TEST_F(AsrSessionTest, EndsDoNotWaitForAStuckNetworkThread) {
  constexpr milliseconds kThawAfter{8000};
  Listen();
  ASSERT_TRUE(StartConnected());
  std::vector<int16_t> pcm = test::MakeNumberedSignal(0, 3200);
  Feed(pcm, 320, 16000, 1);
  ASSERT_TRUE(server_.WaitForAudioBytes(pcm.size() * 2));
  milliseconds stop_to_end{-1};
  WithNetworkThreadFrozen(kThawAfter, [&] {
    const auto stop = std::chrono::steady_clock::now();
    session_->Stop();
    ASSERT_TRUE(listener_->WaitForEnd());
    stop_to_end = std::chrono::duration_cast<milliseconds>(
        std::chrono::steady_clock::now() - stop);
    // No second end from anything still under way.
    std::this_thread::sleep_for(
        milliseconds(GetAsrSessionSeams().stop_timeout_ms + 500));
  });
  RecordProperty("stop_to_end_ms", static_cast<int>(stop_to_end.count()));
  EXPECT_LT(stop_to_end.count(), GetAsrSessionSeams().stop_timeout_ms + 1000);
  EXPECT_EQ(1, listener_->Count(Event::kStopped) +
                   listener_->Count(Event::kError));
  ASSERT_TRUE(server_.WaitUntil([] { return ClientThreads() == 0; }));

  ASSERT_TRUE(StartConnected(2));
  milliseconds shutdown{-1};
  WithNetworkThreadFrozen(kThawAfter, [&] {
    const auto begin = std::chrono::steady_clock::now();
    session_->Shutdown();
    shutdown = std::chrono::duration_cast<milliseconds>(
        std::chrono::steady_clock::now() - begin);
  });
  RecordProperty("shutdown_ms", static_cast<int>(shutdown.count()));
  EXPECT_LT(shutdown.count(), 2000);
  EXPECT_EQ(1, listener_->Count(Event::kStopped) +
                   listener_->Count(Event::kError));
  EXPECT_TRUE(server_.WaitUntil([] { return ClientThreads() == 0; }));
}

// A service that answers the upgrade and then says nothing, whether or not
// it answers pings: the attempt ends with 3002 when the connect time-out
// (2 s here) has passed since the upgrade, and the session reconnects.
TEST_F(AsrSessionTest, AServiceSilentAfterTheUpgradeIsRetried) {
  Listen();
  for (bool pongs : {true, false}) {
    SCOPED_TRACE(pongs ? "pongs answered" : "pongs withheld");
    const int before = server_.connection_count();
    server_.SetGreeting("");
    server_.WithholdPongs(!pongs);
    session_->Start(Params());
    ASSERT_TRUE(server_.WaitForConnections(before + 1));
    const auto upgraded = std::chrono::steady_clock::now();
    ASSERT_TRUE(server_.WaitForConnections(before + 2));
    const auto took = std::chrono::duration_cast<milliseconds>(
        std::chrono::steady_clock::now() - upgraded);
    RecordProperty(pongs ? "retry_ms_pongs" : "retry_ms_no_pongs",
                   static_cast<int>(took.count()));
    const int timeout_ms = GetAsrSessionSeams().options.timeout_seconds * 1000;
    EXPECT_GE(took, milliseconds(timeout_ms));
    EXPECT_EQ(0, listener_->Count(Event::kError));
    // A service that talks again is taken.
    server_.SetGreeting(AsrTestServer::GreetingJson());
    server_.WithholdPongs(false);
    ASSERT_TRUE(listener_->WaitFor(Event::kStarted, pongs ? 1 : 2));
    session_->Stop();
    ASSERT_TRUE(listener_->WaitFor(Event::kStopped, pongs ? 1 : 2));
  }
  EXPECT_GE(LogCount("HandleError code=3002 msg=WebSocket connect error"), 2);
  EXPECT_EQ(0, listener_->Count(Event::kError));
}

TEST_F(AsrSessionTest, TypesPartialResults) {
  SetTypingStep(150);
  session_->SetListener(listener_);
  ASSERT_TRUE(StartConnected());
  server_.Send(AsrTestServer::ResultJson(
      0, 0, "\xE4\xB8\xAD\xE6\x96\x87\xEF\xBC\x8Cworld!", 0, 100));
  ASSERT_TRUE(listener_->WaitFor(Event::kMessage, 3));
  std::vector<Event> messages = listener_->Events(Event::kMessage);
  ASSERT_EQ(3u, messages.size());
  EXPECT_EQ("\xE4\xB8\xAD", messages[0].text);
  EXPECT_EQ("\xE4\xB8\xAD\xE6\x96\x87\xEF\xBC\x8C", messages[1].text);
  EXPECT_EQ("\xE4\xB8\xAD\xE6\x96\x87\xEF\xBC\x8Cworld!", messages[2].text);
  for (const Event& e : messages)
    EXPECT_EQ("0", e.message.segment_id);
}

TEST_F(AsrSessionTest, FedAudioFormats) {
  Listen();
  ASSERT_TRUE(StartConnected());
  // 8 Hz mono is below 50 samples per second: dropped with a warning.
  std::vector<int16_t> tiny(8, 1000);
  session_->FeedPcmData(tiny.data(), tiny.size(), 8, 1);
  // Null, zero counts, rates or channels are dropped silently.
  session_->FeedPcmData(nullptr, 8, 16000, 1);
  session_->FeedPcmData(tiny.data(), 0, 16000, 1);
  session_->FeedPcmData(tiny.data(), 8, 0, 1);
  session_->FeedPcmData(tiny.data(), 8, 16000, 0);
  // Half a chunk of 44.1 kHz stereo waits; a format change drops it.
  std::vector<int16_t> half = test::MakeSine(44100, 2, 10);
  session_->FeedPcmData(half.data(), half.size(), 44100, 2);
  std::vector<int16_t> numbered = test::MakeNumberedSignal(0, 640);
  session_->FeedPcmData(numbered.data(), numbered.size(), 16000, 1);
  ASSERT_TRUE(server_.WaitForAudioBytes(1280));
  EXPECT_EQ(640, Counts().appended);
  EXPECT_TRUE(Bytes(numbered) == server_.connections()[0].AudioBytes());
  EXPECT_EQ(1, LogCount("[voxcore-asr]QueueExternalPcm: invalid format "
                        "rate=8 ch=1, dropped"));
  // 48 kHz stereo: 20 ms chunks of 1920 samples become 320 samples each.
  std::vector<int16_t> pcm48 = test::MakeSine(48000, 2, 200);
  Feed(pcm48, 1920, 48000, 2);
  EXPECT_EQ(640 + 3200, Counts().appended);
}

TEST_F(AsrSessionTest, HeartbeatSendsSilenceWhileIdle) {
  SetIdleBeforeSilence(1000 / kShorten);
  Listen();
  ASSERT_TRUE(StartConnected());
  // No audio at all: after the idle time every beat sends 40 ms of silence,
  // as frames of 1280 bytes, and reports volume 0 twice.
  ASSERT_TRUE(server_.WaitForAudioBytes(3 * 1280));
  AsrTestServer::Connection first = server_.connections()[0];
  std::string audio = first.AudioBytes();
  EXPECT_TRUE(std::string(audio.size(), '\0') == audio);
  for (const AsrTestServer::Frame* f : first.BinaryFrames())
    EXPECT_EQ(1280u, f->payload.size());
  ASSERT_TRUE(listener_->WaitFor(Event::kVolume, 4));
  session_->Stop();
  ASSERT_TRUE(listener_->WaitFor(Event::kStopped, 1));
  // Two reports of volume 0 per beat, one per silent chunk.
  std::vector<Event> volumes = listener_->Events(Event::kVolume);
  for (const Event& e : volumes)
    EXPECT_EQ(0, e.value);
  EXPECT_EQ(0u, volumes.size() % 2);
}

TEST_F(AsrSessionTest, KeepsTheNewestFiveSecondsWhileDisconnected) {
  Listen();
  server_.RefuseConnections(true);
  session_->Start(Params());
  ASSERT_TRUE(server_.WaitForConnections(1));
  // 12 s while no connection stands.
  const int64_t kFed = 12 * 16000;
  std::vector<int16_t> first = test::MakeNumberedSignal(0, kFed);
  Feed(first, 320, 16000, 1);
  AsrSampleCounts counts = Counts();
  EXPECT_EQ(kFed, counts.appended);
  EXPECT_EQ(80000, counts.buffered);
  EXPECT_EQ(kFed - 80000, counts.dropped_by_cap);
  server_.RefuseConnections(false);
  ASSERT_TRUE(listener_->WaitFor(Event::kStarted, 1));
  // The backlog drains at twice the rate of new audio: 6 s more send it
  // all.
  const int64_t kMore = 6 * 16000;
  std::vector<int16_t> more = test::MakeNumberedSignal(kFed, kMore);
  Feed(more, 320, 16000, 1);
  ASSERT_TRUE(server_.WaitForAudioBytes(2 * (80000 + kMore)));
  test::NumberedTally tally(kFed + kMore);
  for (const AsrTestServer::Connection& c : server_.connections())
    tally.Add(c.AudioBytes());
  EXPECT_EQ(80000 + kMore, tally.unique());
  EXPECT_EQ(0, tally.duplicated());
  EXPECT_TRUE(tally.in_order());
  EXPECT_EQ(kFed - 80000, tally.missing());
  EXPECT_EQ(0, listener_->Count(Event::kError));
}

TEST_F(AsrSessionTest, TimesContinueAcrossAReconnection) {
  Listen();
  ASSERT_TRUE(StartConnected());
  std::vector<int16_t> signal = test::MakeNumberedSignal(0, 10 * 16000);
  // 8 s sent on the first connection.
  Feed(std::vector<int16_t>(signal.begin(), signal.begin() + 8 * 16000), 320,
       16000, 1);
  ASSERT_TRUE(server_.WaitForAudioBytes(2 * 8 * 16000));
  server_.RefuseConnections(true);
  server_.CloseAbruptly();
  ASSERT_TRUE(server_.WaitForConnections(2));  // a refused attempt
  // 2 s while disconnected, buffered.
  Feed(std::vector<int16_t>(signal.begin() + 8 * 16000, signal.end()), 320,
       16000, 1);
  server_.RefuseConnections(false);
  ASSERT_TRUE(listener_->WaitFor(Event::kStarted, 2));
  server_.Send(AsrTestServer::ResultJson(0, 2, "later", 500, 700));
  ASSERT_TRUE(listener_->WaitFor(Event::kMessage, 1));
  ASRMessage m = listener_->Events(Event::kMessage)[0].message;
  EXPECT_EQ(8500, m.start_time);
  EXPECT_EQ(8700, m.end_time);
  EXPECT_EQ(0, listener_->Count(Event::kError));
}

TEST_F(AsrSessionTest, ErrorReplies) {
  struct Case {
    const char* name;
    std::string reply;
    bool retried;
    int32_t code;
    std::string message;
    bool binary = false;
  };
  const Case cases[] = {
      {"4008 is retried", AsrTestServer::ErrorJson(4008, "x"), true, 0, ""},
      {"5000 is retried", AsrTestServer::ErrorJson(5000, "busy"), true, 0, ""},
      {"non-JSON is 3004, retried", "not json", true, 0, ""},
      {"a binary frame is not JSON either", std::string("\x00\xff{", 3), true,
       0, "", true},
      {"4001 is reported", AsrTestServer::ErrorJson(4001, "bad sig"), false,
       4001, "bad sig"},
      {"no code is -1", "{\"message\":\"nope\"}", false, -1, "nope"},
      {"a string code is -1", "{\"code\":\"0\",\"message\":\"s\"}", false, -1,
       "s"},
  };
  Listen();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    listener_ = std::make_shared<RecordingListener>();
    session_->SetListener(listener_);
    int before = server_.connection_count();
    ASSERT_TRUE(StartConnected());
    if (c.binary)
      server_.SendBinary(c.reply);
    else
      server_.Send(c.reply);
    if (c.retried) {
      // No callback; a new handshake, OnStarted again, and audio flows.
      ASSERT_TRUE(listener_->WaitFor(Event::kStarted, 2));
      EXPECT_EQ(before + 2, server_.connection_count());
      EXPECT_EQ(0, listener_->Count(Event::kError));
      session_->Stop();
      ASSERT_TRUE(listener_->WaitFor(Event::kStopped, 1));
      EXPECT_EQ(0, listener_->Count(Event::kError));
    } else {
      ASSERT_TRUE(listener_->WaitFor(Event::kError, 1));
      Event e = listener_->Events(Event::kError)[0];
      EXPECT_EQ(c.code, e.value);
      EXPECT_EQ(c.message, e.text);
      // Reset: Stop does nothing more, a new Start works.
      EXPECT_FALSE(IsConnected());
      session_->Stop();
      EXPECT_EQ(0, Counts().buffered);
      EXPECT_EQ(0, listener_->Count(Event::kStopped));
    }
  }
}

TEST_F(AsrSessionTest, ReconnectionSendsTheBufferAndClosesPendingPartials) {
  Listen();
  ASSERT_TRUE(StartConnected());
  server_.Send(AsrTestServer::ResultJson(0, 0, "half", 0, 100));
  ASSERT_TRUE(listener_->WaitFor(Event::kMessage, 1));
  server_.Send(AsrTestServer::ErrorJson(4008, "x"));
  ASSERT_TRUE(listener_->WaitFor(Event::kMessage, 2));
  ASRMessage closed = listener_->Events(Event::kMessage)[1].message;
  EXPECT_EQ("half", closed.source_text);
  EXPECT_TRUE(closed.is_completed);
  EXPECT_EQ("0", closed.segment_id);
  ASSERT_TRUE(listener_->WaitFor(Event::kStarted, 2));
  // The pending partial came before the new connection's OnStarted.
  std::vector<Event> all = listener_->AllButVolume();
  ASSERT_EQ(4u, all.size());
  EXPECT_EQ(Event::kMessage, all[2].kind);
  EXPECT_EQ(Event::kStarted, all[3].kind);
  // The new connection's query is built afresh: a new nonce, the same
  // identity.
  std::vector<AsrTestServer::Connection> all_connections =
      server_.connections();
  ASSERT_EQ(2u, all_connections.size());
  EXPECT_NE(all_connections[0].Param("nonce"),
            all_connections[1].Param("nonce"));
  EXPECT_EQ(all_connections[0].Param("signature"),
            all_connections[1].Param("signature"));
  EXPECT_EQ(all_connections[0].path, all_connections[1].path);
  // The next sentence opens a new segment.
  server_.Send(AsrTestServer::ResultJson(0, 2, "next", 0, 100));
  ASSERT_TRUE(listener_->WaitFor(Event::kMessage, 3));
  EXPECT_EQ("1", listener_->Events(Event::kMessage)[2].message.segment_id);
}

TEST_F(AsrSessionTest, ReconnectLimits) {
  struct Case {
    const char* name;
    int max_times;
    int expected_connections;
    int32_t code;
    std::string message;
  };
  const Case cases[] = {
      {"limit 2 with refusals", 2, 1 + 2, 3002,
       "ASR reconnect exhausted: WebSocket connect error"},
      {"limit 0 reports at once", 0, 1, 4008, "x"},
  };
  Listen();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    listener_ = std::make_shared<RecordingListener>();
    session_->SetListener(listener_);
    session_->CallExperimentalAPI(
        "{\"api\":\"setExtraParams\",\"params\":{\"clientMaxReconnectTimes\":" +
        std::to_string(c.max_times) + "}}");
    server_.RefuseConnections(false);
    int before = server_.connection_count();
    ASSERT_TRUE(StartConnected());
    server_.RefuseConnections(true);
    server_.Send(AsrTestServer::ErrorJson(4008, "x"));
    ASSERT_TRUE(listener_->WaitFor(Event::kError, 1));
    Event e = listener_->Events(Event::kError)[0];
    EXPECT_EQ(c.code, e.value);
    EXPECT_EQ(c.message, e.text);
    EXPECT_EQ(before + c.expected_connections, server_.connection_count());
    EXPECT_EQ(1, listener_->Count(Event::kStarted));
  }
}

// The built-in hosts are reserved names: a session that still has them
// fails at once, with no reconnection, no lookup and no connection.
TEST_F(AsrSessionTest, BuiltInHostsFailAtOnceWithoutALookup) {
  const AsrSessionSeams built_in;
  AsrSessionSeams seams = GetAsrSessionSeams();
  seams.primary_host = built_in.primary_host;
  seams.international_host = built_in.international_host;
  SetAsrSessionSeamsForTesting(seams);
  // Refuses, and records, every name it is asked.
  test::NtpNameTable names({});
  Listen();
  const int before = server_.connection_count();
  int errors = 0;
  for (const char* app_id : {kAppId, "1300000000"}) {
    SCOPED_TRACE(app_id);
    session_->Start(Params(app_id));
    ASSERT_TRUE(listener_->WaitFor(Event::kError, ++errors));
    const Event e = listener_->Events(Event::kError).back();
    EXPECT_EQ(3002, e.value);
    EXPECT_EQ("no service endpoint configured", e.text);
  }
  EXPECT_TRUE(names.refused().empty());
  EXPECT_EQ(before, server_.connection_count());
  EXPECT_EQ(0, listener_->Count(Event::kStarted));
  EXPECT_EQ(0, LogCount("ScheduleReconnect"));
}

TEST_F(AsrSessionTest, ReconnectsUpToAHundredTimesByDefault) {
  Listen();
  ASSERT_TRUE(StartConnected());
  server_.Send(AsrTestServer::ErrorJson(4008, "x"));
  ASSERT_TRUE(listener_->WaitFor(Event::kStarted, 2));
  EXPECT_EQ(1, LogCount("[voxcore-asr]ScheduleReconnect reconnect_times=1/100 "
                        "delay_ms=200"));
  EXPECT_EQ(1, LogCount("[voxcore-asr]reconnect success, reconnect_times_ was "
                        "1 pcm_cache_samples=0"));
}

TEST_F(AsrSessionTest, AbruptCloseAndWithheldPongsReconnect) {
  Listen();
  ASSERT_TRUE(StartConnected());
  server_.CloseAbruptly();
  ASSERT_TRUE(listener_->WaitFor(Event::kStarted, 2));
  // Pongs withheld: the receive time-out (2 s here) ends the connection
  // with 3001, retried.
  server_.WithholdPongs(true);
  server_.CloseAbruptly();
  ASSERT_TRUE(listener_->WaitFor(Event::kStarted, 3));
  ASSERT_TRUE(listener_->WaitFor(Event::kStarted, 4, milliseconds(15000)));
  server_.WithholdPongs(false);
  EXPECT_EQ(0, listener_->Count(Event::kError));
}

TEST_F(AsrSessionTest, StopCases) {
  Listen();
  // Before the connection stands (the server holds it): an end at once.
  // Audio fed right after Start is taken, and since it never went out the
  // end is an error that says so; without audio it is OnStopped.
  server_.HoldConnections(true);
  session_->Start(Params());
  std::vector<int16_t> pcm = test::MakeNumberedSignal(0, 640);
  session_->FeedPcmData(pcm.data(), pcm.size(), 16000, 1);
  EXPECT_EQ(640, Counts().appended);
  session_->Stop();
  ASSERT_TRUE(listener_->WaitFor(Event::kError, 1));
  EXPECT_EQ("WebSocket connect error: stopped before the service confirmed "
            "the end, 40 ms of audio not sent",
            listener_->Events(Event::kError)[0].text);
  session_->Start(Params());
  session_->Stop();
  ASSERT_TRUE(listener_->WaitFor(Event::kStopped, 1));
  EXPECT_EQ(0, listener_->Count(Event::kStarted));
  EXPECT_EQ(1, listener_->Count(Event::kError));
  server_.HoldConnections(false);

  // Without a final reply: OnStopped after the stop time-out.
  server_.SetFinalOnEnd(false);
  ASSERT_TRUE(StartConnected(1));
  session_->Stop();
  ASSERT_TRUE(server_.WaitForEndFrame(server_.connections().back().number));
  ASSERT_TRUE(listener_->WaitFor(Event::kStopped, 2));
  server_.SetFinalOnEnd(true);

  // A second Start while running is ignored.
  ASSERT_TRUE(StartConnected(2));
  session_->Start(Params());
  session_->Stop();
  ASSERT_TRUE(listener_->WaitFor(Event::kStopped, 3));
  EXPECT_EQ(2, listener_->Count(Event::kStarted));

  // An error while stopping ends the stop at once, before the service
  // confirmed the end: one OnError (and no second end from the stop
  // time-out, 500 ms here); all the audio (none) was sent.
  server_.SetFinalOnEnd(false);
  ASSERT_TRUE(StartConnected(3));
  session_->Stop();
  ASSERT_TRUE(server_.WaitForEndFrame(server_.connections().back().number));
  server_.Send(AsrTestServer::ErrorJson(4001, "late"));
  ASSERT_TRUE(listener_->WaitFor(Event::kError, 2));
  std::this_thread::sleep_for(milliseconds(800));
  EXPECT_EQ(3, listener_->Count(Event::kStopped));
  ASSERT_EQ(2, listener_->Count(Event::kError));
  EXPECT_EQ("WebSocket connect error: stopped before the service confirmed "
            "the end",
            listener_->Events(Event::kError)[1].text);
  server_.SetFinalOnEnd(true);
}

TEST_F(AsrSessionTest, StartWhileStoppingStartsAfresh) {
  Listen();
  server_.SetFinalOnEnd(false);
  ASSERT_TRUE(StartConnected());
  // Start right behind Stop: the stopping session ends with its one
  // OnStopped (and none from its stop time-out, 500 ms here), before the
  // new one connects.
  session_->Stop();
  session_->Start(Params());
  ASSERT_TRUE(listener_->WaitFor(Event::kStarted, 2));
  std::this_thread::sleep_for(milliseconds(800));
  EXPECT_EQ(1, listener_->Count(Event::kStopped));
  const std::vector<Event> errors = listener_->Events(Event::kError);
  EXPECT_TRUE(errors.empty()) << errors[0].text;
  std::vector<Event> order = listener_->AllButVolume();
  ASSERT_EQ(3u, order.size());
  EXPECT_EQ(Event::kStopped, order[1].kind);
  EXPECT_EQ(Event::kStarted, order[2].kind);
  EXPECT_TRUE(IsConnected());
  // The new session streams on its own connection and stops normally.
  std::vector<int16_t> pcm = test::MakeNumberedSignal(0, 640);
  Feed(pcm, 320, 16000, 1);
  ASSERT_TRUE(server_.WaitForAudioBytes(1280));
  std::vector<AsrTestServer::Connection> all = server_.connections();
  ASSERT_EQ(2u, all.size());
  EXPECT_TRUE(Bytes(pcm) == all[1].AudioBytes());
  server_.SetFinalOnEnd(true);
  session_->Stop();
  ASSERT_TRUE(listener_->WaitFor(Event::kStopped, 2));
  EXPECT_EQ(2, listener_->Count(Event::kStarted));
}

TEST_F(AsrSessionTest, PrivateConfigWritesTheConfigCentre) {
  SetConfigValue("asr.test.default", 3, kMemory, std::nullopt);
  session_->CallExperimentalAPI(
      "{\"api\":\"setPrivateConfig\",\"params\":{\"configs\":["
      "{\"key\":\"asr.test.int\",\"value\":5},"
      "{\"key\":\"asr.test.text\",\"value\":\"hello\"},"
      "{\"key\":\"asr.test.number_text\",\"value\":\"42\"},"
      "{\"key\":\"asr.test.default\",\"value\":\"nil\",\"default\":7},"
      "{\"key\":\"asr.test.reset\",\"value\":9},"
      "{\"key\":\"asr.test.reset\",\"action\":\"reset\"},"
      "7, {\"value\":1}]}}");
  EXPECT_EQ(5, GetConfigInt("asr.test.int", -1));
  EXPECT_EQ("hello", GetConfigString("asr.test.text", ""));
  EXPECT_EQ(42, GetConfigInt("asr.test.number_text", -1));
  // "nil": the entry loses its value; lookups fall to their default.
  EXPECT_EQ(-1, GetConfigInt("asr.test.default", -1));
  EXPECT_EQ(-1, GetConfigInt("asr.test.reset", -1));
  for (const char* key : {"asr.test.int", "asr.test.text",
                          "asr.test.number_text", "asr.test.default"}) {
    ResetConfig(key, kMemory);
  }
}

TEST_F(AsrSessionTest, StopSendsALargeRemainderInFrames) {
  Listen();
  ASSERT_TRUE(StartConnected());
  server_.RefuseConnections(true);
  server_.CloseAbruptly();
  ASSERT_TRUE(server_.WaitForConnections(2));
  // 3 s (96000 bytes, beyond one WebSocket message) buffered, then a
  // connection stands again and the session stops before more audio comes.
  std::vector<int16_t> pcm = test::MakeNumberedSignal(0, 3 * 16000);
  Feed(pcm, 320, 16000, 1);
  server_.RefuseConnections(false);
  ASSERT_TRUE(listener_->WaitFor(Event::kStarted, 2));
  session_->Stop();
  ASSERT_TRUE(listener_->WaitFor(Event::kStopped, 1));
  // The server may still be reading what the session sent before it stopped.
  ASSERT_TRUE(server_.WaitForEndFrame(server_.connections().back().number));
  AsrTestServer::Connection last = server_.connections().back();
  for (const AsrTestServer::Frame* f : last.BinaryFrames())
    EXPECT_LE(f->payload.size(), 1280u);
  // All of it arrived once, in order (the heartbeat's silence may come in
  // between once the connection stands).
  test::NumberedTally tally(3 * 16000);
  tally.Add(last.AudioBytes());
  EXPECT_EQ(3 * 16000, tally.unique());
  EXPECT_EQ(0, tally.duplicated());
  EXPECT_EQ(0, tally.undecodable());
  EXPECT_TRUE(tally.in_order());
  EXPECT_EQ(std::string(kAsrEndFrame), last.frames.back().payload);
}

TEST_F(AsrSessionTest, MicrophoneWithoutAudioServicesStillTakesFedAudio) {
  Listen();
  ASRStartParams p = Params();
  p.enable_custom_capture = false;
  ASSERT_TRUE(StartConnected(1, p));
  EXPECT_EQ(1, LogCount("[voxcore-asr]failed to get AudioIOService, capture "
                        "not started"));
  std::vector<int16_t> pcm = test::MakeNumberedSignal(0, 1280);
  Feed(pcm, 320, 16000, 1);
  ASSERT_TRUE(server_.WaitForAudioBytes(2560));
  EXPECT_TRUE(Bytes(pcm) == server_.connections()[0].AudioBytes());
}

TEST_F(AsrSessionTest, ExperimentalApiBadInput) {
  struct Case {
    std::string json;
    std::string log;
  };
  const Case cases[] = {
      {"nope", "[voxcore-asr]callExperimentalAPI invalid json: nope"},
      {"[1]", "[voxcore-asr]callExperimentalAPI invalid json: [1]"},
      {"{\"params\":{}}", "[voxcore-asr]callExperimentalAPI missing 'api'"},
      {"{\"api\":\"setExtraParams\"}",
       "[voxcore-asr]setExtraParams missing 'params'"},
      {"{\"api\":\"setExtraParams\",\"params\":[]}",
       "[voxcore-asr]setExtraParams missing 'params'"},
      {"{\"api\":\"nothing\",\"params\":{}}",
       "[voxcore-asr]callExperimentalAPI unknown api: nothing"},
      {"{\"api\":\"setPrivateConfig\",\"params\":{\"configs\":[{\"key\":"
       "\"k\",\"value\":[1]}]}}",
       "[voxcore-asr]setPrivateConfig Value Not Found for key[k]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    int before = LogCount(c.log);
    EXPECT_EQ("", session_->CallExperimentalAPI(c.json));
    EXPECT_EQ(before + 1, LogCount(c.log));
  }
}

TEST_F(AsrSessionTest, SettingsAndListenerCrossThreadsWhileStreaming) {
  Listen();
  ASSERT_TRUE(StartConnected());
  std::atomic<bool> stop{false};
  std::thread settings([&] {
    int i = 0;
    while (!stop.load()) {
      session_->CallExperimentalAPI(
          "{\"api\":\"setExtraParams\",\"params\":{\"clientDenoiseStrategy\":" +
          std::to_string(i % 4) +
          ",\"extraRequestParams\":\"a=" + std::to_string(i) + "\"}}");
      session_->SetListener(listener_);
      ++i;
    }
  });
  std::vector<int16_t> pcm = test::MakeSine(48000, 2, 1000);
  Feed(pcm, 1920, 48000, 2);
  ASSERT_TRUE(server_.WaitForAudioBytes(25 * 1280));
  stop.store(true);
  settings.join();
  session_->Stop();
  ASSERT_TRUE(listener_->WaitFor(Event::kStopped, 1));
}

TEST_F(AsrSessionTest, DestroyingARunningSessionDropsLateResults) {
  Listen();
  ASSERT_TRUE(StartConnected());
  session_.reset();
  ASSERT_TRUE(server_.websocket_server().WaitForConnectionsEnded(1));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(0, listener_->Count(Event::kStopped));
  EXPECT_EQ(0, listener_->Count(Event::kError));
}

// What the session asked of its voiceprint processors.
struct VoiceprintCalls {
  std::mutex mutex;
  std::vector<int32_t> created;  // modes
  int starts = 0;
  int stops = 0;
  int configs = 0;
  int64_t frames = 0;
  int results = 0;
  std::string last_word_list_json;
};

// A voiceprint processor that asks for words, drops "other speaker" and
// brackets every other text; frames pass unchanged.
class VoiceprintDouble : public VoiceprintDenoiseProcessor {
 public:
  explicit VoiceprintDouble(std::shared_ptr<VoiceprintCalls> calls)
      : calls_(std::move(calls)) {}
  void StartDetection() override {
    std::lock_guard<std::mutex> lock(calls_->mutex);
    ++calls_->starts;
  }
  void StopDetection() override {
    std::lock_guard<std::mutex> lock(calls_->mutex);
    ++calls_->stops;
  }
  void SetConfig(const VoiceprintDenoiseConfig&) override {
    std::lock_guard<std::mutex> lock(calls_->mutex);
    ++calls_->configs;
  }
  bool NeedsWordInfo() override { return true; }
  void Process(AudioFrame*, int64_t) override {
    std::lock_guard<std::mutex> lock(calls_->mutex);
    ++calls_->frames;
  }
  bool FilterText(const std::string& word_list_json, int32_t, int32_t,
                  int64_t, bool, const std::string& text,
                  std::string* out) override {
    std::lock_guard<std::mutex> lock(calls_->mutex);
    ++calls_->results;
    calls_->last_word_list_json = word_list_json;
    *out = text == "other speaker" ? std::string() : "[" + text + "]";
    return true;
  }

 private:
  std::shared_ptr<VoiceprintCalls> calls_;
};

TEST_F(AsrSessionTest, VoiceprintFilterAsksForWordsAndFiltersText) {
  auto calls = std::make_shared<VoiceprintCalls>();
  AsrSessionSeams seams = GetAsrSessionSeams();
  seams.create_voiceprint = [calls](int32_t mode) {
    {
      std::lock_guard<std::mutex> lock(calls->mutex);
      calls->created.push_back(mode);
    }
    return std::make_shared<VoiceprintDouble>(calls);
  };
  SetAsrSessionSeamsForTesting(seams);
  Listen();
  ASSERT_TRUE(StartConnected());
  EXPECT_FALSE(server_.connections()[0].HasParam("word_info"));
  // Switched on while connected: the next connection asks for words.
  session_->CallExperimentalAPI(
      "{\"api\":\"enableVoiceprintDenoise\",\"params\":{\"enable\":true,"
      "\"mode\":0,\"target_threshold\":0.5}}");
  ASSERT_TRUE(listener_->WaitFor(Event::kStarted, 2));
  AsrTestServer::Connection second = server_.connections()[1];
  ASSERT_FALSE(second.query_pairs.empty());
  EXPECT_EQ("word_info", second.query_pairs.back().first);
  EXPECT_EQ("1", second.query_pairs.back().second);
  server_.Send(AsrTestServer::ResultJson(0, 2, "other speaker", 0, 100));
  server_.Send(AsrTestServer::ResultJson(1, 0, "me", 200, 300));
  server_.Send(AsrTestServer::ResultJson(1, 2, "me too", 200, 400));
  ASSERT_TRUE(listener_->WaitFor(Event::kMessage, 2));
  std::vector<Event> messages = listener_->Events(Event::kMessage);
  ASSERT_EQ(2u, messages.size());
  // The filtered-out final kept its segment id for the next sentence.
  EXPECT_EQ("[me]", messages[0].text);
  EXPECT_EQ("0", messages[0].message.segment_id);
  EXPECT_EQ("[me too]", messages[1].text);
  EXPECT_TRUE(messages[1].message.is_completed);
  session_->CallExperimentalAPI(
      "{\"api\":\"enableVoiceprintDenoise\",\"params\":{\"enable\":false}}");
  session_->Stop();
  ASSERT_TRUE(listener_->WaitFor(Event::kStopped, 1));
  {
    std::lock_guard<std::mutex> lock(calls->mutex);
    EXPECT_EQ(std::vector<int32_t>{0}, calls->created);
    EXPECT_EQ(1, calls->starts);
    EXPECT_EQ(1, calls->stops);
    EXPECT_GE(calls->configs, 1);
    EXPECT_EQ(3, calls->results);
  }
  seams = GetAsrSessionSeams();
  seams.create_voiceprint = nullptr;
  SetAsrSessionSeamsForTesting(seams);
}

// The session's own waits, once each in real time.
TEST_F(AsrSessionTest, RealTimeWaits) {
  server_.ConfigureSessions(1);
  Listen();
  using Clock = std::chrono::steady_clock;
  // Silence after a second without audio.
  Clock::time_point started = Clock::now();
  ASSERT_TRUE(StartConnected());
  ASSERT_TRUE(server_.WaitForAudioBytes(1280));
  EXPECT_GE(Clock::now() - started, milliseconds(900));
  // A reconnection two seconds after a retriable error.
  Clock::time_point error_at = Clock::now();
  server_.Send(AsrTestServer::ErrorJson(4008, "x"));
  ASSERT_TRUE(server_.WaitForConnections(2));
  EXPECT_GE(Clock::now() - error_at, milliseconds(1900));
  ASSERT_TRUE(listener_->WaitFor(Event::kStarted, 2));
  // Without a final reply, OnStopped five seconds after Stop.
  server_.SetFinalOnEnd(false);
  Clock::time_point stop_at = Clock::now();
  session_->Stop();
  ASSERT_TRUE(listener_->WaitFor(Event::kStopped, 1));
  EXPECT_GE(Clock::now() - stop_at, milliseconds(4900));
}

}  // namespace
}  // namespace voxcore
}  // namespace nuvela

namespace nuvela {
namespace voxcore {
namespace {

TEST_F(AsrSessionTest, QueryTimeIsUnixSecondsOfTheWallClock) {
  Listen();
  const int64_t before = static_cast<int64_t>(time(nullptr));
  ASSERT_TRUE(StartConnected());
  const int64_t after = static_cast<int64_t>(time(nullptr));
  AsrTestServer::Connection c = server_.connections()[0];
  const int64_t timestamp = std::stoll(c.Param("timestamp"));
  EXPECT_GE(timestamp, before - 5);
  EXPECT_LE(timestamp, after + 5);
  EXPECT_EQ(timestamp + 86400, std::stoll(c.Param("expired")));
}

TEST_F(AsrSessionTest, AClosedConnectionIsReconnectedAtOnce) {
  struct Case {
    const char* name;
    std::function<void(AsrTestServer*)> close;
  };
  const Case cases[] = {
      {"TCP close", [](AsrTestServer* s) { s->CloseAbruptly(); }},
      {"close frame",
       [](AsrTestServer* s) {
         s->websocket_server().SendRaw(test::FakeWebSocketServer::EncodeFrame(
             test::FakeWebSocketServer::kClose, std::string("\x03\xe8", 2)));
       }},
      {"a frame cut mid-way",
       [](AsrTestServer* s) {
         s->websocket_server().SendRaw(test::FakeWebSocketServer::EncodeFrame(
             test::FakeWebSocketServer::kText, "{\"code\":0", true, 4000));
         s->CloseAbruptly();
       }},
  };
  SetReceiveTimeout(120);
  Listen();
  int started = 0;
  ASSERT_TRUE(StartConnected(++started));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.close(&server_);
    // Within the reconnect delay (200 ms here), not the receive time-out.
    ASSERT_TRUE(listener_->WaitFor(Event::kStarted, ++started, kWait / 2));
  }
  EXPECT_EQ(0, listener_->Count(Event::kError));
}

TEST_F(AsrSessionTest, StopAfterTheConnectionDroppedEndsWithOneCall) {
  // The stop waits longer for the final reply than the connection takes to
  // time out: an end noticed only then must still end the stop.
  AsrSessionSeams seams = GetAsrSessionSeams();
  seams.options.receive_timeout_seconds = 2;
  seams.stop_timeout_ms = 20000;
  SetAsrSessionSeamsForTesting(seams);
  Listen();
  ASSERT_TRUE(StartConnected());
  server_.RefuseConnections(true);
  server_.CloseAbruptly();
  session_->Stop();
  ASSERT_TRUE(listener_->WaitForEnd(milliseconds(15000)));
  // And only one, whatever comes later: OnStopped when the session saw the
  // drop before the Stop (no audio was taken), else the end of a stop the
  // service never confirmed.
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(1, listener_->Count(Event::kStopped) +
                   listener_->Count(Event::kError));
  for (const Event& e : listener_->Events(Event::kError)) {
    EXPECT_EQ("WebSocket connect error: stopped before the service confirmed "
              "the end",
              e.text);
  }
  server_.RefuseConnections(false);
}

TEST_F(AsrSessionTest, FramesInTheClientSurviveItsTeardown) {
  // Connections end in ways that keep the server reading (error replies,
  // then receive time-outs as pongs are withheld), so everything written
  // reaches it: what is missing was dropped unwritten.
  // Frames wait in the client for their write batch (200 ms), so each
  // teardown finds some queued.
  const std::string troubles[] = {AsrTestServer::ErrorJson(4008, "rate"),
                                  AsrTestServer::ErrorJson(5000, "busy"),
                                  "<html>",
                                  AsrTestServer::ErrorJson(4008, "again")};
  constexpr int kTroubleAfterFrames = 5;
  std::mutex mutex;
  std::vector<int> frames_per_connection(std::size(troubles) + 1, 0);
  server_.SetFrameHook([&](const AsrTestServer::Frame& frame) {
    const int connection = frame.connection;
    if (frame.opcode != test::FakeWebSocketServer::kBinary || connection < 1 ||
        connection > static_cast<int>(std::size(troubles))) {
      return;
    }
    int count;
    {
      std::lock_guard<std::mutex> lock(mutex);
      count = ++frames_per_connection[connection];
    }
    if (count == kTroubleAfterFrames)
      server_.Send(troubles[connection - 1]);
  });
  server_.WithholdPongs(true);
  Listen();
  ASSERT_TRUE(StartConnected());
  // 10 s in real time: four error replies, then receive time-outs (2 s
  // here) one after another.
  constexpr int64_t kTotal = 10 * 16000;
  std::vector<int16_t> pcm = test::MakeNumberedSignal(0, kTotal);
  const auto start = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < kTotal; i += 320) {
    std::this_thread::sleep_until(start + milliseconds(i / 16));
    session_->FeedPcmData(pcm.data() + i, 320, 16000, 1);
  }
  // The first connection and one after each error reply, at least.
  EXPECT_GE(listener_->Count(Event::kStarted), 5);
  // Pongs again (on the current connection too): two answered pings later
  // the connection stands and takes the rest and the stop.
  server_.WithholdPongs(false);
  const int pings = server_.websocket_server().ping_count();
  ASSERT_TRUE(server_.websocket_server().WaitForPings(pings + 2, kWait));
  ASSERT_TRUE(server_.WaitUntil([&] { return IsConnected(); }));
  session_->Stop();
  ASSERT_TRUE(listener_->WaitFor(Event::kStopped, 1));
  test::NumberedTally tally(kTotal);
  for (const AsrTestServer::Connection& c : server_.connections())
    tally.Add(c.AudioBytes());
  AsrSampleCounts counts = Counts();
  // Every sample arrived once, or fell to the 5 s cap (a slow machine may
  // take that long to reconnect); what was written, the server read.
  EXPECT_EQ(kTotal, tally.unique() + counts.dropped_by_cap);
  EXPECT_EQ(counts.sent, tally.received());
  EXPECT_EQ(0, tally.duplicated());
  EXPECT_TRUE(tally.in_order());
  EXPECT_EQ(0, listener_->Count(Event::kError));
}

TEST_F(AsrSessionTest, TheConnectionIsClosedBeforeTheSessionEnds) {
  enum End {
    kFinalReply,
    kStopTimeout,
    kErrorWhileStopping,
    kStopWhileRetrying
  };
  const std::pair<const char*, End> cases[] = {
      {"final reply", kFinalReply},
      {"stop time-out", kStopTimeout},
      {"error while stopping", kErrorWhileStopping},
      {"stop while reconnecting", kStopWhileRetrying},
  };
  Listen();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    listener_ = std::make_shared<RecordingListener>();
    session_->SetListener(listener_);
    server_.SetFinalOnEnd(c.second == kFinalReply);
    ASSERT_TRUE(StartConnected());
    if (c.second == kStopWhileRetrying) {
      server_.Send(AsrTestServer::ErrorJson(4008, "x"));
      ASSERT_TRUE(server_.WaitUntil([&] { return !IsConnected(); }));
    }
    session_->Stop();
    if (c.second == kErrorWhileStopping) {
      ASSERT_TRUE(server_.WaitForEndFrame(server_.connections().back().number));
      server_.Send(AsrTestServer::ErrorJson(4001, "late"));
    }
    // An error before the final ends the stop unconfirmed; the others end
    // it complete.
    ASSERT_TRUE(listener_->WaitForEnd());
    std::vector<Event> ends = listener_->Events(
        c.second == kErrorWhileStopping ? Event::kError : Event::kStopped);
    ASSERT_EQ(1u, ends.size());
    EXPECT_EQ(1, listener_->Count(Event::kStopped) +
                     listener_->Count(Event::kError));
    if (c.second == kErrorWhileStopping) {
      EXPECT_EQ(ZRRealtimeASRImpl::kErrorConnect, ends[0].value);
      EXPECT_EQ("WebSocket connect error: stopped before the service "
                "confirmed the end",
                ends[0].text);
    }
    // The end saw no client thread left.
    EXPECT_EQ(0, ends[0].client_threads);
  }
  server_.SetFinalOnEnd(true);
}

TEST_F(AsrSessionTest, ShutdownLeavesNothingRunning) {
  Listen();
  ASSERT_TRUE(StartConnected());
  std::vector<int16_t> pcm = test::MakeNumberedSignal(0, 16000);
  Feed(pcm, 320, 16000, 1);
  session_->Shutdown();
  EXPECT_EQ(0, ClientThreads());
  EXPECT_FALSE(IsConnected());
  // Nothing more is said to the listener.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(0, listener_->Count(Event::kStopped));
  EXPECT_EQ(0, listener_->Count(Event::kError));
}

TEST_F(AsrSessionTest, VolumeLevelsArriveOncePerChunkBeforeTheEnd) {
  Listen();
  ASSERT_TRUE(StartConnected());
  // 23 chunks: one whole run, three pending until the stop.
  static_assert(ZRRealtimeASRImpl::kVolumeRun == 20, "runs of 20 levels");
  std::vector<int16_t> pcm = test::MakeSine(16000, 1, 460);
  Feed(pcm, 320, 16000, 1);
  session_->Stop();
  ASSERT_TRUE(listener_->WaitFor(Event::kStopped, 1));
  EXPECT_EQ(23, listener_->Count(Event::kVolume));
  std::vector<Event> volumes = listener_->Events(Event::kVolume);
  for (const Event& e : volumes)
    EXPECT_GT(e.value, 0);
  // The pending ones came before OnStopped, none after it.
  std::vector<Event> all = listener_->All();
  EXPECT_EQ(Event::kStopped, all.back().kind);
}

}  // namespace
}  // namespace voxcore
}  // namespace nuvela

namespace nuvela {
namespace voxcore {
namespace {

// How a session ends when the service does not simply answer the end frame
// with its final reply, over typing, the listener's pace and how the
// replies come. The service's pace comes from the test: a burst is written
// as fast as the socket takes it; paced replies go one at a time, each once
// the session has taken the one before.
class AsrSessionEndTest : public AsrSessionTest {
 protected:
  enum class Pace { kFast, kSlow, kBlocked };
  enum class Delivery { kBurst, kPaced };

  static const char* Name(Pace pace) {
    switch (pace) {
      case Pace::kFast:
        return "fast listener";
      case Pace::kSlow:
        return "slow listener";
      case Pace::kBlocked:
        return "listener blocked in its first call";
    }
    return "";
  }
  static const char* Name(Delivery delivery) {
    return delivery == Delivery::kBurst ? "one burst" : "paced";
  }

  // A listener that takes |pace_ms| over each message, or whose first
  // message call blocks until Release.
  class PacedListener : public RecordingListener {
   public:
    explicit PacedListener(Pace pace) : pace_(pace) {}
    ~PacedListener() override { Release(); }

    void OnMessage(const ASRMessage& message) override {
      if (pace_ == Pace::kSlow)
        std::this_thread::sleep_for(milliseconds(kSlowMs));
      if (pace_ == Pace::kBlocked && calls_.fetch_add(1) == 0) {
        began_.Signal();
        released_.Wait();
      }
      RecordingListener::OnMessage(message);
    }
    // Waits until the blocking call has begun.
    bool WaitUntilBlocked() {
      return began_.TimedWait(base::TimeDelta::FromMilliseconds(kWait.count()));
    }
    void Release() { released_.Signal(); }

    static constexpr int kSlowMs = 10;

   private:
    const Pace pace_;
    std::atomic<int> calls_{0};
    base::WaitableEvent began_{base::WaitableEvent::ResetPolicy::MANUAL,
                               base::WaitableEvent::InitialState::NOT_SIGNALED};
    base::WaitableEvent released_{
        base::WaitableEvent::ResetPolicy::MANUAL,
        base::WaitableEvent::InitialState::NOT_SIGNALED};
  };

  // A new listener of |pace| with typing on or off, then a connected
  // session that has taken the service's greeting.
  [[nodiscard]] bool StartWith(Pace pace, bool typing) {
    paced_ = std::make_shared<PacedListener>(pace);
    listener_ = paced_;
    SetTypingStep(typing ? TypingEmitter::kDefaultStepIntervalMs : 0);
    session_->SetListener(listener_);
    const int64_t before = RepliesReceived();
    // OnStarted may come before the greeting is read. SendReplies counts
    // replies from its start: a greeting counted inside it would stand for
    // the last reply, which could then still be on the wire at a Stop.
    return StartConnected() && WaitForRepliesReceived(before + 1);
  }

  int64_t RepliesReceived() {
    int64_t count = 0;
    test::RunAndWait(GetMainDispatchQueue().get(),
                     base::BindOnce(
                         [](ZRRealtimeASRImpl* s, int64_t* out) {
                           *out = ZRRealtimeASRImplTestPeer::RepliesReceived(*s);
                         },
                         session_.get(), &count));
    return count;
  }
  // Waits until the session has taken |count| replies in all.
  [[nodiscard]] bool WaitForRepliesReceived(int64_t count) {
    return server_.WaitUntil([&] { return RepliesReceived() >= count; });
  }

  // Sends |replies| as |delivery| says; returns once the session has taken
  // every one of them.
  [[nodiscard]] bool SendReplies(const std::vector<std::string>& replies,
                                 Delivery delivery) {
    const int64_t before = RepliesReceived();
    if (delivery == Delivery::kBurst) {
      server_.websocket_server().SendTexts(replies);
    } else {
      for (size_t i = 0; i < replies.size(); ++i) {
        server_.Send(replies[i]);
        if (!WaitForRepliesReceived(before + static_cast<int64_t>(i) + 1))
          return false;
      }
    }
    return WaitForRepliesReceived(before +
                                  static_cast<int64_t>(replies.size()));
  }

  // Every reply of |texts| heard completed, once and in order, and the
  // session's one end after them.
  void ExpectEveryReplyThenTheEnd(const std::vector<std::string>& texts,
                                  Event::Kind end) {
    DrainApplicationQueue();
    EXPECT_EQ(static_cast<int>(texts.size()), listener_->CompletedMessages());
    ExpectEveryReplyOnceInOrder(listener_->Events(Event::kMessage), texts);
    std::vector<Event> all = listener_->AllButVolume();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(end, all.back().kind) << all.back().text;
    EXPECT_EQ(1, listener_->Count(Event::kStopped) +
                     listener_->Count(Event::kError));
    EXPECT_EQ(0u, ReceiveHeldBytes());
  }

  static constexpr int kReplies = 12;
  static constexpr char kNotConfirmed[] =
      "WebSocket connect error: stopped before the service confirmed the end";

  std::shared_ptr<PacedListener> paced_;
};

// The service sends its final reply on its own right after its last
// results, before the application calls Stop. Every result reaches the
// listener completed, once and in order, typed or not, and then the one
// OnStopped: handling the final empties the typing step only after it has
// handed over what it held.
TEST_F(AsrSessionEndTest, AFinalBeforeStopFollowsEveryResult) {
  std::vector<std::string> replies;
  std::vector<std::string> texts;
  NumberedReplies(kReplies, 1024, &replies, &texts);
  int ended = 0;
  for (bool typing : {false, true}) {
    for (Pace pace : {Pace::kFast, Pace::kSlow, Pace::kBlocked}) {
      for (Delivery delivery : {Delivery::kBurst, Delivery::kPaced}) {
        SCOPED_TRACE(std::string(typing ? "typing on, " : "typing off, ") +
                     Name(pace) + ", " + Name(delivery));
        ASSERT_TRUE(StartWith(pace, typing));
        ASSERT_TRUE(SendReplies(replies, delivery));
        server_.Send(AsrTestServer::FinalJson());
        // The session closes its connection once it has handled the final;
        // the blocked listener lets go only then.
        ASSERT_TRUE(server_.websocket_server().WaitForConnectionsEnded(++ended));
        paced_->Release();
        ASSERT_TRUE(listener_->WaitForEnd());
        ExpectEveryReplyThenTheEnd(texts, Event::kStopped);
      }
    }
  }
}

// The connection ends during a stop before the service's final reply came:
// with a close frame, with a FIN, with a reset, or with an error reply. The
// replies received all reach the listener, once and in order, and the end
// is one OnError(3002) saying the service did not confirm the end, nothing
// lost besides.
TEST_F(AsrSessionEndTest, AConnectionEndingBeforeTheFinalIsAnError) {
  struct End {
    const char* name;
    std::function<void(AsrTestServer*)> end;
  };
  const End ends[] = {
      {"close frame",
       [](AsrTestServer* s) {
         s->websocket_server().SendRaw(test::FakeWebSocketServer::EncodeFrame(
             test::FakeWebSocketServer::kClose, std::string("\x03\xe8", 2)));
       }},
      {"FIN",
       [](AsrTestServer* s) {
         s->websocket_server().CloseWithoutCloseFrame();
       }},
      {"reset", [](AsrTestServer* s) { s->CloseAbruptly(); }},
      {"error reply",
       [](AsrTestServer* s) { s->Send(AsrTestServer::ErrorJson(4001, "x")); }},
  };
  server_.SetFinalOnEnd(false);
  std::vector<std::string> replies;
  std::vector<std::string> texts;
  NumberedReplies(kReplies, 1024, &replies, &texts);
  int ended = 0;
  for (const End& end : ends) {
    for (bool typing : {false, true}) {
      for (Pace pace : {Pace::kFast, Pace::kSlow, Pace::kBlocked}) {
        for (Delivery delivery : {Delivery::kBurst, Delivery::kPaced}) {
          SCOPED_TRACE(std::string(end.name) + ", " +
                       (typing ? "typing on, " : "typing off, ") + Name(pace) +
                       ", " + Name(delivery));
          ASSERT_TRUE(StartWith(pace, typing));
          ASSERT_TRUE(SendReplies(replies, delivery));
          session_->Stop();
          ASSERT_TRUE(
              server_.WaitForEndFrame(server_.connections().back().number));
          end.end(&server_);
          ASSERT_TRUE(
              server_.websocket_server().WaitForConnectionsEnded(++ended));
          paced_->Release();
          ASSERT_TRUE(listener_->WaitForEnd());
          ExpectEveryReplyThenTheEnd(texts, Event::kError);
          const std::vector<Event> errors = listener_->Events(Event::kError);
          ASSERT_EQ(1u, errors.size());
          EXPECT_EQ(ZRRealtimeASRImpl::kErrorConnect, errors[0].value);
          EXPECT_EQ(kNotConfirmed, errors[0].text);
        }
      }
    }
  }
}

// A Start while the stopping session still drains its replies into a
// blocked listener: the old session's end says so (with nothing on its way
// it is OnStopped, as StartWhileStoppingStartsAfresh shows). Its replies received
// reach the listener, then one OnError(3002) that says the service did not
// confirm the end, with the count of any received and not delivered; the
// heard and the counted are every reply. The new session then starts.
TEST_F(AsrSessionEndTest, AStartDuringADrainEndsTheStopSayingSo) {
  server_.SetFinalOnEnd(false);
  std::vector<std::string> replies;
  std::vector<std::string> texts;
  NumberedReplies(kReplies, 1024, &replies, &texts);
  int ended = 0;
  for (bool typing : {false, true}) {
    for (Delivery delivery : {Delivery::kBurst, Delivery::kPaced}) {
      SCOPED_TRACE(std::string(typing ? "typing on, " : "typing off, ") +
                   Name(delivery));
      ASSERT_TRUE(StartWith(Pace::kBlocked, typing));
      ASSERT_TRUE(SendReplies(replies, delivery));
      ASSERT_TRUE(paced_->WaitUntilBlocked());
      session_->Stop();
      session_->Start(Params());
      // The new session connects once the old one has ended.
      ++ended;
      ASSERT_TRUE(server_.WaitForConnections(ended + 1));
      paced_->Release();
      ASSERT_TRUE(listener_->WaitFor(Event::kStarted, 2));
      const std::vector<Event> errors = listener_->Events(Event::kError);
      ASSERT_EQ(1u, errors.size())
          << listener_->Count(Event::kStopped) << " OnStopped after "
          << listener_->CompletedMessages() << " replies";
      EXPECT_EQ(0, listener_->Count(Event::kStopped));
      EXPECT_EQ(ZRRealtimeASRImpl::kErrorConnect, errors[0].value);
      EXPECT_EQ(0u, errors[0].text.find(kNotConfirmed)) << errors[0].text;
      const int dropped = std::max(0, NotDeliveredCount(errors[0].text));
      EXPECT_EQ(kReplies, listener_->CompletedMessages() + dropped)
          << errors[0].text;
      // The old session's replies, its end, then the new session.
      std::vector<Event> all = listener_->AllButVolume();
      ASSERT_GE(all.size(), 2u);
      EXPECT_EQ(Event::kError, all[all.size() - 2].kind);
      EXPECT_EQ(Event::kStarted, all.back().kind);
      session_->Stop();
      ++ended;
      ASSERT_TRUE(listener_->WaitFor(Event::kStopped, 1));
    }
  }
}

// A Start while the stopping session's replies still wait to be taken on
// "nuvela_main": the replies dropped with the connection count as not
// delivered only when they carried a result. Replies without one (a
// greeting, an empty acknowledgement) would have told the listener nothing,
// so a stop that drops only those ends with OnStopped.
TEST_F(AsrSessionEndTest, RepliesWithoutResultsCutByAStartAreNoLoss) {
  constexpr int kWaiting = 4;
  struct Case {
    const char* name;
    bool with_result;
  };
  const Case cases[] = {{"without results", false}, {"with results", true}};
  server_.SetFinalOnEnd(false);
  int connections = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(StartWith(Pace::kFast, /*typing=*/false));
    ++connections;
    std::vector<std::string> replies;
    std::vector<std::string> texts;
    if (c.with_result) {
      NumberedReplies(kWaiting, 512, &replies, &texts);
    } else {
      replies.assign(kWaiting, AsrTestServer::GreetingJson());
    }
    size_t charged = 0;
    for (const std::string& r : replies)
      charged += r.size() + WebsocketsReceiveBacklog::kMessageOverheadBytes;
    {
      // The replies reach the connection while "nuvela_main" is held, so
      // the Stop and the Start come before the session takes all but
      // perhaps the first.
      // Shared: the held task may still be leaving Wait when this scope
      // ends.
      struct Hold {
        base::WaitableEvent held{
            base::WaitableEvent::ResetPolicy::MANUAL,
            base::WaitableEvent::InitialState::NOT_SIGNALED};
        base::WaitableEvent release{
            base::WaitableEvent::ResetPolicy::MANUAL,
            base::WaitableEvent::InitialState::NOT_SIGNALED};
      };
      auto hold = std::make_shared<Hold>();
      PostTaskToMain(FROM_HERE, base::BindOnce(
                                    [](std::shared_ptr<Hold> hold) {
                                      hold->held.Signal();
                                      hold->release.Wait();
                                    },
                                    hold));
      hold->held.Wait();
      server_.websocket_server().SendTexts(replies);
      // Read from here while "nuvela_main" waits: the session is still.
      const bool all_waiting = server_.WaitUntil([&] {
        return ZRRealtimeASRImplTestPeer::ReceiveHeldBytes(*session_) >=
               charged;
      });
      session_->Stop();
      session_->Start(Params());
      hold->release.Signal();
      ASSERT_TRUE(all_waiting);
    }
    ASSERT_TRUE(server_.WaitForConnections(++connections));
    ASSERT_TRUE(listener_->WaitFor(Event::kStarted, 2));
    DrainApplicationQueue();
    std::vector<Event> all = listener_->AllButVolume();
    ASSERT_GE(all.size(), 2u);
    const Event& end = all[all.size() - 2];
    EXPECT_EQ(Event::kStarted, all.back().kind);
    EXPECT_EQ(1, listener_->Count(Event::kStopped) +
                     listener_->Count(Event::kError));
    if (!c.with_result) {
      EXPECT_EQ(Event::kStopped, end.kind) << end.text;
      EXPECT_EQ(0, listener_->Count(Event::kMessage));
    } else {
      // The first reply may have been taken (unless the greeting was still
      // ahead of it); the others were cut, and the end says how many.
      ASSERT_EQ(Event::kError, end.kind);
      const int heard = listener_->CompletedMessages();
      EXPECT_LE(heard, 1);
      EXPECT_EQ(std::string(kNotConfirmed) + ", " +
                    std::to_string(kWaiting - heard) + " replies not delivered",
                end.text);
      ExpectEveryReplyOnceInOrder(
          listener_->Events(Event::kMessage),
          std::vector<std::string>(texts.begin(), texts.begin() + heard));
    }
    session_->Stop();
    ASSERT_TRUE(listener_->WaitForEnd());
    ASSERT_TRUE(listener_->WaitFor(Event::kStopped, 1 + !c.with_result));
  }
}

// A service that never answers the end frame but keeps sending replies
// without results: the stop ends within the stop time-out plus the time
// reading waited for the application, with one OnError(3002) saying the
// service did not confirm the end. A listener blocked while the replies
// before the stop fill the receive bound still hears every one of them
// (that wait does not count), and the ones heard and the ones counted as
// not delivered are every reply.
TEST_F(AsrSessionEndTest, AServiceThatKeepsTalkingIsCutAtTheStopTimeOut) {
  // Long beside a thread's stall on a busy machine.
  SetStopTimeout(1000);
  const milliseconds timeout(GetAsrSessionSeams().stop_timeout_ms);
  server_.SetFinalOnEnd(false);
  int ended = 0;
  for (bool typing : {false, true}) {
    for (Pace pace : {Pace::kFast, Pace::kSlow, Pace::kBlocked}) {
      SCOPED_TRACE(std::string(typing ? "typing on, " : "typing off, ") +
                   Name(pace));
      // Blocked: more than the receive bound, so that reading waits for
      // the application.
      const int count = pace == Pace::kBlocked ? 4 : kReplies;
      const size_t size = pace == Pace::kBlocked ? 900 * 1024 : 1024;
      std::vector<std::string> replies;
      std::vector<std::string> texts;
      NumberedReplies(count, size, &replies, &texts);
      ASSERT_TRUE(StartWith(pace, typing));
      server_.websocket_server().SendTexts(replies);
      if (pace == Pace::kBlocked) {
        ASSERT_TRUE(paced_->WaitUntilBlocked());
        WaitUntilTheServiceStands();
      } else {
        ASSERT_TRUE(listener_->WaitForCompletedMessages(1));
      }
      const auto stop = std::chrono::steady_clock::now();
      session_->Stop();
      const int connection = server_.connections().back().number;
      ASSERT_TRUE(server_.WaitForEndFrame(connection));
      // The service talks on its own thread, one reply each time the
      // session has taken the one before, until the connection ends.
      std::atomic<bool> ended_talk{false};
      std::thread talk([&] {
        while (!ended_talk.load() &&
               server_.websocket_server().connections_ended() < ended + 1) {
          const int64_t before = RepliesReceived();
          server_.Send(AsrTestServer::GreetingJson());
          server_.WaitUntil(
              [&] {
                return ended_talk.load() || RepliesReceived() > before ||
                       server_.websocket_server().connections_ended() >
                           ended;
              },
              timeout);
        }
      });
      milliseconds app_ms{0};
      if (pace == Pace::kBlocked) {
        // Twice the time-out while the application holds the replies: the
        // stop goes on.
        EXPECT_FALSE(server_.websocket_server().WaitForConnectionsEnded(
            ended + 1, 2 * timeout));
        EXPECT_EQ(0, listener_->Count(Event::kStopped) +
                         listener_->Count(Event::kError));
        app_ms = std::chrono::duration_cast<milliseconds>(
            std::chrono::steady_clock::now() - stop);
        paced_->Release();
      }
      const bool got_end = listener_->WaitForEnd(timeout + app_ms + kWait / 6);
      const auto took = std::chrono::duration_cast<milliseconds>(
          std::chrono::steady_clock::now() - stop);
      ended_talk.store(true);
      talk.join();
      ASSERT_TRUE(got_end) << "no end " << took.count() << " ms after Stop";
      ++ended;
      RecordProperty(std::string("stop_to_end_ms: ") +
                         (typing ? "typing on, " : "typing off, ") + Name(pace),
                     static_cast<int>(took.count()));
      EXPECT_LT(took, timeout + app_ms + milliseconds(3000));
      EXPECT_GE(took, timeout + app_ms);
      DrainApplicationQueue();
      const std::vector<Event> errors = listener_->Events(Event::kError);
      ASSERT_EQ(1u, errors.size());
      EXPECT_EQ(0, listener_->Count(Event::kStopped));
      EXPECT_EQ(ZRRealtimeASRImpl::kErrorConnect, errors[0].value);
      EXPECT_EQ(0u, errors[0].text.find(kNotConfirmed)) << errors[0].text;
      const int dropped = std::max(0, NotDeliveredCount(errors[0].text));
      EXPECT_EQ(count, listener_->CompletedMessages() + dropped)
          << errors[0].text;
      if (pace == Pace::kBlocked)
        EXPECT_EQ(count, listener_->CompletedMessages()) << errors[0].text;
      ExpectEveryReplyOnceInOrder(
          listener_->Events(Event::kMessage),
          std::vector<std::string>(
              texts.begin(), texts.begin() + listener_->CompletedMessages()));
      EXPECT_EQ(Event::kError, listener_->AllButVolume().back().kind);
    }
  }
}

}  // namespace
}  // namespace voxcore
}  // namespace nuvela

namespace nuvela {
namespace voxcore {
namespace {

// The ends of AsrSessionEndTest over replies of every shape a result takes,
// not only one final message a reply.
class AsrSessionShapeTest : public AsrSessionEndTest {
 protected:
  // What the service sends and what the listener must hear of it.
  struct Shape {
    const char* name;
    std::vector<std::string> replies;
    // Every text the listener hears completed, in order: one per message
    // a reply makes.
    std::vector<std::string> texts;
    // The same when the session ends without the service's final: a
    // partial still pending then is heard, completed or not.
    std::vector<std::string> texts_without_final;
    // The last reply is the service's final itself.
    bool final_carries_last = false;
  };

  // A final result of |texts.size()| speakers: one reply, a message each.
  static std::string SpeakerSegmentsJson(int index,
                                         const std::vector<std::string>& texts) {
    std::string all;
    std::string segments;
    for (size_t i = 0; i < texts.size(); ++i) {
      all += texts[i];
      segments += std::string(i ? "," : "") + "{\"speaker_id\":" +
                  std::to_string(i + 1) + ",\"start_time\":" +
                  std::to_string(100 * i) + ",\"end_time\":" +
                  std::to_string(100 * i + 90) + ",\"text\":\"" +
                  AsrTestServer::JsonEscape(texts[i]) + "\"}";
    }
    return "{\"code\":0,\"message\":\"success\",\"result\":{\"index\":" +
           std::to_string(index) +
           ",\"slice_type\":2,\"start_time\":0,\"end_time\":500,"
           "\"voice_text_str\":\"" +
           AsrTestServer::JsonEscape(all) + "\",\"speaker_segments\":[" +
           segments + "]}}";
  }

  // |reply| made the service's final as well.
  static std::string AsFinal(std::string reply) {
    reply.insert(1, "\"final\":1,");
    return reply;
  }

  static std::vector<Shape> Shapes() {
    constexpr int kCount = 4;
    std::vector<Shape> shapes;
    {
      Shape s{"speaker segments", {}, {}, {}};
      for (int i = 0; i < kCount; ++i) {
        const std::string n = std::to_string(i);
        std::vector<std::string> parts = {n + ":alpha ", n + ":beta ",
                                          n + ":gamma"};
        s.replies.push_back(SpeakerSegmentsJson(i, parts));
        s.texts.insert(s.texts.end(), parts.begin(), parts.end());
      }
      s.texts_without_final = s.texts;
      shapes.push_back(s);
    }
    {
      Shape s{"partial then final", {}, {}, {}};
      for (int i = 0; i < kCount; ++i) {
        const std::string n = std::to_string(i);
        s.replies.push_back(
            AsrTestServer::ResultJson(i, 1, n + ":one", 0, 100));
        s.replies.push_back(
            AsrTestServer::ResultJson(i, 2, n + ":one two", 0, 200));
        s.texts.push_back(n + ":one two");
      }
      s.texts_without_final = s.texts;
      shapes.push_back(s);
    }
    {
      Shape s{"a partial pending", {}, {}, {}};
      for (int i = 0; i < kCount - 1; ++i) {
        const std::string n = std::to_string(i);
        s.replies.push_back(
            AsrTestServer::ResultJson(i, 2, n + ":done", 0, 100));
        s.texts.push_back(n + ":done");
      }
      s.texts_without_final = s.texts;
      const std::string n = std::to_string(kCount - 1);
      s.replies.push_back(
          AsrTestServer::ResultJson(kCount - 1, 1, n + ":pending", 0, 100));
      s.texts.push_back(n + ":pending");
      shapes.push_back(s);
    }
    {
      Shape s{"the final carries the last result", {}, {}, {}};
      for (int i = 0; i < kCount; ++i) {
        const std::string n = std::to_string(i);
        s.replies.push_back(
            AsrTestServer::ResultJson(i, 2, n + ":last or not", 0, 100));
        s.texts.push_back(n + ":last or not");
      }
      s.replies.back() = AsFinal(s.replies.back());
      s.final_carries_last = true;
      shapes.push_back(s);
    }
    {
      Shape s{"the final carries a partial", {}, {}, {}};
      s.replies.push_back(AsrTestServer::ResultJson(0, 2, "0:whole", 0, 100));
      s.replies.push_back(
          AsFinal(AsrTestServer::ResultJson(1, 1, "1:cut short", 0, 100)));
      s.texts = {"0:whole", "1:cut short"};
      s.final_carries_last = true;
      shapes.push_back(s);
    }
    return shapes;
  }

  // Every text of |texts| heard completed once and in order, then
  // |partial_tail| (a partial the end left pending, when not empty) whole
  // at least once, completed or not; then the one end.
  void ExpectTextsThenTheEnd(const std::vector<std::string>& texts,
                             const std::string& partial_tail,
                             Event::Kind end) {
    DrainApplicationQueue();
    std::vector<Event> messages = listener_->Events(Event::kMessage);
    bool tail_heard = false;
    while (!partial_tail.empty() && !messages.empty() &&
           partial_tail.compare(0, messages.back().text.size(),
                                messages.back().text) == 0) {
      tail_heard |= messages.back().text == partial_tail;
      messages.pop_back();
    }
    EXPECT_EQ(!partial_tail.empty(), tail_heard);
    int completed = 0;
    for (const Event& e : messages)
      completed += e.message.is_completed;
    EXPECT_EQ(static_cast<int>(texts.size()), completed);
    ExpectEveryReplyOnceInOrder(messages, texts);
    std::vector<Event> all = listener_->AllButVolume();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(end, all.back().kind) << all.back().text;
    EXPECT_EQ(1, listener_->Count(Event::kStopped) +
                     listener_->Count(Event::kError));
  }
};

// Replies whose results make several messages (speaker segments), partial
// results revised, a partial still pending at the end, and a final reply
// that carries a result itself, over the ends: the service's final before
// the Stop, the final answering the Stop, the connection reset after the
// Stop, and an error reply that ends the running session. Typing on or
// off, a listener fast or blocked in its first call. Every result reaches
// the listener before the end, once and in order; a final completes a
// partial pending; an end without the final is one OnError that says so
// (an error reply's own for the error reply).
TEST_F(AsrSessionShapeTest, EveryShapeOfResultReachesTheListenerBeforeTheEnd) {
  enum class End { kFinalBeforeStop, kFinalAnswersStop, kResetAfterStop,
                   kErrorReply, kReconnectsExhausted,
                   kStopWhileReconnecting, kStopWhileTheTimerPends };
  struct EndCase {
    const char* name;
    End end;
  };
  const EndCase ends[] = {
      {"final before Stop", End::kFinalBeforeStop},
      {"final answers Stop", End::kFinalAnswersStop},
      {"reset after Stop", End::kResetAfterStop},
      {"error reply while running", End::kErrorReply},
      {"reconnections exhausted", End::kReconnectsExhausted},
      {"Stop while reconnecting", End::kStopWhileReconnecting},
      {"Stop while the reconnect timer pends", End::kStopWhileTheTimerPends},
  };
  server_.SetFinalOnEnd(false);
  for (const Shape& shape : Shapes()) {
    for (const EndCase& end : ends) {
      const bool with_final =
          end.end == End::kFinalBeforeStop || end.end == End::kFinalAnswersStop;
      // A reconnection completes a pending partial, as a final does; the
      // stop then has nothing left to send or hear.
      const bool reconnects = end.end == End::kReconnectsExhausted ||
                              end.end == End::kStopWhileReconnecting ||
                              end.end == End::kStopWhileTheTimerPends;
      const bool complete = with_final || reconnects;
      if (shape.final_carries_last && !with_final)
        continue;
      for (bool typing : {false, true}) {
        for (Pace pace : {Pace::kFast, Pace::kBlocked}) {
          SCOPED_TRACE(std::string(shape.name) + ", " + end.name + ", " +
                       (typing ? "typing on, " : "typing off, ") + Name(pace));
          ASSERT_TRUE(StartWith(pace, typing));
          const int ended = server_.websocket_server().connections_ended();
          int connections = 0;
          std::vector<std::string> before = shape.replies;
          std::string last_final = AsrTestServer::FinalJson();
          if (shape.final_carries_last) {
            last_final = before.back();
            before.pop_back();
          }
          if (end.end == End::kFinalBeforeStop) {
            before.push_back(last_final);
            ASSERT_TRUE(SendReplies(before, Delivery::kBurst));
          } else if (end.end == End::kErrorReply) {
            before.push_back(AsrTestServer::ErrorJson(4001, "refused"));
            ASSERT_TRUE(SendReplies(before, Delivery::kBurst));
          } else if (end.end == End::kReconnectsExhausted) {
            // One reconnection, refused.
            session_->CallExperimentalAPI(
                "{\"api\":\"setExtraParams\",\"params\":{"
                "\"clientMaxReconnectTimes\":1}}");
            server_.RefuseConnections(true);
            ASSERT_TRUE(SendReplies(before, Delivery::kBurst));
            server_.CloseAbruptly();
          } else if (end.end == End::kStopWhileReconnecting ||
                     end.end == End::kStopWhileTheTimerPends) {
            // The next connection is left unanswered, or not even tried
            // before the Stop: the Stop finds the session reconnecting.
            server_.HoldConnections(true);
            AsrSessionSeams seams = GetAsrSessionSeams();
            const int64_t delay = seams.reconnect_delay_ms;
            if (end.end == End::kStopWhileTheTimerPends)
              seams.reconnect_delay_ms = kWait.count();
            SetAsrSessionSeamsForTesting(seams);
            seams.reconnect_delay_ms = delay;
            connections = server_.connection_count();
            ASSERT_TRUE(SendReplies(before, Delivery::kBurst));
            server_.CloseAbruptly();
            ASSERT_TRUE(server_.WaitUntil([&] { return !IsConnected(); }));
            session_->Stop();
            SetAsrSessionSeamsForTesting(seams);
          } else {
            ASSERT_TRUE(SendReplies(before, Delivery::kBurst));
            session_->Stop();
            ASSERT_TRUE(
                server_.WaitForEndFrame(server_.connections().back().number));
            if (end.end == End::kFinalAnswersStop)
              server_.Send(last_final);
            else
              server_.CloseAbruptly();
          }
          ASSERT_TRUE(
              server_.websocket_server().WaitForConnectionsEnded(ended + 1));
          paced_->Release();
          ASSERT_TRUE(listener_->WaitForEnd());
          // Nothing was tried on the pending timer before the end.
          if (end.end == End::kStopWhileTheTimerPends)
            EXPECT_EQ(connections, server_.connection_count());
          server_.HoldConnections(false);
          server_.RefuseConnections(false);
          session_->CallExperimentalAPI(
              "{\"api\":\"setExtraParams\",\"params\":{"
              "\"clientMaxReconnectTimes\":100}}");
          if (end.end == End::kReconnectsExhausted) {
            ExpectTextsThenTheEnd(shape.texts, "", Event::kError);
            const std::vector<Event> errors = listener_->Events(Event::kError);
            ASSERT_EQ(1u, errors.size());
            EXPECT_EQ(0u, errors[0].text.find("ASR reconnect exhausted: "))
                << errors[0].text;
          } else if (complete) {
            ExpectTextsThenTheEnd(shape.texts, "", Event::kStopped);
          } else {
            const std::string tail =
                shape.texts.size() > shape.texts_without_final.size()
                    ? shape.texts.back()
                    : "";
            ExpectTextsThenTheEnd(shape.texts_without_final, tail,
                                  Event::kError);
            const std::vector<Event> errors = listener_->Events(Event::kError);
            ASSERT_EQ(1u, errors.size());
            if (end.end == End::kErrorReply) {
              EXPECT_EQ(4001, errors[0].value);
              EXPECT_EQ("refused", errors[0].text);
            } else {
              EXPECT_EQ(ZRRealtimeASRImpl::kErrorConnect, errors[0].value);
              EXPECT_EQ(kNotConfirmed, errors[0].text);
            }
          }
          EXPECT_EQ(0u, ReceiveHeldBytes());
        }
      }
    }
  }
}

// Ends that cut replies the listener was not given yet, over replies of
// several messages each: a reply counts once, as heard when the listener
// had every message of it, and the heard and the counted as not delivered
// are every reply received. The listener is blocked in its first call
// (the first message of the first reply) while the stop time-out passes
// or Shutdown comes.
TEST_F(AsrSessionShapeTest, RepliesOfSeveralMessagesAreCountedOnceWhenCut) {
  SetStopTimeout(300);
  server_.SetFinalOnEnd(false);
  const Shape shape = Shapes()[0];
  const int per_reply =
      static_cast<int>(shape.texts.size() / shape.replies.size());
  struct Case {
    bool shutdown;
    bool typing;
  };
  const Case cases[] = {{false, false}, {false, true}, {true, false},
                        {true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.shutdown ? "Shutdown, " : "time-out, ") +
                 (c.typing ? "typing on" : "typing off"));
    ASSERT_TRUE(StartWith(Pace::kBlocked, c.typing));
    ASSERT_TRUE(SendReplies(shape.replies, Delivery::kBurst));
    ASSERT_TRUE(paced_->WaitUntilBlocked());
    session_->Stop();
    ASSERT_TRUE(server_.WaitForEndFrame(server_.connections().back().number));
    std::shared_ptr<ZRRealtimeASRImpl> shut;
    if (c.shutdown) {
      session_->Shutdown();
      // A shut-down session starts no more: the next case has its own.
      shut = std::move(session_);
      session_ = std::make_shared<ZRRealtimeASRImpl>();
      session_->CallExperimentalAPI(
          "{\"api\":\"setExtraParams\",\"params\":{"
          "\"clientDenoiseStrategy\":0}}");
    } else {
      // The time-out ends the stop while the call is still blocked: its
      // end is queued behind it.
      ASSERT_TRUE(server_.WaitUntil([&] { return !IsConnected(); }));
    }
    paced_->Release();
    ASSERT_TRUE(listener_->WaitForEnd());
    DrainApplicationQueue();
    const std::vector<Event> errors = listener_->Events(Event::kError);
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ(0, listener_->Count(Event::kStopped));
    EXPECT_EQ(0u, errors[0].text.find(kNotConfirmed)) << errors[0].text;
    const int dropped = std::max(0, NotDeliveredCount(errors[0].text));
    const int completed = listener_->CompletedMessages();
    ExpectEveryReplyOnceInOrder(
        listener_->Events(Event::kMessage),
        std::vector<std::string>(shape.texts.begin(),
                                 shape.texts.begin() + completed));
    EXPECT_EQ(static_cast<int>(shape.replies.size()),
              completed / per_reply + dropped)
        << errors[0].text << " after " << completed << " messages";
  }
}

// The listener replaced while a stop drains the replies into the old one,
// blocked in its first call: the calls not yet run when SetListener
// returns go to the new listener, the old one kept or let go. Between
// them the two hear every reply once and in order, and only the new one
// hears the end.
TEST_F(AsrSessionShapeTest, AListenerReplacedDuringADrainHearsTheRest) {
  std::vector<std::string> replies;
  std::vector<std::string> texts;
  NumberedReplies(kReplies, 1024, &replies, &texts);
  int ended = 0;
  for (bool keep_old : {true, false}) {
    for (bool typing : {false, true}) {
      SCOPED_TRACE(std::string(keep_old ? "old kept, " : "old let go, ") +
                   (typing ? "typing on" : "typing off"));
      ASSERT_TRUE(StartWith(Pace::kBlocked, typing));
      std::shared_ptr<PacedListener> old = paced_;
      ASSERT_TRUE(SendReplies(replies, Delivery::kBurst));
      ASSERT_TRUE(old->WaitUntilBlocked());
      session_->Stop();
      ASSERT_TRUE(server_.websocket_server().WaitForConnectionsEnded(++ended));
      auto fresh = std::make_shared<RecordingListener>();
      session_->SetListener(fresh);
      std::weak_ptr<PacedListener> weak_old = old;
      paced_.reset();
      listener_ = fresh;
      if (!keep_old) {
        // Held only by its call under way until it returns.
        old->Release();
        old.reset();
      } else {
        old->Release();
      }
      ASSERT_TRUE(fresh->WaitForEnd());
      DrainApplicationQueue();
      EXPECT_TRUE(weak_old.expired() || keep_old);
      std::vector<Event> heard;
      int old_ends = 0;
      if (keep_old) {
        heard = old->Events(Event::kMessage);
        old_ends = old->Count(Event::kStopped) + old->Count(Event::kError);
      }
      const size_t old_heard = heard.size();
      std::vector<Event> rest = fresh->Events(Event::kMessage);
      heard.insert(heard.end(), rest.begin(), rest.end());
      EXPECT_EQ(0, old_ends);
      if (keep_old) {
        // The old listener heard its blocked call only.
        EXPECT_EQ(1u, old_heard);
        ExpectEveryReplyOnceInOrder(heard, texts);
      } else {
        // The new one heard everything after the blocked call.
        int completed = 0;
        for (const Event& e : rest)
          completed += e.message.is_completed;
        EXPECT_GE(completed, kReplies - 1);
      }
      EXPECT_EQ(1, fresh->Count(Event::kStopped));
      EXPECT_EQ(Event::kStopped, fresh->AllButVolume().back().kind);
      EXPECT_EQ(0, fresh->Count(Event::kError));
    }
  }
}

}  // namespace
}  // namespace voxcore
}  // namespace nuvela

namespace nuvela {
namespace voxcore {
namespace {

// The voiceprint filter (switched on through the experimental API) empties
// some results: those are no loss, and the rest reach the listener before
// the end as any result does. Ends: the final answering the Stop, the
// connection reset after the Stop, the stop time-out (OnStopped when the
// listener had everything, else an error that counts what it had not);
// typing on or off, the listener fast or blocked in its first call. The
// replies heard and those counted as not delivered are the replies the
// filter kept.
TEST_F(AsrSessionShapeTest, RepliesTheVoiceprintFilterEmptiesAreNoLoss) {
  auto calls = std::make_shared<VoiceprintCalls>();
  AsrSessionSeams seams = GetAsrSessionSeams();
  seams.create_voiceprint = [calls](int32_t) {
    return std::make_shared<VoiceprintDouble>(calls);
  };
  SetAsrSessionSeamsForTesting(seams);
  SetStopTimeout(300);
  session_->CallExperimentalAPI(
      "{\"api\":\"enableVoiceprintDenoise\",\"params\":{\"enable\":true,"
      "\"mode\":1}}");
  const std::vector<std::string> replies = {
      AsrTestServer::ResultJson(0, 1, "0:me", 0, 100),
      AsrTestServer::ResultJson(0, 2, "0:me too", 0, 200),
      AsrTestServer::ResultJson(1, 1, "other speaker", 300, 400),
      AsrTestServer::ResultJson(1, 2, "other speaker", 300, 500),
      AsrTestServer::ResultJson(2, 2, "2:me again", 600, 700),
      AsrTestServer::ResultJson(3, 2, "other speaker", 800, 900),
      AsrTestServer::ResultJson(4, 2, "4:last", 1000, 1100),
  };
  const std::vector<std::string> texts = {"[0:me too]", "[2:me again]",
                                          "[4:last]"};
  enum class End { kFinalAnswersStop, kResetAfterStop, kTimeOut };
  struct EndCase {
    const char* name;
    End end;
  };
  const EndCase ends[] = {{"final answers Stop", End::kFinalAnswersStop},
                          {"reset after Stop", End::kResetAfterStop},
                          {"time-out", End::kTimeOut}};
  server_.SetFinalOnEnd(false);
  for (const EndCase& end : ends) {
    for (bool typing : {false, true}) {
      for (Pace pace : {Pace::kFast, Pace::kBlocked}) {
        SCOPED_TRACE(std::string(end.name) + ", " +
                     (typing ? "typing on, " : "typing off, ") + Name(pace));
        ASSERT_TRUE(StartWith(pace, typing));
        const int ended = server_.websocket_server().connections_ended();
        ASSERT_TRUE(server_.connections().back().HasParam("word_info"));
        ASSERT_TRUE(SendReplies(replies, Delivery::kBurst));
        session_->Stop();
        ASSERT_TRUE(
            server_.WaitForEndFrame(server_.connections().back().number));
        if (end.end == End::kFinalAnswersStop)
          server_.Send(AsrTestServer::FinalJson());
        else if (end.end == End::kResetAfterStop)
          server_.CloseAbruptly();
        ASSERT_TRUE(
            server_.websocket_server().WaitForConnectionsEnded(ended + 1));
        paced_->Release();
        ASSERT_TRUE(listener_->WaitForEnd());
        DrainApplicationQueue();
        // The filter brackets what it keeps: a partial is no prefix of its
        // final, so the completed messages are compared alone.
        std::vector<Event> completed;
        for (const Event& e : listener_->Events(Event::kMessage)) {
          if (e.message.is_completed)
            completed.push_back(e);
        }
        const std::vector<Event> all = listener_->AllButVolume();
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(1, listener_->Count(Event::kStopped) +
                         listener_->Count(Event::kError));
        if (end.end != End::kTimeOut) {
          ExpectEveryReplyOnceInOrder(completed, texts);
          EXPECT_EQ(end.end == End::kFinalAnswersStop ? Event::kStopped
                                                      : Event::kError,
                    all.back().kind);
        } else if (all.back().kind == Event::kStopped) {
          // A service silent for the time-out with nothing lost.
          ExpectEveryReplyOnceInOrder(completed, texts);
        } else {
          const std::vector<Event> errors = listener_->Events(Event::kError);
          ASSERT_EQ(1u, errors.size());
          EXPECT_EQ(Event::kError, all.back().kind);
          const int dropped = std::max(0, NotDeliveredCount(errors[0].text));
          const int heard = static_cast<int>(completed.size());
          ExpectEveryReplyOnceInOrder(
              completed,
              std::vector<std::string>(texts.begin(), texts.begin() + heard));
          // Every final kept is heard or counted; the partial kept may be
          // counted too when the cut came before it was heard whole. The
          // filtered replies are neither.
          EXPECT_GE(heard + dropped, 3) << errors[0].text;
          EXPECT_LE(heard + dropped, 4) << errors[0].text;
        }
      }
    }
  }
  seams = GetAsrSessionSeams();
  seams.create_voiceprint = nullptr;
  SetAsrSessionSeamsForTesting(seams);
}

}  // namespace
}  // namespace voxcore
}  // namespace nuvela

namespace nuvela {
namespace voxcore {
namespace {

// A reply that makes the running session give its connection up (one that
// is no JSON, a retriable error reply) while later replies of that
// connection wait to be taken on "nuvela_main": the results they carry
// were received, and reach the listener before the reconnection, once and
// in order. The Stop on the new connection then ends with OnStopped after
// every one of them.
TEST_F(AsrSessionShapeTest, ResultsBehindAReplyThatEndsTheConnectionAreHeard) {
  struct Case {
    const char* name;
    std::string breaker;
  };
  const Case cases[] = {
      {"no JSON", "not json at all"},
      {"retriable error reply", AsrTestServer::ErrorJson(4000, "busy")},
  };
  for (const Case& c : cases) {
    for (bool typing : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + ", " +
                   (typing ? "typing on" : "typing off"));
      ASSERT_TRUE(StartWith(Pace::kFast, typing));
      const int started = listener_->Count(Event::kStarted);
      std::vector<std::string> replies;
      std::vector<std::string> texts;
      NumberedReplies(4, 512, &replies, &texts);
      std::vector<std::string> sent = {replies[0], replies[1], c.breaker,
                                       replies[2], replies[3]};
      size_t charged = 0;
      for (const std::string& r : sent)
        charged += r.size() + WebsocketsReceiveBacklog::kMessageOverheadBytes;
      {
        // Every reply reaches the connection before the session takes the
        // first.
        BusyMain busy;
        server_.websocket_server().SendTexts(sent);
        ASSERT_TRUE(server_.WaitUntil([&] {
          return ZRRealtimeASRImplTestPeer::ReceiveHeldBytes(*session_) >=
                 charged;
        }));
      }
      ASSERT_TRUE(listener_->WaitFor(Event::kStarted, started + 1));
      session_->Stop();
      ASSERT_TRUE(listener_->WaitForEnd());
      DrainApplicationQueue();
      ExpectEveryReplyOnceInOrder(listener_->Events(Event::kMessage), texts);
      EXPECT_EQ(1, listener_->Count(Event::kStopped));
      EXPECT_EQ(0, listener_->Count(Event::kError));
      EXPECT_EQ(Event::kStopped, listener_->AllButVolume().back().kind);
    }
  }
}

}  // namespace
}  // namespace voxcore
}  // namespace nuvela

namespace nuvela {
namespace voxcore {
namespace {

// The voiceprint filter switched on (it asks for word timings, which takes
// a new connection) while a stop waits for the service's final: a session
// that is stopping has nothing to reconnect for, so the final still comes
// on the connection the stop was sent on, after every result; typing on or
// off.
TEST_F(AsrSessionShapeTest, AFilterSwitchedOnDuringAStopKeepsItsConnection) {
  auto calls = std::make_shared<VoiceprintCalls>();
  AsrSessionSeams seams = GetAsrSessionSeams();
  seams.create_voiceprint = [calls](int32_t) {
    return std::make_shared<VoiceprintDouble>(calls);
  };
  SetAsrSessionSeamsForTesting(seams);
  server_.SetFinalOnEnd(false);
  std::vector<std::string> replies;
  std::vector<std::string> texts;
  NumberedReplies(kReplies, 512, &replies, &texts);
  for (bool typing : {false, true}) {
    SCOPED_TRACE(typing ? "typing on" : "typing off");
    session_->CallExperimentalAPI(
        "{\"api\":\"enableVoiceprintDenoise\",\"params\":{\"enable\":false}}");
    ASSERT_TRUE(StartWith(Pace::kFast, typing));
    const int connections = server_.connection_count();
    ASSERT_TRUE(SendReplies(replies, Delivery::kBurst));
    session_->Stop();
    ASSERT_TRUE(server_.WaitForEndFrame(server_.connections().back().number));
    session_->CallExperimentalAPI(
        "{\"api\":\"enableVoiceprintDenoise\",\"params\":{\"enable\":true,"
        "\"mode\":1}}");
    // Taken on "nuvela_main" before the final is sent.
    EXPECT_TRUE(IsConnected());
    server_.Send(AsrTestServer::FinalJson());
    ASSERT_TRUE(listener_->WaitForEnd());
    ExpectTextsThenTheEnd(texts, "", Event::kStopped);
    EXPECT_EQ(connections, server_.connection_count());
  }
  session_->CallExperimentalAPI(
      "{\"api\":\"enableVoiceprintDenoise\",\"params\":{\"enable\":false}}");
  seams = GetAsrSessionSeams();
  seams.create_voiceprint = nullptr;
  SetAsrSessionSeamsForTesting(seams);
}

}  // namespace
}  // namespace voxcore
}  // namespace nuvela
