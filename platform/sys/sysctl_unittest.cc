/*
 * Checks the string-named queries: the width and range of values, errno for each kind of failure,
 * the size probe, and overrides with and without concurrent readers. Most reads go through Read.
 * Overrides are process-wide, so each test that sets one also removes it before ending.
 */
#include "platform/sys/sysctl.h"

#include <errno.h>
#include <stdint.h>

#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/sys/sysctl_testing.h"

namespace {

// Reads |name| as the SDK does; returns the call's result and sets |value|.
int Read(const char* name, int32_t* value) {
  // The buffer is filled with a marker first, so a value left from an earlier read cannot pass for
  // a fresh one.
  size_t size = sizeof(*value);
  *value = -12345;
  return sysctlbyname(name, value, &size, nullptr, 0);
}

TEST(SysctlByNameTest, KnownNamesReadAsInt32) {
  const char* const kNames[] = {
      "hw.ncpu", "hw.physicalcpu_max", "hw.nperflevels",
      "hw.perflevel0.logicalcpu_max", "hw.perflevel0.l2cachesize",
      "hw.perflevel0.cpusperl2", "hw.cputype", "hw.cpusubtype",
      "hw.cpufamily", "hw.optional.arm.FEAT_FP16",
      "hw.optional.arm.FEAT_DotProd", "hw.optional.arm.FEAT_FHM",
      "hw.optional.arm.FEAT_BF16", "hw.optional.arm.FEAT_I8MM",
  };
  for (const char* name : kNames) {
    SCOPED_TRACE(name);
    // All 64 bits start set and the buffer is twice the needed size, so the call must lower |size|
    // from 8 to 4 and leave the upper half alone. The check of that half assumes a little-endian
    // machine.
    int64_t wide = -1;
    size_t size = sizeof(wide);
    ASSERT_EQ(sysctlbyname(name, &wide, &size, nullptr, 0), 0);
    EXPECT_EQ(size, sizeof(int32_t));
    // Only the low four bytes are written.
    EXPECT_EQ(static_cast<uint64_t>(wide) >> 32, 0xFFFFFFFFu);
  }
}

TEST(SysctlByNameTest, DescribesAnArm64Device) {
  int32_t value = 0;
  ASSERT_EQ(Read("hw.cputype", &value), 0);
  EXPECT_EQ(value, 0x0100000C);
  int32_t ncpu = 0;
  ASSERT_EQ(Read("hw.ncpu", &ncpu), 0);
  EXPECT_GE(ncpu, 1);
  ASSERT_EQ(Read("hw.perflevel0.logicalcpu_max", &value), 0);
  // Both names are read through the same function, so they agree as long as no CPU goes on or
  // offline in between.
  EXPECT_EQ(value, ncpu);
  ASSERT_EQ(Read("hw.perflevel0.l2cachesize", &value), 0);
  EXPECT_GT(value, 0);
  const char* const kFlags[] = {
      "hw.optional.arm.FEAT_FP16", "hw.optional.arm.FEAT_DotProd",
      "hw.optional.arm.FEAT_FHM", "hw.optional.arm.FEAT_BF16",
      "hw.optional.arm.FEAT_I8MM"};
  for (const char* flag : kFlags) {
    SCOPED_TRACE(flag);
    ASSERT_EQ(Read(flag, &value), 0);
    EXPECT_TRUE(value == 0 || value == 1);
  }
}

TEST(SysctlByNameTest, Errors) {
  int32_t value = 0;
  size_t size = sizeof(value);
  // errno is cleared before each call so that a code left by the previous failure cannot satisfy
  // the check.
  errno = 0;
  EXPECT_EQ(sysctlbyname("hw.no_such_key", &value, &size, nullptr, 0), -1);
  EXPECT_EQ(errno, ENOENT);

  size = sizeof(value) - 1;
  errno = 0;
  EXPECT_EQ(sysctlbyname("hw.ncpu", &value, &size, nullptr, 0), -1);
  EXPECT_EQ(errno, ENOMEM);

  // Restored because the previous case left it at 3. With a valid buffer, the write arguments
  // alone cause the failure.
  size = sizeof(value);
  errno = 0;
  EXPECT_EQ(sysctlbyname("hw.ncpu", &value, &size, &value, sizeof(value)), -1);
  EXPECT_EQ(errno, EPERM);

  errno = 0;
  EXPECT_EQ(sysctlbyname(nullptr, &value, &size, nullptr, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(sysctlbyname("hw.ncpu", &value, nullptr, nullptr, 0), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(SysctlByNameTest, NullBufferReportsTheSize) {
  // Zero would be too small for a real buffer; with a null one the incoming size is not compared.
  size_t size = 0;
  ASSERT_EQ(sysctlbyname("hw.cpufamily", nullptr, &size, nullptr, 0), 0);
  EXPECT_EQ(size, sizeof(int32_t));
}

TEST(SysctlByNameTest, OverridesReplaceHideAndRestore) {
  int32_t native = 0;
  ASSERT_EQ(Read("hw.cpufamily", &native), 0);
  int32_t value = 0;
  {
    // The constant exceeds INT32_MAX, so it is stored as a negative int32_t and cast back to
    // unsigned for the comparison.
    ScopedSysctlOverride family("hw.cpufamily",
                                static_cast<int32_t>(0x8765EDEA));
    ASSERT_EQ(Read("hw.cpufamily", &value), 0);
    EXPECT_EQ(static_cast<uint32_t>(value), 0x8765EDEAu);
    {
      ScopedSysctlOverride hidden("hw.cputype", std::nullopt);
      errno = 0;
      EXPECT_EQ(Read("hw.cputype", &value), -1);
      EXPECT_EQ(errno, ENOENT);
    }
    // The inner override is gone while the one for the family is still in place, so removal
    // affects one name only.
    ASSERT_EQ(Read("hw.cputype", &value), 0);
    EXPECT_EQ(value, 0x0100000C);
    // A name the platform does not know can be made to exist.
    ScopedSysctlOverride extra("hw.test.extra", 7);
    ASSERT_EQ(Read("hw.test.extra", &value), 0);
    EXPECT_EQ(value, 7);
  }
  ASSERT_EQ(Read("hw.cpufamily", &value), 0);
  EXPECT_EQ(value, native);
  EXPECT_EQ(Read("hw.test.extra", &value), -1);
}

TEST(SysctlByNameTest, ReadersRaceWithOverrides) {
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([] {
      for (int n = 0; n < 2000; ++n) {
        int32_t value = 0;
        ASSERT_EQ(Read("hw.cpufamily", &value), 0);
        // A reader may see the platform's 0 or the override's 5, but no failed call and no marker
        // value.
        ASSERT_TRUE(value == 0 || value == 5);
      }
    });
  }
  // Each round takes the override count from 0 to 1 and back, driving readers through both the
  // lock-free and the locked path.
  for (int n = 0; n < 500; ++n) {
    NuvelaSysctlOverride("hw.cpufamily", 5);
    NuvelaSysctlRemoveOverride("hw.cpufamily");
  }
  // Destroying a thread that is still joinable would terminate the process.
  for (std::thread& reader : readers)
    reader.join();
}

}  // namespace
