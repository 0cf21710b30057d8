/*
 * Checks the conversions in both directions against tables of exact outputs, then against each
 * other and a second decoder over large input ranges. The table tests run each row through the
 * pointer overload, which also reports success, and the view overload, which returns only the
 * text. The later tests cover what rows cannot: a round trip through both directions, agreement of
 * the inline decoding paths with the general decoder, and the capacity left in the output. On a
 * failed table row the trace names the case.
 */
#include "base/strings/utf_string_conversions.h"

#include <gtest/gtest.h>

#include <stdint.h>

#include <string>

#include "base/strings/utf_string_conversion_utils.h"

namespace base {
namespace {

constexpr char16 kFFFD = 0xFFFD;

// Bytes are read as unsigned char because a negative plain char would be sign-extended on its way
// to snprintf: 0xC3 would print as FFFFFFC3 where char is signed.
std::string Hex(const std::string& bytes) {
  std::string out;
  for (unsigned char b : bytes) {
    // Room for two digits, a space and the terminating nul.
    char buf[4];
    snprintf(buf, sizeof(buf), "%02X ", b);
    out += buf;
  }
  return out;
}

// Malformed input: one U+FFFD per maximal subpart, i.e. per lead byte with
// the continuation bytes that were acceptable before the sequence broke, and
// per stray byte.
TEST(UtfStringConversionsTest, Utf8ToUtf16) {
  // The success flag is stated apart from the text because U+FFFD in the output does not prove an
  // error: the "replacement itself" row decodes EF BF BD to U+FFFD and expects true.
  struct Case {
    const char* name;
    // A plain literal converted to std::string ends at its first nul, so a row with a nul inside
    // must pass the length as well.
    std::string utf8;
    String16 utf16;
    bool success;
  } cases[] = {
      {"empty", "", u"", true},
      {"ascii", "abc", u"abc", true},
      {"embedded nul", std::string("a\0b", 3), String16(u"a\0b", 3), true},
      {"two bytes", "\xc3\xa9", u"\u00e9", true},
      {"two bytes max", "\xdf\xbf", u"\u07ff", true},
      {"euro", "\xe2\x82\xac", u"\u20ac", true},
      {"three bytes min", "\xe0\xa0\x80", u"\u0800", true},
      {"before surrogates", "\xed\x9f\xbf", u"\ud7ff", true},
      {"after surrogates", "\xee\x80\x80", u"\ue000", true},
      {"noncharacter", "\xef\xbf\xbe", u"\ufffe", true},
      {"replacement itself", "\xef\xbf\xbd", u"\ufffd", true},
      {"four bytes", "\xf0\x9f\x98\x80", u"\U0001F600", true},
      {"four bytes min", "\xf0\x90\x80\x80", u"\U00010000", true},
      {"four bytes max", "\xf4\x8f\xbf\xbf", u"\U0010FFFF", true},
      {"mixed", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z",
       u"a\u00e9\u20ac\U0001F600z", true},

      // Overlong forms.
      {"overlong C0", "\xc0\xaf", {kFFFD, kFFFD}, false},
      {"overlong C1", "\xc1\xbf", {kFFFD, kFFFD}, false},
      {"overlong E0", "\xe0\x80\xaf", {kFFFD, kFFFD, kFFFD}, false},
      {"overlong E0 9F", "\xe0\x9f\xbf", {kFFFD, kFFFD, kFFFD}, false},
      {"overlong F0", "\xf0\x80\x80\xaf", {kFFFD, kFFFD, kFFFD, kFFFD}, false},
      {"overlong F0 8F",
       "\xf0\x8f\xbf\xbf",
       {kFFFD, kFFFD, kFFFD, kFFFD},
       false},
      // Surrogates encoded in UTF-8, alone and as a CESU-8 pair.
      {"surrogate D800", "\xed\xa0\x80", {kFFFD, kFFFD, kFFFD}, false},
      {"surrogate DFFF", "\xed\xbf\xbf", {kFFFD, kFFFD, kFFFD}, false},
      {"surrogate pair",
       "\xed\xa0\xbd\xed\xb8\x80",
       {kFFFD, kFFFD, kFFFD, kFFFD, kFFFD, kFFFD},
       false},
      // Above U+10FFFF and bytes that never start a sequence.
      {"above 10FFFF", "\xf4\x90\x80\x80", {kFFFD, kFFFD, kFFFD, kFFFD}, false},
      {"F5", "\xf5\x80\x80\x80", {kFFFD, kFFFD, kFFFD, kFFFD}, false},
      {"F7", "\xf7\xbf\xbf\xbf", {kFFFD, kFFFD, kFFFD, kFFFD}, false},
      {"five-byte form",
       "\xf8\x88\x80\x80\x80",
       {kFFFD, kFFFD, kFFFD, kFFFD, kFFFD},
       false},
      {"FE FF", "\xfe\xff", {kFFFD, kFFFD}, false},
      {"FF between ascii", "a\xffz", {u'a', kFFFD, u'z'}, false},
      // Stray continuation bytes.
      {"lone continuation", "\x80", {kFFFD}, false},
      {"two continuations", "\xbf\x80", {kFFFD, kFFFD}, false},
      // Truncated sequences: what is present forms one subpart.
      {"truncated 2 of 2", "\xc3", {kFFFD}, false},
      {"truncated 2 of 3", "\xe2\x82", {kFFFD}, false},
      {"truncated 1 of 3", "\xe2", {kFFFD}, false},
      {"truncated 3 of 4", "\xf0\x9f\x98", {kFFFD}, false},
      {"truncated 2 of 4", "\xf0\x9f", {kFFFD}, false},
      {"truncated then ascii",
       "\xe2\x82"
       "A",
       {kFFFD, u'A'},
       false},
      {"truncated 3 of 4 then ascii",
       "\xf0\x9f\x98"
       "A",
       {kFFFD, u'A'},
       false},
      {"lead then ascii",
       "\xe2"
       "A",
       {kFFFD, u'A'},
       false},
      {"lead then lead", "\xc2\xe2\x82\xac", {kFFFD, u'\u20ac'}, false},
      {"truncated at end", "ab\xe0\xa0", {u'a', u'b', kFFFD}, false},
      // The sample of the Unicode Standard (U+FFFD substitution practice).
      {"standard sample",
       "\x61\xf1\x80\x80\xe1\x80\xc2\x62\x80\x63\x80\xbf\x64",
       {u'a', kFFFD, kFFFD, kFFFD, u'b', kFFFD, u'c', kFFFD, kFFFD, u'd'},
       false},
  };
  // In "truncated then ascii", E2 82 41, the lead enters the inline three-byte branch, 0x41 is no
  // continuation byte, and the general decoder replaces E2 82 with one unit. Decoding must then
  // resume at 0x41, not swallow it.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + Hex(c.utf8));
    // Old contents must be replaced, not appended to, on the ASCII path and for empty input too.
    String16 output = u"stale";
    EXPECT_EQ(c.success, Utf8ToUtf16(c.utf8.data(), c.utf8.size(), &output));
    EXPECT_EQ(c.utf16, output);
    EXPECT_EQ(c.utf16, Utf8ToUtf16(c.utf8));
  }
}

// A lead surrogate pairs only with the unit right after it. In "two leads then trail" the first
// D83D is followed by another lead and becomes EF BF BD; the second joins DE00: (0xD83D << 10) +
// 0xDE00 - 0x035FDC00 = 0x1F600, which is F0 9F 98 80.
TEST(UtfStringConversionsTest, Utf16ToUtf8) {
  struct Case {
    const char* name;
    String16 utf16;
    std::string utf8;
    bool success;
  } cases[] = {
      {"empty", u"", "", true},
      {"ascii", u"abc", "abc", true},
      {"nul", String16(1, 0), std::string(1, '\0'), true},
      {"bmp", u"A\u00e9\u20ac", "A\xc3\xa9\xe2\x82\xac", true},
      {"edges", u"\u007f\u0080\u07ff\u0800\uffff",
       "\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf", true},
      {"pair", u"\U0001F600", "\xf0\x9f\x98\x80", true},
      {"lowest pair", u"\U00010000", "\xf0\x90\x80\x80", true},
      {"highest pair", u"\U0010FFFF", "\xf4\x8f\xbf\xbf", true},
      {"lone lead", {0xD83D}, "\xef\xbf\xbd", false},
      {"lone trail", {0xDE00}, "\xef\xbf\xbd", false},
      {"reversed pair", {0xDE00, 0xD83D}, "\xef\xbf\xbd\xef\xbf\xbd", false},
      {"lead then ascii",
       {0xD83D, u'A'},
       "\xef\xbf\xbd"
       "A",
       false},
      {"two leads then trail",
       {0xD83D, 0xD83D, 0xDE00},
       "\xef\xbf\xbd\xf0\x9f\x98\x80",
       false},
      {"lead at end after pair",
       {0xD83D, 0xDE00, 0xDBFF},
       "\xf0\x9f\x98\x80\xef\xbf\xbd",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string output = "stale";
    EXPECT_EQ(c.success, Utf16ToUtf8(c.utf16.data(), c.utf16.size(), &output));
    EXPECT_EQ(c.utf8, output);
    EXPECT_EQ(c.utf8, Utf16ToUtf8(c.utf16));
  }
}

// Every valid code point survives UTF-8 -> UTF-16 -> UTF-8.
TEST(UtfStringConversionsTest, RoundTripOfAllCodePoints) {
  std::string utf8;
  for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogates have no well-formed UTF-8, so including them would make the conversion below
    // report failure.
    if (IsValidCodePoint(cp))
      WriteUnicodeCharacter(cp, &utf8);
  }
  String16 utf16;
  ASSERT_TRUE(Utf8ToUtf16(utf8.data(), utf8.size(), &utf16));
  // 0x10000 BMP units minus 0x800 surrogates, plus two units per
  // supplementary code point.
  EXPECT_EQ(0x10000u - 0x800u + 2u * 0x100000u, utf16.size());
  std::string back;
  ASSERT_TRUE(Utf16ToUtf8(utf16.data(), utf16.size(), &back));
  // Byte equality is the right test because a code point has exactly one well-formed UTF-8
  // encoding.
  EXPECT_EQ(utf8, back);
}

// The inline two- and three-byte paths must agree with the general decoder
// (reached through ReadUnicodeCharacter) on every input of that shape.
TEST(UtfStringConversionsTest, InlinePathsMatchGeneralDecoder) {
  // The loop adds one to i after each call, so ReadUnicodeCharacter has to leave i on the last
  // byte it used, both for a character and for a bad subpart. One failure makes the result false
  // for the whole input.
  auto reference = [](const std::string& utf8, bool* success) {
    String16 out;
    *success = true;
    for (int32_t i = 0; i < static_cast<int32_t>(utf8.size()); ++i) {
      uint32_t cp;
      if (!ReadUnicodeCharacter(utf8.data(), static_cast<int32_t>(utf8.size()),
                                &i, &cp)) {
        *success = false;
        cp = 0xFFFD;
      }
      if (cp >= 0x10000) {
        // For 0x1F600 the offset 0xF600 >> 10 is 0x3D, giving D83D. The trail needs no
        // subtraction, as 0x10000 has its low ten bits clear: 0x200 gives DE00.
        out.push_back(static_cast<char16>(0xD800 + ((cp - 0x10000) >> 10)));
        out.push_back(static_cast<char16>(0xDC00 + (cp & 0x3FF)));
      } else {
        out.push_back(static_cast<char16>(cp));
      }
    }
    return out;
  };
  std::string input(3, '\0');
  String16 output;
  // C0 and C1 are included as leads that the two-byte path must refuse. After a two-byte character
  // the third byte is decoded on its own, so the index step is checked too: C3 A9 41 gives 00E9
  // 0041.
  for (int lead = 0xC0; lead <= 0xEF; ++lead) {
    for (int second = 0; second <= 0xFF; ++second) {
      for (int third = 0; third <= 0xFF; ++third) {
        input[0] = static_cast<char>(lead);
        input[1] = static_cast<char>(second);
        input[2] = static_cast<char>(third);
        bool expected_success;
        String16 expected = reference(input, &expected_success);
        bool success = Utf8ToUtf16(input.data(), input.size(), &output);
        // A plain comparison lets the test stop at the first mismatch; an EXPECT per input could
        // print up to 48 * 65536 failures.
        if (expected != output || expected_success != success) {
          ADD_FAILURE() << Hex(input);
          return;
        }
      }
    }
  }
}

// The text is non-ASCII so that the oversized buffer is used: 500 two-byte characters give room
// for 1000 units, of which 500 are filled. The capacity checks rely on the library acting on
// shrink_to_fit, which the C++ standard treats as a request.
TEST(UtfStringConversionsTest, OutputIsShrunkToFit) {
  std::string utf8;
  for (int i = 0; i < 500; ++i)
    utf8 += "\xc3\xa9";
  String16 utf16;
  ASSERT_TRUE(Utf8ToUtf16(utf8.data(), utf8.size(), &utf16));
  EXPECT_EQ(500u, utf16.size());
  EXPECT_LT(utf16.capacity(), utf8.size());

  std::string back;
  ASSERT_TRUE(Utf16ToUtf8(utf16.data(), utf16.size(), &back));
  EXPECT_EQ(utf8, back);
  // The way back starts with 3 * 500 = 1500 bytes and fills 1000.
  EXPECT_LT(back.capacity(), 3 * utf16.size());
}

}  // namespace
}  // namespace base
