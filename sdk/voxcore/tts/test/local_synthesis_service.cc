/*
 * Serves generated speech over TLS on loopback: each request's text decides the length of an Ogg
 * Opus stream that goes back as server-sent events. Start must succeed before ConfigureProcess,
 * which hands out the port and the CA file made there. Answer runs on the server's threads and
 * records texts and bodies under mutex_ for the accessors. The static helpers share PacketsFor
 * with the served stream, so expected lengths and samples agree with what a client receives.
 */
#include "sdk/voxcore/tts/test/local_synthesis_service.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "nuvela_base/config_center/config_center.h"
#include "nuvela_base/http/http_client.h"
#include "sdk/voxcore/ogg_opus_reader/test/ogg_opus_test_writer.h"
#include "sdk/voxcore/tts/online/online_tts_seams.h"
#include "sdk/voxcore/tts/online/test/sse_script.h"

namespace nuvela {
namespace test {
namespace {

// At 48 kHz a millisecond is 48 samples, so a 20 ms packet holds 960.
constexpr int kPacketSamples = 48 * LocalSynthesisService::kPacketMs;

int PacketsFor(const std::string& text) {
  // Three characters make 240 ms and so 12 packets. Empty text makes 0, raised to 1 so that a
  // stream always carries audio.
  const size_t ms = LocalSynthesisService::Characters(text) *
                    LocalSynthesisService::kMsPerCharacter;
  return std::max<int>(1,
                       static_cast<int>(ms / LocalSynthesisService::kPacketMs));
}

OggOpusTestStream StreamOf(const std::string& text) {
  OggOpusStreamOptions options;
  options.channels = 1;
  options.frame_samples = kPacketSamples;
  options.packets = PacketsFor(text);
  options.pre_skip = LocalSynthesisService::kPreSkip;
  options.packets_per_page = 5;
  return WriteOggOpusStream(options);
}

}  // namespace

LocalSynthesisService::LocalSynthesisService() = default;

LocalSynthesisService::~LocalSynthesisService() {
  server_.Stop();
}

bool LocalSynthesisService::Start(uint16_t port) {
  if (!authority_.IsValid() || !dir_.CreateUniqueTempDir())
    return false;
  ca_file_ = dir_.GetPath().Append("local_synthesis_ca.pem").value();
  if (!authority_.WriteCertificatePem(ca_file_))
    return false;
  const TestServerCertificate certificate =
      authority_.Issue(std::vector<std::string>{"127.0.0.1"});
  // Set before the server starts, so that no request can arrive without a handler.
  server_.SetHandler(
      [this](const RecordedRequest& request) { return Answer(request); });
  return server_.Start(&certificate, port);
}

void LocalSynthesisService::Stop() {
  server_.Stop();
}

std::string LocalSynthesisService::host() const {
  return "127.0.0.1:" + std::to_string(server_.port());
}

void LocalSynthesisService::ConfigureProcess() const {
  voxcore::tts::OnlineTtsSeams seams;
  seams.host = host();
  voxcore::tts::SetOnlineTtsSeamsForTesting(seams);
  SetConfigString(kHttpCaFileKey, ca_file_, kMemory, std::nullopt);
}

void LocalSynthesisService::RestoreProcess() {
  voxcore::tts::ResetOnlineTtsSeamsForTesting();
  ResetConfig(kHttpCaFileKey, kMemory);
}

std::vector<std::string> LocalSynthesisService::texts() {
  std::lock_guard<std::mutex> hold(mutex_);
  return texts_;
}

std::vector<std::string> LocalSynthesisService::bodies() {
  std::lock_guard<std::mutex> hold(mutex_);
  return bodies_;
}

size_t LocalSynthesisService::Characters(const std::string& text) {
  size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx; counting the others makes a three-byte
  // character count once.
  for (unsigned char byte : text)
    n += (byte & 0xC0) != 0x80;
  return n;
}

std::string LocalSynthesisService::StreamFor(const std::string& text) {
  return StreamOf(text).bytes;
}

size_t LocalSynthesisService::DecodedSamples(const std::string& text) {
  // Three characters: 12 * 960 - 312 = 11208. The one-packet minimum keeps the result positive:
  // 960 - 312 = 648.
  return static_cast<size_t>(PacketsFor(text)) * kPacketSamples - kPreSkip;
}

std::vector<int16_t> LocalSynthesisService::ReferencePcm(
    const std::string& text) {
  const std::vector<int16_t> all =
      DecodeOpusPacketsDirectly(StreamOf(text).packets, 1);
  return std::vector<int16_t>(all.begin() + kPreSkip, all.end());
}

TestReply LocalSynthesisService::Answer(const RecordedRequest& request) {
  // A malformed body gives a discarded value instead of an exception; the text then stays empty
  // and is answered with one packet.
  const nlohmann::json body =
      nlohmann::json::parse(request.body, nullptr, /*allow_exceptions=*/false);
  std::string text;
  if (body.is_object() && body.contains("Text") && body["Text"].is_string())
    text = body["Text"].get<std::string>();
  {
    std::lock_guard<std::mutex> hold(mutex_);
    texts_.push_back(text);
    bodies_.push_back(request.body);
  }
  const std::string stream = StreamFor(text);
  std::vector<size_t> cuts;
  // Cuts lie strictly inside the stream: 4500 bytes are cut at 2000 and 4000, 4000 bytes at 2000
  // alone.
  for (size_t offset = kEventBytes; offset < stream.size();
       offset += kEventBytes) {
    cuts.push_back(offset);
  }
  TestReply reply;
  reply.headers = {{"Content-Type", "text/event-stream"}};
  reply.stream = AudioEventScript(stream, cuts);
  return reply;
}

}  // namespace test
}  // namespace nuvela
