// Starts the local synthesis service before the synthesis public-header
// tests run and points this process's engines (and their key-metrics
// reports) at loopback, so that the test source itself needs nothing but
// the public header; the service's CA file is named in the environment
// variable NUVELA_TEST_SYNTHESIS_CA_FILE.
#include <stdlib.h>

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

constexpr char kSynthesisCaFileVariable[] = "NUVELA_TEST_SYNTHESIS_CA_FILE";

class LocalSynthesisEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(RouteQualityReportsToLoopback());
    service_ = std::make_unique<LocalSynthesisService>();
    ASSERT_TRUE(service_->Start());
    service_->ConfigureProcess();
    // For the test that trusts the service through the synthesis object's
    // own configuration call.
    setenv(kSynthesisCaFileVariable, service_->ca_file().c_str(), 1);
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
