/*
 * Records the count of live Mach port names before a test and compares it afterwards.
 */
#include "platform/test/mach_name_leak_test.h"

#include "platform/mach/mach_testing.h"

void MachNameLeakTest::SetUp() {
  names_before_ = mach_testing::LiveNameCount();
}

void MachNameLeakTest::TearDown() {
  EXPECT_EQ(names_before_, mach_testing::LiveNameCount())
      << "the test did not free every Mach port name it made";
}
