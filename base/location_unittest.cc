/*
 * Checks what a Location stores, how it prints, and that FROM_HERE records the place where it is
 * written. The printing and copying tests build Locations from made-up fields, while the last test
 * compares a captured program counter with the address of a helper function.
 */
#include "base/location.h"

#include <stdint.h>
#include <stdio.h>

#include <string>

#include <gtest/gtest.h>

#include "base/compiler_specific.h"

namespace base {
namespace {

// The look of %p depends on the C library (a null pointer above all), so expected texts are made
// with the same format.
std::string FormatPointer(const void* pointer) {
  char text[32];
  snprintf(text, sizeof(text), "%p", pointer);
  return text;
}

TEST(LocationTest, DefaultHasNoFileLineMinusOneAndNoProgramCounter) {
  Location location;
  EXPECT_EQ(nullptr, location.file_name());
  EXPECT_EQ(-1, location.line_number());
  EXPECT_EQ(nullptr, location.program_counter());
  EXPECT_EQ("pc:" + FormatPointer(nullptr), location.ToString());
}

TEST(LocationTest, ToString) {
  // Only its address matters, as a non-null program counter.
  static int anchor;
  const struct {
    const char* file;
    int line;
    const void* pc;
    std::string expected;
  } kCases[] = {
      {"base/task/post.cc", 149, nullptr, "@base/task/post.cc:149"},
      {"a.cc", 0, &anchor, "@a.cc:0"},  // the file wins over the pc
      {"", 7, nullptr, "@:7"},
      {nullptr, 12, &anchor, "pc:" + FormatPointer(&anchor)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.expected, Location(c.file, c.line, c.pc).ToString());
  }
}

TEST(LocationTest, CopyKeepsAllFields) {
  static int anchor;
  Location original("x.cc", 3, &anchor);
  Location copy = original;
  EXPECT_STREQ("x.cc", copy.file_name());
  EXPECT_EQ(3, copy.line_number());
  EXPECT_EQ(&anchor, copy.program_counter());
  Location assigned;
  assigned = original;
  EXPECT_EQ(original.ToString(), assigned.ToString());
  EXPECT_EQ(&anchor, assigned.program_counter());
}

// Must stay a function of its own: inlined, its program counter would lie in the test body and the
// range check below would fail.
NOINLINE Location LocationInHelper() {
  return FROM_HERE;
}

TEST(LocationTest, FromHereRecordsRelativeFileLineAndCallerPc) {
  // The + 1 holds only while FROM_HERE stands on the very next line, so keep the two adjacent.
  const int line = __LINE__ + 1;
  Location here = FROM_HERE;
  EXPECT_STREQ("base/location_unittest.cc", here.file_name());
  EXPECT_EQ(line, here.line_number());
  EXPECT_EQ("@base/location_unittest.cc:" + std::to_string(line),
            here.ToString());

  // The program counter points into the function that wrote FROM_HERE.
  Location helper = LocationInHelper();
  uintptr_t start = reinterpret_cast<uintptr_t>(&LocationInHelper);
  uintptr_t pc = reinterpret_cast<uintptr_t>(helper.program_counter());
  EXPECT_GT(pc, start);
  // 512 bytes is a generous bound for so small a function, not its measured size.
  EXPECT_LT(pc, start + 512);
  // Both calls run the same FROM_HERE, so the return address is the same.
  EXPECT_EQ(helper.program_counter(), LocationInHelper().program_counter());
  EXPECT_NE(here.program_counter(), helper.program_counter());
}

}  // namespace
}  // namespace base
