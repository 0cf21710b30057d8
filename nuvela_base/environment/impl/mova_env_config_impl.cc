/*
 * Keeps the current environment type and its values, and answers them as copies taken under lock_.
 * SwitchEnvByAPI remembers a text per application id and SetSdkAppId looks one up; both then hand
 * over to Apply. Apply records the type, the id and a new generation, and Reload builds the values
 * without the lock, storing them only if no later switch came in. lock_ is not recursive, so it
 * must be released before Apply or Reload is called.
 */
#include "nuvela_base/environment/impl/mova_env_config_impl.h"

#include "base/logging.h"
#include "nuvela_base/environment/impl/env_json_parser.h"

namespace nuvela {

// Created on the first call, which C++ makes thread-safe for local statics, and never deleted, so
// it stays usable while the process shuts down.
MovaEnvConfig* MovaEnvConfig::GetInstance() {
  static MovaEnvConfigImpl* instance = new MovaEnvConfigImpl;
  return instance;
}

MovaEnvConfigImpl::MovaEnvConfigImpl() {
  custom_texts_.max_load_factor(1.0f);
  // Apply would return early here, since type and id already have their default values. Reload is
  // therefore called directly, with the current generation so that its check passes.
  Reload(EnvTypeToString(kMovaEnvDefault), generation_);
}

MovaEnvConfigImpl::~MovaEnvConfigImpl() = default;

MovaEnvType MovaEnvConfigImpl::GetEnvType() {
  std::lock_guard<std::mutex> lock(lock_);
  return type_;
}

int32_t MovaEnvConfigImpl::SwitchEnvByAPI(uint32_t sdk_app_id,
                                          const char* env_config) {
  if (!env_config) {
    LOG(WARNING) << "SwitchEnv failed: env_config is null";
    return -1;
  }
  std::string text(env_config);
  LOG(INFO) << "SwitchEnvByAPI, sdkappid:" << sdk_app_id
            << ", env_config:" << text;
  // A text that is no known name counts as custom, so "Production" or an empty text ends here.
  // Checking before storing keeps bad texts out of custom_texts_.
  if (EnvTypeFromString(text) == kMovaEnvCustom && !IsJsonObjectText(text)) {
    LOG(ERROR) << "SwitchEnvByAPI failed, env_config is invalid.";
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(lock_);
    custom_texts_[sdk_app_id] = text;
  }
  Apply(sdk_app_id, text);
  return 0;
}

// An own text wins over the text of id 0, and both win over the ranges. Without a text, 1590000000
// to 1599999999 is IoT, anything below 1400000000 is NewGDPR, and the rest is default.
void MovaEnvConfigImpl::SetSdkAppId(uint32_t sdk_app_id) {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = custom_texts_.find(sdk_app_id);
    if (it == custom_texts_.end())
      it = custom_texts_.find(0);
    if (it != custom_texts_.end()) {
      // Copied under the lock, as another thread may replace the stored text afterwards.
      text = it->second;
    } else if (sdk_app_id >= 1590000000u && sdk_app_id <= 1599999999u) {
      text = EnvTypeToString(kMovaEnvIot);
    } else if (sdk_app_id < 1400000000u) {
      text = EnvTypeToString(kMovaEnvNewGdpr);
    } else {
      text = EnvTypeToString(kMovaEnvDefault);
    }
  }
  Apply(sdk_app_id, text);
}

void MovaEnvConfigImpl::Apply(uint32_t sdk_app_id, const std::string& text) {
  MovaEnvType type = EnvTypeFromString(text);
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Only id and type are compared, so a second custom text for the current id stays stored but
    // is not loaded yet.
    if (sdk_app_id == sdk_app_id_ && type == type_)
      return;
    LOG(INFO) << "MovaEnvType Switch from " << EnvTypeToString(type_)
              << " to " << EnvTypeToString(type);
    type_ = type;
    sdk_app_id_ = sdk_app_id;
    // Raised under the same lock as type_ is set, so the highest generation belongs to the stored
    // type.
    generation = ++generation_;
  }
  // Until this finishes, GetEnvType already answers the new type while the getters still answer
  // the old values.
  Reload(text, generation);
}

void MovaEnvConfigImpl::Reload(const std::string& text, uint64_t generation) {
  MovaEnvType type = EnvTypeFromString(text);
  env_internal::MovaEnvValues values =
      env_internal::BuiltinMovaEnvValues(type);
  if (type == kMovaEnvCustom) {
    // Clearing has to precede ApplyEnvJson, or it would wipe the values the text itself gives.
    if (env_internal::EnvJsonDisablesBuiltin(text))
      values = env_internal::ClearedMovaEnvValues();
    env_internal::ApplyEnvJson(text, &values);
  }
  std::lock_guard<std::mutex> lock(lock_);
  // A switch that began later has stored its own values, or will: the
  // values always belong to the stored type.
  if (generation == generation_)
    values_ = std::move(values);
}

EnvAccessConfig MovaEnvConfigImpl::GetAccessConfig() {
  std::lock_guard<std::mutex> lock(lock_);
  return values_.access;
}

EnvLogConfig MovaEnvConfigImpl::GetLogConfig() {
  std::lock_guard<std::mutex> lock(lock_);
  return values_.log;
}

EnvServiceHosts MovaEnvConfigImpl::GetServiceHosts() {
  std::lock_guard<std::mutex> lock(lock_);
  return values_.service_hosts;
}

EnvProxyConfig MovaEnvConfigImpl::GetProxyConfig() {
  std::lock_guard<std::mutex> lock(lock_);
  return values_.proxy;
}

std::vector<std::string> MovaEnvConfigImpl::GetPingIpList() {
  std::lock_guard<std::mutex> lock(lock_);
  return values_.ping_ips;
}

std::string MovaEnvConfigImpl::GetSpeedTestUrl() {
  std::lock_guard<std::mutex> lock(lock_);
  return values_.speed_test_url;
}

std::string MovaEnvConfigImpl::GetEndReportUrl() {
  std::lock_guard<std::mutex> lock(lock_);
  return values_.end_report_url;
}

std::string MovaEnvConfigImpl::GetTimeServerHost() {
  std::lock_guard<std::mutex> lock(lock_);
  return values_.time_server_host;
}

std::string MovaEnvConfigImpl::GetFixedServiceUrl() {
  std::lock_guard<std::mutex> lock(lock_);
  return values_.fixed_service_url;
}

std::string MovaEnvConfigImpl::GetEventReportUrl() {
  std::lock_guard<std::mutex> lock(lock_);
  return values_.event_report_url;
}

std::string MovaEnvConfigImpl::GetIotDomain() {
  std::lock_guard<std::mutex> lock(lock_);
  return values_.iot_domain;
}

}  // namespace nuvela
