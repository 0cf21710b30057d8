// Signed model directories and packages for tests, sound and broken, made at
// run time with a signing key made at run time.
//
//   ScopedModelSigningKey key;                  // verifications use its point
//   WriteSignedModelDirectory(dir, {{"a.bin", "abc"}}, "1.0",
//                             key.private_key_pem());
//   ModelFileVerifier().Verify(dir, "1.0");     // true
//   WriteBrokenSignatureFile(dir, "1.0", key.private_key_pem(),
//                            SignatureFault::kTrailingByte);
//   ModelFileVerifier().Verify(dir, "1.0");     // false
//   std::string zip = MakeBrokenPackage(dir, PackageFault::kParentEntry);
//
// A fixture that cannot be made stops the test process: that is a bug in
// the test. The test thread only; one ScopedModelSigningKey at a time.
#ifndef SDK_EXTENSIONS_MODEL_FILE_MANAGER_TEST_MODEL_PACKAGE_FAULTS_H_
#define SDK_EXTENSIONS_MODEL_FILE_MANAGER_TEST_MODEL_PACKAGE_FAULTS_H_

#include <stddef.h>

#include <string>
#include <utility>
#include <vector>

#include "base/files/file_path.h"
#include "sdk/extensions/model_file_manager/tools/model_package.h"

namespace nuvela {
namespace test {

// A new P-256 key whose point the verifier trusts in place of the built-in
// one until the object goes.
class ScopedModelSigningKey {
 public:
  ScopedModelSigningKey();
  ScopedModelSigningKey(const ScopedModelSigningKey&) = delete;
  ScopedModelSigningKey& operator=(const ScopedModelSigningKey&) = delete;
  ~ScopedModelSigningKey();

  const std::string& private_key_pem() const { return key_.private_key_pem; }
  const ModelSigningPoint& point() const { return key_.public_point; }

 private:
  ModelSigningKeyPair key_;
};

using ModelFileContents = std::vector<std::pair<std::string, std::string>>;

// Writes each (relative name, contents) below |dir| (made as needed) and
// signs the directory for |version|.
void WriteSignedModelDirectory(const base::FilePath& dir,
                               const ModelFileContents& files,
                               const std::string& version,
                               const std::string& private_key_pem);

// The ways a "sign.dat" can be wrong while every listed file is intact.
enum class SignatureFault {
  kTrailingByte,        // one byte after the DER signature
  kTruncatedSignature,  // the DER signature without its last byte
  kReorderedFileInfos,  // first two file infos swapped after signing
  kOtherKey,            // signed by a key the verifier does not trust
  kEmptySignature,      // field 1 present and empty
  kNoSignature,         // field 1 missing
  kNoFileInfo,          // field 2 missing
  kNoVersion,           // field 3 missing
};

// Signs the files of |dir| for |version| and writes a "sign.dat" broken by
// |fault|.
void WriteBrokenSignatureFile(const base::FilePath& dir,
                              const std::string& version,
                              const std::string& private_key_pem,
                              SignatureFault fault);

// The ways a package of a signed directory can be unsafe or damaged.
enum class PackageFault {
  kParentEntry,     // an extra entry named "../escape.bin"
  kAbsoluteEntry,   // an extra entry named "/escape.bin"
  kSymbolicLink,    // an extra entry that is a link to "/etc/passwd"
  kEncryptedEntry,  // the first file flagged as encrypted
  kBadCrc,          // the first file stored with a wrong CRC
  kTruncated,       // the whole zip cut to half its length
  kUnlistedEntry,   // an extra file "unlisted.bin" that "sign.dat" omits
  kZipBomb,         // the first file kZipBombBytes of zeros (~64 KiB zipped)
  kSizeLie,         // the first file intact, its header claiming one byte
                    // more and a wrong CRC
};

// What the first file of a kZipBomb package unpacks to.
inline constexpr size_t kZipBombBytes = size_t{64} << 20;

// The zip bytes of every file of |dir| ("sign.dat" included) with |fault|.
std::string MakeBrokenPackage(const base::FilePath& dir, PackageFault fault);

}  // namespace test
}  // namespace nuvela

#endif  // SDK_EXTENSIONS_MODEL_FILE_MANAGER_TEST_MODEL_PACKAGE_FAULTS_H_
