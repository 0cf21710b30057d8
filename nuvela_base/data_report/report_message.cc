/*
 * Stores message fields by number in an ordered map and turns them into Protocol Buffers wire
 * bytes, or fills the map from such bytes. Writing takes two passes over the map: ByteSize adds up
 * the encoded lengths and SerializeToArray emits the bytes, so their type switches must agree case
 * by case. Reading first stores raw values and byte strings; nested messages are decoded from
 * those strings when GetMessage or GetMessageCount asks, then cached in the same field. Both kinds
 * add fields through Touch, which keeps the map and the presence bits in step.
 */
#include "nuvela_base/data_report/report_message.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <limits.h>

#include <memory>

namespace nuvela {

namespace {

using google::protobuf::io::ArrayOutputStream;
using google::protobuf::io::CodedInputStream;
using google::protobuf::io::CodedOutputStream;

enum WireType : uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

// The low three bits hold the wire type and the rest the field number: field 200,
// length-delimited, gives 200 * 8 + 2 = 1602, written as the varint C2 0C.
uint32_t Tag(int32_t number, WireType wire) {
  return (static_cast<uint32_t>(number) << 3) | wire;
}

size_t Varint32Size(uint32_t v) {
  return CodedOutputStream::VarintSize32(v);
}

size_t Varint64Size(uint64_t v) {
  return CodedOutputStream::VarintSize64(v);
}

// Drops the high 32 bits, then widens the rest as a signed number. 0xFFFFFFFF becomes 64 one bits,
// a varint of ten bytes, while 0x100000005 becomes 5.
uint64_t SignExtended32(uint64_t v) {
  return static_cast<uint64_t>(
      static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(v))));
}

}  // namespace

ReportMessage::ReportMessage() = default;
ReportMessage::~ReportMessage() = default;

base::RefPtr<ReportMessage> ReportMessage::GetMessage(int32_t number) {
  ReportField* field = FindField(number);
  if (!field || field->messages.empty())
    return nullptr;
  return field->messages.front();
}

std::string ReportMessage::GetString(int32_t number) const {
  const ReportField* field = FindField(number);
  if (!field || field->byte_strings.empty())
    return std::string();
  return field->byte_strings.front();
}

int32_t ReportMessage::GetMessageCount(int32_t number) {
  ReportField* field = FindField(number);
  return field ? static_cast<int32_t>(field->messages.size()) : 0;
}

// The base answers for a kind that does not support an operation. The writer overrides AddMessage,
// ByteSize and SerializeToArray; the reader overrides Parse.
base::RefPtr<ReportMessage> ReportMessage::AddMessage(int32_t) {
  return nullptr;
}

bool ReportMessage::Parse(const uint8_t*, size_t) {
  return false;
}

uint32_t ReportMessage::ByteSize() {
  return 0;
}

bool ReportMessage::SerializeToArray(uint8_t*, size_t) {
  return false;
}

// Numbers 0 to 63 are answered from the bit mask without a map lookup. Larger and negative numbers
// have no bit, and shifting by them would be undefined, so the map decides.
bool ReportMessage::HasField(int32_t number) const {
  if (number >= 0 && number < 64)
    return (presence_ >> number) & 1;
  return fields_.count(number) != 0;
}

ReportField* ReportMessage::FindField(int32_t number) {
  auto it = fields_.find(number);
  return it == fields_.end() ? nullptr : &it->second;
}

const ReportField* ReportMessage::FindField(int32_t number) const {
  auto it = fields_.find(number);
  return it == fields_.end() ? nullptr : &it->second;
}

// The type belongs to the field, not to a single value: the latest call decides how the values
// already stored are written too. The returned pointer stays valid when other fields are added,
// since std::map does not move its elements.
ReportField* ReportMessage::Touch(int32_t number, int32_t type) {
  ReportField& field = fields_[number];
  field.number = number;
  field.type = type;
  if (number >= 0 && number < 64)
    presence_ |= uint64_t{1} << number;
  return &field;
}

void ReportMessage::SetValue(int32_t number, uint64_t value, int32_t type) {
  Touch(number, type)->values.push_back(value);
}

void ReportMessage::SetUint32(int32_t number, uint32_t value) {
  SetValue(number, value, kReportUint32);
}

void ReportMessage::SetUint64(int32_t number, uint64_t value) {
  SetValue(number, value, kReportUint64);
}

void ReportMessage::SetString(int32_t number, const std::string& text) {
  Touch(number, kReportString)->byte_strings.push_back(text);
}

void ReportMessage::SetBytes(int32_t number, const void* data, size_t length) {
  Touch(number, kReportBytes)
      ->byte_strings.emplace_back(static_cast<const char*>(data), length);
}

// Looks just at messages already in the field and decodes nothing. On a reader, call
// GetMessageCount first, or byte strings that are still undecoded are not found here.
base::RefPtr<ReportMessage> ReportMessage::GetMessageAt(int32_t number,
                                                        int32_t index) {
  ReportField* field = FindField(number);
  if (!field || index < 0 ||
      static_cast<size_t>(index) >= field->messages.size())
    return nullptr;
  return field->messages[static_cast<size_t>(index)];
}

ReportMessageWriter::ReportMessageWriter() = default;

// The parent and the caller share the new message, so fields set on it after this call still end
// up in the parent's encoding.
base::RefPtr<ReportMessage> ReportMessageWriter::AddMessage(int32_t number) {
  base::RefPtr<ReportMessage> message(new ReportMessageWriter);
  Touch(number, kReportMessage)->messages.push_back(message);
  return message;
}

// Must count exactly the bytes SerializeToArray will emit, because that method refuses buffers by
// this number and uses it as the length prefix of nested messages.
uint32_t ReportMessageWriter::ByteSize() {
  uint64_t total = 0;
  for (auto& entry : fields_) {
    ReportField& field = entry.second;
    // One tag length serves for the whole field. The wire type fills just the low three bits,
    // which cannot change how many varint bytes the tag takes, so kFixed64 stands in for the
    // others.
    const uint64_t t = Varint32Size(Tag(field.number, kFixed64));
    switch (field.type) {
      case kReportDouble:
        total += (t + 8) * field.values.size();
        break;
      case kReportFloat:
      case kReportFixed32:
        total += (t + 4) * field.values.size();
        break;
      // One byte is enough because the serializer reduces the value to 0 or 1.
      case kReportBool:
        total += (t + 1) * field.values.size();
        break;
      case kReportInt64:
      case kReportUint64:
        for (uint64_t v : field.values)
          total += t + Varint64Size(v);
        break;
      case kReportInt32:
        for (uint64_t v : field.values)
          total += t + Varint64Size(SignExtended32(v));
        break;
      case kReportUint32:
        for (uint64_t v : field.values)
          total += t + Varint32Size(static_cast<uint32_t>(v));
        break;
      case kReportString:
      case kReportBytes:
        for (const std::string& s : field.byte_strings)
          total += t + Varint32Size(static_cast<uint32_t>(s.size())) + s.size();
        break;
      case kReportMessage:
        // Recurses into the sub-message, then adds the tag and the length prefix. A nested body of
        // 2 bytes in field 3 costs 1 + 1 + 2 = 4.
        for (auto& sub : field.messages) {
          const uint32_t n = sub->ByteSize();
          total += t + n + Varint32Size(n);
        }
        break;
      // Types without a case, such as kReportFixed64, add nothing here and are skipped in the same
      // way when writing.
      default:
        break;
    }
  }
  return static_cast<uint32_t>(total);
}

bool ReportMessageWriter::SerializeToArray(uint8_t* buffer, size_t size) {
  // Tested before the buffer, so an empty message succeeds even with a null buffer of size 0.
  if (fields_.empty())
    return true;
  // Refused up front: the coded stream must never run past |size|.
  if (!buffer || size < ByteSize() || size > INT_MAX)
    return false;
  // The stream takes its size as an int, which is why sizes above INT_MAX were turned away before
  // this cast.
  ArrayOutputStream array(buffer, static_cast<int>(size));
  {
    CodedOutputStream out(&array);
    for (auto& entry : fields_) {
      ReportField& field = entry.second;
      const int32_t number = field.number;
      switch (field.type) {
        case kReportDouble:
          for (uint64_t v : field.values) {
            out.WriteTag(Tag(number, kFixed64));
            out.WriteLittleEndian64(v);
          }
          break;
        case kReportFloat:
        case kReportFixed32:
          for (uint64_t v : field.values) {
            out.WriteTag(Tag(number, kFixed32));
            out.WriteLittleEndian32(static_cast<uint32_t>(v));
          }
          break;
        case kReportInt64:
        case kReportUint64:
          for (uint64_t v : field.values) {
            out.WriteTag(Tag(number, kVarint));
            out.WriteVarint64(v);
          }
          break;
        case kReportInt32:
          for (uint64_t v : field.values) {
            out.WriteTag(Tag(number, kVarint));
            out.WriteVarint64(SignExtended32(v));
          }
          break;
        case kReportUint32:
          for (uint64_t v : field.values) {
            out.WriteTag(Tag(number, kVarint));
            out.WriteVarint32(static_cast<uint32_t>(v));
          }
          break;
        case kReportBool:
          for (uint64_t v : field.values) {
            out.WriteTag(Tag(number, kVarint));
            out.WriteVarint32(v != 0 ? 1 : 0);
          }
          break;
        case kReportString:
        case kReportBytes:
          for (const std::string& s : field.byte_strings) {
            out.WriteTag(Tag(number, kLengthDelimited));
            out.WriteVarint32(static_cast<uint32_t>(s.size()));
            out.WriteRaw(s.data(), static_cast<int>(s.size()));
          }
          break;
        case kReportMessage:
          for (auto& sub : field.messages) {
            // The length must precede the body, so the sub-message is encoded into a buffer of its
            // own first and then copied. A sub-message without fields still appears, as its tag
            // and a length of 0.
            const uint32_t n = sub->ByteSize();
            std::unique_ptr<uint8_t[]> temp(new uint8_t[n ? n : 1]);
            if (!sub->SerializeToArray(temp.get(), n))
              continue;
            out.WriteTag(Tag(number, kLengthDelimited));
            out.WriteVarint32(n);
            out.WriteRaw(temp.get(), static_cast<int>(n));
          }
          break;
        default:
          break;
      }
    }
    // Hands the unused part of the buffer back to the array stream before the error state is read.
    out.Trim();
    if (out.HadError())
      return false;
  }
  return true;
}

ReportMessageReader::ReportMessageReader() = default;

// The fresh message is made up front so that each path has something non-null to return. It is
// stored in the field only when the field is a message field.
base::RefPtr<ReportMessage> ReportMessageReader::GetMessage(int32_t number) {
  base::RefPtr<ReportMessage> fresh(new ReportMessageReader);
  ReportField* field = FindField(number);
  if (!field || field->type != kReportMessage)
    return fresh;
  if (!field->messages.empty())
    return field->messages.front();
  if (!field->byte_strings.empty()) {
    const std::string& bytes = field->byte_strings.front();
    // The result is not tested: if the bytes turn out malformed, the fields read up to that point
    // stay in the message, which is cached all the same.
    fresh->Parse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  field->messages.push_back(fresh);
  return fresh;
}

int32_t ReportMessageReader::GetMessageCount(int32_t number) {
  ReportField* field = FindField(number);
  if (!field)
    return 0;
  // Decoding happens only while no message is cached; after GetMessage has stored one, this
  // returns the cached count. Strings that fail to parse are left out, so message indexes can
  // differ from byte string positions.
  if (field->messages.empty()) {
    for (const std::string& bytes : field->byte_strings) {
      base::RefPtr<ReportMessage> sub(new ReportMessageReader);
      if (sub->Parse(reinterpret_cast<const uint8_t*>(bytes.data()),
                     bytes.size()))
        field->messages.push_back(sub);
    }
  }
  return static_cast<int32_t>(field->messages.size());
}

// Existing fields are not cleared, so parsing twice appends. Values read before a failure remain
// as well.
bool ReportMessageReader::Parse(const uint8_t* data, size_t length) {
  if (!data || length == 0 || length > INT_MAX)
    return false;
  CodedInputStream in(data, static_cast<int>(length));
  for (;;) {
    // ReadTag gives 0 at the end of the input and also for a zero tag, so a zero byte in tag
    // position stops the loop with success.
    const uint32_t tag = in.ReadTag();
    if (tag == 0 || (tag & 7) == kEndGroup)
      return true;
    const int32_t number = static_cast<int32_t>(tag >> 3);
    if (number == 0)
      return false;
    switch (tag & 7) {
      case kVarint: {
        uint64_t v = 0;
        if (!in.ReadVarint64(&v))
          return false;
        // The wire does not tell signed, unsigned and bool varints apart, so the raw 64 bits are
        // stored under one type.
        SetValue(number, v, kReportUint64);
        break;
      }
      case kFixed64: {
        uint64_t v = 0;
        if (!in.ReadLittleEndian64(&v))
          return false;
        SetValue(number, v, kReportFixed64);
        break;
      }
      case kLengthDelimited: {
        uint32_t n = 0;
        if (!in.ReadVarint32(&n))
          return false;
        // Never allocate beyond what the input holds.
        if (n > length - static_cast<size_t>(in.CurrentPosition()))
          return false;
        std::string bytes;
        // The bound above keeps n within the remaining input, itself at most INT_MAX, so the cast
        // cannot turn negative.
        if (!in.ReadString(&bytes, static_cast<int>(n)))
          return false;
        // Strings, bytes and nested messages share this wire type. Marking the field as a message
        // lets GetMessage try to decode it, while GetString still returns the raw bytes.
        Touch(number, kReportMessage)->byte_strings.push_back(std::move(bytes));
        break;
      }
      case kFixed32: {
        uint32_t v = 0;
        if (!in.ReadLittleEndian32(&v))
          return false;
        SetValue(number, v, kReportFixed32);
        break;
      }
      default:
        return false;
    }
  }
}

base::RefPtr<ReportMessage> MakeReportMessage() {
  return base::RefPtr<ReportMessage>(new ReportMessageWriter);
}

base::RefPtr<ReportMessage> MakeReportMessageReader() {
  return base::RefPtr<ReportMessage>(new ReportMessageReader);
}

}  // namespace nuvela
