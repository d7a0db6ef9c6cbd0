// Response messages: the server's answer to one request. A response carries a status byte, the
// CRC-32 of its body, and record groups whose records hold pairs; each pair may carry a list of
// original pairs besides its own name and value.
//
// Layouts (integers big-endian unsigned 32-bit):
//   pair     N V name value O T originals          (T: bytes of the O original pairs)
//   record   P S pairs            group   R S records
//   message  status 0x1b CRC 0x01 G M 0x02 groups 0x03 0x04
// The CRC-32 covers the body section, 0x02 through 0x03 inclusive (M + 2 bytes).
//
// Lists hold their elements by value (see request.h). Decoding a response copies each name and
// value once out of the caller's input and checksums the body in place.
//
// Thread-safety: plain values; `Size`, the encoders, `GenChecksum` and `RespStat` write into the
// element, so an element must not be used from two threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codec/box.h"
#include "codec/record.h"
#include "platform/error.h"
#include "socketmsg/field.h"
#include "socketmsg/wire.h"

namespace varnhold::socketmsg {

// Status values of a response (ASCII ACK and NAK).
inline constexpr std::uint8_t kStatusOK = 0x06;
inline constexpr std::uint8_t kStatusFail = 0x15;

// A list of pairs and the first error met while decoding it.
struct FVPsResult {
  std::vector<FieldValuePair> pairs;
  Error error;
};

struct ResponseFieldValuePair {
  Common common;
  // The pair's own name and value; an absent pair encodes as an empty one.
  codec::Box<socketmsg::FieldValuePair> FieldValuePair;
  std::vector<socketmsg::FieldValuePair> OriginalFieldValues;

  ResponseFieldValuePair() = default;
  ResponseFieldValuePair(FieldName name, FieldValue value,
                         std::vector<socketmsg::FieldValuePair> originals = {})
      : FieldValuePair(socketmsg::FieldValuePair(std::move(name), std::move(value))),
        OriginalFieldValues(std::move(originals)) {}

  // 16 + N + V + the original pairs' sizes.
  std::uint64_t Size();
  // Fails with errs::ErrMsgTooLarge when a length does not fit in 32 bits.
  Result<std::string> MarshalBinary();
  void AppendTo(std::string& out);
  // Reads the main pair only (N V name value); `OriginalFieldValues` is left alone.
  Status UnmarshalBinary(std::string_view in);
  Status Decode(const wire::View& in);
  // The embedded pair's connection UUID, or all zeros.
  UUID ConnId() const { return FieldValuePair ? FieldValuePair->ConnId() : UUID{}; }

  // The embedded pair's name and value; empty when it is absent.
  std::string_view name() const;
  std::string_view value() const;

  friend bool operator==(const ResponseFieldValuePair& a, const ResponseFieldValuePair& b) {
    return a.FieldValuePair == b.FieldValuePair && a.OriginalFieldValues == b.OriginalFieldValues;
  }
};

struct ResponseRecord {
  Common common;
  std::vector<ResponseFieldValuePair> Pairs;

  std::uint64_t Size();
  Result<std::string> MarshalBinary();
  void AppendTo(std::string& out);
  // Empty input changes nothing. Errors: errs::ErrEOF, errs::ErrMsgTooLarge.
  Status UnmarshalBinary(std::string_view in);
  Status Decode(const wire::View& in);

  // Decodes O, T and O pairs from T bytes; the list always has O entries, those after a failure
  // stay empty.
  static FVPsResult recToFVPs(std::string_view in);
  static FVPsResult recToFVPs(const wire::View& in);

  friend bool operator==(const ResponseRecord& a, const ResponseRecord& b) {
    return a.Pairs == b.Pairs;
  }
};

struct ResponseRecordGroup {
  Common common;
  std::vector<ResponseRecord> Records;

  std::uint64_t Size();
  Result<std::string> MarshalBinary();
  void AppendTo(std::string& out);
  Status UnmarshalBinary(std::string_view in);
  Status Decode(const wire::View& in);

  friend bool operator==(const ResponseRecordGroup& a, const ResponseRecordGroup& b) {
    return a.Records == b.Records;
  }
};

// The bytes of an encoded response and the aggregate of the errors met on the way (empty handle
// when there were none). The bytes are meaningful even when `error` is set.
struct EncodedResponse {
  std::string bytes;
  Error error;
};

// GenChecksum's result: the checksum (0 on error), the body section built so far, the error.
struct ChecksumResult {
  std::uint32_t checksum = 0;
  std::string body;
  Error error;
};

// The size of a whole encoded response, as its first kResponseHeadSize bytes announce it (the
// groups' length plus the fixed 18 bytes around them), so that a reader can size its buffer
// before the rest arrives. Only a hint: the peer may lie.
inline constexpr std::size_t kResponseHeadSize = 15;
std::uint64_t AnnouncedResponseSize(std::string_view head);

struct Response {
  Common common;
  std::uint8_t Status = 0;
  std::uint32_t Checksum = 0;
  std::vector<ResponseRecordGroup> RecordGroups;

  // 18 + the groups' sizes.
  std::uint64_t Size();
  // Encodes the whole message. A group that cannot be encoded is left out, its error goes into
  // the returned aggregate and encoding goes on; a status of 6 then becomes 21. The header counts
  // only the groups actually written, so the message stays self-consistent. `Checksum` is not
  // updated.
  EncodedResponse MarshalBinary();
  // Reads a message. Empty input changes nothing. Marker bytes other than 0x1b are not checked;
  // trailing bytes are ignored. Errors: errs::ErrEOF, errs::ErrBadSocketHdr, errs::ErrBadCksum,
  // errs::ErrMsgTooLarge; groups decoded before a failure stay filled.
  varnhold::Status UnmarshalBinary(std::string_view in);
  // The same, from a buffer it may keep: the largest value (64 KiB or more) takes over `in`'s
  // memory instead of being copied, so a 50 MB answer costs its checksum and one move in place,
  // and no second 50 MB allocation.
  varnhold::Status UnmarshalOwnedBinary(std::string&& in);

  // Builds the body section, stores its CRC-32 in `Checksum` and returns both.
  ChecksumResult GenChecksum();
  // Sets `Status`: 21 when any pair is named "error" in any letter case, else 6.
  void RespStat();

  // The first pair named `name` (exact bytes), walking groups, records and pairs in order;
  // nullptr when there is none.
  const ResponseFieldValuePair* Find(std::string_view name) const;

  friend bool operator==(const Response& a, const Response& b) {
    return a.Status == b.Status && a.Checksum == b.Checksum && a.RecordGroups == b.RecordGroups;
  }

 private:
  varnhold::Status decode(const wire::View& in);
};

}  // namespace varnhold::socketmsg

template <>
struct varnhold::codec::Record<varnhold::socketmsg::ResponseFieldValuePair> {
  using T = socketmsg::ResponseFieldValuePair;
  static constexpr std::string_view kTypeName = "socketmsg.ResponseFieldValuePair";
  static constexpr std::string_view kXmlName = "fvPair";
  static constexpr auto kFields = std::tuple{
      F(&T::FieldValuePair, "FieldValuePair", {.embedded = true}),
      F(&T::OriginalFieldValues, "OriginalFieldValues",
        {.json = "orig_fvp", .yaml = "Original Field Values", .xml = "originalFvp>fvPair"}),
  };
};

template <>
struct varnhold::codec::Record<varnhold::socketmsg::ResponseRecord> {
  using T = socketmsg::ResponseRecord;
  static constexpr std::string_view kTypeName = "socketmsg.ResponseRecord";
  static constexpr std::string_view kXmlName = "record";
  static constexpr auto kFields = std::tuple{
      F(&T::Pairs, "Pairs", {.json = "fvp", .yaml = "Field/Value Pairs", .xml = "fvPairs>fvPair"}),
  };
};

template <>
struct varnhold::codec::Record<varnhold::socketmsg::ResponseRecordGroup> {
  using T = socketmsg::ResponseRecordGroup;
  static constexpr std::string_view kTypeName = "socketmsg.ResponseRecordGroup";
  static constexpr std::string_view kXmlName = "recordGroup";
  static constexpr auto kFields = std::tuple{
      F(&T::Records, "Records", {.json = "rec", .yaml = "Records", .xml = "records>record"}),
  };
};

template <>
struct varnhold::codec::Record<varnhold::socketmsg::Response> {
  using T = socketmsg::Response;
  static constexpr std::string_view kTypeName = "socketmsg.Response";
  static constexpr std::string_view kXmlName = "response";
  static constexpr auto kFields = std::tuple{
      F(&T::Status, "Status",
        {.json = "status", .yaml = "Status", .xml = "status", .xml_form = XmlForm::kAttr}),
      F(&T::Checksum, "Checksum",
        {.json = "cksum", .yaml = "Checksum", .xml = "cksum", .xml_form = XmlForm::kAttr}),
      F(&T::RecordGroups, "RecordGroups",
        {.json = "rg", .yaml = "Record Groups", .xml = "recordGroups>recordGroup"}),
  };
};
