/*
 * Checks a model directory against the "sign.dat" inside it. Verify reads and decodes that file,
 * checks its ECDSA signature over a SHA-1 of the listed names, their MD5s and the version, then
 * hashes each listed file and compares the version last. The order matters: the list and the
 * version are relied on only after the signature has been found to cover them. Files that
 * "sign.dat" does not list are not looked at.
 */
#include "sdk/extensions/model_file_manager/model_file_verifier.h"

#include <openssl/ec.h>
#include <openssl/evp.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "base/files/file.h"
#include "base/files/file_util.h"
#include "nuvela_base/cipher/ZRCRSA.h"
#include "nuvela_base/data_report/report_message.h"
#include "nuvela_base/logger/logging.h"
#include "sdk/extensions/model_file_manager/internal/model_file_names.h"
#include "sdk/extensions/model_file_manager/internal/model_signing_key.h"

namespace nuvela {

const char kModelSignatureFileName[] = "sign.dat";

namespace {

// "sign.dat" fields.
constexpr int32_t kSignatureField = 1;
// Repeated: one nested message for each signed file, with field numbers of its own.
constexpr int32_t kFileInfoField = 2;
constexpr int32_t kVersionField = 3;
// File-info fields.
constexpr int32_t kFileNameField = 1;
constexpr int32_t kFileMd5Field = 2;

// Hashing reads files in blocks of this size: large enough that the read
// calls cost little beside the digest (1 KiB reads made verification twice
// as slow as the digest alone), small enough to stay in a core's cache.
constexpr int kHashBlockSize = 256 << 10;

// The MD5 of the whole file at |path|, read in kHashBlockSize blocks into
// |block| (kHashBlockSize bytes). Logs "open file failed" when it cannot be
// opened; false also when a read fails before the end.
bool Md5OfFile(const base::FilePath& path, char* block, std::string* digest) {
  base::File file(path, base::File::kOpenExisting | base::File::kRead);
  if (!file.IsValid()) {
    LogPrint(2, __FILE__, __LINE__, "open file failed, path: %s",
             path.value().c_str());
    return false;
  }
  DigestContext context;
  if (Md5Init(&context) != 1)
    return false;
  for (;;) {
    // A short read does not end the loop, only 0 does. A 600 KiB file typically takes reads of
    // 256, 256 and 88 KiB and then one of 0.
    const int read = file.ReadAtCurrentPos(block, kHashBlockSize);
    if (read < 0)
      return false;
    if (read == 0)
      break;
    Md5Update(&context, block, static_cast<size_t>(read));
  }
  unsigned char out[kMd5DigestLength];
  if (Md5Final(&context, out) != 1)
    return false;
  // The digest stays as 16 raw bytes, not hex text, because it is compared directly with the MD5
  // field of "sign.dat".
  digest->assign(reinterpret_cast<const char*>(out), kMd5DigestLength);
  return true;
}

}  // namespace

bool ModelFileVerifier::Verify(const base::FilePath& dir,
                               const std::string& expected_version) const {
  if (dir.empty() || !base::PathExists(dir)) {
    LogPrint(0, __FILE__, __LINE__, "path not exists, path: %s",
             dir.value().c_str());
    return false;
  }
  const base::FilePath sign_path = dir.Append(kModelSignatureFileName);
  ModelSignInfo info;
  if (!DecodeSignatureFile(sign_path, &info)) {
    LogPrint(2, __FILE__, __LINE__, "decode signature file failed, path: %s",
             sign_path.value().c_str());
    return false;
  }
  if (!VerifySignature(info)) {
    LogPrint(2, __FILE__, __LINE__, "verify signature failed, path: %s",
             dir.value().c_str());
    return false;
  }
  // One block serves all files, and it is on the heap because 256 KiB is a lot for a thread's
  // stack.
  std::unique_ptr<char[]> block(new char[kHashBlockSize]);
  // Decoding refuses an empty list, so this loop cannot pass without having checked a file.
  for (const ModelSignFileInfo& file_info : info.file_infos) {
    std::string digest;
    // The name is tested first, so a name that is not a plain relative one is never joined to the
    // directory or opened.
    if (!internal::IsPlainRelativeModelFileName(file_info.name) ||
        !Md5OfFile(dir.Append(file_info.name), block.get(), &digest) ||
        digest != file_info.md5) {
      LogPrint(2, __FILE__, __LINE__, "check md5 failed, file_name: %s",
               file_info.name.c_str());
      return false;
    }
  }
  // An empty expected version accepts whichever version was signed.
  if (expected_version.empty() || expected_version == info.version)
    return true;
  LogPrint(2, __FILE__, __LINE__, "check version failed, version: %s expect:%s",
           info.version.c_str(), expected_version.c_str());
  return false;
}

// On each failure the output is left empty: it is cleared at the start and again after a short
// read.
bool ModelFileVerifier::ReadSignatureFile(const base::FilePath& path,
                                          std::string* bytes) const {
  bytes->clear();
  base::File file(path, base::File::kOpenExisting | base::File::kRead);
  if (!file.IsValid()) {
    LogPrint(2, __FILE__, __LINE__, "open file failed, path: %s",
             path.value().c_str());
    return false;
  }
  const int64_t length = file.GetLength();
  if (length < 1 || length > kMaxModelSignatureFileSize) {
    // Compared in 64 bits so that a file of 4 GiB and one byte is not read
    // as one byte; the message keeps its 32-bit field.
    const int shown = static_cast<int>(
        std::min<int64_t>(length, std::numeric_limits<int>::max()));
    // The size is capped for the message: 4 GiB and one byte is shown as 2147483647.
    LogPrint(2, __FILE__, __LINE__, "invalid file, path: %s, file_size: %d",
             path.value().c_str(), shown);
    return false;
  }
  const int expected = static_cast<int>(length);
  bytes->assign(static_cast<size_t>(expected), '\0');
  // Taking the address of the first byte is valid because a length below 1 was refused above.
  const int read = file.ReadAtCurrentPos(&(*bytes)[0], expected);
  if (read != expected) {
    LogPrint(2, __FILE__, __LINE__,
             "read file failed, path: %s, read_size: %d, expect_size: %d",
             path.value().c_str(), read, expected);
    bytes->clear();
    return false;
  }
  return true;
}

bool ModelFileVerifier::DecodeSignatureFile(const base::FilePath& path,
                                            ModelSignInfo* info) const {
  std::string bytes;
  if (!ReadSignatureFile(path, &bytes))
    return false;
  return DecodeSignatureData(reinterpret_cast<const uint8_t*>(bytes.data()),
                             bytes.size(), info);
}

// The result is reset first and filled only after all checks have passed, so a failure leaves it
// empty even when the caller reuses the object.
bool ModelFileVerifier::DecodeSignatureData(const uint8_t* data,
                                            size_t size,
                                            ModelSignInfo* info) const {
  *info = ModelSignInfo();
  base::RefPtr<ReportMessage> message = MakeReportMessageReader();
  if (!message->Parse(data, size)) {
    LogPrint(2, __FILE__, __LINE__, "decode pb failed, invalid data.");
    return false;
  }
  if (!message->HasField(kSignatureField)) {
    LogPrint(2, __FILE__, __LINE__, "decode pb failed, no signature.");
    return false;
  }
  // Elements that are empty or do not parse are left out; a list left with
  // nothing in it signs no file, so it counts as missing.
  const int32_t count = message->GetMessageCount(kFileInfoField);
  if (!message->HasField(kFileInfoField) || count == 0) {
    LogPrint(2, __FILE__, __LINE__, "decode pb failed, no file info.");
    return false;
  }
  if (!message->HasField(kVersionField)) {
    LogPrint(2, __FILE__, __LINE__, "decode pb failed, no version.");
    return false;
  }
  info->signature = message->GetString(kSignatureField);
  info->file_infos.reserve(static_cast<size_t>(count));
  // Entries keep their order in the file, since the signed digest depends on it.
  for (int32_t i = 0; i < count; ++i) {
    base::RefPtr<ReportMessage> entry =
        message->GetMessageAt(kFileInfoField, i);
    ModelSignFileInfo file_info;
    file_info.name = entry->GetString(kFileNameField);
    file_info.md5 = entry->GetString(kFileMd5Field);
    info->file_infos.push_back(std::move(file_info));
  }
  info->version = message->GetString(kVersionField);
  return true;
}

// Feeds each name followed by its MD5, in list order, and the version last. The signer must hash
// the same bytes in the same order, so a change here makes existing signatures fail.
ModelSignDigest ModelFileVerifier::ComputeSignDigest(
    const ModelSignInfo& info) const {
  ModelSignDigest digest{};
  DigestContext context;
  if (Sha1Init(&context) != 1)
    return digest;
  for (const ModelSignFileInfo& file_info : info.file_infos) {
    Sha1Update(&context, file_info.name.data(), file_info.name.size());
    Sha1Update(&context, file_info.md5.data(), file_info.md5.size());
  }
  Sha1Update(&context, info.version.data(), info.version.size());
  Sha1Final(&context, digest.data());
  return digest;
}

bool ModelFileVerifier::VerifySignature(const ModelSignInfo& info) const {
  if (info.signature.empty())
    return false;
  const ModelSignDigest digest = ComputeSignDigest(info);
  // The reference obtained here is released by EVP_PKEY_free at the end, so no return may be added
  // in between without freeing it.
  EVP_PKEY* key = internal::AcquireModelSigningKey();
  if (!key)
    return false;
  const auto* der =
      reinterpret_cast<const unsigned char*>(info.signature.data());
  // Parsing moves the pointer it is given, so a copy is passed and the start is kept for the
  // comparison and for verification.
  const unsigned char* cursor = der;
  ECDSA_SIG* parsed =
      d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(info.signature.size()));
  // The signature must fill the whole field. If 70 bytes parse out of 72, the cursor stops at 70
  // and the signature is refused. The parsed object serves this test only; verification takes the
  // raw bytes.
  const bool whole = parsed && cursor == der + info.signature.size();
  ECDSA_SIG_free(parsed);
  bool verified = false;
  if (whole) {
    // The results are compared with 1 because OpenSSL returns 0 for a mismatch and may return a
    // negative value for an error, which a plain truth test would accept.
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
    // No signature digest is set: the 20 bytes are the digest itself.
    verified = context && EVP_PKEY_verify_init(context) == 1 &&
               EVP_PKEY_verify(context, der, info.signature.size(),
                               digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(context);
  }
  EVP_PKEY_free(key);
  return verified;
}

}  // namespace nuvela
