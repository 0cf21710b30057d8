// The shared fixture of the iOS device layer's tests: the session stand-in,
// the route and session managers and the hook back at their initial
// state, an OS version and model of the test's choosing, and configuration
// keys set in memory and removed again.
//
//   class MyTest : public test::IosSessionTest {};
//   TEST_F(MyTest, X) {
//     UseDevice("iPad13,1", "14.5");
//     SetKey(IosAudioConfigKeys::GetInstance().ios_..., 1);
//     session()->FailNext("setMode:error:", 5, true);
//   }
//
// Threading: the test's thread; SetKey waits for "nuvela_main" so that
// observers have heard of the change.
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_TEST_IOS_SESSION_FIXTURE_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_TEST_IOS_SESSION_FIXTURE_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/avfoundation/av_audio_session.h"

namespace nuvela {
namespace test {

class IosSessionTest : public ::testing::Test {
 protected:
  IosSessionTest();
  ~IosSessionTest() override;

  AVAudioSession* session() { return AVAudioSession::sharedInstance(); }
  void UseDevice(const std::string& model, const std::string& os_version);
  void SetKey(const std::string& key, uint64_t value);
  // The session's call log, each line cut before " thread=".
  std::vector<std::string> Calls();
  // Only the calls whose selector starts with |prefix|.
  std::vector<std::string> CallsOf(const std::string& prefix);
  // Speaker output and built-in microphone input, or others.
  void SetRoute(const std::string& input, const std::string& output);

 private:
  std::vector<std::string> keys_;
};

}  // namespace test
}  // namespace nuvela

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_TEST_IOS_SESSION_FIXTURE_H_
