// The environment JSON: one object whose sections override the values of a
// custom service environment.
//
//   {"disable_buildin_env": true,
//    "mova_env": {"access_ip": ["1.2.3.4"], "access_udp_ports": [8000],
//                 "access_tcp_ports": [443], "config_udp_port": 9000,
//                 "config_tcp_port": 37528, "access_host": "a.example",
//                 "access_public_key": "...", "speed_test": {"req_url": "..."},
//                 "end_report": "..."},
//    "log_env": {"sign_url": "...", "kesk_url": "...", "report_url": "..."},
//    "ping_env": {"ip_list": ["..."]}, "kibana_env": {"domain": "..."},
//    "proxy_env": {"domain": "...", "sdk_appid": 1400000001},
//    "iot_env": {"domain": "..."}}
//
// Keys match exactly; a value of another type than expected is skipped, as
// are list elements of another type. A text that does not parse (depth at
// most 200) or whose root is no object changes nothing. Pure; any thread.
#ifndef NUVELA_BASE_ENVIRONMENT_IMPL_ENV_JSON_PARSER_H_
#define NUVELA_BASE_ENVIRONMENT_IMPL_ENV_JSON_PARSER_H_

#include <string>

#include "nuvela_base/environment/impl/mova_env_values.h"

namespace nuvela {
namespace env_internal {

// Whether |text| asks for the built-in values to be cleared: its
// "disable_buildin_env" is true or a non-zero integer.
bool EnvJsonDisablesBuiltin(const std::string& text);

// Applies the sections of |text| to |values|, in the order "mova_env"
// access keys, "log_env", "ping_env", "kibana_env", "mova_env" speed test
// and end report, "proxy_env", "iot_env".
void ApplyEnvJson(const std::string& text, MovaEnvValues* values);

}  // namespace env_internal
}  // namespace nuvela

#endif  // NUVELA_BASE_ENVIRONMENT_IMPL_ENV_JSON_PARSER_H_
