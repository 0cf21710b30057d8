// The deployment value of the online synthesis engine, the service's
// "host[:port]", in one record so that tests can point the engine at a
// loopback server. The engine reads it at each request; production code
// never changes it (a deployment names its endpoint when it builds the
// library).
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
};

OnlineTtsSeams GetOnlineTtsSeams();
void SetOnlineTtsSeamsForTesting(const OnlineTtsSeams& seams);
void ResetOnlineTtsSeamsForTesting();

}  // namespace tts
}  // namespace voxcore
}  // namespace nuvela

#endif  // SDK_VOXCORE_TTS_ONLINE_ONLINE_TTS_SEAMS_H_
