/*
 * Checks the report message writer against exact wire bytes and the reader against hand-written
 * input, then joins the two in a round trip. Writer tests go through Serialize, which sizes the
 * buffer with ByteSize, so a disagreement between the two passes shows up as a failure or wrong
 * bytes. Reader tests go through Parsed or call Parse directly, then probe fields and
 * sub-messages. Several reader tests depend on call order, because GetMessage and GetMessageCount
 * decode and cache nested messages on first use.
 */
#include "nuvela_base/data_report/report_message.h"

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nuvela {
namespace {

std::vector<uint8_t> Serialize(ReportMessage* message) {
  std::vector<uint8_t> out(message->ByteSize());
  EXPECT_TRUE(message->SerializeToArray(out.data(), out.size()));
  return out;
}

// Returns the reader even when parsing fails, so that tests can look at the fields kept from
// before the error.
base::RefPtr<ReportMessage> Parsed(const std::vector<uint8_t>& bytes,
                                   bool* ok) {
  base::RefPtr<ReportMessage> reader = MakeReportMessageReader();
  *ok = reader->Parse(bytes.data(), bytes.size());
  return reader;
}

TEST(ReportMessageTest, EmptyWriterSerializesToNothing) {
  base::RefPtr<ReportMessage> m = MakeReportMessage();
  EXPECT_EQ(0u, m->ByteSize());
  // A null buffer is accepted here because a message without fields returns before the buffer is
  // examined.
  EXPECT_TRUE(m->SerializeToArray(nullptr, 0));
}

TEST(ReportMessageTest, FieldsInNumberOrderValuesInCallOrder) {
  base::RefPtr<ReportMessage> m = MakeReportMessage();
  // 1004 is 7 * 128 + 108. The low seven bits with the continuation bit give 0xEC, then 0x07
  // follows; the tag is 1 * 8 + 0 = 0x08.
  m->SetUint32(1, 1004);
  EXPECT_EQ((std::vector<uint8_t>{0x08, 0xEC, 0x07}), Serialize(m.get()));
  m->SetString(2, "abc");
  EXPECT_EQ((std::vector<uint8_t>{0x08, 0xEC, 0x07, 0x12, 0x03, 0x61, 0x62,
                                  0x63}),
            Serialize(m.get()));

  // Fields are set in the order 2, 5, 5, 1 but come out as 1, 2, 5, 5: the map sorts by number,
  // and the two values of field 5 keep their call order.
  base::RefPtr<ReportMessage> r = MakeReportMessage();
  r->SetString(2, "abc");
  r->SetUint32(5, 1);
  r->SetUint32(5, 2);
  r->SetUint32(1, 1004);
  EXPECT_EQ((std::vector<uint8_t>{0x08, 0xEC, 0x07, 0x12, 0x03, 0x61, 0x62,
                                  0x63, 0x28, 0x01, 0x28, 0x02}),
            Serialize(r.get()));
}

TEST(ReportMessageTest, WireFormOfEachType) {
  // Values are raw 64-bit patterns. The float row carries 1.0 in its low half and 0xAAAAAAAA above
  // it, which must not reach the output. For 300 = 2 * 128 + 44 the varint is AC 02. Rows with no
  // bytes are types the writer skips.
  const struct {
    const char* name;
    int32_t type;
    uint64_t value;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"double", kReportDouble, 0x3FF0000000000000ull,
       {0x09, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
      {"float", kReportFloat, 0xAAAAAAAA3F800000ull, {0x0D, 0, 0, 0x80, 0x3F}},
      {"int64", kReportInt64, 300, {0x08, 0xAC, 0x02}},
      {"uint64 max", kReportUint64, ~0ull,
       {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {"int32 -1", kReportInt32, 0xFFFFFFFFull,
       {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {"int32 high bits ignored", kReportInt32, 0x100000005ull, {0x08, 0x05}},
      {"fixed64 never written", kReportFixed64, 7, {}},
      {"fixed32", kReportFixed32, 0x01020304, {0x0D, 0x04, 0x03, 0x02, 0x01}},
      {"bool", kReportBool, 42, {0x08, 0x01}},
      {"bool false", kReportBool, 0, {0x08, 0x00}},
      {"group never written", kReportGroup, 7, {}},
      {"uint32 max", kReportUint32, 0xFFFFFFFFull,
       {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {"uint32 low bits only", kReportUint32, 0x100000001ull, {0x08, 0x01}},
      {"unknown type skipped", 14, 7, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::RefPtr<ReportMessage> m = MakeReportMessage();
    m->SetValue(1, c.value, c.type);
    // Holds for the skipped types too: presence records that a value was set, not that it will be
    // written.
    EXPECT_TRUE(m->HasField(1));
    EXPECT_EQ(c.bytes.size(), m->ByteSize());
    // Four extra bytes of 0xEE follow the expected encoding and must survive, which shows that
    // nothing is written past the given size. They also keep the buffer non-null for rows that
    // encode to nothing.
    std::vector<uint8_t> out(c.bytes.size() + 4, 0xEE);
    ASSERT_TRUE(m->SerializeToArray(out.data(), c.bytes.size()));
    EXPECT_EQ(c.bytes, std::vector<uint8_t>(out.begin(),
                                            out.begin() + c.bytes.size()));
    for (size_t i = c.bytes.size(); i < out.size(); ++i)
      EXPECT_EQ(0xEE, out[i]);
  }
}

TEST(ReportMessageTest, NestedMessagesAndLargeNumbers) {
  base::RefPtr<ReportMessage> m = MakeReportMessage();
  base::RefPtr<ReportMessage> sub = m->AddMessage(3);
  ASSERT_TRUE(sub);
  // Set after the sub-message was added, yet it appears in the parent's bytes as 08 07, because
  // both hold the same object.
  sub->SetUint32(1, 7);
  m->AddMessage(3)->SetString(2, "x");
  // The explicit length keeps the leading zero byte, which a C string would end at.
  m->SetBytes(200, "\0\1", 2);
  // 200, 201 and 64 lie beyond the 64 presence bits, so these checks exercise the map lookup; 64
  // is the first number past the mask.
  EXPECT_TRUE(m->HasField(200));
  EXPECT_FALSE(m->HasField(201));
  EXPECT_FALSE(m->HasField(64));
  EXPECT_EQ(2, m->GetMessageCount(3));
  EXPECT_EQ(sub.get(), m->GetMessage(3).get());
  EXPECT_EQ(nullptr, m->GetMessageAt(3, 2).get());
  EXPECT_EQ((std::vector<uint8_t>{0x1A, 0x02, 0x08, 0x07, 0x1A, 0x03, 0x12,
                                  0x01, 'x', 0xC2, 0x0C, 0x02, 0x00, 0x01}),
            Serialize(m.get()));
}

TEST(ReportMessageTest, ShortBufferWritesNothing) {
  base::RefPtr<ReportMessage> m = MakeReportMessage();
  m->SetString(1, std::string(100, 'a'));
  m->AddMessage(2)->SetUint64(1, 1);
  // The string takes 1 + 1 + 100 = 102 bytes and the nested message 1 + 1 + 2 = 4, so the size is
  // 106 and the rooms tried are 0, 1, 53 and 105.
  const uint32_t size = m->ByteSize();
  for (uint32_t room : {0u, 1u, size / 2, size - 1}) {
    SCOPED_TRACE(room);
    std::vector<uint8_t> out(size, 0xEE);
    EXPECT_FALSE(m->SerializeToArray(out.data(), room));
    EXPECT_EQ(std::vector<uint8_t>(size, 0xEE), out);
  }
}

TEST(ReportMessageTest, KindsAnswerOnlyTheirOwnOperations) {
  base::RefPtr<ReportMessage> writer = MakeReportMessage();
  const uint8_t one[] = {0x08, 0x01};
  EXPECT_FALSE(writer->Parse(one, sizeof(one)));
  base::RefPtr<ReportMessage> reader = MakeReportMessageReader();
  EXPECT_EQ(nullptr, reader->AddMessage(1).get());
  // Setters live in the base class and work on a reader, but its size stays 0 and it refuses to
  // serialize.
  reader->SetUint32(1, 5);
  EXPECT_EQ(0u, reader->ByteSize());
  uint8_t buffer[8];
  EXPECT_FALSE(reader->SerializeToArray(buffer, sizeof(buffer)));
  EXPECT_EQ(nullptr, writer->GetMessage(9).get());
  EXPECT_EQ("", writer->GetString(9));
  EXPECT_EQ(0, writer->GetMessageCount(9));
}

TEST(ReportMessageReaderTest, ParsesEachWireType) {
  bool ok = false;
  base::RefPtr<ReportMessage> r =
      Parsed({0x08, 0x01,                                      // 1: varint
              0x11, 1, 2, 3, 4, 5, 6, 7, 8,                    // 2: fixed64
              0x1A, 0x03, 'a', 'b', 'c',                       // 3: bytes
              0x25, 1, 0, 0, 0},                               // 4: fixed32
             &ok);
  EXPECT_TRUE(ok);
  for (int n = 1; n <= 4; ++n)
    EXPECT_TRUE(r->HasField(n)) << n;
  EXPECT_EQ("abc", r->GetString(3));

  // Wire type 4 (end of group) ends the input with success.
  r = Parsed({0x08, 0x01, 0x0C, 0x10, 0x02}, &ok);
  EXPECT_TRUE(ok);
  // 0x0C is field 1 with wire type 4. Parsing stops there, so the field 2 varint after it is not
  // read.
  EXPECT_FALSE(r->HasField(2));
}

TEST(ReportMessageReaderTest, MalformedInputKeepsEarlierFields) {
  // Most rows start with a good field 1 (08 01) to show that it outlives the error. A zero tag
  // counts as the end of input, hence success, whereas 0x02 is field 0 with a real wire type and
  // fails. The length 2^32-1 is turned down by the bounds check, before memory is requested. A
  // 64-bit varint has at most ten bytes, so eleven fail.
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    bool ok;
    bool has_field_1;
  } cases[] = {
      {"empty", {}, false, false},
      {"wire type 3", {0x08, 0x01, 0x13}, false, true},
      {"wire type 6", {0x08, 0x01, 0x16, 0x00}, false, true},
      {"wire type 7", {0x08, 0x01, 0x17, 0x00}, false, true},
      {"field number 0", {0x08, 0x01, 0x00 | 0x00, 0x02}, true, true},
      {"field 0 with wire type 2", {0x08, 0x01, 0x02, 0x00}, false, true},
      {"cut varint", {0x08, 0x01, 0x10, 0x80}, false, true},
      {"cut fixed64", {0x08, 0x01, 0x11, 1, 2, 3}, false, true},
      {"cut fixed32", {0x08, 0x01, 0x15, 1}, false, true},
      {"length past end", {0x08, 0x01, 0x12, 0x05, 'a'}, false, true},
      {"length 2^32-1", {0x08, 0x01, 0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F},
       false, true},
      {"varint of 11 bytes",
       {0x08, 0x01, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0x01},
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as the opposite of the expected result, so the check cannot pass on a value that
    // Parsed left untouched.
    bool ok = !c.ok;
    base::RefPtr<ReportMessage> r = Parsed(c.bytes, &ok);
    EXPECT_EQ(c.ok, ok);
    EXPECT_EQ(c.has_field_1, r->HasField(1));
  }
  base::RefPtr<ReportMessage> r = MakeReportMessageReader();
  EXPECT_FALSE(r->Parse(nullptr, 4));
}

TEST(ReportMessageReaderTest, ParsingAppends) {
  base::RefPtr<ReportMessage> r = MakeReportMessageReader();
  const uint8_t first[] = {0x0A, 0x02, 0x08, 0x01};
  const uint8_t second[] = {0x0A, 0x02, 0x08, 0x02, 0x10, 0x05};
  ASSERT_TRUE(r->Parse(first, sizeof(first)));
  ASSERT_TRUE(r->Parse(second, sizeof(second)));
  // GetString returns the first of the two byte strings, undecoded.
  EXPECT_EQ(std::string("\x08\x01"), r->GetString(1));
  // Both inputs were parsed before this first count, so both byte strings are decoded now.
  EXPECT_EQ(2, r->GetMessageCount(1));
  EXPECT_TRUE(r->HasField(2));
}

TEST(ReportMessageReaderTest, RoundTripThroughLazySubMessages) {
  base::RefPtr<ReportMessage> w = MakeReportMessage();
  w->SetString(1, "signature");
  for (const char* name : {"a.bin", "b.bin"}) {
    base::RefPtr<ReportMessage> entry = w->AddMessage(2);
    entry->SetString(1, name);
    entry->SetBytes(2, "\x01\x02", 2);
    entry->AddMessage(3)->SetUint32(1, 9);
  }
  w->SetUint32(3, 42);
  const std::vector<uint8_t> bytes = Serialize(w.get());

  bool ok = false;
  base::RefPtr<ReportMessage> r = Parsed(bytes, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ("signature", r->GetString(1));
  // The count has to come before GetMessageAt, which does not decode by itself.
  ASSERT_EQ(2, r->GetMessageCount(2));
  EXPECT_EQ("b.bin", r->GetMessageAt(2, 1)->GetString(1));
  base::RefPtr<ReportMessage> first = r->GetMessage(2);
  // The count already cached both entries, so GetMessage returns the same object as index 0
  // instead of decoding again.
  EXPECT_EQ(first.get(), r->GetMessageAt(2, 0).get());
  EXPECT_EQ("a.bin", first->GetString(1));
  EXPECT_EQ(std::string("\x01\x02"), first->GetString(2));
  EXPECT_TRUE(first->GetMessage(3)->HasField(1));
  // An absent field, or one of another type, gives a fresh empty message.
  base::RefPtr<ReportMessage> absent = r->GetMessage(9);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->HasField(1));
  // Field 3 is a number: a fresh message each time, nothing kept.
  base::RefPtr<ReportMessage> number = r->GetMessage(3);
  ASSERT_TRUE(number);
  // The first message is still held by number, so its address cannot be reused and the comparison
  // is meaningful.
  EXPECT_NE(number.get(), r->GetMessage(3).get());
  EXPECT_EQ(0, r->GetMessageCount(3));
}

TEST(ReportMessageReaderTest, BadNestedBytesAreKeptOnceDecoded) {
  // Field 1 holds bytes that are no message (wire type 3 inside).
  const uint8_t bytes[] = {0x0A, 0x03, 0x08, 0x01, 0x13};
  base::RefPtr<ReportMessage> r = MakeReportMessageReader();
  ASSERT_TRUE(r->Parse(bytes, sizeof(bytes)));
  base::RefPtr<ReportMessage> sub = r->GetMessage(1);
  ASSERT_TRUE(sub);
  EXPECT_TRUE(sub->HasField(1));  // read before the bad tag
  // GetMessage cached the partly read message, and the count reports the cache. Had the count come
  // first, the failed parse would have left it at 0.
  EXPECT_EQ(1, r->GetMessageCount(1));
  EXPECT_EQ(sub.get(), r->GetMessage(1).get());
}

TEST(ReportMessageReaderTest, CountKeepsOnlyEntriesThatParse) {
  const uint8_t bytes[] = {0x0A, 0x02, 0x08, 0x01,   // parses
                           0x0A, 0x01, 0x13,         // wire type 3
                           0x0A, 0x00};              // empty: no parse
  base::RefPtr<ReportMessage> r = MakeReportMessageReader();
  ASSERT_TRUE(r->Parse(bytes, sizeof(bytes)));
  // Of three entries one survives: the second fails on wire type 3, and the third because Parse
  // refuses empty input.
  EXPECT_EQ(1, r->GetMessageCount(1));

  const uint8_t three[] = {0x0A, 0x02, 0x08, 0x01, 0x0A, 0x01, 0x13,
                           0x0A, 0x02, 0x10, 0x02};
  r = MakeReportMessageReader();
  ASSERT_TRUE(r->Parse(three, sizeof(three)));
  EXPECT_EQ(2, r->GetMessageCount(1));
  // The middle entry was dropped, so index 1 is the third byte string, 10 02, which holds field 2.
  EXPECT_TRUE(r->GetMessageAt(1, 1)->HasField(2));
}

}  // namespace
}  // namespace nuvela
