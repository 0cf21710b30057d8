/*
 * Checks tag numbering, version packing and home masking against exact values. The tag counter is
 * shared by the whole process, so the tests compare numbers with each other and assume no starting
 * value. The masking test fixes the home directory at a known path first, because its table of
 * expected results depends on it.
 */
#include "nuvela_base/core/base_util.h"

#include <set>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/foundation/ns_path_utilities.h"

namespace nuvela {
namespace {

TEST(InstanceTagTest, ConsecutiveNumbersAndHexTag) {
  InstanceTag first(0x1234abcd);
  InstanceTag second(0x7);
  // Holds only while no other thread makes a tag between the two constructions.
  EXPECT_EQ(first.sequence() + 1, second.sequence());
  EXPECT_EQ("[" + std::to_string(first.sequence()) + ":abcd]", first.text());
  EXPECT_EQ("[" + std::to_string(second.sequence()) + ":7]", second.text());
  // Copying takes no new number: both objects name the same stream.
  InstanceTag copy(first);
  EXPECT_EQ(first.sequence(), copy.sequence());
  EXPECT_EQ(first.text(), copy.text());
}

TEST(InstanceTagTest, NumbersAreUniqueAcrossThreads) {
  std::vector<std::vector<int32_t>> seen(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&seen, t] {
      // Each thread appends only to its own inner vector, which exists before the threads start,
      // so no lock is needed.
      for (int i = 0; i < 500; ++i)
        seen[t].push_back(InstanceTag(i).sequence());
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  std::set<int32_t> all;
  for (const auto& numbers : seen)
    all.insert(numbers.begin(), numbers.end());
  // The set drops duplicates, so 4 threads x 500 tags give 2000 entries only if no number was
  // handed out twice.
  EXPECT_EQ(2000u, all.size());
}

TEST(VersionTest, PacksFourNumbers) {
  EXPECT_EQ(0x0D6000F3u, GetSdkVersionInt());
  EXPECT_EQ(224395507u, GetSdkVersionInt());
  struct Case {
    const char* text;
    uint32_t packed;
  };
  const Case kCases[] = {
      {"0.0.0.0", 0},
      {"1.2.3.4", 0x01230004},
      {"1.18.17.70000", 0x01211170},  // low bits only: 18→2, 17→1, 70000→0x1170
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.packed, PackVersion(c.text));
  }
}

TEST(VersionDeathTest, NotFourNumbersStops) {
  // The first two parse but have three and five numbers, so they fail on the count.
  for (const char* text : {"1.2.3", "1.2.3.4.5", "a.b.c.d", ""}) {
    SCOPED_TRACE(text);
    EXPECT_DEATH(PackVersion(text), "not a version of four numbers");
  }
}

TEST(HomeDirectoryTest, MasksOnlyALeadingHomeAndUnmasksOnlyWhatItMasked) {
  ASSERT_TRUE(NuvelaSetSandboxRoot("/srv/app"));
  struct Case {
    const char* path;
    const char* masked;
  };
  const Case kCases[] = {
      {"/srv/app/Documents/voxcore/log", "~/Documents/voxcore/log"},
      {"/srv/app", "~"},
      {"/var/log/nuvela", "/var/log/nuvela"},    // outside: unchanged
      {"/srv/apples/log", "/srv/apples/log"},    // not a directory prefix
      {"/tmp/srv/app/log", "/tmp/srv/app/log"},  // not leading
      {"relative/srv/app", "relative/srv/app"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.masked, MaskHomeDirectory(c.path));
    // The round trip also holds for the unmasked rows, as none of them starts with "~".
    EXPECT_EQ(c.path, UnmaskHomeDirectory(MaskHomeDirectory(c.path)));
  }
  // The loop uses EXPECT, so a failed row still reaches this call.
  ASSERT_TRUE(NuvelaSetSandboxRoot(nullptr));
}

}  // namespace
}  // namespace nuvela
