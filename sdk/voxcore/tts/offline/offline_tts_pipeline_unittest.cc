/*
 * Tests the offline TTS service through its handle: start, synthesis, cancelling, waiting for the
 * listener's room and release. The fixture writes a small common directory and voice to a
 * temporary directory, and a scripted model source hands their paths to the service. Results come
 * back over the main queue, which the test thread owns, so nothing reaches the listener until a
 * test runs that queue, mostly through WaitFor. Tests that must stop, count or fail a slice put a
 * ScriptedPreflight into factory_ before InitReady and control it from the test thread.
 */
#include "sdk/voxcore/tts/offline/offline_tts_pipeline.h"

#include <math.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/scoped_temp_dir.h"
#include "gtest/gtest.h"
#include "nuvela_base/system/system_info.h"
#include "platform/dispatch/dispatch.h"
#include "sdk/extensions/model_file_manager/model_file_manager.h"
#include "sdk/extensions/model_file_manager/test/model_package_faults.h"
#include "sdk/extensions/model_file_manager/test/scoped_model_file_sandbox.h"
#include "sdk/extensions/model_file_manager/tools/model_package.h"
#include "sdk/voxcore/tts/offline/internal/inference/test/scripted_preflight.h"
#include "sdk/voxcore/tts/offline/internal/test/offline_log_capture.h"
#include "sdk/voxcore/tts/offline/test/engine_fixture.h"

namespace voxcore {
namespace offline {
namespace {

using test::OfflineLogCapture;

// Everything the listener heard, on the main queue (the test thread).
struct Event {
  enum Kind { kInit, kChunk, kDone };
  explicit Event(Kind k) : kind(k) {}
  // Decides which fields are filled: status, sample_rate and ready for kInit; text_id and chunk
  // for kChunk; text_id, status and totals for kDone. The others keep their defaults.
  Kind kind;
  int32_t status = 0;
  int32_t sample_rate = 0;
  int32_t ready = 0;
  std::string text_id;
  OfflineTtsAudioChunk chunk;
  OfflineTtsTimings totals;
};

// Records callbacks in arrival order. The events vector has no lock because it is touched only on
// the test thread, while the service runs the queue or a test reads it. WantsMoreAudio is also
// called while the main queue stands still, so what it uses is atomic.
class RecordingListener : public IOfflineTTSListener {
 public:
  void OnOfflinePipelineInitializeCompleted(int32_t status,
                                            int32_t sample_rate,
                                            int32_t ready) override {
    Event e(Event::kInit);
    e.status = status;
    e.sample_rate = sample_rate;
    e.ready = ready;
    events.push_back(e);
  }
  bool WantsMoreAudio() override {
    ++asks;
    return room.load();
  }
  void OnAudioChunk(OfflineTtsAudioChunk chunk) override {
    // Shows how many slices had begun when this chunk arrived, which is how a test proves that no
    // slice ran ahead of delivery.
    if (slices)
      slices_at_chunk.push_back(slices->load());
    Event e(Event::kChunk);
    // Copied before the move below, which leaves chunk.text_id unspecified.
    e.text_id = chunk.text_id;
    e.chunk = std::move(chunk);
    events.push_back(std::move(e));
  }
  void OnSynthesizeCompleted(std::string text_id,
                             int32_t status,
                             OfflineTtsTimings totals) override {
    Event e(Event::kDone);
    e.text_id = std::move(text_id);
    e.status = status;
    e.totals = totals;
    events.push_back(std::move(e));
  }

  // Returns copies, so a result stays usable while later callbacks append to the events vector.
  // Init events are left out because they carry no text_id.
  std::vector<Event> Of(const std::string& text_id) const {
    std::vector<Event> out;
    for (const Event& e : events)
      if (e.kind != Event::kInit && e.text_id == text_id)
        out.push_back(e);
    return out;
  }

  std::vector<Event> events;
  // What WantsMoreAudio answers, and how often it was asked.
  std::atomic<bool> room{true};
  std::atomic<int> asks{0};
  // When set, read at each chunk into |slices_at_chunk|.
  std::atomic<int>* slices = nullptr;
  std::vector<int> slices_at_chunk;
};

// Answers model-file requests as the test says; results go out on a thread
// of their own, as the manager's runner would send them.
class ScriptedModelSource : public OfflineTtsModelSource {
 public:
  void Bind(int32_t id, const std::string& path) override {
    std::lock_guard<std::mutex> lock(mutex_);
    bound_[id] = path;
  }
  void Request(int32_t id,
               std::weak_ptr<nuvela::ModelFileObserver> observer) override {
    // The lock stays held through Send, which joins its thread. An observer that called back into
    // this source from OnModelFileCompleted would therefore deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    observers_[id] = observer;
    requested_.push_back(id);
    if (auto_answer_)
      Send(id, true, bound_[id]);
  }
  void Cancel(int32_t id, std::weak_ptr<nuvela::ModelFileObserver>) override {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_.push_back(id);
  }
  // Answers |id| (success, path); with |path| unset, the bound path.
  void Answer(int32_t id, bool success, std::optional<std::string> path = {}) {
    // An unset path and an empty one differ: unset takes the bound path, while an explicit empty
    // string is sent as it is, to imitate a success that names no file.
    std::lock_guard<std::mutex> lock(mutex_);
    Send(id, success, path ? *path : bound_[id]);
  }
  void set_auto_answer(bool on) { auto_answer_ = on; }
  std::vector<int32_t> requested() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requested_;
  }

 private:
  void Send(int32_t id, bool success, const std::string& path) {
    // For an id not yet requested this is an empty pointer, and the answer is lost without a sign.
    // Tests that answer by hand wait for the request first.
    std::weak_ptr<nuvela::ModelFileObserver> weak = observers_[id];
    // Joining makes the call synchronous for the caller although the observer sees a foreign
    // thread: when Send returns, the observer has had its answer, or was already gone.
    std::thread([weak, id, success, path] {
      if (auto observer = weak.lock())
        observer->OnModelFileCompleted(id, success, false, base::FilePath(path),
                                       success ? "2.0" : "");
    }).join();
  }

  std::mutex mutex_;
  bool auto_answer_ = true;
  std::map<int32_t, std::string> bound_;
  std::map<int32_t, std::weak_ptr<nuvela::ModelFileObserver>> observers_;
  std::vector<int32_t> requested_;
  std::vector<int32_t> cancelled_;
};

// A preflight that can hold the service's thread inside a slice.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false;
  // Starts open so that anything run during initialization passes. A test closes the gate once the
  // service is ready.
  bool open = true;
  long tid = 0;
  // Called on the service's thread from a preflight. It announces its arrival before it blocks, so
  // WaitEntered returning means that a slice is held here or, with the gate open, has passed.
  void Pass() {
    std::unique_lock<std::mutex> lock(mutex);
    entered = true;
    tid = syscall(SYS_gettid);
    cv.notify_all();
    cv.wait(lock, [this] { return open; });
  }
  void WaitEntered() {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [this] { return entered; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    cv.notify_all();
  }
};

// Owns the files, the listener, the scripted source and the handle. A test calls Create or
// InitReady itself, so it can change the source or factory_ first.
class OfflineTtsTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(NuvelaMainQueueClaim());
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    ASSERT_TRUE(test::WriteCommonResources(Common()));
    ASSERT_TRUE(test::WriteEngineVoice(Voice(), test::EngineVoiceSpec(), 16000));
    // A score of 0 lies below the threshold of 12, so the service picks the 16 kHz configuration,
    // the one written for this voice. Without the override the choice would depend on the machine
    // running the test.
    nuvela::SystemInfo::SetDeviceCpuScoreOverride(0u);
    listener_ = std::make_shared<RecordingListener>();
    source_ = std::make_shared<ScriptedModelSource>();
  }
  void TearDown() override {
    // The handle goes first, then the queue is drained while the listener and the source still
    // exist. Otherwise posted work could run in a later test.
    tts_.reset();
    // Deliveries already posted are dropped by the generation.
    NuvelaMainQueueRunUntilIdle();
    nuvela::SystemInfo::SetDeviceCpuScoreOverride(std::nullopt);
  }

  std::string Common() const { return temp_.GetPath().value() + "/common"; }
  std::string Voice() const { return temp_.GetPath().value() + "/voice"; }

  // Only creates the service; Initialize is left to the caller. Without an argument the
  // synthesizer factory stays empty.
  void Create(std::function<std::unique_ptr<MixedVitsSynthesizer>()> factory = {}) {
    OfflineTtsSettings settings;
    settings.model_source = source_;
    settings.synthesizer_factory = std::move(factory);
    tts_ = OfflineTTS::Create(listener_, settings);
  }

  // Runs the main queue until |done| holds (30 s at most).
  bool WaitFor(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      // Zero means that nothing was run, so the thread gives way to the service instead of
      // spinning hard.
      if (NuvelaMainQueueRunUntilIdle() == 0)
        std::this_thread::yield();
    }
    return true;
  }
  size_t Count(Event::Kind kind) const {
    size_t n = 0;
    for (const Event& e : listener_->events)
      n += e.kind == kind;
    return n;
  }
  bool WaitInit() {
    return WaitFor([this] { return Count(Event::kInit) > 0; });
  }
  // The reference points into the events vector and dies when another event is appended or the
  // vector is cleared. Call it after WaitInit: the fallback event has status 0, which would read
  // as success.
  const Event& LastInit() const {
    for (auto it = listener_->events.rbegin(); it != listener_->events.rend(); ++it)
      if (it->kind == Event::kInit)
        return *it;
    static Event none(Event::kInit);
    return none;
  }
  // Waits for the completion event alone; chunks of the same request that came earlier are
  // recorded on the way.
  bool WaitDone(const std::string& id) {
    return WaitFor([this, id] {
      for (const Event& e : listener_->Of(id))
        if (e.kind == Event::kDone)
          return true;
      return false;
    });
  }
  // Reads factory_ at this moment, so a test that scripts the synthesizer must set it before
  // calling.
  void InitReady() {
    Create(factory_);
    tts_->Initialize({Common(), Voice(), "aurela"});
    ASSERT_TRUE(WaitInit());
    ASSERT_EQ(LastInit().status, 0);
  }

  base::ScopedTempDir temp_;
  std::shared_ptr<RecordingListener> listener_;
  std::shared_ptr<ScriptedModelSource> source_;
  std::function<std::unique_ptr<MixedVitsSynthesizer>()> factory_;
  OfflineTtsHandle tts_;
};

TEST_F(OfflineTtsTest, InitializesFromBothModelFiles) {
  Create();
  tts_->Initialize({Common(), Voice(), "aurela"});
  ASSERT_TRUE(WaitInit());
  const Event& e = LastInit();
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.sample_rate, 16000);
  EXPECT_EQ(e.ready, 1);
  // Order matters here: 38 is requested before 39. The start with the voice name tovaleon further
  // down needs 38 and 40, so the second id follows the voice name and the first does not.
  EXPECT_EQ(source_->requested(), (std::vector<int32_t>{38, 39}));
}

TEST_F(OfflineTtsTest, SecondInitializeWhileWaitingIsRefused) {
  // Keeps the first start pending, so that the second call meets a service still waiting for its
  // files.
  source_->set_auto_answer(false);
  Create();
  tts_->Initialize({Common(), Voice(), "aurela"});
  tts_->Initialize({Common(), Voice(), "aurela"});
  ASSERT_TRUE(WaitInit());
  // This is the refusal of the second call. The first cannot have reported yet, as none of its
  // files was answered.
  EXPECT_EQ(LastInit().status, 1);
  EXPECT_EQ(LastInit().sample_rate, 0);
  // The first goes on.
  ASSERT_TRUE(WaitFor([this] { return source_->requested().size() == 2; }));
  source_->Answer(38, true);
  source_->Answer(39, true);
  // Two events in all: the refusal and the result of the first start.
  ASSERT_TRUE(WaitFor([this] { return Count(Event::kInit) == 2; }));
  EXPECT_EQ(LastInit().status, 0);
}

TEST_F(OfflineTtsTest, BadStartRecordsAndFailedModelFiles) {
  struct Case {
    const char* name;
    OfflineTTSInitParams params;
    int32_t status;
  };
  // Each record is refused with status 2, for a voice name with a capital letter or for a missing
  // path. A single service takes all three in turn, so a refusal must leave it able to start
  // again.
  const Case cases[] = {
      {"capital voice name", {Common(), Voice(), "Aurela"}, 2},
      {"no common path", {"", Voice(), "aurela"}, 2},
      {"no voice path", {Common(), "", "aurela"}, 2},
  };
  Create();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this WaitInit would return at once on the event of the case before.
    listener_->events.clear();
    tts_->Initialize(c.params);
    ASSERT_TRUE(WaitInit());
    EXPECT_EQ(LastInit().status, c.status);
    EXPECT_EQ(LastInit().ready, 0);
  }
  // Success with an empty path counts as failed, reported once both ids
  // answered; the service accepts a new Initialize afterwards.
  source_->set_auto_answer(false);
  listener_->events.clear();
  OfflineLogCapture log;
  tts_->Initialize({Common(), Voice(), "tovaleon"});
  ASSERT_TRUE(WaitFor([this] { return source_->requested().size() >= 2; }));
  // The file counts as delivered but has an empty path. Id 40 is then answered properly and the
  // start still fails with status 3, so one bad file is enough.
  source_->Answer(38, true, std::string());
  NuvelaMainQueueRunUntilIdle();
  source_->Answer(40, true);
  ASSERT_TRUE(WaitInit());
  EXPECT_EQ(LastInit().status, 3);
  EXPECT_EQ(Count(Event::kInit), 1u);
  EXPECT_TRUE(log.Contains("OfflineTTS model file validation failed, id:38"));
}

TEST_F(OfflineTtsTest, ModelRateFollowsTheConfigAndTheCpuScore) {
  struct Case {
    const char* name;
    int32_t written_rate;
    uint32_t score;
    int32_t status;
    const char* log;
  };
  // The threshold is 12. Score 11 is below it and selects the _16k configuration, which was
  // written, so the start succeeds. Score 12 is not below it and selects config_22k.json, which
  // this voice lacks, hence status 3. The plain config.json starts without any score being logged,
  // even at score 50.
  const Case cases[] = {
      {"plain config.json", 0, 50, 0, nullptr},
      {"score 11: _16k", 16000, 11, 0, "CPU score:11 threshold:12"},
      {"score 12: _22k", 16000, 12, 3, "config_22k.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::ScopedTempDir voice;
    ASSERT_TRUE(voice.CreateUniqueTempDir());
    ASSERT_TRUE(test::WriteEngineVoice(voice.GetPath().value(), test::EngineVoiceSpec(),
                                       c.written_rate));
    // Must be set before Initialize, as it decides which configuration is loaded. TearDown removes
    // the last value.
    nuvela::SystemInfo::SetDeviceCpuScoreOverride(c.score);
    listener_->events.clear();
    OfflineLogCapture log;
    Create();
    tts_->Initialize({Common(), voice.GetPath().value(), "aurela"});
    ASSERT_TRUE(WaitInit());
    EXPECT_EQ(LastInit().status, c.status) << log.Text();
    if (c.log != nullptr)
      EXPECT_TRUE(log.Contains(c.log)) << log.Text();
    else
      EXPECT_FALSE(log.Contains("CPU score:")) << log.Text();
    // Releases the service before the temporary voice directory is deleted at the end of this
    // round.
    tts_.reset();
  }
}

TEST_F(OfflineTtsTest, BadRequestsCompleteWithStatusTwo) {
  InitReady();
  struct Case {
    const char* id;
    std::string text;
    float speed;
    int32_t status;
  };
  // The byte 0xff cannot occur in UTF-8, so the first text is refused. NaN and negative speeds are
  // refused too, but a speed of 0 is accepted and yields audio.
  const Case cases[] = {
      {"invalid", "ab\xff", 1.0f, 2},
      {"speed NaN", "你好。", NAN, 2},
      {"speed -1", "你好。", -1.0f, 2},
      {"speed 0", "你好。", 0.0f, 0},
  };
  // All requests are queued before the first wait, so a refused one must not disturb its
  // neighbours. Of() separates their events by id.
  for (const Case& c : cases)
    tts_->Synthesize({c.id, c.text, c.speed, 1.0f});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(WaitDone(c.id));
    const std::vector<Event> events = listener_->Of(c.id);
    EXPECT_EQ(events.back().status, c.status);
    // An accepted text of one sentence gives one chunk and the completion; a refused one gives the
    // completion alone.
    EXPECT_EQ(events.size(), c.status == 0 ? 2u : 1u);
  }
}

// Blank text and punctuation alone have nothing to say: both complete as
// done, without samples.
TEST_F(OfflineTtsTest, TextsWithNothingToSayCompleteWithoutAudio) {
  InitReady();
  struct Case {
    const char* id;
    std::string text;
    bool chunks;
  };
  // Empty and blank texts complete without a chunk. Punctuation still forms a slice and so
  // delivers a chunk, but one with no samples.
  const Case cases[] = {
      {"empty", "", false},
      {"blank", " \n\t", false},
      {"punctuation", "。，！", true},
      {"dots", "...", true},
      {"spaced punctuation", " 、 ", true},
  };
  OfflineLogCapture log;
  for (const Case& c : cases)
    tts_->Synthesize({c.id, c.text, 1.0f, 1.0f});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(WaitDone(c.id));
    const std::vector<Event> events = listener_->Of(c.id);
    EXPECT_EQ(events.back().kind, Event::kDone);
    EXPECT_EQ(events.back().status, 0);
    EXPECT_EQ(events.back().totals.samples, 0);
    EXPECT_EQ(c.chunks, events.size() > 1);
    // Stops before the last event, the completion. Writing i + 1 on the left avoids subtracting
    // from an unsigned size.
    for (size_t i = 0; i + 1 < events.size(); ++i)
      EXPECT_TRUE(events[i].chunk.pcm.empty());
  }
  EXPECT_TRUE(log.Contains("text has no synthesis content, text_id:blank"));
  EXPECT_FALSE(log.Contains("status passed to client")) << log.Text();
}

TEST_F(OfflineTtsTest, RequestBeforeReadyCompletesWithStatusOne) {
  Create();
  OfflineLogCapture log;
  // Initialize was not called, so the request cannot run, yet it still completes: a client waiting
  // for its id is not left hanging.
  tts_->Synthesize({"early", "你好。", 1.0f, 1.0f});
  ASSERT_TRUE(WaitDone("early"));
  EXPECT_EQ(listener_->Of("early")[0].status, 1);
  EXPECT_TRUE(log.Contains("OfflineTTS must be initialized before synthesis, text_id:early"));
  EXPECT_TRUE(
      log.Contains("synthesis failed, status passed to client, "
                   "text_id:early status:1"));
  EXPECT_FALSE(log.Contains("return success")) << log.Text();
}

TEST_F(OfflineTtsTest, SlicesReportTheirProgress) {
  InitReady();
  // Slices of 10, 20 and 10 code points.
  const std::string a = "中国人你好中国人你。";
  const std::string b = "中国人你好中国人你好中国人你好中国人你。";
  const std::string c = "你好中国人你好中国。";
  tts_->Synthesize({"3#p", a + b + c, 1.0f, 1.0f});
  ASSERT_TRUE(WaitDone("3#p"));
  const std::vector<Event> events = listener_->Of("3#p");
  ASSERT_EQ(events.size(), 4u);
  // Progress is the share of code points done once the slice ends: 10 of 40 is 0.25, 30 of 40 is
  // 0.75 and 40 of 40 is 1. All three fractions are exact in binary.
  const double progress[] = {0.25, 0.75, 1.0};
  const std::string slices[] = {a, b, c};
  int64_t samples = 0;
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    ASSERT_EQ(events[i].kind, Event::kChunk);
    EXPECT_EQ(events[i].chunk.text_slice, slices[i]);
    EXPECT_DOUBLE_EQ(events[i].chunk.progress, progress[i]);
    EXPECT_EQ(events[i].chunk.sample_rate, 16000);
    EXPECT_EQ(events[i].chunk.channels, 1);
    EXPECT_FALSE(events[i].chunk.pcm.empty());
    samples += static_cast<int64_t>(events[i].chunk.pcm.size());
  }
  EXPECT_EQ(events[3].kind, Event::kDone);
  EXPECT_EQ(events[3].status, 0);
  // The total in the completion must equal the samples delivered, so no slice is lost or counted
  // twice.
  EXPECT_EQ(events[3].totals.samples, samples);
  EXPECT_GT(tts_->GetRtfSummary().avg_rtf, 0.0);
}

TEST_F(OfflineTtsTest, CancelAllDropsEarlierRequestsOnly) {
  // Shared, because the synthesizer's script keeps using it on the service's thread and may
  // outlive this function's local copy.
  auto gate = std::make_shared<Gate>();
  factory_ = [gate] {
    auto synth = std::make_unique<test::ScriptedPreflight>();
    // Every preflight waits at the gate while it is closed.
    synth->script = [gate](const std::vector<int32_t>& ids)
        -> std::optional<std::vector<int32_t>> {
      gate->Pass();
      // One value per id makes the preflight succeed; std::nullopt would make the slice fail.
      return std::vector<int32_t>(ids.size(), 1);
    };
    return synth;
  };
  InitReady();
  {
    // Closed only now, because InitReady would hang if initialization reached a closed gate. The
    // entered flag is cleared too, or an earlier pass would let WaitEntered return before the
    // slice has begun.
    std::lock_guard<std::mutex> lock(gate->mutex);
    gate->open = false;
    gate->entered = false;
  }
  tts_->Synthesize({"1#a", "你好。中国。你好。", 1.0f, 1.0f});
  tts_->Synthesize({"1#b", "中国。", 1.0f, 1.0f});
  // The first slice of "a" is inside the engine: cancel, then let it end.
  gate->WaitEntered();
  // At this point "1#a" is in the middle of a slice and "1#b" is still queued, so both kinds of
  // earlier request are covered. "2#c" comes after the cancel and must survive it.
  tts_->CancelAll();
  tts_->Synthesize({"2#c", "你好。", 1.0f, 1.0f});
  gate->Open();
  ASSERT_TRUE(WaitDone("2#c"));
  // Gives a stray chunk or completion of the cancelled requests the chance to arrive before the
  // checks. They get no completion either.
  NuvelaMainQueueRunUntilIdle();
  EXPECT_TRUE(listener_->Of("1#a").empty());
  EXPECT_TRUE(listener_->Of("1#b").empty());
  const std::vector<Event> c = listener_->Of("2#c");
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[1].status, 0);
}

// A listener without room holds the synthesis before its next slice, until
// ResumeSynthesis; and no slice starts while the chunk of the one before
// has not reached the listener: a long text holds one slice ahead of it.
TEST_F(OfflineTtsTest, SlicesWaitForTheListenersRoom) {
  // A local captured by reference, so each request that can run the script must have finished
  // before this test returns.
  std::atomic<int> slices{0};
  factory_ = [&slices] {
    auto synth = std::make_unique<test::ScriptedPreflight>();
    synth->script = [&slices](const std::vector<int32_t>& ids)
        -> std::optional<std::vector<int32_t>> {
      ++slices;
      return std::vector<int32_t>(ids.size(), 1);
    };
    return synth;
  };
  InitReady();
  listener_->slices = &slices;
  // Set before the request, so that the very first slice is held back.
  listener_->room = false;
  OfflineLogCapture log;
  tts_->Synthesize({"1#w", "你好。中国。你好。中国。", 1.0f, 1.0f});
  ASSERT_TRUE(WaitFor([&log] {
    return log.Contains("synthesis waits for the listener's room, text_id:1#w");
  }));
  EXPECT_EQ(0, slices.load());
  EXPECT_TRUE(listener_->Of("1#w").empty());
  listener_->room = true;
  // Having room again is not enough; this call makes the service ask the listener once more.
  tts_->ResumeSynthesis();
  ASSERT_TRUE(WaitDone("1#w"));
  const std::vector<Event> events = listener_->Of("1#w");
  ASSERT_EQ(5u, events.size());
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].kind, Event::kChunk);
    EXPECT_EQ(events[i].chunk.text_slice, i % 2 == 0 ? "你好。" : "中国。");
  }
  EXPECT_EQ(events[4].status, 0);
  // Each chunk reached the listener before the next slice began.
  EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), listener_->slices_at_chunk);
  // The wait is logged once, for the first slice; the later slices found room and added no line.
  EXPECT_EQ(1, log.Count("synthesis waits for the listener's room"));

  // With the main queue not run, the first slice's chunk stays on its way:
  // the service asks for room before the first slice and after it, and
  // again when told to resume, and still no second slice begins.
  slices = 0;
  listener_->asks = 0;
  tts_->Synthesize({"1#v", "你好。中国。你好。中国。", 1.0f, 1.0f});
  // Unlike WaitFor this does not run the main queue, which is the point: the finished chunk must
  // stay undelivered while the service asks.
  const auto asked = [this](int n) {
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (listener_->asks.load() < n) {
      if (std::chrono::steady_clock::now() > end)
        return false;
      std::this_thread::yield();
    }
    return true;
  };
  ASSERT_TRUE(asked(2));
  tts_->ResumeSynthesis();
  ASSERT_TRUE(asked(3));
  // The listener has room here, so the undelivered chunk alone holds back the second slice.
  // WaitDone then runs the queue and the remaining slices follow.
  EXPECT_EQ(1, slices.load());
  ASSERT_TRUE(WaitDone("1#v"));
  EXPECT_EQ(5u, listener_->Of("1#v").size());
  // The listener outlives the local counter, and a chunk delivered in TearDown would otherwise
  // read a dangling pointer.
  listener_->slices = nullptr;
}

TEST_F(OfflineTtsTest, FailedSliceEndsTheRequest) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  factory_ = [calls] {
    auto synth = std::make_unique<test::ScriptedPreflight>();
    // The second slice's preflight fails.
    synth->script = [calls](const std::vector<int32_t>& ids)
        -> std::optional<std::vector<int32_t>> {
      // fetch_add returns the value before the addition, so 1 means the second call. This relies
      // on initialization making no preflight of its own.
      if (calls->fetch_add(1) == 1)
        return std::nullopt;
      return std::vector<int32_t>(ids.size(), 1);
    };
    return synth;
  };
  InitReady();
  OfflineLogCapture log;
  tts_->Synthesize({"9#f", "你好。中国。你好。", 1.0f, 1.0f});
  ASSERT_TRUE(WaitDone("9#f"));
  const std::vector<Event> events = listener_->Of("9#f");
  // The chunk of the good first slice is kept, then the request completes with status 4.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, Event::kChunk);
  EXPECT_EQ(events[1].kind, Event::kDone);
  EXPECT_EQ(events[1].status, 4);
  // Two calls for three sentences: the slice after the failed one was not tried. The log counts
  // slices from 0, so the failed one appears as slice:1.
  EXPECT_EQ(calls->load(), 2);
  EXPECT_TRUE(log.Contains("synthesis failed, text_id:9#f serial:1 slice:1")) << log.Text();
  EXPECT_TRUE(
      log.Contains("synthesis failed, status passed to client, "
                   "text_id:9#f status:4"));
  EXPECT_FALSE(log.Contains("return success")) << log.Text();
}

TEST_F(OfflineTtsTest, ReleasingTheHandleMidSliceFinishesQuietly) {
  auto gate = std::make_shared<Gate>();
  factory_ = [gate] {
    auto synth = std::make_unique<test::ScriptedPreflight>();
    synth->script = [gate](const std::vector<int32_t>& ids)
        -> std::optional<std::vector<int32_t>> {
      gate->Pass();
      return std::vector<int32_t>(ids.size(), 1);
    };
    return synth;
  };
  InitReady();
  {
    std::lock_guard<std::mutex> lock(gate->mutex);
    gate->open = false;
    gate->entered = false;
  }
  OfflineLogCapture log;
  tts_->Synthesize({"5#r", "你好。中国。", 1.0f, 1.0f});
  gate->WaitEntered();
  // Must return while the slice is still blocked. If releasing the handle waited for the service's
  // thread, the test would hang, since the gate opens only on the next line.
  tts_.reset();
  gate->Open();
  // Thread id as it stands in a log line, with the characters around it so that a longer number
  // does not match.
  const std::string tid = "," + std::to_string(gate->tid) + "]";
  ASSERT_TRUE(WaitFor([&log] { return log.Contains("[tts-perf] lifetime"); }));
  NuvelaMainQueueRunUntilIdle();
  // Neither the chunk of the slice that was running nor a completion is delivered once the handle
  // is gone.
  EXPECT_TRUE(listener_->Of("5#r").empty());
  EXPECT_EQ(log.Count("[tts-perf] lifetime"), 1);
  // Written on the service's own thread, the one that ran the slice.
  bool on_service_thread = false;
  for (const auto& line : log.Lines())
    if (line.text.find("[tts-perf] lifetime") != std::string::npos)
      on_service_thread = line.text.find(tid) != std::string::npos;
  EXPECT_TRUE(on_service_thread) << tid << "\n" << log.Text();
  // The request had two sentences, but only the slice already inside the engine was run and
  // counted.
  EXPECT_TRUE(log.Contains("voice=aurela requests=1 slices=1"));
  // The system it ran on, not a phone's.
  EXPECT_TRUE(log.Contains("[tts-perf] lifetime platform=linux device="))
      << log.Text();
}

TEST_F(OfflineTtsTest, MegabyteTextsAreSplitOrRefused) {
  InitReady();
  std::string text;
  // Each repeat adds 31 bytes and 19 code points. 33825 repeats give 1048575 bytes, one short of
  // the limit, so the loop ends after 33826 with 1048606 bytes.
  while (text.size() < (1u << 20))
    text += "中国人你好。hello world. ";
  std::string invalid = text;
  // A single bad byte in the middle must refuse the whole text, so checking only its beginning
  // would not do.
  invalid[invalid.size() / 2] = '\xff';
  tts_->Synthesize({"big-bad", invalid, 1.0f, 1.0f});
  tts_->Synthesize({"big", text, 1.0f, 1.0f});
  ASSERT_TRUE(WaitDone("big-bad"));
  EXPECT_EQ(listener_->Of("big-bad")[0].status, 2);
  ASSERT_TRUE(WaitFor([this] { return !listener_->Of("big").empty(); }));
  const Event first = listener_->Of("big")[0];
  ASSERT_EQ(first.kind, Event::kChunk);
  EXPECT_GT(first.chunk.progress, 0.0);
  // The text has 642694 code points, so this bound means that the first slice holds fewer than
  // about 643 of them: a huge text is cut into short slices and not synthesized in one piece.
  EXPECT_LT(first.chunk.progress, 0.001);
  // Spares the test the rest of the megabyte. The request after it shows that the service is free
  // again.
  tts_->CancelAll();
  tts_->Synthesize({"after", "你好。", 1.0f, 1.0f});
  ASSERT_TRUE(WaitDone("after"));
  EXPECT_EQ(listener_->Of("after").back().status, 0);
  NuvelaMainQueueRunUntilIdle();
  // Chunks delivered before the cancel are allowed, but a completion is not.
  for (const Event& e : listener_->Of("big"))
    EXPECT_NE(e.kind, Event::kDone);
}

TEST_F(OfflineTtsTest, SignedDirectoriesThroughTheModelFileManager) {
  nuvela::test::ScopedModelFileSandbox sandbox;
  ASSERT_TRUE(sandbox.IsValid());
  nuvela::test::ScopedModelSigningKey key;
  std::string error;
  ASSERT_TRUE(nuvela::SignModelDirectory(base::FilePath(Common()), "2.0",
                                         key.private_key_pem(), &error))
      << error;
  ASSERT_TRUE(nuvela::SignModelDirectory(base::FilePath(Voice()), "2.0",
                                         key.private_key_pem(), &error))
      << error;
  // The voice signed for another version does not verify.
  base::ScopedTempDir other;
  ASSERT_TRUE(other.CreateUniqueTempDir());
  ASSERT_TRUE(test::WriteEngineVoice(other.GetPath().value(), test::EngineVoiceSpec(), 16000));
  ASSERT_TRUE(nuvela::SignModelDirectory(other.GetPath(), "1.0", key.private_key_pem(),
                                         &error));

  // No settings are passed, so the scripted source is not used and the signed directories go
  // through the real path.
  tts_ = OfflineTTS::Create(listener_);
  // The common directory is signed properly; the voice signed for version 1.0 alone makes the
  // start fail with status 3. The same service then starts with the good voice.
  tts_->Initialize({Common(), other.GetPath().value(), "aurela"});
  ASSERT_TRUE(WaitInit());
  EXPECT_EQ(LastInit().status, 3);
  listener_->events.clear();
  tts_->Initialize({Common(), Voice(), "aurela"});
  ASSERT_TRUE(WaitInit());
  EXPECT_EQ(LastInit().status, 0);
  EXPECT_EQ(LastInit().sample_rate, 16000);
  tts_->Synthesize({"7#s", "你好。", 1.0f, 1.0f});
  ASSERT_TRUE(WaitDone("7#s"));
  EXPECT_EQ(listener_->Of("7#s").back().status, 0);
  // Released here because the sandbox, the key and the other directory are locals that go away
  // before TearDown runs.
  tts_.reset();
}

}  // namespace
}  // namespace offline
}  // namespace voxcore
