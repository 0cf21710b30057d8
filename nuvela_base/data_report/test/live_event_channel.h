// Test fixture for code that sends through the live event channel (types 1
// and 2): points that channel at a test server and watches its release.
//
//   test::LiveEventChannelWatch watch(server.Url("/event"));
//   ... GetEventReportChannel(2)->url() == server.Url("/event")
//   std::chrono::milliseconds after = watch.ClearAndWaitForRelease();  // ~10 s
//
// Every shared-pointer count of the channel is kept in this C++ code, so
// that a thread sanitizer sees each count change even when the caller is
// uninstrumented (Objective-C++ compiled by another compiler). Main thread.
#ifndef NUVELA_BASE_DATA_REPORT_TEST_LIVE_EVENT_CHANNEL_H_
#define NUVELA_BASE_DATA_REPORT_TEST_LIVE_EVENT_CHANNEL_H_

#include <chrono>
#include <memory>
#include <string>

namespace nuvela {

class EventReportChannel;

namespace test {

class LiveEventChannelWatch {
 public:
  // Registers a channel to |url| under the live event URL's key, unless one
  // is registered already; holds only a weak reference to it.
  explicit LiveEventChannelWatch(const std::string& url);
  LiveEventChannelWatch(const LiveEventChannelWatch&) = delete;
  LiveEventChannelWatch& operator=(const LiveEventChannelWatch&) = delete;
  // Out of line, like every member: see above.
  ~LiveEventChannelWatch();

  // Whether GetEventReportChannel(2) hands out the watched channel.
  bool IsLiveChannel() const;
  // Posts the process-wide clear event once the registry listens for it,
  // then waits (no limit of its own) until the watched channel is gone.
  // Returns the time from the event to the release.
  std::chrono::milliseconds ClearAndWaitForRelease();

 private:
  std::weak_ptr<EventReportChannel> channel_;
};

}  // namespace test
}  // namespace nuvela

#endif  // NUVELA_BASE_DATA_REPORT_TEST_LIVE_EVENT_CHANNEL_H_
