// Feeds arbitrary bytes to the "sign.dat" decoder and, when they decode, to
// the signature check, as a model directory from an untrusted server would.
#include <stddef.h>
#include <stdint.h>

#include "base/logging.h"
#include "sdk/extensions/model_file_manager/model_file_verifier.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    base::BaseLoggingSettings settings;
    settings.logging_dest = base::LOG_NONE;
    base::InitBaseLogging(settings);
    return true;
  }();
  (void)quiet;
  if (size > static_cast<size_t>(nuvela::kMaxModelSignatureFileSize))
    return 0;
  nuvela::ModelFileVerifier verifier;
  nuvela::ModelSignInfo info;
  if (verifier.DecodeSignatureData(data, size, &info))
    verifier.VerifySignature(info);
  return 0;
}
