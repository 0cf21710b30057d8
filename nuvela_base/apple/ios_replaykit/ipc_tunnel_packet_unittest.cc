/*
 * Checks the tunnel's wire format byte by byte and then its parsers and stream reader. The
 * serializers are compared with literal byte vectors, so a change in field order, width or byte
 * order fails here even if writer and reader change together. The parsers are fed hand-built
 * bodies, whole or cut in two, and both forms must give the same packet. SEI units are built
 * through one small helper, and the reader gets good and malformed streams through its callback.
 * The tests share no state, so each one can run alone.
 */
#include "nuvela_base/apple/ios_replaykit/ipc_tunnel_packet.h"

#include <string.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace nuvela {
namespace replayKit {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies the unit into a plain vector, so that a test can compare it with a byte list by value. An
// empty unit, as for an unknown codec, becomes an empty vector.
Bytes Sei(const Bytes& payload, int32_t type, int32_t codec, bool start) {
  CopyOnWriteBuffer unit =
      BuildSeiNalu(payload.data(), payload.size(), type, codec, start);
  return Bytes(unit.Data(), unit.Data() + unit.Size());
}

TEST(IPCTunnelPacketTest, CommandsAreBareLittleEndianFrameHeaders) {
  // 0x14 is type 20 in the low byte, and the four zero bytes after the type are the length.
  // Nothing follows the eight bytes, as a command has no header.
  EXPECT_EQ((Bytes{0x14, 0, 0, 0, 0, 0, 0, 0}),
            SerializeCommand(kIPCTunnelPacketStop));
  EXPECT_EQ((Bytes{0x0F, 0, 0, 0, 0, 0, 0, 0}),
            SerializeCommand(kIPCTunnelPacketPause));
  EXPECT_EQ((Bytes{0x05, 0, 0, 0, 0, 0, 0, 0}),
            SerializeCommand(kIPCTunnelPacketRequestKeyFrame));
}

TEST(IPCTunnelPacketTest, EncoderParametersOfTheApplication) {
  // Three fields are moved off their defaults (rc_method 1 to 0, framerate 15 to 20, color_range 2
  // to 0); the others keep theirs, so the expected bytes also depend on the struct's initializers.
  EncodeParamsTypeHeader params;
  params.rc_method = 0;
  params.framerate = 20;
  params.color_range = 0;
  // Both leading fields are 16-bit and share one four-byte row; the rest are 32-bit. 1080 is
  // 0x0438, sent as 38 04, and 1500 is 0x05DC, sent as DC 05. The rows add up to 8 + 32 bytes.
  const Bytes expected = {
      0x0A, 0, 0, 0, 0x20, 0, 0, 0,      // type 10, length 32
      0x01, 0x00, 0x00, 0x00,            // is_annexb 1, rc_method 0
      0x38, 0x04, 0, 0, 0x80, 0x07, 0, 0,  // 1080, 1920
      0x14, 0, 0, 0, 0xDC, 0x05, 0, 0,   // 20 fps, 1500 kbit/s
      0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // gop 3, 0, 0
  EXPECT_EQ(expected, SerializeEncodeParams(params));
}

TEST(IPCTunnelPacketTest, NewEncoderParametersHoldTheProtocolDefaults) {
  // Pins the struct's initial values on the wire: rc_method 1, 15 fps (0x0F) and color_range 2.
  // Changing a default in the header changes what a default-built packet sends, and fails here.
  const Bytes expected = {0x0A, 0, 0, 0, 0x20, 0, 0, 0, 0x01, 0x00, 0x01, 0x00,
                          0x38, 0x04, 0, 0, 0x80, 0x07, 0, 0, 0x0F, 0, 0, 0,
                          0xDC, 0x05, 0, 0, 0x03, 0, 0, 0, 0, 0, 0, 0,
                          0x02, 0, 0, 0};
  EXPECT_EQ(expected, SerializeEncodeParams(EncodeParamsTypeHeader()));
}

TEST(IPCTunnelPacketTest, TimeOffsetTable) {
  struct Case {
    // Row one is 5000 - 1250 = 3750. In the last row the product is 760000000000.9 ms and its
    // fraction is dropped before the subtraction; rounding it, or flooring the negative result,
    // would give -760000000001.
    uint32_t presentation_ms;
    double absolute_s;
    int64_t offset;
  } cases[] = {
      {5000, 1.25, 3750},
      {1000, 2.5, -1500},
      {0xFFFFFFFFu, 0.0, 4294967295LL},    // the count is unsigned
      {0, 7.6e8 + 0.0009, -760000000000LL},  // truncated toward zero
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.presentation_ms);
    EXPECT_EQ(c.offset, TunnelTimeOffsetMs(c.presentation_ms, c.absolute_s));
  }
  // 3750 is 0x0EA6. The negative offset below is sent as 64-bit two's complement, so -1500 ends in
  // FF bytes up to the eighth.
  EXPECT_EQ((Bytes{0x23, 0, 0, 0, 0x08, 0, 0, 0, 0xA6, 0x0E, 0, 0, 0, 0, 0, 0}),
            SerializeTime(3750));
  EXPECT_EQ((Bytes{0x23, 0, 0, 0, 0x08, 0, 0, 0, 0x24, 0xFA, 0xFF, 0xFF, 0xFF,
                   0xFF, 0xFF, 0xFF}),
            SerializeTime(-1500));
}

TEST(IPCTunnelPacketTest, CoverImageBodyCountsHeaderAndImage) {
  CoverImagePacket packet;
  packet.type = kIPCTunnelPacketCoverImage;
  // The caller sets the length itself: SerializePacket writes this field as it stands and does not
  // derive it from the header and payload. 16 + 3 is 19, the 0x13 in the expected frame.
  packet.length = 16 + 3;
  packet.header = std::make_shared<CoverImageTypeHeader>();
  packet.header->image_type = -1;
  packet.header->width = 2;
  packet.payload = {0xAA, 0xBB, 0xCC};
  EXPECT_EQ((Bytes{0x32, 0, 0, 0, 0x13, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0,
                   0, 0, 0, 0, 0, 0, 0, 0, 0, 0xAA, 0xBB, 0xCC}),
            SerializePacket(packet));
}

TEST(IPCTunnelPacketTest, ParsersTakeHeaderThenPayload) {
  // 80 BB 00 00 is 0x0000BB80, 48000 Hz, followed by two channels and four payload bytes. The
  // packet's length counts the header too, hence 12 and not 4.
  const Bytes audio = {0x80, 0xBB, 0, 0, 2, 0, 0, 0, 0x01, 0x02, 0x03, 0x04};
  auto packet = ParseAudioPacket(audio.data(), audio.size());
  ASSERT_TRUE(packet);
  EXPECT_EQ(48000u, packet->header->sample_rate);
  EXPECT_EQ(2u, packet->header->channels);
  EXPECT_EQ(12u, packet->length);
  EXPECT_EQ((Bytes{1, 2, 3, 4}), packet->payload);

  // The first 16 bytes fill the opaque field; width starts at offset 16 and height at offset 20.
  // The byte pushed after these 24 is the whole payload.
  Bytes video(24, 0x11);
  video[16] = 0x38; video[17] = 0x04; video[18] = 0; video[19] = 0;
  video[20] = 0x80; video[21] = 0x07; video[22] = 0; video[23] = 0;
  video.push_back(0x65);
  auto frame = ParseVideoPacket(video.data(), video.size());
  ASSERT_TRUE(frame);
  EXPECT_EQ(1080u, frame->header->width);
  EXPECT_EQ(1920u, frame->header->height);
  EXPECT_EQ((Bytes{0x65}), frame->payload);
}

TEST(IPCTunnelPacketTest, ShortBodiesGiveNoPacket) {
  // Longer than any size in the table, so the parsers must decide from the size they are told, and
  // reading a full header stays inside the buffer in every row.
  const Bytes body(30, 0);
  struct Case {
    const char* kind;
    size_t size;
    bool parsed;
  } cases[] = {
      {"audio", 0, false}, {"audio", 7, false}, {"audio", 8, true},
      {"video", 23, false}, {"video", 24, true}, {"log", 3, false},
      {"log", 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.size));
    bool parsed = false;
    if (std::string(c.kind) == "audio")
      parsed = ParseAudioPacket(body.data(), c.size) != nullptr;
    else if (std::string(c.kind) == "video")
      parsed = ParseVideoPacket(body.data(), c.size) != nullptr;
    else
      parsed = ParseLogPacket(body.data(), c.size) != nullptr;
    EXPECT_EQ(c.parsed, parsed);
  }
  // A body of exactly the header's size is a packet with an empty payload, not a null result.
  auto empty_audio = ParseAudioPacket(body.data(), 8);
  EXPECT_TRUE(empty_audio->payload.empty());
  auto empty_log = ParseLogPacket(body.data(), 4);
  EXPECT_TRUE(empty_log->payload.empty());
}

TEST(IPCTunnelPacketTest, BodyInTwoPartsKeepsThePayloadBuffer) {
  // 16 opaque bytes and two 32-bit sizes make exactly the 24-byte video header, the one split for
  // which the tail is taken over without a copy.
  Bytes head(16, 0x11);
  head.insert(head.end(), {0x38, 0x04, 0, 0, 0x80, 0x07, 0, 0});  // 1080, 1920
  Bytes tail(100000);
  for (size_t i = 0; i < tail.size(); ++i)
    tail[i] = static_cast<uint8_t>(i * 7);
  // The copy and the pointer are both taken before the move, since |tail| can't be relied on for
  // its contents afterwards. A moved vector hands its buffer on, so an equal address at the end
  // proves that no copy was made.
  const Bytes expected_payload = tail;
  const uint8_t* tail_bytes = tail.data();
  auto frame = ParseVideoPacket(std::move(head), std::move(tail));
  ASSERT_TRUE(frame);
  EXPECT_EQ(1080u, frame->header->width);
  EXPECT_EQ(1920u, frame->header->height);
  EXPECT_EQ(24u + 100000u, frame->length);
  EXPECT_EQ(expected_payload, frame->payload);
  // Handed over, not copied.
  EXPECT_EQ(tail_bytes, frame->payload.data());
}

TEST(IPCTunnelPacketTest, AnySplitOfABodyParsesAsTheWholeBody) {
  // The 40 bytes, 0xA0 to 0xC7, are all different, so a byte lost, repeated or out of order at the
  // join changes a compared field or the payload.
  Bytes body(40);
  for (size_t i = 0; i < body.size(); ++i)
    body[i] = static_cast<uint8_t>(0xA0 + i);
  struct Case {
    const char* kind;
    size_t size;  // of the body, split at every point
  } cases[] = {
      {"audio", 0}, {"audio", 7}, {"audio", 8}, {"audio", 40},
      {"video", 23}, {"video", 24}, {"video", 40}, {"log", 3},
      {"log", 4}, {"log", 40},
  };
  for (const Case& c : cases) {
    // Both ends are included, so the head is empty at the first split and the tail at the last.
    // For bodies long enough, one split falls exactly on the header's end and takes the path
    // without a join; the others are joined first.
    for (size_t split = 0; split <= c.size; ++split) {
      SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.size) + " at " +
                   std::to_string(split));
      Bytes head(body.begin(), body.begin() + split);
      Bytes tail(body.begin() + split, body.begin() + c.size);
      const std::string kind = c.kind;
      if (kind == "audio") {
        auto whole = ParseAudioPacket(body.data(), c.size);
        // Passed as lvalues, so the parser gets copies of both parts.
        auto parts = ParseAudioPacket(head, tail);
        // Both forms must agree on null as well. The assertion ends the test on a mismatch, before
        // either pointer is used; when both are null there is nothing more to compare.
        ASSERT_EQ(whole != nullptr, parts != nullptr);
        if (!whole)
          continue;
        EXPECT_EQ(whole->length, parts->length);
        EXPECT_EQ(whole->header->sample_rate, parts->header->sample_rate);
        EXPECT_EQ(whole->header->channels, parts->header->channels);
        EXPECT_EQ(whole->payload, parts->payload);
      } else if (kind == "video") {
        auto whole = ParseVideoPacket(body.data(), c.size);
        auto parts = ParseVideoPacket(head, tail);
        ASSERT_EQ(whole != nullptr, parts != nullptr);
        if (!whole)
          continue;
        EXPECT_EQ(whole->length, parts->length);
        // The opaque field is an array, so its bytes are compared with memcmp; == would compare
        // addresses.
        EXPECT_EQ(0, memcmp(whole->header->opaque, parts->header->opaque, 16));
        EXPECT_EQ(whole->header->width, parts->header->width);
        EXPECT_EQ(whole->header->height, parts->header->height);
        EXPECT_EQ(whole->payload, parts->payload);
      } else {
        auto whole = ParseLogPacket(body.data(), c.size);
        auto parts = ParseLogPacket(head, tail);
        ASSERT_EQ(whole != nullptr, parts != nullptr);
        if (!whole)
          continue;
        EXPECT_EQ(whole->length, parts->length);
        EXPECT_EQ(whole->header->flags, parts->header->flags);
        EXPECT_EQ(whole->payload, parts->payload);
      }
    }
  }
  EXPECT_EQ(24u, ReceivedHeaderSize(kIPCTunnelPacketVideo));
  EXPECT_EQ(8u, ReceivedHeaderSize(kIPCTunnelPacketAudio));
  EXPECT_EQ(4u, ReceivedHeaderSize(kIPCTunnelPacketLog));
  // Type 3 is not in the enum. The time type below gives 0 as well, although its body holds an
  // 8-byte offset: only video, audio and log count as having a header ahead of a payload.
  EXPECT_EQ(0u, ReceivedHeaderSize(3));
  EXPECT_EQ(0u, ReceivedHeaderSize(kIPCTunnelPacketTime));
}

TEST(IPCTunnelPacketTest, SeiUnitTable) {
  // A size of 255 needs one FF and then a remainder of 0, which must still be written, or the
  // first payload byte would be read as the rest of the size. 0x41 never triggers emulation
  // prevention, so the length is a plain sum: 264 bytes.
  Bytes p255(255, 0x41);
  Bytes unit = Sei(p255, 5, kSeiCodecH264, true);
  ASSERT_EQ(4u + 1 + 1 + 2 + 255 + 1, unit.size());
  EXPECT_EQ((Bytes{0, 0, 0, 1, 0x06, 0x05, 0xFF, 0x00}),
            Bytes(unit.begin(), unit.begin() + 8));
  EXPECT_EQ(0x80, unit.back());

  // 300 is 255 + 45, so the size is FF 2D. Without a start code the unit begins at the NAL header.
  Bytes p300(300, 0x41);
  unit = Sei(p300, 5, kSeiCodecH264, false);
  EXPECT_EQ((Bytes{0x06, 0x05, 0xFF, 0x2D}), Bytes(unit.begin(), unit.begin() + 4));

  // After two zero bytes, a byte of 3 or less gets a 03 put before it; 4 does not. The zero count
  // restarts after a non-zero byte and after an inserted 03, so six zeros take two insertions.
  struct Case {
    Bytes payload;
    Bytes body;  // after the size byte, before 80
  } cases[] = {
      {{0, 0, 0, 0}, {0, 0, 3, 0, 0}},
      {{0, 0, 1}, {0, 0, 3, 1}},
      {{0, 0, 4}, {0, 0, 4}},
      {{0, 1, 0, 0, 2}, {0, 1, 0, 0, 3, 2}},
      {{0, 0, 0, 0, 0, 0}, {0, 0, 3, 0, 0, 3, 0, 0}},
  };
  for (const Case& c : cases) {
    unit = Sei(c.payload, 0x64, kSeiCodecH264, true);
    // The size byte counts the payload before emulation prevention: four zeros announce 4, though
    // five bytes follow. One size byte is enough here, as each payload is far below 255 bytes.
    Bytes expected = {0, 0, 0, 1, 0x06, 0x64,
                      static_cast<uint8_t>(c.payload.size())};
    expected.insert(expected.end(), c.body.begin(), c.body.end());
    expected.push_back(0x80);
    EXPECT_EQ(expected, unit);
  }
  EXPECT_EQ((Bytes{0x4E, 0x01, 0x07, 0x01, 0x09, 0x80}),
            Sei({0x09}, 7, kSeiCodecH265, false));
  EXPECT_EQ((Bytes{0x00, 0xB9, 0x07, 0x01, 0x09, 0x80}),
            Sei({0x09}, 7, kSeiCodecH266, false));
  // Codec 3 is past the last known value. The result is wholly empty, without even the start code
  // that was asked for.
  EXPECT_TRUE(Sei({0x09}, 7, 3, true).empty());
}

// What a hostile peer may put in an audio header and payload: the header's
// 4,000,000,000 Hz reads back as itself (unsigned), and is refused.
TEST(IPCTunnelPacketTest, AudioPacketProblemTable) {
  // The first refused row is wrong in both rate and channels and expects the rate's message, which
  // fixes the order of the checks. 18 bytes would be one whole frame of 9 channels, so only the
  // channel limit refuses that row. A frame is channels x 2 bytes: 1922 is not a multiple of 4,
  // nor 20 of 12.
  const struct {
    uint32_t rate;
    uint32_t channels;
    size_t bytes;
    const char* problem;
  } cases[] = {
      {48000, 2, 1920, nullptr},
      {44100, 1, 882, nullptr},
      {8000, 8, 16, nullptr},
      {192000, 1, 2, nullptr},
      {0, 0, 1920, "sample rate out of range"},
      {0, 2, 1920, "sample rate out of range"},
      {7999, 1, 2, "sample rate out of range"},
      {192001, 1, 2, "sample rate out of range"},
      {4000000000u, 2, 1920, "sample rate out of range"},
      {48000, 0, 1920, "channel count out of range"},
      {48000, 9, 18, "channel count out of range"},
      {48000, 0xFFFFFFFFu, 1920, "channel count out of range"},
      {48000, 2, 0, "no samples"},
      {48000, 2, 1922, "not a whole number of frames"},
      {48000, 1, 3, "not a whole number of frames"},
      {48000, 6, 20, "not a whole number of frames"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels
                                    << " channels, " << c.bytes << " bytes");
    const char* problem = AudioPacketProblem(c.rate, c.channels, c.bytes);
    if (c.problem)
      EXPECT_STREQ(c.problem, problem ? problem : "(none)");
    else
      EXPECT_EQ(nullptr, problem) << problem;
  }
  // Through the parser: the wire's bytes of 4e9 Hz stay unsigned.
  std::vector<uint8_t> body;
  AudioTypeHeader header;
  header.sample_rate = 4000000000u;
  header.channels = 2;
  WriteHeader(header, &body);
  // Eight zero bytes are two whole stereo frames, so the rate is the only thing left to refuse.
  body.resize(body.size() + 8, 0);
  auto packet = ParseAudioPacket(body.data(), body.size());
  ASSERT_NE(nullptr, packet);
  EXPECT_EQ(4000000000u, packet->header->sample_rate);
  EXPECT_NE(nullptr, AudioPacketProblem(packet->header->sample_rate,
                                        packet->header->channels,
                                        packet->payload.size()));
}

TEST(TunnelFrameReaderTest, SplitsFramesInAnySlicing) {
  // Three frames of 10, 8 and 17 bytes, 35 in all. Type 3 is not in the enum, yet it must reach
  // the callback: the reader splits by length and does not filter types.
  const Bytes stream = {
      0x03, 0, 0, 0, 0x02, 0, 0, 0, 0xAA, 0xBB,  // type 3, 2 bytes
      0x14, 0, 0, 0, 0, 0, 0, 0,                 // stop
      0x02, 0, 0, 0, 0x09, 0, 0, 0, 0x44, 0xAC, 0, 0, 1, 0, 0, 0, 0x7F};
  // From one byte per call, which cuts every header and body, up to the whole stream in one call,
  // which must report all three packets from that call.
  for (size_t slice = 1; slice <= stream.size(); ++slice) {
    SCOPED_TRACE(slice);
    TunnelFrameReader reader;
    std::vector<std::pair<uint32_t, Bytes>> got;
    for (size_t at = 0; at < stream.size(); at += slice) {
      // The last slice may be shorter than the others; without the min it would run past the end
      // of the stream.
      const size_t n = std::min(slice, stream.size() - at);
      EXPECT_TRUE(reader.Consume(stream.data() + at, n,
                                 [&](uint32_t type, Bytes body) {
                                   got.emplace_back(type, std::move(body));
                                 }));
    }
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ(3u, got[0].first);
    EXPECT_EQ((Bytes{0xAA, 0xBB}), got[0].second);
    EXPECT_EQ(20u, got[1].first);
    EXPECT_TRUE(got[1].second.empty());
    EXPECT_EQ(2u, got[2].first);
    EXPECT_EQ(9u, got[2].second.size());
    // The stream ends on a frame boundary, so nothing may be left waiting.
    EXPECT_EQ(0u, reader.pending());
  }
}

TEST(TunnelFrameReaderTest, MalformedInputTable) {
  struct Case {
    const char* what;
    Bytes bytes;
    bool ok;
    size_t packets;
    // Compared only in rows where the reader has not failed. The truncated body gives 8 header
    // bytes + 2 body bytes = 10, and a truncated frame is no failure, since the rest may still
    // arrive.
    size_t pending;
  } cases[] = {
      {"length 0xFFFFFFFF", {2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, false, 0, 0},
      {"length just over the cap", {1, 0, 0, 0, 0x01, 0, 0x80, 0}, false, 0, 0},
      {"truncated header", {2, 0, 0}, true, 0, 3},
      {"truncated body", {2, 0, 0, 0, 0x10, 0, 0, 0, 1, 2}, true, 0, 10},
      {"unknown type, empty", {0xEF, 0xBE, 0xAD, 0xDE, 0, 0, 0, 0}, true, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TunnelFrameReader reader;
    size_t packets = 0;
    // 01 00 80 00 is 8,388,609, one more than the cap. Such a frame fails on its header alone,
    // before any body byte is seen.
    EXPECT_EQ(c.ok, reader.Consume(c.bytes.data(), c.bytes.size(),
                                   [&](uint32_t, Bytes) { ++packets; }));
    EXPECT_EQ(c.packets, packets);
    // A failed reader must refuse the next call too: it has skipped no body, so it can't know
    // where the next frame starts.
    if (c.ok)
      EXPECT_EQ(c.pending, reader.pending());
    else
      EXPECT_FALSE(reader.Consume(c.bytes.data(), c.bytes.size(),
                                  [&](uint32_t, Bytes) { ++packets; }));
  }
  // The cap itself is accepted.
  TunnelFrameReader reader;
  // 00 00 80 00 is 8,388,608, exactly 8 MiB. Only the header is fed, so the call succeeds with the
  // body still outstanding.
  const Bytes at_cap = {1, 0, 0, 0, 0, 0, 0x80, 0};
  EXPECT_TRUE(reader.Consume(at_cap.data(), at_cap.size(), [](uint32_t, Bytes) {}));
}

}  // namespace
}  // namespace replayKit
}  // namespace nuvela
