// NetBox webhook bodies as the events listener reads them once their signature checks: each must
// give a change or an error; nothing may crash, leak or hang.
// fuzz-args: -max_len=65536
#include "server/netbox_event.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto change = varnhold::server::DecodeNetBoxEvent(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (change && change->relevant && change->object_id == 0) __builtin_trap();
  return 0;
}
