// The server's TOML configuration, as --check-config and a start read it: any text must be
// refused with one line of error or give a configuration; nothing is sent and no file outside the
// (absent) configuration folder is named by the target itself.
// fuzz-args: -max_len=16384 -timeout=10
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = varnhold::server::ParseConfig(text, "/nonexistent/varnhold-fuzz");
  if (!cfg) {
    if (cfg.error().Text().empty()) std::abort();
    return 0;
  }
  (void)varnhold::server::CheckSocketAccess(*cfg);
  return 0;
}
