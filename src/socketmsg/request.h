// Request messages: records of field-value pairs, record groups, and the request message with its
// optional checksum. The client encodes one request per connection; the server decodes it.
//
// Layouts (integers big-endian unsigned 32-bit):
//   record   P, S, the P pairs                     (S: bytes of the pairs)
//   group    R, S, the R records                   (S: bytes of the records, headers included)
//   message  [0x1b CRC] 0x01 G M 0x02 groups 0x03 0x04   (M: bytes of the groups)
// The CRC-32 covers the body section, 0x02 through 0x03 inclusive.
//
// Lists hold their elements by value: one contiguous allocation per list, no null entries to
// guard against, and a decoded 50 MB value is moved, never copied again.
//
// Thread-safety: plain values; `Size` and the encoders store sizes (and the checksum) in the
// elements, so an element must not be used from two threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "socketmsg/field.h"
#include "socketmsg/wire.h"

namespace varnhold::socketmsg {

struct RequestRecord {
  Common common;
  std::vector<FieldValuePair> Pairs;
  UUID connId{};

  // 8 + the pairs' sizes.
  std::uint64_t Size();
  // Fails with errs::ErrMsgTooLarge when a length does not fit in 32 bits.
  Result<std::string> MarshalBinary();
  void AppendTo(std::string& out);
  // Empty input changes nothing. Errors: errs::ErrEOF, errs::ErrMsgTooLarge.
  Status UnmarshalBinary(std::string_view in);
  Status Decode(const wire::View& in);

  friend bool operator==(const RequestRecord& a, const RequestRecord& b) {
    return a.Pairs == b.Pairs && a.connId == b.connId;
  }
};

struct RequestRecordGroup {
  Common common;
  std::vector<RequestRecord> Records;
  UUID connId{};

  std::uint64_t Size();
  Result<std::string> MarshalBinary();
  void AppendTo(std::string& out);
  Status UnmarshalBinary(std::string_view in);
  Status Decode(const wire::View& in);

  friend bool operator==(const RequestRecordGroup& a, const RequestRecordGroup& b) {
    return a.Records == b.Records && a.connId == b.connId;
  }
};

struct Request {
  Common common;
  // When present, the encoder adds a checksum to the message and stores the computed value here.
  std::optional<std::uint32_t> Checksum;
  std::vector<RequestRecordGroup> RecordGroups;
  UUID connId{};

  // 12 + the groups' sizes, 5 more with a checksum.
  std::uint64_t Size();
  // The whole message. Fails with errs::ErrMsgTooLarge when the body exceeds 32-bit lengths.
  Result<std::string> MarshalBinary();
  // Reads a message, with or without checksum (which it then verifies and keeps in `Checksum`).
  // Marker bytes other than the first are not checked; trailing bytes are ignored; empty input
  // changes nothing. Errors: errs::ErrEOF, errs::ErrBadSocketHdr (first byte neither 0x1b nor
  // 0x01), errs::ErrBadCksum, errs::ErrMsgTooLarge.
  Status UnmarshalBinary(std::string_view in);

  // The first pair named `name` (exact bytes), walking groups, records and pairs in order;
  // nullptr when there is none.
  const FieldValuePair* Find(std::string_view name) const;

  friend bool operator==(const Request& a, const Request& b) {
    return a.Checksum == b.Checksum && a.RecordGroups == b.RecordGroups && a.connId == b.connId;
  }
};

}  // namespace varnhold::socketmsg
