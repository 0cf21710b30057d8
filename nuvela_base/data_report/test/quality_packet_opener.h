// The receiving side of the quality report packets, for tests: inverse TEA
// in the chained mode and the opening of an outer frame down to its
// plaintext frame, so a test can read back what a sender put on the wire.
//
//   uint8_t key[16];
//   QualityReportSender::GetCipherKey(key);
//   std::vector<uint8_t> plain = test::OpenQualityPacket(body, key);
//   // plain: the 76-byte header, then the report envelope; empty when the
//   // packet is malformed
//
// Threading: plain functions, any thread.
#ifndef NUVELA_BASE_DATA_REPORT_TEST_QUALITY_PACKET_OPENER_H_
#define NUVELA_BASE_DATA_REPORT_TEST_QUALITY_PACKET_OPENER_H_

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace nuvela {
namespace test {

// The whole deciphered stream: padding header, plaintext, 7 zero bytes.
std::vector<uint8_t> TeaDecipher(const std::vector<uint8_t>& cipher,
                                 const uint8_t key[16]);

// The plaintext frame of an outer frame, or empty when malformed.
std::vector<uint8_t> OpenQualityPacket(const std::vector<uint8_t>& packet,
                                       const uint8_t key[16]);

}  // namespace test
}  // namespace nuvela

#endif  // NUVELA_BASE_DATA_REPORT_TEST_QUALITY_PACKET_OPENER_H_
