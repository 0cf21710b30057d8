// Bytes from the extension's side of the tunnel: the frame reader, the
// packet parsers over every body (whole, and in the two parts the transport
// reads), and the SEI builder over the same bytes, whose
// emulation-prevention bytes must come off again.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "base/logging.h"
#include "nuvela_base/apple/ios_replaykit/ipc_tunnel_packet.h"

namespace {

using namespace nuvela::replayKit;

// Undoes emulation prevention: 00 00 03 loses its 03.
std::vector<uint8_t> StripEmulation(const uint8_t* data, size_t size) {
  std::vector<uint8_t> out;
  int zeros = 0;
  for (size_t i = 0; i < size; ++i) {
    if (zeros >= 2 && data[i] == 0x03) {
      zeros = 0;
      continue;
    }
    out.push_back(data[i]);
    zeros = data[i] == 0 ? zeros + 1 : 0;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TunnelFrameReader reader;
  size_t half = size / 2;
  auto on_packet = [](uint32_t type, std::vector<uint8_t> body) {
    CHECK(body.size() <= kMaxTunnelBodyLength);
    // The body as the transport reads it: the type's header apart (or, for
    // a short body, an arbitrary split), then the rest.
    size_t split = ReceivedHeaderSize(type);
    if (split > body.size())
      split = body.empty() ? 0 : body[0] % (body.size() + 1);
    const std::vector<uint8_t> head(body.begin(), body.begin() + split);
    const std::vector<uint8_t> tail(body.begin() + split, body.end());
    auto audio = ParseAudioPacket(body.data(), body.size());
    auto audio_parts = ParseAudioPacket(head, tail);
    CHECK((audio != nullptr) == (audio_parts != nullptr));
    if (audio) {
      CHECK(audio->payload.size() + 8 == body.size());
      CHECK(audio_parts->payload == audio->payload);
    }
    auto video = ParseVideoPacket(body.data(), body.size());
    auto video_parts = ParseVideoPacket(head, tail);
    CHECK((video != nullptr) == (video_parts != nullptr));
    if (video) {
      CHECK(video->payload.size() + 24 == body.size());
      CHECK(video_parts->payload == video->payload);
      CHECK(video_parts->header->width == video->header->width);
    }
    auto log = ParseLogPacket(body.data(), body.size());
    auto log_parts = ParseLogPacket(head, tail);
    CHECK((log != nullptr) == (log_parts != nullptr));
    if (log) {
      CHECK(log->payload.size() + 4 == body.size());
      CHECK(log_parts->payload == log->payload);
    }
  };
  reader.Consume(data, half, on_packet);
  reader.Consume(data + half, size - half, on_packet);

  nuvela::CopyOnWriteBuffer unit =
      BuildSeiNalu(data, size, 5, kSeiCodecH264, false);
  const uint8_t* u = unit.Data();
  CHECK(unit.Size() >= 4);
  CHECK(u[0] == 0x06 && u[1] == 5);
  size_t at = 2;
  size_t announced = 0;
  while (u[at] == 0xFF) {
    announced += 255;
    ++at;
  }
  announced += u[at++];
  CHECK(announced == size);
  CHECK(u[unit.Size() - 1] == 0x80);
  std::vector<uint8_t> back = StripEmulation(u + at, unit.Size() - 1 - at);
  CHECK(back == std::vector<uint8_t>(data, data + size));
  return 0;
}
