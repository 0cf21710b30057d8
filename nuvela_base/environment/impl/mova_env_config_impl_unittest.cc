/*
 * Exercises MovaEnvConfigImpl from its initial tables through named, custom and refused texts to
 * switches from several threads. Take reads the getters into a Snapshot, and SameValues compares
 * two of them; ValuesOf supplies the reference values of a named type from a fresh object. Most
 * expectations are list sizes or comparisons between snapshots, so the addresses themselves can
 * change without touching the tests. Where an application id matters, its numeric range decides
 * the type only if no text is stored for it or for id 0.
 */
#include "nuvela_base/environment/impl/mova_env_config_impl.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace nuvela {
namespace {

using Strings = std::vector<std::string>;

// The values a configuration answers, gathered for comparison.
struct Snapshot {
  EnvAccessConfig access;
  EnvLogConfig log;
  EnvServiceHosts hosts;
  EnvProxyConfig proxy;
  Strings ping;
  // Filled by Take in a fixed order that tests index into: 0 speed test, 1 end report, 2 time
  // server, 3 fixed service, 4 event report, 5 IoT domain.
  Strings urls;
};

// Each getter locks on its own, so the snapshot is consistent only while no other thread is
// switching.
Snapshot Take(MovaEnvConfig* env) {
  return {env->GetAccessConfig(),  env->GetLogConfig(),
          env->GetServiceHosts(),  env->GetProxyConfig(),
          env->GetPingIpList(),
          {env->GetSpeedTestUrl(), env->GetEndReportUrl(),
           env->GetTimeServerHost(), env->GetFixedServiceUrl(),
           env->GetEventReportUrl(), env->GetIotDomain()}};
}

// Compares a selection of fields. The TCP ports, two of the log addresses, the lower host tiers
// and the proxy's sdk_appid do not count, so a difference only there goes unnoticed.
bool SameValues(const Snapshot& a, const Snapshot& b) {
  return a.access.access_ips == b.access.access_ips &&
         a.access.udp_ports == b.access.udp_ports &&
         a.access.access_hosts == b.access.access_hosts &&
         a.access.alternate_hosts == b.access.alternate_hosts &&
         a.log.sign_url == b.log.sign_url &&
         a.hosts.primary_hosts == b.hosts.primary_hosts &&
         a.proxy.domain == b.proxy.domain && a.ping == b.ping &&
         a.urls == b.urls;
}

// The values of a fresh configuration switched to |name|.
Snapshot ValuesOf(const char* name) {
  MovaEnvConfigImpl env;
  EXPECT_EQ(0, env.SwitchEnvByAPI(1, name));
  return Take(&env);
}

TEST(MovaEnvConfigTest, StartsWithTheDefaultTables) {
  MovaEnvConfigImpl env;
  EXPECT_EQ(kMovaEnvDefault, env.GetEnvType());
  EnvAccessConfig access = env.GetAccessConfig();
  EXPECT_EQ(4u, access.access_ips.size());
  EXPECT_EQ(2u, access.access_hosts.size());
  EXPECT_EQ(2u, access.alternate_hosts.size());
  EXPECT_EQ((std::vector<int32_t>{8000, 8080, 16285}), access.udp_ports);
  EXPECT_EQ((std::vector<int32_t>{443, 13275, 23275}), access.tcp_ports);
  EXPECT_EQ(9000, access.config_udp_port);
  EXPECT_EQ(37528, access.config_tcp_port);
  EXPECT_EQ("", access.public_key);
  EXPECT_EQ(4u, env.GetPingIpList().size());
  EnvServiceHosts hosts = env.GetServiceHosts();
  // An assertion rather than an expectation, because the next lines index into the list.
  ASSERT_EQ(2u, hosts.primary_hosts.size());
  EXPECT_EQ(Strings{hosts.primary_hosts[0]}, hosts.secondary_hosts);
  EXPECT_EQ(Strings{hosts.primary_hosts[0]}, hosts.tertiary_hosts);
  EXPECT_EQ(0u, env.GetProxyConfig().sdk_appid);
  EXPECT_EQ("", env.GetIotDomain());
  // Every built-in address decoded to readable text.
  for (const std::string& url :
       {env.GetSpeedTestUrl(), env.GetEndReportUrl(), env.GetFixedServiceUrl(),
        env.GetEventReportUrl()}) {
    EXPECT_EQ(0u, url.find("https://")) << url;
  }
  EXPECT_FALSE(env.GetTimeServerHost().empty());
}

TEST(MovaEnvConfigTest, TablesFollowTheType) {
  // The numbers are list sizes. The first row says that Development has 3 access addresses, 1
  // alternate host, 4 ping addresses and 1 primary host.
  struct Case {
    const char* name;
    size_t access_ips;
    size_t alternate_hosts;
    size_t ping;
    size_t primary_hosts;
  } cases[] = {
      {"Development", 3, 1, 4, 1}, {"Experience", 2, 0, 4, 2},
      {"PSTN", 2, 0, 4, 2},        {"GDPR", 4, 2, 3, 1},
      {"NewGDPR", 4, 2, 3, 1},     {"IoT", 4, 1, 4, 2},
      {"default_old", 4, 2, 4, 2},
  };
  Snapshot defaults = ValuesOf("default");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MovaEnvConfigImpl env;
    // By range this id would be default; the text given for it decides instead.
    ASSERT_EQ(0, env.SwitchEnvByAPI(1400000001, c.name));
    EXPECT_EQ(EnvTypeFromString(c.name), env.GetEnvType());
    EXPECT_EQ(c.access_ips, env.GetAccessConfig().access_ips.size());
    EXPECT_EQ(c.alternate_hosts, env.GetAccessConfig().alternate_hosts.size());
    EXPECT_EQ(c.ping, env.GetPingIpList().size());
    EXPECT_EQ(c.primary_hosts, env.GetServiceHosts().primary_hosts.size());
  }
  // The international types share their tables and differ from default.
  EXPECT_TRUE(SameValues(ValuesOf("GDPR"), ValuesOf("NewGDPR")));
  EXPECT_FALSE(SameValues(ValuesOf("GDPR"), defaults));
  EXPECT_NE(defaults.urls[2], ValuesOf("GDPR").urls[2]);  // time server
  EXPECT_EQ(defaults.urls[3], ValuesOf("GDPR").urls[3]);  // fixed service
  EXPECT_NE(defaults.urls[1], ValuesOf("Experience").urls[1]);  // end report
}

// Tries both sides of each border: 1399999999 is the last NewGDPR id and 1400000000 the first
// default one, while 1589999999 and 1600000000 lie just outside IoT. Each row needs a fresh
// object, because a stored text would win over the range.
TEST(MovaEnvConfigTest, SdkAppIdPicksTheTypeByRange) {
  struct Case {
    uint32_t app_id;
    MovaEnvType type;
  } cases[] = {
      {1590000000, kMovaEnvIot},     {1599999999, kMovaEnvIot},
      {1399999999, kMovaEnvNewGdpr}, {1, kMovaEnvNewGdpr},
      {1400000000, kMovaEnvDefault}, {1600000000, kMovaEnvDefault},
      {1589999999, kMovaEnvDefault},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.app_id);
    MovaEnvConfigImpl env;
    env.SetSdkAppId(c.app_id);
    EXPECT_EQ(c.type, env.GetEnvType());
  }
}

TEST(MovaEnvConfigTest, TextOfAppIdZeroServesEveryOtherApp) {
  MovaEnvConfigImpl env;
  ASSERT_EQ(0, env.SwitchEnvByAPI(0, "Development"));
  env.SetSdkAppId(1599999999);  // would be IoT by range
  EXPECT_EQ(kMovaEnvDevelopment, env.GetEnvType());
  // Stores a text for this one id. The neighbour 1400000006 has none and falls back to the
  // "Development" of id 0, while 1400000005 itself gets its own "PSTN".
  ASSERT_EQ(0, env.SwitchEnvByAPI(1400000005, "PSTN"));
  env.SetSdkAppId(1400000006);
  EXPECT_EQ(kMovaEnvDevelopment, env.GetEnvType());
  env.SetSdkAppId(1400000005);
  EXPECT_EQ(kMovaEnvPstn, env.GetEnvType());
}

TEST(MovaEnvConfigTest, BadTextsFailAndChangeNothing) {
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"null", nullptr},
      {"empty", ""},
      {"unknown name", "Production"},
      {"a list", "[1]"},
      {"broken JSON", "{\"mova_env\":"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MovaEnvConfigImpl env;
    // Development is not the initial type, so a refused text that reset the configuration would
    // show up.
    ASSERT_EQ(0, env.SwitchEnvByAPI(7, "Development"));
    Snapshot before = Take(&env);
    EXPECT_EQ(-1, env.SwitchEnvByAPI(7, c.text));
    EXPECT_EQ(kMovaEnvDevelopment, env.GetEnvType());
    EXPECT_TRUE(SameValues(before, Take(&env)));
    // Nothing was stored for the id either.
    env.SetSdkAppId(7);
    // Without a stored text, id 7 would be NewGDPR by range. Development therefore proves that the
    // earlier text is still there and was not replaced by the refused one.
    EXPECT_EQ(kMovaEnvDevelopment, env.GetEnvType());
  }
}

TEST(MovaEnvConfigTest, CustomTextsOverrideTheDefaultTablesKeyByKey) {
  MovaEnvConfigImpl env;
  Snapshot defaults = Take(&env);
  // Names only the access addresses and the proxy. The hosts, ping addresses and URLs checked
  // below must still equal the defaults taken before the switch.
  ASSERT_EQ(0, env.SwitchEnvByAPI(
                   1400000001,
                   R"({"mova_env":{"access_ip":["10.0.0.1"]},)"
                   R"("proxy_env":{"domain":"p.example","sdk_appid":5}})"));
  EXPECT_EQ(kMovaEnvCustom, env.GetEnvType());
  EXPECT_EQ(Strings{"10.0.0.1"}, env.GetAccessConfig().access_ips);
  EXPECT_EQ("p.example", env.GetProxyConfig().domain);
  EXPECT_EQ(5u, env.GetProxyConfig().sdk_appid);
  EXPECT_EQ(defaults.access.access_hosts, env.GetAccessConfig().access_hosts);
  EXPECT_EQ(defaults.ping, env.GetPingIpList());
  EXPECT_EQ(defaults.urls, Take(&env).urls);

  // A second custom text for the same app is stored, not loaded.
  ASSERT_EQ(0, env.SwitchEnvByAPI(1400000001,
                                  R"({"mova_env":{"access_ip":["10.0.0.2"]}})"));
  EXPECT_EQ(Strings{"10.0.0.1"}, env.GetAccessConfig().access_ips);
  // Another app picks it up once the stored text differs in app id.
  env.SetSdkAppId(1400000002);
  // The detour through 1400000002, which has no text and becomes default by range, changes the
  // stored id and type. Coming back is then a real switch, and it loads the second text.
  env.SetSdkAppId(1400000001);
  EXPECT_EQ(Strings{"10.0.0.2"}, env.GetAccessConfig().access_ips);
}

TEST(MovaEnvConfigTest, DisabledBuiltinsLeaveOnlyThePorts) {
  MovaEnvConfigImpl env;
  // The spelling of the key is part of the input and has to stay as it is. The port lists are
  // emptied as well; what remains are the two config ports, 9000 and 37528.
  ASSERT_EQ(0, env.SwitchEnvByAPI(1, R"({"disable_buildin_env":true})"));
  Snapshot s = Take(&env);
  EXPECT_TRUE(s.access.access_ips.empty());
  EXPECT_TRUE(s.access.udp_ports.empty());
  EXPECT_TRUE(s.access.access_hosts.empty());
  EXPECT_EQ(9000, s.access.config_udp_port);
  EXPECT_EQ(37528, s.access.config_tcp_port);
  EXPECT_EQ("", s.log.sign_url);
  EXPECT_TRUE(s.hosts.primary_hosts.empty());
  EXPECT_TRUE(s.ping.empty());
  EXPECT_EQ("", s.proxy.domain);
  EXPECT_EQ(0u, s.proxy.sdk_appid);
  for (const std::string& url : s.urls)
    EXPECT_EQ("", url);
}

// Switches race with each other and with readers: each reader sees whole
// records, and once the switches are over the values are those of the
// stored type.
TEST(MovaEnvConfigTest, ConcurrentSwitchesLeaveValuesOfTheStoredType) {
  MovaEnvConfigImpl env;
  const char* names[] = {"Development", "GDPR", "PSTN", "IoT"};
  // Written by this thread while the reader polls it; a plain bool would be a data race.
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // At step i, thread t asks for names[(t + i) % 4], so for the same i the four threads want
    // four different types for the same id. That makes late, outdated loads likely.
    threads.emplace_back([&env, &names, t] {
      for (int i = 0; i < 200; ++i)
        env.SwitchEnvByAPI(static_cast<uint32_t>(i), names[(t + i) % 4]);
    });
  }
  std::thread reader([&env, &done] {
    while (!done) {
      size_t ips = env.GetAccessConfig().access_ips.size();
      // PSTN has 2 addresses, Development 3, and GDPR, IoT and the initial default 4. Any other
      // count would mean a half-written list.
      EXPECT_TRUE(ips == 2 || ips == 3 || ips == 4) << ips;
    }
  });
  for (auto& thread : threads)
    thread.join();
  // Set after the switching threads have finished, so the reader overlaps them throughout, and
  // before the join below, which would otherwise wait forever.
  done = true;
  reader.join();
  // Values do not depend on the application id, so a fresh object switched to the final type gives
  // the reference. Had an older load overwritten a newer one, the two would differ.
  Snapshot expected = ValuesOf(EnvTypeToString(env.GetEnvType()).c_str());
  EXPECT_TRUE(SameValues(expected, Take(&env)));
}

TEST(MovaEnvConfigTest, GetInstanceIsOneObject) {
  EXPECT_EQ(MovaEnvConfig::GetInstance(), MovaEnvConfig::GetInstance());
}

}  // namespace
}  // namespace nuvela
