/*
 * Answers questions about the device model and OS version from system facts that tests can
 * override. The model checks read the text through CurrentDeviceModel() and keep their answer in
 * an atomic per question, while the version comparison parses its text anew on each call.
 * Overrides and cached answers are process-wide, so replacing the facts must also clear the
 * caches.
 */
#include "audio/engine2/audio_device2/ios/device_model.h"

#include <ctype.h>
#include <stdint.h>

#include <atomic>
#include <mutex>

#include "nuvela_base/system/system_info.h"
#include "platform/uikit/ui_device.h"

namespace nuvela {
namespace {

// -1: not computed yet; 0 or 1: the answer.
std::atomic<int> g_ipad{-1};
std::atomic<int> g_old{-1};
std::atomic<int> g_voip_disabled{-1};

// The mutex guards the two strings. The flag lets readers skip the lock while no override is set.
struct Overrides {
  std::mutex mutex;
  std::optional<std::string> model;
  std::optional<std::string> os_version;
  std::atomic<bool> any{false};
};

// The object is never deleted, so calls made during process exit still find it.
Overrides& GetOverrides() {
  static Overrides* overrides = new Overrides();
  return *overrides;
}

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// Threads that find -1 together each run |compute| and store their result, so it must give the
// same answer in each.
template <class Compute>
bool Cached(std::atomic<int>* cache, Compute compute) {
  const int known = cache->load(std::memory_order_acquire);
  if (known >= 0)
    return known == 1;
  const bool answer = compute();
  cache->store(answer ? 1 : 0, std::memory_order_release);
  return answer;
}

}  // namespace

std::string CurrentDeviceModel() {
  Overrides& overrides = GetOverrides();
  if (overrides.any.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> hold(overrides.mutex);
    // The flag may be set for the version alone, so the field itself is checked too. The copy is
    // made under the lock.
    if (overrides.model)
      return *overrides.model;
  }
  return SystemInfo::GetDeviceModel();
}

std::string CurrentOsVersion() {
  Overrides& overrides = GetOverrides();
  if (overrides.any.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> hold(overrides.mutex);
    if (overrides.os_version)
      return *overrides.os_version;
  }
  return SystemInfo::GetOsVersion();
}

// The new facts go in before the caches are cleared. In the opposite order a check running in
// between could cache an answer for the old model.
void SetDeviceFactsForTesting(std::optional<std::string> model,
                              std::optional<std::string> os_version) {
  Overrides& overrides = GetOverrides();
  {
    std::lock_guard<std::mutex> hold(overrides.mutex);
    overrides.model = std::move(model);
    overrides.os_version = std::move(os_version);
    overrides.any.store(overrides.model || overrides.os_version,
                        std::memory_order_release);
  }
  g_ipad.store(-1);
  g_old.store(-1);
  g_voip_disabled.store(-1);
}

int CompareNumeric(const std::string& a, const std::string& b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (isdigit(static_cast<unsigned char>(a[i])) &&
        isdigit(static_cast<unsigned char>(b[j]))) {
      size_t ei = i;
      size_t ej = j;
      // Leading zeros are skipped, so "06" equals "6". A run of zeros alone becomes empty and
      // sorts below any other number.
      while (ei < a.size() && a[ei] == '0')
        ++ei;
      while (ej < b.size() && b[ej] == '0')
        ++ej;
      size_t di = ei;
      size_t dj = ej;
      while (di < a.size() && isdigit(static_cast<unsigned char>(a[di])))
        ++di;
      while (dj < b.size() && isdigit(static_cast<unsigned char>(b[dj])))
        ++dj;
      // Longer digit runs (without leading zeros) are larger numbers.
      if (di - ei != dj - ej)
        return di - ei < dj - ej ? -1 : 1;
      // With equal lengths and no leading zeros, text order is numeric order.
      const int c = a.compare(ei, di - ei, b, ej, dj - ej);
      if (c != 0)
        return c < 0 ? -1 : 1;
      i = di;
      j = dj;
      continue;
    }
    if (a[i] != b[j])
      return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j])
                 ? -1
                 : 1;
    ++i;
    ++j;
  }
  if (i == a.size() && j == b.size())
    return 0;
  // The text that ran out first is a prefix of the other and sorts lower: "iPhone" comes before
  // "iPhone9,0".
  return i == a.size() ? -1 : 1;
}

namespace {

// Shares the override with CurrentOsVersion() but falls back to a different system source.
std::string NumericOsVersion() {
  Overrides& overrides = GetOverrides();
  if (overrides.any.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> hold(overrides.mutex);
    if (overrides.os_version)
      return *overrides.os_version;
  }
  return UIDeviceCurrentSystemVersion();
}

}  // namespace

bool IsOsVersionAtLeast(int major, int minor) {
  const std::string version = NumericOsVersion();
  int parts[2] = {0, 0};
  size_t pos = 0;
  for (int k = 0; k < 2 && pos < version.size(); ++k) {
    int64_t value = 0;
    size_t start = pos;
    while (pos < version.size() && isdigit(static_cast<unsigned char>(version[pos]))) {
      // Stops growing at six digits at most, so a long run such as 99999999999999 ends as 999999
      // and cannot overflow. The remaining digits are still consumed so that the dot after them is
      // found.
      if (value < 100000)
        value = value * 10 + (version[pos] - '0');
      ++pos;
    }
    if (pos == start)
      break;
    parts[k] = static_cast<int>(value);
    if (pos >= version.size() || version[pos] != '.')
      break;
    ++pos;
  }
  // The minor part counts only when the majors are equal: 14.4.9 gives {14, 4} and fails 14.5,
  // while 15 gives {15, 0} and passes.
  return parts[0] != major ? parts[0] > major : parts[1] >= minor;
}

bool IsIPadDevice() {
  return Cached(&g_ipad, [] {
    return CurrentDeviceModel().find("iPad") != std::string::npos;
  });
}

bool IsOldDeviceModel() {
  return Cached(&g_old, [] {
    const std::string model = CurrentDeviceModel();
    for (unsigned char c : model) {
      if (c > 0x7F)
        return false;  // not ASCII text
    }
    // "iPhone8,4" is below the bound since 8 < 9; "iPhone9,1" is not, since 1 > 0 after the comma.
    if (StartsWith(model, "iPhone"))
      return CompareNumeric(model, "iPhone9,0") < 0;
    if (StartsWith(model, "iPad"))
      return CompareNumeric(model, "iPad6,0") < 0;
    return StartsWith(model, "iPod") || StartsWith(model, "Watch");
  });
}

// Both texts must match exactly, so "13.3.1" does not count as "13.3". The two iPad models match
// on any version.
bool IsVoipModeDisabledDevice() {
  return Cached(&g_voip_disabled, [] {
    const std::string model = CurrentDeviceModel();
    if (model == "iPad7,1" || model == "iPad7,2")
      return true;
    return (model == "iPhone12,1" || model == "iPhone12,5") &&
           CurrentOsVersion() == "13.3";
  });
}

}  // namespace nuvela
