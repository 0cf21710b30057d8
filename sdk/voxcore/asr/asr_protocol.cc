/*
 * Turns a session's fields into the text of a request query, and the text of one reply into an
 * AsrReply. BuildAsrBaseQuery writes pairs whose free-text values are already percent-encoded;
 * MergeExtraRequestParams and MaskQuerySignature cut such a text with SplitQueryPairs and join it
 * again without decoding it. ParseAsrReply settles the kind of a reply first and reads the result
 * only when the code is 0, falling back to defaults for absent or wrongly typed keys. The nonce
 * generator, held behind a mutex, is the one piece of mutable state that outlives a call.
 */
#include "sdk/voxcore/asr/asr_protocol.h"

#include <mutex>
#include <random>
#include <set>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/strings/string_number_conversions.h"

namespace nuvela {
namespace voxcore {

const char kAsrSdkVersion[] = "13.6.0.243";
const char kAsrEndFrame[] = "{\"type\":\"end\"}";

namespace {

// "engine_model_type" and "needvad" are also base pairs but are left out here, which is what lets
// the extra parameters replace them.
const char* const kProtectedKeys[] = {
    "secretid", "timestamp", "expired",  "nonce",    "signature",
    "platform", "version",   "voice_id", "language", "voice_format",
};

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
}

// A value of the wrong type counts as missing: "2" in quotes or 2.5 gives the fallback.
int32_t IntOr(const base::Value& dict, const char* key, int32_t fallback) {
  return dict.FindIntKey(key).value_or(fallback);
}

std::string StringOr(const base::Value& dict, const char* key) {
  const std::string* value = dict.FindStringKey(key);
  return value ? *value : std::string();
}

AsrResult ReadResult(const base::Value& dict) {
  AsrResult result;
  result.index = IntOr(dict, "index", 0);
  result.slice_type = IntOr(dict, "slice_type", 0);
  result.start_time = IntOr(dict, "start_time", -1);
  result.end_time = IntOr(dict, "end_time", -1);
  result.text = StringOr(dict, "voice_text_str");
  if (const base::Value* segments = dict.FindListKey("speaker_segments")) {
    for (const base::Value& element : segments->GetList()) {
      AsrSpeakerSegment segment;
      // An element that is not an object still stands for one segment, so
      // that no text is silently merged into its neighbour.
      if (element.type() == base::Value::Type::DICTIONARY) {
        segment.speaker_id = IntOr(element, "speaker_id", -1);
        segment.start_time = IntOr(element, "start_time", -1);
        segment.end_time = IntOr(element, "end_time", -1);
        segment.text = StringOr(element, "text");
      }
      result.speaker_segments.push_back(std::move(segment));
    }
    result.has_speaker_segments = !result.speaker_segments.empty();
  }
  // The default "[]" stays in place when the key is absent, is not a list or cannot be written, so
  // the field holds JSON text in each case.
  if (const base::Value* words = dict.FindListKey("word_list")) {
    std::string json;
    if (base::WriteJson(*words, &json, base::kJsonMaxDepth))
      result.word_list_json = std::move(json);
  }
  return result;
}

}  // namespace

bool UsesPrimaryAsrEndpoint(const std::string& sdk_app_id) {
  uint32_t id = 0;
  // The parse is tested first, so whatever a failed parse leaves in |id| is not compared.
  return base::StringToUint(sdk_app_id, &id) && id > 1399999999u;
}

std::string PercentEncodeQueryValue(const std::string& value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // The unsigned type matters: a signed byte of 0x80 or more would give a negative index into
  // kHex. 0xE4 gives 'E' (14) and '4', so "%E4".
  for (unsigned char c : value) {
    if (IsUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> SplitQueryPairs(
    const std::string& query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t begin = 0;
  // A trailing "&" leaves |begin| equal to the size; that last pass finds an empty piece, skips it
  // and moves |begin| past the size, which ends the loop.
  while (begin <= query.size()) {
    size_t end = query.find('&', begin);
    if (end == std::string::npos)
      end = query.size();
    if (end > begin) {
      std::string piece = query.substr(begin, end - begin);
      size_t equals = piece.find('=');
      if (equals == std::string::npos)
        pairs.emplace_back(std::move(piece), std::string());
      else
        pairs.emplace_back(piece.substr(0, equals), piece.substr(equals + 1));
    }
    begin = end + 1;
  }
  return pairs;
}

int64_t NextAsrNonce() {
  // Both objects are allocated once and not destroyed, so a thread still running at process exit
  // can draw a nonce. The lock is needed because each draw changes the generator's state.
  static std::mutex* lock = new std::mutex();
  static std::mt19937* generator = [] {
    std::random_device source;
    std::seed_seq seed{source(), source(), source(), source()};
    return new std::mt19937(seed);
  }();
  std::lock_guard<std::mutex> hold(*lock);
  // The remainder is 0 to 999999999, and adding 1 shifts it to 1 to 1000000000.
  return static_cast<int64_t>((*generator)() % 1000000000u) + 1;
}

std::string BuildAsrBaseQuery(const AsrQueryFields& f) {
  std::string q;
  q += "platform=ios";
  q += "&version=" + PercentEncodeQueryValue(kAsrSdkVersion);
  q += "&secretid=" + PercentEncodeQueryValue(f.sdk_app_id);
  q += "&timestamp=" + std::to_string(f.timestamp);
  // The query expires 86400 seconds, one day, after its timestamp: 1700000000 gives 1700086400.
  q += "&expired=" + std::to_string(f.timestamp + 86400);
  q += "&nonce=" + std::to_string(f.nonce);
  q += "&signature=" + PercentEncodeQueryValue(f.user_sig);
  q += "&voice_format=1";
  q += "&voice_id=" + PercentEncodeQueryValue(f.voice_id);
  if (!f.source_language.empty())
    q += "&language=" + PercentEncodeQueryValue(f.source_language);
  q += "&engine_model_type=bigmodel";
  q += "&needvad=1";
  return q;
}

bool IsProtectedQueryKey(const std::string& key) {
  for (const char* protected_key : kProtectedKeys) {
    if (key == protected_key)
      return true;
  }
  return false;
}

std::string MergeExtraRequestParams(const std::string& base_query,
                                    const std::string& extra,
                                    std::vector<std::string>* ignored_keys) {
  // Returns the base byte for byte; any other extra text, even "&&", takes the split and join
  // below.
  if (extra.empty())
    return base_query;
  std::set<std::string> overridden;
  std::vector<std::pair<std::string, std::string>> kept;
  for (auto& pair : SplitQueryPairs(extra)) {
    if (IsProtectedQueryKey(pair.first)) {
      if (ignored_keys)
        ignored_keys->push_back(pair.first);
      continue;
    }
    overridden.insert(pair.first);
    // The value is taken as plain text, so one that is already encoded is encoded again: "a%20b"
    // becomes "a%2520b". The key is kept as written.
    kept.emplace_back(pair.first, PercentEncodeQueryValue(pair.second));
  }
  std::string merged;
  // Base values were encoded when the base was built, so they are copied as they are; encoding
  // them here would double every "%".
  for (const auto& pair : SplitQueryPairs(base_query)) {
    if (overridden.count(pair.first))
      continue;
    if (!merged.empty())
      merged += '&';
    merged += pair.first + "=" + pair.second;
  }
  // Repeated extra keys are all kept, in order: "a=1&a=2" adds both pairs.
  for (const auto& pair : kept) {
    if (!merged.empty())
      merged += '&';
    merged += pair.first + "=" + pair.second;
  }
  return merged;
}

std::string MaskQuerySignature(const std::string& query) {
  std::string masked;
  // Splitting and joining also normalizes the text: "a&&b=1" comes out as "a=&b=1".
  for (const auto& pair : SplitQueryPairs(query)) {
    if (!masked.empty())
      masked += '&';
    masked +=
        pair.first + "=" + (pair.first == "signature" ? "***" : pair.second);
  }
  return masked;
}

std::string AsrDumpFileName(const std::string& voice_id) {
  std::string name;
  name.reserve(voice_id.size() + 12);
  for (unsigned char c : voice_id) {
    // Narrower than IsUnreserved: "." and "~" are replaced too, so ".." cannot survive in a name.
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                (c >= '0' && c <= '9') || c == '-' || c == '_';
    name.push_back(keep ? static_cast<char>(c) : '_');
  }
  return name + "_16000-1.pcm";
}

AsrReply ParseAsrReply(const std::string& text) {
  AsrReply reply;
  std::optional<base::Value> root =
      base::ParseJson(text.data(), text.size(), 0, base::kJsonMaxDepth);
  if (!root) {
    reply.kind = AsrReply::Kind::kNotJson;
    return reply;
  }
  if (root->type() != base::Value::Type::DICTIONARY) {
    reply.kind = AsrReply::Kind::kError;
    reply.code = -1;
    return reply;
  }
  // A missing or wrongly typed code becomes -1, not 0, so such a reply cannot pass as a success.
  reply.code = IntOr(*root, "code", -1);
  if (reply.code != 0) {
    reply.kind = AsrReply::Kind::kError;
    reply.message = StringOr(*root, "message");
    return reply;
  }
  reply.kind = AsrReply::Kind::kOk;
  // A "result" that is not an object leaves |result| empty while the kind stays kOk, so callers
  // must test it before use.
  if (const base::Value* result = root->FindDictKey("result"))
    reply.result = ReadResult(*result);
  reply.final = root->FindIntKey("final").value_or(0) == 1;
  return reply;
}

}  // namespace voxcore
}  // namespace nuvela
