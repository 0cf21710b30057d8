// Starts the scripted local recognition service before the public-header
// tests run and points this process's sessions at it, so that the test
// source itself needs nothing but the public header.
#include <gtest/gtest.h>

#include "sdk/voxcore/c_interface/test/scripted_recognition_service.h"

namespace nuvela {
namespace test {
namespace {

class LocalServiceEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(service_.Start());
    service_.server().ConfigureSessions();
  }
  void TearDown() override { AsrTestServer::RestoreSessions(); }

 private:
  ScriptedRecognitionService service_;
};

testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new LocalServiceEnvironment());

}  // namespace
}  // namespace test
}  // namespace nuvela
