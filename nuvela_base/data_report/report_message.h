// ReportMessage: a schema-less tagged message in the Protocol Buffers wire
// format. The writer kind is filled by setters and serialized; the reader
// kind parses bytes and answers lookups, decoding nested messages only when
// they are first asked for.
//
//   base::RefPtr<ReportMessage> m = MakeReportMessage();
//   m->SetUint32(1, 1004);
//   m->SetString(2, "abc");
//   std::vector<uint8_t> out(m->ByteSize());       // 8 bytes
//   m->SerializeToArray(out.data(), out.size());   // 08 EC 07 12 03 61 62 63
//
//   base::RefPtr<ReportMessage> r = MakeReportMessageReader();
//   r->Parse(out.data(), out.size());               // true
//   r->GetString(2);                                // "abc"
//
// Values are kept as 64 bits; the field type decides the wire form (see
// ReportFieldType). Fields are written in ascending number order, the
// values of one field in the order they were added.
//
// Threading: none inside, and the reference count is plain: a message and
// its sub-messages are used by one thread at a time.
#ifndef NUVELA_BASE_DATA_REPORT_REPORT_MESSAGE_H_
#define NUVELA_BASE_DATA_REPORT_REPORT_MESSAGE_H_

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "base/memory/ref_counted.h"

namespace nuvela {

// The field types of the Protocol Buffers descriptor.
enum ReportFieldType : int32_t {
  kReportDouble = 1,    // wire type 1, 8 bytes
  kReportFloat = 2,     // wire type 5, low 4 bytes
  kReportInt64 = 3,     // varint of 64 bits
  kReportUint64 = 4,    // varint of 64 bits
  kReportInt32 = 5,     // varint of the low 32 bits sign-extended
  kReportFixed64 = 6,   // parsed, never written
  kReportFixed32 = 7,   // wire type 5, low 4 bytes
  kReportBool = 8,      // varint 0 or 1
  kReportString = 9,    // length-delimited
  kReportGroup = 10,    // never written
  kReportMessage = 11,  // length-delimited nested message
  kReportBytes = 12,    // length-delimited
  kReportUint32 = 13,   // varint of the low 32 bits
};

class ReportMessage;

struct ReportField {
  int32_t number = 0;
  int32_t type = 0;
  std::vector<uint64_t> values;
  std::vector<std::string> byte_strings;
  std::vector<base::RefPtr<ReportMessage>> messages;
};

class ReportMessage {
 public:
  ReportMessage(const ReportMessage&) = delete;
  ReportMessage& operator=(const ReportMessage&) = delete;

  // The first sub-message of the field, or null (the reader: see there).
  virtual base::RefPtr<ReportMessage> GetMessage(int32_t number);
  // The first byte string of the field; empty when none.
  std::string GetString(int32_t number) const;
  // The number of sub-messages of the field (the reader: see there).
  virtual int32_t GetMessageCount(int32_t number);
  // Writer: a new sub-message appended to field |number| (type 11); null
  // for other kinds.
  virtual base::RefPtr<ReportMessage> AddMessage(int32_t number);

  virtual ~ReportMessage();

  // Reader: appends the fields of |data|. False for null or empty input, a
  // truncated value, field number 0 or wire type 3, 4 inside, 6 or 7 (wire
  // type 4 ends the input with success); fields read before stay. Other
  // kinds: false.
  virtual bool Parse(const uint8_t* data, size_t length);
  // Writer: the encoded size. Other kinds: 0.
  virtual uint32_t ByteSize();
  // Writer: encodes into |buffer|; false, with nothing written past
  // |size|, when the encoding does not fit. Other kinds: false.
  virtual bool SerializeToArray(uint8_t* buffer, size_t size);

  bool HasField(int32_t number) const;
  // Appends |value| to field |number| and sets its type (a further call
  // makes a repeated field).
  void SetValue(int32_t number, uint64_t value, int32_t type);
  void SetUint32(int32_t number, uint32_t value);
  void SetUint64(int32_t number, uint64_t value);
  void SetString(int32_t number, const std::string& text);
  void SetBytes(int32_t number, const void* data, size_t length);
  // The |index|-th sub-message of the field; null when absent or out of
  // range.
  base::RefPtr<ReportMessage> GetMessageAt(int32_t number, int32_t index);

  void AddRef() const { ++ref_count_; }
  void Release() const {
    if (--ref_count_ == 0)
      delete this;
  }

 protected:
  ReportMessage();

  ReportField* FindField(int32_t number);
  const ReportField* FindField(int32_t number) const;
  // Finds or makes the field, sets its type and presence.
  ReportField* Touch(int32_t number, int32_t type);

  std::map<int32_t, ReportField> fields_;
  uint64_t presence_ = 0;

 private:
  mutable uint32_t ref_count_ = 0;
};

class ReportMessageWriter : public ReportMessage {
 public:
  ReportMessageWriter();
  base::RefPtr<ReportMessage> AddMessage(int32_t number) override;
  uint32_t ByteSize() override;
  bool SerializeToArray(uint8_t* buffer, size_t size) override;
};

class ReportMessageReader : public ReportMessage {
 public:
  ReportMessageReader();
  // Never null: the field's first nested message, decoded on first use and
  // kept (also when its bytes do not parse); an empty message when the
  // field is absent or no message field.
  base::RefPtr<ReportMessage> GetMessage(int32_t number) override;
  // The decoded messages of the field; on first use each byte string is
  // decoded and kept only when it parses.
  int32_t GetMessageCount(int32_t number) override;
  bool Parse(const uint8_t* data, size_t length) override;
};

base::RefPtr<ReportMessage> MakeReportMessage();
base::RefPtr<ReportMessage> MakeReportMessageReader();

}  // namespace nuvela

#endif  // NUVELA_BASE_DATA_REPORT_REPORT_MESSAGE_H_
