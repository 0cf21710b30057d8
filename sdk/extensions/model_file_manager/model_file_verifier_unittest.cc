/*
 * Checks the verifier against real model directories written into a sandbox and signed with a test
 * key. The fixture builds an intact version "1.0" directory; the tests then damage a file, rewrite
 * "sign.dat" or change the expected version, and compare both the result and the captured log
 * lines, which show at which step the check stopped. Replaced global allocation functions let the
 * malformed-data test bound the memory that decoding requests. The tests at the end do without the
 * fixture, so they can exercise the built-in key and the switching of trusted keys.
 */
#include "sdk/extensions/model_file_manager/model_file_verifier.h"

#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "base/files/file_util.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/logger/logging.h"
#include "sdk/extensions/model_file_manager/internal/model_signing_key.h"
#include "sdk/extensions/model_file_manager/test/model_package_faults.h"
#include "sdk/extensions/model_file_manager/test/scoped_model_file_sandbox.h"
#include "sdk/extensions/model_file_manager/tools/model_package.h"

// The largest single allocation made on a thread while its
// |g_track_allocations| is set, so that decoding can be shown never to
// reserve more than its input holds. Per thread: the logging thread
// allocates whenever it likes.
namespace {
// Set just around the measured call and cleared right after it, so that test setup and log
// inspection stay out of the figure.
thread_local bool g_track_allocations = false;
std::atomic<size_t> g_largest_allocation{0};

void* Allocate(size_t size) {
  if (g_track_allocations) {
    size_t seen = g_largest_allocation.load(std::memory_order_relaxed);
    // Raises the maximum without a lock. A failed exchange reloads |seen|, so the loop ends once
    // |size| is stored or a value at least as large is there. With 100 recorded, a request for 300
    // replaces it and one for 50 skips the loop.
    while (size > seen &&
           !g_largest_allocation.compare_exchange_weak(seen, size)) {
    }
  }
  // malloc(0) may return null, which would look like exhausted memory here, while operator new
  // must return a non-null pointer even for size 0. Hence one byte is requested.
  if (void* p = malloc(size ? size : 1))
    return p;
  throw std::bad_alloc();
}
}  // namespace

// Replaces the global operator for the whole test program, so allocations made with it inside the
// verifier are counted too. Memory taken directly with malloc is not.
void* operator new(size_t size) {
  return Allocate(size);
}
void* operator new[](size_t size) {
  return Allocate(size);
}
// Must release with free because Allocate uses malloc. The new and delete forms have to be
// replaced together, or memory would go back to a different allocator.
void operator delete(void* p) noexcept {
  free(p);
}
void operator delete[](void* p) noexcept {
  free(p);
}
// The sized forms are what a compiler may call when it knows the object's size; free has no use
// for that size.
void operator delete(void* p, size_t) noexcept {
  free(p);
}
void operator delete[](void* p, size_t) noexcept {
  free(p);
}

namespace nuvela {
namespace {

using test::LogCapture;
using test::ModelFileContents;
using test::ScopedModelFileSandbox;
using test::ScopedModelSigningKey;
using test::SignatureFault;

// Returns the 16 raw digest bytes, not hex text, which is the form ModelSignFileInfo::md5 holds.
std::string Md5Of(const std::string& bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(
      EVP_Digest(bytes.data(), bytes.size(), out, &length, EVP_md5(), nullptr),
      1);
  return std::string(reinterpret_cast<const char*>(out), length);
}

// GoogleTest builds a new fixture for each test, so a test may damage |dir_| without affecting the
// next one. |key_| is constructed before SetUp signs with it, and while it lives its public key is
// the one the verifier trusts.
class ModelFileVerifierTest : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body, so no test runs without its
    // directory.
    ASSERT_TRUE(sandbox_.IsValid());
    dir_ = sandbox_.temp_dir().Append("model");
    test::WriteSignedModelDirectory(dir_, files_, "1.0", pem());
  }

  const std::string& pem() const { return key_.private_key_pem(); }
  base::FilePath sign_path() const { return dir_.Append("sign.dat"); }

  // Writes |info|, signed by the test key, as the directory's "sign.dat".
  void WriteSigned(ModelSignInfo info) {
    // The signed digest covers names, MD5s and version but not the signature field, so the field
    // can be filled in afterwards. |info| is a copy, and the caller's object stays unsigned.
    info.signature = SignModelDigest(info, pem());
    // A failed ASSERT leaves this helper but not the calling test, which goes on with the old
    // "sign.dat".
    ASSERT_FALSE(info.signature.empty());
    WriteSignFile(EncodeSignatureFile(info));
  }

  void WriteSignFile(const std::string& bytes) {
    ASSERT_EQ(base::WriteFile(sign_path(), bytes.data(),
                              static_cast<int>(bytes.size())),
              static_cast<int>(bytes.size()));
  }

  ScopedModelFileSandbox sandbox_;
  ScopedModelSigningKey key_;
  base::FilePath dir_;
  // 3000 bytes: hashing ends mid-block.
  const ModelFileContents files_ = {
      {"model.param", "7767517\n3 3\nInput data 0 1 data\n"},
      {"weights/model.bin", std::string(3000, '\x5a')},
      {"empty.bin", ""},
  };
  ModelFileVerifier verifier_;
};

TEST_F(ModelFileVerifierTest, SignedDirectoryVerifies) {
  LogCapture log;
  EXPECT_TRUE(verifier_.Verify(dir_, "1.0"));
  EXPECT_TRUE(verifier_.Verify(dir_, ""));
  // Files the signature does not list do not matter.
  ASSERT_EQ(base::WriteFile(dir_.Append("9.zip"), "zip", 3), 3);
  EXPECT_TRUE(verifier_.Verify(dir_, "1.0"));
  // The streamed lines()[0] is evaluated just when the expectation fails, and then the list has a
  // first element.
  EXPECT_TRUE(log.lines().empty()) << log.lines()[0];

  ModelSignInfo info;
  ASSERT_TRUE(verifier_.DecodeSignatureFile(sign_path(), &info));
  ASSERT_EQ(info.file_infos.size(), 3u);
  // The signed list is in name order, not in the order of |files_|, where "model.param" comes
  // first. Tests that index |file_infos| depend on this.
  EXPECT_EQ(info.file_infos[0].name, "empty.bin");
  EXPECT_EQ(info.file_infos[1].name, "model.param");
  EXPECT_EQ(info.file_infos[2].name, "weights/model.bin");
  EXPECT_EQ(info.file_infos[2].md5, Md5Of(std::string(3000, '\x5a')));
  EXPECT_EQ(info.version, "1.0");
}

// The read calls this process has made so far, as Linux counts them in
// /proc/self/io; -1 where that file is not there.
long long ReadCallsSoFar() {
  std::string io;
  // Reading the counter itself costs some read calls, so a difference between two results is
  // slightly too high.
  if (!base::ReadFileToString(base::FilePath("/proc/self/io"), &io))
    return -1;
  const size_t at = io.find("syscr: ");
  // "syscr: " is 7 characters long, so at + 7 is the first digit; atoll stops at the newline. A
  // line "syscr: 412" gives 412.
  return at == std::string::npos ? -1 : atoll(io.c_str() + at + 7);
}

// A large model file is hashed in large reads (a 1 KiB read per kilobyte
// made verification cost twice the digest), and its digest still covers
// every byte, the last partial block included.
TEST_F(ModelFileVerifierTest, LargeFilesAreHashedInLargeReads) {
  // 4194427 bytes. Reads of 1 KiB would need 4097 calls with data and reads of 1 MiB need five, so
  // the limit of 100 below separates the two clearly. The extra 123 bytes make the last block
  // partial.
  constexpr size_t kSize = (4 << 20) + 123;
  std::string big(kSize, '\0');
  uint32_t state = 12345;
  for (char& c : big) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  const base::FilePath dir = sandbox_.temp_dir().Append("large");
  test::WriteSignedModelDirectory(dir, {{"big.bin", big}}, "1.0", pem());
  // Taken after the directory is written, so that setup is not counted. The counter belongs to the
  // process, so reads by other threads count too; the limit leaves room for them.
  const long long before = ReadCallsSoFar();
  if (before < 0)
    GTEST_SKIP() << "no /proc/self/io";
  EXPECT_TRUE(verifier_.Verify(dir, "1.0"));
  const long long reads = ReadCallsSoFar() - before;
  EXPECT_LT(reads, 100) << "4 MiB hashed in " << reads << " reads";

  // Flips one bit in the very last byte. The file keeps its size, so a hash that dropped the
  // 123-byte tail would still match the signed MD5.
  big[kSize - 1] ^= 1;
  ASSERT_EQ(base::WriteFile(dir.Append("big.bin"), big.data(),
                            static_cast<int>(big.size())),
            static_cast<int>(big.size()));
  LogCapture log;
  EXPECT_FALSE(verifier_.Verify(dir, "1.0"));
}

TEST_F(ModelFileVerifierTest, VersionIsCheckedAfterEveryDigest) {
  LogCapture log;
  // The signature and all digests are good here, so the version is the sole reason for failure.
  EXPECT_FALSE(verifier_.Verify(dir_, "2.0"));
  EXPECT_EQ(log.Count("check version failed, version: 1.0 expect:2.0"), 1);
  EXPECT_EQ(log.Count("check md5 failed"), 0);

  // A bad digest ends the check before the version is looked at.
  ASSERT_EQ(base::WriteFile(dir_.Append("model.param"), "other", 5), 5);
  // A second capture, so that the version message logged by the first call is not counted again.
  LogCapture second;
  EXPECT_FALSE(verifier_.Verify(dir_, "2.0"));
  EXPECT_EQ(second.Count("check md5 failed, file_name: model.param"), 1);
  EXPECT_EQ(second.Count("check version failed"), 0);
}

TEST_F(ModelFileVerifierTest, MissingDirectory) {
  for (const base::FilePath& path :
       {base::FilePath(), sandbox_.temp_dir().Append("absent")}) {
    SCOPED_TRACE(path.value());
    LogCapture log;
    EXPECT_FALSE(verifier_.Verify(path, "1.0"));
    // A single line shows that Verify stops at the directory and does not go on to try "sign.dat".
    ASSERT_EQ(log.lines().size(), 1u);
    // A captured line starts with its level and a space. rfind with position 0 can match just at
    // the start, so this is a prefix test.
    EXPECT_EQ(log.lines()[0].rfind("0 ", 0), 0u);  // at info level
    EXPECT_EQ(log.Count("path not exists, path: " + path.value()), 1);
  }
}

TEST_F(ModelFileVerifierTest, BrokenSignatureFiles) {
  const std::string decode_failed =
      "decode signature file failed, path: " + sign_path().value();
  const std::string verify_failed =
      "verify signature failed, path: " + dir_.value();
  struct Case {
    SignatureFault fault;
    const char* reason;  // logged before the step's own line, or null
    // True when decoding succeeds and the signature check is what refuses the file. An empty
    // signature field still decodes, while an absent one is already a decoding error.
    bool decodes;
  } const kCases[] = {
      {SignatureFault::kTrailingByte, nullptr, true},
      {SignatureFault::kTruncatedSignature, nullptr, true},
      {SignatureFault::kReorderedFileInfos, nullptr, true},
      {SignatureFault::kOtherKey, nullptr, true},
      {SignatureFault::kEmptySignature, nullptr, true},
      {SignatureFault::kNoSignature, "decode pb failed, no signature.", false},
      {SignatureFault::kNoFileInfo, "decode pb failed, no file info.", false},
      {SignatureFault::kNoVersion, "decode pb failed, no version.", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    test::WriteBrokenSignatureFile(dir_, "1.0", pem(), c.fault);
    LogCapture log;
    EXPECT_FALSE(verifier_.Verify(dir_, "1.0"));
    EXPECT_EQ(log.Count(verify_failed), c.decodes ? 1 : 0);
    EXPECT_EQ(log.Count(decode_failed), c.decodes ? 0 : 1);
    if (c.reason) {
      EXPECT_EQ(log.Count(c.reason), 1);
    }
    // A decoding fault logs its reason and then the step's own line, two in all; a signature fault
    // logs the step's line alone.
    EXPECT_EQ(log.lines().size(), c.reason ? 2u : 1u);
  }
}

TEST_F(ModelFileVerifierTest, DamagedFiles) {
  struct Case {
    const char* label;
    // A plain function pointer, so the lambdas below cannot capture anything and work on |dir|
    // alone.
    void (*damage)(const base::FilePath& dir);
    bool open_fails;
  } const kCases[] = {
      {"missing",
       [](const base::FilePath& dir) {
         ASSERT_TRUE(base::DeleteFile(dir.Append("weights/model.bin"), false));
       },
       true},
      {"one byte changed",
       [](const base::FilePath& dir) {
         std::string bytes(3000, '\x5a');
         // Keeps the length at 3000, so the digest is the one thing that reveals the change.
         bytes[1024] = 'x';
         ASSERT_EQ(base::WriteFile(dir.Append("weights/model.bin"),
                                   bytes.data(), 3000),
                   3000);
       },
       false},
      {"one byte longer",
       [](const base::FilePath& dir) {
         // Appends the byte the file already consists of. The first 3000 bytes still match, so the
         // change shows up just when hashing runs to the real end.
         ASSERT_TRUE(
             base::AppendToFile(dir.Append("weights/model.bin"), "\x5a", 1));
       },
       false},
      // Opens, but cannot be read to its end.
      {"a directory now",
       [](const base::FilePath& dir) {
         // On Linux a directory can be opened for reading, but read on it fails. This reaches the
         // read-error path rather than the open-error path.
         ASSERT_TRUE(base::DeleteFile(dir.Append("weights/model.bin"), false));
         ASSERT_TRUE(
             base::CreateDirectoryWithParents(dir.Append("weights/model.bin")));
       },
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    // Restores an intact, signed directory, so that each case carries its own damage and no other.
    test::WriteSignedModelDirectory(dir_, files_, "1.0", pem());
    c.damage(dir_);
    LogCapture log;
    EXPECT_FALSE(verifier_.Verify(dir_, "1.0"));
    EXPECT_EQ(log.Count("check md5 failed, file_name: weights/model.bin"), 1);
    EXPECT_EQ(log.Count("open file failed, path: " +
                        dir_.Append("weights/model.bin").value()),
              c.open_fails ? 1 : 0);
    // A file that cannot be opened logs that first and the MD5 failure second; the other kinds of
    // damage log the MD5 failure alone.
    EXPECT_EQ(log.lines().size(), c.open_fails ? 2u : 1u);
    // Recursive because the last case leaves a directory under this name, which a plain file could
    // not overwrite.
    base::DeleteFile(dir_.Append("weights/model.bin"), true);
  }
}

// Names outside the directory fail even with a valid signature and a file
// there whose digest matches.
TEST_F(ModelFileVerifierTest, ListedNamesMustStayInside) {
  const std::string outside_bytes = "outside the model directory";
  const base::FilePath outside = sandbox_.temp_dir().Append("outside.bin");
  ASSERT_EQ(base::WriteFile(outside, outside_bytes.data(),
                            static_cast<int>(outside_bytes.size())),
            static_cast<int>(outside_bytes.size()));
  // The true digest of the outside file. A verifier that followed the path would find a match and
  // pass, so the refusal must come from the name.
  const std::string md5 = Md5Of(outside_bytes);
  // "sub/../../outside.bin" resolves just when "sub" exists; without it the open would fail and
  // the test would prove nothing about names.
  ASSERT_TRUE(base::CreateDirectoryWithParents(dir_.Append("sub")));

  // The first three reach the outside file by parent steps or an absolute path. In the last name,
  // 0xc3 starts a two-byte UTF-8 character, but the "n" after it cannot continue one.
  const std::string kNames[] = {
      "../outside.bin",           "sub/../../outside.bin", outside.value(), "",
      std::string("bad\x01name"),
      std::string("bad\xc3name"),  // not UTF-8
  };
  for (const std::string& name : kNames) {
    SCOPED_TRACE(name);
    ModelSignInfo info;
    info.version = "1.0";
    // A good entry comes first, so the check has to get past it and judge the second one.
    info.file_infos.push_back({"model.param", Md5Of(files_[0].second)});
    info.file_infos.push_back({name, md5});
    WriteSigned(info);
    ModelSignInfo decoded;
    // Showing that decoding and signature succeed pins the failure below on the digest step.
    ASSERT_TRUE(verifier_.DecodeSignatureFile(sign_path(), &decoded));
    ASSERT_TRUE(verifier_.VerifySignature(decoded));

    LogCapture log;
    EXPECT_FALSE(verifier_.Verify(dir_, "1.0"));
    EXPECT_EQ(log.Count("check md5 failed, file_name: " + name), 1);
    // No open error is logged for any of these names, unlike for a missing file.
    EXPECT_EQ(log.Count("open file failed"), 0);
  }
}

// The signed digest has no lengths, so a list regrouped into fewer, longer
// names keeps the signature valid; such names hold digest bytes and are
// refused, so the file the regrouping hides is still checked.
TEST_F(ModelFileVerifierTest, RegroupedFileListIsRefused) {
  ModelSignInfo info;
  ASSERT_TRUE(verifier_.DecodeSignatureFile(sign_path(), &info));
  ASSERT_EQ(info.file_infos.size(), 3u);
  // Copies the original signature, which is kept as it is; just the file list is rebuilt.
  ModelSignInfo regrouped = info;
  regrouped.file_infos.clear();
  // Name 1, MD5 1, name 2, MD5 2 and name 3 become one name of 9 + 16 + 11 + 16 + 17 = 69 bytes,
  // followed by MD5 3. Hashed without separators, that is the same byte stream as the original
  // list.
  regrouped.file_infos.push_back(
      {info.file_infos[0].name + info.file_infos[0].md5 +
           info.file_infos[1].name + info.file_infos[1].md5 +
           info.file_infos[2].name,
       info.file_infos[2].md5});
  EXPECT_EQ(verifier_.ComputeSignDigest(regrouped),
            verifier_.ComputeSignDigest(info));
  EXPECT_TRUE(verifier_.VerifySignature(regrouped));
  WriteSignFile(EncodeSignatureFile(regrouped));

  LogCapture log;
  EXPECT_FALSE(verifier_.Verify(dir_, "1.0"));
  // Matches the message's start alone, because the name that follows contains raw digest bytes.
  EXPECT_EQ(log.Count("check md5 failed, file_name: "), 1);
}

TEST_F(ModelFileVerifierTest, SignatureFileSizeLimits) {
  ModelSignInfo info;
  ASSERT_TRUE(verifier_.DecodeSignatureFile(sign_path(), &info));
  // Padding this message leaves its signature valid, since unknown fields are not part of the
  // signed digest.
  const std::string base = EncodeSignatureFile(info);
  // Pads the message with an unknown length-delimited field 15 (tag 0x7a,
  // four-byte length) to |size| bytes.
  auto padded = [&](size_t size) {
    // Takes off one tag byte and four length bytes, so the result is exactly |size| bytes long.
    const size_t fill = size - base.size() - 1 - 4;
    std::string bytes = base;
    bytes.push_back('\x7a');
    // Writes the length as a varint, seven bits per byte with the lowest first; 0x80 on the first
    // three bytes means more follow. A fill of 5242000 becomes 90 f9 bf 02. Using four bytes
    // regardless of the value keeps the overhead fixed, and they can hold up to 268435455.
    for (int i = 0; i < 4; ++i)
      bytes.push_back(
          static_cast<char>(((fill >> (7 * i)) & 0x7f) | (i < 3 ? 0x80 : 0)));
    bytes.append(fill, 'p');
    EXPECT_EQ(bytes.size(), size);
    return bytes;
  };

  // Equal to kMaxModelSignatureFileSize, the largest size accepted; the cases below try one byte
  // more and an empty file.
  WriteSignFile(padded(5242879));
  {
    LogCapture log;
    EXPECT_TRUE(verifier_.Verify(dir_, "1.0"));
    EXPECT_TRUE(log.lines().empty());
  }
  struct Case {
    std::string bytes;
    const char* size_text;
  } const kCases[] = {{padded(5242880), "5242880"}, {"", "0"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.size_text);
    WriteSignFile(c.bytes);
    LogCapture log;
    EXPECT_FALSE(verifier_.Verify(dir_, "1.0"));
    EXPECT_EQ(log.Count("invalid file, path: " + sign_path().value() +
                        ", file_size: " + c.size_text),
              1);
    EXPECT_EQ(
        log.Count("decode signature file failed, path: " + sign_path().value()),
        1);
    EXPECT_EQ(log.lines().size(), 2u);
  }

  // 4 GiB and one byte (sparse): a 32-bit count would make it one byte
  // long and read that; the size is refused whole instead.
  ASSERT_EQ(truncate(sign_path().value().c_str(), (int64_t{1} << 32) + 1), 0);
  {
    LogCapture log;
    EXPECT_FALSE(verifier_.Verify(dir_, "1.0"));
    // The file has 4294967297 bytes, but the logged size stops at 2147483647, the largest 32-bit
    // signed value.
    EXPECT_EQ(log.Count("invalid file, path: " + sign_path().value() +
                        ", file_size: 2147483647"),
              1);
    EXPECT_EQ(log.lines().size(), 2u);
  }

  ASSERT_TRUE(base::DeleteFile(sign_path(), false));
  LogCapture log;
  EXPECT_FALSE(verifier_.Verify(dir_, "1.0"));
  EXPECT_EQ(log.Count("open file failed, path: " + sign_path().value()), 1);
  // The open error is followed by the decoding step's own line.
  EXPECT_EQ(log.lines().size(), 2u);
}

// Malformed "sign.dat" contents: each gives false with its own message and
// never reserves more memory than the file holds.
TEST_F(ModelFileVerifierTest, MalformedSignatureData) {
  ModelSignInfo good;
  ASSERT_TRUE(verifier_.DecodeSignatureFile(sign_path(), &good));
  const std::string& sig = good.signature;
  auto field = [](int number, const std::string& bytes) {
    // Builds the tag from field number and wire type 2, then a one-byte length. field(3, "1.0")
    // gives 1a 03 31 2e 30. The content must stay below 128 bytes, or the length byte would read
    // as an unfinished varint.
    std::string out(1, static_cast<char>(number << 3 | 2));
    out.push_back(static_cast<char>(bytes.size()));
    return out + bytes;
  };
  const std::string info_entry =
      field(1, "model.param") + field(2, Md5Of(files_[0].second));
  // A file list and version without a signature, so the bytes a case puts in front decide how
  // field 1 is seen.
  const std::string tail = field(2, info_entry) + field(3, "1.0");
  const char* const kInvalid = "decode pb failed, invalid data.";
  const char* const kNoSignature = "decode pb failed, no signature.";
  const char* const kNoFileInfo = "decode pb failed, no file info.";
  // Marks the cases that decode but fail the signature check. The loop compares |message| with
  // this pointer, not with its text, so such cases must use this constant.
  const char* const kVerify = "verify signature failed";
  struct Case {
    const char* label;
    std::string bytes;
    const char* message;
  } const kCases[] = {
      // A tag that cannot be read ends the message, like a zero tag.
      {"truncated tag varint", std::string("\x8a", 1), kNoSignature},
      {"truncated length varint", field(1, sig) + "\x12\xff", kInvalid},
      {"length past the data", std::string("\x0a\x7f", 2) + "ab", kInvalid},
      {"huge length", std::string("\x0a\xff\xff\xff\xff\x07", 6) + "abcdefgh",
       kInvalid},
      {"field number 0", std::string("\x02\x01x", 3) + tail, kInvalid},
      {"start group", std::string("\x0b", 1) + tail, kInvalid},
      {"wire type 6", std::string("\x0e", 1) + tail, kInvalid},
      {"fixed32 cut short", std::string("\x0d\x01\x02", 3), kInvalid},
      {"signature as varint", std::string("\x08\x01", 2) + tail, kVerify},
      {"signature as fixed64", std::string("\x09", 1) + "12345678" + tail,
       kVerify},
      {"file info as varint",
       field(1, sig) + std::string("\x10\x05", 2) + field(3, "1.0"),
       kNoFileInfo},
      {"field 2 past its data",
       field(1, sig) +
           field(2, std::string("\x0a\x05"
                                "ab",
                                4)) +
           field(3, "1.0"),
       kNoFileInfo},
      {"field 2 of wire type 7",
       field(1, sig) + field(2, "\x0f\x01") + field(3, "1.0"), kNoFileInfo},
      // Reads as an entry without fields: a name and digest nobody signed.
      {"garbage tag in field 2",
       field(1, sig) + field(2, "\xff\xff\xff") + field(3, "1.0"), kVerify},
      {"empty field 2", field(1, sig) + field(2, "") + field(3, "1.0"),
       kNoFileInfo},
      {"end group before everything", std::string("\x0c", 1) + tail,
       kNoSignature},
      {"fields after a zero tag", std::string("\x00", 1) + field(1, sig) + tail,
       kNoSignature},
  };
  // A thread's first log line sets up its reusable line buffer: done here,
  // outside the measured calls.
  LogPrint(0, __FILE__, __LINE__, "warming this thread's log buffer");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    WriteSignFile(c.bytes);
    LogCapture log;
    // Reset after the file is written and the capture is set up, so the maximum belongs to this
    // case's decoding.
    g_largest_allocation = 0;
    g_track_allocations = true;
    ModelSignInfo info;
    // Decodes from memory, which keeps the buffer for reading the file out of the measurement.
    const bool decoded = verifier_.DecodeSignatureData(
        reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(),
        &info);
    g_track_allocations = false;
    // Nothing sized by a claimed length: the bytes themselves at most, and
    // the text of one log line.
    EXPECT_LE(g_largest_allocation.load(), c.bytes.size() + 1024);
    EXPECT_EQ(decoded, c.message == kVerify);
    EXPECT_FALSE(verifier_.Verify(dir_, "1.0"));
    // A decoding error is logged twice, by the direct call above and again through Verify. The
    // signature message comes from Verify alone.
    EXPECT_EQ(log.Count(c.message), c.message == kVerify ? 1 : 2);
  }
}

// Digests of the wrong length and empty names, signed by the trusted key,
// fail at the digest check.
TEST_F(ModelFileVerifierTest, SignedButMalformedFileInfos) {
  const std::string md5 = Md5Of(files_[0].second);
  struct Case {
    const char* label;
    std::string name;
    // The 15-byte and 17-byte digests agree with the real one as far as both go, so comparing just
    // the common part would accept them. The lengths must match too.
    std::string md5;
  } const kCases[] = {
      {"15-byte digest", "model.param", md5.substr(0, 15)},
      {"17-byte digest", "model.param", md5 + "\x01"},
      {"empty digest", "model.param", ""},
      {"empty name", "", md5},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    ModelSignInfo info;
    info.version = "1.0";
    info.file_infos.push_back({c.name, c.md5});
    // Signs the malformed entry properly, so that the check gets as far as the digests.
    WriteSigned(info);
    LogCapture log;
    EXPECT_FALSE(verifier_.Verify(dir_, "1.0"));
    EXPECT_EQ(log.Count("check md5 failed, file_name: " + c.name), 1);
    EXPECT_EQ(log.lines().size(), 1u);
  }
}

TEST_F(ModelFileVerifierTest, DigestIsSha1OfNamesDigestsAndVersion) {
  ModelSignInfo info;
  info.version = "2.5";
  info.file_infos.push_back({"a", std::string(16, '\x01')});
  info.file_infos.push_back({"bc", std::string(16, '\x02')});
  // Spells out the signed bytes by hand, 1 + 16 + 2 + 16 + 3 = 38 of them, and hashes them with
  // OpenSSL directly, so the expected value does not depend on the code under test.
  const std::string joined =
      "a" + std::string(16, '\x01') + "bc" + std::string(16, '\x02') + "2.5";
  unsigned char expected[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ASSERT_EQ(EVP_Digest(joined.data(), joined.size(), expected, &length,
                       EVP_sha1(), nullptr),
            1);
  ASSERT_EQ(length, kModelSignDigestLength);
  const ModelSignDigest digest = verifier_.ComputeSignDigest(info);
  EXPECT_EQ(std::string(digest.begin(), digest.end()),
            std::string(reinterpret_cast<char*>(expected), length));
}

TEST_F(ModelFileVerifierTest, SignatureEncodings) {
  ModelSignInfo info;
  ASSERT_TRUE(verifier_.DecodeSignatureFile(sign_path(), &info));
  // Establishes that the unchanged signature passes, so each refusal below is due to the altered
  // encoding.
  ASSERT_TRUE(verifier_.VerifySignature(info));
  // The cases alter this good signature. The long form turns 30 46 into 30 81 46, for instance:
  // the same length, but DER requires the short form below 128. The last two cases keep it whole
  // and add bytes after it.
  const std::string der = info.signature;
  struct Case {
    const char* label;
    std::string signature;
  } const kCases[] = {
      {"empty", ""},
      {"empty sequence", std::string("\x30\x00", 2)},
      {"r and s zero", std::string("\x30\x06\x02\x01\x00\x02\x01\x00", 8)},
      {"random bytes", std::string(71, '\x42')},
      {"long length form", std::string("\x30\x81", 2) + der.substr(1)},
      {"two signatures", der + der},
      {"one byte more", der + std::string(1, '\0')},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    ModelSignInfo changed = info;
    changed.signature = c.signature;
    EXPECT_FALSE(verifier_.VerifySignature(changed));
  }
  // A different version changes the digest.
  ModelSignInfo other_version = info;
  // Keeps the signature made for "1.0", which therefore no longer fits the digest.
  other_version.version = "1.1";
  EXPECT_FALSE(verifier_.VerifySignature(other_version));
}

TEST(ModelSigningKeyTest, PointsMustLieOnTheCurve) {
  const ModelSigningPoint& built_in = BuiltInModelSigningPoint();
  // 0x04 marks an uncompressed point: 1 marker byte, 32 bytes of x and 32 bytes of y, 65 in all.
  EXPECT_EQ(built_in[0], 0x04);
  EVP_PKEY* key = internal::MakeP256PublicKey(built_in.data(), built_in.size());
  EXPECT_NE(key, nullptr);
  // The caller owns the returned key and has to free it.
  EVP_PKEY_free(key);

  ModelSigningPoint off_curve = built_in;
  // Index 64 is the last byte of y. At most two y values fit a given x, so changing y alone moves
  // the point off the curve.
  off_curve[64] ^= 1;
  EXPECT_EQ(internal::MakeP256PublicKey(off_curve.data(), off_curve.size()),
            nullptr);
  EXPECT_FALSE(internal::SetModelSigningPointForTesting(off_curve));
  // 33 bytes is the length of a compressed point, but the leading 0x04 calls for 65.
  EXPECT_EQ(internal::MakeP256PublicKey(built_in.data(), 33), nullptr);
}

// Uses no fixture, because the fixture's key would replace the built-in one from the start.
TEST(ModelSigningKeyTest, PackagesOfAnotherKeyFailAgainstTheBuiltInKey) {
  ScopedModelFileSandbox sandbox;
  ASSERT_TRUE(sandbox.IsValid());
  const base::FilePath dir = sandbox.temp_dir().Append("model");
  std::optional<ModelSigningKeyPair> key = GenerateModelSigningKey();
  ASSERT_TRUE(key);
  test::WriteSignedModelDirectory(dir, {{"a.bin", "a"}}, "1.0",
                                  key->private_key_pem);
  ModelFileVerifier verifier;
  LogCapture log;
  EXPECT_FALSE(verifier.Verify(dir, "1.0"));
  EXPECT_EQ(log.Count("verify signature failed, path: " + dir.value()), 1);
  {
    // While |other| lives its key is trusted, which still does not match the package. Setting the
    // point to the package's own key then makes the same directory pass.
    ScopedModelSigningKey other;
    EXPECT_FALSE(verifier.Verify(dir, "1.0"));
    ASSERT_TRUE(internal::SetModelSigningPointForTesting(key->public_point));
    EXPECT_TRUE(verifier.Verify(dir, "1.0"));
  }
  // The end of the scope has undone the override along with |other|, so the directory is refused
  // again.
  EXPECT_FALSE(verifier.Verify(dir, "1.0"));
}

}  // namespace
}  // namespace nuvela
