/*
 * Intercepts the setters of AVAudioSession by exchanging their implementations with replacements
 * that log each call and may suppress it. A config value supplies a set of flag bits:
 * AudioSessionHook reads it and passes it to setHookFlags, which exchanges the methods when the
 * flags change between zero and non-zero. From then on a platform setter lands in its replacement,
 * which asks whether to block, forwards the call if not, and logs the result. A call is blocked
 * only if its type's bit is set, the session is marked started and the calling thread carries no
 * type tag. The flags and the started mark are shared by all threads under the hook class's
 * monitor.
 */
#include "audio/engine2/audio_device2/ios/audio_session_hook.h"

#include <execinfo.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>


#include "audio/common/audio_config_keys.h"
#include "audio/engine2/audio_device2/ios/device_model.h"
#include "base/threading/thread_type_tag.h"
#include "base/time/time.h"
#include "nuvela_base/logger/logging.h"
#include "platform/avfoundation/av_audio_session.h"
#include "platform/objc/objc_runtime.h"

namespace nuvela {
namespace {

// The call types a flag bit covers.
constexpr int32_t kTypeActive = 2;
// Also covers setMode. Types are single bits, so flags of 6 block activation and category changes
// together, while flags of 1 match no type and leave a hook that only logs.
constexpr int32_t kTypeCategory = 4;
constexpr int32_t kTypeIOBuffer = 8;
constexpr int32_t kTypeOverride = 16;
constexpr int kMaxFrames = 256;
constexpr int kShownFrames = 6;
// The innermost frames are getCallerDescription, PrintLog and the replacement setter, as long as
// none is inlined. Skipping three of six leaves up to three frames of the caller.
constexpr int kOwnFrames = 3;

// The class-level state, guarded by the hook class's monitor.
int32_t g_hook_flags = 0;
bool g_session_started = false;

// Declared early because the monitor holder below locks on this class.
Class HookClass();

// Holds the hook class's @synchronized monitor for a scope.
class ClassMonitorHold {
 public:
  // Locks the class object, so every holder excludes the others whichever thread it runs on. The
  // destructor releases it on each way out of the scope.
  ClassMonitorHold() { objc_sync_enter(HookClass()); }
  ~ClassMonitorHold() { objc_sync_exit(HookClass()); }
  ClassMonitorHold(const ClassMonitorHold&) = delete;
  ClassMonitorHold& operator=(const ClassMonitorHold&) = delete;
};

std::string Format(const char* format, va_list args) {
  // The first vsnprintf only measures and uses up its argument list, so it works on a copy and
  // leaves the original for the second pass.
  va_list copy;
  va_copy(copy, args);
  const int size = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // Covers both a formatting error (negative) and an empty result.
  if (size <= 0)
    return std::string();
  // One extra character makes room for the terminator that vsnprintf writes: a text of 5 needs 6,
  // and the resize below drops the terminator again.
  std::string text(static_cast<size_t>(size) + 1, '\0');
  vsnprintf(&text[0], text.size(), format, args);
  text.resize(static_cast<size_t>(size));
  return text;
}

void PrintLog(bool blocked, const char* format, ...) PRINTF_FORMAT(2, 3);
// The messages passed in end with "]", which closes the outer bracket opened here, as in
// "[[AVAudioSession sharedInstance] setActive:1 error:(null)], by nuvela=true blocked=0
// callstack=".
void PrintLog(bool blocked, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string message = Format(format, args);
  va_end(args);
  // A type tag marks the thread as one of the library's own. The stack is collected only for other
  // threads, where the caller is unknown, which spares tagged threads the cost of a backtrace.
  const bool own = base::CurrentThreadHasTypeTag();
  const std::string stack =
      own ? std::string()
          : VoxCore_NuvelaAudioSessionHookImpl::getCallerDescription();
  const std::string line = "[[AVAudioSession sharedInstance] " + message +
                           ", by nuvela=" + (own ? "true" : "false") +
                           " blocked=" + (blocked ? "1" : "0") +
                           " callstack=" + stack;
  LogPrintPlain(0, __FILE__, __LINE__, "%s", line.c_str());
}

// Callers may pass no error pointer at all, or one that still holds null; both are shown as
// "(null)".
std::string ErrorText(NSError** error) {
  return error && *error ? (*error)->description() : "(null)";
}

SEL S(const char* name) {
  return sel_registerName(name);
}

bool Blocked(int32_t type) {
  return VoxCore_NuvelaAudioSessionHookImpl::shouldBlockAudioSessionCallWithType(
      type);
}

// The replacement methods. After the exchange their selectors ("nuvela...")
// run the platform's own setters.
BOOL NuvelaSetActive(id self, SEL, BOOL active, NSError** error) {
  const bool blocked = Blocked(kTypeActive);
  // A blocked call answers YES and leaves the error untouched, so the caller carries on as if the
  // setter had worked. The other blockable replacements do the same.
  const BOOL result = blocked ? YES
                              : objc_msgSend<BOOL, BOOL, NSError**>(
                                    self, S("nuvelaSetActive:error:"), active,
                                    error);
  // Logged after the forwarded call, so that an error set by the platform appears in the line.
  PrintLog(blocked, "setActive:%d error:%s]", active ? 1 : 0,
           ErrorText(error).c_str());
  return result;
}

BOOL NuvelaSetActiveWithOptions(id self, SEL, BOOL active, NSUInteger options,
                                NSError** error) {
  const bool blocked = Blocked(kTypeActive);
  const BOOL result =
      blocked ? YES
              : objc_msgSend<BOOL, BOOL, NSUInteger, NSError**>(
                    self, S("nuvelaSetActive:withOptions:error:"), active,
                    options, error);
  PrintLog(blocked, "setActive:%d withOptions:%lu error:%s]", active ? 1 : 0,
           static_cast<unsigned long>(options), ErrorText(error).c_str());
  return result;
}

BOOL NuvelaSetCategory(id self, SEL, const NSString* category,
                       NSError** error) {
  const bool blocked = Blocked(kTypeCategory);
  const BOOL result = blocked ? YES
                              : objc_msgSend<BOOL, const NSString*, NSError**>(
                                    self, S("nuvelaSetCategory:error:"),
                                    category, error);
  PrintLog(blocked, "setCategory:%s error:%s]", category->c_str(),
           ErrorText(error).c_str());
  return result;
}

BOOL NuvelaSetCategoryModeOptions(id self, SEL, const NSString* category,
                                  const NSString* mode, NSUInteger options,
                                  NSError** error) {
  const bool blocked = Blocked(kTypeCategory);
  const BOOL result =
      blocked ? YES
              : objc_msgSend<BOOL, const NSString*, const NSString*, NSUInteger,
                             NSError**>(
                    self, S("nuvelaSetCategory:mode:options:error:"), category,
                    mode, options, error);
  PrintLog(blocked, "setCategory:%s mode:%s options:%lu error:%s]",
           category->c_str(), mode->c_str(),
           static_cast<unsigned long>(options), ErrorText(error).c_str());
  return result;
}

BOOL NuvelaSetCategoryWithOptions(id self, SEL, const NSString* category,
                                  NSUInteger options, NSError** error) {
  const bool blocked = Blocked(kTypeCategory);
  const BOOL result =
      blocked ? YES
              : objc_msgSend<BOOL, const NSString*, NSUInteger, NSError**>(
                    self, S("nuvelaSetCategory:withOptions:error:"), category,
                    options, error);
  PrintLog(blocked, "setCategory:%s withOptions:%lu error:%s]",
           category->c_str(), static_cast<unsigned long>(options),
           ErrorText(error).c_str());
  return result;
}

BOOL NuvelaSetCategoryModePolicyOptions(id self, SEL, const NSString* category,
                                        const NSString* mode, NSUInteger policy,
                                        NSUInteger options, NSError** error) {
  const bool blocked = Blocked(kTypeCategory);
  const BOOL result =
      blocked ? YES
              : objc_msgSend<BOOL, const NSString*, const NSString*, NSUInteger,
                             NSUInteger, NSError**>(
                    self,
                    S("nuvelaSetCategory:mode:routeSharingPolicy:options:"
                      "error:"),
                    category, mode, policy, options, error);
  PrintLog(blocked,
           "setCategory:%s mode:%s routeSharingPolicy:%lu options:%lu "
           "error:%s]",
           category->c_str(), mode->c_str(), static_cast<unsigned long>(policy),
           static_cast<unsigned long>(options), ErrorText(error).c_str());
  return result;
}

BOOL NuvelaSetMode(id self, SEL, const NSString* mode, NSError** error) {
  // The mode has no bit of its own: blocking category changes blocks mode changes too.
  const bool blocked = Blocked(kTypeCategory);
  const BOOL result = blocked ? YES
                              : objc_msgSend<BOOL, const NSString*, NSError**>(
                                    self, S("nuvelaSetMode:error:"), mode,
                                    error);
  PrintLog(blocked, "setMode:%s error:%s]", mode->c_str(),
           ErrorText(error).c_str());
  return result;
}

BOOL NuvelaSetPreferredIOBufferDuration(id self, SEL, double seconds,
                                        NSError** error) {
  const bool blocked = Blocked(kTypeIOBuffer);
  const BOOL result =
      blocked ? YES
              : objc_msgSend<BOOL, double, NSError**>(
                    self, S("nuvelaSetPreferredIOBufferDuration:error:"),
                    seconds, error);
  PrintLog(blocked, "setPreferredIOBufferDuration:%lf error:%s]", seconds,
           ErrorText(error).c_str());
  return result;
}

BOOL NuvelaSetPreferredSampleRate(id self, SEL, double rate, NSError** error) {
  // Forwarded without asking Blocked, since no flag bit covers the sample rate. The same goes for
  // the channel counts and the preferred input, whose replacements only log.
  const BOOL result = objc_msgSend<BOOL, double, NSError**>(
      self, S("nuvelaSetPreferredSampleRate:error:"), rate, error);
  PrintLog(false, "setPreferredSampleRate:%lf error:%s]", rate,
           ErrorText(error).c_str());
  return result;
}

BOOL NuvelaSetPreferredOutputChannels(id self, SEL, NSInteger count,
                                      NSError** error) {
  const BOOL result = objc_msgSend<BOOL, NSInteger, NSError**>(
      self, S("nuvelaSetPreferredOutputNumberOfChannels:error:"), count, error);
  PrintLog(false, "setPreferredOutputNumberOfChannels:%ld error:%s]",
           static_cast<long>(count), ErrorText(error).c_str());
  return result;
}

BOOL NuvelaOverrideOutputAudioPort(id self, SEL, NSUInteger port,
                                   NSError** error) {
  const bool blocked = Blocked(kTypeOverride);
  const BOOL result =
      blocked ? YES
              : objc_msgSend<BOOL, NSUInteger, NSError**>(
                    self, S("nuvelaOverrideOutputAudioPort:error:"), port,
                    error);
  PrintLog(blocked, "overrideOutputAudioPort:%lu error:%s]",
           static_cast<unsigned long>(port), ErrorText(error).c_str());
  return result;
}

BOOL NuvelaSetPreferredInput(id self, SEL, const PortRef* port,
                             NSError** error) {
  // The port arrives as a pointer to a PortRef, and the reference behind it may be null, which
  // clears the preference and is logged as "(null)".
  const BOOL result = objc_msgSend<BOOL, const PortRef*, NSError**>(
      self, S("nuvelaSetPreferredInput:error:"), port, error);
  PrintLog(false, "setPreferredInput:%s error:%s]",
           *port ? (*port)->portType.c_str() : "(null)",
           ErrorText(error).c_str());
  return result;
}

BOOL NuvelaSetPreferredInputChannels(id self, SEL, NSInteger count,
                                     NSError** error) {
  const BOOL result = objc_msgSend<BOOL, NSInteger, NSError**>(
      self, S("nuvelaSetPreferredInputNumberOfChannels:error:"), count, error);
  PrintLog(false, "setPreferredInputNumberOfChannels:%ld error:%s]",
           static_cast<long>(count), ErrorText(error).c_str());
  return result;
}

// One exchange: the platform's selector, the selector its replacement is registered under, the
// function itself and its Objective-C type encoding.
struct Pair {
  const char* platform;
  const char* replacement;
  IMP imp;
  // Return type first, then self (@) and the selector (:), then the arguments. "B@:BQ^@" is a BOOL
  // result with a BOOL, an unsigned 64-bit integer and a pointer to an object. It must match the
  // function's signature.
  const char* types;
};

// The hook class: it owns the replacement methods under their selectors.
Class HookClass() {
  // The static registers the class once, on first use, even if several threads arrive together.
  static Class cls = [] {
    Class c = objc_registerClass("VoxCore_NuvelaAudioSessionHookImpl");
    return c;
  }();
  return cls;
}

const std::vector<Pair>& Pairs() {
  // Built once and kept for the life of the process. A new setter needs a replacement function and
  // a row here; both installing and removing work from this list.
  static const std::vector<Pair>* pairs = [] {
    auto* list = new std::vector<Pair>{
        {"setActive:error:", "nuvelaSetActive:error:",
         reinterpret_cast<IMP>(&NuvelaSetActive), "B@:B^@"},
        {"setActive:withOptions:error:", "nuvelaSetActive:withOptions:error:",
         reinterpret_cast<IMP>(&NuvelaSetActiveWithOptions), "B@:BQ^@"},
        {"setCategory:error:", "nuvelaSetCategory:error:",
         reinterpret_cast<IMP>(&NuvelaSetCategory), "B@:@^@"},
        {"setCategory:mode:options:error:",
         "nuvelaSetCategory:mode:options:error:",
         reinterpret_cast<IMP>(&NuvelaSetCategoryModeOptions), "B@:@@Q^@"},
        {"setCategory:withOptions:error:",
         "nuvelaSetCategory:withOptions:error:",
         reinterpret_cast<IMP>(&NuvelaSetCategoryWithOptions), "B@:@Q^@"},
        {"setCategory:mode:routeSharingPolicy:options:error:",
         "nuvelaSetCategory:mode:routeSharingPolicy:options:error:",
         reinterpret_cast<IMP>(&NuvelaSetCategoryModePolicyOptions),
         "B@:@@QQ^@"},
        {"setMode:error:", "nuvelaSetMode:error:",
         reinterpret_cast<IMP>(&NuvelaSetMode), "B@:@^@"},
        {"setPreferredIOBufferDuration:error:",
         "nuvelaSetPreferredIOBufferDuration:error:",
         reinterpret_cast<IMP>(&NuvelaSetPreferredIOBufferDuration), "B@:d^@"},
        {"setPreferredSampleRate:error:", "nuvelaSetPreferredSampleRate:error:",
         reinterpret_cast<IMP>(&NuvelaSetPreferredSampleRate), "B@:d^@"},
        {"setPreferredOutputNumberOfChannels:error:",
         "nuvelaSetPreferredOutputNumberOfChannels:error:",
         reinterpret_cast<IMP>(&NuvelaSetPreferredOutputChannels), "B@:q^@"},
        {"overrideOutputAudioPort:error:",
         "nuvelaOverrideOutputAudioPort:error:",
         reinterpret_cast<IMP>(&NuvelaOverrideOutputAudioPort), "B@:Q^@"},
        {"setPreferredInput:error:", "nuvelaSetPreferredInput:error:",
         reinterpret_cast<IMP>(&NuvelaSetPreferredInput), "B@:@^@"},
        {"setPreferredInputNumberOfChannels:error:",
         "nuvelaSetPreferredInputNumberOfChannels:error:",
         reinterpret_cast<IMP>(&NuvelaSetPreferredInputChannels), "B@:q^@"},
    };
    Class hook = HookClass();
    // SwizzleMethod looks the replacements up on the hook class, so they have to be added there
    // before the list is handed out.
    for (const Pair& pair : *list)
      class_addMethod(hook, sel_registerName(pair.replacement), pair.imp,
                      pair.types);
    return list;
  }();
  return *pairs;
}

void SwizzleMethod(Class target, SEL origin, SEL swizzle) {
  // Equal selectors are refused because there would be nothing to exchange.
  if (!target || !origin || !swizzle || origin == swizzle)
    return;
  Method replacement = class_getInstanceMethod(HookClass(), swizzle);
  if (!replacement)
    return;
  // Adds the replacement under its own selector on the first pass. Later the target already has
  // that selector, so the call changes nothing and keeps whatever implementation the last exchange
  // put there.
  class_addMethod(target, swizzle, method_getImplementation(replacement),
                  method_getTypeEncoding(replacement));
  // Running this twice restores the start: the first exchange makes the platform selector run the
  // replacement and the "nuvela" selector run the platform's code, and the second swaps them back.
  method_exchangeImplementations(class_getInstanceMethod(target, origin),
                                 class_getInstanceMethod(target, swizzle));
}

}  // namespace

void VoxCore_NuvelaAudioSessionHookImpl::setHookFlags(int32_t flags) {
  ClassMonitorHold hold;
  if (flags != g_hook_flags)
    LogPrintPlain(0, __FILE__, __LINE__, "enableHook: 0x%x",
                  static_cast<unsigned>(flags));
  // The exchange is a toggle, so it may run only when the hook goes on or off. 0 to 4 installs it,
  // 4 to 6 merely changes the bits, and 6 to 0 removes it; toggling on 4 to 6 would take the hook
  // out while flags are set.
  if ((g_hook_flags == 0) != (flags == 0))
    swizzleMethods();
  g_hook_flags = flags;
}

void VoxCore_NuvelaAudioSessionHookImpl::markAudioSessionStarted(bool started) {
  ClassMonitorHold hold;
  g_session_started = started;
}

bool VoxCore_NuvelaAudioSessionHookImpl::shouldBlockAudioSessionCallWithType(
    int32_t type) {
  ClassMonitorHold hold;
  // All three conditions must hold. With flags 6, a buffer duration call (8) passes because 8 & 6
  // is 0, and a category call (4) is blocked only after the session was marked started, and only
  // on an untagged thread.
  return (type & g_hook_flags) != 0 && g_session_started &&
         !base::CurrentThreadHasTypeTag();
}

int32_t VoxCore_NuvelaAudioSessionHookImpl::hookFlags() {
  ClassMonitorHold hold;
  return g_hook_flags;
}

bool VoxCore_NuvelaAudioSessionHookImpl::sessionStarted() {
  ClassMonitorHold hold;
  return g_session_started;
}

std::string VoxCore_NuvelaAudioSessionHookImpl::getCallerDescription() {
  const base::TimeTicks start = base::TimeTicks::Now();
  void* frames[kMaxFrames];
  const int count = backtrace(frames, kMaxFrames);
  const int n = count < kShownFrames ? count : kShownFrames;
  std::string text;
  // At least one frame must remain after the three skipped ones; otherwise only the cost is
  // reported.
  if (n >= 4) {
    char** symbols = backtrace_symbols(frames, n);
    if (symbols) {
      for (int i = kOwnFrames; i < n; ++i)
        text += std::string(symbols[i]) + " -> ";
      // backtrace_symbols returns a single allocation that holds the array and its strings, so one
      // free releases everything and the strings must be copied before it.
      free(symbols);
    }
  }
  // Whole milliseconds, rounded down: 1500 microseconds are reported as 1, and anything under 1000
  // as 0.
  text += "cost " +
          std::to_string((base::TimeTicks::Now() - start).InMicroseconds() / 1000);
  return text;
}

// Flips the hook state without knowing which way it goes. Its caller decides when that is due and
// holds the class monitor meanwhile.
void VoxCore_NuvelaAudioSessionHookImpl::swizzleMethods() {
  Class target = NSClassFromString("AVAudioSession");
  if (!target)
    return;
  // The setter with a route sharing policy exists from iOS 11, so its row is left out on older
  // systems.
  const bool policy_setter = IsOsVersionAtLeast(11, 0);
  for (const Pair& pair : Pairs()) {
    if (!policy_setter &&
        std::string(pair.platform) ==
            "setCategory:mode:routeSharingPolicy:options:error:")
      continue;
    SwizzleMethod(target, sel_registerName(pair.platform),
                  sel_registerName(pair.replacement));
  }
}

// The object has to live in a shared_ptr, because Init and Uninit call shared_from_this.
std::shared_ptr<AudioSessionHook> AudioSessionHook::Create() {
  return std::shared_ptr<AudioSessionHook>(new AudioSessionHook());
}

AudioSessionHook::~AudioSessionHook() = default;

void AudioSessionHook::Init() {
  // Puts the current value into effect at once; later changes come in through OnConfigChanged.
  ApplyHookFlags();
  ConfigCenter::AddObserver(
      IosAudioConfigKeys::GetInstance().ios_enable_hook_audio_session,
      std::weak_ptr<ConfigObserver>(shared_from_this()));
}

// Must run while a shared_ptr still owns the object, so it cannot be left to the destructor. It
// only ends the observation: the flags applied last stay in force.
void AudioSessionHook::Uninit() {
  ConfigCenter::RemoveObserver(
      IosAudioConfigKeys::GetInstance().ios_enable_hook_audio_session,
      std::weak_ptr<ConfigObserver>(shared_from_this()));
}

void AudioSessionHook::MarkAudioSessionStarted(bool started) {
  VoxCore_NuvelaAudioSessionHookImpl::markAudioSessionStarted(started);
}

void AudioSessionHook::ApplyHookFlags() {
  // An unset key reads as 0, which means no hook.
  VoxCore_NuvelaAudioSessionHookImpl::setHookFlags(GetConfigInt(
      IosAudioConfigKeys::GetInstance().ios_enable_hook_audio_session, 0));
}

// The argument is not needed: a single key is observed, and its value is read afresh.
void AudioSessionHook::OnConfigChanged(const std::string&) {
  ApplyHookFlags();
}

}  // namespace nuvela
