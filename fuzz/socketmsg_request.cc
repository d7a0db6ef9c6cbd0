// Request decoder (the server's side) on arbitrary bytes; whatever it decodes re-encodes to a
// message that decodes to the same request.
// fuzz-args: -max_len=4096
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "socketmsg/request.h"

using varnhold::socketmsg::Request;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Request x;
  if (!x.UnmarshalBinary(std::string_view(reinterpret_cast<const char*>(data), size))) return 0;
  auto enc = x.MarshalBinary();  // stores the recomputed checksum in x when it has one
  if (!enc || enc->size() != x.Size()) std::abort();
  Request y;
  if (!y.UnmarshalBinary(*enc) || !(y == x) || y.common.size != enc->size()) std::abort();
  return 0;
}
