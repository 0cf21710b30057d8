/*
 * Checks the device getters, the CPU score table and the network type sampler against fixed
 * expected answers. Tests of SystemInfo getters share caches that last for the whole process, so
 * what a getter returns can depend on what was set before its first call. The network tests avoid
 * this: they build their own sampler from a manual clock and a set of static fakes, change the
 * fakes, move the clock and look at the next answer. The fakes keep their values from one test to
 * the next.
 */
#include <ctype.h>
#include <sys/utsname.h>

#include <string>
#include <vector>

#include "base/files/scoped_temp_dir.h"
#include "base/task/sequence_manager/test/manual_tick_clock.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/logger/log_filter.h"
#include "nuvela_base/system/system_info.h"
#include "platform/foundation/ns_bundle.h"
#include "platform/foundation/ns_path_utilities.h"
#include "platform/foundation/ns_user_defaults.h"
#include "platform/system_configuration/reachability.h"

namespace nuvela {
namespace {

// Past the tables the score grows by 2 per model number: iPhone19 gives 71, so iPhone25, six
// later, gives 71 + 12 = 83. A number too large to hold yields the top uint32_t value instead of
// wrapping, while a missing number, the number 0 and bytes that are not UTF-8 all score 0.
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

// A model outside the tables (a simulator, another system) has no score,
// which callers expect: that is information, not an error. A gap in an
// Apple table is one.
TEST(CpuScoreTest, OnlyAnInvalidAppleModelLogsAnError) {
  struct Case {
    const char* model;
    const char* line;
    const char* severity;
  } cases[] = {
      {"x86_64", "unsupported device model: x86_64", "[I]"},
      {"arm64", "unsupported device model: arm64", "[I]"},
      {"iPad9,1", "invalid model number: iPad9,1", "[E]"},
      {"iPhone\xff,1", "invalid device model: iPhone\xff,1", "[E]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    LogFilterRegistry::GetInstance()->ForgetAllSitesForTesting();
    test::LogCapture log;
    EXPECT_EQ(0u, GetCpuScoreForModel(c.model));
    const std::vector<std::string> lines = log.lines();
    // ASSERT rather than EXPECT, because the checks below index lines[0], which does not exist
    // when nothing was logged.
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find(c.line)) << lines[0];
    EXPECT_NE(std::string::npos, lines[0].find(c.severity)) << lines[0];
  }
}

TEST(CpuScoreTest, OverrideReplacesTheDeviceScore) {
  // Read while no override is set, so this is the model's own score, the figure that must come
  // back once the override is cleared.
  uint32_t device = SystemInfo::GetDeviceCpuScore();
  EXPECT_EQ(GetCpuScoreForModel(SystemInfo::GetDeviceModel()), device);
  SystemInfo::SetDeviceCpuScoreOverride(40);
  EXPECT_EQ(40u, SystemInfo::GetDeviceCpuScore());
  // 0 is an override like any other number; only nullopt means that none is set.
  SystemInfo::SetDeviceCpuScoreOverride(0);
  EXPECT_EQ(0u, SystemInfo::GetDeviceCpuScore());
  // Also puts the process-wide state back for the tests that run after this one.
  SystemInfo::SetDeviceCpuScoreOverride(std::nullopt);
  EXPECT_EQ(device, SystemInfo::GetDeviceCpuScore());
}

TEST(SystemInfoTest, DeviceTexts) {
  EXPECT_FALSE(SystemInfo::GetDeviceModel().empty());
  EXPECT_EQ(SystemInfo::GetDeviceModel(), SystemInfo::GetDeviceType());
  // The system the code runs on, as uname names it: not a phone's "ios".
  struct utsname name;
  ASSERT_EQ(0, uname(&name));
  std::string expected = name.sysname;
  // The cast to unsigned char matters where char is signed: tolower is undefined for negative
  // values other than EOF.
  for (char& c : expected)
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  // Ties the test to a Linux host; elsewhere this check fails even if GetPlatformName agrees with
  // uname.
  EXPECT_EQ("linux", expected);
  EXPECT_EQ(expected, SystemInfo::GetPlatformName());
  EXPECT_EQ(2, SystemInfo::GetPlatformType());
}

TEST(SystemInfoTest, AppNameFallsBackAndIsCached) {
  // Only this test reads the bundle values, so its settings come first.
  NuvelaSetMainBundleInfo("CFBundleDisplayName", "");
  NuvelaSetMainBundleInfo("CFBundleName", "");
  // Serves two checks: it is the last choice for the application name and the answer of
  // GetBundleId, hence the same text for both.
  NuvelaSetMainBundleInfo("CFBundleIdentifier", "com.example.app");
  NuvelaSetMainBundleInfo("CFBundleShortVersionString", "2.1");
  EXPECT_EQ("com.example.app", SystemInfo::GetAppName());
  EXPECT_EQ("com.example.app", SystemInfo::GetBundleId());
  EXPECT_EQ("2.1", SystemInfo::GetAppVersion());
  // The bundle name ranks before the identifier, so a second lookup would now answer "Example".
  // The unchanged answer shows that the first one was cached.
  NuvelaSetMainBundleInfo("CFBundleName", "Example");
  EXPECT_EQ("com.example.app", SystemInfo::GetAppName());  // read once
}

}  // namespace
}  // namespace nuvela

namespace nuvela {
namespace {

// Everything is static because NetworkTypeSampler::Queries holds plain function pointers, which
// cannot carry an object with them.
struct FakeNetwork {
  static inline int queries = 0;
  static inline bool ok = true;
  static inline uint32_t flags = 0;
  static inline std::string radio;
  static inline std::string version = "17.2";

  // The flags are written even when the query reports failure, so a test can show that the sampler
  // ignores them in that case.
  static bool Flags(uint32_t* out) {
    ++queries;
    *out = flags;
    return ok;
  }
  static std::string Radio() { return radio; }
  static std::string Version() { return version; }
  // Filled by position: flags, radio, os_version. The last two have the same type, so swapping
  // them would still compile.
  static NetworkTypeSampler::Queries Queries() {
    return {&Flags, &Radio, &Version};
  }
};

// Reachable alone is not enough: with ConnectionRequired added the type is 0, yet
// ConnectionOnDemand by itself gives 1. For cellular flags the radio text decides, and the OS
// version can change the result: NR gives 6 on 17.2 but 3 on 13.0. With no radio text on 6.1, the
// extra flag bit 1 makes the difference between 3 and 1.
TEST(NetworkTypeTest, FlagsAndRadioGiveTheType) {
  const uint32_t kReach = kSCNetworkReachabilityFlagsReachable;
  const uint32_t kWwan = kSCNetworkReachabilityFlagsIsWWAN;
  struct Case {
    uint32_t flags;
    const char* radio;
    const char* version;
    int32_t type;
  } cases[] = {
      {0, "", "17.2", 0},
      {kReach, "", "17.2", 1},
      {kReach | kSCNetworkReachabilityFlagsConnectionRequired, "", "17.2", 0},
      {kSCNetworkReachabilityFlagsConnectionOnDemand, "", "17.2", 1},
      {kSCNetworkReachabilityFlagsConnectionOnTraffic |
           kSCNetworkReachabilityFlagsInterventionRequired,
       "", "17.2", 0},
      {kReach | kWwan, "", "17.2", 1},
      {kReach | kWwan, "CTRadioAccessTechnologyLTE", "17.2", 2},
      {kReach | kWwan, "CTRadioAccessTechnologyNR", "17.2", 6},
      {kReach | kWwan, "CTRadioAccessTechnologyNRNSA", "14.1", 6},
      {kReach | kWwan, "CTRadioAccessTechnologyNR", "13.0", 3},
      {kReach | kWwan, "CTRadioAccessTechnologyEdge", "17.2", 4},
      {kReach | kWwan, "CTRadioAccessTechnologyGPRS", "17.2", 4},
      {kReach | kWwan, "CTRadioAccessTechnologyWCDMA", "17.2", 3},
      {kReach | kWwan | 1, "", "6.1", 3},
      {kReach | kWwan, "", "6.1", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.flags << " " << c.radio << " " << c.version);
    FakeNetwork::ok = true;
    FakeNetwork::flags = c.flags;
    FakeNetwork::radio = c.radio;
    FakeNetwork::version = c.version;
    // A new clock and sampler for each case; a shared sampler on a clock that stands still would
    // keep answering the first case's type.
    base::sequence_manager::ManualTickClock clock;
    NetworkTypeSampler sampler(&clock, FakeNetwork::Queries());
    EXPECT_EQ(c.type, sampler.Get());
  }
}

TEST(NetworkTypeTest, CachedForOneAndAHalfSeconds) {
  base::sequence_manager::ManualTickClock clock;
  FakeNetwork::ok = true;
  FakeNetwork::flags = kSCNetworkReachabilityFlagsReachable;
  FakeNetwork::queries = 0;
  NetworkTypeSampler sampler(&clock, FakeNetwork::Queries());
  EXPECT_EQ(1, sampler.Get());
  // The network changes behind the cache, so the 1 expected at 1499 ms can only be the stored
  // type.
  FakeNetwork::flags = 0;
  clock.Advance(base::TimeDelta::FromMilliseconds(1499));
  EXPECT_EQ(1, sampler.Get());
  EXPECT_EQ(1, FakeNetwork::queries);
  // 1499 + 1 = 1500 ms: at exactly the interval the stored type is already too old and a new
  // sample is taken.
  clock.Advance(base::TimeDelta::FromMilliseconds(1));
  EXPECT_EQ(0, sampler.Get());
  // A failed query answers 0 and keeps the cache as it was.
  FakeNetwork::flags = kSCNetworkReachabilityFlagsReachable;
  // Stores a 1 again, so that the 0 expected after the failed query below cannot have come from
  // the cache.
  clock.Advance(base::TimeDelta::FromMilliseconds(1500));
  EXPECT_EQ(1, sampler.Get());
  FakeNetwork::ok = false;
  clock.Advance(base::TimeDelta::FromMilliseconds(1500));
  EXPECT_EQ(0, sampler.Get());
  FakeNetwork::ok = true;
  FakeNetwork::flags = 0;
  // The clock does not move after the failure. Had the failure renewed the sample time, the next
  // call would answer from the cache and the query count would stay the same.
  int before = FakeNetwork::queries;
  EXPECT_EQ(0, sampler.Get());  // sampled again: the failure cached nothing
  EXPECT_EQ(before + 1, FakeNetwork::queries);
}

TEST(SystemInfoTest, MicrophoneAuthorization) {
  // Indexed by status: 1 (restricted) and 2 (denied) share the answer 1, and the last two
  // statuses, 3 and 4, both give 2.
  const int32_t expected[] = {0, 1, 1, 2, 2};
  for (int32_t status = 0; status < 5; ++status)
    EXPECT_EQ(expected[status], MicrophoneAuthorizationForStatus(status));
  EXPECT_EQ(2, SystemInfo::GetMicrophoneAuthorization());
}

TEST(SystemInfoTest, DeviceUuidComesFromTheDefaultsSuite) {
  base::ScopedTempDir home;
  ASSERT_TRUE(home.CreateUniqueTempDir());
  // Set before the defaults suite is opened, so that the suite is looked up under the temporary
  // directory.
  ASSERT_TRUE(NuvelaSetSandboxRoot(home.GetPath().value().c_str()));
  {
    std::shared_ptr<NSUserDefaults> defaults =
        NSUserDefaults::initWithSuiteName("zr.tableName.DeviceInfo");
    defaults->setObject(std::string("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"),
                        "DEVICE_INFO_UUID_KEY");
    // Without a stored value the getter would make a random identifier, and the comparison below
    // would fail for a misleading reason.
    ASSERT_TRUE(defaults->synchronize());
  }
  // As a later process of the same application reads it.
  EXPECT_EQ("E621E1F8-C36C-495A-93FC-0C247A3E6E5F",
            SystemInfo::GetDeviceUuid());
  EXPECT_EQ(SystemInfo::GetDeviceUuid(), SystemInfo::GetDeviceUuid());
  // Clears the process-wide root before |home| goes out of scope and deletes the directory it
  // names.
  NuvelaSetSandboxRoot(nullptr);
}

}  // namespace
}  // namespace nuvela
