// Replies of 0 to 100 bytes judged against a request; the first 16 bytes of
// the input choose the request's transmit time and the arrival time.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "base/logging.h"
#include "nuvela_base/ntp/ntp_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 16)
    return 0;
  int64_t t1 = 0;
  int64_t elapsed = 0;
  memcpy(&t1, data, 8);
  memcpy(&elapsed, data + 8, 8);
  data += 16;
  size -= 16;
  if (size > 100)
    size = 100;
  // Keep the times within the years the clock can report.
  t1 = static_cast<int64_t>(static_cast<uint64_t>(t1) % (int64_t{1} << 60));
  elapsed = static_cast<int64_t>(static_cast<uint64_t>(elapsed) % 100000000);
  const uint64_t sent = nuvela::MicrosecondsToNtp(t1);
  // Half the inputs echo the request's timestamp, so deeper checks run.
  uint8_t reply[100] = {};
  memcpy(reply, data, size);
  if (size >= 48 && (data[0] & 1)) {
    for (int i = 0; i < 8; ++i)
      reply[24 + i] = static_cast<uint8_t>(sent >> (56 - 8 * i));
  }
  const nuvela::NtpReplyJudgement j =
      nuvela::JudgeNtpReply(reply, size, sent, t1, t1 + elapsed);
  if (j.kind == nuvela::NtpReplyJudgement::kSample ||
      j.kind == nuvela::NtpReplyJudgement::kOffsetOnly) {
    // A usable reply must have echoed the request and be long enough.
    CHECK(size >= 48);
    CHECK(nuvela::NtpReplyOriginate(reply, size) == sent);
  }
  return 0;
}
