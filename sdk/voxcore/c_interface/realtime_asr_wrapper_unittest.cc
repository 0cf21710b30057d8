#include "sdk/voxcore/c_interface/realtime_asr_wrapper.h"


#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <optional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/synchronization/waitable_event.h"
#include "base/test/new_process_check.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/logger/log_filter.h"
#include "nuvela_base/core/test/private_home.h"
#include "nuvela_base/core/test/run_and_wait.h"
#include "nuvela_base/test/scoped_resolver_names.h"
#include "platform/dispatch/dispatch.h"
#include "sdk/voxcore/asr/asr_session_seams.h"
#include "sdk/voxcore/asr/test/client_threads.h"
#include "sdk/voxcore/asr/test/pcm_generators.h"
#include "sdk/voxcore/c_interface/test/scripted_recognition_service.h"
#include "sdk/voxcore/data_report/test/key_metrics_packet.h"
#include "sdk/voxcore/data_report/test/local_quality_service.h"
#include "sdk/voxcore/include/zr_realtime_asr.h"

namespace nuvela {
namespace voxcore {
namespace {

using test::AsrTestServer;
using test::ScriptedRecognitionService;

test::PrivateHome g_home;

constexpr auto kPatience = std::chrono::seconds(30);

using test::ClientThreads;

// Records every call with whether it ran on the main dispatch queue.
class RecordingListener : public IZRRealtimeASRListener {
 public:
  void OnStarted(const char* voice_id) override {
    Add("started " + std::string(voice_id));
  }
  void OnMessage(const ZRRealtimeASRMessageInfo* m) override {
    Add(std::string(m->isCompleted ? "final " : "partial ") + m->segmentId +
        " " + m->sourceText);
  }
  void OnStopped() override { Add("stopped"); }
  void OnError(int32_t code, const char* message) override {
    Add("error " + std::to_string(code) + " " + message);
  }
  void OnVolume(int32_t) override { volume_calls_.fetch_add(1); }

  // Waits until |count| calls equal to |call| were made.
  bool WaitFor(const std::string& call, int count = 1) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, kPatience, [&] {
      int n = 0;
      for (const std::string& c : calls_)
        n += c == call;
      return n >= count;
    });
  }
  int Count(const std::string& call) {
    std::lock_guard<std::mutex> hold(mutex_);
    int n = 0;
    for (const std::string& c : calls_)
      n += c == call;
    return n;
  }
  int off_main_calls() const { return off_main_calls_.load(); }

 private:
  void Add(const std::string& call) {
    if (!pthread_main_np())
      off_main_calls_.fetch_add(1);
    std::lock_guard<std::mutex> hold(mutex_);
    calls_.push_back(call);
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::atomic<int> off_main_calls_{0};
  std::atomic<int> volume_calls_{0};
};

class RealtimeASRWrapperTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::RouteQualityReportsToLoopback());
    ASSERT_TRUE(service_.Start());
    service_.server().ConfigureSessions();
  }
  // A destroyed session's teardown on "nuvela_main" ends before the next
  // test (or the process's exit handlers).
  void TearDown() override {
    test::RunAndWait(GetMainDispatchQueue().get(), base::BindOnce([] {}));
    AsrTestServer::RestoreSessions();
  }

  // Feeds |ms| of 48 kHz stereo in 20 ms chunks.
  static void Feed(IZRRealtimeASR* asr, int ms) {
    const std::vector<int16_t> pcm = test::MakeSine(48000, 2, ms);
    const size_t chunk = 48000 / 50 * 2;
    for (size_t i = 0; i + chunk <= pcm.size(); i += chunk)
      asr->FeedPcmData(pcm.data() + i, chunk, 48000, 2);
  }

  ScriptedRecognitionService service_;
};

TEST(RealtimeASRWrapperLifetimeTest, NullIsIgnored) {
  ZRRealtimeASRDestroy(nullptr);
  IZRRealtimeASR* asr = ZRRealtimeASRCreate();
  ASSERT_NE(nullptr, asr);
  asr->AddListener(nullptr);
  asr->RemoveListener(nullptr);
  const char* first = asr->CallExperimentalAPI(nullptr);
  ASSERT_NE(nullptr, first);
  EXPECT_STREQ("", first);
  const char* second = asr->CallExperimentalAPI("{\"api\":\"unknown\"}");
  EXPECT_STREQ("", second);
  ZRRealtimeASRDestroy(asr);
}

TEST_F(RealtimeASRWrapperTest, ListenersOnTheMainQueueOncePerRegistration) {
  RecordingListener twice, once;
  IZRRealtimeASR* asr = ZRRealtimeASRCreate();
  asr->AddListener(&twice);
  asr->AddListener(&once);
  asr->AddListener(&twice);
  // Null strings arrive as empty ones.
  ZRRealtimeASRStartParams params = {"1400000001", nullptr, "voice-7", nullptr,
                                     true};
  asr->Start(&params);
  ASSERT_TRUE(twice.WaitFor("started voice-7", 2));
  ASSERT_TRUE(once.WaitFor("started voice-7"));
  ASSERT_TRUE(service_.server().WaitForConnections(1));
  const AsrTestServer::Connection connection =
      service_.server().connections()[0];
  EXPECT_TRUE(connection.HasParam("voice_id"));
  EXPECT_EQ("voice-7", connection.Param("voice_id"));

  // One RemoveListener removes both registrations.
  asr->RemoveListener(&twice);
  Feed(asr, 1200);
  const std::string final_call =
      std::string("final 0 ") + ScriptedRecognitionService::kFinalText;
  ASSERT_TRUE(once.WaitFor(final_call));
  asr->Stop();
  ASSERT_TRUE(once.WaitFor("stopped"));
  ZRRealtimeASRDestroy(asr);

  EXPECT_EQ(2, twice.Count("started voice-7"));
  EXPECT_EQ(0, twice.Count(final_call));
  EXPECT_EQ(0, twice.Count("stopped"));
  EXPECT_EQ(1, once.Count("stopped"));
  EXPECT_EQ(0, twice.off_main_calls());
  EXPECT_EQ(0, once.off_main_calls());
}

// The key-metrics reports received so far, by user id (the voice id).
std::multimap<std::string, test::KeyMetricsPacket> ReportsByUser(
    const std::vector<std::string>& bodies) {
  std::multimap<std::string, test::KeyMetricsPacket> out;
  for (const std::string& body : bodies) {
    test::KeyMetricsPacket packet;
    if (test::ReadKeyMetricsPacket(body, &packet) &&
        !packet.report.Messages(6).empty())
      out.emplace(packet.report.Messages(6)[0].Text(1), packet);
  }
  return out;
}

// Each stopped session sends a key-metrics report with its stop; the start
// is counted once in the whole process, whichever session reports it.
// Destroying a session whose host lookup never ends (a DNS server that does
// not answer) returns at once; the lookup is left behind.
TEST_F(RealtimeASRWrapperTest, DestroyDuringAStalledLookupReturnsAtOnce) {
  test::ScopedResolverNames names({}, {"stalled.test"});
  AsrSessionSeams seams = GetAsrSessionSeams();
  seams.primary_host = "stalled.test";
  seams.international_host = "stalled.test";
  SetAsrSessionSeamsForTesting(seams);
  RecordingListener listener;
  IZRRealtimeASR* asr = ZRRealtimeASRCreate();
  asr->AddListener(&listener);
  ZRRealtimeASRStartParams params = {"1400000001", "sig", "voice-7", "zh",
                                     true};
  asr->Start(&params);
  ASSERT_TRUE(names.WaitForStalledLookups(1));
  const std::optional<std::chrono::milliseconds> took =
      names.TimeWhileStalled([asr] { ZRRealtimeASRDestroy(asr); });
  ASSERT_TRUE(took) << "ZRRealtimeASRDestroy waited for the lookup";
  RecordProperty("destroy_ms", static_cast<int>(took->count()));
  EXPECT_EQ(0, listener.Count("stopped"));
}

TEST_F(RealtimeASRWrapperTest, EachStopReportsKeyMetrics) {
  // What it counts is the whole process's: a fresh process keeps the reports
  // and the start of earlier tests (or repetitions) out of it.
  base::test::ExpectPassesInNewProcess([] {
    for (const char* voice_id : {"report-1", "report-2"}) {
      SCOPED_TRACE(voice_id);
      RecordingListener listener;
      IZRRealtimeASR* asr = ZRRealtimeASRCreate();
      asr->AddListener(&listener);
      ZRRealtimeASRStartParams params = {"1400000003", "sig", voice_id, "zh",
                                         true};
      asr->Start(&params);
      ASSERT_TRUE(listener.WaitFor("started " + std::string(voice_id)));
      asr->Stop();
      ASSERT_TRUE(listener.WaitFor("stopped"));
      ZRRealtimeASRDestroy(asr);
    }
    // Each report goes in a request of its own, and requests overlap: on a
    // busy machine the second can land first. Waits, a body at a time,
    // until both are in or no more come.
    std::vector<std::string> bodies = test::QualityReports();
    auto both_in = [&] {
      const auto by_user = ReportsByUser(bodies);
      return by_user.count("report-1") && by_user.count("report-2");
    };
    while (!both_in()) {
      std::vector<std::string> more =
          test::WaitForQualityReports(bodies.size() + 1);
      if (more.size() <= bodies.size())
        break;
      bodies = std::move(more);
    }
    const std::multimap<std::string, test::KeyMetricsPacket> reports =
        ReportsByUser(bodies);
    uint64_t starts = 0;
    for (const auto& entry : reports)
      starts += entry.second.Counts()[186300];
    EXPECT_EQ(1u, starts);
    for (const char* voice_id : {"report-1", "report-2"}) {
      SCOPED_TRACE(voice_id);
      ASSERT_EQ(1u, reports.count(voice_id));
      const test::KeyMetricsPacket& packet = reports.find(voice_id)->second;
      EXPECT_EQ(1400000003u, packet.app_id);
      EXPECT_EQ(1u, packet.Counts()[186301]);
    }
  });
}

// Destroys the object from inside OnStopped, as an application tidying up
// may.
class DestroyingListener : public RecordingListener {
 public:
  explicit DestroyingListener(IZRRealtimeASR** asr) : asr_(asr) {}
  void OnStopped() override {
    RecordingListener::OnStopped();
    ZRRealtimeASRDestroy(*asr_);
    *asr_ = nullptr;
    destroyed_.store(true);
  }
  bool destroyed() const { return destroyed_.load(); }

 private:
  IZRRealtimeASR** asr_;
  std::atomic<bool> destroyed_{false};
};

TEST_F(RealtimeASRWrapperTest, DestroyFromInsideACallback) {
  IZRRealtimeASR* asr = ZRRealtimeASRCreate();
  DestroyingListener listener(&asr);
  RecordingListener later;
  asr->AddListener(&listener);
  asr->AddListener(&later);
  ZRRealtimeASRStartParams params = {"1400000001", "sig", "voice-9", "en",
                                     true};
  asr->Start(&params);
  ASSERT_TRUE(listener.WaitFor("started voice-9"));
  asr->Stop();
  ASSERT_TRUE(listener.WaitFor("stopped"));
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!listener.destroyed() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(listener.destroyed());
  // The listener after it was dropped with the object.
  EXPECT_EQ(0, later.Count("stopped"));
}

// An application that calls the object from inside its listener: the
// first call of |when| runs |act| on the object. The object is reached
// under a lock the test's own calls take too, so that none runs on an
// object the listener destroyed.
class ActingListener : public RecordingListener {
 public:
  enum class When { kStarted, kVolume, kMessage, kStopped };
  enum class Act { kStop, kStart, kDestroy };

  ActingListener(When when, Act act) : when_(when), act_(act) {}

  void Attach(IZRRealtimeASR* asr) {
    std::lock_guard<std::mutex> hold(object_mutex_);
    asr_ = asr;
  }
  // Takes the object back: the listener reaches it no more.
  IZRRealtimeASR* TakeObject() {
    std::lock_guard<std::mutex> hold(object_mutex_);
    return std::exchange(asr_, nullptr);
  }
  // Runs |op| on the object unless the listener destroyed it. Not for
  // Destroy: that waits for a listener call under way, which may be
  // waiting for this lock.
  void WithObject(const std::function<void(IZRRealtimeASR*)>& op) {
    std::lock_guard<std::mutex> hold(object_mutex_);
    if (asr_)
      op(asr_);
  }
  // Waits until |act| has returned inside the listener.
  bool WaitActed() {
    std::unique_lock<std::mutex> hold(acted_mutex_);
    return acted_changed_.wait_for(hold, kPatience, [&] { return acted_; });
  }

  void OnStarted(const char* voice_id) override {
    RecordingListener::OnStarted(voice_id);
    Maybe(When::kStarted);
  }
  void OnMessage(const ZRRealtimeASRMessageInfo* m) override {
    RecordingListener::OnMessage(m);
    Maybe(When::kMessage);
  }
  void OnStopped() override {
    RecordingListener::OnStopped();
    Maybe(When::kStopped);
  }
  void OnVolume(int32_t level) override {
    RecordingListener::OnVolume(level);
    Maybe(When::kVolume);
  }

  static ZRRealtimeASRStartParams Params() {
    return {"1400000001", "sig", "voice-9", "en", true};
  }

 private:
  void Maybe(When when) {
    if (when != when_ || began_.exchange(true))
      return;
    {
      std::lock_guard<std::mutex> hold(object_mutex_);
      const ZRRealtimeASRStartParams params = Params();
      switch (act_) {
        case Act::kStop:
          asr_->Stop();
          break;
        case Act::kStart:
          asr_->Start(&params);
          break;
        case Act::kDestroy:
          ZRRealtimeASRDestroy(asr_);
          asr_ = nullptr;
          break;
      }
    }
    std::lock_guard<std::mutex> hold(acted_mutex_);
    acted_ = true;
    acted_changed_.notify_all();
  }

  const When when_;
  const Act act_;
  std::atomic<bool> began_{false};
  std::mutex object_mutex_;
  IZRRealtimeASR* asr_ = nullptr;
  std::mutex acted_mutex_;
  std::condition_variable acted_changed_;
  bool acted_ = false;
};

// Stop, Start and ZRRealtimeASRDestroy called from inside each kind of
// listener call (while a listener call runs on the main queue, which
// Destroy otherwise waits for) return, and the session goes on as the call
// says: a Stop ends it with OnStopped, a Start while running is ignored and
// one after the end starts anew, and Destroy leaves no connection behind.
TEST_F(RealtimeASRWrapperTest, CallsFromInsideTheListenerReturn) {
  using When = ActingListener::When;
  using Act = ActingListener::Act;
  const std::pair<When, const char*> whens[] = {
      {When::kStarted, "OnStarted"},
      {When::kVolume, "OnVolume"},
      {When::kMessage, "OnMessage"},
      {When::kStopped, "OnStopped"}};
  const std::pair<Act, const char*> acts[] = {
      {Act::kStop, "Stop"}, {Act::kStart, "Start"}, {Act::kDestroy, "Destroy"}};
  const std::string final_call =
      std::string("final 0 ") + ScriptedRecognitionService::kFinalText;
  for (const auto& when : whens) {
    for (const auto& act : acts) {
      SCOPED_TRACE(std::string(act.second) + " inside " + when.second);
      ActingListener listener(when.first, act.first);
      IZRRealtimeASR* asr = ZRRealtimeASRCreate();
      listener.Attach(asr);
      asr->AddListener(&listener);
      const ZRRealtimeASRStartParams params = ActingListener::Params();
      listener.WithObject([&](IZRRealtimeASR* a) { a->Start(&params); });
      if (when.first != When::kStarted) {
        ASSERT_TRUE(listener.WaitFor("started voice-9"));
        listener.WithObject([](IZRRealtimeASR* a) { Feed(a, 1200); });
      }
      if (when.first == When::kStopped) {
        ASSERT_TRUE(listener.WaitFor(final_call));
        listener.WithObject([](IZRRealtimeASR* a) { a->Stop(); });
      }
      ASSERT_TRUE(listener.WaitActed());
      if (act.first == Act::kDestroy) {
        EXPECT_EQ(0, ClientThreads());
        continue;
      }
      int stops = 1;
      if (act.first == Act::kStart && when.first == When::kStopped) {
        ASSERT_TRUE(listener.WaitFor("started voice-9", 2));
        stops = 2;
      }
      if (act.first != Act::kStop || when.first == When::kStopped)
        listener.WithObject([](IZRRealtimeASR* a) { a->Stop(); });
      ASSERT_TRUE(listener.WaitFor("stopped", stops));
      // The listener has acted: it reaches for the object no more.
      ZRRealtimeASRDestroy(listener.TakeObject());
      EXPECT_EQ(stops, listener.Count("stopped"));
      EXPECT_EQ(0, ClientThreads());
    }
  }
}

TEST_F(RealtimeASRWrapperTest, DestroyReturnsOnceTheSessionsWorkIsDone) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    RecordingListener listener;
    IZRRealtimeASR* asr = ZRRealtimeASRCreate();
    asr->AddListener(&listener);
    ZRRealtimeASRStartParams params = {"1400000001", "sig", "voice-9", "en",
                                       true};
    asr->Start(&params);
    ASSERT_TRUE(listener.WaitFor("started voice-9"));
    // Audio still queued on the worker holds the session while it runs.
    Feed(asr, 1000);
    ZRRealtimeASRDestroy(asr);
    // The connection's thread (and its TLS state) is gone already.
    EXPECT_EQ(0, ClientThreads());
    EXPECT_EQ(0, listener.Count("stopped"));
  }
}

// Adds and removes listeners from its own thread while the session's
// results are fanned out on the main queue.
TEST_F(RealtimeASRWrapperTest, ListenerChangesDuringResultsDoNotRace) {
  RecordingListener steady;
  IZRRealtimeASR* asr = ZRRealtimeASRCreate();
  asr->AddListener(&steady);
  ZRRealtimeASRStartParams params = {"1400000001", "sig", "voice-8", "en",
                                     true};
  asr->Start(&params);
  ASSERT_TRUE(steady.WaitFor("started voice-8"));
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    RecordingListener transient;
    while (!stop.load()) {
      asr->AddListener(&transient);
      asr->RemoveListener(&transient);
    }
  });
  Feed(asr, 1200);
  const std::string final_call =
      std::string("final 0 ") + ScriptedRecognitionService::kFinalText;
  EXPECT_TRUE(steady.WaitFor(final_call));
  stop.store(true);
  churn.join();
  ZRRealtimeASRDestroy(asr);
}

}  // namespace
}  // namespace voxcore
}  // namespace nuvela

namespace nuvela {
namespace voxcore {
namespace {

// Counts the completed results it hears; slow at each, or blocked in its
// first call until Release.
class DrainingListener : public IZRRealtimeASRListener {
 public:
  explicit DrainingListener(bool blocked) : blocked_(blocked) {}
  void OnStarted(const char*) override { started_.Signal(); }
  void OnMessage(const ZRRealtimeASRMessageInfo* m) override {
    if (blocked_ && calls_.fetch_add(1) == 0)
      released_.Wait();
    else if (!blocked_)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (m->isCompleted)
      completed_.fetch_add(1);
  }
  void OnStopped() override {}
  void OnError(int32_t, const char*) override {}
  void OnVolume(int32_t) override {}

  bool WaitForStarted() {
    return started_.TimedWait(base::TimeDelta::FromSeconds(30));
  }
  void Release() { released_.Signal(); }
  int completed() const { return completed_.load(); }

 private:
  const bool blocked_;
  std::atomic<int> calls_{0};
  std::atomic<int> completed_{0};
  base::WaitableEvent started_{base::WaitableEvent::ResetPolicy::MANUAL,
                               base::WaitableEvent::InitialState::NOT_SIGNALED};
  base::WaitableEvent released_{
      base::WaitableEvent::ResetPolicy::MANUAL,
      base::WaitableEvent::InitialState::NOT_SIGNALED};
};

// Returns once everything posted to the application's queue so far has run.
void DrainMainQueue() {
  base::WaitableEvent drained(base::WaitableEvent::ResetPolicy::MANUAL,
                              base::WaitableEvent::InitialState::NOT_SIGNALED);
  dispatch_async_f(dispatch_get_main_queue(), &drained, [](void* raw) {
    static_cast<base::WaitableEvent*>(raw)->Signal();
  });
  drained.Wait();
}

// The number of lines in |lines| from |from| on that contain |text|.
int CountLines(const std::vector<std::string>& lines,
               size_t from,
               const std::string& text) {
  int n = 0;
  for (size_t i = from; i < lines.size(); ++i)
    n += lines[i].find(text) != std::string::npos;
  return n;
}

// ZRRealtimeASRDestroy while a stop drains results into a slow or blocked
// listener, typing on or off, each reply one result or one of three
// speakers (three messages): the error it logs counts as not delivered
// every reply received that no listener was called with whole, so the
// replies heard and those counted are every reply received. Calls still
// queued when Destroy returns call no listener.
TEST_F(RealtimeASRWrapperTest, DestroyDuringADrainCountsEveryResultNotHeard) {
  constexpr int kReplies = 24;
  constexpr int kSpeakers = 3;
  // Logging is set up by the first object of the process; the capture
  // comes after it.
  ZRRealtimeASRDestroy(ZRRealtimeASRCreate());
  test::LogCapture log;
  AsrTestServer& server = service_.server();
  server.SetFinalOnEnd(false);
  for (bool speakers : {false, true}) {
  for (bool typing : {false, true}) {
    for (bool blocked : {false, true}) {
      SCOPED_TRACE(std::string(speakers ? "speakers, " : "one result, ") +
                   (typing ? "typing on, " : "typing off, ") +
                   (blocked ? "blocked listener" : "slow listener"));
      const int per_reply = speakers ? kSpeakers : 1;
      const size_t from = log.lines().size();
      DrainingListener listener(blocked);
      IZRRealtimeASR* asr = ZRRealtimeASRCreate();
      asr->CallExperimentalAPI(
          typing ? "{\"api\":\"setExtraParams\",\"params\":{"
                   "\"clientTypingStepIntervalMs\":150}}"
                 : "{\"api\":\"setExtraParams\",\"params\":{"
                   "\"clientTypingStepIntervalMs\":0}}");
      asr->AddListener(&listener);
      ZRRealtimeASRStartParams params = {"1400000001", "sig", "voice-9", "en",
                                         true};
      asr->Start(&params);
      ASSERT_TRUE(listener.WaitForStarted());
      std::vector<std::string> replies;
      for (int i = 0; i < kReplies; ++i) {
        const std::string text = std::to_string(i) + ":" + std::string(300, 'a');
        if (!speakers) {
          replies.push_back(AsrTestServer::ResultJson(i, 2, text, 0, 100));
          continue;
        }
        std::string segments;
        for (int k = 0; k < kSpeakers; ++k) {
          segments += std::string(k ? "," : "") + "{\"speaker_id\":" +
                      std::to_string(k) + ",\"text\":\"" + text + "\"}";
        }
        replies.push_back(
            "{\"code\":0,\"result\":{\"index\":" + std::to_string(i) +
            ",\"slice_type\":2,\"voice_text_str\":\"" + text +
            "\",\"speaker_segments\":[" + segments + "]}}");
      }
      server.websocket_server().SendTexts(replies);
      // Every result taken in by the session (each is logged as it is).
      ASSERT_TRUE(server.WaitUntil([&] {
        return CountLines(log.lines(), from,
                          "NotifyReceiveRealtimeASRMessage") >=
               kReplies * per_reply;
      }));
      // The end's line prints whatever lines came before.
      LogFilterRegistry::GetInstance()->ForgetAllSitesForTesting();
      asr->Stop();
      ASSERT_TRUE(server.WaitForEndFrame(server.connections().back().number));
      // A blocked call is let go while Destroy waits for it.
      std::thread release([&] {
        if (blocked) {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          listener.Release();
        }
      });
      ZRRealtimeASRDestroy(asr);
      const int heard = listener.completed();
      release.join();
      test::RunAndWait(GetMainDispatchQueue().get(), base::BindOnce([] {}));
      DrainMainQueue();
      EXPECT_EQ(heard, listener.completed()) << "heard after Destroy";
      // Lines reach the capture through the logger's own thread.
      server.WaitUntil([&] {
        return CountLines(log.lines(), from, "NotifyError error_code:3002") > 0;
      });
      const std::vector<std::string> lines = log.lines();
      std::string error;
      for (size_t i = from; i < lines.size(); ++i) {
        if (lines[i].find("NotifyError error_code:3002") != std::string::npos)
          error = lines[i];
      }
      ASSERT_FALSE(error.empty()) << [&] {
        std::string all;
        for (size_t i = from; i < lines.size(); ++i) {
          if (lines[i].find("voxcore-asr") != std::string::npos)
            all += lines[i].substr(0, 160) + "\n";
        }
        return all;
      }();
      int not_delivered = 0;
      const size_t at = error.find(" not delivered");
      if (at != std::string::npos)
        not_delivered = atoi(error.c_str() + error.rfind(", ", at) + 2);
      RecordProperty(std::string(speakers ? "speakers, " : "one result, ") +
                         (typing ? "typing on, " : "typing off, ") +
                         (blocked ? "blocked" : "slow") + ": heard",
                     heard);
      EXPECT_EQ(kReplies, heard / per_reply + not_delivered) << error;
    }
  }
  }
  server.SetFinalOnEnd(true);
}

}  // namespace
}  // namespace voxcore
}  // namespace nuvela

namespace nuvela {
namespace voxcore {
namespace {

// ZRRealtimeASRDestroy after the service's final reply ended the stop but
// while its results still wait on the application's queue, held (as by an
// application busy elsewhere), typing on or off: the stop was complete for
// the session, not for the application. The log says how many replies were
// not delivered, so that the replies heard and those counted are every
// reply received; the calls still queued call no listener.
TEST_F(RealtimeASRWrapperTest, DestroyAfterTheFinalCountsWhatNoListenerHeard) {
  constexpr int kReplies = 12;
  ZRRealtimeASRDestroy(ZRRealtimeASRCreate());
  test::LogCapture log;
  AsrTestServer& server = service_.server();
  for (bool typing : {false, true}) {
    SCOPED_TRACE(typing ? "typing on" : "typing off");
    const size_t from = log.lines().size();
    DrainingListener listener(/*blocked=*/false);
    IZRRealtimeASR* asr = ZRRealtimeASRCreate();
    asr->CallExperimentalAPI(
        typing ? "{\"api\":\"setExtraParams\",\"params\":{"
                 "\"clientTypingStepIntervalMs\":150}}"
               : "{\"api\":\"setExtraParams\",\"params\":{"
                 "\"clientTypingStepIntervalMs\":0}}");
    asr->AddListener(&listener);
    ZRRealtimeASRStartParams params = {"1400000001", "sig", "voice-9", "en",
                                       true};
    const int ended = server.websocket_server().connections_ended();
    asr->Start(&params);
    ASSERT_TRUE(listener.WaitForStarted());
    // The application's queue is held from here until after Destroy.
    base::WaitableEvent held(base::WaitableEvent::ResetPolicy::MANUAL,
                             base::WaitableEvent::InitialState::NOT_SIGNALED);
    base::WaitableEvent release(
        base::WaitableEvent::ResetPolicy::MANUAL,
        base::WaitableEvent::InitialState::NOT_SIGNALED);
    struct Hold {
      base::WaitableEvent* held;
      base::WaitableEvent* release;
    } hold{&held, &release};
    dispatch_async_f(dispatch_get_main_queue(), &hold, [](void* raw) {
      Hold* h = static_cast<Hold*>(raw);
      h->held->Signal();
      h->release->Wait();
    });
    held.Wait();
    std::vector<std::string> replies;
    for (int i = 0; i < kReplies; ++i) {
      replies.push_back(AsrTestServer::ResultJson(
          i, 2, std::to_string(i) + ":" + std::string(300, 'a'), 0, 100));
    }
    server.websocket_server().SendTexts(replies);
    ASSERT_TRUE(server.WaitUntil([&] {
      return CountLines(log.lines(), from,
                        "NotifyReceiveRealtimeASRMessage") >= kReplies;
    }));
    LogFilterRegistry::GetInstance()->ForgetAllSitesForTesting();
    asr->Stop();
    // The final answers the end frame; the session closes once it has
    // handled it, and OnStopped waits on the queue behind the results.
    const bool closed =
        server.websocket_server().WaitForConnectionsEnded(ended + 1);
    ZRRealtimeASRDestroy(asr);
    release.Signal();
    ASSERT_TRUE(closed);
    test::RunAndWait(GetMainDispatchQueue().get(), base::BindOnce([] {}));
    DrainMainQueue();
    EXPECT_EQ(0, listener.completed()) << "heard after Destroy";
    server.WaitUntil([&] {
      return CountLines(log.lines(), from, " not delivered") > 0;
    });
    const std::vector<std::string> lines = log.lines();
    std::string line;
    for (size_t i = from; i < lines.size(); ++i) {
      if (lines[i].find("voxcore-asr") != std::string::npos &&
          lines[i].find(" not delivered") != std::string::npos) {
        line = lines[i];
      }
    }
    ASSERT_FALSE(line.empty());
    const size_t at = line.find(" not delivered");
    EXPECT_EQ(kReplies, atoi(line.c_str() + line.rfind(", ", at) + 2)) << line;
  }
}

}  // namespace
}  // namespace voxcore
}  // namespace nuvela
