/*
 * Tests the parser by comparing whole results. Start gives a known set of values, each case
 * applies its JSON to one copy and its expected edit to another, and all fields are then compared,
 * so a key that touches a field it should not is caught as well as one that does nothing. Two
 * further tests cover texts that must be rejected and the switch that disables the built-in
 * values.
 */
#include "nuvela_base/environment/impl/env_json_parser.h"

#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace nuvela {
namespace env_internal {
namespace {

using Strings = std::vector<std::string>;

// A small, fully known starting point.
MovaEnvValues Start() {
  // The values set here are non-empty and easy to tell apart, so a field that is wrongly cleared
  // or filled from another one shows up. The two config ports keep the defaults of the type.
  MovaEnvValues v;
  v.access.access_ips = {"1.1.1.1"};
  v.access.udp_ports = {1};
  v.access.tcp_ports = {2};
  v.access.access_hosts = {"host"};
  v.access.alternate_hosts = {"alt"};
  v.access.public_key = "key";
  v.log = {"sign", "kesk", "report"};
  v.ping_ips = {"9.9.9.9"};
  v.proxy = {"proxy", 5};
  v.end_report_url = "end";
  v.speed_test_url = "speed";
  v.event_report_url = "event";
  v.iot_domain = "iot";
  return v;
}

TEST(EnvJsonParserTest, EachKeyChangesOnlyItsField) {
  struct Case {
    const char* json;
    // States only the difference from Start; an empty lambda says that the JSON must change
    // nothing.
    std::function<void(MovaEnvValues*)> expect;  // applied to Start()
  };
  // The rows pair accepted values with mistyped ones. In the first, 7 and null are dropped while
  // the strings around them keep their order.
  std::vector<Case> cases = {
      {R"({"mova_env":{"access_ip":["2.2.2.2",7,"3.3.3.3",null]}})",
       [](MovaEnvValues* v) { v->access.access_ips = {"2.2.2.2", "3.3.3.3"}; }},
      {R"({"mova_env":{"access_ip":[]}})",
       [](MovaEnvValues* v) { v->access.access_ips.clear(); }},
      {R"({"mova_env":{"access_udp_ports":[8000,"x",9],"access_tcp_ports":[443]}})",
       [](MovaEnvValues* v) {
         // "x" is skipped and the integers on both sides of it stay, which gives 8000 and 9.
         v->access.udp_ports = {8000, 9};
         v->access.tcp_ports = {443};
       }},
      {R"({"mova_env":{"config_udp_port":1,"config_tcp_port":2}})",
       [](MovaEnvValues* v) {
         v->access.config_udp_port = 1;
         v->access.config_tcp_port = 2;
       }},
      {R"({"mova_env":{"config_udp_port":"1"}})", [](MovaEnvValues*) {}},
      {R"({"mova_env":{"access_host":"new"}})",
       [](MovaEnvValues* v) {
         // Start has one access host and one alternate; the new host replaces the first and
         // removes the second.
         v->access.access_hosts = {"new"};
         v->access.alternate_hosts.clear();
       }},
      {R"({"mova_env":{"access_host":""}})",
       [](MovaEnvValues* v) {
         // An empty host is not stored as an entry: both lists must end up empty, not hold one
         // empty string.
         v->access.access_hosts.clear();
         v->access.alternate_hosts.clear();
       }},
      {R"({"mova_env":{"access_public_key":"pk","end_report":"e2",)"
       R"("speed_test":{"req_url":"s2"}}})",
       [](MovaEnvValues* v) {
         // These three keys share a section but are read at different points of ApplyEnvJson, so
         // one row checks them together.
         v->access.public_key = "pk";
         v->end_report_url = "e2";
         v->speed_test_url = "s2";
       }},
      {R"({"mova_env":{"speed_test":"s2"}})", [](MovaEnvValues*) {}},
      {R"({"log_env":{"sign_url":"a","kesk_url":"b","report_url":3}})",
       [](MovaEnvValues* v) {
         // "report_url" holds the number 3, so the report address of Start must remain although
         // its two neighbours change.
         v->log.sign_url = "a";
         v->log.kesk_url = "b";
       }},
      {R"({"ping_env":{"ip_list":["8.8.8.8"]}})",
       [](MovaEnvValues* v) { v->ping_ips = {"8.8.8.8"}; }},
      {R"({"ping_env":{"ip_list":[]}})", [](MovaEnvValues*) {}},
      {R"({"ping_env":{"ip_list":[1,2]}})", [](MovaEnvValues*) {}},
      {R"({"kibana_env":{"domain":"k"}})",
       [](MovaEnvValues* v) { v->event_report_url = "k"; }},
      {R"({"proxy_env":{"domain":"p2","sdk_appid":1400000001}})",
       [](MovaEnvValues* v) { v->proxy = {"p2", 1400000001}; }},
      {R"({"proxy_env":{"domain":"p2","sdk_appid":"1400000001"}})",
       [](MovaEnvValues* v) { v->proxy.domain = "p2"; }},
      {R"({"proxy_env":{"sdk_appid":3000000000}})",
       [](MovaEnvValues* v) { v->proxy.sdk_appid = 3000000000u; }},
      {R"({"proxy_env":{"sdk_appid":-1}})", [](MovaEnvValues*) {}},
      {R"({"iot_env":{"domain":"i2"}})",
       [](MovaEnvValues* v) { v->iot_domain = "i2"; }},
      {R"({"mova_env":[],"log_env":"x","iot_env":{"domain":{}}})",
       [](MovaEnvValues*) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    MovaEnvValues actual = Start();
    ApplyEnvJson(c.json, &actual);
    // Built anew for each row, so edits from earlier rows do not add up.
    MovaEnvValues expected = Start();
    c.expect(&expected);
    EXPECT_EQ(expected.access.access_ips, actual.access.access_ips);
    EXPECT_EQ(expected.access.udp_ports, actual.access.udp_ports);
    EXPECT_EQ(expected.access.tcp_ports, actual.access.tcp_ports);
    EXPECT_EQ(expected.access.access_hosts, actual.access.access_hosts);
    EXPECT_EQ(expected.access.alternate_hosts, actual.access.alternate_hosts);
    EXPECT_EQ(expected.access.public_key, actual.access.public_key);
    EXPECT_EQ(expected.access.config_udp_port, actual.access.config_udp_port);
    EXPECT_EQ(expected.access.config_tcp_port, actual.access.config_tcp_port);
    EXPECT_EQ(expected.log.sign_url, actual.log.sign_url);
    EXPECT_EQ(expected.log.kesk_url, actual.log.kesk_url);
    EXPECT_EQ(expected.log.report_url, actual.log.report_url);
    EXPECT_EQ(expected.ping_ips, actual.ping_ips);
    EXPECT_EQ(expected.proxy.domain, actual.proxy.domain);
    EXPECT_EQ(expected.proxy.sdk_appid, actual.proxy.sdk_appid);
    EXPECT_EQ(expected.end_report_url, actual.end_report_url);
    EXPECT_EQ(expected.speed_test_url, actual.speed_test_url);
    EXPECT_EQ(expected.event_report_url, actual.event_report_url);
    EXPECT_EQ(expected.iot_domain, actual.iot_domain);
  }
}

// Covers empty and cut-off texts, text after the object, and roots that are a list, a string or
// null. Several carry a valid-looking "access_ip" or "domain", so a parser that applied part of
// the text would be noticed.
TEST(EnvJsonParserTest, MalformedTextsChangeNothing) {
  const char* cases[] = {
      "",
      "{",
      "[{\"mova_env\":{\"access_ip\":[\"x\"]}}]",
      "{\"mova_env\":{\"access_ip\":[\"x\"]}",
      "{\"mova_env\":{\"access_ip\":[\"x\"]}} trailing",
      "\"{\\\"iot_env\\\":{\\\"domain\\\":\\\"x\\\"}}\"",
      "{\"iot_env\":{\"domain\":\"\\ud800\"}",
      "null",
  };
  for (const char* json : cases) {
    SCOPED_TRACE(json);
    MovaEnvValues values = Start();
    ApplyEnvJson(json, &values);
    // One field of the first section applied and one of the last stand for the rest.
    EXPECT_EQ(Strings{"1.1.1.1"}, values.access.access_ips);
    EXPECT_EQ("iot", values.iot_domain);
    EXPECT_FALSE(EnvJsonDisablesBuiltin(json));
  }
}

// Any non-zero integer counts, including -3. The string "true" does not, and neither does the key
// inside "mova_env", because only the root is searched.
TEST(EnvJsonParserTest, DisableBuiltinAcceptsBoolOrInteger) {
  struct Case {
    const char* json;
    bool disables;
  } cases[] = {
      {R"({"disable_buildin_env":true})", true},
      {R"({"disable_buildin_env":1})", true},
      {R"({"disable_buildin_env":-3})", true},
      {R"({"disable_buildin_env":false})", false},
      {R"({"disable_buildin_env":0})", false},
      {R"({"disable_buildin_env":"true"})", false},
      {R"({"mova_env":{"disable_buildin_env":true}})", false},
      {R"({})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(c.disables, EnvJsonDisablesBuiltin(c.json));
  }
}

}  // namespace
}  // namespace env_internal
}  // namespace nuvela
