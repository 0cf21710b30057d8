/*
 * Checks that copies share one storage until a write needs a private one, and that no other
 * holder's text changes when it does. Sharing is observed in two ways, by equal Data pointers and
 * by IsShared. Further tests cover empty buffers, moves, a source inside the buffer itself and
 * copies read on other threads, and the last one covers ByteWriter.
 */
#include "nuvela_base/core/shared_byte_buffer.h"

#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace nuvela {
namespace {

// Takes the length from Size(), so bytes hidden by a shrunk view are left out.
std::string Text(const SharedByteBuffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.Data()),
                     static_cast<size_t>(buffer.Size()));
}

TEST(SharedByteBufferTest, EmptyBuffersHaveNoStorage) {
  SharedByteBuffer empty;
  EXPECT_EQ(nullptr, empty.Data());
  EXPECT_EQ(nullptr, empty.MutableData());
  EXPECT_EQ(0u, empty.Size());
  EXPECT_EQ(nullptr, SharedByteBuffer::FromBytes("x", 0).Data());
  EXPECT_EQ(nullptr, SharedByteBuffer::WithSize(0).Data());
  SharedByteBuffer zero(0, 0);
  EXPECT_EQ(nullptr, zero.Data());
  empty.SetSize(0);
  EXPECT_EQ(nullptr, empty.Data());
  empty.SetData("abc", 0);
  EXPECT_EQ(nullptr, empty.Data());
  empty.Clear();
  EXPECT_EQ(0u, empty.Size());
}

TEST(SharedByteBufferTest, CopiesShareUntilAWriterUnshares) {
  SharedByteBuffer a = SharedByteBuffer::FromString("abcdef");
  SharedByteBuffer b = a;
  EXPECT_TRUE(a.IsShared());
  EXPECT_EQ(a.Data(), b.Data());
  // With two holders, b moves to its own copy here and a is left alone on the first storage.
  b.MutableData()[0] = 'X';
  EXPECT_FALSE(a.IsShared());
  EXPECT_FALSE(b.IsShared());
  EXPECT_EQ("abcdef", Text(a));
  EXPECT_EQ("Xbcdef", Text(b));
  // A private buffer writes in place.
  const uint8_t* before = b.Data();
  b.MutableData()[1] = 'Y';
  EXPECT_EQ(before, b.Data());
  EXPECT_EQ("XYcdef", Text(b));
}

TEST(SharedByteBufferTest, SetSizeShrinksSharedViewsAndUnsharesToGrow) {
  SharedByteBuffer a = SharedByteBuffer::FromString("abcdef");
  SharedByteBuffer b = a;
  b.SetSize(3);
  EXPECT_TRUE(b.IsShared());  // a smaller view keeps sharing
  EXPECT_EQ("abc", Text(b));
  EXPECT_EQ("abcdef", Text(a));
  // The storage still has two holders, so b gets a private copy of its 3 visible bytes, then grows
  // to 8. Bytes 3 to 7 are uninitialised, so only the first 3 are compared.
  b.SetSize(8);
  EXPECT_FALSE(b.IsShared());
  EXPECT_EQ(8u, b.Size());
  EXPECT_EQ(0, memcmp(b.Data(), "abc", 3));  // the old bytes stay
  EXPECT_EQ("abcdef", Text(a));
}

TEST(SharedByteBufferTest, EnsureCapacityKeepsSharingWhenThereIsRoom) {
  // With 4 visible bytes and 64 reserved, a request for 32 fits and one for 128 is expected not
  // to, so only the second unshares.
  SharedByteBuffer a(4, 64);
  memcpy(a.MutableData(), "wxyz", 4);
  SharedByteBuffer b = a;
  b.EnsureCapacity(32);
  EXPECT_TRUE(b.IsShared());
  b.EnsureCapacity(128);
  EXPECT_FALSE(b.IsShared());
  EXPECT_GE(b.Capacity(), 128u);
  EXPECT_EQ("wxyz", Text(b));
  SharedByteBuffer c;
  c.EnsureCapacity(10);
  EXPECT_NE(nullptr, c.Data());
  EXPECT_EQ(0u, c.Size());
  EXPECT_GE(c.Capacity(), 10u);
}

TEST(SharedByteBufferTest, ClearAndSetDataLeaveOtherHoldersIntact) {
  SharedByteBuffer a = SharedByteBuffer::FromString("hello");
  SharedByteBuffer b = a;
  b.Clear();
  EXPECT_EQ(0u, b.Size());
  EXPECT_EQ("hello", Text(a));
  // Clear moved b to another storage, so this copy is what makes a's storage shared again for
  // SetData.
  SharedByteBuffer c = a;
  c.SetData("bye", 3);
  EXPECT_EQ("bye", Text(c));
  EXPECT_EQ("hello", Text(a));
  a.Clear();  // private now: keeps its storage
  EXPECT_EQ(0u, a.Size());
  EXPECT_NE(nullptr, a.Data());
}

TEST(SharedByteBufferTest, SetDataFromItsOwnBytes) {
  SharedByteBuffer a = SharedByteBuffer::FromString("0123456789");
  a.SetSize(4);
  a.SetData(a.Data() + 1, 3);  // overlapping source
  EXPECT_EQ("123", Text(a));
  SharedByteBuffer b = SharedByteBuffer::FromString("abc");
  b.SetData(b.Data(), 3);
  EXPECT_EQ("abc", Text(b));
}

TEST(SharedByteBufferTest, AssignmentAndMoves) {
  SharedByteBuffer a = SharedByteBuffer::FromString("one");
  SharedByteBuffer& self = a;
  a = self;
  EXPECT_EQ("one", Text(a));
  SharedByteBuffer b = SharedByteBuffer::FromString("two");
  b = a;
  EXPECT_EQ(a.Data(), b.Data());
  SharedByteBuffer c(std::move(b));
  EXPECT_EQ(0u, b.Size());
  EXPECT_EQ(nullptr, b.Data());
  EXPECT_EQ("one", Text(c));
  // Here a and c share one storage with count 2. c gives up its reference, leaving 1, then takes
  // over a's pointer and ends as the only holder.
  c = std::move(a);
  EXPECT_FALSE(c.IsShared());
}

// Copies travel to other threads and are read and dropped there while the
// original is written (after unsharing) on its own thread.
TEST(SharedByteBufferTest, CopiesReadOnSeveralThreads) {
  SharedByteBuffer original = SharedByteBuffer::FromString("payload-bytes");
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    // Copied on this thread before the reader starts, so each thread has its own buffer object and
    // shares only the storage.
    SharedByteBuffer copy = original;
    readers.emplace_back([copy]() mutable {
      for (int i = 0; i < 1000; ++i) {
        SharedByteBuffer again = copy;
        ASSERT_EQ("payload-bytes", Text(again));
      }
    });
  }
  for (int i = 0; i < 100; ++i)
    original.MutableData()[0] = static_cast<uint8_t>('a' + i % 26);
  for (std::thread& reader : readers)
    reader.join();
  // The first MutableData call left original with a private storage, and no copy was taken from it
  // after that.
  EXPECT_FALSE(original.IsShared());
}

TEST(ByteWriterTest, WritesAndSeeks) {
  ByteWriter writer;
  writer.Write("abcd", 4);
  EXPECT_EQ(4u, writer.position());
  // Back at position 1, "XY" replaces "bc" and the size stays 4.
  writer.Seek(1);
  writer.Write("XY", 2);
  EXPECT_EQ(4u, writer.size());
  EXPECT_EQ(0, memcmp(writer.data(), "aXYd", 4));
  // Bytes 4 and 5 are left uninitialised, so the checks below look only at the sizes and at byte
  // 6.
  writer.Seek(6);
  EXPECT_EQ(6u, writer.size());
  writer.Write("z", 1);
  EXPECT_EQ(7u, writer.size());
  EXPECT_EQ('z', writer.data()[6]);
}

}  // namespace
}  // namespace nuvela
