// Starts the local synthesis service before the synthesis public-header
// tests run and points this process's engines (and their key-metrics
// reports) at loopback, so that the test source itself needs nothing but
// the public header.
#include <memory>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/test/private_home.h"
#include "nuvela_base/core/test/run_and_wait.h"
#include "sdk/voxcore/data_report/test/local_quality_service.h"
#include "sdk/voxcore/tts/test/local_synthesis_service.h"

namespace nuvela {
namespace test {
namespace {

PrivateHome g_home;

class LocalSynthesisEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(RouteQualityReportsToLoopback());
    service_ = std::make_unique<LocalSynthesisService>();
    ASSERT_TRUE(service_->Start());
    service_->ConfigureProcess();
  }
  // Work the last objects posted to "nuvela_main" has run before the
  // service's threads end.
  void TearDown() override {
    RunAndWait(GetMainDispatchQueue().get(), base::BindOnce([] {}));
    LocalSynthesisService::RestoreProcess();
    service_.reset();
  }

 private:
  std::unique_ptr<LocalSynthesisService> service_;
};

testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new LocalSynthesisEnvironment());

}  // namespace
}  // namespace test
}  // namespace nuvela
