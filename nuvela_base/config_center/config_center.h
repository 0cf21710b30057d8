// The config centre: the process-wide store of configuration values, looked
// up by string key with a default given by the caller, and the record of the
// base library's key strings.
//
//   int32_t every = nuvela::GetConfigInt(
//       nuvela::BaseConfigKeys::GetInstance().ntp_sync_interval_seconds,
//       3600);                                     // 3600 unless set
//   nuvela::SetConfigValue("k", 1, nuvela::kPersistent, std::nullopt);
//   nuvela::GetConfigBool("k", false);             // true, also next run
//   nuvela::ConfigCenter::AddObserver("k", weak_observer);
//   nuvela::ResetConfig("k", nuvela::kPersistent); // observer hears "k" on
//                                                  // "nuvela_main"
//
// Values live at three levels, memory over persisted over fallback; an entry
// without a value at a higher level hides the lower ones, and the typed
// lookup then returns the caller's default. Persisted values are kept in the
// user defaults of "com.nuvela.config.<app id>" (key_value_storage.h).
//
// Threading: every function may be called from any thread. Observers are
// called on "nuvela_main" after the change; AddObserver and RemoveObserver
// take effect on that thread, at once when called there.
#ifndef NUVELA_BASE_CONFIG_CENTER_CONFIG_CENTER_H_
#define NUVELA_BASE_CONFIG_CENTER_CONFIG_CENTER_H_

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>

#include "nuvela_base/config_center/impl/config_center_impl.h"
#include "nuvela_base/config_center/key_value_storage.h"

namespace nuvela {

class ConfigCenter {
 public:
  // The process-wide centre, made on first use and never destroyed.
  static ConfigCenterImpl* GetInstance();

  // Register or drop |observer| for changes of |key| (see the file comment).
  static void AddObserver(const std::string& key,
                          std::weak_ptr<ConfigObserver> observer);
  static void RemoveObserver(const std::string& key,
                             std::weak_ptr<ConfigObserver> observer);
};

// Typed lookups on ConfigCenter::GetInstance(); each answers the caller's
// default when the key's effective entry holds no value.
// The low 32 bits of the value.
int32_t GetConfigInt(const std::string& key, int32_t default_value);
// Whether the value (all 64 bits) is not 0.
bool GetConfigBool(const std::string& key, bool default_value);
int64_t GetConfigInt64(const std::string& key, int64_t default_value);
std::optional<bool> GetConfigOptionalBool(const std::string& key,
                                          std::optional<bool> default_value);
std::optional<int32_t> GetConfigOptionalInt(
    const std::string& key,
    std::optional<int32_t> default_value);
std::string GetConfigString(const std::string& key,
                            const std::string& default_value);

// Writers that tell the key's observers when the effective value may have
// changed (SetValue, SetStringValue or RemoveValue returned true).
void SetConfigValue(const std::string& key,
                    std::optional<uint64_t> value,
                    ConfigLevel level,
                    std::optional<uint64_t> default_value);
void SetConfigString(const std::string& key,
                     std::optional<std::string> value,
                     ConfigLevel level,
                     std::optional<std::string> default_value);
void ResetConfig(const std::string& key, ConfigLevel level);

// The base library's configuration keys, made on first use. Comments give
// the reader and its default; "-" where nothing reads the key yet.
struct BaseConfigKeys {
  static const BaseConfigKeys& GetInstance();

  // Crash records: 1 (on).
  std::string crash_report_enabled = "com.nuvela.base.crash.report.enabled";
  // Thread manager: 8.
  std::string video_decoder_thread_reuse_threshold =
      "com.nuvela.base.thread.video.decoder.begin.reuse.threshold";
  // Thread manager: -1.
  std::string video_render_thread_reuse_threshold =
      "com.nuvela.base.thread.video.render.begin.reuse.threshold";
  // Thread manager: 8.
  std::string mova_network_thread_reuse_threshold =
      "com.nuvela.base.thread.mova.network.remote.begin.reuse.threshold";
  // -
  std::string sampling_inspect_extension_enabled =
      "com.nuvela.base.quality.sampling.inspect.extension.enabled";
  // HTTP client (string): empty.
  std::string http_user_agent = "com.nuvela.base.http.client.global.user.agent";
  // Reliable report channel: 2.
  std::string reliable_report_cache_option =
      "com.nuvela.base.reliable.report.cache.option";
  // NTP time synchronisation: 3600.
  std::string ntp_sync_interval_seconds =
      "Nuvela.Network.ntp.sync.interval.seconds";
  // Logging set-up: 0.
  std::string online_log_report_enabled =
      "Nuvela.engine.enable.online.log.report";
  // -
  std::string device_cpu_score = "com.nuvela.base.device.cpu.score";
  // -
  std::string monitor_report_disabled = "Nuvela.engine.disable.monitor.report";
};

}  // namespace nuvela

#endif  // NUVELA_BASE_CONFIG_CENTER_CONFIG_CENTER_H_
