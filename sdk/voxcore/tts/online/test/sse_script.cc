/*
 * Builds the texts that a test server streams as server-sent events. AudioEventScript cuts the
 * audio, passes each piece through Base64Encode, AudioEventJson and SseEventText, and makes one
 * stream write of the result. JSON is joined as plain text with no escaping, so callers pass
 * strings that need none.
 */
#include "sdk/voxcore/tts/online/test/sse_script.h"

#include <openssl/evp.h>

namespace nuvela {
namespace test {

std::string Base64Encode(const std::string& bytes) {
  // Four characters for every three bytes begun, plus the terminating NUL that EVP_EncodeBlock
  // writes: 4 bytes need 4 * 2 + 1 = 9, and the resize below leaves 8.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[0]),
                      reinterpret_cast<const unsigned char*>(bytes.data()),
                      static_cast<int>(bytes.size()));
  text.resize(static_cast<size_t>(n));
  return text;
}

std::string SseEventText(const std::string& json, const std::string& name) {
  std::string text;
  if (!name.empty())
    text = "event: " + name + "\n";
  return text + "data: " + json + "\n\n";
}

std::string AudioEventJson(int seq,
                           const std::string& base64_audio,
                           const std::string& is_end_json,
                           const std::string& chunk_id) {
  std::string json = "{\"Type\":\"audio\",\"Seq\":" + std::to_string(seq) +
                     ",\"ChunkId\":\"" + chunk_id + "\"";
  if (!is_end_json.empty())
    json += ",\"IsEnd\":" + is_end_json;
  return json + ",\"Audio\":\"" + base64_audio + "\"}";
}

std::vector<TestReply::StreamWrite> AudioEventScript(
    const std::string& bytes,
    const std::vector<size_t>& offsets,
    bool mark_end,
    int delay_ms) {
  std::vector<TestReply::StreamWrite> writes;
  // Ten bytes cut at {3, 7} give the bounds {0, 3, 7, 10} and so pieces of 3, 4 and 3 bytes;
  // without offsets there is one piece.
  std::vector<size_t> bounds = {0};
  bounds.insert(bounds.end(), offsets.begin(), offsets.end());
  bounds.push_back(bytes.size());
  for (size_t i = 0; i + 1 < bounds.size(); ++i) {
    const bool last = i + 2 == bounds.size();
    const std::string piece =
        bytes.substr(bounds[i], bounds[i + 1] - bounds[i]);
    TestReply::StreamWrite write;
    write.bytes = SseEventText(AudioEventJson(
        static_cast<int>(i), Base64Encode(piece),
        last && mark_end ? "true" : "false", "c" + std::to_string(i)));
    write.delay_ms = delay_ms;
    writes.push_back(std::move(write));
  }
  return writes;
}

}  // namespace test
}  // namespace nuvela
