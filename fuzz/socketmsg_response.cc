// Response decoder on arbitrary bytes: no crash, no hang, no large allocation; and whatever it
// decodes re-encodes to a message that decodes to the same response with the same size.
// fuzz-args: -max_len=4096
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "socketmsg/response.h"

using varnhold::socketmsg::Response;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  Response x;
  auto st = x.UnmarshalBinary(in);
  // Decoding from an owned buffer must give the same result and the same error.
  Response o;
  auto ost = o.UnmarshalOwnedBinary(std::string(in));
  if (static_cast<bool>(st) != static_cast<bool>(ost) || !(o == x)) std::abort();
  if (!st) {
    if (ost.error() != st.error()) std::abort();
    return 0;
  }
  auto enc = x.MarshalBinary();
  if (enc.error || enc.bytes.size() != x.Size()) std::abort();
  x.GenChecksum();
  Response y;
  if (!y.UnmarshalBinary(enc.bytes)) std::abort();
  if (!(y == x) || y.common.size != enc.bytes.size()) std::abort();
  return 0;
}
