/*
 * Tests key making, signing and packing against the real verifier, the unzip code and outside
 * programs. Each test starts with a small model directory in a sandbox and a signing key from the
 * fixture; most sign that directory, then decode, verify, pack or unpack the result. The
 * cross-check and command-line tests run programs through the shell, so protoc and openssl must be
 * on the PATH and the build must define MODEL_PACKAGE_TOOL as the path of the tool.
 */
#include "sdk/extensions/model_file_manager/tools/model_package.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "base/files/file_util.h"
#include "base/strings/string_number_conversions.h"
#include "gtest/gtest.h"
#include "nuvela_base/cipher/ZRCRSA.h"
#include "sdk/extensions/model_file_manager/internal/model_signing_key.h"
#include "sdk/extensions/model_file_manager/model_file_defines.h"
#include "sdk/extensions/model_file_manager/model_file_verifier.h"
#include "sdk/extensions/model_file_manager/test/model_package_faults.h"
#include "sdk/extensions/model_file_manager/test/scoped_model_file_sandbox.h"

namespace nuvela {
namespace {

using test::ModelFileContents;
using test::PackageFault;
using test::ScopedModelFileSandbox;
using test::ScopedModelSigningKey;

// The raw 16 bytes, computed through EVP_Digest and not through the Md5Init family that the
// library uses, so that a mistake there is not repeated in the expected value.
std::string Md5Of(const std::string& bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(
      EVP_Digest(bytes.data(), bytes.size(), out, &length, EVP_md5(), nullptr),
      1);
  return std::string(reinterpret_cast<const char*>(out), length);
}

// The assertions return from this helper only: a failed write marks the test as failed, but its
// caller goes on.
void Write(const base::FilePath& path, const std::string& bytes) {
  ASSERT_TRUE(base::CreateDirectoryWithParents(path.DirName()));
  ASSERT_EQ(base::WriteFile(path, bytes.data(), static_cast<int>(bytes.size())),
            static_cast<int>(bytes.size()));
}

// The PEM text of |key| (taken), a key of another kind than P-256.
std::string OtherKeyPem(EVP_PKEY* key) {
  EXPECT_NE(key, nullptr);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  // The text is copied out before BIO_free, since |data| points into the BIO's buffer.
  std::string pem(data, static_cast<size_t>(size));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

// Runs |command| through the shell; its exit status and standard output.
int RunCommand(const std::string& command, std::string* output) {
  // popen captures standard output alone, so commands add 2>&1 where error messages should be
  // caught as well.
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe)
    return -1;
  char buffer[4096];
  size_t n = 0;
  output->clear();
  // Reading goes on to the end of the stream, so the child cannot block on a full pipe while
  // pclose waits for it. Appending by count keeps zero bytes, which the binary digests below may
  // contain.
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
    output->append(buffer, n);
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Gives each test its own sandbox with an unsigned model directory, so a test has to sign before
// it verifies or unpacks.
class ModelPackageTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox_.IsValid());
    dir_ = sandbox_.temp_dir().Append("model");
    for (const auto& file : files_)
      Write(dir_.Append(file.first), file.second);
  }

  std::string Sign(const std::string& version) {
    std::string error;
    EXPECT_TRUE(
        SignModelDirectory(dir_, version, key_.private_key_pem(), &error))
        << error;
    return error;
  }

  ScopedModelFileSandbox sandbox_;
  // Signs for the tests below. The verifier is expected to accept this key's signatures until a
  // test sets another point.
  ScopedModelSigningKey key_;
  base::FilePath dir_;
  // Covers an empty file, a file in a subdirectory and one with 2500 bytes of content. In byte
  // order the names are A.bin, a/x.bin, b.bin, since 'A' is 0x41, 'a' 0x61 and 'b' 0x62.
  const ModelFileContents files_ = {
      {"b.bin", std::string(2500, 'b')},
      {"a/x.bin", "x"},
      {"A.bin", ""},
  };
};

TEST_F(ModelPackageTest, KeysAndTheirPoints) {
  std::optional<ModelSigningKeyPair> first = GenerateModelSigningKey();
  std::optional<ModelSigningKeyPair> second = GenerateModelSigningKey();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->public_point, second->public_point);
  EXPECT_EQ(ModelSigningPointOfKey(first->private_key_pem),
            first->public_point);
  const std::string hex = ModelSigningPointToHex(first->public_point);
  // 65 bytes at two digits each; the leading 04 marks an uncompressed point.
  EXPECT_EQ(hex.size(), 130u);
  EXPECT_EQ(hex.substr(0, 2), "04");
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);

  // The info is well formed, so an empty signature below can only be due to the key.
  ModelSignInfo info;
  info.version = "1.0";
  info.file_infos.push_back({"a", std::string(16, '\0')});
  // The first is an EC key on the wrong curve and the second a key of the wrong type: both parse
  // and must fail the P-256 check. The last two do not parse at all.
  const std::string kNotP256[] = {
      OtherKeyPem(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384")),
      OtherKeyPem(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024})),
      "garbage", ""};
  for (const std::string& pem : kNotP256) {
    SCOPED_TRACE(pem.substr(0, 40));
    EXPECT_FALSE(ModelSigningPointOfKey(pem));
    EXPECT_TRUE(SignModelDigest(info, pem).empty());
  }
}

TEST_F(ModelPackageTest, SignsEveryFileInByteOrder) {
  // A signature file left from before must be neither hashed nor listed, so three entries are
  // expected below and not four.
  Write(dir_.Append("sign.dat"), "old signature file");
  Sign("1.0");
  ModelFileVerifier verifier;
  ModelSignInfo info;
  ASSERT_TRUE(verifier.DecodeSignatureFile(dir_.Append("sign.dat"), &info));
  ASSERT_EQ(info.file_infos.size(), 3u);
  EXPECT_EQ(info.file_infos[0].name, "A.bin");
  EXPECT_EQ(info.file_infos[1].name, "a/x.bin");
  EXPECT_EQ(info.file_infos[2].name, "b.bin");
  EXPECT_EQ(info.file_infos[0].md5, Md5Of(""));
  EXPECT_EQ(info.file_infos[1].md5, Md5Of("x"));
  EXPECT_EQ(info.file_infos[2].md5, Md5Of(std::string(2500, 'b')));
  EXPECT_EQ(info.version, "1.0");
  EXPECT_TRUE(verifier.Verify(dir_, "1.0"));

  // Signing again for another version replaces the file.
  Sign("1.1");
  EXPECT_TRUE(verifier.Verify(dir_, "1.1"));
  // The version is part of the signed digest, so the directory signed as 1.1 no longer passes as
  // 1.0.
  EXPECT_FALSE(verifier.Verify(dir_, "1.0"));
}

TEST_F(ModelPackageTest, RefusesWhatItCannotSignSoundly) {
  // |prepare| changes the model directory and |target| picks the directory to sign, which is not
  // always the same one. Lambdas without captures convert to these plain function pointers.
  struct Case {
    const char* label;
    void (*prepare)(const base::FilePath& dir);
    base::FilePath (*target)(const base::FilePath& dir);
  } const kCases[] = {
      {"symbolic link",
       [](const base::FilePath& dir) {
         // The link is refused for being a link, whatever its target holds.
         ASSERT_TRUE(base::CreateSymbolicLink(base::FilePath("/etc/hostname"),
                                              dir.Append("link.bin")));
       },
       [](const base::FilePath& dir) { return dir; }},
      {"control character in a name",
       [](const base::FilePath& dir) { Write(dir.Append("bad\x01.bin"), "x"); },
       [](const base::FilePath& dir) { return dir; }},
      {"no files",
       [](const base::FilePath& dir) {
         // "../empty" is a sibling of the model directory, the same place that |target| names
         // through DirName.
         ASSERT_TRUE(base::CreateDirectoryWithParents(dir.Append("../empty")));
       },
       [](const base::FilePath& dir) { return dir.DirName().Append("empty"); }},
      {"not a directory", [](const base::FilePath&) {},
       [](const base::FilePath& dir) { return dir.Append("b.bin"); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    // Removes what earlier cases left behind. Otherwise the link would still be there in the next
    // case, which could then fail for the wrong reason.
    base::DeleteFile(dir_.Append("link.bin"), false);
    // The dot ends the hex escape. With a hex digit right after \x01, such as the b of "bin", the
    // escape would take in that digit too.
    base::DeleteFile(dir_.Append("bad\x01.bin"), false);
    c.prepare(dir_);
    const base::FilePath target = c.target(dir_);
    std::string error;
    EXPECT_FALSE(
        SignModelDirectory(target, "1.0", key_.private_key_pem(), &error));
    EXPECT_FALSE(error.empty());
    // A refused signing must leave no signature file that could be packed by mistake.
    EXPECT_FALSE(base::PathExists(target.Append("sign.dat")));
  }
  std::string error;
  EXPECT_FALSE(SignModelDirectory(sandbox_.temp_dir().Append("empty"), "1.0",
                                  "not a key", &error));
  base::DeleteFile(dir_.Append("link.bin"), false);
  base::DeleteFile(dir_.Append("bad\x01.bin"), false);
  // The directory holds only files that can be signed by now, so the bad key is the one reason
  // left to fail.
  EXPECT_FALSE(SignModelDirectory(dir_, "1.0", "not a key", &error));
  EXPECT_FALSE(base::PathExists(dir_.Append("sign.dat")));
}

// The signature file read by tools that know nothing of this code: protoc's
// raw decoder sees fields 1, 2 (one per file, with name and digest) and 3,
// and OpenSSL's command line accepts the signature over the SHA-1 it
// computes itself from the files.
TEST_F(ModelPackageTest, SignatureFileCrossCheckedWithOpenSslAndProtoc) {
  Sign("1.0");
  const base::FilePath work = sandbox_.temp_dir();
  const std::string sign = dir_.Append("sign.dat").value();

  std::string out;
  // The single quotes keep the shell from splitting or expanding the path.
  ASSERT_EQ(RunCommand("protoc --decode_raw < '" + sign + "'", &out), 0) << out;
  // Entries are the lines that are exactly "2 {": the signature's bytes,
  // printed as escaped text, may hold "2 {" too.
  size_t entries = 0;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    entries += line == "2 {";
  EXPECT_EQ(entries, 3u) << out;
  // The two leading spaces show that the name sits inside a field 2 entry and not at the top
  // level.
  EXPECT_NE(out.find("  1: \"A.bin\""), std::string::npos) << out;
  EXPECT_NE(out.find("  1: \"a/x.bin\""), std::string::npos) << out;
  EXPECT_NE(out.find("  1: \"b.bin\""), std::string::npos) << out;
  // The newline before the 3 ties the match to an unindented line, that is, a top-level field.
  EXPECT_NE(out.find("\n3: \"1.0\"\n"), std::string::npos) << out;
  EXPECT_EQ(out.rfind("1: \"", 0), 0u) << out;  // the signature comes first

  Write(work.Append("key.pem"), key_.private_key_pem());
  ASSERT_EQ(
      RunCommand("openssl pkey -in '" + work.Append("key.pem").value() +
                     "' -pubout -out '" + work.Append("pub.pem").value() + "'",
                 &out),
      0);
  // name || md5 || ... || version, the digests by OpenSSL.
  std::string signed_bytes;
  // The order is written out by hand, so the library's own sorting is checked as well.
  for (const char* name : {"A.bin", "a/x.bin", "b.bin"}) {
    std::string md5;
    ASSERT_EQ(RunCommand("openssl dgst -md5 -binary '" +
                             dir_.Append(name).value() + "'",
                         &md5),
              0);
    ASSERT_EQ(md5.size(), 16u);
    signed_bytes += name + md5;
  }
  // Nothing separates the parts. Here they make 68 bytes: names of 5, 7 and 5 characters, three
  // digests of 16 bytes and the 3 characters of the version.
  signed_bytes += "1.0";
  Write(work.Append("signed.bin"), signed_bytes);
  ASSERT_EQ(RunCommand("openssl dgst -sha1 -binary '" +
                           work.Append("signed.bin").value() + "' > '" +
                           work.Append("digest.bin").value() + "'",
                       &out),
            0);
  ModelSignInfo info;
  ASSERT_TRUE(
      ModelFileVerifier().DecodeSignatureFile(dir_.Append("sign.dat"), &info));
  Write(work.Append("sig.der"), info.signature);
  // Without a digest option pkeyutl takes its input as the finished digest, which is why it gets
  // the 20 SHA-1 bytes and not the signed text. The command stops inside an open quote; callers
  // add the path and the closing quote.
  const std::string verify = "openssl pkeyutl -verify -pubin -inkey '" +
                             work.Append("pub.pem").value() + "' -sigfile '" +
                             work.Append("sig.der").value() + "' -in '";
  EXPECT_EQ(RunCommand(verify + work.Append("digest.bin").value() + "'", &out),
            0)
      << out;
  EXPECT_NE(out.find("Signature Verified Successfully"), std::string::npos);

  // And refuses it over another digest.
  Write(work.Append("signed.bin"), signed_bytes + "x");
  ASSERT_EQ(RunCommand("openssl dgst -sha1 -binary '" +
                           work.Append("signed.bin").value() + "' > '" +
                           work.Append("digest.bin").value() + "'",
                       &out),
            0);
  EXPECT_NE(
      RunCommand(verify + work.Append("digest.bin").value() + "' 2>&1", &out),
      0);
}

TEST_F(ModelPackageTest, PacksWhereTheServerPublishes) {
  // PackModelDirectory does not sign, and the Verify call on the unpacked files needs the
  // signature in the zip.
  Sign("1.0");
  const base::FilePath root = sandbox_.temp_dir().Append("server");
  ModelPackOptions options;
  options.id = 9;
  options.version = "1.0";
  base::FilePath zip_path;
  std::string error;
  ASSERT_TRUE(PackModelDirectory(dir_, root, options, &zip_path, &error))
      << error;
  std::string bytes;
  ASSERT_TRUE(base::ReadFileToString(zip_path, &bytes));
  // The expected name is worked out from the finished file: renaming leaves its bytes alone, so
  // their MD5 still matches.
  EXPECT_EQ(zip_path, root.Append("9/1.0/" + Md5LowerHex(bytes) + ".zip"));

  // Reproducible: the same files give the same package.
  base::FilePath again;
  // The directory must not be signed again between the two calls, because a new signature would
  // change the package and its name.
  ASSERT_TRUE(PackModelDirectory(dir_, root, options, &again, &error));
  EXPECT_EQ(again, zip_path);

  // It unpacks into a directory that verifies.
  const base::FilePath model_dir = sandbox_.model_files_dir().Append("9/1.0");
  ASSERT_TRUE(UnzipModelFile(zip_path, model_dir));
  EXPECT_TRUE(ModelFileVerifier().Verify(model_dir, "1.0"));

  // A beta number alone names the zip, a name alone replaces the MD5, and with both the name wins
  // while the beta directory stays.
  struct Case {
    int32_t beta;
    const char* name;
    const char* expected;
  } const kCases[] = {
      {105, "", "beta/9/1.0/105.zip"},
      {0, "e57bd02215cc69d626bb47130ba657cd",
       "9/1.0/e57bd02215cc69d626bb47130ba657cd.zip"},
      {7, "named", "beta/9/1.0/named.zip"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.expected);
    options.beta = c.beta;
    options.name = c.name;
    ASSERT_TRUE(PackModelDirectory(dir_, root, options, &zip_path, &error));
    EXPECT_EQ(zip_path, root.Append(c.expected));
    EXPECT_TRUE(base::PathExists(zip_path));
  }
  // |options| still carries the beta number and name of the last case. The version is checked
  // before any directory is made, so these calls fail without touching |root|.
  for (const char* version : {"", "../1.0", "a/b"}) {
    SCOPED_TRACE(version);
    options.version = version;
    EXPECT_FALSE(PackModelDirectory(dir_, root, options, &zip_path, &error));
  }
}

TEST_F(ModelPackageTest, BrokenPackagesDoNotUnpack) {
  Sign("1.0");
  const PackageFault kFaults[] = {
      PackageFault::kParentEntry,  PackageFault::kAbsoluteEntry,
      PackageFault::kSymbolicLink, PackageFault::kEncryptedEntry,
      PackageFault::kBadCrc,       PackageFault::kTruncated,
  };
  for (PackageFault fault : kFaults) {
    SCOPED_TRACE(static_cast<int>(fault));
    const base::FilePath zip_path = sandbox_.temp_dir().Append("broken.zip");
    Write(zip_path, test::MakeBrokenPackage(dir_, fault));
    // Each fault unpacks into a directory of its own, so nothing written for one can influence the
    // check of the next.
    const base::FilePath model_dir = sandbox_.model_files_dir().Append(
        "9/" + std::to_string(static_cast<int>(fault)));
    EXPECT_FALSE(UnzipModelFile(zip_path, model_dir));
    EXPECT_FALSE(base::PathExists(model_dir.Append("link.bin")));
  }
  // Seen from a directory such as 9/0, one step up is 9 and two steps up is the model files
  // directory; a file that got out of the unpack directory would show in one of them.
  EXPECT_FALSE(
      base::PathExists(sandbox_.model_files_dir().Append("escape.bin")));
  EXPECT_FALSE(
      base::PathExists(sandbox_.model_files_dir().Append("9/escape.bin")));
}

// The command line end to end: a key of its own, signing, packing, and a
// package that unpacks into a directory the verifier accepts once it
// trusts that key.
TEST_F(ModelPackageTest, CommandLine) {
  const std::string tool = MODEL_PACKAGE_TOOL;
  const base::FilePath work = sandbox_.temp_dir();
  const std::string key_path = work.Append("release.pem").value();
  std::string out;
  ASSERT_EQ(RunCommand("'" + tool + "' keygen '" + key_path + "'", &out), 0);
  // 130 hex digits and the newline.
  ASSERT_EQ(out.size(), 131u) << out;
  const std::string hex = out.substr(0, 130);
  struct stat mode;
  ASSERT_EQ(stat(key_path.c_str(), &mode), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(mode.st_mode & 0777, 0600u);
  std::string pem;
  ASSERT_TRUE(base::ReadFileToString(base::FilePath(key_path), &pem));
  // Never over an existing key.
  EXPECT_EQ(RunCommand("'" + tool + "' keygen '" + key_path + "' 2>&1", &out),
            1);
  std::string pem_after;
  ASSERT_TRUE(base::ReadFileToString(base::FilePath(key_path), &pem_after));
  EXPECT_EQ(pem_after, pem);
  ASSERT_EQ(RunCommand("'" + tool + "' point '" + key_path + "'", &out), 0);
  // The point worked out from the saved key must equal the one printed when it was made.
  EXPECT_EQ(out, hex + "\n");

  ASSERT_EQ(RunCommand("'" + tool + "' sign '" + dir_.value() + "' 2.0 '" +
                           key_path + "'",
                       &out),
            0);
  const base::FilePath root = work.Append("server");
  ASSERT_EQ(RunCommand("'" + tool + "' pack '" + dir_.value() + "' '" +
                           root.value() + "' 38 2.0",
                       &out),
            0);
  // The tool prints the path with a newline, which is cut off here.
  const base::FilePath zip_path(out.substr(0, out.size() - 1));
  std::string bytes;
  ASSERT_TRUE(base::ReadFileToString(zip_path, &bytes));
  EXPECT_EQ(zip_path, root.Append("38/2.0/" + Md5LowerHex(bytes) + ".zip"));
  ASSERT_EQ(RunCommand("'" + tool + "' pack '" + dir_.value() + "' '" +
                           root.value() + "' 38 2.0 --beta=201",
                       &out),
            0);
  EXPECT_EQ(out, root.Append("beta/38/2.0/201.zip").value() + "\n");

  std::string point_bytes;
  ASSERT_TRUE(base::HexStringToBytes(hex, &point_bytes));
  ModelSigningPoint point{};
  ASSERT_EQ(point_bytes.size(), point.size());
  std::copy(point_bytes.begin(), point_bytes.end(), point.begin());
  const base::FilePath model_dir = sandbox_.model_files_dir().Append("38/2.0");
  ASSERT_TRUE(UnzipModelFile(zip_path, model_dir));
  // The verifier still goes by the fixture's key, while this package was signed with release.pem,
  // so it must be refused.
  EXPECT_FALSE(ModelFileVerifier().Verify(model_dir, "2.0"));  // test key
  ASSERT_TRUE(internal::SetModelSigningPointForTesting(point));
  // The same directory passes now. Only the point has changed, so the refusal above was due to the
  // key and not to the files.
  EXPECT_TRUE(ModelFileVerifier().Verify(model_dir, "2.0"));

  // These cover a missing command, too few arguments, an ID that is not a number, bad option
  // values and an unknown command. The made-up paths are not touched, because arguments and
  // options are checked before packing starts.
  const char* const kRefused[] = {
      "",
      "sign",
      "pack a b c",
      "pack d r x 1.0",
      "pack d r 9 1.0 --beta=0",
      "pack d r 9 1.0 --name=a/b",
      "frobnicate x",
  };
  for (const char* args : kRefused) {
    SCOPED_TRACE(args);
    // Any status but 0 will do, since usage errors give 2 and bad values give 1.
    EXPECT_NE(RunCommand("'" + tool + "' " + args + " 2>&1", &out), 0);
  }
}

}  // namespace
}  // namespace nuvela
