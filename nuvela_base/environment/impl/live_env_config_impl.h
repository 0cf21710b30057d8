// The LiveEnvConfig of the process (see live_env_config.h); constructible
// on its own for tests.
#ifndef NUVELA_BASE_ENVIRONMENT_IMPL_LIVE_ENV_CONFIG_IMPL_H_
#define NUVELA_BASE_ENVIRONMENT_IMPL_LIVE_ENV_CONFIG_IMPL_H_

#include <mutex>
#include <string>

#include "nuvela_base/environment/live_env_config.h"

namespace nuvela {

class LiveEnvConfigImpl : public LiveEnvConfig {
 public:
  // Live type 0 with its records.
  LiveEnvConfigImpl();
  LiveEnvConfigImpl(const LiveEnvConfigImpl&) = delete;
  LiveEnvConfigImpl& operator=(const LiveEnvConfigImpl&) = delete;
  ~LiveEnvConfigImpl() override;

  int32_t GetEnvType() override;
  void SetEnvType(int32_t type) override;
  int32_t SwitchEnvByAPI(const char* env_config) override;
  LiveServiceClientInfo GetServiceClientInfo() override;
  LiveEndpoints GetLiveEndpoints() override;
  LiveHostRecord GetHostRecord() override;

 private:
  // Builds and stores the records of |type|; |lock_| held.
  void LoadLocked(int32_t type);

  std::mutex lock_;
  int32_t type_ = 0;
  LiveServiceClientInfo client_;
  LiveEndpoints endpoints_;
  LiveHostRecord hosts_;
  std::string switched_text_;
};

}  // namespace nuvela

#endif  // NUVELA_BASE_ENVIRONMENT_IMPL_LIVE_ENV_CONFIG_IMPL_H_
