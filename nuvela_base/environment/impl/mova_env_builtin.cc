// The built-in values of each service environment type.
#include <initializer_list>

#include "nuvela_base/environment/deployment_endpoints.h"
#include "nuvela_base/environment/env_types.h"
#include "nuvela_base/environment/impl/env_builtin_texts.h"
#include "nuvela_base/environment/impl/mova_env_values.h"

namespace nuvela {
namespace env_internal {
namespace {

using namespace env_texts;  // NOLINT: the tables below name nothing else

// Keeps the order of the arguments, so the first constant listed is also the first entry of the
// resulting list.
std::vector<std::string> Decode(std::initializer_list<const char*> texts) {
  std::vector<std::string> decoded;
  for (const char* text : texts)
    decoded.push_back(DecodeEnvText(text));
  return decoded;
}

// Both types use the same tables throughout; code that picks international values should ask here
// rather than compare with one of them.
bool IsInternational(MovaEnvType type) {
  return type == kMovaEnvGdpr || type == kMovaEnvNewGdpr;
}

// Sets only the lists a type has. Experience and PSTN leave alternate_hosts untouched, so it stays
// empty only because the caller passes a fresh record.
void FillAccessLists(MovaEnvType type, EnvAccessConfig* access) {
  switch (type) {
    case kMovaEnvDevelopment:
      access->access_ips =
          Decode({kDevAccessIp1, kDevAccessIp2, kDevAccessIp3});
      access->access_hosts = Decode({kDevAccessHost});
      access->alternate_hosts = Decode({kDevAlternateHost});
      return;
    case kMovaEnvExperience:
      access->access_ips = Decode({kExpAccessIp1, kExpAccessIp2});
      access->access_hosts = Decode({kExpAccessHost});
      return;
    case kMovaEnvPstn:
      access->access_ips = Decode({kPstnAccessIp1, kPstnAccessIp2});
      access->access_hosts = Decode({kPstnAccessHost});
      return;
    case kMovaEnvGdpr:
    case kMovaEnvNewGdpr:
      access->access_ips = Decode(
          {kIntlAccessIp1, kIntlAccessIp2, kIntlAccessIp3, kIntlAccessIp4});
      access->access_hosts = Decode({kIntlAccessHost1, kIntlAccessHost2});
      access->alternate_hosts =
          Decode({kIntlAlternateHost1, kIntlAlternateHost2});
      return;
    case kMovaEnvIot:
      access->access_ips = Decode(
          {kIotAccessIp1, kIotAccessIp2, kIotAccessIp3, kIotAccessIp4});
      access->access_hosts = Decode({kIotAccessHost});
      access->alternate_hosts = Decode({kIotAlternateHost});
      return;
    // Takes the types without a case of their own. The custom type lands here too, which is why a
    // custom text that names only some keys still has the default lists for the rest.
    default:
      access->access_ips = Decode({kDefaultAccessIp1, kDefaultAccessIp2,
                                   kDefaultAccessIp3, kDefaultAccessIp4});
      access->access_hosts =
          Decode({kDefaultAccessHost1, kDefaultAccessHost2});
      access->alternate_hosts =
          Decode({kDefaultAlternateHost1, kDefaultAlternateHost2});
      return;
  }
}

}  // namespace

// The lists and addresses come out empty, but the two config ports keep their initial 9000 and
// 37528, as the unit test expects.
MovaEnvValues ClearedMovaEnvValues() {
  return MovaEnvValues();
}

// Fills a fresh record from the tables, with intl and dev making most of the choices; they are
// never both true. Fields not assigned here, such as iot_domain, keep their initial value for each
// type.
MovaEnvValues BuiltinMovaEnvValues(MovaEnvType type) {
  const bool intl = IsInternational(type);
  const bool dev = type == kMovaEnvDevelopment;
  MovaEnvValues v;
  // The port lists do not depend on the type.
  v.access.udp_ports = {8000, 8080, 16285};
  v.access.tcp_ports = {443, 13275, 23275};
  FillAccessLists(type, &v.access);

  v.log.sign_url = DecodeEnvText(intl ? kIntlLogSignUrl : kDomesticLogSignUrl);
  v.log.kesk_url = DecodeEnvText(intl ? kIntlLogKeskUrl : kDomesticLogKeskUrl);
  v.log.report_url =
      DecodeEnvText(intl ? kIntlLogReportUrl : kDomesticLogReportUrl);

  // Development and the international types have a single host, which serves all three tiers.
  // Otherwise the primary tier has two hosts and the lower tiers repeat the first of them.
  if (dev || intl) {
    std::vector<std::string> one =
        Decode({dev ? kTestServiceHost : kIntlServiceHost});
    v.service_hosts = {one, one, one};
  } else {
    v.service_hosts.primary_hosts =
        Decode({kDefaultServiceHost1, kDefaultServiceHost2});
    v.service_hosts.secondary_hosts = Decode({kDefaultServiceHost1});
    v.service_hosts.tertiary_hosts = Decode({kDefaultServiceHost1});
  }

  v.proxy.domain = DecodeEnvText(intl ? kIntlProxyDomain
                                      : dev ? kTestProxyDomain
                                            : kDefaultProxyDomain);
  v.proxy.sdk_appid = 0;

  // International types have three addresses to ping, the others four.
  v.ping_ips = intl ? Decode({kIntlPing1, kIntlPing2, kIntlPing3})
                    : Decode({kPing1, kPing2, kPing3, kPing4});

  // The test deployments' report stays built in; the others are the
  // deployment's own.
  v.end_report_url = (dev || type == kMovaEnvExperience)
                         ? DecodeEnvText(kTestEndReportUrl)
                     : intl ? deployment::kEndReportUrlIntl
                            : deployment::kEndReportUrl;
  // Only Development gets the test address here; Experience shares its end report address above
  // but uses the default speed test.
  v.speed_test_url = DecodeEnvText(dev    ? kTestSpeedTestUrl
                                   : intl ? kIntlSpeedTestUrl
                                          : kDefaultSpeedTestUrl);
  v.time_server_host =
      DecodeEnvText(intl ? kIntlTimeServerHost : kDomesticTimeServerHost);
  v.fixed_service_url = DecodeEnvText(kFixedServiceUrl);
  // Made once per load and stored like the other texts, so the getter answers what was computed at
  // the last switch.
  v.event_report_url =
      intl ? MakeAppScopedUrl(kIntlEventReportPrimary,
                              kIntlEventReportAlternative)
           : MakeAppScopedUrl(kDomesticEventReportPrimary,
                              kDomesticEventReportAlternative);
  return v;
}

}  // namespace env_internal
}  // namespace nuvela
