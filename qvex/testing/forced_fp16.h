// A test fixture that makes the processor report half-precision arithmetic
// for the life of each test, so that the layers take their half-precision
// paths on every build; the detected profile returns afterwards.
#ifndef QVEX_TESTING_FORCED_FP16_H_
#define QVEX_TESTING_FORCED_FP16_H_

#include <memory>

#include "gtest/gtest.h"
#include "platform/sys/sysctl_testing.h"
#include "qvex/cpu_testing.h"

namespace qvex {

class ForcedFp16Test : public ::testing::Test {
 protected:
  void SetUp() override {
    fp16_ = std::make_unique<ScopedSysctlOverride>("hw.optional.arm.FEAT_FP16",
                                                   1);
    redetect_cpu_for_testing();
  }
  void TearDown() override {
    fp16_.reset();
    redetect_cpu_for_testing();
  }

 private:
  std::unique_ptr<ScopedSysctlOverride> fp16_;
};

}  // namespace qvex

#endif  // QVEX_TESTING_FORCED_FP16_H_
