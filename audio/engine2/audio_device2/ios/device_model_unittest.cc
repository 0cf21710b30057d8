/*
 * Checks the model and version answers by feeding in made-up device facts and comparing results
 * with tables. Each replacement of the facts also clears the cached answers, which lets one
 * process try many devices in turn. The last tests cover the system fallbacks and the ordering
 * function directly.
 */
#include "audio/engine2/audio_device2/ios/device_model.h"

#include <atomic>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "nuvela_base/system/system_info.h"
#include "platform/uikit/ui_device.h"

namespace nuvela {
namespace {

// Overrides and caches outlive a test, so the destructor gives back the system's facts even after
// a failed expectation.
class DeviceModelTest : public ::testing::Test {
 protected:
  ~DeviceModelTest() override {
    SetDeviceFactsForTesting(std::nullopt, std::nullopt);
  }
};

TEST_F(DeviceModelTest, ModelTable) {
  struct ModelCase {
    const char* model;
    const char* os;
    bool ipad;
    bool old;
    bool voip_disabled;
  };
  // The rows sit on both sides of each bound: iPhone8,4 against iPhone9,1, iPad5,3 against
  // iPad6,11, and 13.3 against 13.3.1. The last row has bytes outside ASCII, which makes the model
  // not old.
  const ModelCase cases[] = {
      {"iPhone8,4", "17.0", false, true, false},
      {"iPhone9,1", "17.0", false, false, false},
      {"iPhone10,3", "17.0", false, false, false},
      {"iPhone12,1", "13.3", false, false, true},
      {"iPhone12,1", "13.3.1", false, false, false},
      {"iPhone12,5", "13.3", false, false, true},
      {"iPad5,3", "12.0", true, true, false},
      {"iPad6,11", "12.0", true, false, false},
      {"iPad13,1", "17.0", true, false, false},
      {"iPad7,1", "17.0", true, false, true},
      {"iPad7,2", "9.3", true, false, true},
      {"iPod9,1", "15.0", false, true, false},
      {"Watch6,2", "10.0", false, true, false},
      {"x86_64", "6.1.0-18-amd64", false, false, false},
      {"iPhone\xc3\xa9", "17.0", false, false, false},
  };
  for (const ModelCase& c : cases) {
    SCOPED_TRACE(c.model);
    // Without this call in the loop, later rows would get the first row's cached answers.
    SetDeviceFactsForTesting(c.model, c.os);
    EXPECT_EQ(c.ipad, IsIPadDevice());
    EXPECT_EQ(c.old, IsOldDeviceModel());
    EXPECT_EQ(c.voip_disabled, IsVoipModeDisabledDevice());
  }
}

TEST_F(DeviceModelTest, AnswersAreCachedUntilReset) {
  SetDeviceFactsForTesting("iPad7,1", "17.0");
  EXPECT_TRUE(IsIPadDevice());
  // Concurrent first calls after a reset agree.
  SetDeviceFactsForTesting("iPhone8,4", "17.0");
  std::atomic<int> old_count{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] { old_count += IsOldDeviceModel() ? 1 : 0; });
  for (auto& t : threads)
    t.join();
  // A thread that read the unset marker as an answer would leave the count below 4.
  EXPECT_EQ(4, old_count.load());
  // The first device's cached answer was true, so false here shows that the reset reached this
  // cache as well.
  EXPECT_FALSE(IsIPadDevice());
}

TEST_F(DeviceModelTest, OsVersionComparisons) {
  struct VersionCase {
    const char* version;
    int major;
    int minor;
    bool at_least;
  };
  // Covers a missing minor part, a tail after the minor, text without digits (read as 0.0) and a
  // number too long for an int.
  const VersionCase cases[] = {
      {"14.5", 14, 5, true},   {"14.4.9", 14, 5, false},
      {"15", 14, 5, true},     {"9.3", 10, 0, false},
      {"10.0", 10, 0, true},   {"18.0", 18, 0, true},
      {"17.5", 18, 0, false},  {"6.1.0-18-amd64", 10, 0, false},
      {"", 10, 0, false},      {"abc", 0, 0, true},
      {"99999999999999.1", 18, 0, true},
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.version);
    // An empty string is still an override, unlike std::nullopt, so the "" row does not fall back
    // to the system's version.
    SetDeviceFactsForTesting(std::nullopt, std::string(c.version));
    EXPECT_EQ(c.at_least, IsOsVersionAtLeast(c.major, c.minor));
  }
}

TEST_F(DeviceModelTest, WithoutOverrideTheNumericChecksReadUIDevice) {
  SetDeviceFactsForTesting(std::nullopt, std::nullopt);
  EXPECT_TRUE(IsOsVersionAtLeast(17, 0));  // "17.0" unless set
  EXPECT_FALSE(IsOsVersionAtLeast(17, 1));
  // Takes effect without a reset because version comparisons are not cached. The value is
  // process-wide, so it is put back to 17.0 below.
  UIDeviceSetCurrentSystemVersion(9, 3);
  EXPECT_FALSE(IsOsVersionAtLeast(10, 0));
  UIDeviceSetCurrentSystemVersion(17, 0);
  // The exact comparisons read the kernel release here.
  EXPECT_EQ(SystemInfo::GetOsVersion(), CurrentOsVersion());
}

TEST_F(DeviceModelTest, NumericOrdering) {
  EXPECT_LT(CompareNumeric("iPhone9,1", "iPhone10,3"), 0);
  EXPECT_GT(CompareNumeric("iPad6,11", "iPad6,0"), 0);
  // Leading zeros do not count, so two different texts can compare equal.
  EXPECT_EQ(0, CompareNumeric("iPad06,1", "iPad6,1"));
  EXPECT_LT(CompareNumeric("iPhone", "iPhone9,0"), 0);
}

}  // namespace
}  // namespace nuvela
