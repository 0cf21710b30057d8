// The denoise player tests' process: a private home and the test thread as
// the main thread. Each test installs a virtual device of its own.
#import <Foundation/Foundation.h>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/test/private_home.h"
#include "nuvela_base/core/test/run_and_wait.h"
#include "platform/dispatch/dispatch.h"
#include "sdk/voxcore/objc_interface/test/objc_test_environment.h"

namespace nuvela {
namespace test {
namespace {

PrivateHome g_home;

class ObjcPlayerEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(NuvelaMainQueueClaim());
    GSDebugAllocationActive(YES);
  }
  void TearDown() override {
    NuvelaMainQueueRunUntilIdle();
    RunAndWait(GetMainDispatchQueue().get(), base::BindOnce([] {}));
    NuvelaMainQueueRunUntilIdle();
  }
};

testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new ObjcPlayerEnvironment());

}  // namespace
}  // namespace test
}  // namespace nuvela
