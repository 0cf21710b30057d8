/*
 * Checks that a reader over memory and one over a file decode the same bytes alike, that short
 * reads report how far they got, and that Skip lands on the right byte. Failing reads run under a
 * stderr capture, because the counts appear in the log and not in the return value.
 */
#include "kivora/binary_reader.h"

#include <stdio.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivora/test/model_writer.h"

namespace kivora {
namespace {

TEST(BinaryReaderTest, ReadsLittleEndianFromMemoryAndFile) {
  // Laid out as 78 56 34 12 for 0x12345678, FE FF for -2, 80 for -128, and 00 00 C0 3F, which is
  // 0x3FC00000 or 1.5f.
  const std::vector<uint8_t> bytes = {0x78, 0x56, 0x34, 0x12, 0xFE, 0xFF,
                                      0x80, 0x00, 0x00, 0xC0, 0x3F};
  const std::string path = test::WriteTempFile(bytes);
  FILE* file = fopen(path.c_str(), "rb");
  ASSERT_NE(nullptr, file);
  BinaryReader from_file(file);
  BinaryReader from_memory(bytes.data(), bytes.size());
  for (BinaryReader* reader : {&from_memory, &from_file}) {
    EXPECT_EQ(bytes.size(), reader->Remaining());
    int32_t i32;
    int16_t i16;
    int8_t i8;
    float f;
    ASSERT_TRUE(reader->ReadInt32(&i32));
    EXPECT_EQ(0x12345678, i32);
    ASSERT_TRUE(reader->ReadInt16(&i16));
    EXPECT_EQ(-2, i16);
    ASSERT_TRUE(reader->ReadInt8(&i8));
    EXPECT_EQ(-128, i8);
    ASSERT_TRUE(reader->ReadFloat(&f));
    EXPECT_EQ(1.5f, f);
    EXPECT_EQ(0u, reader->Remaining());
    EXPECT_EQ(bytes.size(), reader->Consumed());
  }
  fclose(file);
  remove(path.c_str());
}

TEST(BinaryReaderTest, ShortReadsFailWithTheirCounts) {
  const std::vector<uint8_t> bytes = {1, 2, 3};
  BinaryReader reader(bytes.data(), bytes.size());
  int32_t value = 77;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(reader.ReadInt32(&value));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, log.find("ReadBytes failed, read: 3 expect: 4"))
      << log;
  // ReadInt32 assembles the value from a local array after a full read, so a failure leaves the
  // caller's variable alone.
  EXPECT_EQ(77, value);

  BinaryReader missing(static_cast<FILE*>(nullptr));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(missing.ReadInt32(&value));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find(
                                   "ReadBytes failed, read: 0 expect: 4"));
  EXPECT_EQ(0u, missing.Remaining());
}

TEST(BinaryReaderTest, SkipDropsBytesInOrder) {
  // The 9 is the low byte of the last four, so a skip that is off by one changes the value.
  std::vector<uint8_t> bytes(10000, 0);
  bytes[9996] = 9;
  BinaryReader reader(bytes.data(), bytes.size());
  ASSERT_TRUE(reader.Skip(9996));
  int32_t value;
  ASSERT_TRUE(reader.ReadInt32(&value));
  EXPECT_EQ(9, value);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(reader.Skip(1));
  testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace kivora
