/*
 * Measures, encodes and decodes one field-value pair. MarshalBinary checks both lengths and then
 * lets AppendTo write the layout. Size and both encoders record the measured length in `common`,
 * and Decode zeroes it first so a successful decode records the size of the bytes it read.
 */
#include "socketmsg/field.h"

#include <limits>

#include "errs/errs.h"

namespace varnhold::socketmsg {

std::uint64_t FieldValuePair::Size() {
  const std::uint64_t n = 8 + std::uint64_t{Name.Size()} + Value.Size();
  common.Store(n);
  return n;
}

void FieldValuePair::AppendTo(std::string& out) {
  // Called for its side effect, so the size is recorded even when AppendTo is reached without
  // MarshalBinary.
  Size();
  wire::PutU32(out, static_cast<std::uint32_t>(Name.Size()));
  wire::PutU32(out, static_cast<std::uint32_t>(Value.Size()));
  out.append(Name.bytes());
  out.append(Value.bytes());
}

Result<std::string> FieldValuePair::MarshalBinary() {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (Name.Size() > kMax || Value.Size() > kMax) return Fail(errs::ErrMsgTooLarge);
  std::string out;
  out.reserve(static_cast<std::size_t>(Size()));
  AppendTo(out);
  return out;
}

Status FieldValuePair::UnmarshalBinary(std::string_view in) { return Decode(wire::View::Of(in)); }

Status FieldValuePair::Decode(const wire::View& in) {
  if (in.empty()) return {};
  common.size = 0;
  wire::Reader r(in);
  auto n = r.U32();
  if (!n) return Fail(n.error());
  auto v = r.U32();
  if (!v) return Fail(v.error());
  // A zero length clears the field without reading. The name is stored before the value is read,
  // so a failing value read leaves the new name in place.
  if (*n == 0) {
    Name.bytes().clear();
  } else {
    auto b = r.Take(*n);
    if (!b) return Fail(b.error());
    b->AssignTo(Name.bytes());
  }
  if (*v == 0) {
    Value.bytes().clear();
  } else {
    auto b = r.Take(*v);
    if (!b) return Fail(b.error());
    if (in.adopt != nullptr) {
      in.adopt->Assign(*b, Value.bytes());
    } else {
      b->AssignTo(Value.bytes());
    }
  }
  // Summed in 64 bits from the header lengths, e.g. 8 + 3 + 9 = 20 for "cmd" and "inventory".
  common.Store(8 + std::uint64_t{*n} + *v);
  return {};
}

}  // namespace varnhold::socketmsg
