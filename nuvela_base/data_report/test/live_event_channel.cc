/*
 * Puts a channel to a test server in the registry under the live event URL's key, then measures
 * how long that channel survives a clear event. The watch keeps only a weak pointer, so it
 * observes the release without delaying it.
 */
#include "nuvela_base/data_report/test/live_event_channel.h"

#include <thread>

#include "base/bind.h"
#include "nuvela_base/cipher/ZRCRSA.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/notification_center.h"
#include "nuvela_base/core/test/run_and_wait.h"
#include "nuvela_base/data_report/event_4x_reporter.h"
#include "nuvela_base/environment/live_env_config.h"

namespace nuvela {
namespace test {

LiveEventChannelWatch::LiveEventChannelWatch(const std::string& url) {
  const std::string live_url =
      LiveEnvConfig::GetInstance()->GetLiveEndpoints().event_report_url;
  std::string key = PlatformBase64Encode(live_url).value_or(std::string());
  // A failed or empty encoding falls back to a fixed name, so the registry is not asked for an
  // empty key.
  if (key.empty())
    key = "https_event_4x_report_live";
  channel_ = EventReportChannelRegistry::GetInstance()->GetOrCreate(key, url);
}

LiveEventChannelWatch::~LiveEventChannelWatch() = default;

bool LiveEventChannelWatch::IsLiveChannel() const {
  // Locking gives null once the channel is released, and the answer is then false.
  std::shared_ptr<EventReportChannel> channel = channel_.lock();
  return channel && channel == GetEventReportChannel(2);
}

std::chrono::milliseconds LiveEventChannelWatch::ClearAndWaitForRelease() {
  // The registry subscribes to the event from "nuvela_main".
  RunAndWait(GetMainDispatchQueue().get(), base::BindOnce([] {}));
  const auto start = std::chrono::steady_clock::now();
  NotificationCenter::NotifyObservers(0, 8, "", 0);
  // A caller that still holds a shared pointer to the channel keeps this loop from ending. The 10
  // ms poll also bounds how finely the result is measured.
  while (!channel_.expired())
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
}

}  // namespace test
}  // namespace nuvela
