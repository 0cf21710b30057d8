/*
 * Checks the two length functions by table, then the queue through its public calls: how appends
 * turn into requests, how the end mark blocks and reset clears, and how a changed delimiter list
 * reaches text already buffered. A randomised test compares the queue, which resumes its scan
 * between appends, with a plain rescan of the whole buffer. That rescan calls the same length
 * functions as the queue, so it verifies the buffering and cutting, while the tables pin down the
 * delimiters and closing marks themselves.
 */
#include "sdk/voxcore/tts/internal/synthesis_request_queue.h"

#include <stdint.h>

#include <random>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace nuvela {
namespace voxcore {
namespace tts {
namespace {

// U+3002, U+FF01, U+2026, U+201D, U+FF0C (fullwidth comma).
const char kIdeographicStop[] = "\xE3\x80\x82";
const char kWideExclamation[] = "\xEF\xBC\x81";
const char kEllipsis[] = "\xE2\x80\xA6";
const char kRightDoubleQuote[] = "\xE2\x80\x9D";
// Not a built-in delimiter, so it ends a sentence only where a test passes it as an extra one.
const char kWideComma[] = "\xEF\xBC\x8C";

struct Append {
  const char* text_id;
  std::string text;
  bool is_end;
};

// What is compared of a popped request; the turn is left out and has its checks in
// EndMarkRefusesAppendsUntilCleared.
struct Queued {
  std::string text_id;
  std::string text;
  bool is_end;
};

std::vector<Queued> Drain(SynthesisRequestQueue* queue) {
  std::vector<Queued> out;
  SynthesisRequest request;
  // Pop assigns the whole request, so reusing one object carries nothing over from the previous
  // round.
  while (queue->Pop(&request))
    out.push_back({request.text_id, request.text, request.is_end});
  return out;
}

// Lets a whole drained list be matched in order with ElementsAre, as Queued has no equality
// operator.
MATCHER_P3(IsRequest, text_id, text, is_end, "") {
  return arg.text_id == text_id && arg.text == text && arg.is_end == is_end;
}

TEST(SentenceDelimiterLengthTest, Table) {
  struct Case {
    std::string buffer;
    size_t p;
    std::vector<std::string> extra;
    size_t expected;
  };
  // Offset 1 leaves a byte before the delimiter, which matters for the full stop: only a digit on
  // both sides yields 0. The string with a NUL is built with its length, since a plain literal
  // would end at that byte.
  const Case cases[] = {
      {"a!", 1, {}, 1},
      {"a?", 1, {}, 1},
      {"a;", 1, {}, 1},
      {"a.", 1, {}, 1},
      {"a,b", 1, {}, 0},
      {"a:b", 1, {}, 0},
      {"a\nb", 1, {}, 0},
      {"3.14", 1, {}, 0},    // decimal point
      {"3.", 1, {}, 1},      // a full stop at the end ends even after a digit
      {".5", 0, {}, 1},      // nothing before it
      {"a.5", 1, {}, 1},     // a letter before it
      {"3.a", 1, {}, 1},     // a letter after it
      {std::string("x") + kIdeographicStop, 1, {}, 3},
      {std::string("x") + kWideExclamation, 1, {}, 3},
      {std::string("x") + kEllipsis, 1, {}, 3},
      {"x\xEF\xBC\x9F", 1, {}, 3},  // U+FF1F
      {"x\xEF\xBC\x9B", 1, {}, 3},  // U+FF1B
      {"x\xE3\x80", 1, {}, 0},      // two bytes of U+3002 so far
      {std::string("x") + kRightDoubleQuote, 1, {}, 0},
      {std::string("x") + kWideComma, 1, {kWideComma}, 3},
      {std::string("x") + kWideComma, 1, {"", kWideComma}, 3},
      {"x.", 1, {".."}, 1},  // the extra one does not match, the built-in does
      {"x..", 1, {".."}, 2},
      {"and", 0, {"an", "and"}, 2},  // first in list order wins
      {std::string("x\0y", 3), 1, {std::string(1, '\0')}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "buffer=" << c.buffer << " p=" << c.p);
    EXPECT_EQ(SentenceDelimiterLength(c.buffer, c.p, c.extra), c.expected);
  }
}

TEST(ClosingMarkLengthTest, Table) {
  struct Case {
    std::string buffer;
    size_t expected;
  };
  // The zero results cover opening marks, a plain letter and a closing mark whose third byte is
  // absent.
  const Case cases[] = {
      {"\"", 1},           {"'", 1},           {")", 1},
      {"]", 1},            {"}", 1},           {"(", 0},
      {"a", 0},            {kRightDoubleQuote, 3}, {"\xE2\x80\x99", 3},
      {"\xE3\x80\x8D", 3}, {"\xE3\x80\x8F", 3}, {"\xEF\xBC\x89", 3},
      {"\xE3\x80\x91", 3}, {"\xE2\x80", 0},     {"\xE2\x80\x9C", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.buffer);
    EXPECT_EQ(ClosingMarkLength(c.buffer, 0), c.expected);
  }
}

// Each case feeds its appends to a fresh queue, then compares the requests and the number of bytes
// left over. In the first, "Hello." leaves " Wor", the second append makes it " World! Bye", and
// after the cut " Bye" accounts for the 4 buffered bytes.
TEST(SynthesisRequestQueueTest, CutsAppendsIntoRequests) {
  struct Case {
    const char* name;
    std::vector<Append> appends;
    std::vector<std::string> extra;
    std::vector<Queued> expected;
    size_t buffered;
  };
  // The ideographic stop ends the sentence and the quote after it must stay attached, so only the
  // x a case adds remains buffered.
  const std::string quote =
      std::string("\xE4\xBB\x96\xE8\xAF\xB4\xEF\xBC\x9A\xE2\x80\x9C") +
      "\xE4\xBD\xA0\xE5\xA5\xBD" + kIdeographicStop + kRightDoubleQuote;
  const Case cases[] = {
      {"space belongs to the next sentence",
       {{"a", "Hello. Wor", false}, {"b", "ld! Bye", false}},
       {},
       {{"a", "Hello.", false}, {"b", " World!", false}},
       4},
      {"decimal point", {{"a", "Pi is 3.14.", false}}, {},
       {{"a", "Pi is 3.14.", false}}, 0},
      {"full stop at the end after a digit",
       {{"a", "Pi is 3.", false}, {"b", "14.", false}},
       {},
       {{"a", "Pi is 3.", false}, {"b", "14.", false}},
       0},
      {"run ends once", {{"a", "Really?! Yes", false}}, {},
       {{"a", "Really?!", false}}, 4},
      {"ellipsis run", {{"a", std::string("Well") + kEllipsis + kEllipsis + "x",
                         false}},
       {},
       {{"a", std::string("Well") + kEllipsis + kEllipsis, false}},
       1},
      {"closing quote stays", {{"a", quote + "x", false}}, {},
       {{"a", quote, false}}, 1},
      {"ascii closing marks", {{"a", "(He said \"no.\")) Then", false}}, {},
       {{"a", "(He said \"no.\"))", false}}, 5},
      {"three-byte mark split across appends",
       {{"a", "Hi\xEF\xBC", false}, {"b", "\x81rest", false}},
       {},
       {{"b", std::string("Hi") + kWideExclamation, false}},
       4},
      {"several sentences, one request",
       {{"a", "One. Two! Three? Four", false}},
       {},
       {{"a", "One. Two! Three?", false}},
       5},
      {"extra delimiter, empty ones ignored",
       {{"a", std::string("a") + kWideComma + "b" + kWideComma + "c", false}},
       {"", kWideComma},
       {{"a", std::string("a") + kWideComma + "b" + kWideComma, false}},
       1},
      {"commas, colons and line breaks end nothing",
       {{"a", "a, b: c\nd", false}}, {}, {}, 9},
      {"end mark flushes the rest",
       {{"a", "One. Two", false}, {"b", " three", true}},
       {},
       {{"a", "One.", false}, {"b", " Two three", true}},
       0},
      {"end mark without delimiter sends all", {{"a", "no stop", true}}, {},
       {{"a", "no stop", true}}, 0},
      {"end mark on an empty buffer", {{"a", "Done.", false}, {"b", "", true}},
       {},
       {{"a", "Done.", false}, {"b", "", true}},
       0},
      {"NUL bytes and invalid UTF-8 pass through",
       {{"a", std::string("a\0b\xFF.c", 6), true}},
       {},
       {{"a", std::string("a\0b\xFF.c", 6), true}},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SynthesisRequestQueue queue;
    for (const Append& append : c.appends)
      ASSERT_TRUE(queue.Append(append.text_id, append.text, append.is_end, 3,
                               c.extra));
    std::vector<Queued> got = Drain(&queue);
    ASSERT_EQ(got.size(), c.expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].text_id, c.expected[i].text_id) << i;
      EXPECT_EQ(got[i].text, c.expected[i].text) << i;
      EXPECT_EQ(got[i].is_end, c.expected[i].is_end) << i;
    }
    EXPECT_EQ(queue.buffered(), c.buffered);
  }
}

TEST(SynthesisRequestQueueTest, EndMarkRefusesAppendsUntilCleared) {
  SynthesisRequestQueue queue;
  ASSERT_TRUE(queue.Append("a", "Hi.", true, 1, {}));
  EXPECT_TRUE(queue.end_received());
  // Refused before anything is stored, so pending stays at the one request the end mark queued.
  EXPECT_FALSE(queue.Append("b", "More.", false, 1, {}));
  EXPECT_EQ(queue.pending(), 1u);
  // Only the mark is cleared; the request of turn 1 is still queued and comes out ahead of turn 2.
  queue.ClearEndReceived();
  EXPECT_TRUE(queue.Append("b", "More.", false, 2, {}));
  SynthesisRequest request;
  ASSERT_TRUE(queue.Pop(&request));
  EXPECT_EQ(request.turn, 1);
  ASSERT_TRUE(queue.Pop(&request));
  EXPECT_EQ(request.turn, 2);
  EXPECT_EQ(request.text, "More.");
  EXPECT_FALSE(queue.Pop(&request));
}

// By the time of the reset two requests are queued, "One." and the final " Two", and the end mark
// is set.
TEST(SynthesisRequestQueueTest, ResetDropsRequestsBufferAndEndMark) {
  SynthesisRequestQueue queue;
  ASSERT_TRUE(queue.Append("a", "One. Tw", false, 1, {}));
  ASSERT_TRUE(queue.Append("b", "o", true, 1, {}));
  queue.Reset();
  EXPECT_EQ(queue.pending(), 0u);
  EXPECT_EQ(queue.buffered(), 0u);
  EXPECT_FALSE(queue.end_received());
  // Nothing of the old text comes back.
  ASSERT_TRUE(queue.Append("c", "Three. x", false, 2, {}));
  EXPECT_THAT(Drain(&queue),
              testing::ElementsAre(IsRequest("c", "Three.", false)));
  EXPECT_EQ(queue.buffered(), 2u);
}

TEST(SynthesisRequestQueueTest, NewDelimiterCutsTextAlreadyBuffered) {
  SynthesisRequestQueue queue;
  const std::string text = std::string("a") + kWideComma + "b";
  // The first scan settles all but the last two of the 5 bytes, moving its offset to 3, past the
  // comma at 1. The new list on the next append sends it back to 0, which gives a cut of 4 and
  // leaves "bc".
  ASSERT_TRUE(queue.Append("a", text, false, 1, {}));
  EXPECT_EQ(queue.pending(), 0u);
  ASSERT_TRUE(queue.Append("b", "c", false, 1, {kWideComma}));
  EXPECT_THAT(Drain(&queue), testing::ElementsAre(IsRequest(
                                 "b", std::string("a") + kWideComma, false)));
}

// The text-level answer, computed the slow way: the whole buffer scanned
// from its start on every append.
std::vector<Queued> Reference(const std::vector<Append>& appends,
                              const std::vector<std::string>& extra) {
  // Keeps no state between appends but the text not yet cut, so no resume offset can influence the
  // result.
  std::vector<Queued> out;
  std::string buffer;
  for (const Append& append : appends) {
    buffer += append.text;
    size_t cut = 0;
    for (size_t i = 0; i < buffer.size(); ++i) {
      size_t n = SentenceDelimiterLength(buffer, i, extra);
      if (n == 0)
        continue;
      size_t p = i + n;
      while (p < buffer.size() &&
             (n = SentenceDelimiterLength(buffer, p, extra)) > 0)
        p += n;
      while (p < buffer.size() && (n = ClosingMarkLength(buffer, p)) > 0)
        p += n;
      cut = p;
      // The loop's own increment then lands on p, the first byte after the sentence.
      i = p - 1;
    }
    std::string text = buffer.substr(0, cut);
    buffer.erase(0, cut);
    if (append.is_end) {
      // The cut prefix was erased from buffer, so joining the two gives back the full text exactly
      // once.
      out.push_back({append.text_id, text + buffer, true});
      buffer.clear();
    } else if (!text.empty()) {
      out.push_back({append.text_id, text, false});
    }
  }
  return out;
}

TEST(SynthesisRequestQueueTest, AnySplitMatchesWholeBufferScan) {
  // Pieces that exercise every rule, their bytes split at random offsets.
  const std::vector<std::string> pieces = {
      "a", " ", ".", "!", "?", ";", "3", "\"", ")", kIdeographicStop,
      kEllipsis, kRightDoubleQuote, kWideComma, "\xEF\xBC\x89", "\xE2\x80",
      "<stop>"};
  // No extra, a three-byte one, and a six-byte one whose bytes a split can spread over several
  // appends; the empty string must be ignored.
  const std::vector<std::vector<std::string>> delimiter_sets = {
      {}, {kWideComma}, {"<stop>", ""}};
  std::mt19937 random(27);
  for (int round = 0; round < 400; ++round) {
    std::string text;
    const int count = 1 + static_cast<int>(random() % 60);
    for (int i = 0; i < count; ++i)
      text += pieces[random() % pieces.size()];
    std::vector<Append> appends;
    size_t begin = 0;
    int index = 0;
    while (begin < text.size()) {
      // One to nine bytes, so cuts also fall inside multi-byte marks and "<stop>"; substr shortens
      // the last piece.
      const size_t length = 1 + random() % 9;
      appends.push_back({index++ % 2 ? "odd" : "even",
                         text.substr(begin, length), false});
      begin += length;
    }
    appends.back().is_end = random() % 2 == 0;
    const std::vector<std::string>& extra =
        delimiter_sets[random() % delimiter_sets.size()];
    SCOPED_TRACE(testing::Message() << "round " << round << " text " << text);

    SynthesisRequestQueue queue;
    std::string joined;
    for (const Append& append : appends)
      ASSERT_TRUE(queue.Append(append.text_id, append.text, append.is_end, 1,
                               extra));
    const std::vector<Queued> got = Drain(&queue);
    const std::vector<Queued> expected = Reference(appends, extra);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].text_id, expected[i].text_id);
      EXPECT_EQ(got[i].text, expected[i].text);
      EXPECT_EQ(got[i].is_end, expected[i].is_end);
      joined += got[i].text;
    }
    // Without loss or duplication the requests add up to the text; if no end mark came, the
    // unfinished sentence is still in the buffer and only the sizes are compared.
    if (appends.back().is_end) {
      EXPECT_EQ(joined, text);
    } else {
      EXPECT_EQ(joined.size() + queue.buffered(), text.size());
    }
  }
}

TEST(SynthesisRequestQueueTest, MegabyteAppendsWithoutSentenceEnd) {
  SynthesisRequestQueue queue;
  const std::string chunk(1 << 20, 'x');
  // None of these appends ends a sentence, so each advances the scan offset to two bytes before
  // the end and the next one skips the earlier megabytes.
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(queue.Append("a", chunk, false, 1, {}));
  EXPECT_EQ(queue.pending(), 0u);
  ASSERT_TRUE(queue.Append("b", "y. z", false, 1, {}));
  SynthesisRequest request;
  ASSERT_TRUE(queue.Pop(&request));
  // The 2 is "y.", joined to the eight chunks by the first delimiter seen; " z" stays buffered.
  EXPECT_EQ(request.text.size(), 8u * chunk.size() + 2);
  EXPECT_EQ(request.text.substr(request.text.size() - 3), "xy.");
  EXPECT_EQ(queue.buffered(), 2u);
}

}  // namespace
}  // namespace tts
}  // namespace voxcore
}  // namespace nuvela
