// Every value of a service environment, as one record that a reload builds
// and swaps in whole.
#ifndef NUVELA_BASE_ENVIRONMENT_IMPL_MOVA_ENV_VALUES_H_
#define NUVELA_BASE_ENVIRONMENT_IMPL_MOVA_ENV_VALUES_H_

#include <string>
#include <vector>

#include "nuvela_base/environment/mova_env_config.h"

namespace nuvela {
namespace env_internal {

struct MovaEnvValues {
  EnvAccessConfig access;
  EnvLogConfig log;
  EnvServiceHosts service_hosts;
  EnvProxyConfig proxy;
  std::vector<std::string> ping_ips;
  std::string end_report_url;
  std::string speed_test_url;
  std::string time_server_host;
  std::string fixed_service_url;
  std::string event_report_url;
  std::string iot_domain;
};

// The built-in values of |type|, decoded.
MovaEnvValues BuiltinMovaEnvValues(MovaEnvType type);

// Empty lists and strings, configuration ports 9000 and 37528, proxy id 0.
MovaEnvValues ClearedMovaEnvValues();

}  // namespace env_internal
}  // namespace nuvela

#endif  // NUVELA_BASE_ENVIRONMENT_IMPL_MOVA_ENV_VALUES_H_
