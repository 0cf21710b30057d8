/*
 * Feeds made-up sysctl values to the CPU detection and checks the answers derived from them, then
 * checks the no-op thread settings and the masking of Option. Queries answer from a stored record,
 * so a test must first create its overrides and then call redetect_cpu_for_testing before asking
 * anything. The overrides are scoped objects and have to stay alive until that detection has run.
 */
#include "qvex/cpu.h"

#include <optional>

#include "gtest/gtest.h"
#include "platform/sys/sysctl_testing.h"
#include "qvex/cpu_testing.h"
#include "qvex/option.h"
#include "qvex/testing/log_capture.h"

namespace qvex {
namespace {

class CpuTest : public ::testing::Test {
 protected:
  // Runs after the test body's local overrides are destroyed, so the record is rebuilt without
  // them and later tests do not inherit made-up values.
  ~CpuTest() override { redetect_cpu_for_testing(); }
};

TEST_F(CpuTest, BigCoresAndPhysicalCounts) {
  struct Case {
    int ncpu, physical, nperflevels, perf0;
    int big, physical_big;
  } cases[] = {
      {6, 6, 2, 4, 4, 4},
      {6, 4, 2, 4, 4, 2},
      {8, 8, 1, 0, 8, 8},
      {6, 6, 2, 0, 6, 6},  // perflevel0 missing: empty set, all CPUs
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::Message() << tc.ncpu << " " << tc.physical << " "
                                    << tc.nperflevels << " " << tc.perf0);
    ScopedSysctlOverride ncpu("hw.ncpu", tc.ncpu);
    ScopedSysctlOverride physical("hw.physicalcpu_max", tc.physical);
    ScopedSysctlOverride levels("hw.nperflevels", tc.nperflevels);
    // A 0 in the table means that the key is absent rather than present with value 0.
    ScopedSysctlOverride perf0("hw.perflevel0.logicalcpu_max",
                               tc.perf0 ? std::optional<int32_t>(tc.perf0)
                                        : std::nullopt);
    redetect_cpu_for_testing();
    EXPECT_EQ(get_big_cpu_count(), tc.big);
    // In the row with 6 CPUs and 4 physical the counts differ, so the answer is 6 - 4 = 2 although
    // there are 4 big cores. In the other rows they are equal and the big-core count is used.
    EXPECT_EQ(get_physical_big_cpu_count(), tc.physical_big);
    // The Option is built after the new detection because its default thread count comes from the
    // detected values.
    EXPECT_EQ(Option().num_threads, tc.physical_big);
  }
}

TEST_F(CpuTest, Level2CachePerCore) {
  {
    ScopedSysctlOverride size("hw.perflevel0.l2cachesize", 16777216);
    ScopedSysctlOverride share("hw.perflevel0.cpusperl2", 4);
    redetect_cpu_for_testing();
    EXPECT_EQ(get_cpu_level2_cache_size(), 4194304);
  }
  // An absent size reads as 0, and 0 divided by any sharing count stays 0, so the fallback appears
  // whatever the host reports for sharing.
  ScopedSysctlOverride size("hw.perflevel0.l2cachesize", std::nullopt);
  redetect_cpu_for_testing();
  EXPECT_EQ(get_cpu_level2_cache_size(), 262144);
}

TEST_F(CpuTest, FamiliesAndFlagsTurnFeaturesOn) {
  // The order is shared by three things: the flag index in each case, the columns of expect and
  // the checks at the end of the loop.
  const char* kFlags[] = {"hw.optional.arm.FEAT_FP16", "hw.optional.arm.FEAT_DotProd",
                          "hw.optional.arm.FEAT_FHM", "hw.optional.arm.FEAT_BF16",
                          "hw.optional.arm.FEAT_I8MM"};
  struct Case {
    uint32_t family;
    int flag;  // index of a flag set to 1, -1 none
    int expect[5];
  } cases[] = {
      {0x8765EDEA, -1, {1, 1, 1, 1, 1}},
      {0x07D34B9F, -1, {1, 0, 0, 0, 0}},
      {0x1B588BB3, -1, {1, 1, 1, 0, 0}},
      {0, -1, {0, 0, 0, 0, 0}},
      {0, 3, {0, 0, 0, 1, 0}},
      {0, 4, {0, 0, 0, 0, 1}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << tc.family << " " << tc.flag);
    // 0x8765EDEA does not fit a positive int32_t, so it goes in as a negative number and detection
    // casts it back.
    ScopedSysctlOverride family("hw.cpufamily", static_cast<int32_t>(tc.family));
    // All five flags are overridden in each case, four or five of them with 0, so the host's own
    // features cannot turn an answer on. With family 0 and flag 3 only the bf16 query may answer
    // 1.
    ScopedSysctlOverride f0(kFlags[0], tc.flag == 0);
    ScopedSysctlOverride f1(kFlags[1], tc.flag == 1);
    ScopedSysctlOverride f2(kFlags[2], tc.flag == 2);
    ScopedSysctlOverride f3(kFlags[3], tc.flag == 3);
    ScopedSysctlOverride f4(kFlags[4], tc.flag == 4);
    redetect_cpu_for_testing();
    EXPECT_EQ(cpu_support_arm_fp16(), tc.expect[0]);
    EXPECT_EQ(cpu_support_arm_dotprod(), tc.expect[1]);
    EXPECT_EQ(cpu_support_arm_fhm(), tc.expect[2]);
    EXPECT_EQ(cpu_support_arm_bf16(), tc.expect[3]);
    EXPECT_EQ(cpu_support_arm_i8mm(), tc.expect[4]);
  }
}

TEST_F(CpuTest, DenormalModes) {
  testing::LogCapture log;
  EXPECT_EQ(set_denormals_zero(3), 0);
  // Has to come before the call with mode 4, which logs the very text that must be absent here.
  EXPECT_FALSE(log.Contains("not supported"));
  EXPECT_EQ(set_denormals_zero(4), -1);
  EXPECT_TRUE(log.Contains("denormals_zero 4 not supported"));
  EXPECT_EQ(set_block_time(7), 7);
  EXPECT_EQ(get_block_time(), 0);
  EXPECT_EQ(cpu_support_fp16_storage(), 1);
}

TEST(OptionTest, MaskedOptionClearsOnlyTheMaskedSwitches) {
  Option opt;
  // A value other than 1, so that the 1 expected below can only come from the masking.
  opt.num_threads = 6;
  // 0x82 has bits 1 and 7 set. The checks expect two half-precision switches off and a single
  // thread, with the other tested switches left on.
  Option m = get_masked_option(opt, 0x82);
  EXPECT_FALSE(m.use_fp16_storage);
  EXPECT_FALSE(m.use_fp16_packed);
  EXPECT_EQ(m.num_threads, 1);
  EXPECT_TRUE(m.use_fp16_arithmetic);
  EXPECT_TRUE(m.use_packing_layout);
  EXPECT_TRUE(m.use_int8_storage);
  Option all = get_masked_option(opt, 0xFF);
  EXPECT_FALSE(all.use_fp16_arithmetic);
  EXPECT_FALSE(all.use_bf16_storage);
  EXPECT_FALSE(all.use_int8_packed);
  EXPECT_FALSE(all.use_sgemm_convolution);
  EXPECT_FALSE(all.use_winograd_convolution);
  // Still on with the low eight bits all set, so none of those bits controls this switch.
  EXPECT_TRUE(all.use_winograd23_convolution);
}

}  // namespace
}  // namespace qvex
