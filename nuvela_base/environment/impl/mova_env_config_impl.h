// The MovaEnvConfig of the process (see mova_env_config.h); constructible
// on its own for tests.
#ifndef NUVELA_BASE_ENVIRONMENT_IMPL_MOVA_ENV_CONFIG_IMPL_H_
#define NUVELA_BASE_ENVIRONMENT_IMPL_MOVA_ENV_CONFIG_IMPL_H_

#include <mutex>
#include <string>
#include <unordered_map>

#include "nuvela_base/environment/impl/mova_env_values.h"
#include "nuvela_base/environment/mova_env_config.h"

namespace nuvela {

class MovaEnvConfigImpl : public MovaEnvConfig {
 public:
  // Type "default", application id 0, the built-in "default" values.
  MovaEnvConfigImpl();
  MovaEnvConfigImpl(const MovaEnvConfigImpl&) = delete;
  MovaEnvConfigImpl& operator=(const MovaEnvConfigImpl&) = delete;
  ~MovaEnvConfigImpl() override;

  MovaEnvType GetEnvType() override;
  int32_t SwitchEnvByAPI(uint32_t sdk_app_id, const char* env_config) override;
  void SetSdkAppId(uint32_t sdk_app_id) override;
  EnvAccessConfig GetAccessConfig() override;
  EnvLogConfig GetLogConfig() override;
  EnvServiceHosts GetServiceHosts() override;
  EnvProxyConfig GetProxyConfig() override;
  std::vector<std::string> GetPingIpList() override;
  std::string GetSpeedTestUrl() override;
  std::string GetEndReportUrl() override;
  std::string GetTimeServerHost() override;
  std::string GetFixedServiceUrl() override;
  std::string GetEventReportUrl() override;
  std::string GetIotDomain() override;

 private:
  void Apply(uint32_t sdk_app_id, const std::string& text);
  // Builds the values of |text| and stores them unless a later switch
  // (another |generation|) came in meanwhile.
  void Reload(const std::string& text, uint64_t generation);

  std::mutex lock_;
  MovaEnvType type_ = kMovaEnvDefault;
  uint32_t sdk_app_id_ = 0;
  std::unordered_map<uint32_t, std::string> custom_texts_;
  env_internal::MovaEnvValues values_;
  uint64_t generation_ = 0;  // counts switches
};

}  // namespace nuvela

#endif  // NUVELA_BASE_ENVIRONMENT_IMPL_MOVA_ENV_CONFIG_IMPL_H_
