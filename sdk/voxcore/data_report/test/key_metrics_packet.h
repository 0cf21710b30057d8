// Reads a key-metrics packet as the quality service would: the quality
// packet layers (test/quality_packet_opener.h), then the envelope and the
// report with the protocol library's own decoder, so that a check does not
// lean on the encoder under test.
//
//   test::KeyMetricsPacket packet;
//   ASSERT_TRUE(test::ReadKeyMetricsPacket(body, &packet));
//   packet.command;                     // 1004
//   packet.report.Messages(1)[0].Int(1);  // the SDK version number
//   packet.Counts();                    // {{186300, 1}, {186301, 2}}
//
// Threading: plain values.
#ifndef SDK_VOXCORE_DATA_REPORT_TEST_KEY_METRICS_PACKET_H_
#define SDK_VOXCORE_DATA_REPORT_TEST_KEY_METRICS_PACKET_H_

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

namespace nuvela {
namespace test {

// A message of varint and length-delimited fields.
struct WireMessage {
  std::multimap<int, uint64_t> varints;
  std::multimap<int, std::string> bytes;

  // The first varint of |field|; all ones when absent.
  uint64_t Int(int field) const;
  // The first length-delimited value of |field|; empty when absent.
  std::string Text(int field) const;
  // The values of |field| that parse as messages.
  std::vector<WireMessage> Messages(int field) const;
};

// False on a field of another wire type or truncated input.
bool ParseWireMessage(const std::string& data, WireMessage* out);

struct KeyMetricsPacket {
  uint64_t app_id = 0;   // the envelope's application id
  uint64_t command = 0;  // 1004 for key metrics
  WireMessage report;    // the key-metrics report message

  // Field 2 of the report: metric id to count.
  std::map<uint64_t, uint64_t> Counts() const;
};

// False when any layer of |body| does not open.
bool ReadKeyMetricsPacket(const std::string& body, KeyMetricsPacket* out);

}  // namespace test
}  // namespace nuvela

#endif  // SDK_VOXCORE_DATA_REPORT_TEST_KEY_METRICS_PACKET_H_
