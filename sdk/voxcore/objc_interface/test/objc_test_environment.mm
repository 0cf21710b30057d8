#include "sdk/voxcore/objc_interface/test/objc_test_environment.h"

#import <Foundation/Foundation.h>

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/test/private_home.h"
#include "nuvela_base/core/test/run_and_wait.h"
#include "platform/dispatch/dispatch.h"
#include "sdk/voxcore/data_report/test/local_quality_service.h"

// The runtime's class tables and GNUstep's first-use caches live until the
// process ends; nothing else is excused.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:objc_malloc\nleak:class_copyMethodList\nleak:NSLogv\n";
}
extern "C" const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}
extern "C" const char* __tsan_default_suppressions() {
  return "deadlock:libobjc.so\ndeadlock:libgnustep-base.so\n";
}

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

bool ServeMainQueueUntil(const std::function<bool()>& done) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    NuvelaMainQueueRunUntilIdle();
    if (done())
      return true;
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace test
}  // namespace nuvela
