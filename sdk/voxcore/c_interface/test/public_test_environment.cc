// Starts the scripted local recognition service before the public-header
// tests run and points this process's sessions (and their reports) at
// loopback, so that the test source itself needs nothing but the public
// header.
#include <memory>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/test/private_home.h"
#include "nuvela_base/core/test/run_and_wait.h"
#include "sdk/voxcore/c_interface/test/scripted_recognition_service.h"
#include "sdk/voxcore/data_report/test/local_quality_service.h"

namespace nuvela {
namespace test {
namespace {

PrivateHome g_home;

class LocalServiceEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(RouteQualityReportsToLoopback());
    service_ = std::make_unique<ScriptedRecognitionService>();
    ASSERT_TRUE(service_->Start());
    service_->server().ConfigureSessions();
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
