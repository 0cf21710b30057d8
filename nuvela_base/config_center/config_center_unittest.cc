#include "nuvela_base/config_center/config_center.h"

#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace nuvela {
namespace {

TEST(ConfigCenterTest, LookupsAnswerOnlyValuesOfTheAskedType) {
  ConfigCenterImpl config;
  EXPECT_FALSE(config.GetValue("k", kConfigInt32, ConfigValue(int32_t{7})));
  config.SetValue("k", ConfigValue(int32_t{42}));
  std::optional<ConfigValue> value =
      config.GetValue("k", kConfigInt32, ConfigValue(int32_t{7}));
  ASSERT_TRUE(value);
  EXPECT_EQ(42, std::get<int32_t>(*value));
  // An int64 or a string is not an int32 value.
  EXPECT_FALSE(config.GetValue("k", kConfigInt64, ConfigValue(int64_t{0})));
  config.SetValue("k", ConfigValue(std::string("42")));
  EXPECT_FALSE(config.GetValue("k", kConfigInt32, ConfigValue(int32_t{7})));
  config.RemoveValue("k");
  EXPECT_FALSE(config.GetValue("k", kConfigString, ConfigValue(std::string())));
}

TEST(ConfigCenterTest, BaseKeysAndSingletons) {
  EXPECT_EQ("com.nuvela.base.crash.report.enabled",
            BaseConfigKeys::GetInstance().crash_report_enabled);
  EXPECT_EQ("Nuvela.engine.enable.online.log.report",
            BaseConfigKeys::GetInstance().enable_online_log_report);
  EXPECT_EQ(ConfigCenter::GetInstance(), ConfigCenter::GetInstance());
}

TEST(KeyValueStorageTest, OneObjectPerDomainWithTypedValues) {
  EnsureStorageRegistry();
  std::shared_ptr<KeyValueStorage> global =
      GetKeyValueStorage(kGlobalStorageDomain);
  EXPECT_EQ(global, GetKeyValueStorage(kGlobalStorageDomain));
  std::shared_ptr<KeyValueStorage> other = GetKeyValueStorage("other.domain");
  EXPECT_NE(global, other);

  EXPECT_FALSE(global->GetUint64("last_utc_time").found);
  global->SetUint64("last_utc_time", 0x123456789ULL);
  global->SetUint32("last_pts_time", 77);
  global->Flush();
  EXPECT_EQ(0x123456789ULL, global->GetUint64("last_utc_time").value);
  EXPECT_TRUE(global->GetUint32("last_pts_time").found);
  EXPECT_EQ(77u, global->GetUint32("last_pts_time").value);
  EXPECT_FALSE(other->GetUint32("last_pts_time").found);

  global->SetString("name", "x");
  EXPECT_FALSE(global->GetUint32("name").found);  // a string is no number
  EXPECT_EQ("x", global->GetString("name").value_or(""));
  global->Remove("name");
  EXPECT_FALSE(global->GetString("name"));
}

TEST(ConfigCenterTest, ConcurrentReadersAndWriters) {
  ConfigCenterImpl config;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&config, t] {
      const std::string key = "key" + std::to_string(t % 2);
      for (int i = 0; i < 2000; ++i) {
        if (t < 2) {
          config.SetValue(key, ConfigValue(int32_t{i}));
        } else {
          std::optional<ConfigValue> v =
              config.GetValue(key, kConfigInt32, ConfigValue(int32_t{-1}));
          if (v) {
            ASSERT_GE(std::get<int32_t>(*v), 0);
          }
        }
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(1999, std::get<int32_t>(
                      *config.GetValue("key0", kConfigInt32, ConfigValue(0))));
}

}  // namespace
}  // namespace nuvela
