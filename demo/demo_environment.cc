#include "demo/demo_environment.h"

#include <chrono>

#include "base/json/string_escape.h"
#include "nuvela_base/environment/mova_env_config.h"
#include "sdk/voxcore/data_report/key_metrics_report.h"

namespace demo {

bool UseLocalEnvironment(const std::string& report_url) {
  // Through the environment text an application passes: the public
  // interface has no switch for the report or the downloads.
  std::string url;
  base::EscapeJsonString(report_url.data(), report_url.size(), true, &url);
  const std::string json = "{\"mova_env\":{\"end_report\":" + url + "}}";
  return nuvela::MovaEnvConfig::GetInstance()->SwitchEnvByAPI(
             0, json.c_str()) == 0;
}

void LetReportsLeave() {
  nuvela::voxcore::KeyMetricsReporter::GetInstance()->WaitUntilReportsTried(
      std::chrono::seconds(5));
}

}  // namespace demo
