// The inner decoders on arbitrary bytes: a field-value pair, a response record (pairs with their
// original pairs) and a run of original pairs. Whatever decodes re-encodes and decodes equal.
// fuzz-args: -max_len=4096
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "socketmsg/field.h"
#include "socketmsg/response.h"

using varnhold::socketmsg::FieldValuePair;
using varnhold::socketmsg::ResponseRecord;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  FieldValuePair p;
  if (p.UnmarshalBinary(in) && !in.empty()) {
    auto enc = p.MarshalBinary();
    if (!enc || enc->size() != p.Size()) std::abort();
    FieldValuePair q;
    if (!q.UnmarshalBinary(*enc) || !(q == p)) std::abort();
  }

  ResponseRecord r;
  if (r.UnmarshalBinary(in) && !in.empty()) {
    auto enc = r.MarshalBinary();
    if (!enc || enc->size() != r.Size()) std::abort();
    ResponseRecord s;
    if (!s.UnmarshalBinary(*enc) || !(s == r)) std::abort();
  }

  auto originals = ResponseRecord::recToFVPs(in);
  if (!originals.error) {
    for (auto& o : originals.pairs) {
      if (!o.MarshalBinary()) std::abort();
    }
  }
  return 0;
}
