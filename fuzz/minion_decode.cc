// The minion record's decoder on arbitrary bytes: it must fail cleanly or give a record whose
// JSON form decodes again to the same JSON form; a failed decode leaves the target untouched.
// fuzz-args: -max_len=65536
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "codec/json.h"
#include "codec/yaml.h"
#include "datasources/minion.h"

namespace codec = varnhold::codec;
using varnhold::datasources::Minion;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  Minion m;
  m.ID = "untouched";
  auto st = m.UnmarshalJSON(in);
  if (!st) {
    if (st.error().Text().empty() || m.ID != "untouched") std::abort();
    return 0;
  }
  const std::string once = codec::ToJson(m, false);
  Minion again;
  if (!again.UnmarshalJSON(once)) std::abort();
  if (codec::ToJson(again, false) != once) std::abort();
  (void)codec::ToYaml(again);
  return 0;
}
