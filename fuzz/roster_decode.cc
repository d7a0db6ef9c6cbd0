// A roster answer (minion ID -> entry) decoded from arbitrary bytes, entry by entry as the client
// does: it must fail cleanly or give the map that decoding the whole text at once gives, and whose
// JSON form decodes again to the same JSON form.
// fuzz-args: -max_len=65536
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "codec/json.h"
#include "codec/yaml.h"
#include "datasources/roster.h"

namespace codec = varnhold::codec;
using varnhold::datasources::DecodeRosterJson;
using varnhold::datasources::RosterMap;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  RosterMap map;
  auto st = DecodeRosterJson(in, map);
  if (!st) {
    if (st.error().Text().empty() || !map.empty()) std::abort();
    return 0;
  }
  // Decoding the whole text at once gives the same map.
  RosterMap whole;
  if (!codec::FromJson(in, whole) || whole != map) std::abort();
  const std::string once = codec::ToJson(map, false);
  RosterMap again;
  if (!codec::FromJson(once, again)) std::abort();
  if (codec::ToJson(again, false) != once) std::abort();
  (void)codec::ToYaml(again);
  return 0;
}
