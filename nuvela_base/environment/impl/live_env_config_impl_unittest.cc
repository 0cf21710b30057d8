#include "nuvela_base/environment/impl/live_env_config_impl.h"

#include <string>

#include "gtest/gtest.h"
#include "nuvela_base/environment/impl/bundle_id.h"

namespace nuvela {
namespace {

TEST(LiveEnvConfigTest, SwitchesByLiveTypeOfTheName) {
  struct Case {
    const char* text;
    int32_t type;
  } cases[] = {
      {"GDPR", 7},       {"NewGDPR", 7}, {"Experience", 0}, {"IoT", 0},
      {"Development", 1}, {"default", 0}, {"{\"a\":1}", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    LiveEnvConfigImpl live;
    EXPECT_EQ(0, live.SwitchEnvByAPI(c.text));
    EXPECT_EQ(c.type, live.GetEnvType());
  }
}

TEST(LiveEnvConfigTest, RecordsFollowTheType) {
  LiveEnvConfigImpl live;
  LiveServiceClientInfo production = live.GetServiceClientInfo();
  EXPECT_EQ(36u, production.client_id.size());
  EXPECT_EQ(124u, production.public_key.size());
  EXPECT_EQ(1u, production.urls.size());
  EXPECT_EQ(6u, production.short_texts.size());
  EXPECT_EQ(2u, live.GetHostRecord().hosts.size());
  EXPECT_EQ(2u, live.GetHostRecord().addresses.size());
  std::string domestic_events = live.GetLiveEndpoints().event_report_url;

  live.SetEnvType(1);
  LiveServiceClientInfo test = live.GetServiceClientInfo();
  EXPECT_EQ(36u, test.client_id.size());
  EXPECT_NE(production.client_id, test.client_id);
  EXPECT_EQ(production.short_name, test.short_name);
  EXPECT_EQ(domestic_events, live.GetLiveEndpoints().event_report_url);

  live.SetEnvType(7);
  EXPECT_EQ(production.client_id, live.GetServiceClientInfo().client_id);
  EXPECT_NE(domestic_events, live.GetLiveEndpoints().event_report_url);
  EXPECT_EQ(0u, live.GetLiveEndpoints().stream_url_prefix.find("rtmp://"));
}

TEST(LiveEnvConfigTest, CustomTextEmptiesEveryRecord) {
  LiveEnvConfigImpl live;
  ASSERT_EQ(0, live.SwitchEnvByAPI("{\"live\":{\"x\":1}}"));
  EXPECT_EQ(6, live.GetEnvType());
  EXPECT_EQ("", live.GetServiceClientInfo().client_id);
  EXPECT_TRUE(live.GetServiceClientInfo().short_texts.empty());
  EXPECT_EQ("", live.GetLiveEndpoints().event_report_url);
  EXPECT_TRUE(live.GetLiveEndpoints().edge_hosts.empty());
  EXPECT_EQ("", live.GetHostRecord().host);
}

TEST(LiveEnvConfigTest, SetEnvTypeYieldsToASwitchedText) {
  LiveEnvConfigImpl live;
  live.SetEnvType(1);
  EXPECT_EQ(1, live.GetEnvType());
  ASSERT_EQ(0, live.SwitchEnvByAPI("Experience"));
  live.SetEnvType(7);
  EXPECT_EQ(0, live.GetEnvType());
  ASSERT_EQ(0, live.SwitchEnvByAPI("GDPR"));
  EXPECT_EQ(7, live.GetEnvType());
}

TEST(LiveEnvConfigTest, BadTextsFailAndChangeNothing) {
  const char* cases[] = {nullptr, "", "Production", "[]", "{"};
  for (const char* text : cases) {
    SCOPED_TRACE(text ? text : "null");
    LiveEnvConfigImpl live;
    live.SetEnvType(1);
    std::string id = live.GetServiceClientInfo().client_id;
    EXPECT_EQ(-1, live.SwitchEnvByAPI(text));
    EXPECT_EQ(1, live.GetEnvType());
    EXPECT_EQ(id, live.GetServiceClientInfo().client_id);
    // No text was switched in: the type may still be set.
    live.SetEnvType(7);
    EXPECT_EQ(7, live.GetEnvType());
  }
}

TEST(LiveEnvConfigTest, AppScopedAddressesUseTheBundle) {
  env_internal::SetMainBundleIdForTesting("com.example.app");
  LiveEnvConfigImpl live;
  EXPECT_EQ(0u, live.GetLiveEndpoints().event_report_url.find(
                    "https://a163ec9b9996caee."));
  EXPECT_EQ(0u, live.GetServiceClientInfo().service_url.find(
                    "https://a163ec9b9996caee."));
  env_internal::SetMainBundleIdForTesting("");
  LiveEnvConfigImpl without_bundle;
  EXPECT_EQ(std::string::npos,
            without_bundle.GetLiveEndpoints().event_report_url.find(
                "a163ec9b9996caee"));
}

TEST(DefaultEnvConfigTest, OnlyTypeSevenIsInternational) {
  DefaultEnvConfig* config = DefaultEnvConfig::GetInstance();
  DefaultEndpoints domestic = config->GetEndpoints(0);
  DefaultEndpoints international = config->GetEndpoints(7);
  EXPECT_EQ(0u, domestic.model_download_base.find("https://"));
  EXPECT_NE(domestic.model_download_base, international.model_download_base);
  for (const std::string& other : domestic.others)
    EXPECT_FALSE(other.empty());
  struct Case {
    int32_t type;
    std::string base;
  } cases[] = {
      {1, domestic.model_download_base}, {5, domestic.model_download_base},
      {8, domestic.model_download_base}, {-1, domestic.model_download_base},
      {7, international.model_download_base}, {6, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    DefaultEndpoints endpoints = config->GetEndpoints(c.type);
    EXPECT_EQ(c.base, endpoints.model_download_base);
    if (c.type == 6) {
      for (const std::string& other : endpoints.others)
        EXPECT_EQ("", other);
    }
  }
}

}  // namespace
}  // namespace nuvela
