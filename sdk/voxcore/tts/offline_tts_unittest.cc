/*
 * Checks the engine through its public interface alone. A recording listener turns each callback
 * into one line of text, so a test compares the whole sequence of calls at once. The callbacks
 * arrive on another thread than the test's, hence each test waits for an expected number of lines
 * before it asserts. One test runs the unscripted service; the others supply a script and check
 * order, delays, cancellation and the end of calls.
 */
#include "sdk/voxcore/tts/offline_tts.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/dispatch/dispatch.h"

namespace nuvela {
namespace voxcore {
namespace {

using ::testing::ElementsAre;

// Records every call as a line, with the calling thread's name.
class RecordingListener : public IOfflineTTSListener {
 public:
  void OnOfflinePipelineInitializeCompleted(int status) override {
    Add("init " + std::to_string(status));
  }
  void OnAudioChunk(OfflineAudioChunk chunk) override {
    // std::to_string writes six decimals, so a progress of 0.5 becomes "0.500000" and its first
    // four characters give "0.50". The pcm figure is the number of samples, not bytes.
    Add("chunk " + chunk.text_id + " " + chunk.text_slice + " " +
        std::to_string(chunk.progress).substr(0, 4) + " " +
        std::to_string(chunk.pcm.size()) + " " +
        std::to_string(chunk.sample_rate) + " " +
        std::to_string(chunk.channels));
  }
  void OnSynthesizeCompleted(std::string text_id, int status) override {
    Add("done " + text_id + " " + std::to_string(status));
  }

  // Waits (at most 10 s) until |count| calls have come.
  std::vector<std::string> WaitFor(size_t count) {
    std::unique_lock<std::mutex> hold(lock_);
    // On a time-out the lines so far are returned all the same, so a missing call shows up as a
    // failed comparison instead of a hang. Lines beyond the count are returned too if they have
    // already come.
    changed_.wait_for(hold, std::chrono::seconds(10),
                      [&] { return lines_.size() >= count; });
    return lines_;
  }
  std::vector<std::string> threads() {
    std::lock_guard<std::mutex> hold(lock_);
    return threads_;
  }

 private:
  void Add(std::string line) {
    // Read on the calling thread, since the name wanted is that of whichever thread delivers the
    // callback.
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    std::lock_guard<std::mutex> hold(lock_);
    // Both vectors grow under one lock, so entry i of threads_ belongs to entry i of lines_.
    lines_.push_back(std::move(line));
    threads_.push_back(name);
    changed_.notify_all();
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::vector<std::string> threads_;
};

// Sample rate and channel count keep the script's defaults, which is why the expected lines end in
// "160 16000 1".
OfflineTTSScript::Chunk Chunk(const std::string& slice,
                              double progress,
                              int32_t delay_ms = 0) {
  OfflineTTSScript::Chunk chunk;
  chunk.text_slice = slice;
  chunk.progress = progress;
  chunk.pcm.assign(160, 7);
  chunk.delay_ms = delay_ms;
  return chunk;
}

// Without a script the on-device service answers, with its own statuses,
// on the main dispatch queue: a start record without resources is refused
// (2), and so is a request before a successful initialisation (1).
TEST(OfflineTTSTest, UnscriptedEngineIsTheOnDeviceService) {
  auto listener = std::make_shared<RecordingListener>();
  std::shared_ptr<OfflineTTS> engine = OfflineTTS::Create(listener);
  ASSERT_NE(engine, nullptr);
  engine->Initialize({"", "", "aurela"});
  engine->Synthesize({"1#a", "Hello.", 1.0f, 1.0f});
  EXPECT_THAT(listener->WaitFor(2), ElementsAre("init 2", "done 1#a 1"));
  // Nothing here runs the main queue, so its own thread serves it.
  for (const std::string& thread : listener->threads())
    EXPECT_EQ(thread, kMainQueueThreadName);
  const OfflineRtfStats rtf = engine->GetRtfStats();
  EXPECT_EQ(rtf.average_rtf, 0);
  EXPECT_EQ(rtf.level, 0);
}

TEST(OfflineTTSTest, ScriptedRequestsRunInOrder) {
  auto listener = std::make_shared<RecordingListener>();
  OfflineTTSScript script;
  script.init_status = 0;
  // Filled through a reference on the engine's thread. Reading it below without a lock works
  // because the last completion line, recorded under the listener's mutex, comes after both
  // entries were added.
  std::vector<float> speeds;
  script.synthesize = [&speeds](const OfflineSynthesisRequest& request) {
    speeds.push_back(request.speed);
    OfflineTTSScript::Synthesis synthesis;
    synthesis.chunks.push_back(Chunk(request.text + "-1", 0.5));
    // The 20 ms pause leaves the first request unfinished while the second is queued; overlapping
    // requests would mix their lines.
    synthesis.chunks.push_back(Chunk(request.text + "-2", 1.0, 20));
    // A failure status does not suppress the audio: both chunks of "bad" are still expected before
    // its completion with 4.
    synthesis.status = request.text == "bad" ? 4 : 0;
    return synthesis;
  };
  script.rtf = {0.25, 0.5, 3};
  std::shared_ptr<OfflineTTS> engine = OfflineTTS::Create(listener, script);
  engine->Initialize({"/c", "/v", "voice"});
  engine->Synthesize({"1#a", "x", 1.5f, 1.0f});
  engine->Synthesize({"1#b", "bad", 0.5f, 1.0f});
  EXPECT_THAT(listener->WaitFor(7),
              ElementsAre("init 0", "chunk 1#a x-1 0.50 160 16000 1",
                          "chunk 1#a x-2 1.00 160 16000 1", "done 1#a 0",
                          "chunk 1#b bad-1 0.50 160 16000 1",
                          "chunk 1#b bad-2 1.00 160 16000 1", "done 1#b 4"));
  EXPECT_THAT(speeds, ElementsAre(1.5f, 0.5f));
  const OfflineRtfStats rtf = engine->GetRtfStats();
  EXPECT_EQ(rtf.average_rtf, 0.25);
  EXPECT_EQ(rtf.p99_rtf, 0.5);
  EXPECT_EQ(rtf.level, 3);
}

TEST(OfflineTTSTest, DelaysPassBeforeTheirStep) {
  auto listener = std::make_shared<RecordingListener>();
  OfflineTTSScript script;
  script.init_status = 0;
  script.synthesize = [](const OfflineSynthesisRequest&) {
    OfflineTTSScript::Synthesis synthesis;
    synthesis.chunks.push_back(Chunk("a", 1.0, 60));
    synthesis.delay_ms = 60;
    return synthesis;
  };
  std::shared_ptr<OfflineTTS> engine = OfflineTTS::Create(listener, script);
  engine->Initialize({});
  // Initialisation must be over before the clock starts, so that only the request is timed.
  ASSERT_EQ(listener->WaitFor(1).size(), 1u);
  const auto start = std::chrono::steady_clock::now();
  engine->Synthesize({"1#a", "x", 1.0f, 1.0f});
  ASSERT_EQ(listener->WaitFor(3).size(), 3u);
  // 60 ms before the chunk plus 60 ms before the completion make 120. Only a lower bound is
  // checked, so a slow machine does not fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(120));
}

TEST(OfflineTTSTest, CancelAllAbandonsRunningAndQueuedRequests) {
  auto listener = std::make_shared<RecordingListener>();
  OfflineTTSScript script;
  script.init_status = 0;
  script.synthesize = [](const OfflineSynthesisRequest& request) {
    OfflineTTSScript::Synthesis synthesis;
    synthesis.chunks.push_back(Chunk(request.text + "-1", 0.5));
    // Long enough that only a cancel lets the next request run in time.
    synthesis.chunks.push_back(Chunk(request.text + "-2", 1.0,
                                     request.text == "long" ? 60000 : 0));
    return synthesis;
  };
  std::shared_ptr<OfflineTTS> engine = OfflineTTS::Create(listener, script);
  engine->Initialize({});
  engine->Synthesize({"1#a", "long", 1.0f, 1.0f});
  engine->Synthesize({"1#b", "queued", 1.0f, 1.0f});
  // The second line is the first chunk of "long", so the cancel meets that request in its 60 s
  // delay, with "queued" still behind it.
  ASSERT_EQ(listener->WaitFor(2).size(), 2u);
  engine->CancelAll();
  engine->Synthesize({"2#c", "next", 1.0f, 1.0f});
  EXPECT_THAT(listener->WaitFor(5),
              ElementsAre("init 0", "chunk 1#a long-1 0.50 160 16000 1",
                          "chunk 2#c next-1 0.50 160 16000 1",
                          "chunk 2#c next-2 1.00 160 16000 1", "done 2#c 0"));
}

TEST(OfflineTTSTest, NoCallsAfterShutdownOrWithoutListener) {
  auto listener = std::make_shared<RecordingListener>();
  OfflineTTSScript script;
  script.init_status = 0;
  std::shared_ptr<OfflineTTS> engine = OfflineTTS::Create(listener, script);
  engine->Shutdown();
  engine->Initialize({});
  // A second engine on a thread of its own answers; the first never does.
  auto witness = std::make_shared<RecordingListener>();
  std::shared_ptr<OfflineTTS> other = OfflineTTS::Create(witness, script);
  other->Initialize({});
  ASSERT_EQ(witness->WaitFor(1).size(), 1u);
  engine.reset();
  other.reset();
  // A count of 0 is met at once, so this takes the lines as they are without waiting.
  EXPECT_TRUE(listener->WaitFor(0).empty());

  // A listener that is gone is not called.
  auto gone = std::make_shared<RecordingListener>();
  std::weak_ptr<RecordingListener> weak = gone;
  engine = OfflineTTS::Create(gone, script);
  gone.reset();
  engine->Initialize({});
  engine.reset();
  // Holds only if the engine kept no owning reference to the listener.
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace voxcore
}  // namespace nuvela
