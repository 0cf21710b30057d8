/*
 * Checks eviction order, replacement, buffer sharing, removal and the capacity edge cases of the
 * cache through its public methods. Paths are made from small integers and contents from short
 * strings, so an expected order can be followed by number. A successful lookup is itself a use and
 * reorders the entries, and later expectations in the same test depend on that.
 */
#include "audio/engine2/bgm_service/audio_bgm_pcm_cache.h"

#include <string>

#include "gtest/gtest.h"

namespace nuvela {
namespace {

std::string PathOf(int i) {
  return "/music/" + std::to_string(i) + ".mp3";
}

SharedByteBuffer BufferOf(const std::string& text) {
  return SharedByteBuffer::FromString(text);
}

std::string TextOf(const std::shared_ptr<AudioBgmPcmCache::Entry>& entry) {
  // Lets a missing entry fail a text comparison instead of dereferencing null.
  if (!entry)
    return "<none>";
  return std::string(reinterpret_cast<const char*>(entry->pcm.Data()),
                     entry->pcm.Size());
}

TEST(AudioBgmPcmCacheTest, TheEleventhPathEvictsTheLeastRecentlyUsed) {
  AudioBgmPcmCache cache(10);
  for (int i = 0; i < 10; ++i)
    cache.Put(PathOf(i), BufferOf("pcm" + std::to_string(i)));
  EXPECT_EQ(cache.size(), 10);
  cache.Put(PathOf(10), BufferOf("pcm10"));
  EXPECT_EQ(cache.size(), 10);
  // A miss moves nothing, so the ten paths left keep their order.
  EXPECT_EQ(cache.Find(PathOf(0)), nullptr);
  for (int i = 1; i <= 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(TextOf(cache.Find(PathOf(i))), "pcm" + std::to_string(i));
  }
}

TEST(AudioBgmPcmCacheTest, ALookupProtectsAPathFromEviction) {
  AudioBgmPcmCache cache(10);
  for (int i = 0; i < 10; ++i)
    cache.Put(PathOf(i), BufferOf("pcm"));
  ASSERT_NE(cache.Find(PathOf(0)), nullptr);  // now the most recent
  // Path 0 has just moved to the front, leaving 1 at the back, so this put drops 1.
  cache.Put(PathOf(10), BufferOf("new"));
  EXPECT_NE(cache.Find(PathOf(0)), nullptr);
  EXPECT_EQ(cache.Find(PathOf(1)), nullptr);  // the least recent went
  cache.Put(PathOf(11), BufferOf("newer"));
  // Finding 0 again made 2 the least recent.
  EXPECT_EQ(cache.Find(PathOf(2)), nullptr);
  EXPECT_NE(cache.Find(PathOf(3)), nullptr);
}

TEST(AudioBgmPcmCacheTest, PuttingACachedPathReplacesItWithoutEvicting) {
  AudioBgmPcmCache cache(10);
  for (int i = 0; i < 10; ++i)
    cache.Put(PathOf(i), BufferOf("old" + std::to_string(i)));
  // Path 0 is the least recent here and the cache is full; replacing it frees its own place, so 1
  // to 9 all stay.
  auto entry = cache.Put(PathOf(0), BufferOf("replaced"));
  EXPECT_EQ(TextOf(entry), "replaced");
  EXPECT_EQ(cache.size(), 10);
  for (int i = 1; i < 10; ++i)
    EXPECT_NE(cache.Find(PathOf(i)), nullptr) << i;
  EXPECT_EQ(TextOf(cache.Find(PathOf(0))), "replaced");
  // The finds above left 1 the least recent: a new path evicts it.
  cache.Put(PathOf(10), BufferOf("x"));
  EXPECT_EQ(cache.Find(PathOf(1)), nullptr);
  EXPECT_NE(cache.Find(PathOf(0)), nullptr);
}

TEST(AudioBgmPcmCacheTest, TheBufferIsSharedNotCopied) {
  AudioBgmPcmCache cache(10);
  SharedByteBuffer pcm = BufferOf("abcd");
  auto entry = cache.Put("/a", pcm);
  // Equal data pointers, not just equal contents, show that the bytes are shared.
  EXPECT_EQ(entry->pcm.Data(), pcm.Data());
  EXPECT_EQ(cache.Find("/a")->pcm.Data(), pcm.Data());
}

TEST(AudioBgmPcmCacheTest, RemoveAndClear) {
  AudioBgmPcmCache cache(10);
  auto a = cache.Put("/a", BufferOf("a"));
  auto b = cache.Put("/b", BufferOf("b"));
  cache.Remove(a);
  EXPECT_EQ(cache.Find("/a"), nullptr);
  EXPECT_EQ(cache.size(), 1);
  // A stale entry of a path put again does not remove the new one.
  auto b2 = cache.Put("/b", BufferOf("b2"));
  cache.Remove(b);
  EXPECT_EQ(TextOf(cache.Find("/b")), "b2");
  cache.Remove(nullptr);
  cache.Clear();
  EXPECT_EQ(cache.size(), 0);
  EXPECT_EQ(cache.Find("/b"), nullptr);
  // Still usable after clearing.
  cache.Put("/c", BufferOf("c"));
  EXPECT_EQ(TextOf(cache.Find("/c")), "c");
}

TEST(AudioBgmPcmCacheTest, CapacityLimits) {
  struct Case {
    int32_t capacity;
    int puts;
    int32_t kept;
  };
  // With capacity 3 and 7 puts, the last four puts drop one entry each, so 3 remain. With -2 every
  // put first empties the list and then adds one, so 1 remains.
  const Case cases[] = {
      {0, 25, 25},  // no limit
      {1, 3, 1},
      {3, 3, 3},
      {3, 7, 3},
      {-2, 4, 1},   // nonsense: keeps only the newest, never loops
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    AudioBgmPcmCache cache(c.capacity);
    for (int i = 0; i < c.puts; ++i)
      cache.Put(PathOf(i), BufferOf("p"));
    EXPECT_EQ(cache.size(), c.kept);
    // The last path put is held whatever the capacity, since room is made before it is added.
    EXPECT_NE(cache.Find(PathOf(c.puts - 1)), nullptr);
  }
}

}  // namespace
}  // namespace nuvela
