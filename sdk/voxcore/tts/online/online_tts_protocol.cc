/*
 * Turns a synthesis request into the JSON body to send, and turns the service's answers back into
 * plain structs. On the way out, the caller passes an id, such as one from MakeTtsRequestId, to
 * BuildTtsRequest, which can also fill a masked copy for logs. On the way back, data from an event
 * stream goes through ParseTtsEvent, while a plain answer goes through
 * ParseNonEventStreamResponse, which builds its result with ComposeServiceError and
 * BusinessCodeOf. Bad JSON is reported through the returned struct, not by an exception or a
 * status flag.
 */
#include "sdk/voxcore/tts/online/online_tts_protocol.h"

#include <utility>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/rand_util.h"
#include "nuvela_base/logger/log_text.h"
#include "sdk/voxcore/tts/online/online_tts_log.h"

namespace nuvela {
namespace voxcore {
namespace tts {
namespace {

// Whole codes are listed because the prefix does not decide the group: "InvalidParameter.Speed"
// maps to 2, but "InvalidParameter.UserSigExpired" in the next table maps to 4.
const char* const kInvalidParameterCodes[] = {
    "InvalidParameter.VoiceId",
    "InvalidParameter.Language",
    "InvalidParameter.Model",
    "InvalidParameter.Pitch",
    "InvalidParameter.PronunciationDict",
    "InvalidParameter.SampleRate",
    "InvalidParameter.Speed",
    "InvalidParameter.TextLength",
    "InvalidParameter.Volume",
    "MissingParameter.APIKey",
};
const char* const kSignatureCodes[] = {
    "InvalidParameter.UserSigExpired",
    "InvalidParameter.UserSigParseFailed",
    "InvalidParameter.UserSigVerifyFailed",
    "InvalidParameter.UserSigIdentifierMismatch",
    "InvalidParameter.UserSigSdkAppIdMismatch",
    "InvalidParameter.UserSigPublicKeyNotFound",
    "InvalidParameter.UserSigSdkAppIdNotFound",
    "InvalidParameter.UserSigRateLimit",
};
const char* const kRefusedCodes[] = {
    "LimitExceeded.ConcurrencyLimit",
    "UnsupportedOperation.InternalError",
    "UnsupportedOperation.NotAllowed",
};

// N is deduced from the array, so a table can grow without a count to update. The match is exact
// and case-sensitive.
template <size_t N>
bool Contains(const char* const (&table)[N], const std::string& code) {
  for (const char* entry : table) {
    if (code == entry)
      return true;
  }
  return false;
}

// Copies the string out, so the result outlives the parsed tree it came from. A missing key and a
// value that is not a string both give nullopt.
std::optional<std::string> StringKey(const base::Value& dict, const char* key) {
  const std::string* value = dict.FindStringKey(key);
  return value ? std::optional<std::string>(*value) : std::nullopt;
}

}  // namespace

OnlineSynthesisRequest::OnlineSynthesisRequest() = default;

// extra_params needs an explicit Clone, so the copy is written out by hand. A new field must be
// added both here and in operator=, or copies silently lose it.
OnlineSynthesisRequest::OnlineSynthesisRequest(
    const OnlineSynthesisRequest& other)
    : text_id(other.text_id),
      turn(other.turn),
      text(other.text),
      speed(other.speed),
      volume(other.volume),
      extra_params(other.extra_params.Clone()) {}

OnlineSynthesisRequest& OnlineSynthesisRequest::operator=(
    const OnlineSynthesisRequest& other) {
  if (this != &other) {
    text_id = other.text_id;
    turn = other.turn;
    text = other.text;
    speed = other.speed;
    volume = other.volume;
    extra_params = other.extra_params.Clone();
  }
  return *this;
}

OnlineSynthesisRequest::~OnlineSynthesisRequest() = default;

std::string MakeTtsRequestId() {
  uint8_t bytes[16];
  for (uint8_t& byte : bytes)
    byte = static_cast<uint8_t>(base::RandInt(0, 255));
  // The high four bits carry the UUID version: 0xAB becomes 0x4B, so the third group starts with
  // 4.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  // The top two bits become 10, the UUID variant: 0xFF becomes 0xBF, so the fourth group starts
  // with 8, 9, a or b.
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  static const char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // A hyphen before bytes 4, 6, 8 and 10 gives groups of 8-4-4-4-12 digits; 32 digits and 4
    // hyphens make the reserved 36.
    if (i == 4 || i == 6 || i == 8 || i == 10)
      id.push_back('-');
    id.push_back(kHex[bytes[i] >> 4]);
    id.push_back(kHex[bytes[i] & 0x0F]);
  }
  return id;
}

std::string BuildTtsRequest(const OnlineTTSCredential& credential,
                            const OnlineSynthesisRequest& request,
                            const std::string& request_id,
                            std::string* logged_body) {
  const bool extras =
      request.extra_params.type() == base::Value::Type::DICTIONARY;
  // The extras go in first so that the keys set below overwrite them: an extra "Text" or "Action"
  // cannot replace the real one.
  base::Value body = extras ? request.extra_params.Clone()
                            : base::Value(base::Value::Type::DICTIONARY);
  body.SetStringKeyCStr("Action", "TextToSpeechSSE");
  body.SetStringKeyCStr("Version", "2019-07-22");
  body.SetStringKeyView("RequestId", request_id);
  body.SetStringKeyView("Text", request.text);

  base::Value voice(base::Value::Type::DICTIONARY);
  voice.SetStringKeyView("VoiceId", credential.voice_name);
  voice.SetDoubleKey("Speed", static_cast<double>(request.speed));
  // Setting "Voice" below replaces the whole object cloned from the extras, so its members are
  // merged here first. VoiceId and Speed are already set and win; an extra {"Speed":2,"Pitch":1}
  // adds only Pitch.
  if (extras) {
    if (const base::Value* extra_voice =
            request.extra_params.FindDictKey("Voice")) {
      for (const auto& item : extra_voice->DictItems()) {
        if (!voice.FindKeyConst(item.first))
          voice.SetKeyView(item.first, item.second.Clone());
      }
    }
  }
  body.SetKey("Voice", std::move(voice));
  // Application ids above 2^31 stay positive.
  body.SetUintKey("SdkAppId", credential.app_id);
  body.SetStringKeyView("UserID", credential.user_id);
  body.SetStringKeyView("UserSig", credential.user_sig);
  // Unlike "Voice", an "AudioFormat" among the extras is not merged but replaced whole.
  base::Value format(base::Value::Type::DICTIONARY);
  format.SetStringKeyCStr("Format", "opus");
  format.SetIntKey("SampleRate", kTtsRequestSampleRate);
  body.SetKey("AudioFormat", std::move(format));
  body.SetIntKey("AlignmentMode", 1);

  std::string json;
  // On failure the caller still gets valid JSON, an empty object; only the log tells the two cases
  // apart.
  if (!base::WriteJson(body, &json, base::kJsonMaxDepth)) {
    ONLINE_TTS_LOG(kOnlineTtsError,
                   "BuildTtsRequest serialize request json failed");
    json = "{}";
  }
  if (logged_body) {
    // Masking changes body in place, so it must come after json has been written, or the request
    // would go out with the masked signature and text.
    body.SetStringKeyCStr("UserSig", "***");
    // The user's text is private too.
    body.SetStringKeyView("Text", TextForLog(request.text));
    if (!base::WriteJson(body, logged_body, base::kJsonMaxDepth))
      *logged_body = "{}";
  }
  return json;
}

int BusinessCodeOf(const std::optional<std::string>& code) {
  if (!code)
    return 6;
  if (Contains(kInvalidParameterCodes, *code))
    return 2;
  if (Contains(kSignatureCodes, *code))
    return 4;
  if (Contains(kRefusedCodes, *code))
    return 3;
  return 6;
}

std::string ComposeServiceError(const std::optional<std::string>& code,
                                const std::optional<std::string>& message) {
  std::string text = code.value_or(std::string());
  if (message) {
    if (!text.empty())
      text += ": ";
    text += *message;
  }
  return text;
}

TtsEvent ParseTtsEvent(const std::string& data) {
  TtsEvent event;
  std::optional<base::Value> root =
      base::ParseJson(data.data(), data.size(), 0, base::kJsonMaxDepth);
  // The event still has its default type, kInvalid, at this point.
  if (!root || root->type() != base::Value::Type::DICTIONARY)
    return event;
  event.type = TtsEvent::kUnknown;
  event.type_name = StringKey(*root, "Type");
  // An empty optional never equals a filled one, so a missing "Type" matches neither branch and
  // stays kUnknown.
  if (event.type_name == std::optional<std::string>("error")) {
    event.type = TtsEvent::kError;
    // An error event without an "Error" object is still kError, with both error fields unset.
    if (const base::Value* error = root->FindDictKey("Error")) {
      event.error_code = StringKey(*error, "Code");
      event.error_message = StringKey(*error, "Message");
    }
  } else if (event.type_name == std::optional<std::string>("audio")) {
    event.type = TtsEvent::kAudio;
    event.seq = root->FindIntKey("Seq").value_or(-1);
    event.is_end = root->FindBoolKey("IsEnd").value_or(false);
    event.chunk_id = StringKey(*root, "ChunkId");
    // The text is kept as received, without decoding. An event lacking it is still kAudio, with an
    // empty string.
    if (const std::string* audio = root->FindStringKey("Audio"))
      event.audio = *audio;
  }
  return event;
}

TtsCompletion ParseNonEventStreamResponse(int64_t http_status,
                                          const std::string& body) {
  TtsCompletion completion;
  std::optional<base::Value> root =
      base::ParseJson(body.data(), body.size(), 0, base::kJsonMaxDepth);
  std::optional<std::string> code;
  std::optional<std::string> message;
  std::optional<std::string> request_id;
  if (root && root->type() == base::Value::Type::DICTIONARY) {
    // The error object is looked for in "Response"."Error", then in a top-level "Error", and last
    // the root itself is taken, so a flat {"Code":"X","Message":"Y"} is read too. The error
    // pointer refers into root, which must stay alive while it is used.
    const base::Value* response = root->FindDictKey("Response");
    const base::Value* error =
        response ? response->FindDictKey("Error") : nullptr;
    if (!error)
      error = root->FindDictKey("Error");
    if (!error)
      error = &*root;
    code = StringKey(*error, "Code");
    message = StringKey(*error, "Message");
    request_id = StringKey(*root, "RequestId");
    if (!request_id && response)
      request_id = StringKey(*response, "RequestId");
  }
  // Either part alone is enough to count as a service error.
  if (!code && !message) {
    ONLINE_TTS_LOG(kOnlineTtsError,
                   "OnSseFinish unexpected non-event-stream response, "
                   "http_status=%lld body=%s",
                   static_cast<long long>(http_status), body.c_str());
    completion.code = 6;
    return completion;
  }
  // With code "LimitExceeded.ConcurrencyLimit", message "busy" and request id "r1", the result is
  // "LimitExceeded.ConcurrencyLimit: busy (RequestId: r1)" and code 3.
  completion.message = ComposeServiceError(code, message);
  if (request_id)
    completion.message += " (RequestId: " + *request_id + ")";
  ONLINE_TTS_LOG(kOnlineTtsError,
                 "OnSseFinish server business error, http_status=%lld msg=%s",
                 static_cast<long long>(http_status),
                 completion.message.c_str());
  // With a message but no code this gives 6, the same number as for an unreadable answer, but the
  // completion's message is then set.
  completion.code = BusinessCodeOf(code);
  return completion;
}

}  // namespace tts
}  // namespace voxcore
}  // namespace nuvela
