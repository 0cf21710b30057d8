/*
 * Looks up addresses in the running test binary and checks the three outcomes: code of the program
 * itself yields its file, a libm function yields that library, and memory of no image yields 0.
 */
#include "platform/dlfcn.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "platform/foundation/dyld.h"

namespace {

std::string Executable() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buffer(size);
  EXPECT_EQ(_NSGetExecutablePath(buffer.data(), &size), 0);
  return buffer.data();
}

void FunctionInTheExecutable() {}

TEST(DlfcnTest, MainProgramIsNamedByItsFile) {
  Dl_info info = {};
  ASSERT_NE(dladdr(reinterpret_cast<const void*>(&FunctionInTheExecutable),
                   &info),
            0);
  ASSERT_NE(info.dli_fname, nullptr);
  EXPECT_EQ(std::string(info.dli_fname), Executable());
  EXPECT_EQ(info.dli_fname[0], '/');
}

TEST(DlfcnTest, SharedLibrariesAreNamedAsTheLoaderHasThem) {
  Dl_info info = {};
  // The typed pointer selects the double overload of cos; a cast applied straight to &cos could
  // not choose between overloads.
  double (*function)(double) = &cos;
  ASSERT_NE(dladdr(reinterpret_cast<const void*>(function), &info), 0);
  ASSERT_NE(info.dli_fname, nullptr);
  EXPECT_NE(std::string(info.dli_fname), Executable());
  EXPECT_NE(std::string(info.dli_fname).find("libm"), std::string::npos);
}

TEST(DlfcnTest, AddressOutsideAnyImageIsNotFound) {
  Dl_info info = {};
  // A local variable lies in no loaded image's segments.
  int on_the_stack = 0;
  EXPECT_EQ(dladdr(&on_the_stack, &info), 0);
}

}  // namespace
