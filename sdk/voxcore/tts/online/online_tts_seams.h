// The deployment values of the online synthesis engine, the service's
// "host[:port]" and its read time-out, in one record so that tests can
// point the engine at a loopback server and shorten the wait. The engine
// reads it at each request; production code never changes it (a
// deployment names its endpoint when it builds the library).
//
//   OnlineTtsSeams seams = GetOnlineTtsSeams();
//   seams.host = "127.0.0.1:" + std::to_string(server.port());
//   SetOnlineTtsSeamsForTesting(seams);
//   ...
//   ResetOnlineTtsSeamsForTesting();
//
// Threading: any thread; the record is copied under a lock.
#ifndef SDK_VOXCORE_TTS_ONLINE_ONLINE_TTS_SEAMS_H_
#define SDK_VOXCORE_TTS_ONLINE_ONLINE_TTS_SEAMS_H_

#include <stdint.h>

#include <string>

#include "nuvela_base/environment/deployment_endpoints.h"

namespace nuvela {
namespace voxcore {
namespace tts {

struct OnlineTtsSeams {
  // Reached as "https://" host "/tts?contenttype=json". The default is the
  // deployment's (deployment_endpoints.h); a build that names none has a
  // reserved name that never resolves: a request that still has it fails
  // at once with "no service endpoint configured".
  std::string host = deployment::kTtsEndpoint;
  // The longest silence of the service once connected, ms; a request that
  // hears nothing for this long ends with code 5. 0 or less: none.
  int64_t read_timeout_ms = 15000;
};

OnlineTtsSeams GetOnlineTtsSeams();
void SetOnlineTtsSeamsForTesting(const OnlineTtsSeams& seams);
void ResetOnlineTtsSeamsForTesting();

}  // namespace tts
}  // namespace voxcore
}  // namespace nuvela

#endif  // SDK_VOXCORE_TTS_ONLINE_ONLINE_TTS_SEAMS_H_
