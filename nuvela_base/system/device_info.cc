// The device and bundle getters of SystemInfo and the CPU score.
#include <sys/utsname.h>

#include <ctype.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>

#include "base/strings/utf_string_conversion_utils.h"
#include "base/time/default_tick_clock.h"
#include "nuvela_base/logger/logging.h"
#include "nuvela_base/system/system_info.h"
#include "platform/foundation/ns_bundle.h"
#include "platform/foundation/ns_user_defaults.h"
#include "platform/foundation/ns_uuid.h"
#include "platform/system_configuration/reachability.h"
#include "platform/uikit/ui_device.h"

namespace nuvela {

namespace {

struct ScoreRow {
  uint32_t major;
  uint32_t score;
};

constexpr ScoreRow kIPhoneScores[] = {
    {1, 1},   {2, 1},   {3, 1},   {4, 1},   {5, 1},   {6, 3},
    {7, 12},  {8, 17},  {9, 22},  {10, 33}, {11, 38}, {12, 53},
    {13, 55}, {14, 57}, {15, 62}, {16, 64}, {17, 67}, {18, 69},
};

// Majors 9 and 10 have no row and lie below the last one, 17, so "iPad9,1" scores 0 rather than an
// estimate.
constexpr ScoreRow kIPadScores[] = {
    {1, 1},   {2, 1},   {3, 1},   {4, 3},   {5, 12},
    {6, 17},  {7, 22},  {8, 49},  {11, 38}, {12, 53},
    {13, 55}, {14, 57}, {15, 62}, {16, 64}, {17, 69},
};

// ReadUnicodeCharacter leaves i on the last byte of the character it read, and the loop's ++i then
// steps to the next one. An empty text passes.
bool IsUtf8(const std::string& text) {
  int32_t length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length; ++i) {
    uint32_t code_point;
    if (!base::ReadUnicodeCharacter(text.data(), length, &i, &code_point))
      return false;
  }
  return true;
}

// A text computed once and kept for the process.
template <std::string (*Compute)()>
std::string Cached() {
  // Each Compute function gets its own static, set on the first call while other threads wait. The
  // string is never freed, so it stays usable during process exit; an empty result is kept too.
  static const std::string* const value = new std::string(Compute());
  return *value;
}

std::string ReadMachine() {
  struct utsname name;
  if (uname(&name) != 0)
    return std::string();
  return name.machine;
}

std::string ReadModel() {
  return Cached<ReadMachine>();
}
std::string ReadOsVersion() {
  return UIDeviceSystemVersion();
}
std::string ReadBundleId() {
  return NSBundleMainInfoString("CFBundleIdentifier");
}
std::string ReadAppVersion() {
  return NSBundleMainInfoString("CFBundleShortVersionString");
}
std::string ReadAppName() {
  for (const char* key :
       {"CFBundleDisplayName", "CFBundleName", "CFBundleIdentifier"}) {
    std::string value = NSBundleMainInfoString(key);
    if (!value.empty())
      return value;
  }
  return std::string();
}

// A stored non-empty value wins; otherwise a new one is made and saved for later launches. Running
// under Cached keeps concurrent first callers from each saving a different value.
std::string ReadDeviceUuid() {
  std::shared_ptr<NSUserDefaults> defaults =
      NSUserDefaults::initWithSuiteName("zr.tableName.DeviceInfo");
  std::optional<std::string> stored =
      defaults->stringForKey("DEVICE_INFO_UUID_KEY");
  if (stored && !stored->empty())
    return *stored;
  std::string made = NSUUIDString();
  defaults->setObject(made, "DEVICE_INFO_UUID_KEY");
  return made;
}

constexpr int64_t kNetworkCacheUs = 1500000;

// 0 when no override is set; the score plus one otherwise.
std::atomic<uint64_t> g_score_override{0};

}  // namespace

// Looks the major number up exactly, and past the table's end adds 2 points per step. "iPhone14,5"
// finds 57; "iPhone20,1" has no row, so it gets 69 + (20 - 18) * 2 = 73. Malformed text, other
// families and majors in a gap give 0.
uint32_t GetCpuScoreForModel(const std::string& model) {
  if (!IsUtf8(model)) {
    LogPrint(2, __FILE__, __LINE__, "invalid device model: %s", model.c_str());
    return 0;
  }
  std::string first = model.substr(0, model.find(','));
  const ScoreRow* rows = nullptr;
  size_t count = 0;
  size_t prefix = 0;
  if (first.compare(0, 6, "iPhone") == 0) {
    rows = kIPhoneScores;
    count = std::size(kIPhoneScores);
    prefix = 6;
  } else if (first.compare(0, 4, "iPad") == 0) {
    rows = kIPadScores;
    count = std::size(kIPadScores);
    prefix = 4;
  } else {
    // Not an Apple model (a simulator, or another system): no score is an
    // expected answer here, and callers have their default.
    LogPrint(0, __FILE__, __LINE__, "unsupported device model: %s",
             model.c_str());
    return 0;
  }
  uint32_t major = 0;
  for (size_t i = prefix;
       i < first.size() && first[i] >= '0' && first[i] <= '9'; ++i) {
    // Saturates at UINT32_MAX, so a long run of digits cannot wrap round to a small major that
    // matches a row. Without digits major stays 0, which has no row.
    uint64_t next =
        uint64_t{major} * 10 + static_cast<uint32_t>(first[i] - '0');
    major = next > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(next);
  }
  for (size_t i = 0; i < count; ++i) {
    if (rows[i].major == major) {
      LogPrint(0, __FILE__, __LINE__,
               "find cpu score in list, score: %u, platform_identifier: %s",
               rows[i].score, model.c_str());
      return rows[i].score;
    }
  }
  const ScoreRow& last = rows[count - 1];
  if (major >= last.major) {
    // Computed in 64 bits, since a saturated major gives about 8.6 billion before the clamp.
    uint64_t score = last.score + (uint64_t{major} - last.major) * 2;
    uint32_t clamped =
        score > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(score);
    LogPrint(1, __FILE__, __LINE__,
             "calculated cpu score: %u, platform_identifier: %s", clamped,
             model.c_str());
    return clamped;
  }
  LogPrint(2, __FILE__, __LINE__, "invalid model number: %s", model.c_str());
  return 0;
}

std::string SystemInfo::GetDeviceModel() {
  return ReadModel();
}
std::string SystemInfo::GetDeviceType() {
  return Cached<ReadModel>();
}
std::string SystemInfo::GetOsVersion() {
  return Cached<ReadOsVersion>();
}
std::string SystemInfo::GetAppName() {
  return Cached<ReadAppName>();
}
std::string SystemInfo::GetBundleId() {
  return Cached<ReadBundleId>();
}
std::string SystemInfo::GetAppVersion() {
  return Cached<ReadAppVersion>();
}
namespace {
// Logs and performance lines name the system the code runs on. The
// protocols' platform fields are not this name: they keep the values their
// peers know (GetPlatformType, and the recognition request's own field).
std::string ReadPlatformName() {
  std::string name = UIDeviceSystemName();
  // tolower is defined only for unsigned char values and EOF, so a negative char has to be cast
  // first.
  for (char& c : name)
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return name;
}
}  // namespace

std::string SystemInfo::GetPlatformName() {
  return Cached<ReadPlatformName>();
}
int32_t SystemInfo::GetPlatformType() {
  return 2;
}

// The override is read on each call, ahead of the static, so clearing it brings back the model's
// score, which is computed at most once.
uint32_t SystemInfo::GetDeviceCpuScore() {
  uint64_t override_score = g_score_override.load(std::memory_order_acquire);
  if (override_score != 0)
    return static_cast<uint32_t>(override_score - 1);
  static const uint32_t score = GetCpuScoreForModel(GetDeviceModel());
  return score;
}

// Adding one in 64 bits keeps an override of 0 (stored as 1) distinct from none and leaves room
// for UINT32_MAX.
void SystemInfo::SetDeviceCpuScoreOverride(std::optional<uint32_t> score) {
  g_score_override.store(score ? uint64_t{*score} + 1 : 0,
                         std::memory_order_release);
}

std::string SystemInfo::GetDeviceUuid() {
  return Cached<ReadDeviceUuid>();
}

NetworkTypeSampler::NetworkTypeSampler(const base::TickClock* clock,
                                       Queries queries)
    : clock_(clock ? clock : base::DefaultTickClock::GetInstance()),
      queries_(queries) {}

// Reduces the reachability flags, system version and radio name to one type code. *ok is false
// only when the flags cannot be read; a 0 with *ok true is a real answer, which Get caches.
int32_t NetworkTypeSampler::Sample(bool* ok) const {
  uint32_t flags = 0;
  *ok = queries_.flags(&flags);
  if (!*ok)
    return 0;
  // Bit 0x2 has to be set with 0x4 clear: 0x2 gives 1, 0x6 gives 0. The next test can still raise
  // that to 1: 0x2e has bits of 0x28 without 0x10, while 0x3e stays 0.
  int32_t reachable = (flags & 0x6) == 0x2 ? 1 : 0;
  if ((flags & 0x28) && !(flags & 0x10))
    reachable = 1;
  if (!(flags & kSCNetworkReachabilityFlagsIsWWAN))
    return reachable;
  // strtof stops at the second dot, so "14.4.1" reads as 14.4; text without a leading number reads
  // as 0 and takes the branch below 7.
  float version = strtof(queries_.os_version().c_str(), nullptr);
  if (version < 7)
    return (flags & 0x3) == 0x3 ? 3 : reachable;
  std::string radio = queries_.radio();
  if (radio.empty())
    return reachable;
  if (version >= 14.1f && (radio == "CTRadioAccessTechnologyNR" ||
                           radio == "CTRadioAccessTechnologyNRNSA")) {
    return 6;
  }
  if (radio == "CTRadioAccessTechnologyLTE")
    return 2;
  if (radio == "CTRadioAccessTechnologyEdge" ||
      radio == "CTRadioAccessTechnologyGPRS") {
    return 4;
  }
  return 3;
}

int32_t NetworkTypeSampler::Get() {
  base::TimeTicks now = clock_->NowTicks();
  {
    base::AutoLock hold(lock_);
    // In microseconds: a sample taken at 10000000 is due at 11500000, so a call at 11499999 still
    // returns type_ and one at 11500000 queries again.
    int64_t due = base::TimeDelta::SaturatingAdd(sample_time_.ToInternalValue(),
                                                 kNetworkCacheUs);
    if (!sample_time_.is_null() && now.ToInternalValue() < due)
      return type_;
  }
  // The queries run outside the lock.
  bool ok = false;
  int32_t type = Sample(&ok);
  // A failed query is not stored, so the next call tries again instead of repeating 0 for the
  // cache period.
  if (!ok)
    return 0;
  // Two threads that both found the sample stale each run the queries, and the later store wins.
  base::AutoLock hold(lock_);
  type_ = type;
  sample_time_ = now;
  return type;
}

int32_t SystemInfo::GetNetworkType() {
  static NetworkTypeSampler* const sampler = new NetworkTypeSampler(
      nullptr, {&SCNetworkReachabilityGetFlagsForDefaultRoute,
                &CTCurrentRadioAccessTechnology, &SystemInfo::GetOsVersion});
  return sampler->Get();
}

// Folds the platform's status into three values: zero or below gives 0, 1 and 2 give 1, and 3 or
// above gives 2.
int32_t MicrophoneAuthorizationForStatus(int32_t status) {
  if (status <= 0)
    return 0;
  return status <= 2 ? 1 : 2;
}

int32_t SystemInfo::GetMicrophoneAuthorization() {
  return MicrophoneAuthorizationForStatus(
      AVCaptureDeviceAudioAuthorizationStatus());
}

}  // namespace nuvela
