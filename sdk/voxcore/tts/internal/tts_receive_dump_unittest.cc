/*
 * Checks the exact dump names for ordinary, empty, path-like, binary and overlong ids, and that no
 * result holds a slash or two dots in a row.
 */
#include "sdk/voxcore/tts/internal/tts_receive_dump.h"

#include <string>

#include "gtest/gtest.h"

namespace nuvela {
namespace voxcore {
namespace tts {
namespace {

TEST(TtsReceiveDumpFileNameTest, KeepsNamesInsideTheDumpDirectory) {
  struct Case {
    std::string text_id;
    std::string expected;
  };
  // The id with a NUL needs its explicit length, or the string would end at "a". The three-byte
  // UTF-8 character becomes three underscores, and the separator adds the fourth.
  const Case cases[] = {
      {"t1", "t1_16000-1.pcm"},
      {"", "_16000-1.pcm"},
      {"a.b-c_D9", "a.b-c_D9_16000-1.pcm"},
      {"../etc/x", "___etc_x_16000-1.pcm"},
      {"..", "___16000-1.pcm"},
      {".", "._16000-1.pcm"},
      {"a...b", "a___b_16000-1.pcm"},
      {"/abs", "_abs_16000-1.pcm"},
      {"a\\b", "a_b_16000-1.pcm"},
      {std::string("a\0b", 3), "a_b_16000-1.pcm"},
      {"\xE4\xBD\xA0", "____16000-1.pcm"},
      {"a b", "a_b_16000-1.pcm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text_id);
    const std::string name = TtsReceiveDumpFileName(c.text_id, 16000, 1);
    EXPECT_EQ(name, c.expected);
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_EQ(name.find(".."), std::string::npos);
  }
}

TEST(TtsReceiveDumpFileNameTest, LongIdsAreCutAndFormatIsWritten) {
  // 200 id bytes and the 12-byte suffix make 212.
  const std::string name =
      TtsReceiveDumpFileName(std::string(1000, 'x'), 48000, 2);
  EXPECT_EQ(name, std::string(kMaxDumpTextIdBytes, 'x') + "_48000-2.pcm");
  EXPECT_LE(name.size(), 255u);
  // A cut right after a dot does not join it with the suffix's text.
  const std::string dotted = std::string(kMaxDumpTextIdBytes - 1, 'x') + "..";
  // The first dot is the last byte kept and the second is cut off, yet the first still turns into
  // "_".
  EXPECT_EQ(TtsReceiveDumpFileName(dotted, 8000, 1).find(".."),
            std::string::npos);
}

}  // namespace
}  // namespace tts
}  // namespace voxcore
}  // namespace nuvela
