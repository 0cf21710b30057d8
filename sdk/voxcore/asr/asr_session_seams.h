// The deployment values and waits of the recognition session, gathered in
// one record so that tests can point the session at a local server and
// shorten its waits. The session reads the record at each connection and
// each timer start; production code never changes it.
//
//   AsrSessionSeams seams = GetAsrSessionSeams();
//   seams.primary_host = "127.0.0.1";
//   seams.international_host = "127.0.0.2";
//   seams.port = server.port();
//   seams.reconnect_delay_ms = 20;
//   SetAsrSessionSeamsForTesting(seams);
//   ...
//   ResetAsrSessionSeamsForTesting();
//
// Threading: any thread; the record is copied under a lock.
#ifndef SDK_VOXCORE_ASR_ASR_SESSION_SEAMS_H_
#define SDK_VOXCORE_ASR_ASR_SESSION_SEAMS_H_

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>

#include "nuvela_base/environment/deployment_endpoints.h"
#include "sdk/extensions/voiceprint_denoise/voiceprint_denoise_processor.h"
#include "sdk/zub/ptt/websockets/websockets_client.h"

namespace nuvela {
namespace voxcore {

struct AsrSessionSeams {
  // Applications with ids above 1399999999 use the primary endpoint. Each
  // is a host, or "host:port" whose port replaces |port|. The defaults are
  // the deployment's (deployment_endpoints.h); a build that names none has
  // reserved names that never resolve: a session that still has them fails
  // at once with "no service endpoint configured".
  std::string primary_host = deployment::kAsrEndpoint;
  std::string international_host = deployment::kAsrIntlEndpoint;
  uint32_t port = 443;
  // Connection time-out 10 s, receive time-out 10 s, pings every 5 s;
  // audio frames written in batches every 200 ms (one wake-up of the
  // client's thread per batch instead of one per 40 ms frame; a frame
  // reaches the service up to 200 ms later).
  WebsocketsOptions options{10, 10, 5, 200};
  // Delay before each reconnection attempt.
  int64_t reconnect_delay_ms = 2000;
  // How long a stopping session waits for the final reply.
  int64_t stop_timeout_ms = 5000;
  // Period of the heartbeat, and how long no audio may arrive before it
  // sends silence.
  int64_t heartbeat_period_ms = 500;
  int64_t idle_before_silence_ms = 1000;
  // Makes the voiceprint processor of |mode| (0 realtime, 1 timeline); null:
  // the processors' own Create.
  std::function<std::shared_ptr<VoiceprintDenoiseProcessor>(int32_t mode)>
      create_voiceprint;
};

// The host and port of an endpoint of the record: "host:port" (or
// "[v6]:port") splits, a plain host takes |default_port|.
void SplitAsrEndpoint(const std::string& endpoint, uint32_t default_port,
                      std::string* host, uint32_t* port);

AsrSessionSeams GetAsrSessionSeams();
void SetAsrSessionSeamsForTesting(const AsrSessionSeams& seams);
void ResetAsrSessionSeamsForTesting();

}  // namespace voxcore
}  // namespace nuvela

#endif  // SDK_VOXCORE_ASR_ASR_SESSION_SEAMS_H_
