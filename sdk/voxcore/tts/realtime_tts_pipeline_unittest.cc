// The synthesis pipeline with a scripted offline engine, a loopback
// synthesis service for the online engine, and (in processes of their own,
// where the audio services register) the virtual device pulling the
// player's track on the stepped clock.
#include "sdk/voxcore/tts/realtime_tts_pipeline.h"

#include <string.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine2/audio_device2/test/unit_devices.h"
#include "audio/engine2/io_service/audio_io_service.h"
#include "base/bind.h"
#include "base/files/scoped_temp_dir.h"
#include "base/synchronization/waitable_event.h"
#include "base/test/new_process_check.h"
#include "gtest/gtest.h"
#include "nuvela_base/config_center/config_center.h"
#include "nuvela_base/core/base_init.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/core/test/private_home.h"
#include "nuvela_base/core/test/run_and_wait.h"
#include "nuvela_base/http/http_client.h"
#include "nuvela_base/http/test/test_http_server.h"
#include "nuvela_base/logger/log_filter.h"
#include "nuvela_base/logger/logging.h"
#include "platform/dispatch/dispatch.h"
#include "sdk/voxcore/data_report/test/key_metrics_packet.h"
#include "sdk/voxcore/data_report/test/local_quality_service.h"
#include "sdk/voxcore/ogg_opus_reader/test/ogg_opus_test_writer.h"
#include "sdk/voxcore/tts/online/online_tts_seams.h"
#include "sdk/voxcore/tts/online/test/sse_script.h"
#include "sdk/voxcore/tts/test/local_synthesis_service.h"
#include "sdk/zub/ptt/websockets/test/test_certificates.h"

namespace nuvela {
namespace voxcore {
namespace {

// Report caches and log files stay out of the real home.
test::PrivateHome g_home;

// A finished synthesis reports its key metrics: every report of this
// program goes to the loopback quality service, not the built-in host.
class LoopbackQualityReports : public testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(test::RouteQualityReportsToLoopback()); }
};
testing::Environment* const g_loopback_reports =
    testing::AddGlobalTestEnvironment(new LoopbackQualityReports());

constexpr auto kWait = std::chrono::seconds(30);

// One capture for the process: the logging thread writes into it at any
// time. Lines reach it from that thread, so checks wait for them. The
// logging thread starts with the base library, which a capture made before
// it would not hear: the start-up comes first (a pipeline would run it).
test::LogCapture* Log() {
  static test::LogCapture* const capture = [] {
    InitBaseLibrary(BaseLibraryInitParams());
    return new test::LogCapture();
  }();
  return capture;
}
// The place after a line logged now. Lines reach the capture through the
// logging thread's queue, so a line an earlier test's threads logged before
// this call may arrive after it: it arrives ahead of the marker, never past
// the mark.
size_t LogMark() {
  test::LogCapture* const log = Log();  // first: it starts the logging
  LogFilterRegistry::GetInstance()->ForgetAllSitesForTesting();
  static std::atomic<int> serial{0};
  const std::string marker = "log mark " + std::to_string(++serial);
  LogPrint(0 /* info */, __FILE__, __LINE__, "%s", marker.c_str());
  const auto end = std::chrono::steady_clock::now() + kWait;
  for (;;) {
    const std::vector<std::string> lines = log->lines();
    for (size_t i = lines.size(); i-- > 0;) {
      if (lines[i].find(marker) != std::string::npos)
        return i + 1;
    }
    if (std::chrono::steady_clock::now() > end) {
      ADD_FAILURE() << "the log mark never reached the capture";
      return lines.size();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}
// True once a line containing |text| (or |other|, when given) was logged
// after |mark|.
bool WaitForLog(size_t mark,
                const std::string& text,
                const std::string& other = std::string()) {
  const auto end = std::chrono::steady_clock::now() + kWait;
  for (;;) {
    const std::vector<std::string> lines = Log()->lines();
    for (size_t i = mark; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos ||
          (!other.empty() && lines[i].find(other) != std::string::npos)) {
        return true;
      }
    }
    if (std::chrono::steady_clock::now() > end)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Lines containing |text| logged after |mark|, so far.
size_t LogCount(size_t mark, const std::string& text) {
  const std::vector<std::string> lines = Log()->lines();
  size_t count = 0;
  for (size_t i = mark; i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos)
      ++count;
  }
  return count;
}

// Records the listener's calls as lines, and whether each came on the
// main dispatch queue's thread.
// Keeps "nuvela_main" busy from construction until Release (or the end of
// the scope), so that work posted meanwhile waits behind it.
class MainQueueHold {
 public:
  MainQueueHold() {
    auto held = std::make_shared<base::WaitableEvent>(
        base::WaitableEvent::ResetPolicy::MANUAL,
        base::WaitableEvent::InitialState::NOT_SIGNALED);
    PostTaskToMain(FROM_HERE,
                   base::BindOnce(
                       [](std::shared_ptr<base::WaitableEvent> held,
                          std::shared_ptr<base::WaitableEvent> release) {
                         held->Signal();
                         release->Wait();
                       },
                       held, release_));
    held->Wait();
  }
  MainQueueHold(const MainQueueHold&) = delete;
  MainQueueHold& operator=(const MainQueueHold&) = delete;
  ~MainQueueHold() { Release(); }

  void Release() { release_->Signal(); }

 private:
  const std::shared_ptr<base::WaitableEvent> release_ =
      std::make_shared<base::WaitableEvent>(
          base::WaitableEvent::ResetPolicy::MANUAL,
          base::WaitableEvent::InitialState::NOT_SIGNALED);
};

class RecordingListener : public IRealtimeTTSListener {
 public:
  void OnStarted() override { Add("started"); }
  void OnPlaybackProgress(const std::string& text_id,
                          const std::string& text_slice) override {
    Add("progress " + text_id + " " + text_slice);
  }
  void OnSynthesizedAudioFrame(const SynthesizeAudioFrame& frame) override {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      frames_.push_back(frame);
    }
    Add("frame " + frame.text_id + " " + frame.text_slice + " " +
        std::to_string(frame.pcm.size()));
  }
  void OnCompleted(int32_t code, const std::string& message) override {
    Add("completed " + std::to_string(code) + " " + message);
  }

  // True once |count| lines starting with |prefix| came.
  bool WaitFor(const std::string& prefix, size_t count = 1) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, kWait,
                             [&] { return CountLocked(prefix) >= count; });
  }
  size_t Count(const std::string& prefix) {
    std::lock_guard<std::mutex> hold(mutex_);
    return CountLocked(prefix);
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
  }
  std::vector<SynthesizeAudioFrame> frames() {
    std::lock_guard<std::mutex> hold(mutex_);
    return frames_;
  }
  bool all_on_main_queue() {
    std::lock_guard<std::mutex> hold(mutex_);
    return all_on_main_queue_;
  }

 private:
  size_t CountLocked(const std::string& prefix) {
    size_t n = 0;
    for (const std::string& line : lines_)
      n += line.compare(0, prefix.size(), prefix) == 0;
    return n;
  }
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> hold(mutex_);
    all_on_main_queue_ = all_on_main_queue_ && pthread_main_np() != 0;
    lines_.push_back(line);
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::vector<SynthesizeAudioFrame> frames_;
  bool all_on_main_queue_ = true;
};

// An application that takes its first frame only when the test says so:
// the main dispatch queue's thread stays in that OnSynthesizedAudioFrame,
// and every later listener call waits behind it.
class HoldingListener : public RecordingListener {
 public:
  ~HoldingListener() override { Release(); }
  void OnSynthesizedAudioFrame(const SynthesizeAudioFrame& frame) override {
    if (!held_.exchange(true)) {
      entered_.Signal();
      release_.Wait();
    }
    RecordingListener::OnSynthesizedAudioFrame(frame);
  }
  // True once the first frame is being held.
  bool WaitUntilHeld() {
    return entered_.TimedWait(base::TimeDelta::FromSeconds(30));
  }
  void Release() { release_.Signal(); }

 private:
  std::atomic<bool> held_{false};
  base::WaitableEvent entered_{base::WaitableEvent::ResetPolicy::MANUAL,
                               base::WaitableEvent::InitialState::NOT_SIGNALED};
  base::WaitableEvent release_{base::WaitableEvent::ResetPolicy::MANUAL,
                               base::WaitableEvent::InitialState::NOT_SIGNALED};
};

// A scripted offline engine that speaks each request as one chunk whose
// slice is the request's text, and records the requests and engines made.
struct OfflineScript {
  std::mutex mutex;
  std::vector<OfflineSynthesisRequest> requests;
  int engines_made = 0;
  int32_t init_status = 0;
  int32_t synth_status = 0;
  int32_t chunk_delay_ms = 0;
  int32_t completion_delay_ms = 0;
  int samples = 160;  // per chunk, mono
  int32_t rate = 16000;
  int16_t value = 1000;
  bool empty_chunk_first = false;
  // Each request's samples hold its number (1 for the first) instead of
  // |value|.
  bool numbered = false;
  // Chunks per request, each of |samples| samples and the request's text
  // as its slice; with |chunks_numbered| each chunk's samples hold its
  // number in the request (1 for the first).
  int chunks = 1;
  bool chunks_numbered = false;
  OfflineRtfStats rtf;

  std::vector<OfflineSynthesisRequest> Requests() {
    std::lock_guard<std::mutex> hold(mutex);
    return requests;
  }
  int Engines() {
    std::lock_guard<std::mutex> hold(mutex);
    return engines_made;
  }
  // True once an engine has taken the request |text_id| (as encoded).
  bool WaitForRequest(const std::string& text_id) {
    const auto end = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      for (const OfflineSynthesisRequest& r : Requests()) {
        if (r.text_id == text_id)
          return true;
      }
      if (std::chrono::steady_clock::now() > end)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  RealtimeTTSPipeline::Settings Settings(std::shared_ptr<OfflineScript> self) {
    RealtimeTTSPipeline::Settings settings;
    settings.make_offline_engine =
        [self](std::weak_ptr<IOfflineTTSListener> listener) {
          OfflineTTSScript script;
          {
            std::lock_guard<std::mutex> hold(self->mutex);
            ++self->engines_made;
            script.init_status = self->init_status;
            script.rtf = self->rtf;
          }
          script.synthesize = [self](const OfflineSynthesisRequest& r) {
            std::lock_guard<std::mutex> hold(self->mutex);
            self->requests.push_back(r);
            OfflineTTSScript::Synthesis s;
            if (self->empty_chunk_first)
              s.chunks.push_back({"", 0.0, {}, self->rate, 1, 0});
            for (int i = 0; i < self->chunks; ++i) {
              int16_t value = self->value;
              if (self->numbered)
                value = static_cast<int16_t>(self->requests.size());
              if (self->chunks_numbered)
                value = static_cast<int16_t>(i + 1);
              s.chunks.push_back({r.text, 1.0,
                                  std::vector<int16_t>(self->samples, value),
                                  self->rate, 1, self->chunk_delay_ms});
            }
            s.status = self->synth_status;
            s.delay_ms = self->completion_delay_ms;
            return s;
          };
          return OfflineTTS::Create(std::move(listener), std::move(script));
        };
    return settings;
  }
};

RealtimeTTSStartParams Offline(int32_t output_mode = 1,
                               const std::string& voice = "voice-1") {
  RealtimeTTSStartParams params;
  params.mode = 1;
  params.voice_name = voice;
  params.audio_output_mode = output_mode;
  return params;
}

RealtimeTTSStartParams Online(int32_t mode = 0, int32_t output_mode = 1) {
  RealtimeTTSStartParams params;
  params.mode = mode;
  params.app_id = "1400000001";
  params.user_id = "user-1";
  params.user_sig = "sig-1";
  params.voice_name = "voice-1";
  params.audio_output_mode = output_mode;
  return params;
}

class RealtimeTTSPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pipeline_ = RealtimeTTSPipeline::Create(script_->Settings(script_));
    pipeline_->SetListener(listener_);
  }
  void TearDown() override {
    pipeline_->Stop();
    pipeline_.reset();
    test::RunAndWait(GetMainDispatchQueue().get(), base::BindOnce([] {}));
  }

  // Starts offline with frames to the application, up to OnStarted.
  void StartOffline() {
    ASSERT_EQ(0, pipeline_->Start(Offline()));
    ASSERT_TRUE(listener_->WaitFor("started"));
  }

  std::shared_ptr<OfflineScript> script_ = std::make_shared<OfflineScript>();
  std::shared_ptr<RecordingListener> listener_ =
      std::make_shared<RecordingListener>();
  std::shared_ptr<RealtimeTTSPipeline> pipeline_;
};

// Appends are cut after whole sentences, each append's complete sentences
// one request under its text id and the start's turn, and the end mark
// sends the rest; one completion follows, on the main dispatch queue.
TEST_F(RealtimeTTSPipelineTest,
       AppendsBecomeSentenceRequestsThenOneCompletion) {
  StartOffline();
  ASSERT_EQ(0, pipeline_->AppendText("t1", "Hello. Wor", false));
  ASSERT_EQ(0, pipeline_->AppendText("t2", "ld! Bye", false));
  ASSERT_EQ(0, pipeline_->AppendText("t3", "", true));
  ASSERT_TRUE(listener_->WaitFor("completed"));
  EXPECT_EQ((std::vector<std::string>{"started", "frame t1 Hello. 320",
                                      "frame t2  World! 320",
                                      "frame t3  Bye 320", "completed 0 "}),
            listener_->lines());
  std::vector<OfflineSynthesisRequest> requests = script_->Requests();
  ASSERT_EQ(3u, requests.size());
  EXPECT_EQ("1#t1", requests[0].text_id);
  EXPECT_EQ("1#t3", requests[2].text_id);
  EXPECT_EQ(1.0f, requests[0].volume);
  EXPECT_TRUE(listener_->all_on_main_queue());

  // After a completion the next start needs no stop, and runs turn 2.
  ASSERT_EQ(0, pipeline_->Start(Offline()));
  ASSERT_TRUE(listener_->WaitFor("started", 2));
  ASSERT_EQ(0, pipeline_->SetSpeed(2.5f));
  ASSERT_EQ(0, pipeline_->AppendText("u", "Pi is 3.14. Done", true));
  ASSERT_TRUE(listener_->WaitFor("completed", 2));
  requests = script_->Requests();
  ASSERT_EQ(4u, requests.size());
  EXPECT_EQ("2#u", requests[3].text_id);
  EXPECT_EQ("Pi is 3.14. Done", requests[3].text);
  EXPECT_EQ(2.5f, requests[3].speed);
}

// What each operation answers in each state.
TEST_F(RealtimeTTSPipelineTest, ResultCodesByState) {
  const size_t mark = LogMark();
  RealtimeTTSStartParams no_voice = Offline();
  no_voice.voice_name.clear();
  RealtimeTTSStartParams no_sig = Online();
  no_sig.user_sig.clear();
  RealtimeTTSStartParams both_no_user = Online(2);
  both_no_user.user_id.clear();
  // Idle.
  EXPECT_EQ(2, pipeline_->Start(no_voice));
  EXPECT_TRUE(
      WaitForLog(mark, "[voxcore-tts]start invalid param: empty voiceName"));
  EXPECT_EQ(2, pipeline_->Start(no_sig));
  EXPECT_EQ(2, pipeline_->Start(both_no_user));
  EXPECT_TRUE(WaitForLog(mark, "online credential invalid, mode=2"));
  EXPECT_EQ(1, pipeline_->AppendText("t", "Hi.", false));
  EXPECT_EQ(2, pipeline_->AppendText("t", "", false));
  EXPECT_EQ(3, pipeline_->Pause());
  EXPECT_EQ(3, pipeline_->Resume());
  EXPECT_EQ(0, pipeline_->Stop());
  EXPECT_EQ(0, pipeline_->Clear());
  EXPECT_EQ(0, pipeline_->SetVolume(1e30f));
  struct SpeedCase {
    float speed;
    int result;
  };
  for (const SpeedCase& c :
       {SpeedCase{0.5f, 0}, SpeedCase{3.0f, 0}, SpeedCase{0.49f, 2},
        SpeedCase{3.01f, 2}, SpeedCase{-1.0f, 2},
        SpeedCase{std::nanf(""), 2}}) {
    SCOPED_TRACE(c.speed);
    EXPECT_EQ(c.result, pipeline_->SetSpeed(c.speed));
  }
  EXPECT_TRUE(WaitForLog(mark,
                         "[voxcore-tts]SetSpeed invalid speed=0.490000, "
                         "valid range is [0.500000, 3.000000]"));
  EXPECT_EQ("", pipeline_->CallExperimentalAPI(
                    R"({"api":"setOfflineVoiceResourcePath",)"
                    R"("params":{"path":"/v"}})"));
  // Running (mode 1 needs no credential).
  StartOffline();
  EXPECT_EQ(1, pipeline_->Start(Offline()));
  EXPECT_TRUE(
      WaitForLog(mark, "[voxcore-tts]DoStart invalid state: 2, ignore"));
  EXPECT_EQ(3, pipeline_->Pause());
  EXPECT_EQ(2, pipeline_->AppendText("t", "", false));
  EXPECT_EQ(0, pipeline_->AppendText("t", "Hi.", true));
  ASSERT_TRUE(listener_->WaitFor("completed"));
  // Idle again after the completion; the stop of an idle pipeline is silent.
  EXPECT_EQ(1, pipeline_->AppendText("t", "Hi.", false));
  pipeline_->Stop();
  test::RunAndWait(GetMainDispatchQueue().get(), base::BindOnce([] {}));
  EXPECT_EQ(1u, listener_->Count("completed"));
  // The engine got the resource path that was set while idle.
  EXPECT_EQ(1, script_->Engines());
}

// After the end mark appends are refused until the completion.
TEST_F(RealtimeTTSPipelineTest, AppendAfterEndIsRefusedUntilCompletion) {
  script_->completion_delay_ms = 1500;
  StartOffline();
  ASSERT_EQ(0, pipeline_->AppendText("a", "One.", true));
  // The end mark is recorded on "nuvela_main".
  test::RunAndWait(GetMainDispatchQueue().get(), base::BindOnce([] {}));
  EXPECT_EQ(1, pipeline_->AppendText("b", "Two.", false));
  ASSERT_TRUE(listener_->WaitFor("completed"));
  EXPECT_EQ(1u, script_->Requests().size());
}

// Clear drops the text of an end mark: the next append is taken at once,
// before "nuvela_main" has cleared, and only it is spoken after the clear.
TEST_F(RealtimeTTSPipelineTest, AppendRightAfterClearIsTaken) {
  script_->completion_delay_ms = 1000;
  StartOffline();
  ASSERT_EQ(0, pipeline_->AppendText("a", "One.", true));
  ASSERT_TRUE(listener_->WaitFor("frame a"));
  // "nuvela_main" busy: the clearing is still queued when the append comes.
  MainQueueHold main_held;
  ASSERT_EQ(0, pipeline_->Clear());
  EXPECT_EQ(0, pipeline_->AppendText("b", "Two.", true));
  main_held.Release();
  ASSERT_TRUE(listener_->WaitFor("completed"));
  EXPECT_EQ((std::vector<std::string>{"started", "frame a One. 320",
                                      "frame b Two. 320", "completed 0 "}),
            listener_->lines());
  const std::vector<OfflineSynthesisRequest> requests = script_->Requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ("2#b", requests[1].text_id);
}

// An application that takes frames slowly holds synthesis back: one
// append of forty seconds stops at the bound of waiting audio while the
// first frame is held, then every frame comes, in order, and the start
// completes once the application has taken them all.
TEST_F(RealtimeTTSPipelineTest, FramesWaitingForTheApplicationAreBounded) {
  script_->chunks = 40;
  script_->chunks_numbered = true;
  script_->samples = 16000;  // 1 s each
  auto holding = std::make_shared<HoldingListener>();
  pipeline_->SetListener(holding);
  ASSERT_EQ(0, pipeline_->Start(Offline()));
  ASSERT_TRUE(holding->WaitFor("started"));
  const size_t mark = LogMark();
  ASSERT_EQ(0, pipeline_->AppendText("a", "Forty seconds.", true));
  ASSERT_TRUE(holding->WaitUntilHeld());
  ASSERT_TRUE(WaitForLog(mark, "offline synthesis waits",
                         "all segments done"));
  EXPECT_EQ(1u, LogCount(mark, "offline synthesis waits"));
  EXPECT_EQ(0u, LogCount(mark, "all segments done"));
  // Chunks are 1 s: the bound's seconds, one over it, and the one asked
  // for before the pipeline could tell.
  const size_t bound =
      static_cast<size_t>(RealtimeTTSPipeline::kMaxQueuedAudio.InSeconds()) + 2;
  EXPECT_LE(LogCount(mark, "OnAudioChunk text_id=1#a"), bound);
  holding->Release();
  ASSERT_TRUE(holding->WaitFor("completed"));
  const std::vector<SynthesizeAudioFrame> frames = holding->frames();
  ASSERT_EQ(40u, frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    ASSERT_EQ(32000u, frames[i].pcm.size());
    int16_t first = 0;
    memcpy(&first, frames[i].pcm.data(), 2);
    EXPECT_EQ(static_cast<int16_t>(i + 1), first);
  }
  EXPECT_EQ("completed 0 ", holding->lines().back());
  EXPECT_EQ(1u, holding->Count("completed"));
}

// Stop in frames mode: the frame being taken is the last, whether
// synthesis was held back by the bound or had finished with frames still
// queued for the application, and the completion says stopped.
TEST_F(RealtimeTTSPipelineTest, StopStopsFramesOnTheirWay) {
  for (int chunks : {40, 3}) {
    SCOPED_TRACE(chunks);
    script_->chunks = chunks;
    script_->samples = 16000;
    auto holding = std::make_shared<HoldingListener>();
    pipeline_->SetListener(holding);
    ASSERT_EQ(0, pipeline_->Start(Offline()));
    ASSERT_TRUE(holding->WaitFor("started"));
    const size_t mark = LogMark();
    ASSERT_EQ(0, pipeline_->AppendText("a", "One.", true));
    ASSERT_TRUE(holding->WaitUntilHeld());
    ASSERT_TRUE(WaitForLog(mark, "offline synthesis waits",
                           "all segments done"));
    ASSERT_EQ(0, pipeline_->Stop());
    holding->Release();
    ASSERT_TRUE(holding->WaitFor("completed"));
    // Anything still queued for the listener comes before this.
    test::RunAndWait(GetMainDispatchQueue().get(), base::BindOnce([] {}));
    base::WaitableEvent marker(base::WaitableEvent::ResetPolicy::MANUAL,
                               base::WaitableEvent::InitialState::NOT_SIGNALED);
    dispatch_async_f(dispatch_get_main_queue(), &marker, [](void* event) {
      static_cast<base::WaitableEvent*>(event)->Signal();
    });
    marker.Wait();
    EXPECT_EQ((std::vector<std::string>{"started", "frame a One. 32000",
                                        "completed 0 stopped"}),
              holding->lines());
  }
}

// Stop answers a start that is starting or running with one "stopped";
// an idle pipeline stays silent.
TEST_F(RealtimeTTSPipelineTest, StopCompletesOnceWhenStartingOrRunning) {
  // Starting: on "nuvela_main" the stop runs before the engine's answer
  // can.
  test::RunAndWait(GetMainDispatchQueue().get(),
                   base::BindOnce(
                       [](RealtimeTTSPipeline* pipeline) {
                         EXPECT_EQ(0, pipeline->Start(Offline()));
                         pipeline->Stop();
                       },
                       base::Unretained(pipeline_.get())));
  ASSERT_TRUE(listener_->WaitFor("completed"));
  EXPECT_EQ(0u, listener_->Count("started"));
  // Running.
  StartOffline();
  pipeline_->Stop();
  ASSERT_TRUE(listener_->WaitFor("completed", 2));
  pipeline_->Stop();
  test::RunAndWait(GetMainDispatchQueue().get(), base::BindOnce([] {}));
  const std::vector<std::string> lines = listener_->lines();
  EXPECT_EQ(2u, listener_->Count("completed 0 stopped"));
  EXPECT_EQ(2u, listener_->Count("completed"));
  // The stop released the engine: the next start made a new one.
  EXPECT_EQ(2, script_->Engines());
}

// An unchanged offline start record reuses the initialised engine; a
// changed one replaces it.
TEST_F(RealtimeTTSPipelineTest, UnchangedOfflineRecordReusesTheEngine) {
  const size_t mark = LogMark();
  StartOffline();
  ASSERT_EQ(0, pipeline_->AppendText("a", "One.", true));
  ASSERT_TRUE(listener_->WaitFor("completed"));
  ASSERT_EQ(0, pipeline_->Start(Offline()));
  ASSERT_TRUE(listener_->WaitFor("started", 2));
  EXPECT_EQ(1, script_->Engines());
  EXPECT_TRUE(WaitForLog(mark, "[voxcore-tts]DoStart reuse offline engine"));
  ASSERT_EQ(0, pipeline_->AppendText("b", "Two.", true));
  ASSERT_TRUE(listener_->WaitFor("completed", 2));
  ASSERT_EQ(0, pipeline_->Start(Offline(1, "voice-2")));
  ASSERT_TRUE(listener_->WaitFor("started", 3));
  EXPECT_EQ(2, script_->Engines());
}

// Offline failures complete with the mapped code and the Part's message.
TEST(RealtimeTTSPipelineCodesTest, OfflineFailuresCompleteWithMappedCodes) {
  struct Case {
    bool at_init;
    int32_t status;
    std::string completion;
  };
  const Case cases[] = {
      {true, 1, "completed 101 offline init failed"},
      {true, 2, "completed 2 offline init failed"},
      {true, 6, "completed 105 offline init failed"},
      {true, 7, "completed 100 offline init failed"},
      {true, -1, "completed 100 offline init failed"},
      {false, 3, "completed 102 offline synthesize failed"},
      {false, 4, "completed 103 offline synthesize failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.completion);
    auto script = std::make_shared<OfflineScript>();
    (c.at_init ? script->init_status : script->synth_status) = c.status;
    auto listener = std::make_shared<RecordingListener>();
    std::shared_ptr<RealtimeTTSPipeline> pipeline =
        RealtimeTTSPipeline::Create(script->Settings(script));
    pipeline->SetListener(listener);
    ASSERT_EQ(0, pipeline->Start(Offline()));
    if (!c.at_init) {
      ASSERT_EQ(0, pipeline->AppendText("t", "Hi.", true));
    }
    ASSERT_TRUE(listener->WaitFor("completed"));
    EXPECT_EQ(c.completion, listener->lines().back());
    EXPECT_EQ(1u, listener->Count("completed"));
  }
}

// The on-device engine without resource paths refuses the start record:
// mode 1 ends with its status 2, mapped to 2.
TEST(RealtimeTTSPipelineCodesTest, ShippedOfflineEngineFailsInitialisation) {
  auto listener = std::make_shared<RecordingListener>();
  std::shared_ptr<RealtimeTTSPipeline> pipeline = RealtimeTTSPipeline::Create();
  pipeline->SetListener(listener);
  ASSERT_EQ(0, pipeline->Start(Offline()));
  ASSERT_TRUE(listener->WaitFor("completed"));
  EXPECT_EQ((std::vector<std::string>{"completed 2 offline init failed"}),
            listener->lines());
}

// After Clear the cancelled request's answers are stale: no completion,
// and a stale or badly encoded completion does not let the next request
// overtake the running one.
TEST_F(RealtimeTTSPipelineTest, ClearMakesOldAnswersStale) {
  const size_t mark = LogMark();
  // Long enough that the checks below run while "Two." is with the engine.
  script_->chunk_delay_ms = 2000;
  StartOffline();
  ASSERT_EQ(0, pipeline_->AppendText("a", "One.", false));
  test::RunAndWait(GetMainDispatchQueue().get(), base::BindOnce([] {}));
  ASSERT_EQ(0, pipeline_->Clear());
  // Turn 2 from here: its first request runs, the second waits.
  ASSERT_EQ(0, pipeline_->AppendText("b", "Two.", false));
  ASSERT_EQ(0, pipeline_->AppendText("c", "Three.", true));
  ASSERT_TRUE(script_->WaitForRequest("2#b"));
  // Answers of turn 1 and answers without a turn.
  pipeline_->OnSynthesizeCompleted("1#a", 0);
  pipeline_->OnSynthesizeCompleted("x#a", 0);
  pipeline_->OnSynthesizeCompleted("#a", 0);
  OfflineAudioChunk stale;
  stale.text_id = "1#a";
  stale.pcm.assign(160, 5);
  stale.sample_rate = 16000;
  stale.channels = 1;
  pipeline_->OnAudioChunk(stale);
  stale.text_id = "1 a";
  pipeline_->OnAudioChunk(stale);
  test::RunAndWait(GetMainDispatchQueue().get(), base::BindOnce([] {}));
  // "Three." still waits for the engine's answer to "Two.".
  size_t turn2 = 0;
  for (const OfflineSynthesisRequest& r : script_->Requests())
    turn2 += r.text_id.compare(0, 2, "2#") == 0;
  EXPECT_EQ(1u, turn2);
  EXPECT_TRUE(
      WaitForLog(mark, "DoOfflineSynthesizeCompleted stale turn=1 current=2"));
  EXPECT_TRUE(WaitForLog(mark,
                         "DoOfflineSynthesizeCompleted invalid text_id "
                         "encoding"));
  EXPECT_TRUE(WaitForLog(mark,
                         "[voxcore-tts]OnAudioChunk stale turn=1 current=2, "
                         "drop"));
  EXPECT_TRUE(WaitForLog(mark,
                         "[voxcore-tts]OnAudioChunk invalid text_id encoding: "
                         "1 a, drop"));
  ASSERT_TRUE(listener_->WaitFor("completed"));
  EXPECT_EQ((std::vector<std::string>{"started", "frame b Two. 320",
                                      "frame c Three. 320", "completed 0 "}),
            listener_->lines());
}

// In mode 1 frames reach the application at once, scaled by the volume,
// also frames without samples; nothing plays, so there is no progress.
TEST_F(RealtimeTTSPipelineTest, FramesCarryTheVolumeAndEmptyChunks) {
  script_->empty_chunk_first = true;
  script_->value = 12345;
  StartOffline();
  ASSERT_EQ(0, pipeline_->AppendText("a", "One.", false));
  ASSERT_TRUE(listener_->WaitFor("frame a One."));
  ASSERT_EQ(0, pipeline_->SetVolume(0.9f));  // integer part 0: silence
  ASSERT_EQ(0, pipeline_->AppendText("b", "Two.", true));
  ASSERT_TRUE(listener_->WaitFor("completed"));
  EXPECT_EQ((std::vector<std::string>{"started", "frame a  0",
                                      "frame a One. 320", "frame b  0",
                                      "frame b Two. 320", "completed 0 "}),
            listener_->lines());
  const std::vector<SynthesizeAudioFrame> frames = listener_->frames();
  ASSERT_EQ(4u, frames.size());
  int16_t first = 0, last = 1;
  memcpy(&first, frames[1].pcm.data(), 2);
  memcpy(&last, frames[3].pcm.data() + 318, 2);
  EXPECT_EQ(12345, first);
  EXPECT_EQ(0, last);
  EXPECT_EQ(16000, frames[1].sample_rate);
  EXPECT_EQ(1, frames[1].channel_count);
  EXPECT_EQ(16, frames[1].bit_width);
  EXPECT_EQ(1.0, frames[1].progress);
}

// Application text is spoken as given: invalid UTF-8, NUL bytes and a
// megabyte without a sentence end reach the engine whole and in order.
TEST_F(RealtimeTTSPipelineTest, ArbitraryTextReachesTheEngineWhole) {
  StartOffline();
  const std::string pieces[] = {
      std::string("\xff\xfe bad. ", 7),
      std::string("nul\0byte\xe3\x80", 10),  // U+3002, split
      std::string("\x82 after", 7),
      std::string(1 << 20, 'x'),
  };
  std::string whole;
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_EQ(
        0, pipeline_->AppendText("t" + std::to_string(i), pieces[i], i == 3));
    whole += pieces[i];
  }
  ASSERT_TRUE(listener_->WaitFor("completed"));
  EXPECT_EQ("completed 0 ", listener_->lines().back());
  std::string spoken;
  std::vector<std::string> cuts;
  for (const OfflineSynthesisRequest& r : script_->Requests()) {
    spoken += r.text;
    cuts.push_back(r.text.substr(0, 12));
  }
  EXPECT_TRUE(spoken == whole);
  // "bad." ends a sentence; the ideographic full stop once all of it is
  // there.
  ASSERT_EQ(3u, cuts.size());
  EXPECT_EQ(std::string("\xff\xfe bad.", 7), cuts[0]);
  EXPECT_EQ(std::string("nul\0byte\xe3\x80\x82", 11), cuts[1]);
}

// Start waits for "nuvela_main" at most as long as the settings say; the
// start posted meanwhile still runs.
TEST(RealtimeTTSPipelineStartTest, StartGivesUpWhileMainIsHeld) {
  const size_t mark = LogMark();
  auto script = std::make_shared<OfflineScript>();
  RealtimeTTSPipeline::Settings settings = script->Settings(script);
  settings.start_wait = base::TimeDelta::FromMilliseconds(100);
  auto listener = std::make_shared<RecordingListener>();
  std::shared_ptr<RealtimeTTSPipeline> pipeline =
      RealtimeTTSPipeline::Create(settings);
  pipeline->SetListener(listener);
  MainQueueHold main_held;
  EXPECT_EQ(1, pipeline->Start(Offline()));
  EXPECT_TRUE(WaitForLog(mark, "[voxcore-tts]Start wait DoStart timeout"));
  main_held.Release();
  ASSERT_TRUE(listener->WaitFor("started"));
  pipeline->Stop();
  ASSERT_TRUE(listener->WaitFor("completed"));
}

// ---- Key metrics, read back from the loopback quality service ----

std::map<uint64_t, uint64_t> CountsOfReport(size_t index) {
  const std::vector<std::string> reports =
      test::WaitForQualityReports(index + 1);
  test::KeyMetricsPacket packet;
  if (reports.size() <= index ||
      !test::ReadKeyMetricsPacket(reports[index], &packet)) {
    return {};
  }
  return packet.Counts();
}

TEST(RealtimeTTSPipelineMetricsTest, CompletionsAreCountedAndReported) {
  base::test::ExpectPassesInNewProcess([] {
    ASSERT_TRUE(test::RouteQualityReportsToLoopback());
    auto script = std::make_shared<OfflineScript>();
    script->rtf.level = 3;
    script->rtf.p99_rtf = 0.5;
    auto listener = std::make_shared<RecordingListener>();
    std::shared_ptr<RealtimeTTSPipeline> pipeline =
        RealtimeTTSPipeline::Create(script->Settings(script));
    pipeline->SetListener(listener);
    // Reports name the application; mode 1 takes the id without needing it.
    RealtimeTTSStartParams offline = Offline();
    offline.app_id = "1400000003";
    offline.user_id = "user-3";
    // Mode 1 success: start once, done, real-time-factor level 3.
    ASSERT_EQ(0, pipeline->Start(offline));
    ASSERT_EQ(0, pipeline->AppendText("a", "One.", true));
    ASSERT_TRUE(listener->WaitFor("completed"));
    EXPECT_EQ(
        (std::map<uint64_t, uint64_t>{{186101, 1}, {186102, 1}, {186106, 1}}),
        CountsOfReport(0));
    // Levels 1 to 4 are counted as such; others are not.
    size_t report = 1;
    for (int32_t level : {0, 1, 2, 4, 5}) {
      SCOPED_TRACE(level);
      auto leveled = std::make_shared<OfflineScript>();
      leveled->rtf.level = level;
      auto other = std::make_shared<RecordingListener>();
      std::shared_ptr<RealtimeTTSPipeline> engine_pipeline =
          RealtimeTTSPipeline::Create(leveled->Settings(leveled));
      engine_pipeline->SetListener(other);
      ASSERT_EQ(0, engine_pipeline->Start(offline));
      ASSERT_EQ(0, engine_pipeline->AppendText("a", "One.", true));
      ASSERT_TRUE(other->WaitFor("completed"));
      std::map<uint64_t, uint64_t> expected = {{186102, 1}};
      if (level >= 1 && level <= 4)
        expected[186103 + level] = 1;
      EXPECT_EQ(expected, CountsOfReport(report++));
    }
    // Mode 1 failure; the start is counted once per process.
    offline.voice_name = "voice-2";
    ASSERT_EQ(0, pipeline->Start(offline));
    ASSERT_TRUE(listener->WaitFor("started", 2));
    pipeline->OnSynthesizeCompleted("2#x", 4);
    ASSERT_TRUE(listener->WaitFor("completed", 2));
    EXPECT_EQ((std::map<uint64_t, uint64_t>{{186103, 1}}),
              CountsOfReport(report++));
    // Mode 0 against the local synthesis service.
    {
      test::LocalSynthesisService service;
      ASSERT_TRUE(service.Start());
      service.ConfigureProcess();
      ASSERT_EQ(0, pipeline->Start(Online()));
      ASSERT_TRUE(listener->WaitFor("started", 3));
      ASSERT_EQ(0, pipeline->AppendText("a", "One.", true));
      ASSERT_TRUE(listener->WaitFor("completed", 3));
      EXPECT_EQ("completed 0 ", listener->lines().back());
      EXPECT_EQ((std::map<uint64_t, uint64_t>{{186201, 1}, {186202, 1}}),
                CountsOfReport(report++));
      test::LocalSynthesisService::RestoreProcess();
    }
    // Mode 0: the service cannot be reached (nothing listens on port 1).
    tts::OnlineTtsSeams seams;
    seams.host = "127.0.0.1:1";
    tts::SetOnlineTtsSeamsForTesting(seams);
    ASSERT_EQ(0, pipeline->Start(Online()));
    ASSERT_TRUE(listener->WaitFor("started", 4));
    ASSERT_EQ(0, pipeline->AppendText("a", "One.", true));
    ASSERT_TRUE(listener->WaitFor("completed", 4));
    EXPECT_NE(0u, listener->lines().back().compare(0, 12, "completed 0 "));
    EXPECT_EQ((std::map<uint64_t, uint64_t>{{186203, 1}}),
              CountsOfReport(report++));
  });
}

// ---- Playback through the audio I/O service ----

// The device service over the stepped AudioUnit stand-in (48000 Hz
// stereo); the I/O service made.
std::unique_ptr<nuvela::test::UnitDevices> InstallSpeaker() {
  auto devices = std::make_unique<nuvela::test::UnitDevices>();
  GetAudioIOService();
  return devices;
}

// The sanitizers' shadow memory and quarantine make the resident size no
// measure of the code's own: there the memory checks only print.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentSizeMeaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kResidentSizeMeaningful = false;
#else
constexpr bool kResidentSizeMeaningful = true;
#endif
#else
constexpr bool kResidentSizeMeaningful = true;
#endif

// The most this process has held resident, in KiB.
long PeakResidentKb() {
  rusage usage = {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Pulls mono audio through the data-source face as the player would, 20 ms
// at a time, handing each pull's samples to |sink|, until |samples| came
// or the queue drained; when it runs dry "nuvela_main" gets its turn to
// synthesise more. The device is not stepped: only this pulls. Returns the
// samples pulled.
size_t Play(RealtimeTTSPipeline* pipeline,
            size_t samples,
            const std::function<void(const int16_t*, size_t)>& sink) {
  size_t played = 0;
  TTSPlayerAudio audio;
  std::vector<int16_t> pull;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (played < samples && std::chrono::steady_clock::now() < deadline) {
    pipeline->ReadAudio(20, &audio);
    if (audio.pcm.empty()) {
      if (audio.draining)
        break;
      test::RunAndWait(GetMainDispatchQueue().get(), base::BindOnce([] {}));
      continue;
    }
    EXPECT_EQ(1, audio.channels);
    pull.resize(audio.pcm.size() / 2);
    memcpy(pull.data(), audio.pcm.data(), pull.size() * 2);
    sink(pull.data(), pull.size());
    played += pull.size();
  }
  return played;
}

std::vector<int16_t> WithoutSilence(const std::vector<int16_t>& samples) {
  std::vector<int16_t> out;
  for (int16_t s : samples) {
    if (s != 0)
      out.push_back(s);
  }
  return out;
}

// Mode 0: progress per frame when it starts to play, no frames, and the
// completion once everything has played. Mode 2: each frame after its
// progress.
TEST(RealtimeTTSPipelinePlaybackTest, PlaysThenCompletes) {
  base::test::ExpectPassesInNewProcess([] {
    std::unique_ptr<nuvela::test::UnitDevices> devices = InstallSpeaker();
    for (int32_t output_mode : {0, 2}) {
      SCOPED_TRACE(output_mode);
      // At the unit's rate: what plays is what was synthesised, sample for
      // sample.
      auto script = std::make_shared<OfflineScript>();
      script->rate = 48000;
      script->samples = 4800;
      script->value = 777;
      auto listener = std::make_shared<RecordingListener>();
      std::shared_ptr<RealtimeTTSPipeline> pipeline =
          RealtimeTTSPipeline::Create(script->Settings(script));
      pipeline->SetListener(listener);
      ASSERT_EQ(0, pipeline->Start(Offline(output_mode)));
      ASSERT_TRUE(listener->WaitFor("started"));
      ASSERT_EQ(0, pipeline->AppendText("a", "One. Two.", false));
      ASSERT_EQ(0, pipeline->AppendText("b", "Three.", true));
      std::vector<int16_t> played;
      // Device time runs on while the engine catches up: bounded by the
      // wall clock, not by steps.
      const auto deadline = std::chrono::steady_clock::now() + kWait;
      for (int step = 0; listener->Count("completed") == 0 &&
                         std::chrono::steady_clock::now() < deadline;
           ++step) {
        devices->AdvanceMs(10);
        std::vector<int16_t> more = devices->TakePlayedMono();
        played.insert(played.end(), more.begin(), more.end());
        if (step % 10 == 0) {
          // Let the engine and "nuvela_main" keep up with device time.
          test::RunAndWait(GetMainDispatchQueue().get(), base::BindOnce([] {}));
        }
      }
      ASSERT_TRUE(listener->WaitFor("completed"));
      // All but what fits in the drain threshold (20 ms) has played.
      const std::vector<int16_t> speech = WithoutSilence(played);
      EXPECT_GE(speech.size() + 960, 9600u);
      for (int16_t s : speech)
        ASSERT_EQ(777, s);
      std::vector<std::string> expected = {"started", "progress a One. Two."};
      if (output_mode == 2)
        expected.push_back("frame a One. Two. 9600");
      expected.push_back("progress b Three.");
      if (output_mode == 2)
        expected.push_back("frame b Three. 9600");
      expected.push_back("completed 0 ");
      EXPECT_EQ(expected, listener->lines());
      pipeline->Stop();
    }
    devices->Shutdown();
  });
}

// One append of forty seconds in one request: the offline engine stops at
// the bound of the play queue while nothing plays, then every chunk plays
// once, in order.
TEST(RealtimeTTSPipelinePlaybackTest, OneLongAppendWaitsForTheLoudspeaker) {
  base::test::ExpectPassesInNewProcess([] {
    std::unique_ptr<nuvela::test::UnitDevices> devices = InstallSpeaker();
    auto script = std::make_shared<OfflineScript>();
    script->chunks = 40;
    script->chunks_numbered = true;
    script->samples = 16000;  // 1 s each
    auto listener = std::make_shared<RecordingListener>();
    std::shared_ptr<RealtimeTTSPipeline> pipeline =
        RealtimeTTSPipeline::Create(script->Settings(script));
    pipeline->SetListener(listener);
    ASSERT_EQ(0, pipeline->Start(Offline(0)));
    ASSERT_TRUE(listener->WaitFor("started"));
    const size_t mark = LogMark();
    ASSERT_EQ(0, pipeline->AppendText("a", "Forty seconds.", true));
    // The device is not stepped: only this test pulls.
    ASSERT_TRUE(WaitForLog(mark, "offline synthesis waits",
                           "waiting playback drain"));
    EXPECT_EQ(1u, LogCount(mark, "offline synthesis waits"));
    const size_t bound = static_cast<size_t>(
                             RealtimeTTSPipeline::kMaxQueuedAudio.InSeconds()) +
                         2;
    EXPECT_LE(LogCount(mark, "OnAudioChunk text_id=1#a"), bound);
    std::vector<int16_t> played;
    Play(pipeline.get(), 40 * 16000, [&](const int16_t* pcm, size_t n) {
      played.insert(played.end(), pcm, pcm + n);
    });
    ASSERT_EQ(40u * 16000, played.size());
    for (size_t i = 0; i < played.size(); i += 16000) {
      ASSERT_EQ(std::vector<int16_t>(16000, static_cast<int16_t>(i / 16000 + 1)),
                std::vector<int16_t>(played.begin() + i,
                                     played.begin() + i + 16000))
          << "second " << i / 16000;
    }
    ASSERT_TRUE(WaitForLog(mark, "waiting playback drain"));
    pipeline->OnPlaybackCompleted();  // as the player would, drained
    ASSERT_TRUE(listener->WaitFor("completed"));
    EXPECT_EQ("completed 0 ", listener->lines().back());
    pipeline->Stop();
    devices->Shutdown();
  });
}

// A session that completed keeps its player for the next start; dropping
// the pipeline then releases the player's track as Stop would, with no
// warning of a missing Uninit.
TEST(RealtimeTTSPipelinePlaybackTest, DestroyingACompletedSessionReleasesItsPlayer) {
  base::test::ExpectPassesInNewProcess([] {
    std::unique_ptr<nuvela::test::UnitDevices> devices = InstallSpeaker();
    auto script = std::make_shared<OfflineScript>();
    script->rate = 48000;
    script->samples = 480;
    auto listener = std::make_shared<RecordingListener>();
    std::shared_ptr<RealtimeTTSPipeline> pipeline =
        RealtimeTTSPipeline::Create(script->Settings(script));
    pipeline->SetListener(listener);
    ASSERT_EQ(0, pipeline->Start(Offline(0)));
    ASSERT_TRUE(listener->WaitFor("started"));
    ASSERT_EQ(0, pipeline->AppendText("a", "One.", true));
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (int step = 0; listener->Count("completed") == 0 &&
                       std::chrono::steady_clock::now() < deadline;
         ++step) {
      devices->AdvanceMs(10);
      devices->TakePlayedMono();
      if (step % 10 == 0)
        test::RunAndWait(GetMainDispatchQueue().get(), base::BindOnce([] {}));
    }
    ASSERT_TRUE(listener->WaitFor("completed"));
    const size_t mark = LogMark();
    pipeline.reset();
    EXPECT_TRUE(WaitForLog(mark, "DoUninit success"));
    test::RunAndWait(GetMainDispatchQueue().get(), base::BindOnce([] {}));
    const std::vector<std::string> lines = Log()->lines();
    for (size_t i = mark; i < lines.size(); ++i)
      EXPECT_EQ(std::string::npos, lines[i].find("without Uninit")) << lines[i];
    devices->Shutdown();
  });
}

// The player pulls whole sample frames, never across two frames, and the
// progress of a frame comes once.
TEST(RealtimeTTSPipelinePlaybackTest, ReadAudioSplitsFramesByTime) {
  base::test::ExpectPassesInNewProcess([] {
    std::unique_ptr<nuvela::test::UnitDevices> devices = InstallSpeaker();
    auto script = std::make_shared<OfflineScript>();
    script->samples = 1000;
    auto listener = std::make_shared<RecordingListener>();
    std::shared_ptr<RealtimeTTSPipeline> pipeline =
        RealtimeTTSPipeline::Create(script->Settings(script));
    pipeline->SetListener(listener);
    ASSERT_EQ(0, pipeline->Start(Offline(0)));
    ASSERT_TRUE(listener->WaitFor("started"));
    ASSERT_EQ(0, pipeline->AppendText("a", "One.", true));
    // The device is not stepped: only this test pulls.
    TTSPlayerAudio audio;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (audio.pcm.empty() && std::chrono::steady_clock::now() < deadline) {
      test::RunAndWait(GetMainDispatchQueue().get(), base::BindOnce([] {}));
      pipeline->ReadAudio(20, &audio);
    }
    std::vector<size_t> sizes = {audio.pcm.size()};
    EXPECT_EQ(16000, audio.sample_rate);
    EXPECT_EQ(1, audio.channels);
    for (;;) {
      pipeline->ReadAudio(20, &audio);
      if (audio.pcm.empty())
        break;
      sizes.push_back(audio.pcm.size());
    }
    EXPECT_EQ((std::vector<size_t>{640, 640, 640, 80}), sizes);
    // Draining once the engine's completion has reached "nuvela_main".
    while (!audio.draining && std::chrono::steady_clock::now() < deadline) {
      test::RunAndWait(GetMainDispatchQueue().get(), base::BindOnce([] {}));
      pipeline->ReadAudio(20, &audio);
    }
    EXPECT_TRUE(audio.pcm.empty());
    EXPECT_TRUE(audio.draining);
    pipeline->OnPlaybackCompleted();
    pipeline->OnPlaybackCompleted();
    ASSERT_TRUE(listener->WaitFor("completed"));
    test::RunAndWait(GetMainDispatchQueue().get(), base::BindOnce([] {}));
    EXPECT_EQ((std::vector<std::string>{"started", "progress a One.",
                                        "completed 0 "}),
              listener->lines());
    pipeline->Stop();
    devices->Shutdown();
  });
}

// Output modes 0 and 2: the pull that begins a frame only copies its
// bytes. The progress (and in mode 2 the frame) reach the application from
// "nuvela_main", so a pull neither waits for that thread nor for the
// volume lock a SetVolume takes there, and never copies a whole frame
// itself. What began to play is announced before a Stop's completion.
TEST(RealtimeTTSPipelinePlaybackTest, PlayoutIsAnnouncedFromMainNotThePull) {
  base::test::ExpectPassesInNewProcess([] {
    std::unique_ptr<nuvela::test::UnitDevices> devices = InstallSpeaker();
    for (int32_t output_mode : {0, 2}) {
      SCOPED_TRACE(output_mode);
      auto script = std::make_shared<OfflineScript>();
      script->samples = 1000;
      auto listener = std::make_shared<RecordingListener>();
      std::shared_ptr<RealtimeTTSPipeline> pipeline =
          RealtimeTTSPipeline::Create(script->Settings(script));
      pipeline->SetListener(listener);
      const size_t mark = LogMark();
      ASSERT_EQ(0, pipeline->Start(Offline(output_mode)));
      ASSERT_TRUE(listener->WaitFor("started"));
      ASSERT_EQ(0, pipeline->AppendText("a", "One.", true));
      // The engine queues its chunk before its completion reaches
      // "nuvela_main"; the device is not stepped: only this test pulls.
      ASSERT_TRUE(WaitForLog(mark, "waiting playback drain"));

      MainQueueHold main_held;
      ASSERT_EQ(0, pipeline->SetVolume(100));  // waits behind the hold
      TTSPlayerAudio audio;
      pipeline->ReadAudio(20, &audio);
      ASSERT_EQ(640u, audio.pcm.size());
      for (size_t i = 0; i < audio.pcm.size(); i += 2) {
        int16_t sample = 0;
        memcpy(&sample, audio.pcm.data() + i, 2);
        ASSERT_EQ(1000, sample) << i;
      }
      // The main dispatch queue is serial: whatever the pull had posted to
      // the listener would come before this marker.
      base::WaitableEvent marker(
          base::WaitableEvent::ResetPolicy::MANUAL,
          base::WaitableEvent::InitialState::NOT_SIGNALED);
      dispatch_async_f(dispatch_get_main_queue(), &marker, [](void* event) {
        static_cast<base::WaitableEvent*>(event)->Signal();
      });
      marker.Wait();
      EXPECT_EQ((std::vector<std::string>{"started"}), listener->lines());

      ASSERT_EQ(0, pipeline->Stop());  // also behind the hold
      main_held.Release();
      ASSERT_TRUE(listener->WaitFor("completed"));
      std::vector<std::string> expected = {"started", "progress a One."};
      if (output_mode == 2)
        expected.push_back("frame a One. 2000");
      expected.push_back("completed 0 stopped");
      EXPECT_EQ(expected, listener->lines());
      if (output_mode == 2) {
        const std::vector<SynthesizeAudioFrame> frames = listener->frames();
        ASSERT_EQ(1u, frames.size());
        EXPECT_EQ(16000, frames[0].sample_rate);
        ASSERT_EQ(2000u, frames[0].pcm.size());
        std::vector<int16_t> samples(1000);
        memcpy(samples.data(), frames[0].pcm.data(), 2000);
        EXPECT_EQ(std::vector<int16_t>(1000, 1000), samples);
      }
      EXPECT_TRUE(listener->all_on_main_queue());
    }
    devices->Shutdown();
  });
}

// However long the text, what waits for the loudspeaker stays bounded:
// requests wait while the play queue holds enough, and every sentence
// still plays once, in order, before the completion. The peak resident
// size after 1000 s of speech is that after 100 s.
TEST(RealtimeTTSPipelinePlaybackTest,
     LongTextPlaysInMemoryIndependentOfItsLength) {
  base::test::ExpectPassesInNewProcess([] {
    std::unique_ptr<nuvela::test::UnitDevices> devices = InstallSpeaker();
    long peak_kb[2] = {0, 0};
    // Where the size means nothing the sanitizers only watch the waiting.
    const int lengths[2] = {100, kResidentSizeMeaningful ? 1000 : 200};
    for (int run = 0; run < 2; ++run) {
      const int sentences = lengths[run];
      SCOPED_TRACE(sentences);
      auto script = std::make_shared<OfflineScript>();
      script->samples = 16000;  // a second per sentence
      script->numbered = true;
      auto listener = std::make_shared<RecordingListener>();
      std::shared_ptr<RealtimeTTSPipeline> pipeline =
          RealtimeTTSPipeline::Create(script->Settings(script));
      pipeline->SetListener(listener);
      ASSERT_EQ(0, pipeline->Start(Offline(0)));
      ASSERT_TRUE(listener->WaitFor("started"));
      const size_t mark = LogMark();
      // An append's complete sentences make one request.
      for (int i = 0; i < sentences; ++i) {
        ASSERT_EQ(0, pipeline->AppendText("s" + std::to_string(i), "One. ",
                                          i + 1 == sentences));
      }
      // The engine is far faster than the loudspeaker: playout begins once
      // synthesis has gone as far as it goes before any playout.
      ASSERT_TRUE(WaitForLog(mark, "TrySynthesizeNext waits for playout",
                             "synthesis all done, waiting playback drain"));
      // Sentence n's second holds n; nothing else plays.
      size_t at = 0;
      size_t wrong = 0;
      const size_t played =
          Play(pipeline.get(), static_cast<size_t>(sentences + 1) * 16000,
               [&](const int16_t* pcm, size_t n) {
                 for (size_t i = 0; i < n; ++i, ++at)
                   wrong += pcm[i] != static_cast<int16_t>(at / 16000 + 1);
               });
      EXPECT_EQ(static_cast<size_t>(sentences) * 16000, played);
      EXPECT_EQ(0u, wrong);
      pipeline->OnPlaybackCompleted();
      ASSERT_TRUE(listener->WaitFor("completed"));
      EXPECT_EQ("completed 0 ", listener->lines().back());
      EXPECT_EQ(static_cast<size_t>(sentences), script->Requests().size());
      peak_kb[run] = PeakResidentKb();
      pipeline->Stop();
    }
    printf(
        "peak resident size after %d s of speech %ld KiB, after %d s %ld "
        "KiB\n",
        lengths[0], peak_kb[0], lengths[1], peak_kb[1]);
    if (kResidentSizeMeaningful)
      EXPECT_LT(peak_kb[1] - peak_kb[0], 8 * 1024);
    devices->Shutdown();
  });
}

// Without the audio I/O service nothing could play: the start ends.
TEST(RealtimeTTSPipelinePlaybackTest, PlayerInitFailureEndsTheStart) {
  base::test::ExpectPassesInNewProcess([] {
    auto script = std::make_shared<OfflineScript>();
    auto listener = std::make_shared<RecordingListener>();
    std::shared_ptr<RealtimeTTSPipeline> pipeline =
        RealtimeTTSPipeline::Create(script->Settings(script));
    pipeline->SetListener(listener);
    ASSERT_EQ(0, pipeline->Start(Offline(0)));
    ASSERT_TRUE(listener->WaitFor("completed"));
    EXPECT_EQ((std::vector<std::string>{"completed 1 player init failed"}),
              listener->lines());
    EXPECT_EQ(1, pipeline->AppendText("a", "One.", true));
    EXPECT_EQ(0, script->Engines());
  });
}

// ---- The online engine against a loopback synthesis service ----

class RealtimeTTSPipelineOnlineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ca_.IsValid());
    ASSERT_TRUE(dir_.CreateUniqueTempDir());
    const std::string ca_path = dir_.GetPath().Append("ca.pem").value();
    ASSERT_TRUE(ca_.WriteCertificatePem(ca_path));
    SetConfigString(kHttpCaFileKey, ca_path, kMemory, std::nullopt);
    certificate_ = ca_.Issue(std::vector<std::string>{"127.0.0.1"});
    test::OggOpusStreamOptions options;
    options.packets = 10;
    stream_ = test::WriteOggOpusStream(options);
    pipeline_ = RealtimeTTSPipeline::Create(script_->Settings(script_));
    pipeline_->SetListener(listener_);
  }
  void TearDown() override {
    pipeline_->Stop();
    pipeline_.reset();
    test::RunAndWait(GetMainDispatchQueue().get(), base::BindOnce([] {}));
    server_.Stop();
    tts::ResetOnlineTtsSeamsForTesting();
    ResetConfig(kHttpCaFileKey, kMemory);
  }

  // Each request is answered by |reply|; the bodies are kept.
  void Serve(std::function<test::TestReply()> reply) {
    server_.SetHandler([this, reply](const test::RecordedRequest& request) {
      std::lock_guard<std::mutex> hold(mutex_);
      bodies_.push_back(request.body);
      return reply();
    });
    ASSERT_TRUE(server_.Start(&certificate_));
    tts::OnlineTtsSeams seams;
    seams.host = "127.0.0.1:" + std::to_string(server_.port());
    tts::SetOnlineTtsSeamsForTesting(seams);
  }
  test::TestReply Speech() {
    test::TestReply reply;
    reply.headers = {{"Content-Type", "text/event-stream"}};
    reply.stream = test::AudioEventScript(stream_.bytes, {200});
    return reply;
  }
  size_t Requests() {
    std::lock_guard<std::mutex> hold(mutex_);
    return bodies_.size();
  }
  std::vector<int16_t> Decoded() {
    const std::vector<int16_t> all =
        test::DecodeOpusPacketsDirectly(stream_.packets, 1);
    return std::vector<int16_t>(all.begin() + 312, all.end());
  }

  test::TestCertificateAuthority ca_{" tts pipeline"};
  base::ScopedTempDir dir_;
  test::TestServerCertificate certificate_;
  test::TestHttpServer server_;
  test::OggOpusTestStream stream_;
  std::mutex mutex_;
  std::vector<std::string> bodies_;
  std::shared_ptr<OfflineScript> script_ = std::make_shared<OfflineScript>();
  std::shared_ptr<RecordingListener> listener_ =
      std::make_shared<RecordingListener>();
  std::shared_ptr<RealtimeTTSPipeline> pipeline_;
};

// Mode 0 with frames to the application: the service's decoded speech.
TEST_F(RealtimeTTSPipelineOnlineTest, OnlineFramesHoldTheDecodedSpeech) {
  Serve([this] { return Speech(); });
  ASSERT_EQ(0, pipeline_->Start(Online()));
  ASSERT_TRUE(listener_->WaitFor("started"));
  ASSERT_EQ(0, pipeline_->AppendText("t1", "Hello there.", true));
  ASSERT_TRUE(listener_->WaitFor("completed"));
  std::vector<int16_t> pcm;
  for (const SynthesizeAudioFrame& frame : listener_->frames()) {
    EXPECT_EQ("t1", frame.text_id);
    EXPECT_EQ(48000, frame.sample_rate);
    const size_t old = pcm.size();
    pcm.resize(old + frame.pcm.size() / 2);
    memcpy(pcm.data() + old, frame.pcm.data(), frame.pcm.size());
  }
  EXPECT_EQ(Decoded(), pcm);
  EXPECT_EQ("completed 0 ", listener_->lines().back());
  EXPECT_EQ(1u, Requests());
  EXPECT_EQ(0u, script_->Requests().size());
}

// An append right after Stop is refused, also while "nuvela_main" has not
// run the stop yet: it is never answered 0 and then dropped by the stop
// queued before it. After the next Start text is taken and spoken again.
TEST_F(RealtimeTTSPipelineOnlineTest, AppendRightAfterStopIsRefused) {
  Serve([this] { return Speech(); });
  ASSERT_EQ(0, pipeline_->Start(Online()));
  ASSERT_TRUE(listener_->WaitFor("started"));
  MainQueueHold main_held;
  ASSERT_EQ(0, pipeline_->Stop());
  EXPECT_EQ(1, pipeline_->AppendText("a", "Hello there.", true));
  main_held.Release();
  ASSERT_TRUE(listener_->WaitFor("completed"));
  EXPECT_EQ(1, pipeline_->AppendText("a", "Hello there.", true));

  ASSERT_EQ(0, pipeline_->Start(Online()));
  ASSERT_TRUE(listener_->WaitFor("started", 2));
  ASSERT_EQ(0, pipeline_->AppendText("b", "Hello there.", true));
  ASSERT_TRUE(listener_->WaitFor("completed", 2));
  EXPECT_EQ(1u, listener_->Count("completed 0 stopped"));
  EXPECT_EQ("completed 0 ", listener_->lines().back());
  // Only the append after the new start reached the service.
  EXPECT_EQ(1u, Requests());
  std::vector<int16_t> pcm;
  for (const SynthesizeAudioFrame& frame : listener_->frames()) {
    EXPECT_EQ("b", frame.text_id);
    const size_t old = pcm.size();
    pcm.resize(old + frame.pcm.size() / 2);
    memcpy(pcm.data() + old, frame.pcm.data(), frame.pcm.size());
  }
  EXPECT_EQ(Decoded(), pcm);
}

// Output mode 0 end to end: the loudspeaker plays the service's speech as
// libopus decodes it, no frame reaches the application, then the completion.
TEST_F(RealtimeTTSPipelineOnlineTest, LoudspeakerPlaysTheDecodedSpeech) {
  base::test::ExpectPassesInNewProcess([this] {
    std::unique_ptr<nuvela::test::UnitDevices> devices = InstallSpeaker();
    Serve([this] { return Speech(); });
    ASSERT_EQ(0, pipeline_->Start(Online(0, 0)));
    ASSERT_TRUE(listener_->WaitFor("started"));
    ASSERT_EQ(0, pipeline_->AppendText("t1", "Hello there.", true));
    std::vector<int16_t> played;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (int step = 0; listener_->Count("completed") == 0 &&
                       std::chrono::steady_clock::now() < deadline;
         ++step) {
      devices->AdvanceMs(10);
      std::vector<int16_t> more = devices->TakePlayedMono();
      played.insert(played.end(), more.begin(), more.end());
      if (step % 10 == 0)
        test::RunAndWait(GetMainDispatchQueue().get(), base::BindOnce([] {}));
    }
    ASSERT_TRUE(listener_->WaitFor("completed"));
    // A progress notice per decoded frame as it begins to play; the online
    // engine leaves the text slice empty.
    const std::vector<std::string> lines = listener_->lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ("started", lines.front());
    for (size_t i = 1; i + 1 < lines.size(); ++i)
      EXPECT_EQ("progress t1 ", lines[i]);
    EXPECT_EQ("completed 0 ", lines.back());
    // Device time does not wait for the network, so silence may come
    // between pieces of speech; up to 20 ms of its end may still be in the
    // track at the completion.
    const std::vector<int16_t> speech = WithoutSilence(played);
    const std::vector<int16_t> decoded = WithoutSilence(Decoded());
    ASSERT_FALSE(decoded.empty());
    ASSERT_LE(speech.size(), decoded.size());
    EXPECT_GE(speech.size() + 960, decoded.size());
    EXPECT_TRUE(std::equal(speech.begin(), speech.end(), decoded.begin()));
    EXPECT_EQ(1u, Requests());
    devices->Shutdown();
  });
}

// An hour of 6 kbit/s speech sent as fast as the connection goes, in
// events of 700 kB: while its first minute plays (output modes 0 and 2)
// the process stays under 100 MB, what plays is libopus's decode sample
// for sample, and frames reach the application at most 200 ms each.
TEST_F(RealtimeTTSPipelineOnlineTest,
       AnHourOfLowBitrateSpeechPlaysInBoundedMemory) {
  base::test::ExpectPassesInNewProcess([this] {
    std::unique_ptr<nuvela::test::UnitDevices> devices = InstallSpeaker();
    test::OggOpusStreamOptions options;
    options.bitrate = 6000;
    options.frame_samples = 2880;  // 60 ms
    options.packets = 100;
    // Where the size means nothing the sanitizers only watch the waiting:
    // ten minutes, a quarter of one played.
    options.repeat = kResidentSizeMeaningful ? 600 : 100;
    options.packets_per_page = 50;
    const test::OggOpusTestStream hour = test::WriteOggOpusStream(options);
    ASSERT_EQ(static_cast<size_t>(options.repeat) * 100, hour.packets.size());
    std::vector<size_t> offsets;
    for (size_t at = 700000; at < hour.bytes.size(); at += 700000)
      offsets.push_back(at);
    Serve([&] {
      test::TestReply reply;
      reply.headers = {{"Content-Type", "text/event-stream"}};
      reply.stream = test::AudioEventScript(hour.bytes, offsets);
      return reply;
    });
    // What plays: the first minute (a quarter of one under the sanitizers).
    const size_t kHeard = (kResidentSizeMeaningful ? 60 : 15) * 48000;
    std::vector<int16_t> heard = test::DecodeOpusPacketsDirectly(
        std::vector<std::string>(hour.packets.begin(),
                                 hour.packets.begin() + 1001),
        1);
    heard.erase(heard.begin(), heard.begin() + 312);
    heard.resize(kHeard);
    for (int32_t output_mode : {0, 2}) {
      SCOPED_TRACE(output_mode);
      auto listener = std::make_shared<RecordingListener>();
      pipeline_->SetListener(listener);
      ASSERT_EQ(0, pipeline_->Start(Online(0, output_mode)));
      ASSERT_TRUE(listener->WaitFor("started"));
      ASSERT_EQ(0, pipeline_->AppendText("t1", "An hour.", true));
      std::vector<int16_t> played;
      played.reserve(kHeard + 960);
      Play(pipeline_.get(), kHeard, [&](const int16_t* pcm, size_t n) {
        played.insert(played.end(), pcm, pcm + n);
      });
      ASSERT_GE(played.size(), kHeard);
      EXPECT_TRUE(std::equal(heard.begin(), heard.end(), played.begin()));
      const long peak_kb = PeakResidentKb();
      printf("output mode %d: peak resident size %ld KiB\n", output_mode,
             peak_kb);
      if (kResidentSizeMeaningful)
        EXPECT_LT(peak_kb, 100 * 1024);
      ASSERT_EQ(0, pipeline_->Stop());
      ASSERT_TRUE(listener->WaitFor("completed"));
      EXPECT_EQ("completed 0 stopped", listener->lines().back());
      if (output_mode == 2) {
        // Each frame when its playout began: they hold what played.
        std::vector<int16_t> delivered;
        for (const SynthesizeAudioFrame& frame : listener->frames()) {
          ASSERT_LE(frame.pcm.size(), 48000u / 5 * 2);
          const size_t old = delivered.size();
          delivered.resize(old + frame.pcm.size() / 2);
          memcpy(delivered.data() + old, frame.pcm.data(), frame.pcm.size());
        }
        ASSERT_GE(delivered.size(), kHeard);
        EXPECT_TRUE(
            std::equal(heard.begin(), heard.end(), delivered.begin()));
      }
    }
    devices->Shutdown();
  });
}

// A reply longer than the play queue holds waits decoded only in part;
// the next reply, appended meanwhile with its own end mark, is taken, and
// both play whole, in order, before one completion (output modes 0 and 2).
TEST_F(RealtimeTTSPipelineOnlineTest, AppendDuringALongReplyPlaysBoth) {
  base::test::ExpectPassesInNewProcess([this] {
    std::unique_ptr<nuvela::test::UnitDevices> devices = InstallSpeaker();
    test::OggOpusStreamOptions options;
    options.frame_samples = 2880;
    options.packets = 100;  // 6 s
    options.repeat = 4;
    const test::OggOpusTestStream first = test::WriteOggOpusStream(options);
    options.packets = 20;
    options.repeat = 1;
    options.tone_hz = 660.0;
    const test::OggOpusTestStream second = test::WriteOggOpusStream(options);
    std::atomic<int> served{0};
    Serve([&] {
      const test::OggOpusTestStream& stream =
          served++ % 2 == 0 ? first : second;
      test::TestReply reply;
      reply.headers = {{"Content-Type", "text/event-stream"}};
      std::vector<size_t> offsets;  // an event per 50 kB
      for (size_t at = 50000; at < stream.bytes.size(); at += 50000)
        offsets.push_back(at);
      reply.stream = test::AudioEventScript(stream.bytes, offsets);
      return reply;
    });
    std::vector<int16_t> expected;
    for (const test::OggOpusTestStream* stream : {&first, &second}) {
      const std::vector<int16_t> decoded =
          test::DecodeOpusPacketsDirectly(stream->packets, 1);
      expected.insert(expected.end(), decoded.begin() + 312, decoded.end());
    }
    for (int32_t output_mode : {0, 2}) {
      SCOPED_TRACE(output_mode);
      auto listener = std::make_shared<RecordingListener>();
      pipeline_->SetListener(listener);
      ASSERT_EQ(0, pipeline_->Start(Online(0, output_mode)));
      ASSERT_TRUE(listener->WaitFor("started"));
      const size_t mark = LogMark();
      ASSERT_EQ(0, pipeline_->AppendText("r1", "First reply.", true));
      // The whole reply came; most of it waits undecoded for the
      // loudspeaker.
      ASSERT_TRUE(WaitForLog(mark, "OnSseFinish waits for"));
      EXPECT_EQ(0, pipeline_->AppendText("r2", "Second reply.", true));
      std::vector<int16_t> played;
      played.reserve(expected.size());
      Play(pipeline_.get(), expected.size() + 48000,
           [&](const int16_t* pcm, size_t n) {
             played.insert(played.end(), pcm, pcm + n);
           });
      EXPECT_EQ(expected.size(), played.size());
      EXPECT_TRUE(played == expected);
      pipeline_->OnPlaybackCompleted();  // as the player would, drained
      ASSERT_TRUE(listener->WaitFor("completed"));
      EXPECT_EQ("completed 0 ", listener->lines().back());
      EXPECT_EQ(1u, listener->Count("completed"));
      // Each reply's progress under its own id, the first's all before
      // the second's.
      const std::vector<std::string> lines = listener->lines();
      size_t last_first = 0, first_second = lines.size();
      for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind("progress r1", 0) == 0)
          last_first = i;
        if (lines[i].rfind("progress r2", 0) == 0 && first_second == lines.size())
          first_second = i;
      }
      EXPECT_GT(last_first, 0u);
      EXPECT_LT(first_second, lines.size());
      EXPECT_LT(last_first, first_second);
    }
    EXPECT_EQ(4, served.load());
    devices->Shutdown();
  });
}

// Frames to the application (output mode 1) carry at most 200 ms each,
// however much audio one event brings.
TEST_F(RealtimeTTSPipelineOnlineTest, FramesOfALongEventAreBounded) {
  test::OggOpusStreamOptions options;
  options.frame_samples = 2880;
  options.packets = 100;  // 6 s in one event
  const test::OggOpusTestStream stream = test::WriteOggOpusStream(options);
  Serve([&] {
    test::TestReply reply;
    reply.headers = {{"Content-Type", "text/event-stream"}};
    reply.stream = test::AudioEventScript(stream.bytes, {});
    return reply;
  });
  ASSERT_EQ(0, pipeline_->Start(Online()));
  ASSERT_TRUE(listener_->WaitFor("started"));
  ASSERT_EQ(0, pipeline_->AppendText("t1", "Six seconds.", true));
  ASSERT_TRUE(listener_->WaitFor("completed"));
  std::vector<int16_t> pcm;
  for (const SynthesizeAudioFrame& frame : listener_->frames()) {
    ASSERT_LE(frame.pcm.size(), 48000u / 5 * 2);
    const size_t old = pcm.size();
    pcm.resize(old + frame.pcm.size() / 2);
    memcpy(pcm.data() + old, frame.pcm.data(), frame.pcm.size());
  }
  std::vector<int16_t> expected =
      test::DecodeOpusPacketsDirectly(stream.packets, 1);
  expected.erase(expected.begin(), expected.begin() + 312);
  EXPECT_EQ(expected, pcm);
  EXPECT_EQ("completed 0 ", listener_->lines().back());
}

// Mode 2: a request the service fails before any audio goes to the
// offline engine under the same turn, and so does the rest of the start.
TEST_F(RealtimeTTSPipelineOnlineTest, BothModesFallBackToOfflineBeforeAudio) {
  Serve([] {
    test::TestReply reply;
    reply.headers = {{"Content-Type", "text/event-stream"}};
    reply.stream = {{test::SseEventText(R"({"Type":"error","Error":{"Code":)"
                                        R"("InternalError","Message":"busy"}})",
                                        "error"),
                     0}};
    return reply;
  });
  ASSERT_EQ(0, pipeline_->Start(Online(2)));
  ASSERT_TRUE(listener_->WaitFor("started"));
  ASSERT_EQ(0, pipeline_->AppendText("a", "One.", false));
  ASSERT_EQ(0, pipeline_->AppendText("b", "Two.", true));
  ASSERT_TRUE(listener_->WaitFor("completed"));
  EXPECT_EQ(1u, listener_->Count("started"));
  EXPECT_EQ((std::vector<std::string>{"started", "frame a One. 320",
                                      "frame b Two. 320", "completed 0 "}),
            listener_->lines());
  EXPECT_EQ(1u, Requests());
  const std::vector<OfflineSynthesisRequest> offline = script_->Requests();
  ASSERT_EQ(2u, offline.size());
  EXPECT_EQ("1#a", offline[0].text_id);
}

// Mode 2 fails only when both engines do, with the online code.
TEST_F(RealtimeTTSPipelineOnlineTest, BothModesFailOnlyWhenBothEnginesDo) {
  Serve([this] { return Speech(); });
  script_->init_status = 1;
  RealtimeTTSStartParams params = Online(2);
  params.app_id = "abc";  // reaches the engine as 0, which it refuses
  ASSERT_EQ(0, pipeline_->Start(params));
  ASSERT_TRUE(listener_->WaitFor("completed"));
  EXPECT_EQ((std::vector<std::string>{"completed 2 online init failed"}),
            listener_->lines());
  // The online engine alone serves when the offline one fails.
  ASSERT_EQ(0, pipeline_->Start(Online(2)));
  ASSERT_TRUE(listener_->WaitFor("started"));
  ASSERT_EQ(0, pipeline_->AppendText("a", "One.", true));
  ASSERT_TRUE(listener_->WaitFor("completed", 2));
  EXPECT_EQ("completed 0 ", listener_->lines().back());
  EXPECT_GT(listener_->Count("frame a"), 0u);
}

}  // namespace
}  // namespace voxcore
}  // namespace nuvela
