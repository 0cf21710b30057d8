/*
 * Pins down which addresses are built in and how a live configuration picks its type. The first
 * test gathers the texts of the Mova, live and default-endpoint configurations in one list and
 * checks the host of each non-empty text. The later tests drive LiveEnvConfigImpl through
 * SetEnvType and SwitchEnvByAPI and read the records back, or ask DefaultEnvConfig by type number.
 * Configuration objects are built locally, so switches do not leak between tests. DefaultEnvConfig
 * and the main bundle id belong to the process; the test that sets the bundle id therefore ends
 * with it empty.
 */
#include "nuvela_base/environment/impl/live_env_config_impl.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "nuvela_base/environment/env_types.h"
#include "nuvela_base/environment/impl/bundle_id.h"
#include "nuvela_base/environment/impl/mova_env_config_impl.h"

namespace nuvela {
namespace {

// The host of an address text: the text itself, or what lies between
// "scheme://" and the next "/", ":", "?" or "#".
std::string HostOf(const std::string& text) {
  const size_t scheme = text.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  return text.substr(start, text.find_first_of("/:?#", start) - start);
}

// Whether |host| may be built in: a name under "invalid" (RFC 6761, never
// looked up), or an address of the documentation ranges (RFC 5737).
bool IsHarmless(const std::string& host) {
  const std::string suffix = ".invalid";
  // The strict comparison asks for at least one character before the suffix, and it keeps the
  // subtraction on the next line from wrapping around for short hosts.
  if (host.size() > suffix.size() &&
      host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0)
    return true;
  // rfind with position 0 can match only at the start, so it works as a prefix test. The character
  // check then turns away names that merely begin like an address, such as "192.0.2.7.example".
  for (const char* range : {"192.0.2.", "198.51.100.", "203.0.113."}) {
    if (host.rfind(range, 0) == 0 &&
        host.find_first_not_of("0123456789.") == std::string::npos)
      return true;
  }
  return false;
}

// Every built-in address of every environment names nobody: an
// application that has not named its services sends nothing anywhere.
TEST(BuiltInEndpointsTest, NameOnlyReservedHostsAndDocumentationAddresses) {
  std::vector<std::string> texts;
  auto add = [&](const std::vector<std::string>& more) {
    texts.insert(texts.end(), more.begin(), more.end());
  };
  // The switch takes a name, not a number, so each number goes through EnvTypeToString first. The
  // assertion stops the test if a number yields a name the switch refuses, since the default
  // tables would otherwise be checked in its place.
  for (int32_t type = 0; type <= 8; ++type) {
    if (type == 6)
      continue;  // custom: only what the application gives
    MovaEnvConfigImpl env;
    ASSERT_EQ(0, env.SwitchEnvByAPI(7, EnvTypeToString(type).c_str()));
    const EnvAccessConfig access = env.GetAccessConfig();
    add(access.access_ips);
    add(access.access_hosts);
    add(access.alternate_hosts);
    const EnvLogConfig log = env.GetLogConfig();
    add({log.sign_url, log.kesk_url, log.report_url});
    const EnvServiceHosts hosts = env.GetServiceHosts();
    add(hosts.primary_hosts);
    add(hosts.secondary_hosts);
    add(hosts.tertiary_hosts);
    add({env.GetProxyConfig().domain});
    add(env.GetPingIpList());
    add({env.GetSpeedTestUrl(), env.GetEndReportUrl(), env.GetTimeServerHost(),
         env.GetFixedServiceUrl(), env.GetEventReportUrl()});
  }
  // These are the live types that names can lead to, as the switch test below shows; type 6 is
  // left out here too.
  for (int32_t type : {0, 1, 7}) {
    LiveEnvConfigImpl live;
    live.SetEnvType(type);
    const LiveServiceClientInfo client = live.GetServiceClientInfo();
    add({client.service_url});
    add(client.urls);
    const LiveEndpoints e = live.GetLiveEndpoints();
    add({e.access_url, e.schedule_url, e.config_url, e.log_url,
         e.stream_url_prefix, e.signal_url, e.media_url, e.quality_url,
         e.event_report_url});
    add(e.edge_hosts);
    add(e.relay_hosts);
    add(e.ping_addresses);
    add(e.stun_hosts);
    const LiveHostRecord record = live.GetHostRecord();
    add({record.host});
    add(record.hosts);
    add(record.addresses);
    // The default endpoints take the type as an argument, so the shared instance needs no
    // switching.
    const DefaultEndpoints defaults =
        DefaultEnvConfig::GetInstance()->GetEndpoints(type);
    add({defaults.model_download_base});
    add(std::vector<std::string>(defaults.others.begin(),
                                 defaults.others.end()));
  }
  // Guards the loop below: if the getters answered empty lists, it would have nothing to check and
  // would pass.
  ASSERT_GT(texts.size(), 100u);
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    if (text.empty())
      continue;  // IoT domain and the like: no address at all
    EXPECT_TRUE(IsHarmless(HostOf(text)));
  }
}

// Several names share one live type: both GDPR names give 7, while "Experience", "IoT" and
// "default" give 0. A JSON object is no name and gives the custom type 6.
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

// Types 1 and 7 differ from type 0 in opposite ways. Type 1 has its own client id but keeps the
// event report address; type 7 keeps the client id but has its own event report address.
TEST(LiveEnvConfigTest, RecordsFollowTheType) {
  LiveEnvConfigImpl live;
  LiveServiceClientInfo production = live.GetServiceClientInfo();
  EXPECT_EQ(36u, production.client_id.size());
  EXPECT_EQ(124u, production.public_key.size());
  EXPECT_EQ(1u, production.urls.size());
  EXPECT_EQ(6u, production.short_texts.size());
  EXPECT_EQ(2u, live.GetHostRecord().hosts.size());
  EXPECT_EQ(2u, live.GetHostRecord().addresses.size());
  // Copied before the first SetEnvType, because the getter answers for the current type only.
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
  // A find result of 0 means that the text starts with the prefix.
  EXPECT_EQ(0u, live.GetLiveEndpoints().stream_url_prefix.find("rtmp://"));
}

// The built-in records must not linger once a JSON text is switched in, even when that text has a
// "live" object.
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

// SetEnvType counts only until a text has been switched in. Here 1 is accepted, "Experience" moves
// the type to 0, the later 7 is ignored, and only another text, "GDPR", brings the type to 7.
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
    // Type 1 differs from the initial 0, so a failed switch that fell back to the initial state
    // would be noticed.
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
  // Must come before the object is built, because the constructor already loads the records of
  // type 0.
  env_internal::SetMainBundleIdForTesting("com.example.app");
  LiveEnvConfigImpl live;
  EXPECT_EQ(0u, live.GetLiveEndpoints().event_report_url.find(
                    "https://a163ec9b9996caee."));
  EXPECT_EQ(0u, live.GetServiceClientInfo().service_url.find(
                    "https://a163ec9b9996caee."));
  // A second object is needed, as the first one already holds its records. The empty id also
  // restores the state for tests that run afterwards.
  env_internal::SetMainBundleIdForTesting("");
  LiveEnvConfigImpl without_bundle;
  EXPECT_EQ(std::string::npos,
            without_bundle.GetLiveEndpoints().event_report_url.find(
                "a163ec9b9996caee"));
}

// Type 7 has its own download base and type 6 has empty texts throughout. The other numbers tried,
// even the unknown -1, get the domestic base. Expected bases are taken from the answers for 0 and
// 7, so the test does not depend on the addresses themselves.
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
