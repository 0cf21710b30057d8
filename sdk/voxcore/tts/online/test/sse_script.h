// Server-sent-event scripts for the online synthesis tests: event texts
// built from JSON, and one Ogg Opus stream cut at given byte offsets into
// audio events, as TestHttpServer stream writes.
//
//   std::vector<test::TestReply::StreamWrite> writes =
//       test::AudioEventScript(stream.bytes, {100, 2000});
//   // three events: bytes [0,100), [100,2000), [2000,end), each base64 in
//   // "Audio", "Seq" 0, 1, 2, the last with "IsEnd": true
//   writes.push_back({test::SseEventText(R"({"Type":"error"})"), 0});
//
// Threading: plain functions; any thread.
#ifndef SDK_VOXCORE_TTS_ONLINE_TEST_SSE_SCRIPT_H_
#define SDK_VOXCORE_TTS_ONLINE_TEST_SSE_SCRIPT_H_

#include <stddef.h>

#include <string>
#include <vector>

#include "nuvela_base/http/test/test_http_server.h"

namespace nuvela {
namespace test {

// Standard base64 of |bytes| (OpenSSL's encoder).
std::string Base64Encode(const std::string& bytes);

// "event: <name>\n" (when |name| is not empty), "data: <json>\n\n".
std::string SseEventText(const std::string& json,
                         const std::string& name = "audio");

// An audio event's JSON; |is_end_json| is the raw JSON of "IsEnd" (""
// leaves the key out).
std::string AudioEventJson(int seq,
                           const std::string& base64_audio,
                           const std::string& is_end_json,
                           const std::string& chunk_id = "c");

// |bytes| cut at |offsets| (ascending, inside the bytes) into audio
// events, the last one with "IsEnd": true unless |mark_end| is false; each
// event one write after |delay_ms|.
std::vector<TestReply::StreamWrite> AudioEventScript(
    const std::string& bytes,
    const std::vector<size_t>& offsets,
    bool mark_end = true,
    int delay_ms = 0);

}  // namespace test
}  // namespace nuvela

#endif  // SDK_VOXCORE_TTS_ONLINE_TEST_SSE_SCRIPT_H_
