/*
 * Forwards each request to the shared AVAudioSession and turns the platform's answer into a
 * success flag and, for some setters, a numeric error code. Every setter follows the same path: it
 * starts with a null error, makes the platform call, then logs the outcome, passes it through
 * Finish, or both. No state is kept between calls, so the order of calls matters only to the
 * platform session.
 */
#include "audio/engine2/audio_device2/ios/audio_session.h"

#include "audio/engine2/audio_device2/ios/device_model.h"
#include "nuvela_base/logger/logging.h"

namespace nuvela {
namespace {

// The code is taken from the error object only when the call failed and there is one. A failure
// with code 7 gives 7, but a failure without an error object gives 0, the same as success, so
// callers must test the returned flag and not the code.
bool Finish(bool ok, NSError* error, int64_t* error_code) {
  if (error_code)
    *error_code = ok || !error ? 0 : error->code;
  return ok;
}

}  // namespace

AudioSession* AudioSession::GetInstance() {
  // Allocated once on first use and never deleted, so it can still be used while other static
  // objects are being destroyed.
  static AudioSession* session = new AudioSession();
  return session;
}

bool AudioSession::SetActive(bool active, uint64_t options) {
  NSError* error = nullptr;
  const bool ok = AVAudioSession::sharedInstance()->setActive_withOptions_error(
      active, options, &error);
  LogApiCall("setActive",
             "active = " + std::to_string(active ? 1 : 0) +
                 ", options = " + std::to_string(options),
             ok, error);
  return ok;
}

bool AudioSession::SetCategory(const std::string& category,
                               int64_t* error_code) {
  NSError* error = nullptr;
  const bool ok =
      AVAudioSession::sharedInstance()->setCategory_error(category, &error);
  return Finish(ok, error, error_code);
}

bool AudioSession::SetCategoryWithOptions(const std::string& category,
                                          uint64_t options,
                                          int64_t* error_code) {
  NSError* error = nullptr;
  const bool ok = AVAudioSession::sharedInstance()->setCategory_withOptions_error(
      category, options, &error);
  return Finish(ok, error, error_code);
}

bool AudioSession::SetCategoryModeOptions(const std::string& category,
                                          const std::string& mode,
                                          uint64_t options,
                                          int64_t* error_code) {
  // The setter that takes category, mode and options together exists from iOS 10. Older systems
  // get false with code 0, which looks like a failure without an error object.
  if (!IsOsVersionAtLeast(10, 0)) {
    if (error_code)
      *error_code = 0;
    return false;
  }
  NSError* error = nullptr;
  const bool ok =
      AVAudioSession::sharedInstance()->setCategory_mode_options_error(
          category, mode, options, &error);
  return Finish(ok, error, error_code);
}

bool AudioSession::SetMode(const std::string& mode, int64_t* error_code) {
  NSError* error = nullptr;
  const bool ok = AVAudioSession::sharedInstance()->setMode_error(mode, &error);
  return Finish(ok, error, error_code);
}

// The error object is dropped and nothing is logged here or in SetPreferredSampleRate, so the
// returned flag is the only trace of a refusal.
bool AudioSession::SetPreferredIOBufferDuration(double seconds) {
  NSError* error = nullptr;
  return AVAudioSession::sharedInstance()->setPreferredIOBufferDuration_error(
      seconds, &error);
}

bool AudioSession::SetPreferredSampleRate(double hertz) {
  NSError* error = nullptr;
  return AVAudioSession::sharedInstance()->setPreferredSampleRate_error(
      hertz, &error);
}

bool AudioSession::SetPreferredInput(PortRef port, int64_t* error_code) {
  NSError* error = nullptr;
  const bool ok = AVAudioSession::sharedInstance()->setPreferredInput_error(
      std::move(port), &error);
  // The port was moved into the call above and must not be read here.
  LogApiCall("setPreferredInput", "", ok, error);
  return Finish(ok, error, error_code);
}

bool AudioSession::OverrideOutputAudioPort(uint64_t port) {
  NSError* error = nullptr;
  const bool ok =
      AVAudioSession::sharedInstance()->overrideOutputAudioPort_error(port,
                                                                      &error);
  LogApiCall("overrideOutputAudioPort", "port = " + std::to_string(port), ok,
             error);
  return ok;
}

void AudioSession::LogApiCall(const std::string& api,
                              const std::string& parameters,
                              bool succeeded,
                              const NSError* error) {
  std::string text = "AudioSessionApiCall ";
  text += succeeded ? "success" : "error";
  text += ", api: " + api;
  if (!parameters.empty())
    text += ", " + parameters;
  // The reason is added only for a failure that came with an error object; a success never shows
  // one, even if the platform filled it in.
  if (!succeeded && error)
    text += ", reason: " + error->description();
  // The text goes through "%s" because an error description may contain percent signs, which would
  // otherwise be read as format directives.
  LogPrintPlain(0, __FILE__, __LINE__, "%s", text.c_str());
}

}  // namespace nuvela
