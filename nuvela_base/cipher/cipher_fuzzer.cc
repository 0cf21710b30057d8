// Feeds arbitrary bytes to the key and ciphertext readers: no input may
// crash them, and a decoded key header never grows.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "nuvela_base/cipher/ZRCRSA.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> bare =
      nuvela::VoxCore_ZRCRSA::StripPublicKeyHeader(input);
  if (bare && bare->size() >= input.size())
    __builtin_trap();
  nuvela::PlatformBase64Decode(input);
  nuvela::VoxCore_ZRCRSA::DecodePublicKey(input);
  // The first half as a PEM key, the rest as ciphertext.
  nuvela::RsaPublicDecrypt(input.substr(size / 2), input.substr(0, size / 2));
  return 0;
}
