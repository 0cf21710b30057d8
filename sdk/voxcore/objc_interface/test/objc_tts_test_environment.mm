// The synthesis tests' process: the local synthesis service and the
// scripted offline engine, quality reports on loopback, a private home, and
// the test thread as the main thread.
#import <Foundation/Foundation.h>

#include <memory>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/test/private_home.h"
#include "nuvela_base/core/test/run_and_wait.h"
#include "platform/dispatch/dispatch.h"
#include "sdk/voxcore/data_report/test/local_quality_service.h"
#include "sdk/voxcore/objc_interface/test/objc_test_environment.h"
#include "sdk/voxcore/tts/test/local_synthesis_service.h"

namespace nuvela {
namespace test {
namespace {

PrivateHome g_home;

class ObjcSynthesisEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(NuvelaMainQueueClaim());
    GSDebugAllocationActive(YES);
    ASSERT_TRUE(RouteQualityReportsToLoopback());
    service_ = std::make_unique<LocalSynthesisService>();
    ASSERT_TRUE(service_->Start());
    service_->ConfigureProcess();
  }
  void TearDown() override {
    NuvelaMainQueueRunUntilIdle();
    RunAndWait(GetMainDispatchQueue().get(), base::BindOnce([] {}));
    NuvelaMainQueueRunUntilIdle();
    LocalSynthesisService::RestoreProcess();
    service_.reset();
  }

 private:
  std::unique_ptr<LocalSynthesisService> service_;
};

testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new ObjcSynthesisEnvironment());

}  // namespace
}  // namespace test
}  // namespace nuvela
