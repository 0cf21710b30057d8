// Reads a recognition session's sample accounting and the bytes its
// replies charge for tests and benchmarks. Call only on "nuvela_main" (e.g. through RunAndWait), where
// the session keeps it.
#ifndef SDK_VOXCORE_ASR_TEST_ZR_REALTIME_ASR_IMPL_TEST_PEER_H_
#define SDK_VOXCORE_ASR_TEST_ZR_REALTIME_ASR_IMPL_TEST_PEER_H_

#include <stdint.h>

#include "sdk/voxcore/asr/asr_connection.h"
#include "sdk/voxcore/asr/zr_realtime_asr_impl.h"

namespace nuvela {
namespace voxcore {

struct AsrSampleCounts {
  int64_t appended = 0;        // 16 kHz samples put into the send buffer
  int64_t sent = 0;            // accepted by the WebSocket client
  int64_t dropped_by_cap = 0;  // oldest samples dropped over 5 s
  int64_t reset = 0;           // dropped with the buffer when resetting
  int64_t buffered = 0;        // in the send buffer now
};

class ZRRealtimeASRImplTestPeer {
 public:
  static AsrSampleCounts Counts(const ZRRealtimeASRImpl& session) {
    AsrSampleCounts c;
    c.appended = session.counters_.samples_appended;
    c.sent = session.counters_.samples_sent;
    c.dropped_by_cap = session.counters_.samples_dropped_by_cap;
    c.reset = session.counters_.samples_reset;
    c.buffered = static_cast<int64_t>(session.send_buffer_.size());
    return c;
  }
  // Replies the session has taken from its connections.
  static int64_t RepliesReceived(const ZRRealtimeASRImpl& session) {
    return session.counters_.replies_received;
  }
  static bool connected(const ZRRealtimeASRImpl& session) {
    return session.connected_;
  }
  // The most the session's replies ever charged at once (0 before its
  // first connection), and the bound reading pauses at.
  static size_t ReceivePeakBytes(const ZRRealtimeASRImpl& session) {
    return session.connection_
               ? session.connection_->receive_backlog().peak()
               : 0;
  }
  static size_t ReceiveHeldBytes(const ZRRealtimeASRImpl& session) {
    return session.connection_
               ? session.connection_->receive_backlog().held()
               : 0;
  }
};

}  // namespace voxcore
}  // namespace nuvela

#endif  // SDK_VOXCORE_ASR_TEST_ZR_REALTIME_ASR_IMPL_TEST_PEER_H_
