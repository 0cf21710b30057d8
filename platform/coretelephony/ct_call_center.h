// CoreTelephony's call centre for Linux: a call-event handler that hears
// the state of each call change.
//
//   auto center = std::make_shared<CTCallCenter>();
//   center->callEventHandler = [](const CTCall& call) { ... };
//   CTCallCenterAnnounce(CTCallStateIncoming);   // every centre's handler,
//                                                // on this thread
//
// How it differs from CoreTelephony:
// - No telephony: the host program or a test announces call states with
//   CTCallCenterAnnounce, and the handlers run on the announcing thread
//   (the platform uses a queue of its own).
// - A centre registers itself at construction and leaves the registry in
//   its destructor; the registry's lock is taken only there and to copy the
//   handlers of an announcement. Set the handler before announcing.
#ifndef PLATFORM_CORETELEPHONY_CT_CALL_CENTER_H_
#define PLATFORM_CORETELEPHONY_CT_CALL_CENTER_H_

#include <functional>
#include <string>

extern const char* const CTCallStateDialing;
extern const char* const CTCallStateIncoming;
extern const char* const CTCallStateConnected;
extern const char* const CTCallStateDisconnected;

struct CTCall {
  std::string callState;
  std::string callID;
};

class CTCallCenter {
 public:
  CTCallCenter();
  CTCallCenter(const CTCallCenter&) = delete;
  CTCallCenter& operator=(const CTCallCenter&) = delete;
  ~CTCallCenter();

  std::function<void(const CTCall&)> callEventHandler;
};

void CTCallCenterAnnounce(const std::string& state);

#endif  // PLATFORM_CORETELEPHONY_CT_CALL_CENTER_H_
