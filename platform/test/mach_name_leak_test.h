// MachNameLeakTest: a test fixture that fails a test which ends with more or
// fewer names in the process's Mach port name space than it began with, so
// that every port, port set and right a test makes is seen to be given back.
//
//   class PumpTest : public MachNameLeakTest {
//     void TearDown() override {
//       pump_.reset();                  // free what the test holds first
//       MachNameLeakTest::TearDown();   // then count
//     }
//   };
//
// A fixture that overrides SetUp or TearDown calls this one's: SetUp first,
// TearDown last. Tests that leave threads holding names running past their
// end cannot use it.
#ifndef PLATFORM_TEST_MACH_NAME_LEAK_TEST_H_
#define PLATFORM_TEST_MACH_NAME_LEAK_TEST_H_

#include <gtest/gtest.h>

class MachNameLeakTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 private:
  int names_before_ = 0;
};

#endif  // PLATFORM_TEST_MACH_NAME_LEAK_TEST_H_
