#include <string>

#include "gtest/gtest.h"
#include "nuvela_base/system/system_info.h"
#include "platform/foundation/ns_bundle.h"

namespace nuvela {
namespace {

TEST(CpuScoreTest, ModelTable) {
  struct Case {
    const char* model;
    uint32_t score;
  } cases[] = {
      {"iPhone14,2", 57},      {"iPhone1,1", 1},
      {"iPhone18,3", 69},      {"iPhone19,1", 71},
      {"iPhone25,1", 83},      {"iPad8,1", 49},
      {"iPad9,1", 0},          {"iPad10,2", 0},
      {"iPad11,1", 38},        {"iPad17,1", 69},
      {"iPad18,1", 71},        {"arm64", 0},
      {"x86_64", 0},           {"iPod9,1", 0},
      {"iPhone,1", 0},         {"iPhone0,1", 0},
      {"iPhone", 0},           {"", 0},
      {"iPhone\xff\xfe,1", 0}, {"iPhone99999999999999,1", 4294967295u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(c.score, GetCpuScoreForModel(c.model));
  }
}

TEST(CpuScoreTest, OverrideReplacesTheDeviceScore) {
  uint32_t device = SystemInfo::GetDeviceCpuScore();
  EXPECT_EQ(GetCpuScoreForModel(SystemInfo::GetDeviceModel()), device);
  SystemInfo::SetDeviceCpuScoreOverride(40);
  EXPECT_EQ(40u, SystemInfo::GetDeviceCpuScore());
  SystemInfo::SetDeviceCpuScoreOverride(0);
  EXPECT_EQ(0u, SystemInfo::GetDeviceCpuScore());
  SystemInfo::SetDeviceCpuScoreOverride(std::nullopt);
  EXPECT_EQ(device, SystemInfo::GetDeviceCpuScore());
}

TEST(SystemInfoTest, DeviceTexts) {
  EXPECT_FALSE(SystemInfo::GetDeviceModel().empty());
  EXPECT_EQ(SystemInfo::GetDeviceModel(), SystemInfo::GetDeviceType());
  EXPECT_EQ("ios", SystemInfo::GetPlatformName());
  EXPECT_EQ(2, SystemInfo::GetPlatformType());
}

TEST(SystemInfoTest, AppNameFallsBackAndIsCached) {
  // Only this test reads the bundle values, so its settings come first.
  NuvelaSetMainBundleInfo("CFBundleDisplayName", "");
  NuvelaSetMainBundleInfo("CFBundleName", "");
  NuvelaSetMainBundleInfo("CFBundleIdentifier", "com.example.app");
  NuvelaSetMainBundleInfo("CFBundleShortVersionString", "2.1");
  EXPECT_EQ("com.example.app", SystemInfo::GetAppName());
  EXPECT_EQ("com.example.app", SystemInfo::GetBundleId());
  EXPECT_EQ("2.1", SystemInfo::GetAppVersion());
  NuvelaSetMainBundleInfo("CFBundleName", "Example");
  EXPECT_EQ("com.example.app", SystemInfo::GetAppName());  // read once
}

}  // namespace
}  // namespace nuvela
