// The online synthesis service's wire format, as pure functions: the JSON
// request body, its request id, and the reading of event data and of
// answers that are not event streams. OnlineTTSPipeline drives them.
//
//   OnlineTTSCredential credential{1400000001, "user", "sig", "voice-1"};
//   OnlineSynthesisRequest request;
//   request.text = "hello";
//   std::string logged;
//   std::string body = BuildTtsRequest(credential, request,
//                                      MakeTtsRequestId(), &logged);
//   // body: {"Action":"TextToSpeechSSE",...,"UserSig":"sig",...}
//   // logged: the same with "UserSig":"***"
//   TtsEvent event = ParseTtsEvent(R"({"Type":"audio","Audio":"T2dn"})");
//   // event.type == TtsEvent::kAudio, event.audio == "T2dn"
//
// Threading: no state but the shared random generator; any thread.
#ifndef SDK_VOXCORE_TTS_ONLINE_ONLINE_TTS_PROTOCOL_H_
#define SDK_VOXCORE_TTS_ONLINE_ONLINE_TTS_PROTOCOL_H_

#include <stdint.h>

#include <optional>
#include <string>

#include "base/values.h"

namespace nuvela {
namespace voxcore {
namespace tts {

// The sample rate the request asks for; the Ogg Opus answer decodes at
// 48 kHz whatever it says.
inline constexpr int32_t kTtsRequestSampleRate = 16000;

struct OnlineTTSCredential {
  uint32_t app_id = 0;
  std::string user_id;
  std::string user_sig;
  std::string voice_name;
};

struct OnlineSynthesisRequest {
  OnlineSynthesisRequest();
  OnlineSynthesisRequest(const OnlineSynthesisRequest& other);
  OnlineSynthesisRequest& operator=(const OnlineSynthesisRequest& other);
  ~OnlineSynthesisRequest();

  std::string text_id;
  int64_t turn = 0;
  std::string text;
  float speed = 0;
  // Logged, not sent.
  float volume = 1.0f;
  // Extra body keys; used when a dictionary.
  base::Value extra_params;
};

// A synthesis completion: the engine's code and message.
struct TtsCompletion {
  int code = 0;
  std::string message;
};

// One event's data, read.
struct TtsEvent {
  enum Type {
    // Not a JSON object.
    kInvalid,
    // "Type" missing or of another value.
    kUnknown,
    kError,
    kAudio,
  };
  Type type = kInvalid;
  // The "Type" string when there is one.
  std::optional<std::string> type_name;
  // kError: "Error"."Code" and "Error"."Message".
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;
  // kAudio: "Seq" (-1 when missing), "IsEnd" (only boolean true), "ChunkId",
  // "Audio" (base64).
  int32_t seq = -1;
  bool is_end = false;
  std::optional<std::string> chunk_id;
  std::string audio;
};

// A new random UUID, version 4, as 36 lower-case characters.
std::string MakeTtsRequestId();

// The JSON body of a request; |logged_body| (may be null) receives the same
// with "UserSig" as "***".
std::string BuildTtsRequest(const OnlineTTSCredential& credential,
                            const OnlineSynthesisRequest& request,
                            const std::string& request_id,
                            std::string* logged_body);

// The engine's code of a service error code: 2 invalid parameter, 4 bad
// signature, 3 refused, 6 any other or none.
int BusinessCodeOf(const std::optional<std::string>& code);

// "<Code>: <Message>" from the parts present ("" with neither).
std::string ComposeServiceError(const std::optional<std::string>& code,
                                const std::optional<std::string>& message);

// Reads an event's data.
TtsEvent ParseTtsEvent(const std::string& data);

// The completion of an answer with |http_status| that was not an event
// stream, from its JSON error object; 6 with no message for anything else.
TtsCompletion ParseNonEventStreamResponse(int64_t http_status,
                                          const std::string& body);

}  // namespace tts
}  // namespace voxcore
}  // namespace nuvela

#endif  // SDK_VOXCORE_TTS_ONLINE_ONLINE_TTS_PROTOCOL_H_
