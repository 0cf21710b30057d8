// The wire of the local tunnel between the application and its broadcast
// upload extension: framed packets over one stream connection, typed
// headers, and the H.264/H.265/H.266 SEI units the application can put in
// front of received video frames.
//
//   // frame = type (u32) | body length (u32) | body; integers little-endian
//   std::vector<uint8_t> bytes = SerializeCommand(kIPCTunnelPacketStop);
//   // 14 00 00 00 00 00 00 00
//   auto audio = ParseAudioPacket(body.data(), body.size());
//   // null when the body is shorter than the 8-byte AudioTypeHeader
//   auto video = ParseVideoPacket(std::move(head24), std::move(rest));
//   // video->payload is |rest|'s buffer: a body read in two parts is not
//   // copied again
//
//   TunnelFrameReader reader;   // bytes in any slicing, packets out
//   reader.Consume(data, n, [](uint32_t type, std::vector<uint8_t> body) {});
//
// A body may announce up to kMaxTunnelBodyLength bytes; a longer one ends the
// connection before anything is allocated for it. Audio payloads are
// interleaved signed 16-bit PCM at the header's rate and channel count.
//
// Threading: plain values and functions; a reader belongs to one thread.
#ifndef NUVELA_BASE_APPLE_IOS_REPLAYKIT_IPC_TUNNEL_PACKET_H_
#define NUVELA_BASE_APPLE_IOS_REPLAYKIT_IPC_TUNNEL_PACKET_H_

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "nuvela_base/core/shared_byte_buffer.h"

namespace nuvela {

using CopyOnWriteBuffer = SharedByteBuffer;

namespace replayKit {

// Packet types, both directions.
enum IPCTunnelPacketType : uint32_t {
  kIPCTunnelPacketVideo = 1,
  kIPCTunnelPacketAudio = 2,
  kIPCTunnelPacketRequestKeyFrame = 5,
  kIPCTunnelPacketEncodeParams = 10,
  kIPCTunnelPacketPause = 15,
  kIPCTunnelPacketResume = 16,
  kIPCTunnelPacketStop = 20,
  kIPCTunnelPacketTime = 35,
  kIPCTunnelPacketLog = 40,
  kIPCTunnelPacketCoverImage = 50,
};

// The 8-byte frame header.
inline constexpr size_t kTunnelFrameHeaderSize = 8;
// The largest body a reader accepts (8 MiB): a frame announcing more ends
// the connection, since a 32-bit length would otherwise allocate up to 4 GiB.
inline constexpr uint32_t kMaxTunnelBodyLength = 8u << 20;

// Encoder parameters sent to the extension (32 bytes on the wire).
struct EncodeParamsTypeHeader {
  static constexpr size_t kWireSize = 32;
  uint16_t is_annexb = 1;
  uint16_t rc_method = 1;
  uint32_t width = 1080;
  uint32_t height = 1920;
  uint32_t framerate = 15;
  uint32_t bitrate = 1500;  // kbit/s
  uint32_t gop = 3;
  uint32_t screen_encoding_aspect_ratio = 0;
  uint32_t color_range = 2;
};

// Leads a cover image (16 bytes); not interpreted on the application side.
struct CoverImageTypeHeader {
  static constexpr size_t kWireSize = 16;
  int32_t image_type = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t reserved = 0;
};

// Leads an encoded video frame (24 bytes).
struct VideoTypeHeader {
  static constexpr size_t kWireSize = 24;
  uint8_t opaque[16] = {};  // the extension's own fields
  uint32_t width = 0;       // pixels
  uint32_t height = 0;
};

// Leads a system-audio frame (8 bytes).
struct AudioTypeHeader {
  static constexpr size_t kWireSize = 8;
  uint32_t sample_rate = 0;  // Hz
  uint32_t channels = 0;
};

// The clock offset of a time packet (8 bytes): presentation ms minus
// absolute-time ms.
struct TimeTypeHeader {
  static constexpr size_t kWireSize = 8;
  int64_t offset_ms = 0;
};

// Leads a log line (4 bytes); the value has no meaning here.
struct LogTypeHeader {
  static constexpr size_t kWireSize = 4;
  uint32_t flags = 0;
};

// A command carries no header.
struct NoTypeHeader {
  static constexpr size_t kWireSize = 0;
};

// One packet: its type, body length, typed header (none for commands) and
// the bytes after the header.
template <typename Header>
struct IPCTunnelPacket {
  uint32_t type = 0;
  uint32_t length = 0;  // header plus payload bytes
  std::shared_ptr<Header> header;
  std::vector<uint8_t> payload;
};

using VideoPacket = IPCTunnelPacket<VideoTypeHeader>;
using AudioPacket = IPCTunnelPacket<AudioTypeHeader>;
using CoverImagePacket = IPCTunnelPacket<CoverImageTypeHeader>;
using LogPacket = IPCTunnelPacket<LogTypeHeader>;

// Header codecs: |out| receives kWireSize little-endian bytes; the readers
// take kWireSize bytes.
void WriteHeader(const EncodeParamsTypeHeader& header, std::vector<uint8_t>* out);
void WriteHeader(const CoverImageTypeHeader& header, std::vector<uint8_t>* out);
void WriteHeader(const VideoTypeHeader& header, std::vector<uint8_t>* out);
void WriteHeader(const AudioTypeHeader& header, std::vector<uint8_t>* out);
void WriteHeader(const TimeTypeHeader& header, std::vector<uint8_t>* out);
void WriteHeader(const LogTypeHeader& header, std::vector<uint8_t>* out);
inline void WriteHeader(const NoTypeHeader&, std::vector<uint8_t>*) {}
void ReadHeader(const uint8_t* bytes, EncodeParamsTypeHeader* header);
void ReadHeader(const uint8_t* bytes, VideoTypeHeader* header);
void ReadHeader(const uint8_t* bytes, AudioTypeHeader* header);
void ReadHeader(const uint8_t* bytes, TimeTypeHeader* header);
void ReadHeader(const uint8_t* bytes, LogTypeHeader* header);
void ReadHeader(const uint8_t* bytes, CoverImageTypeHeader* header);

// The 8-byte frame header.
void WriteFrameHeader(uint32_t type, uint32_t length, std::vector<uint8_t>* out);
void ReadFrameHeader(const uint8_t* bytes, uint32_t* type, uint32_t* length);

// The frame of |packet|: frame header (with |packet.length|), the header
// when there is one, then the payload.
template <typename Header>
std::vector<uint8_t> SerializePacket(const IPCTunnelPacket<Header>& packet) {
  std::vector<uint8_t> out;
  out.reserve(kTunnelFrameHeaderSize + Header::kWireSize + packet.payload.size());
  WriteFrameHeader(packet.type, packet.length, &out);
  if (packet.header)
    WriteHeader(*packet.header, &out);
  out.insert(out.end(), packet.payload.begin(), packet.payload.end());
  return out;
}

// A command: the frame header alone, length 0.
std::vector<uint8_t> SerializeCommand(uint32_t type);
// Type 35, length 8, |offset_ms|.
std::vector<uint8_t> SerializeTime(int64_t offset_ms);
// Type 10, length 32, |params|.
std::vector<uint8_t> SerializeEncodeParams(const EncodeParamsTypeHeader& params);

// Parses a body of |size| bytes of the given kind: null when it is shorter
// than the kind's header; else the header and the bytes after it.
std::unique_ptr<VideoPacket> ParseVideoPacket(const uint8_t* body, size_t size);
std::unique_ptr<AudioPacket> ParseAudioPacket(const uint8_t* body, size_t size);
std::unique_ptr<LogPacket> ParseLogPacket(const uint8_t* body, size_t size);

// The same over a body held in two parts, |head| then |tail|. When |head| is
// exactly the kind's header, |tail| becomes the payload as it is, without a
// copy; any other split is joined first.
std::unique_ptr<VideoPacket> ParseVideoPacket(std::vector<uint8_t> head,
                                              std::vector<uint8_t> tail);
std::unique_ptr<AudioPacket> ParseAudioPacket(std::vector<uint8_t> head,
                                              std::vector<uint8_t> tail);
std::unique_ptr<LogPacket> ParseLogPacket(std::vector<uint8_t> head,
                                          std::vector<uint8_t> tail);

// The audio formats a peer may send: the rates and channel counts any
// capture produces. Anything outside is another process's invention.
inline constexpr uint32_t kMinTunnelAudioRate = 8000;
inline constexpr uint32_t kMaxTunnelAudioRate = 192000;
inline constexpr uint32_t kMaxTunnelAudioChannels = 8;

// Why an audio packet of |rate| Hz, |channels| and |payload_bytes| of
// 16-bit PCM cannot be audio ("sample rate out of range", "channel count
// out of range", "no samples", "not a whole number of frames"), or null
// when it can.
const char* AudioPacketProblem(uint32_t rate, uint32_t channels,
                               size_t payload_bytes);

// The size of the header that a received packet of |type| carries ahead of
// its payload: 24 video, 8 audio, 4 log; 0 for every other type.
size_t ReceivedHeaderSize(uint32_t type);

// The clock offset of a time packet: |presentation_ms| (32-bit, unsigned)
// minus |absolute_time_s| x 1000 truncated toward zero.
int64_t TunnelTimeOffsetMs(uint32_t presentation_ms, double absolute_time_s);

// Codecs of the SEI unit.
enum SeiCodec : int32_t { kSeiCodecH264 = 0, kSeiCodecH265 = 1, kSeiCodecH266 = 2 };

// One SEI NAL unit: optional start code 00 00 00 01, the codec's NAL header
// (06; 4E 01; 00 B9), the payload type byte, the size as FF bytes plus a
// remainder byte, the payload with emulation prevention, then 80. Empty for
// an unknown codec.
CopyOnWriteBuffer BuildSeiNalu(const uint8_t* payload,
                               size_t size,
                               int32_t payload_type,
                               int32_t codec,
                               bool with_start_code);

// Splits a byte stream into frames, in any slicing of the stream.
class TunnelFrameReader {
 public:
  // (type, body); the body is empty for a length of 0.
  using PacketCallback = std::function<void(uint32_t, std::vector<uint8_t>)>;

  TunnelFrameReader() = default;
  TunnelFrameReader(const TunnelFrameReader&) = delete;
  TunnelFrameReader& operator=(const TunnelFrameReader&) = delete;

  // Feeds |size| bytes; calls |on_packet| for each completed frame. False,
  // for good, once a frame announced more than kMaxTunnelBodyLength.
  bool Consume(const uint8_t* data, size_t size, const PacketCallback& on_packet);

  bool failed() const { return failed_; }
  // Bytes of an unfinished frame held (a close now truncates it).
  size_t pending() const {
    return in_body_ ? kTunnelFrameHeaderSize + body_.size() : header_fill_;
  }

 private:
  uint8_t header_[kTunnelFrameHeaderSize] = {};
  size_t header_fill_ = 0;
  bool in_body_ = false;
  uint32_t type_ = 0;
  uint32_t length_ = 0;
  std::vector<uint8_t> body_;
  bool failed_ = false;
};

}  // namespace replayKit
}  // namespace nuvela

#endif  // NUVELA_BASE_APPLE_IOS_REPLAYKIT_IPC_TUNNEL_PACKET_H_
