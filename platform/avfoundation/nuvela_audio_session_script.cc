/*
 * Turns a text of timed events into steps and plays them on a thread of its own. Parse checks each
 * line up front and gives back no script at the first bad one, so Apply can index and convert
 * arguments without checking again. Run waits for each step's time, then Apply changes the audio
 * session, the audio unit engine or the permission, announces a call, or posts a notification. The
 * mutex guards the stop flag; the steps are read without it and must not change after Start.
 */
#include "platform/avfoundation/nuvela_audio_session_script.h"

#include <errno.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <set>
#include <sstream>

#include "platform/audio_toolbox/nuvela_audio_unit_engine.h"
#include "platform/avfoundation/av_audio_session.h"
#include "platform/core_foundation/cf_notification_center.h"
#include "platform/coretelephony/ct_call_center.h"
#include "platform/system_configuration/reachability.h"
#include "platform/uikit/ui_application.h"

namespace {

constexpr int64_t kMaxMs = 24LL * 3600 * 1000;  // a day of script at most

bool ParseInt(const std::string& text, int64_t min, int64_t max, int64_t* out) {
  if (text.empty() || text.size() > 20)
    return false;
  // strtoll reports overflow through errno and does not clear it, so an old value would refuse a
  // good number. Twenty characters are enough for the longest 64-bit value, the minimum with its
  // sign.
  errno = 0;
  char* end = nullptr;
  const long long value = strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < min || value > max)
    return false;
  *out = value;
  return true;
}

bool ParseVolume(const std::string& text, double* out) {
  if (text.empty() || text.size() > 32)
    return false;
  char* end = nullptr;
  const double value = strtod(text.c_str(), &end);
  // strtod accepts nan and inf. Both range comparisons are false for nan, so without the finite
  // check it would pass.
  if (*end != '\0' || !std::isfinite(value) || value < 0 || value > 1)
    return false;
  *out = value;
  return true;
}

// An empty text when the step is well formed, else what is wrong.
std::string Check(const NuvelaAudioSessionScript::Step& step) {
  const std::string& e = step.event;
  const size_t n = step.args.size();
  int64_t number = 0;
  if (e == "interruption-begin" || e == "interruption-end") {
    if (n > 1 || (n == 1 && !ParseInt(step.args[0], 0, 0xFFFFFFFFLL, &number)))
      return "expects at most one unsigned number";
  } else if (e == "route") {
    if (n < 2 || n > 3 ||
        (n == 3 && !ParseInt(step.args[2], 0, 0xFFFFFFFFLL, &number)))
      return "expects <input> <output> [reason]";
  } else if (e == "media-lost" || e == "media-reset" || e == "active" ||
             e == "resign" || e == "terminate") {
    if (n != 0)
      return "takes no arguments";
  } else if (e == "call") {
    static const std::set<std::string>* const states =
        new std::set<std::string>{"incoming", "connected", "dialing",
                                  "disconnected"};
    if (n != 1 || !states->count(step.args[0]))
      return "expects incoming, connected, dialing or disconnected";
  } else if (e == "volume") {
    double volume = 0;
    if (n != 1 || !ParseVolume(step.args[0], &volume))
      return "expects a volume from 0 to 1";
  } else if (e == "other-audio") {
    if (n != 1 || (step.args[0] != "0" && step.args[0] != "1"))
      return "expects 0 or 1";
  } else if (e == "stall" || e == "jitter") {
    if (n != 1 || !ParseInt(step.args[0], 0, 3600000, &number))
      return "expects a number from 0 to 3600000";
  } else if (e == "rate") {
    double factor = 0;
    // ParseVolume already holds the factor between 0 and 1; the extra test raises the lower end,
    // so 0.05 passes and 0.04 does not.
    if (n != 1 || !ParseVolume(step.args[0], &factor) || factor < 0.05)
      return "expects a factor from 0.05 to 1";
  } else if (e == "permission") {
    static const std::set<std::string>* const answers =
        new std::set<std::string>{"granted", "denied", "undetermined"};
    if (n != 1 || !answers->count(step.args[0]))
      return "expects granted, denied or undetermined";
  } else if (e == "fail") {
    if (n < 2 || n > 3 ||
        !ParseInt(step.args[1], INT32_MIN, INT32_MAX, &number) ||
        (n == 3 && step.args[2] != "error" && step.args[2] != "noerror"))
      return "expects <selector> <code> [error|noerror]";
  } else {
    return "is not an event";
  }
  return std::string();
}

// A dash stands for no port: Apply then leaves that side of the route empty.
PortRef Port(const std::string& type) {
  return type == "-" ? nullptr : MakeAudioSessionPort(type);
}

void Post(const char* name, const CFDictionary* info) {
  CFNotificationCenterPostNotification(CFNotificationCenterGetLocalCenter(),
                                       name, nullptr, info, true);
}

}  // namespace

std::unique_ptr<NuvelaAudioSessionScript> NuvelaAudioSessionScript::Parse(
    const std::string& text,
    std::string* error) {
  std::unique_ptr<NuvelaAudioSessionScript> script(new NuvelaAudioSessionScript());
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  int64_t last_ms = 0;
  auto fail = [&](const std::string& what) {
    if (error)
      *error = "line " + std::to_string(number) + ": " + what;
    return nullptr;
  };
  while (std::getline(lines, line)) {
    ++number;
    std::istringstream words(line);
    std::string first;
    // Only a # that opens the line starts a comment; further on it is an argument, so "0 active #
    // x" is refused.
    if (!(words >> first) || first[0] == '#')
      continue;
    Step step;
    if (!ParseInt(first, 0, kMaxMs, &step.at_ms))
      return fail("bad time '" + first + "'");
    // Equal times are allowed, and such steps run in the order written.
    if (step.at_ms < last_ms)
      return fail("time goes back");
    if (!(words >> step.event))
      return fail("missing event");
    std::string arg;
    while (words >> arg)
      step.args.push_back(arg);
    const std::string problem = Check(step);
    if (!problem.empty())
      return fail(step.event + " " + problem);
    last_ms = step.at_ms;
    script->steps_.push_back(std::move(step));
  }
  return script;
}

NuvelaAudioSessionScript::~NuvelaAudioSessionScript() {
  {
    // Set under the lock so that the stop cannot fall between Run's test of the flag and its
    // sleep; the wake-up would be lost and the join would last until the step's time.
    std::lock_guard<std::mutex> hold(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  // A thread cannot join itself, so an observer called from Apply must not destroy the script.
  if (thread_.joinable())
    thread_.join();
}

// Does nothing while a thread is held. Wait gives the thread up, so a later Start plays the steps
// again from the first.
void NuvelaAudioSessionScript::Start() {
  if (!thread_.joinable())
    thread_ = std::thread(&NuvelaAudioSessionScript::Run, this);
}

void NuvelaAudioSessionScript::Wait() {
  if (thread_.joinable())
    thread_.join();
}

void NuvelaAudioSessionScript::Run() {
  // Offsets count from one start, so a slow step does not push back the rest: if the step at 10 ms
  // takes 4 ms, the step at 20 ms is waited for 6 ms.
  const auto start = std::chrono::steady_clock::now();
  for (const Step& step : steps_) {
    std::unique_lock<std::mutex> hold(mutex_);
    // True means a stop was asked for, and the step is dropped even if its time has come; false
    // means the time was reached.
    if (wake_.wait_until(hold, start + std::chrono::milliseconds(step.at_ms),
                         [this] { return stop_; }))
      return;
    // Released before Apply, so the destructor can set the flag while an observer runs; the flag
    // is then seen at the next step.
    hold.unlock();
    Apply(step);
  }
}

void NuvelaAudioSessionScript::Apply(const Step& step) {
  AVAudioSession* session = AVAudioSession::sharedInstance();
  const std::string& e = step.event;
  // Gives 0 for an argument left out. The wide bounds suffice because Check has already applied
  // each event's own range.
  auto arg_number = [&step](size_t i) {
    int64_t value = 0;
    if (i < step.args.size())
      ParseInt(step.args[i], INT64_MIN / 2, INT64_MAX / 2, &value);
    return value;
  };
  if (e == "interruption-begin") {
    const int64_t reason = arg_number(0);
    CFDictionary info{{AVAudioSessionInterruptionTypeKey, CFNumber(1)},
                      {AVAudioSessionInterruptionReasonKey, CFNumber(reason)},
                      {AVAudioSessionInterruptionWasSuspendedKey,
                       CFNumber(reason ? 1 : 0)}};
    Post(AVAudioSessionInterruptionNotification, &info);
  } else if (e == "interruption-end") {
    CFDictionary info{{AVAudioSessionInterruptionTypeKey, CFNumber(0)},
                      {AVAudioSessionInterruptionOptionKey,
                       CFNumber(arg_number(0))}};
    Post(AVAudioSessionInterruptionNotification, &info);
  } else if (e == "route") {
    // Read before the new route is set, or the notification would carry the new route as the
    // previous one. The post comes last so that observers find the new route in the session.
    RouteRef previous = session->currentRoute();
    std::vector<PortRef> inputs;
    std::vector<PortRef> outputs;
    if (PortRef in = Port(step.args[0]))
      inputs.push_back(in);
    if (PortRef out = Port(step.args[1]))
      outputs.push_back(out);
    session->SetCurrentRoute(inputs, outputs);
    CFDictionary info{{AVAudioSessionRouteChangeReasonKey,
                       CFNumber(step.args.size() > 2 ? arg_number(2) : 0)}};
    info[AVAudioSessionRouteChangePreviousRouteKey].object = previous;
    Post(AVAudioSessionRouteChangeNotification, &info);
  } else if (e == "media-lost") {
    Post(AVAudioSessionMediaServicesWereLostNotification, nullptr);
  } else if (e == "media-reset") {
    Post(AVAudioSessionMediaServicesWereResetNotification, nullptr);
  } else if (e == "call") {
    const std::string& s = step.args[0];
    CTCallCenterAnnounce(s == "incoming"    ? CTCallStateIncoming
                         : s == "connected" ? CTCallStateConnected
                         : s == "dialing"   ? CTCallStateDialing
                                            : CTCallStateDisconnected);
  } else if (e == "volume") {
    double volume = 0;
    ParseVolume(step.args[0], &volume);
    session->SetOutputVolume(static_cast<float>(volume));
  } else if (e == "other-audio") {
    session->SetOtherAudioPlaying(step.args[0] == "1");
  } else if (e == "fail") {
    // Without a third word the failure carries an error object; only noerror turns that off.
    session->FailNext(step.args[0], arg_number(1),
                      step.args.size() < 3 || step.args[2] == "error");
  } else if (e == "stall") {
    NuvelaAudioUnitStall(arg_number(0));
  } else if (e == "jitter") {
    NuvelaAudioUnitSetJitter(static_cast<int32_t>(arg_number(0)));
  } else if (e == "rate") {
    double factor = 1;
    ParseVolume(step.args[0], &factor);
    NuvelaAudioUnitSetRateFactor(factor);
  } else if (e == "permission") {
    const std::string& a = step.args[0];
    // Undetermined stores 0, so the next audio request takes the prompt answer and replaces this
    // status.
    AVCaptureDeviceSetAudioAuthorizationStatus(
        a == "granted" ? 3 : a == "denied" ? 2 : 0);
  } else if (e == "active") {
    Post(UIApplicationDidBecomeActiveNotification, nullptr);
  } else if (e == "resign") {
    Post(UIApplicationWillResignActiveNotification, nullptr);
  } else if (e == "terminate") {
    Post(UIApplicationWillTerminateNotification, nullptr);
  }
}
