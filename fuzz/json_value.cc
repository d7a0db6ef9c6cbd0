// The JSON reader on arbitrary bytes. Whatever parses must write as valid UTF-8 JSON (compact
// and indented) that parses back to an equal Value; typed decoding of it must not crash.
// fuzz-args: -max_len=65536
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json.h"
#include "codec/json_utf8.h"

namespace codec = varnhold::codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto v = codec::ParseJson(in);
  if (!v) {
    if (v.error().Text().empty()) std::abort();
    return 0;
  }
  for (bool indent : {false, true}) {
    const std::string out = codec::ToJson(*v, indent);
    if (!codec::ValidUtf8(out)) std::abort();
    auto again = codec::ParseJson(out);
    if (!again || !(*again == *v)) std::abort();
  }
  // A Value read back through the typed decoder is the same Value.
  codec::Value back;
  if (!codec::DecodeJson(back, *v) || !(back == *v)) std::abort();
  // Typed decoding: errors are fine, crashes are not.
  codec::Value copy = *v;
  std::map<std::string, std::optional<std::vector<std::int32_t>>> typed;
  (void)codec::DecodeJson(typed, copy);
  return 0;
}
