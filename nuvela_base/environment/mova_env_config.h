// MovaEnvConfig: where the cloud services of the current service
// environment are (access record, log upload, service hosts, proxy, ping
// addresses, report and time-server addresses).
//
//   MovaEnvConfig* env = MovaEnvConfig::GetInstance();   // "default" at first
//   env->SwitchEnvByAPI(1400000001, "Development");      // 0; type 1 now
//   env->SetSdkAppId(1400000001);                        // the app's own text
//   std::string host = env->GetTimeServerHost();
//
// An environment is chosen by name or described by a custom JSON object
// (see env_json_parser.h) per application id; SetSdkAppId picks the text
// stored for that id, else the one stored for id 0, else a type by the id's
// range. Any thread may call any operation: one mutex guards the state,
// getters return copies, a reload builds its values outside the mutex and
// swaps them in, so a reader sees either the old or the new value of each
// record.
#ifndef NUVELA_BASE_ENVIRONMENT_MOVA_ENV_CONFIG_H_
#define NUVELA_BASE_ENVIRONMENT_MOVA_ENV_CONFIG_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "nuvela_base/environment/env_types.h"

namespace nuvela {

// The access service of an environment.
struct EnvAccessConfig {
  std::vector<std::string> access_ips;
  std::vector<int32_t> udp_ports;
  std::vector<int32_t> tcp_ports;
  std::vector<std::string> access_hosts;
  std::vector<std::string> alternate_hosts;
  std::string public_key;
  int32_t config_udp_port = 9000;
  int32_t config_tcp_port = 37528;
};

// Log upload addresses.
struct EnvLogConfig {
  std::string sign_url;
  std::string kesk_url;
  std::string report_url;
};

// Three lists of service hosts.
struct EnvServiceHosts {
  std::vector<std::string> primary_hosts;
  std::vector<std::string> secondary_hosts;
  std::vector<std::string> tertiary_hosts;
};

// The HTTP proxy of an environment: requests go to |domain| carrying the
// real host and |sdk_appid|.
struct EnvProxyConfig {
  std::string domain;
  uint32_t sdk_appid = 0;
};

class MovaEnvConfig {
 public:
  // The process-wide configuration, made on first use, never destroyed.
  static MovaEnvConfig* GetInstance();

  virtual MovaEnvType GetEnvType() = 0;
  // Stores |env_config| (a type name or a custom JSON object) for
  // |sdk_app_id| and switches to it. -1 with nothing changed for a null
  // text, or a text that names no type and is no JSON object.
  virtual int32_t SwitchEnvByAPI(uint32_t sdk_app_id,
                                 const char* env_config) = 0;
  // Switches to the environment of |sdk_app_id| (see the header comment).
  virtual void SetSdkAppId(uint32_t sdk_app_id) = 0;
  virtual EnvAccessConfig GetAccessConfig() = 0;
  virtual EnvLogConfig GetLogConfig() = 0;
  virtual EnvServiceHosts GetServiceHosts() = 0;
  virtual EnvProxyConfig GetProxyConfig() = 0;
  virtual std::vector<std::string> GetPingIpList() = 0;
  virtual std::string GetSpeedTestUrl() = 0;
  virtual std::string GetEndReportUrl() = 0;
  virtual std::string GetTimeServerHost() = 0;
  virtual std::string GetFixedServiceUrl() = 0;
  virtual std::string GetEventReportUrl() = 0;
  virtual std::string GetIotDomain() = 0;
  virtual ~MovaEnvConfig() = default;
};

}  // namespace nuvela

#endif  // NUVELA_BASE_ENVIRONMENT_MOVA_ENV_CONFIG_H_
