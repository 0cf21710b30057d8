/*
 * Switches the process-wide environment to a custom one on construction and back to "default" on
 * destruction.
 */
#include "sdk/extensions/model_file_manager/test/scoped_custom_environment.h"

#include "nuvela_base/environment/mova_env_config.h"

namespace nuvela {
namespace test {

namespace {

constexpr uint32_t kAppId = 1400000001;

}  // namespace

// The type is queried only if the switch returned 0; both must hold for IsValid().
ScopedCustomEnvironment::ScopedCustomEnvironment()
    : valid_(MovaEnvConfig::GetInstance()->SwitchEnvByAPI(
                 kAppId,
                 "{\"mova_env\":{\"end_report\":"
                 "\"https://127.0.0.1:9/report\"}}") == 0 &&
             MovaEnvConfig::GetInstance()->GetEnvType() == kMovaEnvCustom) {}

ScopedCustomEnvironment::~ScopedCustomEnvironment() {
  MovaEnvConfig::GetInstance()->SwitchEnvByAPI(kAppId, "default");
}

}  // namespace test
}  // namespace nuvela
