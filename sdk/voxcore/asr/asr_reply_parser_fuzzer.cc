// Feeds arbitrary text frames to the recognition reply parser: it must
// classify every input without crashing, and what it reads must be
// consistent (an error never carries a result, a result only comes with
// code 0).
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <string>

#include "sdk/voxcore/asr/asr_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  nuvela::voxcore::AsrReply reply = nuvela::voxcore::ParseAsrReply(text);
  using Kind = nuvela::voxcore::AsrReply::Kind;
  if (reply.kind != Kind::kOk && (reply.result || reply.final))
    abort();
  if (reply.kind == Kind::kOk && reply.code != 0)
    abort();
  if (reply.kind == Kind::kError && reply.code == 0)
    abort();
  return 0;
}
