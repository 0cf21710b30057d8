// LiveEnvConfig: the live environment type and its three records of
// built-in endpoints; DefaultEnvConfig: built-in endpoint tables per live
// type, the first of which is the download base of model files.
//
//   LiveEnvConfig* live = LiveEnvConfig::GetInstance();   // type 0
//   live->SwitchEnvByAPI("GDPR");                         // 0; type 7
//   std::string url = live->GetLiveEndpoints().event_report_url;
//   std::string base = DefaultEnvConfig::GetInstance()
//                          ->GetEndpoints(ToLiveEnvType(kMovaEnvNewGdpr))
//                          .model_download_base;
//
// Live types in use: 0 default, 1 development, 6 custom (every record
// empty), 7 international. Any thread: LiveEnvConfig's mutex guards its
// state and getters return copies; DefaultEnvConfig has no state.
#ifndef NUVELA_BASE_ENVIRONMENT_LIVE_ENV_CONFIG_H_
#define NUVELA_BASE_ENVIRONMENT_LIVE_ENV_CONFIG_H_

#include <stdint.h>

#include <array>
#include <string>
#include <vector>

#include "nuvela_base/environment/env_types.h"

namespace nuvela {

// The service client of the live environment.
struct LiveServiceClientInfo {
  std::string client_id;    // 36 characters, UUID form
  std::string short_name;
  std::string service_url;
  std::string public_key;   // 124 characters of base64
  std::vector<std::string> urls;         // one URL
  std::vector<std::string> short_texts;  // six short texts
};

// The live endpoints; only the stream URL prefix and the event-report URL
// are read in this system.
struct LiveEndpoints {
  std::string access_url;
  std::string schedule_url;
  std::string config_url;
  std::string log_url;
  std::string stream_url_prefix;  // compared with the stream URLs of reports
  std::vector<std::string> edge_hosts;
  std::string signal_url;
  std::string media_url;
  std::string quality_url;
  std::vector<std::string> relay_hosts;
  std::string event_report_url;   // the live event reporter's URL
  std::vector<std::string> ping_addresses;
  std::vector<std::string> stun_hosts;
};

// Name-service hosts of the live environment.
struct LiveHostRecord {
  std::string host;
  std::vector<std::string> hosts;      // two hosts
  std::vector<std::string> addresses;  // two addresses
};

class LiveEnvConfig {
 public:
  // The process-wide configuration, made on first use, never destroyed.
  static LiveEnvConfig* GetInstance();

  virtual int32_t GetEnvType() = 0;
  // Loads the records of |type| and stores it, unless a text was switched
  // in with SwitchEnvByAPI.
  virtual void SetEnvType(int32_t type) = 0;
  // Switches to the live type of |env_config| (a type name, or a custom
  // JSON object that is checked, not read). -1 with nothing changed for a
  // null or empty text or an invalid custom text.
  virtual int32_t SwitchEnvByAPI(const char* env_config) = 0;
  virtual LiveServiceClientInfo GetServiceClientInfo() = 0;
  virtual LiveEndpoints GetLiveEndpoints() = 0;
  virtual LiveHostRecord GetHostRecord() = 0;
  virtual ~LiveEnvConfig() = default;
};

// The 12 built-in endpoints of a live type.
struct DefaultEndpoints {
  std::string model_download_base;
  std::array<std::string, 11> others;  // built-in, read by no component
};

class DefaultEnvConfig {
 public:
  // The stateless process-wide instance.
  static DefaultEnvConfig* GetInstance();

  // Type 6: all empty; type 7: the international table; else domestic.
  virtual DefaultEndpoints GetEndpoints(int32_t live_type);
  virtual ~DefaultEnvConfig() = default;
};

}  // namespace nuvela

#endif  // NUVELA_BASE_ENVIRONMENT_LIVE_ENV_CONFIG_H_
