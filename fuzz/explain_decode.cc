// An explained record (the answer to an explain query) decoded from arbitrary bytes as the
// client does: it must fail cleanly with a message, or give leaves whose JSON form decodes
// again to the same leaves, and whose debug and YAML forms can be written.
// fuzz-args: -max_len=65536
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "codec/yaml.h"
#include "datasources/explain.h"

namespace ds = varnhold::datasources;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto decoded = ds::DecodeExplanation(in);
  if (!decoded) {
    if (decoded.error().Text().empty()) std::abort();
    return 0;
  }
  const std::string once = ds::ExplanationJson(*decoded);
  auto again = ds::DecodeExplanation(once);
  if (!again || *again != *decoded) std::abort();
  (void)ds::ExplanationDebug(*again);
  std::string yaml;
  (void)varnhold::codec::WriteYaml(ds::ExplanationValue(*again), &yaml);
  return 0;
}
