// The recognition service's wire format, as pure functions: the endpoint
// choice, the request query (base pairs, the application's extra parameters
// merged in, the signature masked for logs) and the parsing of one JSON
// reply. The session (zr_realtime_asr_impl.h) drives them.
//
//   AsrQueryFields q{"1400000001", "sig", "voice-7", "zh", 1700000000, 42};
//   std::string query = BuildAsrBaseQuery(q);
//   // "platform=ios&version=13.6.0.243&secretid=1400000001&timestamp=..."
//   query = MergeExtraRequestParams(query, "needvad=0&foo=a b", &ignored);
//   // ...&engine_model_type=bigmodel&needvad=0&foo=a%20b
//   AsrReply reply = ParseAsrReply(text);   // kind, code, result, final
//
// Threading: no state; any thread.
#ifndef SDK_VOXCORE_ASR_ASR_PROTOCOL_H_
#define SDK_VOXCORE_ASR_ASR_PROTOCOL_H_

#include <stdint.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/values.h"

namespace nuvela {
namespace voxcore {

// The version the session reports, in logs and in the query.
extern const char kAsrSdkVersion[];
// The text end frame, 14 bytes.
extern const char kAsrEndFrame[];
// One audio frame: 640 samples of 16 kHz mono, 1280 bytes.
constexpr size_t kAsrFrameSamples = 640;
constexpr size_t kAsrFrameBytes = kAsrFrameSamples * 2;

// True when |sdk_app_id| is an unsigned 32-bit decimal number above
// 1399999999: such applications use the primary endpoint, all others
// (including ids that are not numbers) the international one.
bool UsesPrimaryAsrEndpoint(const std::string& sdk_app_id);

// Keeps ASCII letters, digits and "-._~"; every other byte becomes "%XX"
// with upper-case hex digits.
std::string PercentEncodeQueryValue(const std::string& value);

// Cuts a query text at "&" (empty pieces skipped) and each piece at its
// first "=" (no "=": an empty value). Nothing is decoded.
std::vector<std::pair<std::string, std::string>> SplitQueryPairs(
    const std::string& query);

// What the base query is built from; the time and the nonce are read once
// by the caller so that a query can be rebuilt exactly.
struct AsrQueryFields {
  std::string sdk_app_id;
  std::string user_sig;
  std::string voice_id;
  std::string source_language;  // empty: no "language" pair
  int64_t timestamp = 0;        // wall-clock seconds
  int64_t nonce = 1;            // 1 to 1000000000
};

// The next query nonce, 1 to 1000000000, from a generator seeded once per
// process from the system's random source (an unseeded one repeats the same
// sequence in every process). Any thread.
int64_t NextAsrNonce();

// The base pairs in the service's order, values encoded where they may hold
// any text.
std::string BuildAsrBaseQuery(const AsrQueryFields& fields);

// Whether the extra parameters may never set |key| (identity, time, nonce,
// signature, voice and language).
bool IsProtectedQueryKey(const std::string& key);

// Merges the application's extra parameters into |base_query|: base pairs
// whose key the extra text sets are dropped, then every extra pair is
// appended in order with its value encoded. Pairs with a protected key are
// ignored and their keys added to |ignored_keys| (when not null).
std::string MergeExtraRequestParams(const std::string& base_query,
                                    const std::string& extra,
                                    std::vector<std::string>* ignored_keys);

// |query| with the value of every "signature" pair replaced by "***", for
// log lines.
std::string MaskQuerySignature(const std::string& query);

// The file name of the "asr_send" dump of a session: the voice id with
// every byte but ASCII letters, digits, "-" and "_" replaced by "_" (so that
// no id can reach outside the dump directory), then "_16000-1.pcm".
std::string AsrDumpFileName(const std::string& voice_id);

// One speaker's part of a final result.
struct AsrSpeakerSegment {
  int32_t speaker_id = -1;
  int32_t start_time = -1;
  int32_t end_time = -1;
  std::string text;
};

// The "result" object of a reply; missing keys take their defaults.
struct AsrResult {
  int32_t index = 0;
  int32_t slice_type = 0;  // 2: the final text of the sentence
  int32_t start_time = -1;
  int32_t end_time = -1;
  std::string text;
  bool has_speaker_segments = false;  // present and not empty
  std::vector<AsrSpeakerSegment> speaker_segments;
  // "word_list" as JSON text ("[]" when absent), for the voiceprint filter.
  std::string word_list_json = "[]";

  bool is_final() const { return slice_type == 2; }
};

// One received text frame.
struct AsrReply {
  enum class Kind {
    kNotJson,  // error 3004
    kError,    // |code| is not 0 (missing or not an integer: -1)
    kOk,
  };
  Kind kind = Kind::kNotJson;
  int32_t code = -1;
  std::string message;
  std::optional<AsrResult> result;
  bool final = false;  // "final" is 1
};

// Parses with the nesting limit of 200. A JSON value that is not an object
// has no "code" and so is an error -1.
AsrReply ParseAsrReply(const std::string& text);

}  // namespace voxcore
}  // namespace nuvela

#endif  // SDK_VOXCORE_ASR_ASR_PROTOCOL_H_
