// Making debug-dump switch files: an RSA key pair, and a switch file from
// its JSON text signed with the private key, as ReadDumpSwitchFile reads
// it back with the public one.
//
//   nuvela::DumpSwitchKeyPair pair;
//   nuvela::GenerateDumpSwitchKeyPair(3072, &pair);
//   std::optional<std::string> file = nuvela::MakeDumpSwitchFile(
//       R"({"timestamp": 1741338301, "audio": true})", pair.private_pem);
//   // file: ceil(text / 373) blocks of 384 bytes
//
// The file is the text cut into pieces of k - 11 bytes (k: the key's size
// in bytes), each padded as a PKCS #1 v1.5 type-1 block and raised to the
// private exponent, without a digest. Development tooling: the private key
// never ships with the SDK. Stateless; any thread.
#ifndef NUVELA_BASE_DUMP_DUMP_SWITCH_TOOL_H_
#define NUVELA_BASE_DUMP_DUMP_SWITCH_TOOL_H_

#include <optional>
#include <string>

namespace nuvela {

struct DumpSwitchKeyPair {
  std::string private_pem;  // PKCS #8
  std::string public_pem;   // SubjectPublicKeyInfo
};

// A new RSA key of |bits| (at least 2048). False when it cannot be made.
bool GenerateDumpSwitchKeyPair(int bits, DumpSwitchKeyPair* pair);

// The switch file for |json| signed with |private_pem|; no value when the
// key is not an RSA private key or |json| is empty.
std::optional<std::string> MakeDumpSwitchFile(const std::string& json,
                                              const std::string& private_pem);

// The command line: "keygen PRIVATE_OUT PUBLIC_OUT [BITS]" and
// "make PRIVATE_KEY JSON_IN SWITCH_OUT". Returns the exit status.
int RunDumpSwitchTool(int argc, const char* const* argv);

}  // namespace nuvela

#endif  // NUVELA_BASE_DUMP_DUMP_SWITCH_TOOL_H_
