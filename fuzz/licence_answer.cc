// The licence service's search answers as the licence client reads them: the body of a 200 answer
// (JSON, a reported failure, rows of any shape) must fail cleanly or give rows whose dump (with
// product keys masked) and JSON form can be written.
// fuzz-args: -max_len=65536
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "codec/dump.h"
#include "codec/json.h"
#include "datasources/licenses/source/client.h"

namespace licenses = varnhold::licenses;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  varnhold::http::Response resp;
  resp.status = 200;
  resp.url = "https://assets.example/api/v1/licenses";
  resp.body.assign(reinterpret_cast<const char*>(data), size);
  auto page = licenses::ReadSearchAnswer(resp);
  if (!page) {
    if (page.error().Text().empty()) std::abort();
    return 0;
  }
  if (!page->Results) return 0;
  for (const auto& row : *page->Results) {
    if (!row) continue;
    (void)varnhold::codec::ToJson(*row, false);
    (void)varnhold::codec::Dump(*row);
  }
  return 0;
}
