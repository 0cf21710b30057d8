// QualityReportSender: wraps a serialized report body into the quality
// service's packet (a report envelope in a header frame, TEA-enciphered in
// an outer frame) and hands it to the report channel of the environment's
// end-report URL, which keeps it on disk until delivered.
//
//   QualityReportSender* sender = QualityReportSender::GetInstance();
//   sender->Init();      // makes and starts the URL's channel
//   sender->Send(1004, body, 1400000000, 0, now_ms, base::RandInt(0, INT_MAX));
//
// The packet layers, all integers big-endian:
//   envelope   report message {1 app id, 2 reserved, 3 low 32 bits of the
//              time in ms, 4 sequence, 6 {1 command, 2 body}}
//   plaintext  header length (72), sequence & 0x7FFFFFFF, app id, 16-byte
//              identity (app id then zeros), five length-prefixed strings
//              (the second "AVQualityReportSvc.C2S"), one 16-bit prefixed
//              string, then the envelope with a 4-byte length prefix
//              (lengths count their own prefix): envelope + 76 bytes
//   cipher     TEA, 16 rounds, chained: 1 byte (random & 0xF8 | pad), pad
//              random bytes, 2 random bytes, the plaintext, 7 zero bytes
//   outer      total length (18 + cipher), 2000, 2, 4, 30, 4, the cipher
//
// Threading: Init and Send from one thread at a time (the report task's).
#ifndef NUVELA_BASE_DATA_REPORT_QUALITY_REPORT_SENDER_H_
#define NUVELA_BASE_DATA_REPORT_QUALITY_REPORT_SENDER_H_

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "nuvela_base/core/shared_byte_buffer.h"

namespace nuvela {

class ReliableReportChannelHttps;

// Draws one random byte (0 to 255).
using RandomByteSource = std::function<uint8_t()>;

// TEA in its chained mode over the padded |plain| (see the file comment).
std::vector<uint8_t> TeaEncipher(const uint8_t* plain,
                                 size_t length,
                                 const uint8_t key[16],
                                 const RandomByteSource& random);

// What the plaintext and outer frames are built from; the defaults are the
// values in use.
struct QualityPacketHeader {
  uint32_t version = 2000;
  uint8_t frame_flag = 2;
  uint32_t reserved_length = 0;
  std::string reserved;
  uint8_t frame_kind = 30;
  uint32_t outer_name_length = 0;
  std::string outer_name;
  // Already masked with 0x7FFFFFFF.
  uint32_t sequence = 0;
  uint32_t app_id = 0;
  // The app id big-endian, then zeros.
  uint8_t identity[16] = {};
  // Five strings with 32-bit declared lengths; the second is the service
  // name. Then one with a 16-bit declared length.
  std::string strings[5];
  std::string last_string;
  SharedByteBuffer body;
};

// The header of a packet for |app_id| and |sequence| around |envelope|.
QualityPacketHeader MakeQualityPacketHeader(uint32_t app_id,
                                            uint32_t sequence,
                                            const std::vector<uint8_t>& envelope);

// The serialized report envelope.
std::vector<uint8_t> BuildQualityEnvelope(uint32_t command,
                                          const SharedByteBuffer& body,
                                          uint32_t app_id,
                                          uint64_t reserved,
                                          uint64_t time_ms,
                                          uint32_t sequence);
// The plaintext frame of |header| (its body included).
std::vector<uint8_t> BuildQualityPlaintext(const QualityPacketHeader& header);
// The outer frame of |header| around |cipher|.
std::vector<uint8_t> BuildQualityOuterFrame(const QualityPacketHeader& header,
                                            const std::vector<uint8_t>& cipher);

// The whole packet: envelope, plaintext, cipher with |key|, outer frame.
std::vector<uint8_t> BuildQualityPacket(uint32_t command,
                                        const SharedByteBuffer& body,
                                        uint32_t app_id,
                                        uint64_t reserved,
                                        uint64_t time_ms,
                                        uint32_t sequence,
                                        const uint8_t key[16],
                                        const RandomByteSource& random);

// The application id inside |packet| (a whole packet as built above,
// enciphered with |key|); false when it is no such packet.
bool QualityPacketAppId(const uint8_t* packet,
                        size_t length,
                        const uint8_t key[16],
                        uint32_t* app_id);

class QualityReportSender {
 public:
  // The process-wide sender, made on first use and never destroyed.
  static QualityReportSender* GetInstance();

  QualityReportSender(const QualityReportSender&) = delete;
  QualityReportSender& operator=(const QualityReportSender&) = delete;

  // Makes the channel to the environment's end-report URL the one Send
  // uses: made and started the first time that URL is asked for (one
  // channel per URL, so that each application's reports reach its own
  // environment's service), counted and restarted when stopped later. A
  // channel is named "completion_report_" and 8 hexadecimal digits of a
  // hash of its URL (its thread and cache file), so a report saved by one
  // run is sent by whichever later run uses the same URL, and by no other.
  // A URL whose host is reserved (the built-in one) makes a channel that
  // sends nothing.
  void Init();
  // Builds the packet and queues it on the last Init's channel; nothing
  // before Init. The first Send of an application id on a channel also
  // moves that application's packets out of "completion_report" (the cache
  // of an older naming, which may hold any URL's packets) into the channel.
  void Send(uint32_t command,
            const SharedByteBuffer& body,
            uint32_t app_id,
            uint64_t reserved,
            uint64_t time_ms,
            uint32_t sequence);

  int32_t init_count() const { return init_count_; }
  // The channel Send uses; null before Init.
  std::shared_ptr<ReliableReportChannelHttps> channel() const {
    return channel_;
  }
  // Every channel made so far, in the order made.
  std::vector<std::shared_ptr<ReliableReportChannelHttps>> channels() const;

  // The 16-byte cipher key agreed with the quality service.
  static void GetCipherKey(uint8_t key[16]);

 private:
  QualityReportSender();

  int32_t init_count_ = 0;
  std::shared_ptr<ReliableReportChannelHttps> channel_;
  // By URL ("" for a reserved one), in the order made.
  std::vector<std::pair<std::string,
                        std::shared_ptr<ReliableReportChannelHttps>>>
      by_url_;
  // The channels and application ids whose older cache was looked at.
  std::set<std::pair<const ReliableReportChannelHttps*, uint32_t>> adopted_;
};

}  // namespace nuvela

#endif  // NUVELA_BASE_DATA_REPORT_QUALITY_REPORT_SENDER_H_
