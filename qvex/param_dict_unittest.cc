/*
 * Checks ParamDict by parsing short texts from memory and reading the entries back through the
 * getters and type codes. Parse wraps a string in a DataReaderFromMemory, so most cases need only
 * a literal. The remaining tests cover refused memory, rejected text with its log message, and a
 * buffer that ends in the middle of a number.
 */
#include "qvex/param_dict.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "gtest/gtest.h"
#include "qvex/allocator.h"
#include "qvex/data_reader.h"
#include "qvex/testing/log_capture.h"

namespace qvex {
namespace {

int Parse(ParamDict& pd, const std::string& text) {
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(text.data());
  DataReaderFromMemory dr(cursor, text.size());
  return pd.load_param(dr);
}

TEST(ParamDictTest, ScalarsAndArrays) {
  ParamDict pd;
  ASSERT_EQ(Parse(pd, "0=1 1=2.5 -23302=2,3,4.5"), 0);
  EXPECT_EQ(pd.get_int(0, 9), 1);
  EXPECT_EQ(pd.get_float(1, 0.f), 2.5f);
  Tensor a = pd.get_array(2, Tensor());
  ASSERT_EQ(a.w, 2);
  EXPECT_EQ(a.ptr<int>()[0], 3);
  EXPECT_EQ(a.ptr<float>()[1], 4.5f);
  EXPECT_EQ(pd.type(2), 6);
  EXPECT_EQ(pd.get_int(5, 42), 42);
}

void* RefuseEverything(size_t) {
  return nullptr;
}

// When the runtime's hooks refuse its table (a test's, or a pool that is
// out of blocks), the dictionary takes it from the C++ heap and works.
TEST(ParamDictTest, WorksWhileTheRuntimeRefusesMemory) {
  set_memory_hooks(RefuseEverything, free);
  {
    // The inner scope destroys the dictionary before the normal hooks return, so its table is both
    // taken and given back while the refusing hook is installed.
    ParamDict pd;
    ASSERT_EQ(Parse(pd, "0=7 3=1.5"), 0);
    pd.set_int(4, 9);
    EXPECT_EQ(pd.get_int(0, 0), 7);
    EXPECT_EQ(pd.get_float(3, 0.f), 1.5f);
    EXPECT_EQ(pd.get_int(4, 0), 9);
  }
  set_memory_hooks(malloc, free);
}

// The text 0.0000000001234 has exactly 15 characters, the most a token can hold, so no digit is
// lost. In 0x10 the %d conversion stops at the x and stores 0.
TEST(ParamDictTest, TokensAndTheirValues) {
  struct Case {
    const char* text;
    bool is_float;
    float f;
    int i;
  } cases[] = {
      {"31=0x10", false, 0, 0},   {"0=1e3", true, 1000.f, 0},
      {"0=1E-2", true, 0.01f, 0}, {"0=100", false, 0, 100},
      {"0=.5", true, 0.5f, 0},    {"0=0.0000000001234", true, 1.234e-10f, 0},
      {"0=-7", false, 0, -7},     {"0=-2.25", true, -2.25f, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    ParamDict pd;
    ASSERT_EQ(Parse(pd, tc.text), 0);
    const int id = tc.text[0] == '3' ? 31 : 0;
    if (tc.is_float) {
      EXPECT_EQ(pd.type(id), 3);
      EXPECT_FLOAT_EQ(pd.get_float(id, 0.f), tc.f);
    } else {
      EXPECT_EQ(pd.type(id), 2);
      // The default of 1 matches no expected value in the table, so a stored 0 cannot be mistaken
      // for an unset entry.
      EXPECT_EQ(pd.get_int(id, 1), tc.i);
    }
  }
}

TEST(ParamDictTest, IntReadAsFloatKeepsItsBits) {
  ParamDict pd;
  ASSERT_EQ(Parse(pd, "0=5"), 0);
  const float f = pd.get_float(0, 0.f);
  int bits;
  memcpy(&bits, &f, 4);
  EXPECT_EQ(bits, 5);
}

TEST(ParamDictTest, WhiteSpaceOnlyIsEmpty) {
  ParamDict pd;
  // Set beforehand to show that load_param clears old entries even when the text holds none.
  pd.set_int(3, 1);
  EXPECT_EQ(Parse(pd, "  \n\t "), 0);
  EXPECT_EQ(pd.type(3), 0);
}

// Array ids are reported after mapping: -23332 shows as 32, and -2147483648 as 2147460348.
TEST(ParamDictTest, MalformedTextFailsWithItsMessage) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"32=1", "id < QVEX_MAX_PARAM_COUNT failed (id=32"},
      {"-23332=1,1", "id < QVEX_MAX_PARAM_COUNT failed (id=32"},
      {"-5=1", "id < QVEX_MAX_PARAM_COUNT failed (id=-5"},
      {"-2147483648=1", "id < QVEX_MAX_PARAM_COUNT failed (id=2147460348"},
      {"-23300=x", "ParamDict read array length failed"},
      {"-23300=-1", "ParamDict read array length failed"},
      {"-23300=3,1,2", "ParamDict read array element failed"},
      {"-23300=2000000000,1", "ParamDict read array element failed"},
      {"-23300=1,x", "ParamDict parse array element failed"},
      {"0=", "ParamDict read value failed"},
      {"0=abc", "ParamDict parse value failed"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    testing::LogCapture log;
    ParamDict pd;
    EXPECT_EQ(Parse(pd, tc.text), -1);
    EXPECT_TRUE(log.Contains(tc.message));
  }
}

TEST(ParamDictTest, ParseStopsAtTheEndOfTheBuffer) {
  // The digits after the buffer's end must not be read.
  const char text[] = "0=12345";
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(text);
  // Four bytes cover 0=12, so the parsed value must be 12.
  DataReaderFromMemory dr(cursor, 4);
  ParamDict pd;
  ASSERT_EQ(pd.load_param(dr), 0);
  EXPECT_EQ(pd.get_int(0, 0), 12);
}

}  // namespace
}  // namespace qvex
