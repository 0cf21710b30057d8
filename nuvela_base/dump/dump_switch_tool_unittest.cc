/*
 * Checks that the switch-file maker and the reader in dump_writer.h agree on block size and
 * padding. The fixture shares two key pairs across its tests and gives each test a fresh folder; a
 * test signs text with MakeDumpSwitchFile or the command line, writes it out and reads it back
 * through ReadDumpSwitchFile. One test compares the signed bytes with those of the openssl
 * command, so maker and reader cannot drift together unnoticed. The last test parses the built-in
 * public key and needs no fixture.
 */
#include "nuvela_base/dump/dump_switch_tool.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/files/scoped_temp_dir.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/dump/dump_writer.h"

namespace nuvela {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Keys are made once: RSA-3072 generation takes a moment.
class DumpSwitchToolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(GenerateDumpSwitchKeyPair(3072, &pair_));
    // A 2048-bit key gives 256-byte blocks, shorter than one 384-byte block of |pair_|, so a file
    // signed with it differs in length as well as in key.
    ASSERT_TRUE(GenerateDumpSwitchKeyPair(2048, &other_));
  }
  void SetUp() override { ASSERT_TRUE(dir_.CreateUniqueTempDir()); }
  std::string Path(const char* name) const {
    return dir_.GetPath().value() + "/" + name;
  }

  static DumpSwitchKeyPair pair_;
  static DumpSwitchKeyPair other_;
  base::ScopedTempDir dir_;
};

DumpSwitchKeyPair DumpSwitchToolTest::pair_;
DumpSwitchKeyPair DumpSwitchToolTest::other_;

// PKCS #1 v1.5 type-1 padding holds no random bytes, so two signers with the same key must agree
// byte for byte. The 40 bytes of text fit one piece of 373, hence one block of 384.
TEST_F(DumpSwitchToolTest, OneBlockMatchesOpensslPkeyutlSign) {
  const std::string json = "{\"timestamp\": 1741338301, \"audio\": true}";
  std::optional<std::string> file = MakeDumpSwitchFile(json, pair_.private_pem);
  ASSERT_TRUE(file);
  ASSERT_EQ(384u, file->size());
  WriteAll(Path("key.pem"), pair_.private_pem);
  WriteAll(Path("in.json"), json);
  const std::string command = "openssl pkeyutl -sign -inkey " +
                              Path("key.pem") + " -in " + Path("in.json") +
                              " -out " + Path("ref.bin");
  ASSERT_EQ(0, system(command.c_str())) << command;
  EXPECT_EQ(ReadAll(Path("ref.bin")), *file);
}

TEST_F(DumpSwitchToolTest, ManyBlocksReadBackWithThePublicKey) {
  // The text comes to 34 + 1000 + 20 = 1054 bytes, cut as 373 + 373 + 308: three blocks, 1152
  // bytes of file.
  std::string json = "{\"timestamp\": 1741338301, \"pad\": \"";
  json += std::string(1000, 'x') + "\", \"asr_send\": true}";
  std::optional<std::string> file = MakeDumpSwitchFile(json, pair_.private_pem);
  ASSERT_TRUE(file);
  // 373 bytes of text per 384-byte block.
  EXPECT_EQ(384u * ((json.size() + 372) / 373), file->size());
  WriteAll(Path("DEBUG"), *file);
  EXPECT_EQ(json, ReadDumpSwitchFile(Path("DEBUG"), pair_.public_pem));
}

TEST_F(DumpSwitchToolTest, BadSwitchFilesReadAsEmptyWithTheirError) {
  const std::string json = "{\"timestamp\": 1741338301, \"audio\": true}";
  const std::string good = *MakeDumpSwitchFile(json, pair_.private_pem);
  const std::string foreign = *MakeDumpSwitchFile(json, other_.private_pem);
  // A new size each run: the log drops a line whose values repeat its
  // site's previous line.
  static size_t run = 0;
  const size_t oversize = 1048577 + run++;
  // |cases| keeps a bare pointer into this string, so it has to be declared first and outlive the
  // loop.
  const std::string oversize_error =
      "Invalid file size " + std::to_string(oversize);
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;  // null: none expected from the reader
  } cases[] = {
      {"plain json", json, "DEBUG file decrypt failed."},
      {"foreign key", foreign, "DEBUG file decrypt failed."},
      {"truncated block", good.substr(0, 200), "DEBUG file decrypt failed."},
      {"one flipped byte", [&] {
         std::string bad = good;
         // One changed bit leaves the length at 384, so the failure has to come from what the
         // block decrypts to, not from its size.
         bad[100] ^= 1;
         return bad;
       }(), "DEBUG file decrypt failed."},
      {"over 1 MiB", std::string(oversize, 'A'), oversize_error.c_str()},
      {"empty", "", "DEBUG file decrypt failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(Path("DEBUG"), c.bytes);
    test::LogCapture log;
    EXPECT_EQ("", ReadDumpSwitchFile(Path("DEBUG"), pair_.public_pem));
    EXPECT_EQ(1, log.Count(c.error));
  }
  // A missing file is quietly empty.
  test::LogCapture log;
  EXPECT_EQ("", ReadDumpSwitchFile(Path("missing"), pair_.public_pem));
  EXPECT_EQ(0u, log.lines().size());
}

TEST_F(DumpSwitchToolTest, CommandLineMakesKeysAndSwitchFiles) {
  const std::string tool = DUMP_SWITCH_TOOL_PATH;
  const std::string json = "{\"timestamp\": 1741338301, \"tts_receive\": true}";
  WriteAll(Path("in.json"), json);
  ASSERT_EQ(0, system((tool + " keygen " + Path("priv.pem") + " " +
                       Path("pub.pem") + " 2048")
                          .c_str()));
  ASSERT_EQ(0, system((tool + " make " + Path("priv.pem") + " " +
                       Path("in.json") + " " + Path("DEBUG"))
                          .c_str()));
  // A 2048-bit key cuts text into 245-byte pieces (256 - 11), so this also covers a key size other
  // than the built-in one's.
  EXPECT_EQ(json, ReadDumpSwitchFile(Path("DEBUG"), ReadAll(Path("pub.pem"))));
  // Wrong use fails; a public key cannot sign.
  EXPECT_NE(0, system((tool + " make " + Path("pub.pem") + " " +
                       Path("in.json") + " " + Path("x") + " 2>/dev/null")
                          .c_str()));
  EXPECT_NE(0, system((tool + " frobnicate 2>/dev/null").c_str()));
  // 512 bits is under the 2048 minimum, so keygen must exit with a failure.
  EXPECT_NE(0, system((tool + " keygen " + Path("a") + " " + Path("b") +
                       " 512 2>/dev/null")
                          .c_str()));
}

TEST(DumpSwitchKeyTest, BuiltInKeyIsRsa3072) {
  const std::string pem = BuiltInDumpSwitchPublicKey();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  // Freed before the assertion, which returns from the test on failure and would leak it. The
  // parsed key does not depend on the BIO.
  BIO_free(bio);
  ASSERT_NE(nullptr, key);
  EXPECT_EQ(EVP_PKEY_RSA, EVP_PKEY_get_base_id(key));
  EXPECT_EQ(3072, EVP_PKEY_get_bits(key));
  EVP_PKEY_free(key);
}

}  // namespace
}  // namespace nuvela
