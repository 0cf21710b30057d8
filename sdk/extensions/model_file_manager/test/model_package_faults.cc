/*
 * Builds signed model directories on disk and then spoils them in one chosen way, either in the
 * signature file or in a zip of the whole directory. Signature faults start from a correctly
 * signed ModelSignInfo, change one thing and encode the result field by field. Package faults read
 * back what the directory holds at that moment, so it has to be signed before it is packed. The
 * scoped key sets which public point verification uses, and the caller passes the matching private
 * key to the signing functions.
 */
#include "sdk/extensions/model_file_manager/test/model_package_faults.h"

#include <algorithm>

#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "nuvela_base/data_report/report_message.h"
#include "sdk/extensions/model_file_manager/internal/model_signing_key.h"
#include "zip/test/zip_archive_builder.h"

namespace nuvela {
namespace test {

namespace {

ModelSignInfo SignedInfo(const base::FilePath& dir,
                         const std::string& version,
                         const std::string& private_key_pem) {
  // The signature comes last because SignModelDigest works from |info| itself, so the version and
  // file list must already be in it.
  ModelSignInfo info;
  info.version = version;
  std::string error;
  CHECK(ListModelFiles(dir, &info.file_infos, &error)) << error;
  info.signature = SignModelDigest(info, private_key_pem);
  CHECK(!info.signature.empty());
  return info;
}

void WriteBytes(const base::FilePath& path, const std::string& bytes) {
  // Names may contain a directory: "conf/params.json" needs "conf" to exist before the write.
  CHECK(base::CreateDirectoryWithParents(path.DirName()));
  CHECK_EQ(base::WriteFile(path, bytes.data(), static_cast<int>(bytes.size())),
           static_cast<int>(bytes.size()));
}

// A "sign.dat" without field |missing|.
std::string EncodeWithout(const ModelSignInfo& info, int missing) {
  base::RefPtr<ReportMessage> message = MakeReportMessage();
  // |missing| is a field number from 1 to 3. With 0 no test below matches, so all three fields are
  // written.
  if (missing != 1)
    message->SetBytes(1, info.signature.data(), info.signature.size());
  if (missing != 2) {
    // Writes one field 2 per file in the order of |file_infos|, so a swap made by the caller shows
    // in the bytes.
    for (const ModelSignFileInfo& file_info : info.file_infos) {
      base::RefPtr<ReportMessage> entry = message->AddMessage(2);
      entry->SetString(1, file_info.name);
      entry->SetBytes(2, file_info.md5.data(), file_info.md5.size());
    }
  }
  if (missing != 3)
    message->SetString(3, info.version);
  std::string bytes(message->ByteSize(), '\0');
  CHECK(message->SerializeToArray(reinterpret_cast<uint8_t*>(&bytes[0]),
                                  bytes.size()));
  return bytes;
}

}  // namespace

ScopedModelSigningKey::ScopedModelSigningKey() {
  std::optional<ModelSigningKeyPair> key = GenerateModelSigningKey();
  CHECK(key);
  key_ = *key;
  // Only the public half is installed; tests sign with the private half through private_key_pem().
  CHECK(internal::SetModelSigningPointForTesting(key_.public_point));
}

ScopedModelSigningKey::~ScopedModelSigningKey() {
  // No earlier point was saved to go back to, so an inner object's end would also end the effect
  // of an outer one.
  internal::ResetModelSigningPointForTesting();
}

void WriteSignedModelDirectory(const base::FilePath& dir,
                               const ModelFileContents& files,
                               const std::string& version,
                               const std::string& private_key_pem) {
  // The files must be on disk before signing: SignModelDirectory gets the directory, not the
  // contents.
  for (const auto& file : files)
    WriteBytes(dir.Append(file.first), file.second);
  std::string error;
  CHECK(SignModelDirectory(dir, version, private_key_pem, &error)) << error;
}

void WriteBrokenSignatureFile(const base::FilePath& dir,
                              const std::string& version,
                              const std::string& private_key_pem,
                              SignatureFault fault) {
  ModelSignInfo info = SignedInfo(dir, version, private_key_pem);
  // Stays empty for faults that only alter |info|; those are encoded in full after the switch.
  std::string bytes;
  switch (fault) {
    case SignatureFault::kTrailingByte:
      // A DER signature states its own length, so the signature proper is still complete and only
      // the byte behind it is surplus.
      info.signature.push_back('\0');
      break;
    case SignatureFault::kTruncatedSignature:
      info.signature.pop_back();
      break;
    case SignatureFault::kReorderedFileInfos:
      // The swap needs two entries. Files signed as [a, b] are written as [b, a] with the
      // signature left as it was.
      CHECK_GE(info.file_infos.size(), 2u);
      std::swap(info.file_infos[0], info.file_infos[1]);
      break;
    case SignatureFault::kOtherKey: {
      // Signs the same version and file list again, so the key is the only thing at fault.
      std::optional<ModelSigningKeyPair> other = GenerateModelSigningKey();
      CHECK(other);
      info.signature = SignModelDigest(info, other->private_key_pem);
      break;
    }
    case SignatureFault::kEmptySignature:
      // Field 1 is still written, with no bytes in it, unlike kNoSignature, which leaves the field
      // out.
      info.signature.clear();
      break;
    case SignatureFault::kNoSignature:
      bytes = EncodeWithout(info, 1);
      break;
    case SignatureFault::kNoFileInfo:
      bytes = EncodeWithout(info, 2);
      break;
    case SignatureFault::kNoVersion:
      bytes = EncodeWithout(info, 3);
      break;
  }
  if (bytes.empty())
    bytes = EncodeWithout(info, 0);
  WriteBytes(dir.Append(kModelSignatureFileName), bytes);
}

std::string MakeBrokenPackage(const base::FilePath& dir, PackageFault fault) {
  std::vector<std::string> names;
  base::FileEnumerator walk(dir, true, base::FileEnumerator::kFiles);
  // Gives one form of prefix with or without a trailing slash on |dir|: below "/tmp/p", the file
  // "/tmp/p/conf/a.json" becomes "conf/a.json".
  const std::string prefix = dir.StripTrailingSeparators().value() + "/";
  for (base::FilePath path = walk.Next(); !path.empty(); path = walk.Next())
    names.push_back(path.value().substr(prefix.size()));
  // Directory walks promise no order. Sorting fixes which file has index 0, the one that the
  // per-file faults hit: of "model.bin", "sign.dat" and "conf/params.json" it is the last.
  std::sort(names.begin(), names.end());
  CHECK(!names.empty());

  zip::test::ZipArchiveBuilder builder;
  for (size_t i = 0; i < names.size(); ++i) {
    std::string contents;
    CHECK(base::ReadFileToString(dir.Append(names[i]), &contents));
    zip::test::ZipArchiveBuilder::EntryOptions options;
    // Bit 0 of a zip entry's flags means encrypted; the contents passed on are still plain.
    if (i == 0 && fault == PackageFault::kEncryptedEntry)
      options.flags = 1;
    // Method 0 stores the bytes uncompressed. The size given is the true one, which leaves the CRC
    // as the only fault.
    if (i == 0 && fault == PackageFault::kBadCrc) {
      options.method = 0;
      options.raw_crc = 0x0badc0de;
      options.raw_uncompressed_size = contents.size();
    }
    if (i == 0 && fault == PackageFault::kSizeLie) {
      options.method = 0;
      // Flipping one bit guarantees a value other than the real CRC. Contents of 14 bytes are
      // declared as 15.
      options.raw_crc = zip::test::Crc32Of(contents) ^ 1;
      options.raw_uncompressed_size = contents.size() + 1;
    }
    // Swaps in 67108864 zero bytes after the real file was read; the options stay at their
    // defaults, so the header is not made to lie.
    if (i == 0 && fault == PackageFault::kZipBomb)
      contents.assign(kZipBombBytes, '\0');
    builder.AddFile(names[i], contents, options);
  }
  // These faults add an entry behind the intact files. The others were applied in the loop or, for
  // kTruncated, follow once the archive is finished.
  switch (fault) {
    case PackageFault::kParentEntry:
      builder.AddFile("../escape.bin", "outside");
      break;
    case PackageFault::kAbsoluteEntry:
      builder.AddFile("/escape.bin", "outside");
      break;
    case PackageFault::kSymbolicLink:
      builder.AddSymbolicLink("link.bin", "/etc/passwd");
      break;
    case PackageFault::kUnlistedEntry:
      builder.AddFile("unlisted.bin", "not signed");
      break;
    default:
      break;
  }
  std::string archive = builder.Finish();
  // A zip's central directory and end record are at its end, so the front half lacks the end
  // record: 1001 bytes become 500.
  if (fault == PackageFault::kTruncated)
    archive.resize(archive.size() / 2);
  return archive;
}

}  // namespace test
}  // namespace nuvela
