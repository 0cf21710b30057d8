/*
 * Carries the beta model versions found in configuration into ModelFileRegistry. Start()
 * subscribes to the watched keys and pushes each current value through OnConfigChanged(), the same
 * path a later change takes. That method finds the key's position in keys_ and uses it as the
 * index into kKeyModelIds, so both sequences must stay in step.
 */
#include "sdk/extensions/model_file_manager/model_file_version_monitor.h"

#include <stdint.h>

#include "nuvela_base/logger/logging.h"
#include "sdk/extensions/model_file_manager/model_file_defines.h"

namespace nuvela {

namespace {

// The model each watched key moves, in the keys' order; 0 for none.
constexpr int32_t kKeyModelIds[] = {9, 0, 10, 4, 5, 13, 28, 22};

// The order is shared with kKeyModelIds and the start-up log format: index 1, the ai-ec-60m key,
// meets id 0, and index 6, ai-dred, meets 28.
std::vector<std::string> WatchedKeys() {
  const ConfigKeys& keys = GetConfigKeys();
  return {keys.ai_ns_beta_version,
          keys.ai_ec_60m_beta_version,
          keys.ai_ec_95m_beta_version,
          keys.ai_super_ns_reduction_beta_version,
          keys.ai_voice_protection_beta_version,
          keys.ai_ec_95m_mdf_beta_version,
          keys.ai_dred_beta_version,
          keys.ai_uplink_bicubic_beta_version};
}

}  // namespace

// Start() and Stop() call weak_from_this(), which needs a shared_ptr owner; the private
// constructor rules out std::make_shared here.
std::shared_ptr<ModelFileVersionMonitor> ModelFileVersionMonitor::Create() {
  return std::shared_ptr<ModelFileVersionMonitor>(new ModelFileVersionMonitor);
}

ModelFileVersionMonitor::ModelFileVersionMonitor() : keys_(WatchedKeys()) {}

ModelFileVersionMonitor::~ModelFileVersionMonitor() = default;

void ModelFileVersionMonitor::Start() {
  for (const std::string& key : keys_) {
    // Subscribing comes before reading, as the other order could miss a change made between the
    // two calls.
    ConfigCenter::AddObserver(key, weak_from_this());
    OnConfigChanged(key);
  }
  int32_t values[8];
  for (size_t i = 0; i < keys_.size(); ++i)
    values[i] = GetConfigInt(keys_[i], 0);
  LogPrint(0, __FILE__, __LINE__,
           "load model file version, ai-ns:%d ai-ec-60m:%d ai-ec-95m:%d "
           "ai-super-ns:%d ai-voice-protection:%d ai-ec-95m-mdf:%d "
           "ai-dred:%d ai-uplink-bicubic:%d",
           values[0], values[1], values[2], values[3], values[4], values[5],
           values[6], values[7]);
}

void ModelFileVersionMonitor::Stop() {
  for (const std::string& key : keys_)
    ConfigCenter::RemoveObserver(key, weak_from_this());
}

void ModelFileVersionMonitor::OnConfigChanged(const std::string& key) {
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (kKeyModelIds[i] == 0 || key != keys_[i])
      continue;
    // An unset key reads as 0, which puts the model back on its built-in version.
    const int32_t version = GetConfigInt(key, 0);
    LogPrint(0, __FILE__, __LINE__,
             "update model file version, model_id:%d version:%d",
             kKeyModelIds[i], version);
    ModelFileRegistry::GetInstance()->ApplyBetaModelVersion(kKeyModelIds[i],
                                                            version);
    return;
  }
}

}  // namespace nuvela
