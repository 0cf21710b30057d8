// Starts the scripted local recognition service before the public-header
// tests run and points this process's sessions (and their reports) at
// loopback, so that the test source itself needs nothing but the public
// header. One session runs first, until its report has arrived: the threads
// that live for the process (the report channel's and its HTTP client's
// among them) are then running before any test counts threads.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/test/private_home.h"
#include "nuvela_base/core/test/run_and_wait.h"
#include "sdk/voxcore/c_interface/test/scripted_recognition_service.h"
#include "sdk/voxcore/data_report/test/local_quality_service.h"
#include "sdk/voxcore/include/zr_realtime_asr.h"

namespace nuvela {
namespace test {
namespace {

PrivateHome g_home;

class EndListener : public IZRRealtimeASRListener {
 public:
  void OnStarted(const char*) override {}
  void OnMessage(const ZRRealtimeASRMessageInfo*) override {}
  void OnStopped() override { End(); }
  void OnError(int32_t, const char*) override { End(); }
  void OnVolume(int32_t) override {}

  bool WaitForEnd() {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(60),
                             [this] { return ended_; });
  }

 private:
  void End() {
    std::lock_guard<std::mutex> hold(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool ended_ = false;
};

// One session from start to stop, then its key-metrics report's arrival.
void RunFirstSession() {
  EndListener listener;
  IZRRealtimeASR* asr = ZRRealtimeASRCreate();
  ASSERT_NE(nullptr, asr);
  asr->AddListener(&listener);
  ZRRealtimeASRStartParams params = {"1400000002", "signature", "warm-up",
                                     "zh", true};
  asr->Start(&params);
  asr->Stop();
  const bool ended = listener.WaitForEnd();
  ZRRealtimeASRDestroy(asr);
  ASSERT_TRUE(ended);
  ASSERT_FALSE(WaitForQualityReports(1).empty());
}

class LocalServiceEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(RouteQualityReportsToLoopback());
    service_ = std::make_unique<ScriptedRecognitionService>();
    ASSERT_TRUE(service_->Start());
    service_->server().ConfigureSessions();
    RunFirstSession();
  }
  // The last session's teardown on "nuvela_main" (which ends its
  // WebSocket client thread) and the server's thread end here, before the
  // process's exit handlers (the TLS library's among them) run.
  void TearDown() override {
    RunAndWait(GetMainDispatchQueue().get(), base::BindOnce([] {}));
    AsrTestServer::RestoreSessions();
    service_.reset();
  }

 private:
  std::unique_ptr<ScriptedRecognitionService> service_;
};

testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new LocalServiceEnvironment());

}  // namespace
}  // namespace test
}  // namespace nuvela
