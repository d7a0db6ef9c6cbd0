// Base64 encoding, RFC 4648 standard alphabet with "=" padding. The client logs the raw bytes of
// its requests in this form.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace varnhold::platform {

std::string Base64Encode(std::string_view bytes);

}  // namespace varnhold::platform
