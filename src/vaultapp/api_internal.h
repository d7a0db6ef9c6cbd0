// Helpers that the files of the API client share (not part of the library's interface).
#pragma once

#include <optional>

#include "codec/value.h"
#include "http/client.h"
#include "platform/error.h"
#include "vaultapp/api.h"

namespace varnhold::vaultapp {

// The answer's envelope; no record for an empty body (or 204).
Result<std::optional<Secret>> ParseSecret(const http::Response& resp);
// The answer's JSON body as a free-form value.
Result<codec::Value> AnswerJson(const http::Response& resp);

}  // namespace varnhold::vaultapp
