/*
 * Drives the pipeline through a real background-music service whose decoders are scripted, and an
 * audio I/O service on a device that is never stepped. Calls to a pipeline are posted to the main
 * queue, so a test either waits for a recorded listener call or runs an empty main task as a
 * barrier before it checks state. End and progress events are mostly posted by hand under a
 * playback's id, which lets a test pick any code or duration. One listener serves all pipelines of
 * a test, so its counts add up across them.
 */
#include "sdk/voxcore/denoise_player/audio_denoise_player_pipeline.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine2/audio_device2/test/unit_devices.h"
#include "audio/engine2/bgm_service/audio_bgm_service_impl.h"
#include "audio/engine2/bgm_service/test/fake_bgm_provider.h"
#include "audio/engine2/io_service/audio_io_service.h"
#include "base/bind.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/notification_center.h"
#include "nuvela_base/core/test/run_and_wait.h"

// The service links the platform decoder: the Objective-C runtime's class
// tables, filled while libraries load, live until the process ends where
// the leak checker cannot see them. Nothing else is excused.
extern "C" const char* __lsan_default_suppressions() {
  // Each line is a LeakSanitizer rule: a leak is ignored when its allocation stack matches the
  // name after the colon.
  return "leak:objc_malloc\nleak:class_copyMethodList\n";
}

namespace nuvela {
namespace voxcore {
namespace player {
namespace {

// The tests rely on this returning only after the task ran: tasks capture locals by reference, and
// an empty task waits out everything posted before it.
void OnMain(std::function<void()> task) {
  test::RunAndWait(GetMainDispatchQueue().get(),
                   base::BindOnce([](std::function<void()> task) { task(); },
                                  std::move(task)));
}

// Calls arrive on the platform's main queue; the test thread waits.
class RecordingListener : public IAudioDenoisePlayerListener {
 public:
  // Each call becomes one string, so a test can compare a whole sequence. An empty message leaves
  // a trailing space, as in "completed 1 ".
  void OnStarted() override { Add("started"); }
  void OnProgress(int64_t progress_ms, int64_t duration_ms) override {
    Add("progress " + std::to_string(progress_ms) + "/" +
        std::to_string(duration_ms));
  }
  void OnCompleted(int32_t code, const std::string& message) override {
    Add("completed " + std::to_string(code) + " " + message);
  }

  // The count |n| is a total since the listener was made, not a number of further calls. Callers
  // that reuse the listener take Count first and wait for one more. False means ten seconds
  // passed.
  bool WaitForCount(const std::string& prefix, size_t n) {
    std::unique_lock<std::mutex> hold(mutex_);
    // The predicate is checked under the lock before sleeping, so a call recorded earlier is not
    // missed.
    return changed_.wait_for(hold, std::chrono::seconds(10),
                             [&] { return CountLocked(prefix) >= n; });
  }
  size_t Count(const std::string& prefix) {
    std::lock_guard<std::mutex> hold(mutex_);
    return CountLocked(prefix);
  }
  // Returns a copy, which the test can walk while further calls arrive.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> hold(mutex_);
    return calls_;
  }

 private:
  void Add(const std::string& call) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      calls_.push_back(call);
    }
    // Notifies after the lock is released, so that the woken thread can take it at once.
    changed_.notify_all();
  }
  // The caller must hold |mutex_|. A call counts when it begins with |prefix|, so "completed"
  // matches every code while "completed 1 " matches only that one.
  size_t CountLocked(const std::string& prefix) {
    size_t n = 0;
    for (const std::string& call : calls_)
      n += call.compare(0, prefix.size(), prefix) == 0;
    return n;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
};

class DenoisePlayerPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServiceRegistry::GetInstance()->ResetForTesting();
    // A stepped unit that is never stepped: the tracks stay unread, so
    // the tests decide what the service reports.
    devices_ = std::make_unique<nuvela::test::UnitDevices>();
    io_ = GetAudioIOService();
    AudioBgmServiceImpl::Settings settings;
    // Decoders come from |files_|, so the paths need not exist on disk.
    settings.source.make_decode_provider = files_.Factory();
    settings.equalize_enabled = [] { return false; };
    bgm_ = AudioBgmServiceImpl::Create(settings);
    OnMain([this] { bgm_->Init(); });
    // The durations differ from each other and from the probe's 4321, so an answer shows where it
    // came from.
    files_.Script("/music/a.mp3").duration_ms = 1000;
    files_.Script("/music/b.mp3").duration_ms = 2000;
  }

  void TearDown() override {
    // The pipelines go first, because their settings call back into this fixture for |bgm_| and
    // |io_|.
    pipelines_.clear();
    // A posted task keeps its pipeline alive, so the queue is drained before the services are
    // released.
    OnMain([] {});
    // Released on the main queue, where Init ran.
    OnMain([this] { bgm_.reset(); });
    io_.reset();
    EXPECT_TRUE(devices_->Shutdown());
    devices_.reset();
    ServiceRegistry::GetInstance()->ResetForTesting();
  }

  // The fixture keeps each pipeline until TearDown, so one made inside a loop outlives its
  // iteration. The pipeline itself holds the listener only weakly.
  std::shared_ptr<AudioDenoisePlayerPipeline> Make(bool with_io = true) {
    AudioDenoisePlayerPipeline::Settings settings;
    settings.bgm_service = [this] {
      return std::shared_ptr<AudioBgmService>(bgm_);
    };
    if (with_io)
      settings.io_service = [this] { return io_; };
    else
      settings.io_service = [] { return std::shared_ptr<AudioIOService>(); };
    settings.probe_duration = [this](const std::string& path) {
      // Counts the probes, which lets a test prove that a duration was answered without opening
      // the source.
      ++probes_;
      return path == "/music/a.mp3" ? int64_t{4321} : int64_t{-1};
    };
    auto pipeline = AudioDenoisePlayerPipeline::Create(settings);
    pipeline->SetListener(listener_);
    pipelines_.push_back(pipeline);
    return pipeline;
  }

  void StartAndWait(const std::shared_ptr<AudioDenoisePlayerPipeline>& pipeline,
                    const std::string& source) {
    // Taken before Start, since a quick start event could otherwise be counted in the baseline and
    // the wait would then time out.
    const size_t started = listener_->Count("started");
    pipeline->Start({source, 1});
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_TRUE(listener_->WaitForCount("started", started + 1));
  }

  // Keeps "nuvela_main" busy until the returned lock is released, so that
  // calls posted meanwhile run back to back.
  std::unique_lock<std::mutex> HoldMain() {
    // Locked before the task is posted, so the task is sure to block on it.
    std::unique_lock<std::mutex> closed(gate_);
    std::atomic<bool> held{false};
    PostToMain(FROM_HERE, base::BindOnce(
                              [](std::mutex* gate, std::atomic<bool>* held) {
                                *held = true;
                                // Blocks until the caller's lock is released, then lets go at
                                // once. OnMain must not be called before that, as it would wait
                                // for a queue that cannot advance.
                                std::lock_guard<std::mutex> wait(*gate);
                              },
                              &gate_, &held));
    // Returns only once the main queue is inside the task. The task does not touch |held| after
    // setting it, so the local may then go away.
    while (!held)
      std::this_thread::yield();
    return closed;
  }

  // A pipeline adds one track while it plays, so this tells whether a play's track was added or
  // removed.
  int32_t BgmTracks() {
    return io_->GetInputTrackCount(static_cast<int32_t>(kBgmSourcePlayout));
  }

  // Sends the service's end event for |id|.
  void PostEnd(int64_t id, int32_t code, const std::string& message) {
    // Only the event is sent, the service's own playback has not ended. The id doubles as the
    // notification's name, so it reaches just the observers of that id.
    OnMain([&] {
      AudioBgmPlayEndArgs args{id, code, message, AudioBgmPlayStats()};
      PostBgmNotification(kAudioNotificationDomain, kBgmPlayEnd,
                          std::to_string(id), args);
    });
  }

  test::FakeBgmFiles files_;
  std::unique_ptr<nuvela::test::UnitDevices> devices_;
  std::shared_ptr<AudioIOService> io_;
  std::shared_ptr<AudioBgmServiceImpl> bgm_;
  std::shared_ptr<RecordingListener> listener_ =
      std::make_shared<RecordingListener>();
  std::vector<std::shared_ptr<AudioDenoisePlayerPipeline>> pipelines_;
  std::atomic<int> probes_{0};
  // A member, because the task in HoldMain still uses it after the call has returned.
  std::mutex gate_;
  int64_t probed_ = 0;
};

// The source decides between codes as much as the service does: kBgmOpenFailed becomes 4 for
// "/music/a.mp3" but 5 for an http or https URL, and a decoder's own negative code becomes 6 or 5
// in the same way.
TEST_F(DenoisePlayerPipelineTest, EndEventsBecomeCompletionCodes) {
  struct Case {
    std::string source;
    int32_t service_code;
    int32_t want;
  } cases[] = {
      {"/music/a.mp3", 0, 0},
      {"/music/a.mp3", kBgmOpenFailed, 4},
      {"https://127.0.0.1:1/a.mp3", kBgmOpenFailed, 5},
      {"http://127.0.0.1:1/a.mp3", kBgmOpenFailed, 5},
      {"/music/a.mp3", kBgmFileMissing, 4},
      {"/music/a.mp3", kBgmStreamUnavailable, 4},
      {"/music/a.mp3", kBgmDecodeFailed, 6},
      {"/music/a.mp3", kBgmNumberOverLimit, 6},
      // An open failure of a path of no known extension is an open
      // failure all the same.
      {"/music/a.mp3", kBgmUnknownExtension, 4},
      {"https://127.0.0.1:1/a", kBgmUnknownExtension, 5},
      {"/music/a.mp3", kBgmDecoderRefused, 6},
      // A decoder's own code: reading failed during play.
      {"/music/a.mp3", -1, 6},
      {"https://127.0.0.1:1/a.mp3", -11800, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.source << " " << c.service_code);
    // SetUp scripts only the two local files, so the URLs get their script here.
    files_.Script(c.source).duration_ms = 1000;
    auto pipeline = Make();
    StartAndWait(pipeline, c.source);
    EXPECT_EQ(AudioDenoisePlayerPipeline::kPlaying, pipeline->state());
    EXPECT_EQ(1, BgmTracks());
    // The listener is shared by all cases, so each waits for one completion more than before.
    const size_t completed = listener_->Count("completed");
    PostEnd(pipeline->bgm_id(), c.service_code, "why");
    ASSERT_TRUE(listener_->WaitForCount("completed", completed + 1));
    // The message passes through unchanged: a local kBgmOpenFailed gives "completed 4 why".
    EXPECT_EQ("completed " + std::to_string(c.want) + " why",
              listener_->calls().back());
    EXPECT_EQ(AudioDenoisePlayerPipeline::kIdle, pipeline->state());
    // By the time the listener hears of the end, the track has already left the I/O service.
    EXPECT_EQ(0, BgmTracks());
  }
}

// A source that cannot be opened yields a completion and no OnStarted. The -1 that ends a running
// local play with 6 gives 4 here, because the open itself failed. The last case gives 6 although
// its source is a local path.
TEST_F(DenoisePlayerPipelineTest, AFailedStartCompletesWithoutStarting) {
  struct Case {
    std::string source;
    int32_t open_code;
    int32_t want;
  } cases[] = {
      {"/nowhere/missing.mp3", -1, 4},
      {"https://127.0.0.1:1/gone.mp3", -1, 5},
      {"/nowhere/song.ogg", 7, 4},
      {"https://127.0.0.1:1/gone", -1, 5},
      {"/nowhere/song.mp3", 1381258232, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    files_.Script(c.source).open_code = c.open_code;
    files_.Script(c.source).open_message = "no";
    auto pipeline = Make();
    const size_t completed = listener_->Count("completed");
    pipeline->Start({c.source, 1});
    ASSERT_TRUE(listener_->WaitForCount("completed", completed + 1));
    EXPECT_EQ("completed " + std::to_string(c.want) + " no",
              listener_->calls().back());
    // The count covers the whole test, so zero also holds for the earlier cases.
    EXPECT_EQ(0u, listener_->Count("started"));
    EXPECT_EQ(0, BgmTracks());
    OnMain([&] { EXPECT_EQ(nullptr, bgm_->GetSource(pipeline->bgm_id())); });
  }
}

// Stop reports code 1 only when there is a playback to end: the calls before the start and after
// the completion add nothing to the listener's record.
TEST_F(DenoisePlayerPipelineTest, StopCompletesOnlyAPlayback) {
  auto pipeline = Make();
  pipeline->Stop();
  // Lets the idle Stop run before the start, so that its silence is tested on its own.
  OnMain([] {});
  StartAndWait(pipeline, "/music/a.mp3");
  pipeline->Stop();
  ASSERT_TRUE(listener_->WaitForCount("completed", 1));
  pipeline->Stop();
  OnMain([] {});
  EXPECT_EQ((std::vector<std::string>{"started", "completed 1 "}),
            listener_->calls());
  EXPECT_EQ(0, BgmTracks());
  // Nothing of the play stays at the service.
  OnMain([&] {
    EXPECT_EQ(0u, bgm_->source_count());
    EXPECT_EQ(nullptr, bgm_->GetPendingParams(pipeline->bgm_id()));
  });
}

TEST_F(DenoisePlayerPipelineTest, PauseAndResumeOnlyInTheirStates) {
  auto pipeline = Make();
  // Both run before the open completes: the pause meets the starting state.
  {
    // With the queue held, Start and Pause are both posted before either runs, so no open result
    // can come between them.
    std::unique_lock<std::mutex> held = HoldMain();
    pipeline->Start({"/music/a.mp3", 1});
    pipeline->Pause();
  }
  ASSERT_TRUE(listener_->WaitForCount("started", 1));
  std::shared_ptr<AudioBgmSource> source;
  OnMain([&] { source = bgm_->GetSource(pipeline->bgm_id()); });
  ASSERT_NE(nullptr, source);
  // The source plays, which shows that the early pause was ignored and not kept for later.
  EXPECT_EQ(kBgmPlaying, source->state());
  // Resuming a playback that is not paused changes nothing.
  pipeline->Resume();
  OnMain([] {});
  EXPECT_EQ(AudioDenoisePlayerPipeline::kPlaying, pipeline->state());
  pipeline->Pause();
  OnMain([] {});
  EXPECT_EQ(AudioDenoisePlayerPipeline::kPaused, pipeline->state());
  EXPECT_EQ(kBgmPaused, source->state());
  pipeline->Resume();
  OnMain([] {});
  EXPECT_EQ(AudioDenoisePlayerPipeline::kPlaying, pipeline->state());
  EXPECT_EQ(kBgmPlaying, source->state());
}

// The volume is set before any source exists, so the start has to hand it to the service. Given -5
// it stores 0, given 250 it stores 200, and 150 stays.
TEST_F(DenoisePlayerPipelineTest, VolumeIsClampedAndKeptForTheNextStart) {
  struct Case {
    int32_t given, stored;
  } cases[] = {{-5, 0}, {250, 200}, {150, 150}};
  for (const Case& c : cases) {
    auto pipeline = Make();
    pipeline->SetVolume(c.given);
    OnMain([] {});
    EXPECT_EQ(c.stored, pipeline->volume()) << c.given;
    StartAndWait(pipeline, "/music/a.mp3");
    OnMain([&] {
      // Reads the volume at the service's source, not just the pipeline's own copy.
      EXPECT_EQ(c.stored, bgm_->GetSource(pipeline->bgm_id())->playout_volume());
    });
    pipeline->Stop();
  }
}

TEST_F(DenoisePlayerPipelineTest, DurationBeforeDuringAndAfterAPlay) {
  auto pipeline = Make();
  // Without a start there is no source to probe, so the answer is -1 and the probe count stays 0.
  EXPECT_EQ(-1, pipeline->GetDuration());
  EXPECT_EQ(0, probes_.load());
  // The start event is posted behind a task that probes: before it, the
  // duration comes from the probe.
  {
    std::unique_lock<std::mutex> held = HoldMain();
    pipeline->Start({"/music/a.mp3", 1});
    PostToMain(FROM_HERE, base::BindOnce(
                              [](AudioDenoisePlayerPipeline* pipeline,
                                 int64_t* probed) {
                                *probed = pipeline->GetDuration();
                              },
                              base::Unretained(pipeline.get()), &probed_));
  }
  OnMain([] {});
  // The probe's 4321, not the scripted 1000, proves that the playback's duration was not known
  // yet.
  EXPECT_EQ(4321, probed_);
  EXPECT_EQ(1, probes_.load());
  ASSERT_TRUE(listener_->WaitForCount("started", 1));
  const int probes = probes_;
  // After the start event the playback's own duration replaces the probed one.
  EXPECT_EQ(1000, pipeline->GetDuration());
  pipeline->Stop();
  ASSERT_TRUE(listener_->WaitForCount("completed", 1));
  EXPECT_EQ(1000, pipeline->GetDuration());
  // The duration outlives the stop, and neither answer after the start opened the source again.
  EXPECT_EQ(probes, probes_.load());
}

TEST_F(DenoisePlayerPipelineTest, ASecondStartReplacesSilentlyAndOldIdsAreIgnored) {
  auto pipeline = Make();
  StartAndWait(pipeline, "/music/a.mp3");
  // Saved because the next start moves the pipeline to a new id.
  const int64_t old_id = pipeline->bgm_id();
  StartAndWait(pipeline, "/music/b.mp3");
  EXPECT_NE(old_id, pipeline->bgm_id());
  EXPECT_EQ(1, BgmTracks());
  OnMain([&] { EXPECT_EQ(nullptr, bgm_->GetSource(old_id)); });
  // Late events of the replaced play. Were they accepted, a completion or "progress 10/99" would
  // be recorded and the duration would become 99.
  PostEnd(old_id, 0, "old");
  OnMain([&] {
    AudioBgmProgressArgs progress{old_id, 10, 99};
    PostBgmNotification(kAudioNotificationDomain, kBgmPlayProgress,
                        std::to_string(old_id), progress);
  });
  EXPECT_EQ(2000, pipeline->GetDuration());
  EXPECT_EQ(AudioDenoisePlayerPipeline::kPlaying, pipeline->state());
  pipeline->Stop();
  ASSERT_TRUE(listener_->WaitForCount("completed", 1));
  // Two starts but one completion: the replaced play ends without a word to the listener.
  EXPECT_EQ((std::vector<std::string>{"started", "started", "completed 1 "}),
            listener_->calls());
}

TEST_F(DenoisePlayerPipelineTest, ProgressPassesAsItCameAndKeepsAPositiveDuration) {
  auto pipeline = Make();
  StartAndWait(pipeline, "/music/a.mp3");
  const int64_t id = pipeline->bgm_id();
  // The listener gets 0 and -1 as they came, while GetDuration takes over a positive value, here
  // 1500 in place of the 1000 known from the start.
  for (auto [progress, duration] : {std::pair<int64_t, int64_t>{300, 0},
                                    {600, -1}, {900, 1500}}) {
    // The init captures copy the values, since C++17 does not let a lambda capture structured
    // bindings directly.
    OnMain([&, progress = progress, duration = duration] {
      AudioBgmProgressArgs args{id, progress, duration};
      PostBgmNotification(kAudioNotificationDomain, kBgmPlayProgress,
                          std::to_string(id), args);
    });
  }
  ASSERT_TRUE(listener_->WaitForCount("progress", 3));
  std::vector<std::string> progress;
  for (const std::string& call : listener_->calls()) {
    if (call.compare(0, 8, "progress") == 0)
      progress.push_back(call);
  }
  EXPECT_EQ((std::vector<std::string>{"progress 300/0", "progress 600/-1",
                                      "progress 900/1500"}),
            progress);
  EXPECT_EQ(1500, pipeline->GetDuration());
}

TEST_F(DenoisePlayerPipelineTest, TwoPipelinesShareNoIdsTracksOrObservers) {
  auto first = Make();
  auto second = Make();
  EXPECT_NE(first->bgm_id(), second->bgm_id());
  StartAndWait(first, "/music/a.mp3");
  StartAndWait(second, "/music/b.mp3");
  // Checked again because a start assigns a new id.
  EXPECT_NE(first->bgm_id(), second->bgm_id());
  EXPECT_EQ(2, BgmTracks());
  // Each pipeline observes its own id only.
  PostEnd(first->bgm_id(), 0, "");
  ASSERT_TRUE(listener_->WaitForCount("completed", 1));
  EXPECT_EQ(AudioDenoisePlayerPipeline::kIdle, first->state());
  // The end of the first play leaves the second one's state and track alone.
  EXPECT_EQ(AudioDenoisePlayerPipeline::kPlaying, second->state());
  EXPECT_EQ(1, BgmTracks());
}

// The start fails after the music service was found, so whatever it had set up there must be
// undone: the source, its pending parameters and the observers.
TEST_F(DenoisePlayerPipelineTest, WithoutAudioIoTheStartFailsLeavingNothing) {
  auto pipeline = Make(/*with_io=*/false);
  pipeline->Start({"/music/a.mp3", 1});
  ASSERT_TRUE(listener_->WaitForCount("completed", 1));
  EXPECT_EQ("completed 3 create playout track failed",
            listener_->calls().back());
  EXPECT_EQ(AudioDenoisePlayerPipeline::kIdle, pipeline->state());
  // Observers are registered under the id as text, so this name finds any that stayed behind.
  const std::string name = std::to_string(pipeline->bgm_id());
  OnMain([&] {
    EXPECT_EQ(nullptr, bgm_->GetSource(pipeline->bgm_id()));
    EXPECT_EQ(nullptr, bgm_->GetPendingParams(pipeline->bgm_id()));
    for (int32_t event : {kBgmPlayStart, kBgmPlayProgress, kBgmPlayEnd}) {
      EXPECT_TRUE(NotificationCenter::GetObservers(
                      NotificationCenter::GetInstance(kAudioNotificationDomain),
                      event, name)
                      .empty());
    }
  });
}

// Built without Make, which always supplies a music service. The missing service is reported with
// its own message, though the code is 3 as for missing audio I/O.
TEST_F(DenoisePlayerPipelineTest, WithoutTheMusicServiceTheStartFails) {
  AudioDenoisePlayerPipeline::Settings settings;
  settings.bgm_service = [] { return std::shared_ptr<AudioBgmService>(); };
  settings.io_service = [this] { return io_; };
  auto pipeline = AudioDenoisePlayerPipeline::Create(settings);
  pipeline->SetListener(listener_);
  pipelines_.push_back(pipeline);
  pipeline->Start({"/music/a.mp3", 1});
  ASSERT_TRUE(listener_->WaitForCount("completed", 1));
  EXPECT_EQ("completed 3 audio bgm service unavailable",
            listener_->calls().back());
  EXPECT_EQ(0, BgmTracks());
}

// Four threads make 50 calls each. Adding |t| shifts the cycle of six operations, so different
// ones meet. Even threads start b.mp3 unchanged and odd ones a.mp3 denoised, as |i| and |t| have
// the same parity whenever their sum divides by six.
TEST_F(DenoisePlayerPipelineTest, CallsFromManyThreadsEndIdleWithNothingLeft) {
  auto pipeline = Make();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        switch ((i + t) % 6) {
          case 0:
            pipeline->Start({i % 2 ? "/music/a.mp3" : "/music/b.mp3", t % 2});
            break;
          case 1:
            pipeline->SeekTo(i * 10);
            break;
          case 2:
            // Runs up to 343, so the clamp to 200 is exercised as well.
            pipeline->SetVolume(i * 7);
            break;
          case 3:
            pipeline->Pause();
            break;
          case 4:
            pipeline->Resume();
            break;
          default:
            pipeline->GetDuration();
            break;
        }
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  // Called after the joins, so it is posted behind every other call and decides the final state.
  pipeline->Stop();
  OnMain([] {});
  // Start events still on their way find the stopped pipeline's ids gone.
  OnMain([] {});
  EXPECT_EQ(AudioDenoisePlayerPipeline::kIdle, pipeline->state());
  EXPECT_EQ(0, BgmTracks());
  // Each replaced play must have removed its source too, not just the last one.
  OnMain([&] { EXPECT_EQ(0u, bgm_->source_count()); });
}

}  // namespace
}  // namespace player
}  // namespace voxcore
}  // namespace nuvela
