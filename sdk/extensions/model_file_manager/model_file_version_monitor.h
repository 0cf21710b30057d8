// ModelFileVersionMonitor: lets configuration move seven models to a beta
// version at run time. It watches eight integer keys
// ("Nuvela.engine.model.ai.*.beta.version") and hands each value to the
// registry (ApplyBetaModelVersion), so that the next lookup of the id
// fetches and verifies the beta package.
//
//   auto monitor = ModelFileVersionMonitor::Create();
//   monitor->Start();      // applies the current values at once
//   SetConfigValue("Nuvela.engine.model.ai.ns.beta.version", 105, kMemory,
//                  std::nullopt);
//   // on "nuvela_main": id 9 now resolves to version "1.5", beta 105
//   monitor->Stop();
//
// A value is major * 100 + minor (105 is 1.5); 0 or less restores the
// built-in version. The ai-ec-60m key names no model: it is only logged.
//
// Threading: Start and Stop on any thread; OnConfigChanged runs where the
// config centre calls observers ("nuvela_main") and holds no lock of its
// own (the registry serialises the update).
#ifndef SDK_EXTENSIONS_MODEL_FILE_MANAGER_MODEL_FILE_VERSION_MONITOR_H_
#define SDK_EXTENSIONS_MODEL_FILE_MANAGER_MODEL_FILE_VERSION_MONITOR_H_

#include <memory>
#include <string>
#include <vector>

#include "nuvela_base/config_center/config_center.h"

namespace nuvela {

class ModelFileVersionMonitor
    : public ConfigObserver,
      public std::enable_shared_from_this<ModelFileVersionMonitor> {
 public:
  static std::shared_ptr<ModelFileVersionMonitor> Create();

  ModelFileVersionMonitor(const ModelFileVersionMonitor&) = delete;
  ModelFileVersionMonitor& operator=(const ModelFileVersionMonitor&) = delete;
  ~ModelFileVersionMonitor() override;

  // Observes the eight keys, applies each current value and logs them all.
  void Start();
  // Drops the observations.
  void Stop();

  // ConfigObserver: applies the value of |key| when it names a model.
  void OnConfigChanged(const std::string& key) override;

 private:
  ModelFileVersionMonitor();

  // The watched keys in the order of the start-up log line.
  const std::vector<std::string> keys_;
};

}  // namespace nuvela

#endif  // SDK_EXTENSIONS_MODEL_FILE_MANAGER_MODEL_FILE_VERSION_MONITOR_H_
