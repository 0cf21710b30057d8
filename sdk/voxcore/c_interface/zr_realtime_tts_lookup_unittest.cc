// Synthesis through the public interface while the service's host name is
// being looked up and the lookup never ends (a DNS server that does not
// answer): the engine is pointed at such a name, which the public header
// alone cannot do.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nuvela_base/test/scoped_resolver_names.h"
#include "sdk/voxcore/include/zr_realtime_tts.h"
#include "sdk/voxcore/tts/online/online_tts_seams.h"

namespace nuvela {
namespace {

class CompletionListener : public IZRRealtimeTTSListener {
 public:
  void OnStarted() override {}
  void OnPlaybackProgress(const char*, const char*) override {}
  void OnSynthesizedAudioFrame(const ZRSynthesizeAudioFrameInfo*) override {}
  void OnCompleted(int32_t code, const char* message) override {
    std::lock_guard<std::mutex> hold(mutex_);
    completions_.push_back(std::to_string(code) + " " + message);
    changed_.notify_all();
  }

  bool WaitForCompletion(std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, timeout,
                             [this] { return !completions_.empty(); });
  }
  std::vector<std::string> completions() {
    std::lock_guard<std::mutex> hold(mutex_);
    return completions_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> completions_;
};

// Stop completes at once and the object can go; before, the engine's
// worker waited for the lookup and every object's work with it.
TEST(ZRRealtimeTTSLookupTest, StopDuringAStalledLookupCompletesAtOnce) {
  test::ScopedResolverNames names({}, {"stalled.test"});
  const voxcore::tts::OnlineTtsSeams before = voxcore::tts::GetOnlineTtsSeams();
  voxcore::tts::OnlineTtsSeams seams = before;
  seams.host = "stalled.test:443";
  voxcore::tts::SetOnlineTtsSeamsForTesting(seams);
  CompletionListener listener;
  IZRRealtimeTTS* tts = ZRRealtimeTTSCreate();
  ASSERT_NE(nullptr, tts);
  EXPECT_EQ(0, tts->SetListener(&listener));
  const ZRRealtimeTTSStartParams params = {0, "1400000001", "user-1", "sig-1",
                                           "voice-1", 1};
  ASSERT_EQ(0, tts->Start(&params));
  ASSERT_EQ(0, tts->AppendText("t1", "Hello.", true));
  ASSERT_TRUE(names.WaitForStalledLookups(1));
  const std::optional<std::chrono::milliseconds> took =
      names.TimeWhileStalled([&] {
        EXPECT_EQ(0, tts->Stop());
        EXPECT_TRUE(listener.WaitForCompletion(std::chrono::seconds(60)));
      });
  ZRRealtimeTTSDestroy(tts);
  voxcore::tts::SetOnlineTtsSeamsForTesting(before);
  ASSERT_TRUE(took) << "Stop waited for the lookup";
  RecordProperty("stop_ms", static_cast<int>(took->count()));
  EXPECT_EQ(std::vector<std::string>{"0 stopped"}, listener.completions());
}

}  // namespace
}  // namespace nuvela
