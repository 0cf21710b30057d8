#include "base/strings/stringprintf.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <stdarg.h>
#include <wchar.h>

#include <string>

namespace base {
namespace {

// Formats and arguments are vsnprintf's; only the plumbing is ours.
TEST(StringPrintfTest, Formats) {
  EXPECT_EQ("", StringPrintf("%s", ""));
  EXPECT_EQ("7 -3 ff 1.50 x abc %", StringPrintf("%d %lld %x %.2f %c %s %%", 7,
                                                 -3LL, 255, 1.5, 'x', "abc"));
  EXPECT_EQ(std::string("a\0b", 3), StringPrintf("a%cb", '\0'));
}

TEST(StringPrintfTest, AppendKeepsExistingText) {
  std::string s = "prefix:";
  StringAppendF(&s, "%d", 42);
  StringAppendF(&s, "%s", "");
  EXPECT_EQ("prefix:42", s);
}

void AppendV(std::string* dst, const char* format, ...) PRINTF_FORMAT(2, 3);
void AppendV(std::string* dst, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  StringAppendV(dst, format, ap);
  // StringAppendV works on copies, so |ap| is still at the first argument.
  int first = va_arg(ap, int);
  va_end(ap);
  StringAppendF(dst, "|%d", first);
}

TEST(StringPrintfTest, AppendVLeavesArgumentListUnconsumed) {
  std::string s;
  AppendV(&s, "%d-%d", 11, 22);
  EXPECT_EQ("11-22|11", s);
}

// Lengths around the 1024-byte stack buffer: up to 1023 bytes fit it, longer
// output takes a heap buffer of exactly the needed size.
TEST(StringPrintfTest, OutputAroundStackBufferSize) {
  for (size_t length : {1022, 1023, 1024, 1025, 2048, 5000, 100000}) {
    SCOPED_TRACE(length);
    std::string arg(length, 'x');
    arg[0] = '<';
    arg[length - 1] = '>';
    std::string s = "pre";
    StringAppendF(&s, "%s", arg.c_str());
    EXPECT_EQ("pre" + arg, s);
  }
}

TEST(StringPrintfTest, ErrnoIsPreserved) {
  const std::string long_arg(5000, 'y');
  struct Case {
    const char* name;
    std::string (*format)(const std::string&);
  } cases[] = {
      {"short", [](const std::string&) { return StringPrintf("%d", 1); }},
      {"long",
       [](const std::string& a) { return StringPrintf("%s", a.c_str()); }},
      {"error",
       [](const std::string&) { return StringPrintf("%ls", L"\xd800"); }},
  };
  for (int saved : {0, EINVAL, ENOENT}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << " errno " << saved);
      errno = saved;
      std::string result = c.format(long_arg);
      EXPECT_EQ(saved, errno);
    }
  }
}

TEST(StringPrintfTest, FormattingErrorAppendsNothing) {
  // A wide string with a lone surrogate cannot be converted to bytes.
  std::string s = "keep";
  errno = ERANGE;
  StringAppendF(&s, "%s %ls", "lost", L"a\xd800");
  EXPECT_EQ("keep", s);
  EXPECT_EQ(ERANGE, errno);

  // The same after the stack attempt overflowed into the heap path.
  const std::string long_arg(3000, 'z');
  StringAppendF(&s, "%s %ls", long_arg.c_str(), L"a\xd800");
  EXPECT_EQ("keep", s);
}

TEST(StringPrintfTest, OutputLimitIs32MiB) {
  constexpr int kLimit = 32 * 1024 * 1024;
  // kLimit - 1 characters plus the terminator fill exactly 32 MiB.
  std::string s = StringPrintf("%*s", kLimit - 1, "");
  EXPECT_EQ(static_cast<size_t>(kLimit - 1), s.size());
  EXPECT_EQ(std::string::npos, s.find_first_not_of(' '));

  std::string too_long = "keep";
  errno = EDOM;
  StringAppendF(&too_long, "%*s", kLimit, "");
  EXPECT_EQ("keep", too_long);
  EXPECT_EQ(EDOM, errno);
}

TEST(StringPrintfTest, SaveAndClearErrno) {
  errno = EBADF;
  int saved = 0;
  SaveAndClearErrno(&saved);
  EXPECT_EQ(EBADF, saved);
  EXPECT_EQ(0, errno);
}

}  // namespace
}  // namespace base
