// The device-model and OS-version checks of the iOS device layer: whether
// the device is an iPad, an older model, or a model on which VoIP mode must
// stay off, and numeric OS-version comparisons.
//
//   IsIPadDevice();               // "iPad7,1" -> true
//   IsOldDeviceModel();           // "iPhone8,4" -> true, "iPhone10,3" -> false
//   IsOsVersionAtLeast(14, 5);    // "14.5.1" -> true
//
// Model identifiers come from SystemInfo::GetDeviceModel. Exact version
// comparisons ("13.5") read SystemInfo::GetOsVersion (on Linux the kernel
// release, which matches none of them); the numeric checks read UIDevice's
// current system version ("17.0" on Linux unless set). Each model check
// computes its answer once and then returns the cached one.
//
// Threading: any thread. The caches are atomics: concurrent first calls
// compute the same answer and store it once each, without a lock.
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_IOS_DEVICE_MODEL_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_IOS_DEVICE_MODEL_H_

#include <optional>
#include <string>

namespace nuvela {

bool IsIPadDevice();
bool IsOldDeviceModel();
bool IsVoipModeDisabledDevice();

// The model identifier and the OS version text the exact checks read.
std::string CurrentDeviceModel();
std::string CurrentOsVersion();

// Whether the system version, read as dotted numbers (missing parts 0, a
// non-numeric tail ends the number), is at least major.minor.
bool IsOsVersionAtLeast(int major, int minor);

// Orders |a| and |b| with runs of digits compared as numbers: -1, 0, 1.
int CompareNumeric(const std::string& a, const std::string& b);

// Replaces the model and the version (both the exact and the numeric one)
// for the tests (empty optionals give back the system's) and forgets the
// cached answers.
void SetDeviceFactsForTesting(std::optional<std::string> model,
                              std::optional<std::string> os_version);

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_IOS_DEVICE_MODEL_H_
