/*
 * Wraps a report body in nested layers and queues the result on an HTTPS report channel picked by
 * URL. Send passes its arguments through BuildQualityPacket, which fills an envelope, puts it in a
 * plaintext frame, enciphers that and adds the outer frame; QualityPacketAppId goes the other way,
 * just far enough to tell whose packet it is. Init has to come before Send, as it selects the
 * channel Send uses. The sender keeps one channel per URL and remembers which channel and
 * application pairs have already asked for their packets from the older shared cache.
 */
#include "nuvela_base/data_report/quality_report_sender.h"

#include <stdio.h>
#include <string.h>

#include "base/rand_util.h"
#include "nuvela_base/address_resolver.h"
#include "nuvela_base/data_report/https/reliable_report_channel_https.h"
#include "nuvela_base/data_report/report_message.h"
#include "nuvela_base/environment/mova_env_config.h"
#include "nuvela_base/logger/logging.h"

namespace nuvela {

namespace {

constexpr uint32_t kVersion = 2000;
constexpr uint8_t kFrameFlag = 2;
constexpr uint8_t kFrameKind = 30;
constexpr char kServiceName[] = "AVQualityReportSvc.C2S";
constexpr uint32_t kTeaDelta = 0x9E3779B9;
constexpr int kTeaRounds = 16;

// Appends the high byte first, so a frame is the same whatever the host's byte order: 130 goes out
// as 0, 0, 0, 130.
void PutU32(std::vector<uint8_t>* out, uint32_t v) {
  out->push_back(static_cast<uint8_t>(v >> 24));
  out->push_back(static_cast<uint8_t>(v >> 16));
  out->push_back(static_cast<uint8_t>(v >> 8));
  out->push_back(static_cast<uint8_t>(v));
}

void PutU16(std::vector<uint8_t>* out, uint16_t v) {
  out->push_back(static_cast<uint8_t>(v >> 8));
  out->push_back(static_cast<uint8_t>(v));
}

// Each shifted byte is widened to uint32_t first; promoted to int instead, a first byte of 0x80 or
// more would shift into the sign bit.
uint32_t GetU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
         (uint32_t{p[2]} << 8) | p[3];
}

void SetU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Loads both halves before writing either, so |in| and |out| may be the same buffer. The additions
// wrap modulo 2^32, and TeaUnblock relies on that to take each one back exactly.
void TeaBlock(const uint8_t in[8], const uint32_t k[4], uint8_t out[8]) {
  uint32_t y = GetU32(in);
  uint32_t z = GetU32(in + 4);
  uint32_t sum = 0;
  for (int i = 0; i < kTeaRounds; ++i) {
    sum += kTeaDelta;
    y += ((z << 4) + k[0]) ^ (z + sum) ^ ((z >> 5) + k[1]);
    z += ((y << 4) + k[2]) ^ (y + sum) ^ ((y >> 5) + k[3]);
  }
  SetU32(out, y);
  SetU32(out + 4, z);
}

// Runs the steps of TeaBlock backwards. z is restored before y because its last update used the
// final y, and sum is lowered only after both halves have used it.
void TeaUnblock(const uint8_t in[8], const uint32_t k[4], uint8_t out[8]) {
  uint32_t y = GetU32(in);
  uint32_t z = GetU32(in + 4);
  // The value sum holds after the last round of TeaBlock, modulo 2^32: 16 * 0x9E3779B9 leaves
  // 0xE3779B90.
  uint32_t sum = kTeaDelta * kTeaRounds;
  for (int i = 0; i < kTeaRounds; ++i) {
    z -= ((y << 4) + k[2]) ^ (y + sum) ^ ((y >> 5) + k[3]);
    y -= ((z << 4) + k[0]) ^ (z + sum) ^ ((z >> 5) + k[1]);
    sum -= kTeaDelta;
  }
  SetU32(out, y);
  SetU32(out + 4, z);
}

// The channels' cache files were once named by the order in which a run
// first used a URL; this one may hold any URL's packets.
constexpr char kUnsortedChannelName[] = "completion_report";

std::string ChannelNameFor(const std::string& url) {
  // FNV-1a: the same URL names the same cache file in every run.
  uint32_t hash = 2166136261u;
  // The bytes are taken as unsigned: a negative char would be sign-extended in the xor and give
  // another hash, and so another cache file, on platforms where char is signed.
  for (unsigned char c : url)
    hash = (hash ^ c) * 16777619u;
  char hex[9];
  snprintf(hex, sizeof(hex), "%08x", hash);
  return std::string(kUnsortedChannelName) + "_" + hex;
}

}  // namespace

// Checks each declared length against the bytes that remain before stepping over it, so a
// truncated or foreign buffer ends in false. |app_id| is written only on success.
bool QualityPacketAppId(const uint8_t* packet,
                        size_t length,
                        const uint8_t key[16],
                        uint32_t* app_id) {
  // Outer frame: total, version, flag, reserved length + 4, the reserved
  // bytes, kind, name length + 4, the name, then the cipher.
  size_t at = 9;
  // The size test comes first so that the total is not read from a buffer of fewer than 13 bytes.
  // The total must then match exactly, which turns away cut-off packets and ones with bytes
  // appended.
  if (length < at + 4 || GetU32(packet) != length)
    return false;
  const uint32_t reserved = GetU32(packet + at);
  // The prefix counts its own 4 bytes, so 4 means nothing is reserved. The subtraction on the
  // right cannot wrap, since at + 4 bytes are known to be there.
  if (reserved < 4 || reserved - 4 > length - at - 4)
    return false;
  // Steps over the prefix, the reserved bytes and the kind byte. With nothing reserved, 9 becomes
  // 14, and with an empty name the cipher starts at 18.
  at += 4 + (reserved - 4) + 1;
  if (length < at + 4)
    return false;
  const uint32_t name = GetU32(packet + at);
  if (name < 4 || name - 4 > length - at - 4)
    return false;
  at += 4 + (name - 4);
  const size_t cipher = length - at;
  // TeaEncipher puts out whole blocks and at least two of them: an empty plaintext still needs 10
  // bytes around it, which padding brings to 16.
  if (cipher < 16 || cipher % 8 != 0)
    return false;
  uint32_t k[4];
  for (int i = 0; i < 4; ++i)
    k[i] = GetU32(key + 4 * i);
  // Undoes the chaining block by block, only as far as the application id:
  // a padding header of 3 to 10 bytes, then header length, sequence, id.
  uint8_t plain[32];
  uint8_t previous_x[8] = {};
  const uint8_t* previous_c = nullptr;
  size_t have = 0;
  // Four blocks are enough for any padding: with the longest header of 10 bytes the id ends at
  // byte 22, inside the third block.
  for (size_t block = 0; block * 8 < cipher && have < sizeof(plain);
       ++block) {
    const uint8_t* c = packet + at + block * 8;
    // A cipher block is TeaBlock(x) xored with the previous x, so that comes off before
    // TeaUnblock. The x it yields is the plain block xored with the previous cipher block, which
    // comes off after. The first block has no predecessor, so zeros stand in for both.
    uint8_t in[8];
    for (int i = 0; i < 8; ++i)
      in[i] = c[i] ^ previous_x[i];
    uint8_t x[8];
    TeaUnblock(in, k, x);
    for (int i = 0; i < 8; ++i)
      plain[have + i] = x[i] ^ (previous_c ? previous_c[i] : 0);
    have += 8;
    memcpy(previous_x, x, 8);
    previous_c = c;
  }
  const size_t start = 1 + (plain[0] & 7) + 2;
  // The id needs 12 bytes of plaintext, and the 7 closing bytes must still fit behind them. With a
  // pad of 6, start is 9 and the cipher must have at least 28 bytes.
  if (have < start + 12 || cipher < start + 12 + 7)
    return false;
  *app_id = GetU32(plain + start + 8);
  return true;
}

std::vector<uint8_t> TeaEncipher(const uint8_t* plain,
                                 size_t length,
                                 const uint8_t key[16],
                                 const RandomByteSource& random) {
  // The padding that makes 1 + pad + 2 + length + 7 a multiple of 8. For 96 bytes, 106 % 8 is 2,
  // so pad is 6 and the stream has 112 bytes.
  size_t pad = (length + 10) % 8;
  if (pad != 0)
    pad = 8 - pad;
  std::vector<uint8_t> stream;
  stream.reserve(1 + pad + 2 + length + 7);
  // Only the low three bits carry the pad count, and a reader masks with 7 to get it back.
  stream.push_back(static_cast<uint8_t>((random() & 0xF8) | pad));
  for (size_t i = 0; i < pad + 2; ++i)
    stream.push_back(random());
  stream.insert(stream.end(), plain, plain + length);
  stream.insert(stream.end(), 7, 0);

  uint32_t k[4];
  for (int i = 0; i < 4; ++i)
    k[i] = GetU32(key + 4 * i);
  std::vector<uint8_t> out(stream.size());
  uint8_t previous_out[8] = {};
  uint8_t previous_pre[8] = {};
  // Each block is mixed with the previous cipher block before TeaBlock and with the previous input
  // of TeaBlock after it. previous_pre must therefore keep x, not the plain block, or
  // QualityPacketAppId could not undo the chain.
  for (size_t offset = 0; offset < stream.size(); offset += 8) {
    uint8_t x[8];
    for (int i = 0; i < 8; ++i)
      x[i] = stream[offset + i] ^ previous_out[i];
    uint8_t c[8];
    TeaBlock(x, k, c);
    for (int i = 0; i < 8; ++i) {
      c[i] ^= previous_pre[i];
      out[offset + i] = c[i];
      previous_out[i] = c[i];
      previous_pre[i] = x[i];
    }
  }
  return out;
}

std::vector<uint8_t> BuildQualityEnvelope(uint32_t command,
                                          const SharedByteBuffer& body,
                                          uint32_t app_id,
                                          uint64_t reserved,
                                          uint64_t time_ms,
                                          uint32_t sequence) {
  base::RefPtr<ReportMessage> envelope = MakeReportMessage();
  envelope->SetUint32(1, app_id);
  envelope->SetUint64(2, reserved);
  envelope->SetUint32(3, static_cast<uint32_t>(time_ms));
  envelope->SetUint32(4, sequence);
  base::RefPtr<ReportMessage> inner = envelope->AddMessage(6);
  inner->SetUint32(1, command);
  inner->SetBytes(2, body.Data(), body.Size());
  // Sized only after the nested message is filled, because the buffer has to hold its bytes as
  // well.
  std::vector<uint8_t> out(envelope->ByteSize());
  if (!envelope->SerializeToArray(out.data(), out.size()))
    out.clear();
  return out;
}

QualityPacketHeader MakeQualityPacketHeader(
    uint32_t app_id,
    uint32_t sequence,
    const std::vector<uint8_t>& envelope) {
  QualityPacketHeader header;
  header.version = kVersion;
  header.frame_flag = kFrameFlag;
  header.frame_kind = kFrameKind;
  // Clears the top bit, so 0x80000005 becomes 5. The envelope carries the same sequence unmasked.
  header.sequence = sequence & 0x7FFFFFFF;
  header.app_id = app_id;
  SetU32(header.identity, app_id);
  header.strings[1] = kServiceName;
  header.body = SharedByteBuffer::FromBytes(envelope.data(), envelope.size());
  return header;
}

std::vector<uint8_t> BuildQualityPlaintext(const QualityPacketHeader& header) {
  // The 50 fixed bytes are three integers (12), the identity (16), five string prefixes (20) and
  // the 16-bit prefix (2). The 22 characters of the service name bring it to 72. The body and its
  // prefix are not counted.
  uint32_t header_length =
      50 + static_cast<uint32_t>(header.last_string.size());
  for (const std::string& s : header.strings)
    header_length += static_cast<uint32_t>(s.size());
  std::vector<uint8_t> out;
  out.reserve(4096);
  PutU32(&out, header_length);
  PutU32(&out, header.sequence);
  PutU32(&out, header.app_id);
  out.insert(out.end(), header.identity, header.identity + 16);
  for (const std::string& s : header.strings) {
    PutU32(&out, static_cast<uint32_t>(s.size()) + 4);
    out.insert(out.end(), s.begin(), s.end());
  }
  // This prefix is two bytes wide and counts itself, so it can describe at most 65533 characters.
  PutU16(&out, static_cast<uint16_t>(header.last_string.size() + 2));
  out.insert(out.end(), header.last_string.begin(), header.last_string.end());
  PutU32(&out, static_cast<uint32_t>(header.body.Size()) + 4);
  out.insert(out.end(), header.body.Data(),
             header.body.Data() + header.body.Size());
  return out;
}

std::vector<uint8_t> BuildQualityOuterFrame(const QualityPacketHeader& header,
                                            const std::vector<uint8_t>& cipher) {
  std::vector<uint8_t> out;
  out.reserve(cipher.size() + 18 + header.reserved.size() +
              header.outer_name.size());
  // The 18 fixed bytes are total, version, both length prefixes (4 each), flag and kind (1 each).
  // A cipher of 112 bytes gives 130.
  PutU32(&out, header.reserved_length + header.outer_name_length +
                   static_cast<uint32_t>(cipher.size()) + 18);
  PutU32(&out, header.version);
  out.push_back(header.frame_flag);
  PutU32(&out, header.reserved_length + 4);
  out.push_back(header.frame_kind);
  PutU32(&out, header.outer_name_length + 4);
  // The prefix comes from outer_name_length but the bytes from outer_name, so whoever sets one
  // must set the other to match, or a reader will look for the cipher in the wrong place.
  out.insert(out.end(), header.outer_name.begin(), header.outer_name.end());
  out.insert(out.end(), cipher.begin(), cipher.end());
  return out;
}

std::vector<uint8_t> BuildQualityPacket(uint32_t command,
                                        const SharedByteBuffer& body,
                                        uint32_t app_id,
                                        uint64_t reserved,
                                        uint64_t time_ms,
                                        uint32_t sequence,
                                        const uint8_t key[16],
                                        const RandomByteSource& random) {
  const std::vector<uint8_t> envelope =
      BuildQualityEnvelope(command, body, app_id, reserved, time_ms, sequence);
  const QualityPacketHeader header =
      MakeQualityPacketHeader(app_id, sequence, envelope);
  const std::vector<uint8_t> plain = BuildQualityPlaintext(header);
  return BuildQualityOuterFrame(
      header, TeaEncipher(plain.data(), plain.size(), key, random));
}

QualityReportSender::QualityReportSender() = default;

QualityReportSender* QualityReportSender::GetInstance() {
  // The language runs this initialisation once even when several threads arrive together. That
  // covers only the creation; Init and Send take no lock.
  static QualityReportSender* sender = new QualityReportSender;
  return sender;
}

void QualityReportSender::GetCipherKey(uint8_t key[16]) {
  // Assembled at run time so the key is not one literal in the binary.
  static const uint8_t kMask[16] = {0x5A, 0x13, 0xC7, 0x2E, 0x91, 0x4B,
                                    0x08, 0xD6, 0x7F, 0xA2, 0x3C, 0xE5,
                                    0x60, 0x19, 0xB4, 0x8D};
  for (int i = 0; i < 16; ++i)
    key[i] = static_cast<uint8_t>(kMask[i] ^ (0x35 + 11 * i));
}

void QualityReportSender::Init() {
  std::string url = MovaEnvConfig::GetInstance()->GetEndReportUrl();
  const bool reserved = IsReservedUrlHost(url);
  if (reserved)
    url.clear();
  ++init_count_;
  // A second channel for the same URL would get the same name and so the same cache file, which is
  // why an existing one is reused. The channel used until now is not stopped here; Send merely
  // stops choosing it.
  for (const auto& entry : by_url_) {
    if (entry.first == url) {
      channel_ = entry.second;
      channel_->Start();
      return;
    }
  }
  if (reserved) {
    // The built-in address: a channel without one drops what it is given.
    LogPrint(0, __FILE__, __LINE__, "completion report not sent: %s (%s)",
             kNoServiceEndpointConfigured,
             MovaEnvConfig::GetInstance()->GetEndReportUrl().c_str());
  }
  const std::string name = ChannelNameFor(url);
  channel_ = std::make_shared<ReliableReportChannelHttps>(name, url, 443,
                                                          false, false);
  // The list shares ownership, so a channel outlives its turn as channel_. The raw pointers in
  // adopted_ depend on this: a freed channel's address could be taken by a new one, which would
  // then seem to have adopted already.
  by_url_.emplace_back(url, channel_);
  channel_->Start();
}

std::vector<std::shared_ptr<ReliableReportChannelHttps>>
QualityReportSender::channels() const {
  std::vector<std::shared_ptr<ReliableReportChannelHttps>> all;
  for (const auto& entry : by_url_)
    all.push_back(entry.second);
  return all;
}

void QualityReportSender::Send(uint32_t command,
                               const SharedByteBuffer& body,
                               uint32_t app_id,
                               uint64_t reserved,
                               uint64_t time_ms,
                               uint32_t sequence) {
  if (!channel_)
    return;
  uint8_t key[16];
  GetCipherKey(key);
  const std::vector<uint8_t> packet =
      BuildQualityPacket(command, body, app_id, reserved, time_ms, sequence,
                         key, [] { return static_cast<uint8_t>(base::RandInt(0, 255)); });
  // Reports this application left under the old naming go where its own
  // reports go, once a run of it reports again: never to another
  // application's service.
  if (adopted_.insert({channel_.get(), app_id}).second) {
    // The filter carries its own copies of the id and the key, so it does not refer to this call's
    // stack.
    const std::vector<uint8_t> own_key(key, key + 16);
    channel_->AdoptCachedPackets(
        kUnsortedChannelName,
        [app_id, own_key](const uint8_t* data, size_t length) {
          uint32_t id = 0;
          // The result is tested first because id stays 0 on failure and would otherwise match an
          // application id of 0.
          return QualityPacketAppId(data, length, own_key.data(), &id) &&
                 id == app_id;
        });
  }
  channel_->SendPacket(packet.data(), packet.size(), true, false);
}

}  // namespace nuvela
