// ModelFileVerifier decides whether a model directory may be used: its
// "sign.dat" must carry an ECDSA P-256 signature, by the model signing key
// built into the SDK, over the SHA-1 of every listed file's name and raw MD5
// followed by the version; every listed file must have that MD5; and the
// signed version must be the one expected.
//
//   ModelFileVerifier verifier;
//   verifier.Verify(model_dir, "1.0");   // true: signed, intact, version 1.0
//   verifier.Verify(model_dir, "");      // true for any signed version
//   verifier.Verify(model_dir, "2.0");   // false, after every digest matched:
//                                        // "check version failed, version:
//                                        // 1.0 expect:2.0"
//
// "sign.dat" is a Protocol Buffers message: field 1 the DER signature,
// field 2 (repeated) one message per file {1: name relative to the
// directory, 2: 16-byte MD5}, field 3 the version text. Files the signature
// does not list (the downloaded zip among them) are not looked at.
//
// Every failure is logged once where it happens and gives false; nothing is
// cached, so each call re-reads "sign.dat" and re-hashes every listed file.
//
// Threading: no state; any thread, several at once.
#ifndef SDK_EXTENSIONS_MODEL_FILE_MANAGER_MODEL_FILE_VERIFIER_H_
#define SDK_EXTENSIONS_MODEL_FILE_MANAGER_MODEL_FILE_VERIFIER_H_

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <string>
#include <vector>

#include "base/files/file_path.h"

namespace nuvela {

// The name of the signature file inside a model directory.
extern const char kModelSignatureFileName[];

// "sign.dat" may hold at most this many bytes.
constexpr int32_t kMaxModelSignatureFileSize = 5 * 1024 * 1024 - 1;

constexpr size_t kModelSignDigestLength = 20;
using ModelSignDigest = std::array<uint8_t, kModelSignDigestLength>;

struct ModelSignFileInfo {
  // Relative to the model directory; empty when the entry has none.
  std::string name;
  // The file's MD5 as raw bytes (16 when well formed).
  std::string md5;
};

// The decoded "sign.dat".
struct ModelSignInfo {
  // DER ECDSA-Sig-Value.
  std::string signature;
  // In signing order.
  std::vector<ModelSignFileInfo> file_infos;
  std::string version;
};

class ModelFileVerifier {
 public:
  ModelFileVerifier() = default;
  ModelFileVerifier(const ModelFileVerifier&) = delete;
  ModelFileVerifier& operator=(const ModelFileVerifier&) = delete;

  // Whether |dir| holds a validly signed, intact model of
  // |expected_version| (any version when empty). A listed name that is
  // absolute or holds ".." (or is empty, or holds a control character or
  // bytes that are not UTF-8), and a file that cannot be read to its end,
  // fail like a digest mismatch.
  bool Verify(const base::FilePath& dir,
              const std::string& expected_version) const;

  // Reads and decodes the signature file at |path|. False, with the reason
  // logged, when it cannot be read, does not parse or lacks a field.
  bool DecodeSignatureFile(const base::FilePath& path,
                           ModelSignInfo* info) const;

  // Decodes signature-file bytes already in memory, as DecodeSignatureFile
  // does after reading. Never allocates more than |size| bytes per field.
  bool DecodeSignatureData(const uint8_t* data,
                           size_t size,
                           ModelSignInfo* info) const;

  // The whole file at |path| when it holds 1 to kMaxModelSignatureFileSize
  // bytes; false, logged, otherwise.
  bool ReadSignatureFile(const base::FilePath& path, std::string* bytes) const;

  // Whether |info.signature| is a DER ECDSA signature, with nothing after
  // it, by the model signing key over ComputeSignDigest(info).
  bool VerifySignature(const ModelSignInfo& info) const;

  // SHA-1 over every file info's name and md5 bytes, in order, then the
  // version; no separators.
  ModelSignDigest ComputeSignDigest(const ModelSignInfo& info) const;
};

}  // namespace nuvela

#endif  // SDK_EXTENSIONS_MODEL_FILE_MANAGER_MODEL_FILE_VERIFIER_H_
