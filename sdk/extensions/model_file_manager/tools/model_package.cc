/*
 * Turns a directory of model files into a signed package, using OpenSSL for keys and signatures
 * and minizip for the archive. Signing walks the tree into a sorted list of relative names, hashes
 * each file with MD5, signs the digest that ModelFileVerifier computes from that list and the
 * version, and writes the result back into the directory. Packing walks the tree again, zips what
 * it finds under a temporary name and renames the zip once its final name is known. Sign first:
 * packing takes the directory as it stands and does not look for a signature. No state is kept
 * between calls.
 */
#include "sdk/extensions/model_file_manager/tools/model_package.h"

#include <minizip/zip.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <memory>

#include "base/files/file.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "nuvela_base/cipher/ZRCRSA.h"
#include "nuvela_base/data_report/report_message.h"
#include "sdk/extensions/model_file_manager/internal/model_file_names.h"

namespace nuvela {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyContextFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using ScopedKey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using ScopedKeyContext = std::unique_ptr<EVP_PKEY_CTX, PkeyContextFree>;
using ScopedBio = std::unique_ptr<BIO, BioFree>;

// Files are read and zipped in pieces of this size.
constexpr int kChunkSize = 1 << 16;

// Whether |key| is an EC key on P-256.
bool IsP256(EVP_PKEY* key) {
  char group[32] = {};
  size_t length = 0;
  // The key type is tested first, so an RSA key is turned away before its group is asked for.
  // OpenSSL reports the curve as "prime256v1" even when the key was made under the name "P-256".
  return EVP_PKEY_is_a(key, "EC") &&
         EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group,
                                        sizeof(group), &length) == 1 &&
         std::string(group, length) == "prime256v1";
}

// Null covers both text that does not parse and a key of another kind, so callers need one check.
// The BIO reads straight from the bytes of |pem| without a copy, and both last until the function
// returns.
ScopedKey ReadPrivateKey(const std::string& pem) {
  ScopedBio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio)
    return nullptr;
  ScopedKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key || !IsP256(key.get()))
    return nullptr;
  return key;
}

std::optional<ModelSigningPoint> PointOf(EVP_PKEY* key) {
  ModelSigningPoint point{};
  size_t length = 0;
  // An uncompressed P-256 point is the byte 0x04, then X and Y of 32 bytes each: 65 in all. The
  // length and first-byte checks turn away the compressed form, which has 33 bytes and starts with
  // 0x02 or 0x03.
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY,
                                      point.data(), point.size(),
                                      &length) != 1 ||
      length != point.size() || point[0] != 0x04) {
    return std::nullopt;
  }
  return point;
}

// The regular files below |dir| by relative name, in byte order. Links are
// refused: a signed or packed tree holds what it shows.
bool WalkRegularFiles(const base::FilePath& dir,
                      std::vector<std::string>* names,
                      std::string* error) {
  names->clear();
  if (!base::DirectoryExists(dir)) {
    *error = "not a directory: " + dir.value();
    return false;
  }
  // The prefix ends in exactly one slash, so cutting it off leaves a relative name: for "/m" the
  // prefix has 3 characters and "/m/a/x.bin" becomes "a/x.bin".
  const std::string prefix = dir.StripTrailingSeparators().value() + "/";
  base::FileEnumerator walk(dir, true,
                            base::FileEnumerator::kFiles |
                                base::FileEnumerator::kDirectories |
                                base::FileEnumerator::kNoFollowLinks);
  for (base::FilePath path = walk.Next(); !path.empty(); path = walk.Next()) {
    struct stat info;
    // lstat describes a link itself. With stat, a link to a regular file would pass the S_ISREG
    // check below.
    if (lstat(path.value().c_str(), &info) != 0) {
      *error = "cannot describe " + path.value();
      return false;
    }
    if (S_ISDIR(info.st_mode))
      continue;
    if (!S_ISREG(info.st_mode)) {
      *error = "not a regular file: " + path.value();
      return false;
    }
    names->push_back(path.value().substr(prefix.size()));
  }
  // Enumeration order depends on the file system. Both the signed digest and the bytes of the zip
  // depend on this order, so it has to be the same on every machine.
  std::sort(names->begin(), names->end());
  return true;
}

// Gives the raw 16 digest bytes, not hex, and sets |digest| only on success. An empty file ends
// the loop at its first read and still gets a valid digest, that of no bytes.
bool Md5OfFile(const base::FilePath& path, std::string* digest) {
  base::File file(path, base::File::kOpenExisting | base::File::kRead);
  if (!file.IsValid())
    return false;
  DigestContext context;
  if (Md5Init(&context) != 1)
    return false;
  std::unique_ptr<char[]> chunk(new char[kChunkSize]);
  for (;;) {
    const int read = file.ReadAtCurrentPos(chunk.get(), kChunkSize);
    if (read < 0)
      return false;
    if (read == 0)
      break;
    Md5Update(&context, chunk.get(), static_cast<size_t>(read));
  }
  unsigned char out[kMd5DigestLength];
  if (Md5Final(&context, out) != 1)
    return false;
  digest->assign(reinterpret_cast<const char*>(out), sizeof(out));
  return true;
}

// Adds the file at |path| to |archive| as |name|.
bool AddToZip(zipFile archive,
              const std::string& name,
              const base::FilePath& path) {
  base::File file(path, base::File::kOpenExisting | base::File::kRead);
  if (!file.IsValid())
    return false;
  const int64_t length = file.GetLength();
  zip_fileinfo info = {};
  // The month and the time stay zero, which means January and midnight. Using the file's own date
  // would change the package's MD5 whenever a file is copied or touched.
  info.tmz_date.tm_year = 1980;
  info.tmz_date.tm_mday = 1;
  // The upper 16 bits hold the Unix mode, here a regular file with rw-r--r--. The file's real mode
  // is not carried over, so it cannot change the package either.
  info.external_fa = 0100644u << 16;
  // "Made by" Unix, so that readers take the attributes as modes.
  constexpr uLong kMadeByUnix = 3 << 8 | 20;
  // Negative window bits select raw deflate without a zlib header, as zip entries need. The last
  // argument turns on Zip64 from 0xffffffff bytes, the value that a 32-bit size field reserves as
  // a marker.
  if (zipOpenNewFileInZip4_64(archive, name.c_str(), &info, nullptr, 0, nullptr,
                              0, nullptr, Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0,
                              -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                              nullptr, 0, kMadeByUnix, 0,
                              length >= 0xffffffffLL ? 1 : 0) != ZIP_OK) {
    return false;
  }
  std::unique_ptr<char[]> chunk(new char[kChunkSize]);
  bool ok = true;
  for (;;) {
    const int read = file.ReadAtCurrentPos(chunk.get(), kChunkSize);
    if (read <= 0) {
      // Zero is the end of the file and a negative count is a read error, which must not pass for
      // a short but complete entry.
      ok = read == 0;
      break;
    }
    if (zipWriteInFileInZip(archive, chunk.get(),
                            static_cast<unsigned>(read)) != ZIP_OK) {
      ok = false;
      break;
    }
  }
  // The entry is closed before |ok| is looked at, so it is ended after a failed read or write as
  // well.
  return zipCloseFileInZip(archive) == ZIP_OK && ok;
}

}  // namespace

std::optional<ModelSigningKeyPair> GenerateModelSigningKey() {
  ScopedKey key(EVP_EC_gen("P-256"));
  if (!key)
    return std::nullopt;
  ScopedBio bio(BIO_new(BIO_s_mem()));
  // The null cipher is what leaves the PEM unencrypted.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr,
                                       0, nullptr, nullptr) != 1) {
    return std::nullopt;
  }
  char* data = nullptr;
  // |data| points into the BIO's own buffer, so the text has to be copied while |bio| is alive.
  const long size = BIO_get_mem_data(bio.get(), &data);
  std::optional<ModelSigningPoint> point = PointOf(key.get());
  if (size <= 0 || !point)
    return std::nullopt;
  ModelSigningKeyPair pair;
  pair.private_key_pem.assign(data, static_cast<size_t>(size));
  pair.public_point = *point;
  return pair;
}

std::optional<ModelSigningPoint> ModelSigningPointOfKey(
    const std::string& private_key_pem) {
  ScopedKey key = ReadPrivateKey(private_key_pem);
  if (!key)
    return std::nullopt;
  return PointOf(key.get());
}

std::string ModelSigningPointToHex(const ModelSigningPoint& point) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(point.size() * 2);
  // Each byte gives its high half, then its low half: 0x04 becomes "04" and 0xaf becomes "af".
  for (uint8_t byte : point) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 15]);
  }
  return hex;
}

// On failure |files| may hold the entries made so far; use it only after true.
bool ListModelFiles(const base::FilePath& dir,
                    std::vector<ModelSignFileInfo>* files,
                    std::string* error) {
  files->clear();
  std::vector<std::string> names;
  if (!WalkRegularFiles(dir, &names, error))
    return false;
  for (const std::string& name : names) {
    // The signature file cannot cover itself, and skipping it lets a signed directory be signed
    // again. The whole relative name is compared, so a file of that name in a subdirectory is
    // listed like any other.
    if (name == kModelSignatureFileName)
      continue;
    if (!internal::IsPlainRelativeModelFileName(name)) {
      *error = "name the verifier refuses: " + name;
      return false;
    }
    ModelSignFileInfo info;
    info.name = name;
    if (!Md5OfFile(dir.Append(name), &info.md5)) {
      *error = "cannot read " + dir.Append(name).value();
      return false;
    }
    files->push_back(std::move(info));
  }
  // A directory that holds nothing but an old signature file ends here too.
  if (files->empty()) {
    *error = "no file to sign in " + dir.value();
    return false;
  }
  return true;
}

std::string SignModelDigest(const ModelSignInfo& info,
                            const std::string& private_key_pem) {
  ScopedKey key = ReadPrivateKey(private_key_pem);
  if (!key)
    return std::string();
  // The digest comes from the verifier's own code, so signer and verifier cannot drift apart on
  // what is hashed.
  const ModelSignDigest digest = ModelFileVerifier().ComputeSignDigest(info);
  ScopedKeyContext context(EVP_PKEY_CTX_new(key.get(), nullptr));
  // The first EVP_PKEY_sign call has no output buffer and only reports the largest size, 72 bytes
  // for P-256 in DER. The second call signs and sets the true length, which can be shorter because
  // DER integers vary in size, hence the final resize.
  size_t length = 0;
  // No signature digest is set: the 20 bytes are signed as they are.
  if (!context || EVP_PKEY_sign_init(context.get()) != 1 ||
      EVP_PKEY_sign(context.get(), nullptr, &length, digest.data(),
                    digest.size()) != 1) {
    return std::string();
  }
  std::string signature(length, '\0');
  if (EVP_PKEY_sign(context.get(),
                    reinterpret_cast<unsigned char*>(&signature[0]), &length,
                    digest.data(), digest.size()) != 1) {
    return std::string();
  }
  signature.resize(length);
  return signature;
}

std::string EncodeSignatureFile(const ModelSignInfo& info) {
  base::RefPtr<ReportMessage> message = MakeReportMessage();
  message->SetBytes(1, info.signature.data(), info.signature.size());
  // Entries are written in the order of |file_infos|, the same order the digest was computed in.
  for (const ModelSignFileInfo& file_info : info.file_infos) {
    base::RefPtr<ReportMessage> entry = message->AddMessage(2);
    entry->SetString(1, file_info.name);
    entry->SetBytes(2, file_info.md5.data(), file_info.md5.size());
  }
  message->SetString(3, info.version);
  std::string bytes(message->ByteSize(), '\0');
  if (!message->SerializeToArray(reinterpret_cast<uint8_t*>(&bytes[0]),
                                 bytes.size())) {
    return std::string();
  }
  return bytes;
}

bool SignModelDirectory(const base::FilePath& dir,
                        const std::string& version,
                        const std::string& private_key_pem,
                        std::string* error) {
  ModelSignInfo info;
  info.version = version;
  if (!ListModelFiles(dir, &info.file_infos, error))
    return false;
  // ECDSA draws a random number for each signature, so signing unchanged files again gives another
  // signature file and therefore another package MD5.
  info.signature = SignModelDigest(info, private_key_pem);
  if (info.signature.empty()) {
    *error = "not a P-256 private key";
    return false;
  }
  // Writing comes last: when listing or signing fails, an existing signature file is left as it
  // was.
  const std::string bytes = EncodeSignatureFile(info);
  const base::FilePath path = dir.Append(kModelSignatureFileName);
  if (bytes.empty() ||
      base::WriteFile(path, bytes.data(), static_cast<int>(bytes.size())) !=
          static_cast<int>(bytes.size())) {
    *error = "cannot write " + path.value();
    return false;
  }
  return true;
}

bool ZipModelDirectory(const base::FilePath& dir,
                       const base::FilePath& zip_path,
                       std::string* error) {
  std::vector<std::string> names;
  // The walk is over before the zip is created, so a refused tree leaves no file behind and a new
  // zip placed inside |dir| does not list itself.
  if (!WalkRegularFiles(dir, &names, error))
    return false;
  zipFile archive = zipOpen64(zip_path.value().c_str(), APPEND_STATUS_CREATE);
  if (!archive) {
    *error = "cannot create " + zip_path.value();
    return false;
  }
  bool ok = true;
  for (const std::string& name : names) {
    if (!AddToZip(archive, name, dir.Append(name))) {
      *error = "cannot add " + dir.Append(name).value();
      ok = false;
      break;
    }
  }
  // zipClose writes the central directory and releases the handle, so it runs after a failed entry
  // too. Testing |ok| second keeps the first error message.
  if (zipClose(archive, nullptr) != ZIP_OK && ok) {
    *error = "cannot finish " + zip_path.value();
    ok = false;
  }
  if (!ok)
    base::DeleteFile(zip_path, false);
  return ok;
}

bool PackModelDirectory(const base::FilePath& dir,
                        const base::FilePath& out_root,
                        const ModelPackOptions& options,
                        base::FilePath* zip_path,
                        std::string* error) {
  // The version becomes a single directory name. The name check alone accepts slashes, as in
  // "a/x.bin", so "a/b" needs the separate test.
  if (options.version.empty() ||
      !internal::IsPlainRelativeModelFileName(options.version) ||
      options.version.find('/') != std::string::npos) {
    *error = "bad version: " + options.version;
    return false;
  }
  base::FilePath target = out_root;
  if (options.beta > 0)
    target = target.Append("beta");
  target = target.Append(std::to_string(options.id)).Append(options.version);
  if (!base::CreateDirectoryWithParents(target)) {
    *error = "cannot create " + target.value();
    return false;
  }
  // The default name is the MD5 of the finished zip, so it cannot be known yet. Working in the
  // target directory keeps the rename on one file system, and a half-written zip never bears the
  // published name.
  const base::FilePath temporary = target.Append(".packing.zip");
  if (!ZipModelDirectory(dir, temporary, error))
    return false;
  // An explicit name wins over the beta number, and that over the MD5. With |beta| 7 and the name
  // "named" the zip is still placed under "beta/", as named.zip.
  std::string name = options.name;
  if (name.empty() && options.beta > 0)
    name = std::to_string(options.beta);
  if (name.empty()) {
    std::string bytes;
    if (!base::ReadFileToString(temporary, &bytes)) {
      *error = "cannot read " + temporary.value();
      return false;
    }
    name = Md5LowerHex(bytes);
  }
  *zip_path = target.Append(name + ".zip");
  // rename replaces an earlier zip of the same name in one step.
  if (rename(temporary.value().c_str(), zip_path->value().c_str()) != 0) {
    *error = "cannot rename to " + zip_path->value();
    base::DeleteFile(temporary, false);
    return false;
  }
  return true;
}

}  // namespace nuvela
