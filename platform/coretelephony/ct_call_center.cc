/*
 * Keeps a process-wide list of live centres and passes each announced state to their handlers.
 * Constructor and destructor add and remove a centre under the registry's mutex. An announcement
 * copies the non-empty handlers under that mutex, then calls them in construction order with one
 * shared CTCall.
 */
#include "platform/coretelephony/ct_call_center.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

const char* const CTCallStateDialing = "CTCallStateDialing";
const char* const CTCallStateIncoming = "CTCallStateIncoming";
const char* const CTCallStateConnected = "CTCallStateConnected";
const char* const CTCallStateDisconnected = "CTCallStateDisconnected";

namespace {

struct CallCenterRegistry {
  std::mutex mutex;
  std::vector<CTCallCenter*> centers;
};

CallCenterRegistry& GetCallCenterRegistry() {
  // Never freed, so a centre destroyed during process exit can still lock the mutex and remove
  // itself.
  static CallCenterRegistry* registry = new CallCenterRegistry();
  return *registry;
}

}  // namespace

CTCallCenter::CTCallCenter() {
  CallCenterRegistry& registry = GetCallCenterRegistry();
  std::lock_guard<std::mutex> hold(registry.mutex);
  registry.centers.push_back(this);
}

CTCallCenter::~CTCallCenter() {
  CallCenterRegistry& registry = GetCallCenterRegistry();
  std::lock_guard<std::mutex> hold(registry.mutex);
  registry.centers.erase(
      std::remove(registry.centers.begin(), registry.centers.end(), this),
      registry.centers.end());
}

void CTCallCenterAnnounce(const std::string& state) {
  // Copies are called after unlocking, as a handler that creates or destroys a centre would
  // deadlock on the held mutex.
  std::vector<std::function<void(const CTCall&)>> handlers;
  {
    CallCenterRegistry& registry = GetCallCenterRegistry();
    std::lock_guard<std::mutex> hold(registry.mutex);
    for (CTCallCenter* center : registry.centers) {
      if (center->callEventHandler)
        handlers.push_back(center->callEventHandler);
    }
  }
  static std::atomic<int> next_id{0};
  // The first announcement carries "call-1", the next "call-2", even when no handler is set.
  CTCall call{state, "call-" + std::to_string(++next_id)};
  for (const auto& handler : handlers)
    handler(call);
}
