#include "url/growable_text_buffer.h"

#include <string>

#include <gtest/gtest.h>

namespace url {
namespace {

TEST(GrowableTextBufferTest, CapacityDoublesFromSixteen) {
  std::string storage;
  GrowableTextBuffer buffer(&storage);
  EXPECT_EQ(0, buffer.capacity());

  buffer.Append('a');
  EXPECT_EQ(32, buffer.capacity());
  EXPECT_EQ(1, buffer.length());

  const std::string filler(31, 'b');
  buffer.Append(filler.data(), static_cast<int32_t>(filler.size()));
  EXPECT_EQ(32, buffer.length());
  EXPECT_EQ(32, buffer.capacity());

  buffer.Append('c');
  EXPECT_EQ(64, buffer.capacity());
  EXPECT_EQ(33, buffer.length());
}

TEST(GrowableTextBufferTest, CompleteCutsToWrittenLength) {
  std::string storage;
  GrowableTextBuffer buffer(&storage);
  buffer.Append("abc", 3);
  // While writing, the string carries the spare capacity.
  EXPECT_EQ(32u, storage.size());
  EXPECT_EQ("abc", std::string(buffer.data(), buffer.length()));
  buffer.Complete();
  EXPECT_EQ("abc", storage);

  // Writing may go on after completing.
  buffer.Append('d');
  buffer.Complete();
  EXPECT_EQ("abcd", storage);
}

TEST(GrowableTextBufferTest, DestructorCompletes) {
  std::string storage = "pre";
  {
    GrowableTextBuffer buffer(&storage);
    EXPECT_EQ(3, buffer.length());
    EXPECT_EQ(3, buffer.capacity());
    buffer.Append("fix", 3);
    EXPECT_EQ(6, buffer.capacity());  // A non-empty capacity doubles itself.
  }
  EXPECT_EQ("prefix", storage);
}

TEST(GrowableTextBufferTest, LongAppendGrowsRepeatedly) {
  std::string storage;
  const std::string text(1000, 'x');
  {
    GrowableTextBuffer buffer(&storage);
    buffer.Append(text.data(), static_cast<int32_t>(text.size()));
    EXPECT_EQ(1024, buffer.capacity());
  }
  EXPECT_EQ(text, storage);
}

}  // namespace
}  // namespace url
