/*
 * Exercises the ring with bytes computed from their stream position, so a wrong offset shows as
 * wrong contents and not just as a wrong count. Several cases bring a ring to a known state with
 * Fill and Skip, then compare results, positions and contents with worked values. Where old bytes
 * must give way, reads come before the next writes, because a write never displaces unread bytes.
 * The last case runs a writer and a reader on separate threads.
 */
#include "audio/engine2/bgm_service/audio_bgm_pcm_ring_buffer.h"

#include <atomic>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace nuvela {
namespace {

// Bytes whose value tells their stream position.
std::vector<uint8_t> Bytes(int64_t from, int64_t length) {
  // Values repeat every 251 positions, and 251 divides none of the capacities used here, so a byte
  // one full turn off is noticed: position 0 gives 0, while 1000 gives 7000 % 251 = 223.
  std::vector<uint8_t> bytes(static_cast<size_t>(length));
  for (int64_t i = 0; i < length; ++i)
    bytes[static_cast<size_t>(i)] = static_cast<uint8_t>((from + i) * 7 % 251);
  return bytes;
}

// Writes |length| position-numbered bytes in pieces of at most 100.
void Fill(AudioBgmPcmRingBuffer* ring, int64_t from, int64_t length) {
  for (int64_t at = 0; at < length; at += 100) {
    const int64_t n = std::min<int64_t>(100, length - at);
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_TRUE(ring->Write(Bytes(from + at, n).data(), n));
  }
}

void Skip(AudioBgmPcmRingBuffer* ring, int64_t length) {
  // The spare byte keeps the pointer non-null for a length of 0, since Read refuses null first.
  std::vector<uint8_t> sink(static_cast<size_t>(length) + 1);
  ASSERT_TRUE(ring->Read(sink.data(), length));
}

TEST(AudioBgmPcmRingBufferTest, NewRingHoldsNothing) {
  AudioBgmPcmRingBuffer ring;
  uint8_t byte = 1;
  EXPECT_EQ(ring.capacity(), 0);
  EXPECT_FALSE(ring.Write(&byte, 1));
  // Zero length succeeds even without storage, but the pointer is checked first, so null with
  // length 0 fails.
  EXPECT_TRUE(ring.Write(&byte, 0));
  EXPECT_FALSE(ring.Write(nullptr, 0));
  EXPECT_FALSE(ring.Write(&byte, -1));
  EXPECT_FALSE(ring.Read(&byte, 1));
  EXPECT_TRUE(ring.Read(&byte, 0));
  EXPECT_FALSE(ring.Read(nullptr, 1));
  EXPECT_EQ(ring.Available(), 0);
}

TEST(AudioBgmPcmRingBufferTest, FreeSpaceKeepsHistory) {
  // In the second row 200 read bytes may be overwritten and 100 bytes were never used, giving 300
  // free; all 500 read bytes still count as behind until a write replaces them.
  struct {
    int64_t history, write, read, free, behind;
  } cases[] = {
      {0, 800, 700, 900, 700},   // nothing kept: all but the unread 100
      {300, 900, 500, 300, 500},  // kept 300 of the 500 read
      {1000, 1000, 1000, 0, 1000},
      {0, 1000, 0, 0, 0},
      {200, 0, 0, 1000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.history << " " << c.write << " "
                                    << c.read);
    AudioBgmPcmRingBuffer ring;
    ring.Reserve(1000);
    ring.SetHistoryLimit(c.history);
    Fill(&ring, 0, c.write);
    Skip(&ring, c.read);
    EXPECT_EQ(ring.FreeSpace(), c.free);
    EXPECT_EQ(ring.Available(), c.write - c.read);
    EXPECT_EQ(ring.Behind(), c.behind);
    uint8_t byte = 0;
    if (c.free == 0) {
      EXPECT_FALSE(ring.Write(&byte, 1));
    }
  }
}

TEST(AudioBgmPcmRingBufferTest, WrapsAcrossTheEndInOrder) {
  AudioBgmPcmRingBuffer ring;
  ring.Reserve(1000);
  int64_t written = 0;
  int64_t read = 0;
  for (int round = 0; round < 30; ++round) {
    // Lengths run from 170 to 259, so the 30 rounds pass at least 5100 bytes through the 1000 and
    // the wrap falls at changing places within a piece.
    const int64_t n = 170 + round * 13 % 90;
    ASSERT_TRUE(ring.Write(Bytes(written, n).data(), n));
    written += n;
    std::vector<uint8_t> out(static_cast<size_t>(n));
    ASSERT_TRUE(ring.Read(out.data(), n));
    EXPECT_EQ(out, Bytes(read, n));
    read += n;
  }
  EXPECT_EQ(ring.read_position(), read);
  EXPECT_EQ(ring.write_position(), written);
  // Everything is read and no history is asked for, yet the last 1000 bytes remain held.
  EXPECT_EQ(ring.begin(), written - 1000);
}

TEST(AudioBgmPcmRingBufferTest, SeekResults) {
  struct {
    int64_t position, result, read, available;
  } cases[] = {
      {1200, 0, 1200, 300},    // held
      {1500, 0, 1500, 0},      // at the writes
      {1600, 100, 1600, 0},    // still to arrive
      {400, -100, 400, 0},     // before begin (500): dropped
      {-5, -500, 0, 0},        // negative counts as 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.position);
    AudioBgmPcmRingBuffer ring;
    ring.Reserve(1000);
    Fill(&ring, 0, 1000);
    // The next Fill has room only because these 1000 bytes are no longer unread. It overwrites
    // positions 0 to 499.
    Skip(&ring, 1000);
    Fill(&ring, 1000, 500);  // begin 500
    ASSERT_EQ(ring.begin(), 500);
    EXPECT_EQ(ring.Seek(c.position), c.result);
    EXPECT_EQ(ring.read_position(), c.read);
    EXPECT_EQ(ring.Available(), c.available);
    if (c.result < 0) {
      uint8_t byte;
      EXPECT_FALSE(ring.Read(&byte, 1));
      EXPECT_EQ(ring.begin(), c.read);
      EXPECT_EQ(ring.write_position(), c.read);
    } else if (c.available > 0) {
      std::vector<uint8_t> out(static_cast<size_t>(c.available));
      ASSERT_TRUE(ring.Read(out.data(), c.available));
      EXPECT_EQ(out, Bytes(c.read, c.available));
    }
  }
}

// Reads what is there, up to the length asked for, across the storage's end
// too; nothing before the first write, past the writes, or for bad
// arguments.
TEST(AudioBgmPcmRingBufferTest, ReadUpToTakesWhatIsThere) {
  AudioBgmPcmRingBuffer ring;
  std::vector<uint8_t> out(400);
  EXPECT_EQ(ring.ReadUpTo(out.data(), 10), 0);  // no storage yet
  ring.Reserve(1000);
  Fill(&ring, 0, 900);
  Skip(&ring, 800);
  Fill(&ring, 900, 300);  // wraps: positions 200..1199 held
  // Covers positions 800 to 1049, which cross the storage's end at 1000.
  EXPECT_EQ(ring.ReadUpTo(out.data(), 250), 250);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 250),
            Bytes(800, 250));
  EXPECT_EQ(ring.ReadUpTo(out.data(), 400), 150);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 150),
            Bytes(1050, 150));
  EXPECT_EQ(ring.read_position(), 1200);
  EXPECT_EQ(ring.ReadUpTo(out.data(), 10), 0);
  EXPECT_EQ(ring.Seek(1300), 100);  // still to arrive
  EXPECT_EQ(ring.ReadUpTo(out.data(), 10), 0);
  EXPECT_EQ(ring.read_position(), 1300);
  // Goes back to where 200 bytes are available, so the zeros below come from the arguments and not
  // from an empty ring.
  EXPECT_EQ(ring.Seek(1000), 0);
  EXPECT_EQ(ring.ReadUpTo(nullptr, 10), 0);
  EXPECT_EQ(ring.ReadUpTo(out.data(), 0), 0);
  EXPECT_EQ(ring.ReadUpTo(out.data(), -1), 0);
  EXPECT_EQ(ring.read_position(), 1000);
}

TEST(AudioBgmPcmRingBufferTest, ReadBackward) {
  AudioBgmPcmRingBuffer ring;
  ring.Reserve(1000);
  ring.SetHistoryLimit(500);
  Fill(&ring, 0, 300);
  Skip(&ring, 150);
  std::vector<uint8_t> out(200);
  // Only 150 bytes lie behind, and a refused read must leave the position alone.
  EXPECT_FALSE(ring.ReadBackward(out.data(), 200));
  EXPECT_EQ(ring.read_position(), 150);
  Skip(&ring, 100);
  ASSERT_TRUE(ring.ReadBackward(out.data(), 200));
  EXPECT_EQ(out, Bytes(50, 200));
  EXPECT_EQ(ring.read_position(), 50);
  // Beyond the writes nothing lies behind the reader.
  EXPECT_EQ(ring.Seek(400), 100);
  // Begin is 0 and the reader at 400, so the distance alone would allow 10 bytes; the check
  // against the write position refuses.
  EXPECT_FALSE(ring.ReadBackward(out.data(), 10));
}

TEST(AudioBgmPcmRingBufferTest, ReserveKeepsHeldBytes) {
  AudioBgmPcmRingBuffer ring;
  ring.Reserve(1000);
  Fill(&ring, 0, 900);
  Skip(&ring, 800);
  Fill(&ring, 900, 600);  // wrapped: begin 500, 700 unread from 800
  ASSERT_EQ(ring.Available(), 700);
  // The 700 unread bytes lie in two parts, at offsets 800 to 999 and 0 to 499, and must come out
  // joined from their new places.
  ring.Reserve(4000);
  EXPECT_EQ(ring.capacity(), 4000);
  EXPECT_EQ(ring.read_position(), 800);
  std::vector<uint8_t> out(700);
  ASSERT_TRUE(ring.Read(out.data(), 700));
  EXPECT_EQ(out, Bytes(800, 700));
  ring.Reserve(10);  // smaller: nothing changes
  EXPECT_EQ(ring.capacity(), 4000);
}

TEST(AudioBgmPcmRingBufferTest, ResetAndHistoryLimit) {
  AudioBgmPcmRingBuffer ring;
  ring.Reserve(1000);
  ring.SetHistoryLimit(5000);
  Fill(&ring, 0, 400);
  Skip(&ring, 400);
  EXPECT_EQ(ring.FreeSpace(), 600);  // the limit is at most the capacity
  ring.SetHistoryLimit(-3);
  EXPECT_EQ(ring.FreeSpace(), 1000);
  ring.Reset(-7);
  EXPECT_EQ(ring.begin(), 0);
  EXPECT_EQ(ring.write_position(), 0);
  EXPECT_EQ(ring.read_position(), 0);
  ring.Reset(3000);
  EXPECT_EQ(ring.begin(), 3000);
  Fill(&ring, 3000, 10);
  std::vector<uint8_t> out(10);
  ASSERT_TRUE(ring.Read(out.data(), 10));
  EXPECT_EQ(out, Bytes(3000, 10));
}

TEST(AudioBgmPcmRingBufferTest, AttachAndGetBuffer) {
  const std::vector<uint8_t> decoded = Bytes(0, 640);
  SharedByteBuffer cached = SharedByteBuffer::FromBytes(decoded.data(), 640);
  AudioBgmPcmRingBuffer ring;
  // No Reserve is needed: the attached buffer is the storage, and its 640 bytes count as written.
  ASSERT_TRUE(ring.Attach(cached));
  EXPECT_EQ(ring.write_position(), 640);
  EXPECT_EQ(ring.read_position(), 0);
  EXPECT_EQ(ring.Seek(320), 0);
  std::vector<uint8_t> out(320);
  ASSERT_TRUE(ring.Read(out.data(), 320));
  EXPECT_EQ(out, Bytes(320, 320));
  SharedByteBuffer back = ring.GetBuffer();
  ASSERT_EQ(back.Size(), 640u);
  EXPECT_EQ(std::vector<uint8_t>(back.Data(), back.Data() + 640), decoded);
  // The cache's bytes never change under it.
  EXPECT_EQ(std::vector<uint8_t>(cached.Data(), cached.Data() + 640), decoded);
}

// One writer and one reader pass every byte once, in order.
TEST(AudioBgmPcmRingBufferTest, WriterAndReaderThreads) {
  AudioBgmPcmRingBuffer ring;
  ring.Reserve(4096);
  ring.SetHistoryLimit(1024);
  // 2 MiB, 512 times the ring's capacity.
  constexpr int64_t kTotal = 2 << 20;
  std::thread writer([&ring] {
    int64_t at = 0;
    while (at < kTotal) {
      // At most 700 bytes, which fit whenever the reader is short of data: up to 510 unread bytes
      // and 1024 of history leave at least 2562 of the 4096 free. So the two threads cannot both
      // wait for ever.
      const int64_t n = std::min<int64_t>(1 + at % 700, kTotal - at);
      if (ring.Write(Bytes(at, n).data(), n))
        at += n;
      else
        std::this_thread::yield();
    }
  });
  int64_t at = 0;
  // Counted and not asserted in the loop: leaving the test before join() would destroy a joinable
  // thread, which ends the process.
  int64_t mismatches = 0;
  std::vector<uint8_t> out(512);
  while (at < kTotal) {
    const int64_t n = std::min<int64_t>(1 + at % 511, kTotal - at);
    if (!ring.Read(out.data(), n)) {
      std::this_thread::yield();
      continue;
    }
    const std::vector<uint8_t> expected = Bytes(at, n);
    if (!std::equal(expected.begin(), expected.end(), out.begin()))
      ++mismatches;
    at += n;
  }
  writer.join();
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(ring.read_position(), kTotal);
  EXPECT_EQ(ring.Available(), 0);
}

}  // namespace
}  // namespace nuvela
