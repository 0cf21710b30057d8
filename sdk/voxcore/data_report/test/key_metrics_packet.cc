/*
 * Opens a posted report body from the outside in: the packet layers with the sender's own cipher
 * key, then the envelope, the command in it and the report in that. One parse covers a single
 * level and keeps nested messages as raw bytes, which Messages parses on request. A layer that
 * does not parse ends the reading with false.
 */
#include "sdk/voxcore/data_report/test/key_metrics_packet.h"

#include <google/protobuf/io/coded_stream.h>

#include "nuvela_base/data_report/quality_report_sender.h"
#include "nuvela_base/data_report/test/quality_packet_opener.h"

namespace nuvela {
namespace test {

uint64_t WireMessage::Int(int field) const {
  auto it = varints.find(field);
  // All ones tells an absent field from one sent as 0.
  return it == varints.end() ? ~uint64_t{0} : it->second;
}

std::string WireMessage::Text(int field) const {
  auto it = bytes.find(field);
  return it == bytes.end() ? std::string() : it->second;
}

std::vector<WireMessage> WireMessage::Messages(int field) const {
  std::vector<WireMessage> out;
  auto range = bytes.equal_range(field);
  for (auto it = range.first; it != range.second; ++it) {
    out.emplace_back();
    // A value that does not parse is dropped, so the result can be shorter than the field's count;
    // an empty value parses and stays.
    if (!ParseWireMessage(it->second, &out.back()))
      out.pop_back();
  }
  return out;
}

bool ParseWireMessage(const std::string& data, WireMessage* out) {
  google::protobuf::io::CodedInputStream in(
      reinterpret_cast<const uint8_t*>(data.data()),
      static_cast<int>(data.size()));
  while (uint32_t tag = in.ReadTag()) {
    // Tag 18, binary 10 010, is field 2 of wire type 2.
    const int field = static_cast<int>(tag >> 3);
    if ((tag & 7) == 0) {
      uint64_t value = 0;
      if (!in.ReadVarint64(&value))
        return false;
      out->varints.emplace(field, value);
    } else if ((tag & 7) == 2) {
      uint32_t length = 0;
      std::string text;
      if (!in.ReadVarint32(&length) ||
          !in.ReadString(&text, static_cast<int>(length)))
        return false;
      out->bytes.emplace(field, text);
    } else {
      return false;
    }
  }
  // ReadTag also returns 0 for a zero tag, so stopping short of the end means bad input.
  return in.CurrentPosition() == static_cast<int>(data.size());
}

std::map<uint64_t, uint64_t> KeyMetricsPacket::Counts() const {
  std::map<uint64_t, uint64_t> counts;
  for (const WireMessage& counter : report.Messages(2))
    counts[counter.Int(1)] += counter.Int(2);
  return counts;
}

bool ReadKeyMetricsPacket(const std::string& body, KeyMetricsPacket* out) {
  constexpr size_t kPlainHeaderSize = 76;
  uint8_t key[16];
  QualityReportSender::GetCipherKey(key);
  const std::vector<uint8_t> plain = OpenQualityPacket(
      std::vector<uint8_t>(body.begin(), body.end()), key);
  WireMessage envelope;
  if (plain.size() <= kPlainHeaderSize ||
      !ParseWireMessage(std::string(plain.begin() + kPlainHeaderSize,
                                    plain.end()),
                        &envelope))
    return false;
  const std::vector<WireMessage> command = envelope.Messages(6);
  // Exactly one of each, so that index 0 exists and Text(2) is unambiguous.
  if (command.size() != 1 || command[0].bytes.count(2) != 1)
    return false;
  // Set before the report is parsed, so both can be filled although the result is false.
  out->app_id = envelope.Int(1);
  out->command = command[0].Int(1);
  return ParseWireMessage(command[0].Text(2), &out->report);
}

}  // namespace test
}  // namespace nuvela
