#include "sdk/voxcore/tts/online/sse_event_stream_parser.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace nuvela {
namespace voxcore {
namespace tts {
namespace {

// "name=data" per event, in order.
using Events = std::vector<std::string>;

struct Parse {
  Events events;
  SseEventStreamParser parser{[this](const SseEvent& event) {
    events.push_back(event.event + "=" + event.data);
  }};
};

Events ParseInBlocks(const std::string& stream,
                     const std::vector<size_t>& cuts,
                     bool finish = true) {
  Parse p;
  size_t begin = 0;
  for (size_t cut : cuts) {
    EXPECT_TRUE(p.parser.FeedEventStream(stream.data() + begin, cut - begin));
    begin = cut;
  }
  EXPECT_TRUE(
      p.parser.FeedEventStream(stream.data() + begin, stream.size() - begin));
  if (finish) {
    EXPECT_TRUE(p.parser.Finish());
  }
  return p.events;
}

struct Case {
  const char* name;
  std::string stream;
  Events events;
};

TEST(SseEventStreamParserTest, Format) {
  const Case cases[] = {
      {"two data lines", "data: a\ndata: b\n\n", {"message=a\nb"}},
      {"named, no space", "event: audio\ndata:x\n\n", {"audio=x"}},
      {"comment", ": keep-alive\n\n", {}},
      {"CR LF", "event: e\r\ndata: 1\r\n\r\n", {"e=1"}},
      {"CR only", "data: 1\rdata: 2\r\r", {"message=1\n2"}},
      {"unterminated last event",
       "data: a\n\ndata: tail",
       {"message=a", "message=tail"}},
      {"other fields", "id: 7\nretry: 10\nfoo\ndata: z\n\n", {"message=z"}},
      {"data without colon", "data\n\n", {"message="}},
      {"one space dropped", "data:  two\n\n", {"message= two"}},
      {"value with colon", "data: a:b\n\n", {"message=a:b"}},
      {"name is per event",
       "event: a\ndata: 1\n\ndata: 2\n\n",
       {"a=1", "message=2"}},
      {"empty lines only", "\n\r\n\r\n", {}},
      {"name without data stays", "event: x\n\ndata: y\n\n", {"x=y"}},
      {"empty data line", "data:\ndata\n\n", {"message=\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.events, ParseInBlocks(c.stream, {}));
  }
}

// Every way of cutting a stream in two or three blocks gives the events of
// the whole stream, CR and LF of one line end in different blocks included.
TEST(SseEventStreamParserTest, AnySplitGivesTheSameEvents) {
  const std::string stream =
      "event: audio\r\ndata: {\"Seq\":1}\r\n\r\n: c\r\ndata: x\rdata: y\n\n"
      "data: last\r\n";
  const Events whole = ParseInBlocks(stream, {});
  ASSERT_EQ(3u, whole.size());
  for (size_t i = 0; i <= stream.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(whole, ParseInBlocks(stream, {i}));
    for (size_t j = i; j <= stream.size(); j += 3)
      ASSERT_EQ(whole, ParseInBlocks(stream, {i, j}));
  }
  // Byte by byte.
  std::vector<size_t> cuts;
  for (size_t i = 1; i < stream.size(); ++i)
    cuts.push_back(i);
  EXPECT_EQ(whole, ParseInBlocks(stream, cuts));
}

// Line ends at every offset of lines longer than the bytes read at once,
// each of the three kinds, with bytes below CR that end nothing (NUL, tab,
// vertical tab, form feed) inside the values, whole or cut in two.
TEST(SseEventStreamParserTest, LongLinesEndAtTheirLineEndOnly) {
  const char* const ends[] = {"\r\n", "\n", "\r"};
  const char controls[] = {'\0', '\t', '\v', '\f', '\x01'};
  for (size_t length = 0; length <= 260; ++length)
    for (const char* end : ends) {
      SCOPED_TRACE(::testing::Message() << "length " << length << " end "
                                        << (end[0] == '\r' ? "CR" : "LF")
                                        << (end[1] ? "+" : ""));
      std::string value;
      for (size_t i = 0; i < length; ++i)
        value.push_back(i % 37 == 5 ? controls[i % 5] : static_cast<char>('A' + i % 26));
      std::string stream = "event: audio" + std::string(end) + "data: " + value +
                           end + "data: " + value + end + end;
      const Events want = {"audio=" + value + "\n" + value};
      ASSERT_EQ(want, ParseInBlocks(stream, {}));
      for (size_t cut : {size_t{1}, length / 2 + 7, length + 19})
        if (cut < stream.size())
          ASSERT_EQ(want, ParseInBlocks(stream, {cut}));
    }
}

// One parser, events whose data grow and shrink, in blocks of several sizes:
// each event carries its own data only, nothing of a longer one before it.
TEST(SseEventStreamParserTest, EachEventCarriesOnlyItsOwnData) {
  std::string stream;
  Events want;
  int n = 0;
  for (size_t length : {300, 5, 0, 4500, 129, 1, 9000, 64, 2}) {
    std::string value;
    for (size_t i = 0; i < length; ++i)
      value.push_back(static_cast<char>('a' + (i + n) % 26));
    const std::string second = std::to_string(n++);
    stream += "data: " + value + "\r\ndata:" + second + "\n\n";
    want.push_back("message=" + value + "\n" + second);
  }
  for (size_t block : {size_t{1}, size_t{7}, size_t{64}, size_t{100}, size_t{4096},
                       stream.size()}) {
    SCOPED_TRACE(block);
    std::vector<size_t> cuts;
    for (size_t cut = block; cut < stream.size(); cut += block)
      cuts.push_back(cut);
    ASSERT_EQ(want, ParseInBlocks(stream, cuts));
  }
}

TEST(SseEventStreamParserTest, NothingIsDispatchedWithoutFinishOrEmptyLine) {
  EXPECT_EQ(Events{}, ParseInBlocks("data: a\n", {}, /*finish=*/false));
  EXPECT_EQ(Events{"message=a"}, ParseInBlocks("data: a\n", {}));
}

TEST(SseEventStreamParserTest, LineAndEventLimits) {
  const size_t max = SseEventStreamParser::kMaxLineBytes;
  {
    // A line of exactly the limit passes, fed in pieces.
    Parse p;
    const std::string line = "data: " + std::string(max - 6, 'a');
    for (size_t i = 0; i < line.size(); i += 4096) {
      ASSERT_TRUE(p.parser.FeedEventStream(
          line.data() + i, std::min<size_t>(4096, line.size() - i)));
    }
    ASSERT_TRUE(p.parser.FeedEventStream("\n\n", 2));
    ASSERT_EQ(1u, p.events.size());
    EXPECT_EQ("message=" + std::string(max - 6, 'a'), p.events[0]);
  }
  {
    // One byte more fails, in pieces or whole, and the parser stays failed
    // until Reset.
    Parse p;
    const std::string line(max + 1, 'a');
    EXPECT_FALSE(p.parser.FeedEventStream(line.data(), line.size()));
    EXPECT_TRUE(p.parser.failed());
    EXPECT_FALSE(p.parser.FeedEventStream("data: x\n\n", 9));
    EXPECT_FALSE(p.parser.Finish());
    EXPECT_TRUE(p.events.empty());
    p.parser.Reset();
    EXPECT_TRUE(p.parser.FeedEventStream("data: x\n\n", 9));
    EXPECT_EQ(Events{"message=x"}, p.events);
  }
  {
    // The limit holds across blocks.
    Parse p;
    const std::string part(max / 2 + 1, 'a');
    EXPECT_TRUE(p.parser.FeedEventStream(part.data(), part.size()));
    EXPECT_FALSE(p.parser.FeedEventStream(part.data(), part.size()));
  }
  {
    // Two data lines of 600 KiB make an event over 1 MiB.
    Parse p;
    const std::string line = "data: " + std::string(600 * 1024, 'b') + "\n";
    EXPECT_TRUE(p.parser.FeedEventStream(line.data(), line.size()));
    EXPECT_FALSE(p.parser.FeedEventStream(line.data(), line.size()));
    EXPECT_TRUE(p.events.empty());
  }
}

}  // namespace
}  // namespace tts
}  // namespace voxcore
}  // namespace nuvela
