#include "sdk/voxcore/objc_interface/test/objc_test_environment.h"

#import <Foundation/Foundation.h>

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/test/private_home.h"
#include "nuvela_base/core/test/run_and_wait.h"
#include "platform/dispatch/dispatch.h"
#include "sdk/voxcore/data_report/test/local_quality_service.h"

namespace nuvela {
namespace test {
namespace {

PrivateHome g_home;
ScriptedRecognitionService* g_service = nullptr;

class ObjcEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(NuvelaMainQueueClaim());
    GSDebugAllocationActive(YES);
    ASSERT_TRUE(RouteQualityReportsToLoopback());
    service_ = std::make_unique<ScriptedRecognitionService>();
    ASSERT_TRUE(service_->Start());
    service_->server().ConfigureSessions();
    g_service = service_.get();
  }
  void TearDown() override {
    NuvelaMainQueueRunUntilIdle();
    RunAndWait(GetMainDispatchQueue().get(), base::BindOnce([] {}));
    AsrTestServer::RestoreSessions();
    g_service = nullptr;
    service_.reset();
  }

 private:
  std::unique_ptr<ScriptedRecognitionService> service_;
};

testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new ObjcEnvironment());

}  // namespace

ScriptedRecognitionService& ObjcTestService() {
  return *g_service;
}

}  // namespace test
}  // namespace nuvela
