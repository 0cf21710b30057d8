// The model package tool's library: makes P-256 signing keys, signs a model
// directory (writes its "sign.dat") and packs it into the zip that the
// model-file server publishes. ModelFileVerifier accepts what it signs when
// the SDK carries the key's public point.
//
//   std::optional<ModelSigningKeyPair> key = GenerateModelSigningKey();
//   std::string error;
//   SignModelDirectory(dir, "1.0", key->private_key_pem, &error);  // true
//   ModelPackOptions pack;
//   pack.id = 9;
//   pack.version = "1.0";
//   base::FilePath zip;
//   PackModelDirectory(dir, server_root, pack, &zip, &error);
//   // zip: server_root/9/1.0/<md5 of the zip>.zip
//   pack.beta = 105;   // server_root/beta/9/1.0/105.zip
//
// "sign.dat" lists every regular file below the directory (names relative
// to it, "/" between components, in byte order), except "sign.dat" itself,
// with their MD5 digests; the signature
// covers the SHA-1 of every name and raw MD5 in that order, then the
// version. A symbolic link, or a name the verifier would refuse, fails the
// signing.
//
// Packages are reproducible: entries in name order, every entry dated
// 1980-01-01, so the same files give the same zip and the same MD5.
//
// Threading: no state; any thread. Functions block on the file system.
#ifndef SDK_EXTENSIONS_MODEL_FILE_MANAGER_TOOLS_MODEL_PACKAGE_H_
#define SDK_EXTENSIONS_MODEL_FILE_MANAGER_TOOLS_MODEL_PACKAGE_H_

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "sdk/extensions/model_file_manager/internal/model_signing_key.h"
#include "sdk/extensions/model_file_manager/model_file_verifier.h"

namespace nuvela {

struct ModelSigningKeyPair {
  // PKCS #8 PEM, unencrypted: keep it out of every repository.
  std::string private_key_pem;
  ModelSigningPoint public_point{};
};

// A new P-256 key; none when OpenSSL fails.
std::optional<ModelSigningKeyPair> GenerateModelSigningKey();

// The public point of a PEM private key; none unless it is a P-256 key.
std::optional<ModelSigningPoint> ModelSigningPointOfKey(
    const std::string& private_key_pem);

// 130 lower-case hex digits, the form of the NUVELA_MODEL_SIGNING_POINT
// build option.
std::string ModelSigningPointToHex(const ModelSigningPoint& point);

// The files "sign.dat" lists for |dir|, with their MD5 digests, in signing
// order. False, with |error| set, on a link, an unreadable file or a name
// the verifier would refuse.
bool ListModelFiles(const base::FilePath& dir,
                    std::vector<ModelSignFileInfo>* files,
                    std::string* error);

// The DER ECDSA signature of ModelFileVerifier::ComputeSignDigest(info)
// with |private_key_pem|; empty when the key is not a P-256 private key.
std::string SignModelDigest(const ModelSignInfo& info,
                            const std::string& private_key_pem);

// The bytes of "sign.dat" for |info|: field 1 the signature, one field 2
// per file info {1 name, 2 md5}, field 3 the version.
std::string EncodeSignatureFile(const ModelSignInfo& info);

// Lists and hashes the files of |dir|, signs them with |version| and writes
// |dir|/sign.dat (replacing an old one).
bool SignModelDirectory(const base::FilePath& dir,
                        const std::string& version,
                        const std::string& private_key_pem,
                        std::string* error);

struct ModelPackOptions {
  int32_t id = 0;
  std::string version;
  // Above 0: a beta package, placed under "beta/" and named by this number.
  int32_t beta = 0;
  // A name for the zip in place of its MD5 (or beta number), for a server
  // that must publish a package under a registry row's name.
  std::string name;
};

// Writes a zip of every regular file below |dir|, "sign.dat" included, to
// |zip_path|. False, with |error| set, on a link, an unreadable file or a
// failed write.
bool ZipModelDirectory(const base::FilePath& dir,
                       const base::FilePath& zip_path,
                       std::string* error);

// Writes ZipModelDirectory(dir) to |out_root|/<id>/<version>/<md5>.zip, or
// |out_root|/beta/<id>/<version>/<beta>.zip, making the directories.
bool PackModelDirectory(const base::FilePath& dir,
                        const base::FilePath& out_root,
                        const ModelPackOptions& options,
                        base::FilePath* zip_path,
                        std::string* error);

}  // namespace nuvela

#endif  // SDK_EXTENSIONS_MODEL_FILE_MANAGER_TOOLS_MODEL_PACKAGE_H_
