/*
 * Tests deciphering, unpacking, pack validation and the bounds-checked reader. The fixture writes
 * prepared files into a temporary directory; the builders make a valid pack, archive or enciphered
 * file, and most cases then spoil one property and expect a given failure. Pack layout cases skip
 * the file stages and go straight to LoadFromBytes. Outputs often start with a marker such as
 * "stale" or "old", which shows whether a failed call cleared them or left them alone.
 */
#include "sdk/voxcore/tts/offline/internal/resources/common_resource_pack.h"

#include <functional>
#include <string>
#include <vector>

#include "base/files/scoped_temp_dir.h"
#include "gtest/gtest.h"
#include "sdk/voxcore/tts/offline/internal/resources/test/resource_pack_builder.h"
#include "sdk/voxcore/tts/offline/internal/test/offline_log_capture.h"
#include "zip/test/zip_archive_builder.h"

namespace voxcore {
namespace offline {
namespace {

using test::BuildResourceFile;
using test::EncipherResource;
using test::OfflineLogCapture;
using test::PatchLE;
using test::ResourcePackBuilder;
using test::WrapArchive;
using test::ZipSingleFile;

// Computed from the index alone (1, 4, 7 and so on for the key, 0xF0, 0xEF and so on for the
// nonce), so separate calls for enciphering and deciphering give the same key.
ResourceKey TestKey() {
  ResourceKey key;
  for (size_t i = 0; i < key.key.size(); ++i)
    key.key[i] = static_cast<uint8_t>(i * 3 + 1);
  for (size_t i = 0; i < key.nonce.size(); ++i)
    key.nonce[i] = static_cast<uint8_t>(0xF0 - i);
  return key;
}

// Each test gets its own temporary directory, so files with the default name do not meet across
// tests.
class CommonResourcePackTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.CreateUniqueTempDir()); }

  std::string Write(const std::string& bytes, const char* name = "res.bin") {
    std::string path = dir_.GetPath().value() + "/" + name;
    // EXPECT, because the ASSERT macros return without a value and so cannot be used in a function
    // that returns a string.
    EXPECT_TRUE(test::WriteBytesToFile(path, bytes));
    return path;
  }

  // Deciphers |file_bytes| written to disk with the test key.
  bool Decrypt(const std::string& file_bytes,
               std::string* out,
               uint64_t limit = kCommonResourceSizeLimit,
               bool strip = true) {
    return DecryptResourceArchiveWithKey(TestKey(), Write(file_bytes), strip,
                                         limit, out);
  }

  base::ScopedTempDir dir_;
};

TEST_F(CommonResourcePackTest, RoundTripWithTheProjectKeyAndAnInjectedOne) {
  // A builder without edits yields the 16 required sections and none of the optional ones, as the
  // log message below confirms.
  const std::string plain = ResourcePackBuilder().BuildPlain();
  ResourceKey own;
  ASSERT_TRUE(GetResourceKey(kCommonResourceKeyIndex, &own));
  CommonResourcePack pack;
  OfflineLogCapture log;
  ASSERT_EQ(0, pack.Load(Write(BuildResourceFile(plain, own))));
  EXPECT_TRUE(log.Contains("Loaded common resource pack: 16 sections, " +
                           std::to_string(plain.size()) + " bytes"))
      << log.Text();
  EXPECT_EQ(plain, *pack.data());

  CommonResourcePack injected;
  EXPECT_EQ(0, injected.LoadWithKey(
                   Write(BuildResourceFile(plain, TestKey()), "b.bin"),
                   TestKey()));
  // The project key does not open a file made with another key.
  CommonResourcePack wrong;
  // Fails at the tag comparison, before the archive or the pack is looked at.
  EXPECT_EQ(-1, wrong.Load(Write(BuildResourceFile(plain, TestKey()), "c.bin")));
  EXPECT_FALSE(wrong.has_data());
}

TEST_F(CommonResourcePackTest, KeysDifferPerIndexAndUnknownIndexesFail) {
  ResourceKey k0, k1, k2, again;
  ASSERT_TRUE(GetResourceKey(0, &k0));
  ASSERT_TRUE(GetResourceKey(1, &k1));
  ASSERT_TRUE(GetResourceKey(2, &k2));
  ASSERT_TRUE(GetResourceKey(1, &again));
  EXPECT_NE(k0.key, k1.key);
  EXPECT_NE(k1.key, k2.key);
  EXPECT_NE(k0.nonce, k1.nonce);
  // Asking for an index twice must give the same key, or files could not be opened reliably.
  EXPECT_EQ(k1.key, again.key);
  EXPECT_FALSE(GetResourceKey(3, &again));
  EXPECT_FALSE(GetResourceKey(-1, &again));
  std::string out = "stale";
  // Index 3 has no key, so the call fails before the one-byte file matters, and the output must
  // still be cleared.
  EXPECT_FALSE(DecryptResourceArchive(3, Write("x"), true, 100, &out));
  EXPECT_TRUE(out.empty());
}

TEST_F(CommonResourcePackTest, DecryptionSteps) {
  const std::string plain = "the pack bytes";
  const std::string archive = ZipSingleFile(plain);
  const std::string good = EncipherResource(WrapArchive(archive), TestKey());
  // Sizes sit on the edges of the checks. A 16-byte file is all tag; 17 bytes pass the size check
  // and fail the tag. After deciphering, 105 bytes are one short of 32 + 73 + 1, while 106 leave a
  // single byte, too few for the signature. The plaintext has 14 bytes, so a limit of 13 fails and
  // 14 passes.
  struct Case {
    const char* name;
    std::string file;
    // With a limit of 10 the largest file read is 10 + 1048576 = 1048586 bytes.
    uint64_t limit;
    // When false, the wrapper bytes stay in front of the archive, so a wrapped file fails the
    // signature test and a bare archive passes it.
    bool strip;
    bool ok;
  } cases[] = {
      {"valid", good, kCommonResourceSizeLimit, true, true},
      {"no wrapper", EncipherResource(archive, TestKey()), 1000, false, true},
      {"limit 0", good, 0, true, false},
      {"16 bytes", std::string(16, 'x'), 1000, true, false},
      {"17 bytes of noise", std::string(17, 'x'), 1000, true, false},
      {"tag flipped",
       [&] { std::string f = good; f.back() ^= 1; return f; }(), 1000, true,
       false},
      {"ciphertext flipped",
       [&] { std::string f = good; f[40] ^= 1; return f; }(), 1000, true,
       false},
      {"105 bytes after deciphering",
       EncipherResource(std::string(105, 'P'), TestKey()), 1000, true, false},
      {"106 bytes, too short for an archive",
       EncipherResource(std::string(32, 'a') + "P" + std::string(73, 'b'),
                        TestKey()),
       1000, true, false},
      {"no zip signature",
       EncipherResource(WrapArchive("PK\x05\x06" + archive.substr(4)),
                        TestKey()),
       1000, true, false},
      {"wrapper kept", good, 1000, false, false},
      {"entry above the limit", good, plain.size() - 1, true, false},
      {"entry at the limit", good, plain.size(), true, true},
      // More than 1 MiB above the limit: refused before reading.
      {"file far above the limit",
       EncipherResource(WrapArchive(ZipSingleFile(std::string(1100000, 'z'))),
                        TestKey()),
       10, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "stale";
    EXPECT_EQ(c.ok, Decrypt(c.file, &out, c.limit, c.strip));
    // A failure must leave the output empty: neither the marker nor partly extracted data may
    // remain.
    EXPECT_EQ(c.ok ? plain : "", out);
  }
  std::string out = "stale";
  EXPECT_FALSE(DecryptResourceArchiveWithKey(TestKey(), "", true, 100, &out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(DecryptResourceArchiveWithKey(
      TestKey(), dir_.GetPath().value() + "/absent", true, 100, &out));
  // The path names a directory. It exists and can be opened for reading, so the regular-file check
  // is what refuses it.
  EXPECT_FALSE(DecryptResourceArchiveWithKey(TestKey(), dir_.GetPath().value(),
                                             true, 100, &out));
}

// Runs through archives whose encryption and wrapper are valid, so the outcome depends on the
// entries alone.
TEST_F(CommonResourcePackTest, ArchiveEntries) {
  using Builder = zip::test::ZipArchiveBuilder;
  struct Case {
    const char* name;
    std::function<void(Builder*)> fill;
    bool ok;
  } cases[] = {
      {"one file", [](Builder* b) { b->AddFile("pack", "data"); }, true},
      {"directories are skipped",
       [](Builder* b) {
         // The directory comes first, so the file is found only if the loop continues past it.
         b->AddDirectory("d/");
         b->AddFile("d/pack", "data");
       },
       true},
      {"two files",
       [](Builder* b) {
         // The first file is extracted before the second is seen, so this case also shows that the
         // output is cleared afterwards.
         b->AddFile("pack", "data");
         b->AddFile("more", "data");
       },
       false},
      {"no file", [](Builder* b) { b->AddDirectory("d/"); }, false},
      {"parent reference", [](Builder* b) { b->AddFile("../pack", "data"); },
       false},
      {"inner parent", [](Builder* b) { b->AddFile("a/../pack", "data"); },
       false},
      {"dot component", [](Builder* b) { b->AddFile("a/./pack", "data"); },
       false},
      {"absolute", [](Builder* b) { b->AddFile("/pack", "data"); }, false},
      {"backslash parent",
       [](Builder* b) { b->AddFile("..\\pack", "data"); }, false},
      {"empty name", [](Builder* b) { b->AddFile("", "data"); }, false},
      {"symbolic link",
       [](Builder* b) {
         // The archive still has one regular file; the link entry alone must be enough to refuse
         // it.
         b->AddSymbolicLink("link", "pack");
         b->AddFile("pack", "data");
       },
       false},
      {"encrypted",
       [](Builder* b) {
         Builder::EntryOptions options;
         // Bit 0 of the ZIP general purpose flags marks an entry as encrypted.
         options.flags = 1;
         b->AddFile("pack", "data", options);
       },
       false},
      {"1024 entries",
       [](Builder* b) {
         // 1023 directories and one file make 1024 entries, exactly kMaxArchiveEntries.
         for (int i = 0; i < 1023; ++i)
           b->AddDirectory("d" + std::to_string(i) + "/");
         b->AddFile("pack", "data");
       },
       true},
      {"1025 entries",
       [](Builder* b) {
         // One directory more makes the file entry number 1025, and the count is tested before the
         // file is extracted.
         for (int i = 0; i < 1024; ++i)
           b->AddDirectory("d" + std::to_string(i) + "/");
         b->AddFile("pack", "data");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Builder builder;
    c.fill(&builder);
    std::string out = "stale";
    EXPECT_EQ(c.ok,
              Decrypt(EncipherResource(WrapArchive(builder.Finish()), TestKey()),
                      &out));
    EXPECT_EQ(c.ok ? "data" : "", out);
  }
}

// Each case must reach one particular check, so fields tested earlier are kept valid, or patched
// to fit, while the field in question is wrong.
TEST_F(CommonResourcePackTest, LoadMessages) {
  const std::string plain = ResourcePackBuilder().BuildPlain();
  // Overwrites one little-endian field in a copy of the valid pack. The header fields start at 0
  // (magic), 8 (version), 12 (header size), 16 (total size), 24 (section count) and 28 (entry
  // size).
  auto patched = [&](size_t offset, int width, uint64_t value) {
    std::string p = plain;
    PatchLE(&p, offset, width, value);
    return p;
  };
  // Edits the section list before the pack is built, for cases where the directory has to agree
  // with the changed contents.
  auto from = [](const std::function<void(ResourcePackBuilder*)>& edit) {
    ResourcePackBuilder b;
    edit(&b);
    return b.BuildPlain();
  };
  // The second directory entry. Within an entry the id is at 0, the format at 4, the offset at 8,
  // the size at 16 and the reserved field at 28.
  const size_t entry1 = ResourcePackBuilder::DirectoryEntryOffset(1);
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"empty", "", "common resource pack data must not be empty"},
      {"31 bytes", plain.substr(0, 31),
       "invalid common_resources.pack: header is truncated"},
      {"magic", patched(0, 1, 'c'), "header mismatch"},
      {"version", patched(8, 4, 2), "header mismatch"},
      {"header size", patched(12, 4, 33), "header mismatch"},
      {"total size", patched(16, 8, plain.size() + 1), "header mismatch"},
      {"15 sections", patched(24, 4, 15), "header mismatch"},
      {"20 sections", patched(24, 4, 20), "header mismatch"},
      {"entry size", patched(28, 4, 31), "header mismatch"},
      {"directory truncated",
       [&] {
         // Keeps 32 + 480 = 512 bytes and patches the total size to match, so the header passes.
         // The count still says 16, which needs 512 directory bytes where 480 are left.
         std::string p = plain.substr(0, 32 + 15 * 32);
         PatchLE(&p, 16, 8, p.size());
         return p;
       }(),
       "invalid common_resources.pack: section directory is truncated"},
      {"unknown id", patched(entry1, 4, 0x00010009),
       "invalid common_resources.pack: invalid section directory entry"},
      {"format", patched(entry1 + 4, 4, 2), "invalid section directory entry"},
      {"reserved", patched(entry1 + 28, 4, 1),
       "invalid section directory entry"},
      {"size 0",
       from([](ResourcePackBuilder* b) {
         b->SetSection(kChinesePhraseSection, "");
       }),
       "invalid section directory entry"},
      {"gap of one byte",
       [&] {
         // The second section should start right after the manifest, at 544 plus the manifest's
         // size; one more leaves a gap.
         std::string p = patched(entry1 + 8, 8, 32 + 16 * 32 +
                                                    test::PackManifest().size() +
                                                    1);
         return p;
       }(),
       "invalid section directory entry"},
      {"section past the pack",
       [&] {
         std::string p = plain;
         size_t last = ResourcePackBuilder::DirectoryEntryOffset(15);
         // The last entry's offset stays right, so the case reaches the comparison of its size
         // with the bytes that remain.
         PatchLE(&p, last + 16, 8, 1000);
         return p;
       }(),
       "invalid section directory entry"},
      {"duplicate",
       from([](ResourcePackBuilder* b) {
         // The copy makes 17 sections, still within 16 to 19, so the header passes and the
         // repeated id is what fails.
         b->sections().push_back(b->sections()[3]);
       }),
       "invalid common_resources.pack: duplicate section"},
      {"17 sections without 0x0002000A",
       from([](ResourcePackBuilder* b) {
         // 16 - 1 + 2 = 17 sections pass the header's range, but just 15 of them are required
         // ones.
         b->RemoveSection(kEnglishTextNormSection);
         b->SetSection(kEnglishUserDictSection, "u");
         b->SetSection(kEnglishSupplementaryDictSection, "s");
       }),
       "invalid common_resources.pack: required section set mismatch"},
      {"trailing byte",
       [&] {
         std::string p = plain + "x";
         // With the total size raised to match, the header passes and the sections end one byte
         // before the buffer does.
         PatchLE(&p, 16, 8, p.size());
         return p;
       }(),
       "required section set mismatch"},
      {"manifest with a third string",
       from([](ResourcePackBuilder* b) {
         // Both expected strings are there, so it is the AtEnd check after them that fails.
         b->SetSection(kPackManifestSection,
                       test::PackManifest() + test::LengthPrefixed("x"));
       }),
       "invalid common_resources.pack: manifest mismatch"},
      {"manifest in another case",
       from([](ResourcePackBuilder* b) {
         // Differs in the first letter's case alone, since the name is compared byte for byte.
         b->SetSection(kPackManifestSection,
                       test::LengthPrefixed("Voxcore-common-resources") +
                           test::LengthPrefixed(kPackManifestVersion));
       }),
       "manifest mismatch"},
      {"manifest with an empty string",
       from([](ResourcePackBuilder* b) {
         // Four zero bytes are a count of 0, which ReadString refuses.
         b->SetSection(kPackManifestSection,
                       test::LengthPrefixed(kPackManifestName) +
                           std::string(4, '\0'));
       }),
       "manifest mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OfflineLogCapture log;
    CommonResourcePack pack;
    EXPECT_EQ(-1, pack.LoadFromBytes(c.bytes));
    EXPECT_FALSE(pack.has_data());
    EXPECT_TRUE(pack.entries().empty());
    EXPECT_TRUE(log.Contains(c.message)) << log.Text();
    // One failure must log one error, so a caller's log shows a single cause.
    EXPECT_EQ(1, log.ErrorCount()) << log.Text();
    ResourceSection section;
    EXPECT_FALSE(pack.FindSection(kPackManifestSection, &section));
  }

  OfflineLogCapture log;
  // The same object is used for all the failing loads below, so has_data at the end covers each of
  // them.
  CommonResourcePack pack;
  EXPECT_EQ(-1, pack.Load(""));
  EXPECT_TRUE(log.Contains("common resource pack path must not be empty"));
  const std::string path = dir_.GetPath().value() + "/missing.bin";
  EXPECT_EQ(-1, pack.Load(path));
  EXPECT_TRUE(log.Contains("failed to decrypt common resources: " + path));
  // Two files in the archive: deciphering succeeds, unpacking does not.
  zip::test::ZipArchiveBuilder two;
  two.AddFile("a", plain);
  two.AddFile("b", plain);
  std::string file = Write(EncipherResource(WrapArchive(two.Finish()), TestKey()));
  // Both entries hold a valid pack, so nothing but their number can be the reason for the failure.
  EXPECT_EQ(-1, pack.LoadWithKey(file, TestKey()));
  EXPECT_TRUE(log.Contains("failed to decrypt common resources: " + file));
  EXPECT_FALSE(pack.has_data());
}

TEST_F(CommonResourcePackTest, AllNineteenSectionsAndSectionViews) {
  ResourcePackBuilder builder;
  // The three optional sections bring the 16 required ones to 19, the most a pack may hold.
  builder.SetSection(kPolyphoneRuleSection, "rules");
  builder.SetSection(kEnglishUserDictSection, "user");
  builder.SetSection(kEnglishSupplementaryDictSection, "supplement");
  // Declared outside the block so that it outlives the pack it will point into.
  ResourceSection view;
  {
    CommonResourcePack pack;
    ASSERT_EQ(0, pack.LoadFromBytes(builder.BuildPlain()));
    ASSERT_EQ(19u, pack.entries().size());
    EXPECT_EQ(kPackManifestSection, pack.entries()[0].id);
    ASSERT_TRUE(pack.FindSection(kEnglishUserDictSection, &view));
    // A second load keeps what is there.
    EXPECT_EQ(0, pack.LoadFromBytes(""));
    // The path does not exist, so 0 shows that a loaded pack returns before touching the file.
    EXPECT_EQ(0, pack.Load("/nonexistent"));
    EXPECT_EQ(19u, pack.entries().size());
  }
  // The view keeps the bytes alive after the pack is gone.
  ASSERT_TRUE(view.data);
  EXPECT_EQ("user", view.data->substr(view.offset, view.size));

  CommonResourcePack pack;
  ASSERT_EQ(0, pack.LoadFromBytes(ResourcePackBuilder().BuildPlain()));
  // A leftover offset, together with the data pointer from the earlier lookup, lets the checks
  // below show that a failed lookup resets the whole view.
  view.offset = 7;
  EXPECT_FALSE(pack.FindSection(kEnglishUserDictSection, &view));
  EXPECT_FALSE(view.data);
  EXPECT_EQ(0u, view.offset);
  EXPECT_EQ(0u, view.size);
  // Never loaded, so even the id of a required section is not found.
  CommonResourcePack empty;
  EXPECT_FALSE(empty.FindSection(kPackManifestSection, &view));
}

TEST(ResourcePackReaderTest, ReadsLittleEndianAndFailedReadsMoveNothing) {
  // The length is given explicitly; the eleven bytes are used up by reads of 1, 2 and 8.
  const std::string bytes("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b", 11);
  ResourcePackReader r(bytes, 0, bytes.size());
  uint8_t u8;
  uint16_t u16;
  uint32_t u32;
  uint64_t u64;
  ASSERT_TRUE(r.ReadU8(&u8));
  EXPECT_EQ(0x01, u8);
  ASSERT_TRUE(r.ReadU16(&u16));
  EXPECT_EQ(0x0302, u16);
  ASSERT_TRUE(r.ReadU64(&u64));
  // Starts at index 3, so 04 is the lowest byte and 0b the highest.
  EXPECT_EQ(0x0b0a090807060504u, u64);
  EXPECT_TRUE(r.AtEnd());
  EXPECT_FALSE(r.ReadU8(&u8));

  // Three bytes left: a U32 fails and leaves the position.
  ResourcePackReader three(bytes, 8, 3);
  EXPECT_FALSE(three.ReadU32(&u32));
  EXPECT_FALSE(three.ReadU64(&u64));
  EXPECT_EQ(8u, three.Position());
  // Two bytes would be available here, so the null output alone makes the read fail, and the
  // position must not move.
  EXPECT_FALSE(three.ReadU16(nullptr));
  EXPECT_EQ(8u, three.Position());
  std::string s = "keep";
  EXPECT_FALSE(three.ReadBytes(4, &s));
  EXPECT_EQ("keep", s);
  EXPECT_FALSE(three.Skip(4));
  EXPECT_EQ(8u, three.Position());
  // A read of nothing succeeds and replaces "keep" with an empty string, unlike the failed read of
  // 4 above.
  EXPECT_TRUE(three.ReadBytes(0, &s));
  EXPECT_EQ("", s);
  EXPECT_TRUE(three.ReadBytes(3, &s));
  EXPECT_EQ("\x09\x0a\x0b", s);
}

TEST(ResourcePackReaderTest, ReadString) {
  // Built with explicit lengths, because the text holds zero bytes at which a plain C string would
  // end.
  struct Case {
    std::string bytes;
    bool ok;
    std::string text;
    // In the last case only three bytes exist, so reading the count itself fails and the position
    // stays at 0.
    uint64_t position_after;
  } cases[] = {
      {std::string("\x02\0\0\0hi", 6), true, "hi", 6},
      // A zero count fails with the count consumed.
      {std::string("\0\0\0\0", 4), false, "old", 4},
      // A count beyond the end fails and moves nothing.
      {std::string("\x05\0\0\0hi", 6), false, "old", 0},
      {std::string("\x02\0\0", 3), false, "old", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position_after);
    ResourcePackReader r(c.bytes, 0, c.bytes.size());
    std::string out = "old";
    EXPECT_EQ(c.ok, r.ReadString(&out));
    EXPECT_EQ(c.text, out);
    EXPECT_EQ(c.position_after, r.Position());
  }
}

TEST(ResourcePackReaderTest, ReaderOutsideThePackIsNeverOk) {
  const std::string bytes = "abcdef";
  // Offset 6 with length 0 is an empty range at the very end and is accepted; offset 7 is already
  // outside. The last two pairs would wrap if added, 1 + UINT64_MAX to 0 and UINT64_MAX + 2 to 1,
  // and must still be refused.
  struct Case {
    uint64_t offset, length;
    bool ok;
  } cases[] = {{0, 6, true},  {6, 0, true},  {2, 4, true},
               {2, 5, false}, {7, 0, false}, {1, UINT64_MAX, false},
               {UINT64_MAX, 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length);
    ResourcePackReader r(bytes, c.offset, c.length);
    EXPECT_EQ(c.ok, r.ok());
    if (!c.ok) {
      uint8_t u8;
      std::string s;
      EXPECT_FALSE(r.ReadU8(&u8));
      // A read of zero bytes needs no data, so it is the ok flag that makes it fail.
      EXPECT_FALSE(r.ReadBytes(0, &s));
      EXPECT_FALSE(r.ReadString(&s));
      // Position and end are both 0 here, so AtEnd has to test the ok flag too, or a refused range
      // would look fully read.
      EXPECT_FALSE(r.AtEnd());
      EXPECT_EQ(0u, r.Position());
    }
  }
}

}  // namespace
}  // namespace offline
}  // namespace voxcore
