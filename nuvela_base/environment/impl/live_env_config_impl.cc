/*
 * Holds the live service settings of the current environment as ready-made records. LoadLocked
 * rebuilds client, endpoints and hosts from the built-in texts whenever the type changes, and the
 * getters hand out copies under the same lock. The type comes from SetEnvType or SwitchEnvByAPI,
 * and once the latter has succeeded the former no longer has an effect. DefaultEnvConfig is
 * separate: it keeps no current type and picks its table from the argument.
 */
#include "nuvela_base/environment/impl/live_env_config_impl.h"

#include <initializer_list>

#include "base/logging.h"
#include "nuvela_base/environment/deployment_endpoints.h"
#include "nuvela_base/environment/impl/env_builtin_texts.h"

namespace nuvela {
namespace {

using namespace env_texts;  // NOLINT: the tables below name nothing else

// These are live types as ToLiveEnvType returns them, not MovaEnvType values: GDPR is 5 there but
// 7 here.
constexpr int32_t kLiveDevelopment = 1;
constexpr int32_t kLiveCustom = 6;
constexpr int32_t kLiveInternational = 7;

std::vector<std::string> Decode(std::initializer_list<const char*> texts) {
  std::vector<std::string> decoded;
  for (const char* text : texts)
    decoded.push_back(DecodeEnvText(text));
  return decoded;
}

LiveServiceClientInfo BuiltinClient(int32_t type) {
  LiveServiceClientInfo client;
  // A custom environment has no built-in values, so its record stays as constructed; the endpoints
  // and hosts below follow the same rule.
  if (type == kLiveCustom)
    return client;
  bool test = type == kLiveDevelopment;
  client.client_id = DecodeEnvText(test ? kLiveTestClientId : kLiveClientId);
  client.short_name = DecodeEnvText(kLiveClientName);
  // The scoped URL depends on the bundle identifier at load time; a later change of the identifier
  // shows only after the next load.
  client.service_url =
      test ? DecodeEnvText(kLiveTestServiceUrl)
           : MakeAppScopedUrl(kLiveServicePrimary, kLiveServiceAlternative);
  client.public_key =
      DecodeEnvText(test ? kLiveTestClientKey : kLiveClientKey);
  client.urls = Decode({kLiveClientUrl});
  client.short_texts = Decode({kLiveShort1, kLiveShort2, kLiveShort3,
                               kLiveShort4, kLiveShort5, kLiveShort6});
  return client;
}

LiveEndpoints BuiltinEndpoints(int32_t type) {
  LiveEndpoints e;
  if (type == kLiveCustom)
    return e;
  e.access_url = DecodeEnvText(kLiveEp1);
  e.schedule_url = DecodeEnvText(kLiveEp2);
  e.config_url = DecodeEnvText(kLiveEp3);
  e.log_url = DecodeEnvText(kLiveEp4);
  e.stream_url_prefix = DecodeEnvText(kLiveEp5);
  e.edge_hosts = Decode({kLiveEpList1a, kLiveEpList1b});
  e.signal_url = DecodeEnvText(kLiveEp6);
  e.media_url = DecodeEnvText(kLiveEp7);
  e.quality_url = DecodeEnvText(kLiveEp8);
  e.relay_hosts = Decode({kLiveEpList2a, kLiveEpList2b});
  // The only endpoint here that depends on the type: 7 uses the international pair, while the
  // others, development included, share the domestic one.
  e.event_report_url =
      type == kLiveInternational
          ? MakeAppScopedUrl(kLiveIntlEventPrimary, kLiveIntlEventAlternative)
          : MakeAppScopedUrl(kLiveEventPrimary, kLiveEventAlternative);
  e.ping_addresses = Decode({kLiveEpList3a, kLiveEpList3b});
  e.stun_hosts = Decode({kLiveEpList4a, kLiveEpList4b});
  return e;
}

LiveHostRecord BuiltinHosts(int32_t type) {
  LiveHostRecord hosts;
  if (type == kLiveCustom)
    return hosts;
  hosts.host = DecodeEnvText(kLiveHost);
  hosts.hosts = Decode({kLiveHostList1, kLiveHostList2});
  hosts.addresses = Decode({kLiveHostAddr1, kLiveHostAddr2});
  return hosts;
}

}  // namespace

LiveEnvConfig* LiveEnvConfig::GetInstance() {
  // Never deleted, so the pointer stays valid until the process ends.
  static LiveEnvConfigImpl* instance = new LiveEnvConfigImpl;
  return instance;
}

LiveEnvConfigImpl::LiveEnvConfigImpl() {
  // Fills the records before anyone can read them; no switch text exists yet, so the load goes
  // through.
  SetEnvType(0);
}

LiveEnvConfigImpl::~LiveEnvConfigImpl() = default;

int32_t LiveEnvConfigImpl::GetEnvType() {
  std::lock_guard<std::mutex> lock(lock_);
  return type_;
}

void LiveEnvConfigImpl::SetEnvType(int32_t type) {
  std::lock_guard<std::mutex> lock(lock_);
  // A non-empty text means that SwitchEnvByAPI has chosen the environment, and |type| is then
  // ignored without a report.
  if (switched_text_.empty())
    LoadLocked(type);
}

int32_t LiveEnvConfigImpl::SwitchEnvByAPI(const char* env_config) {
  if (!env_config || !*env_config) {
    LOG(WARNING) << "SwitchEnv failed: env_config is null";
    return -1;
  }
  std::string text(env_config);
  LOG(INFO) << "SwitchEnvByAPI env_config:" << text;
  // A JSON text matches no name, becomes 6 and must then pass the object check. "Custom" and
  // misspelt names also become 6 but fail that check, while "GDPR" becomes 5 and then 7.
  int32_t type = ToLiveEnvType(EnvTypeFromString(text));
  if (type == kLiveCustom && !IsJsonObjectText(text)) {
    LOG(ERROR) << "SwitchEnvByAPI failed, env_config is invalid.";
    return -1;
  }
  // Taken only after the checks, so a refused text leaves the old environment untouched. Text and
  // records change under one lock, so no SetEnvType can come between them.
  std::lock_guard<std::mutex> lock(lock_);
  switched_text_ = text;
  LoadLocked(type);
  return 0;
}

// The caller must hold lock_. The records and type_ are replaced together, so a single getter
// never sees a half-loaded record; two getter calls may still straddle a switch.
void LiveEnvConfigImpl::LoadLocked(int32_t type) {
  client_ = BuiltinClient(type);
  endpoints_ = BuiltinEndpoints(type);
  hosts_ = BuiltinHosts(type);
  type_ = type;
}

LiveServiceClientInfo LiveEnvConfigImpl::GetServiceClientInfo() {
  std::lock_guard<std::mutex> lock(lock_);
  return client_;
}

LiveEndpoints LiveEnvConfigImpl::GetLiveEndpoints() {
  std::lock_guard<std::mutex> lock(lock_);
  return endpoints_;
}

LiveHostRecord LiveEnvConfigImpl::GetHostRecord() {
  std::lock_guard<std::mutex> lock(lock_);
  return hosts_;
}

DefaultEnvConfig* DefaultEnvConfig::GetInstance() {
  static DefaultEnvConfig* instance = new DefaultEnvConfig;
  return instance;
}

// Uses no member state, so it needs no lock. Custom gets an empty-handed default record, 7 the
// international table and every other value the domestic one.
DefaultEndpoints DefaultEnvConfig::GetEndpoints(int32_t live_type) {
  static const char* const kDomestic[11] = {
      kDefaultEndpoint1, kDefaultEndpoint2, kDefaultEndpoint3,
      kDefaultEndpoint4, kDefaultEndpoint5, kDefaultEndpoint6,
      kDefaultEndpoint7, kDefaultEndpoint8, kDefaultEndpoint9,
      kDefaultEndpoint10, kDefaultEndpoint11};
  static const char* const kInternational[11] = {
      kIntlDefaultEndpoint1, kIntlDefaultEndpoint2, kIntlDefaultEndpoint3,
      kIntlDefaultEndpoint4, kIntlDefaultEndpoint5, kIntlDefaultEndpoint6,
      kIntlDefaultEndpoint7, kIntlDefaultEndpoint8, kIntlDefaultEndpoint9,
      kIntlDefaultEndpoint10, kIntlDefaultEndpoint11};
  DefaultEndpoints endpoints;
  if (live_type == kLiveCustom)
    return endpoints;
  const bool international = live_type == kLiveInternational;
  const char* const* table = international ? kInternational : kDomestic;
  // The download base is the deployment's own.
  endpoints.model_download_base = international
                                      ? deployment::kModelFilesBaseIntl
                                      : deployment::kModelFilesBase;
  // Position i of the table fills position i of |others|, so the order of both tables matters and
  // |others| must not hold more than their 11 entries.
  for (size_t i = 0; i < endpoints.others.size(); ++i)
    endpoints.others[i] = DecodeEnvText(table[i]);
  return endpoints;
}

}  // namespace nuvela
