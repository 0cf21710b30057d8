// Bytes from the extension's side of the tunnel: the frame reader, the
// packet parsers over every body, and the SEI builder over the same bytes,
// whose emulation-prevention bytes must come off again.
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
    if (auto audio = ParseAudioPacket(body.data(), body.size()))
      CHECK(audio->payload.size() + 8 == body.size());
    if (auto video = ParseVideoPacket(body.data(), body.size()))
      CHECK(video->payload.size() + 24 == body.size());
    if (auto log = ParseLogPacket(body.data(), body.size()))
      CHECK(log->payload.size() + 4 == body.size());
    (void)type;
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
