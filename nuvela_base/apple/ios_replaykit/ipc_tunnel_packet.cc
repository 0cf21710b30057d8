/*
 * Translates between packets and the tunnel's byte stream, in which a frame is a 32-bit type, a
 * 32-bit length and a body that may open with a typed header. Numbers go low byte first whatever
 * the host's byte order. For sending, the writers append fields to a growing vector; for
 * receiving, the frame reader collects bodies from arbitrary chunks and passes them to a callback,
 * and the parse functions turn such bodies into typed packets. Helpers check audio formats,
 * compute the clock offset and build SEI units. State between calls exists only in the frame
 * reader.
 */
#include "nuvela_base/apple/ios_replaykit/ipc_tunnel_packet.h"

#include <string.h>

#include <algorithm>

namespace nuvela {
namespace replayKit {
namespace {

void Put16(uint16_t v, std::vector<uint8_t>* out) {
  out->push_back(static_cast<uint8_t>(v));
  out->push_back(static_cast<uint8_t>(v >> 8));
}

// Appends the low byte first: 1500 is 0x05DC and becomes DC 05 00 00.
void Put32(uint32_t v, std::vector<uint8_t>* out) {
  for (int i = 0; i < 4; ++i)
    out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void Put64(uint64_t v, std::vector<uint8_t>* out) {
  for (int i = 0; i < 8; ++i)
    out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint16_t Get16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t Get32(const uint8_t* p) {
  // The bytes are widened before shifting. A plain byte is promoted to int, and 0x80 or more
  // shifted by 24 would run into its sign bit.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t Get64(const uint8_t* p) {
  return static_cast<uint64_t>(Get32(p)) |
         (static_cast<uint64_t>(Get32(p + 4)) << 32);
}

template <typename Header>
std::unique_ptr<IPCTunnelPacket<Header>> ParseTyped(uint32_t type,
                                                    const uint8_t* body,
                                                    size_t size) {
  // The header readers do no bounds check of their own, so a body shorter than the header has to
  // stop here. The upper limit keeps the cast to the 32-bit length exact.
  if (size < Header::kWireSize || size > UINT32_MAX)
    return nullptr;
  auto packet = std::make_unique<IPCTunnelPacket<Header>>();
  packet->type = type;
  packet->length = static_cast<uint32_t>(size);
  packet->header = std::make_shared<Header>();
  ReadHeader(body, packet->header.get());
  // A body that is just the header gives a valid packet with an empty payload, not null.
  packet->payload.assign(body + Header::kWireSize, body + size);
  return packet;
}

// Parses a body that arrives in two pieces. If the head is exactly the typed header, the tail
// becomes the payload by a move, which saves copying a large frame. An empty head means that the
// tail is the whole body, and a head of another size is joined with the tail and parsed as one.
template <typename Header>
std::unique_ptr<IPCTunnelPacket<Header>> ParseTypedParts(uint32_t type,
                                                         std::vector<uint8_t> head,
                                                         std::vector<uint8_t> tail) {
  if (head.empty())
    return ParseTyped<Header>(type, tail.data(), tail.size());
  if (head.size() != Header::kWireSize) {
    head.insert(head.end(), tail.begin(), tail.end());
    return ParseTyped<Header>(type, head.data(), head.size());
  }
  // Subtracting on the right-hand side avoids the overflow that adding the header size to the tail
  // size could cause.
  if (tail.size() > UINT32_MAX - Header::kWireSize)
    return nullptr;
  auto packet = std::make_unique<IPCTunnelPacket<Header>>();
  packet->type = type;
  packet->length = static_cast<uint32_t>(Header::kWireSize + tail.size());
  packet->header = std::make_shared<Header>();
  ReadHeader(head.data(), packet->header.get());
  packet->payload = std::move(tail);
  return packet;
}

}  // namespace

// The order and widths here must match the offsets in the corresponding ReadHeader: two 16-bit
// fields and seven 32-bit ones, 32 bytes together.
void WriteHeader(const EncodeParamsTypeHeader& h, std::vector<uint8_t>* out) {
  Put16(h.is_annexb, out);
  Put16(h.rc_method, out);
  Put32(h.width, out);
  Put32(h.height, out);
  Put32(h.framerate, out);
  Put32(h.bitrate, out);
  Put32(h.gop, out);
  Put32(h.screen_encoding_aspect_ratio, out);
  Put32(h.color_range, out);
}

void WriteHeader(const CoverImageTypeHeader& h, std::vector<uint8_t>* out) {
  Put32(static_cast<uint32_t>(h.image_type), out);
  Put32(h.width, out);
  Put32(h.height, out);
  Put32(h.reserved, out);
}

void WriteHeader(const VideoTypeHeader& h, std::vector<uint8_t>* out) {
  out->insert(out->end(), h.opaque, h.opaque + sizeof(h.opaque));
  Put32(h.width, out);
  Put32(h.height, out);
}

void WriteHeader(const AudioTypeHeader& h, std::vector<uint8_t>* out) {
  Put32(h.sample_rate, out);
  Put32(h.channels, out);
}

void WriteHeader(const TimeTypeHeader& h, std::vector<uint8_t>* out) {
  // The cast keeps the bit pattern, so a negative offset survives the trip: -1 is sent as eight
  // 0xFF bytes and read back as -1.
  Put64(static_cast<uint64_t>(h.offset_ms), out);
}

void WriteHeader(const LogTypeHeader& h, std::vector<uint8_t>* out) {
  Put32(h.flags, out);
}

// Like the other readers it takes no size, so the caller must supply at least kWireSize bytes.
void ReadHeader(const uint8_t* p, EncodeParamsTypeHeader* h) {
  h->is_annexb = Get16(p);
  h->rc_method = Get16(p + 2);
  h->width = Get32(p + 4);
  h->height = Get32(p + 8);
  h->framerate = Get32(p + 12);
  h->bitrate = Get32(p + 16);
  h->gop = Get32(p + 20);
  h->screen_encoding_aspect_ratio = Get32(p + 24);
  h->color_range = Get32(p + 28);
}

void ReadHeader(const uint8_t* p, VideoTypeHeader* h) {
  memcpy(h->opaque, p, sizeof(h->opaque));
  h->width = Get32(p + 16);
  h->height = Get32(p + 20);
}

void ReadHeader(const uint8_t* p, AudioTypeHeader* h) {
  h->sample_rate = Get32(p);
  h->channels = Get32(p + 4);
}

void ReadHeader(const uint8_t* p, TimeTypeHeader* h) {
  h->offset_ms = static_cast<int64_t>(Get64(p));
}

void ReadHeader(const uint8_t* p, LogTypeHeader* h) {
  h->flags = Get32(p);
}

void ReadHeader(const uint8_t* p, CoverImageTypeHeader* h) {
  h->image_type = static_cast<int32_t>(Get32(p));
  h->width = Get32(p + 4);
  h->height = Get32(p + 8);
  h->reserved = Get32(p + 12);
}

// The length counts the typed header and payload but not these eight bytes.
void WriteFrameHeader(uint32_t type, uint32_t length, std::vector<uint8_t>* out) {
  Put32(type, out);
  Put32(length, out);
}

void ReadFrameHeader(const uint8_t* bytes, uint32_t* type, uint32_t* length) {
  *type = Get32(bytes);
  *length = Get32(bytes + 4);
}

std::vector<uint8_t> SerializeCommand(uint32_t type) {
  std::vector<uint8_t> out;
  WriteFrameHeader(type, 0, &out);
  return out;
}

std::vector<uint8_t> SerializeTime(int64_t offset_ms) {
  IPCTunnelPacket<TimeTypeHeader> packet;
  packet.type = kIPCTunnelPacketTime;
  packet.length = TimeTypeHeader::kWireSize;
  packet.header = std::make_shared<TimeTypeHeader>();
  packet.header->offset_ms = offset_ms;
  return SerializePacket(packet);
}

std::vector<uint8_t> SerializeEncodeParams(const EncodeParamsTypeHeader& params) {
  IPCTunnelPacket<EncodeParamsTypeHeader> packet;
  packet.type = kIPCTunnelPacketEncodeParams;
  packet.length = EncodeParamsTypeHeader::kWireSize;
  packet.header = std::make_shared<EncodeParamsTypeHeader>(params);
  return SerializePacket(packet);
}

std::unique_ptr<VideoPacket> ParseVideoPacket(const uint8_t* body, size_t size) {
  return ParseTyped<VideoTypeHeader>(kIPCTunnelPacketVideo, body, size);
}

std::unique_ptr<AudioPacket> ParseAudioPacket(const uint8_t* body, size_t size) {
  return ParseTyped<AudioTypeHeader>(kIPCTunnelPacketAudio, body, size);
}

std::unique_ptr<LogPacket> ParseLogPacket(const uint8_t* body, size_t size) {
  return ParseTyped<LogTypeHeader>(kIPCTunnelPacketLog, body, size);
}

std::unique_ptr<VideoPacket> ParseVideoPacket(std::vector<uint8_t> head,
                                              std::vector<uint8_t> tail) {
  return ParseTypedParts<VideoTypeHeader>(kIPCTunnelPacketVideo, std::move(head),
                                          std::move(tail));
}

std::unique_ptr<AudioPacket> ParseAudioPacket(std::vector<uint8_t> head,
                                              std::vector<uint8_t> tail) {
  return ParseTypedParts<AudioTypeHeader>(kIPCTunnelPacketAudio, std::move(head),
                                          std::move(tail));
}

std::unique_ptr<LogPacket> ParseLogPacket(std::vector<uint8_t> head,
                                          std::vector<uint8_t> tail) {
  return ParseTypedParts<LogTypeHeader>(kIPCTunnelPacketLog, std::move(head),
                                        std::move(tail));
}

// Returns the first problem found, or null if the format is usable.
const char* AudioPacketProblem(uint32_t rate, uint32_t channels,
                               size_t payload_bytes) {
  if (rate < kMinTunnelAudioRate || rate > kMaxTunnelAudioRate)
    return "sample rate out of range";
  if (channels < 1 || channels > kMaxTunnelAudioChannels)
    return "channel count out of range";
  if (payload_bytes == 0)
    return "no samples";
  // A frame is one 16-bit sample per channel. For two channels 1920 % 4 = 0 passes and 882 % 4 = 2
  // does not. The channel check above has already ruled out a zero divisor.
  if (payload_bytes % (2 * static_cast<size_t>(channels)) != 0)
    return "not a whole number of frames";
  return nullptr;
}

// Tells where a body can be split into the head and tail that the two-part parsers take. Zero
// means that the type has no typed header known here.
size_t ReceivedHeaderSize(uint32_t type) {
  switch (type) {
    case kIPCTunnelPacketVideo:
      return VideoTypeHeader::kWireSize;
    case kIPCTunnelPacketAudio:
      return AudioTypeHeader::kWireSize;
    case kIPCTunnelPacketLog:
      return LogTypeHeader::kWireSize;
    default:
      return 0;
  }
}

// Both values become signed 64-bit before the subtraction, so the result may be negative.
// Fractions of a millisecond are cut off: 1000 and 1.9999 s give 1000 - 1999 = -999.
int64_t TunnelTimeOffsetMs(uint32_t presentation_ms, double absolute_time_s) {
  return static_cast<int64_t>(presentation_ms) -
         static_cast<int64_t>(absolute_time_s * 1000.0);
}

CopyOnWriteBuffer BuildSeiNalu(const uint8_t* payload,
                               size_t size,
                               int32_t payload_type,
                               int32_t codec,
                               bool with_start_code) {
  std::vector<uint8_t> out;
  // Room for the worst case: at most one inserted byte per two payload bytes, one size byte per
  // 255, and 16 for the fixed parts.
  out.reserve(size + size / 2 + size / 255 + 16);
  if (with_start_code)
    out.insert(out.end(), {0x00, 0x00, 0x00, 0x01});
  switch (codec) {
    case kSeiCodecH264:
      out.push_back(0x06);
      break;
    case kSeiCodecH265:
      out.insert(out.end(), {0x4E, 0x01});
      break;
    case kSeiCodecH266:
      out.insert(out.end(), {0x00, 0xB9});
      break;
    default:
      // An unknown codec gives an empty buffer and drops the start code already written.
      return CopyOnWriteBuffer();
  }
  out.push_back(static_cast<uint8_t>(payload_type));
  // The size is a run of 0xFF bytes plus a remainder below 255: 600 becomes FF FF 5A, since 600 -
  // 510 = 90. A size of exactly 255 still needs the closing 00.
  for (size_t left = size; left >= 255; left -= 255)
    out.push_back(0xFF);
  out.push_back(static_cast<uint8_t>(size % 255));
  int zeros = 0;
  for (size_t i = 0; i < size; ++i) {
    const uint8_t byte = payload[i];
    // Two zeros followed by a byte of 3 or less could be taken for a start code, so a 3 goes in
    // between: 00 00 01 becomes 00 00 03 01. The count restarts after it, and the current byte is
    // then counted as usual.
    if (zeros >= 2 && byte <= 3) {
      out.push_back(0x03);
      zeros = 0;
    }
    out.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  // The stop bit followed by seven zero bits, which also keeps the unit from ending in a zero
  // byte.
  out.push_back(0x80);
  return CopyOnWriteBuffer::FromBytes(out.data(), out.size());
}

// Takes chunks cut at any point and may call back several times, or not at all, in one call. After
// a failure the remaining and later bytes are ignored and the result stays false.
bool TunnelFrameReader::Consume(const uint8_t* data,
                                size_t size,
                                const PacketCallback& on_packet) {
  while (!failed_ && size > 0) {
    if (!in_body_) {
      // A header may be split between calls: with three bytes held, at most five more are taken.
      const size_t take = std::min(size, kTunnelFrameHeaderSize - header_fill_);
      memcpy(header_ + header_fill_, data, take);
      header_fill_ += take;
      data += take;
      size -= take;
      if (header_fill_ < kTunnelFrameHeaderSize)
        break;
      header_fill_ = 0;
      ReadFrameHeader(header_, &type_, &length_);
      // Checked before the reserve below, so a bogus length cannot trigger a huge allocation.
      if (length_ > kMaxTunnelBodyLength) {
        failed_ = true;
        break;
      }
      // Reported at once. Entering the body state would hold an empty frame back until further
      // bytes arrived.
      if (length_ == 0) {
        on_packet(type_, std::vector<uint8_t>());
        continue;
      }
      in_body_ = true;
      body_.clear();
      body_.reserve(length_);
    }
    const size_t take = std::min<size_t>(size, length_ - body_.size());
    body_.insert(body_.end(), data, data + take);
    data += take;
    size -= take;
    if (body_.size() == length_) {
      // The state is reset and the body moved out before the callback, which then owns the bytes
      // while the reader is ready for the next header.
      in_body_ = false;
      std::vector<uint8_t> body;
      body.swap(body_);
      on_packet(type_, std::move(body));
    }
  }
  return !failed_;
}

}  // namespace replayKit
}  // namespace nuvela
