/*
 * Checks the formatter against the C library rather than against fixed texts: most lines are
 * formatted both ways and compared. Format and Reference wrap the two sides as variadic functions,
 * and the comparing macro starts from a string that already holds text, so leftovers would show up
 * as a difference. The first group uses conversions the formatter does itself, the second those
 * that make it fall back, and the last tests look at the string's buffer and contents directly.
 */
#include "nuvela_base/logger/log_format.h"

#include <limits.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include <string>

#include "gtest/gtest.h"

namespace nuvela {
namespace internal {
namespace {

// What the C library makes of the same call: the reference.
std::string Reference(const char* format, ...) PRINTF_FORMAT(1, 2);
// Two passes: the first, with no buffer, only measures the length, and uses a copy because the
// second needs the arguments from the start.
std::string Reference(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list size_args;
  va_copy(size_args, args);
  const int n = vsnprintf(nullptr, 0, format, size_args);
  va_end(size_args);
  std::string text;
  // A failure or an empty result leaves the text empty, the same outcome FormatLogText gives.
  if (n > 0) {
    text.resize(static_cast<size_t>(n));
    vsnprintf(&text[0], text.size() + 1, format, args);
  }
  va_end(args);
  return text;
}

void Format(std::string* out, const char* format, ...) PRINTF_FORMAT(2, 3);
// FormatLogText takes a va_list, which only a variadic function can make from plain arguments.
void Format(std::string* out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  FormatLogText(format, args, out);
  va_end(args);
}

// Formats into a string that already holds an earlier line, and compares
// with the C library.
#define EXPECT_SAME_AS_LIBRARY(...)                         \
  do {                                                      \
    std::string out = "an earlier, longer line's text ...";  \
    Format(&out, __VA_ARGS__);                              \
    EXPECT_EQ(Reference(__VA_ARGS__), out) << #__VA_ARGS__; \
  } while (0)

TEST(LogFormatTest, SimpleConversionsMatchTheLibrary) {
  EXPECT_SAME_AS_LIBRARY("plain text, no conversion");
  EXPECT_SAME_AS_LIBRARY("%s", "");
  EXPECT_SAME_AS_LIBRARY("producer %d line %d: audio frame processed, %s", 3,
                         12345, "level ok");
  // INT_MIN has no positive counterpart in int, so it catches a sign handled by plain negation.
  EXPECT_SAME_AS_LIBRARY("%d %d %d %i", 0, -1, INT_MIN, INT_MAX);
  EXPECT_SAME_AS_LIBRARY("%u %u %x %X", 0u, UINT_MAX, 0xdeadbeefu, 0xabcdefu);
  EXPECT_SAME_AS_LIBRARY("%ld %lu %lx", LONG_MIN, ULONG_MAX, 0x1234abcdUL);
  EXPECT_SAME_AS_LIBRARY("%lld %llu %llX", LLONG_MIN, ULLONG_MAX,
                         0xfedcba9876543210ULL);
  EXPECT_SAME_AS_LIBRARY("%jd %ju %jx", INTMAX_MIN, UINTMAX_MAX,
                         static_cast<uintmax_t>(255));
  EXPECT_SAME_AS_LIBRARY("%zu %zd %zx", SIZE_MAX, static_cast<ssize_t>(-5),
                         static_cast<size_t>(4096));
  // -1 under %tu has to come out as the largest value of that width.
  EXPECT_SAME_AS_LIBRARY("%td %tu", static_cast<ptrdiff_t>(-77),
                         static_cast<ptrdiff_t>(-1));
  // A '%' that arrives as an argument is plain text. 200 does not fit a signed char and must still
  // give the same byte.
  EXPECT_SAME_AS_LIBRARY("%c%c%c", 'a', '%', 200);
  // %% takes no argument, and the d after the second one is literal: "100% of it, %d stays".
  EXPECT_SAME_AS_LIBRARY("100%% of %s, %%d stays", "it");
  EXPECT_SAME_AS_LIBRARY("%s%s%s", "a", "", "ccc");
}

// Everything else goes to the library, which must then see the arguments
// from the start.
TEST(LogFormatTest, OtherConversionsMatchTheLibrary) {
  // The 1 has already been taken when %5d turns up, so a fallback that went on from there would
  // print the 2 first.
  EXPECT_SAME_AS_LIBRARY("%d then %5d", 1, 2);
  EXPECT_SAME_AS_LIBRARY("%s then %-6s|", "a", "b");
  EXPECT_SAME_AS_LIBRARY("%d %.3f %s", 7, 1.23456, "x");
  EXPECT_SAME_AS_LIBRARY("%d %f %e %g", 1, 0.5, 1e300, -0.0);
  EXPECT_SAME_AS_LIBRARY("%p %d", static_cast<void*>(nullptr), 3);
  EXPECT_SAME_AS_LIBRARY("%hd %hhu %d", static_cast<short>(-3),
                         static_cast<unsigned char>(250), 4);
  EXPECT_SAME_AS_LIBRARY("%05d %+d % d %#x", 42, 42, 42, 42u);
  // Each star takes an int of its own ahead of the value: width 4 for the 7 and precision 2 for
  // the string give "   7|ab|".
  EXPECT_SAME_AS_LIBRARY("%*d|%.*s|", 4, 7, 2, "abcdef");
  // Hidden from the compiler's format checks, which know it is null.
  const char* volatile null_text = nullptr;
  // What a null string prints as is left to the library; only the agreement is checked.
  EXPECT_SAME_AS_LIBRARY("%d %s %d", 1, null_text, 2);
  EXPECT_SAME_AS_LIBRARY("%Lf", 2.5L);
}

TEST(LogFormatTest, EmptyResultsMatchTheLibrary) {
  EXPECT_SAME_AS_LIBRARY("%s", "");
  std::string out = "left over";
  // An empty result must still replace the earlier text.
  Format(&out, "%s", "");
  EXPECT_TRUE(out.empty());
}

TEST(LogFormatTest, LongLinesGrowAndTheBufferIsKept) {
  const std::string long_text(1000, 'x');
  std::string out;
  Format(&out, "<%s> %d", long_text.c_str(), 5);
  EXPECT_EQ("<" + long_text + "> 5", out);
  const char* buffer = out.data();
  const size_t capacity = out.capacity();
  Format(&out, "short %d", 1);
  EXPECT_EQ("short 1", out);
  // The same address and capacity show that a short line after a long one neither reallocates nor
  // shrinks the buffer.
  EXPECT_EQ(buffer, out.data());
  EXPECT_EQ(capacity, out.capacity());
  // A line longer than the buffer through the library's path too.
  const std::string longer(3000, 'y');
  // The width in %5d forces the fallback, and 6 + 3000 characters make it grow the string and
  // format a second time.
  Format(&out, "%5d %s", 9, longer.c_str());
  EXPECT_EQ("    9 " + longer, out);
}

TEST(LogFormatTest, NulCharacterIsKept) {
  std::string out;
  Format(&out, "a%cb", 0);
  // The length is given because a string built from the literal alone would end at the NUL and
  // hold just "a".
  EXPECT_EQ(std::string("a\0b", 3), out);
}

}  // namespace
}  // namespace internal
}  // namespace nuvela
