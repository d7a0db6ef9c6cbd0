// The explained record of one minion: every leaf of its record keyed by its path ("vault.
// root_password", "netbox.interfaces[0].name"), with the value, where it came from and, for
// values under the pillar precedence, every level that was looked at. The server builds it for
// an explain query; the client decodes the answer and writes it as JSON, YAML or the debug
// form.
//
// JSON form: an object keyed by leaf path (ascending byte order), each member
//   {"value": <any>, "source": "netbox|vault|licences|server|would-generate|would-issue",
//    "at": "<where exactly>", "considered": [{"level": "...", "at": "...", "held": "v3"}]}
// "considered" is left out when no precedence applies; "held" is "absent" or "v<version>".
// Secrets are never in it: the server writes "<secret: N chars>" in their place.
//
// Debug form: one line per leaf, "path = value   <- source at", the considered levels
// indented under it.
//
// Thread-safety: plain value types and pure functions.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "codec/value.h"
#include "platform/error.h"

namespace varnhold::datasources {

// The sources a leaf may name.
inline constexpr std::string_view kSourceNetBox = "netbox";
inline constexpr std::string_view kSourceVault = "vault";
inline constexpr std::string_view kSourceLicences = "licences";
inline constexpr std::string_view kSourceServer = "server";
inline constexpr std::string_view kSourceWouldGenerate = "would-generate";
inline constexpr std::string_view kSourceWouldIssue = "would-issue";
// What a level that held nothing shows in "held".
inline constexpr std::string_view kHeldAbsent = "absent";

// One level of a precedence, looked at for a value.
struct ExplainLevel {
  // Service pillars: "minion", "tenant-group", "tenant", "service" (the overrides and the
  // default); "role secret", and "own value" (the minion's own secret) for merged pillars.
  std::string level;
  std::string at;     // the path asked
  std::string held;   // kHeldAbsent or "v<version>"
  friend bool operator==(const ExplainLevel&, const ExplainLevel&) = default;
};

struct ExplainLeaf {
  codec::Value value;
  std::string source;
  std::string at;
  std::vector<ExplainLevel> considered;  // in precedence order, the winner first found
  friend bool operator==(const ExplainLeaf&, const ExplainLeaf&) = default;
};

using Explanation = std::map<std::string, ExplainLeaf, std::less<>>;

// What a secret of `value` shows instead: "<secret: N chars>", N counting code points of a text
// (the JSON text's for any other value).
std::string MaskedSecret(const codec::Value& value);

// The JSON form as a free-form value (for the JSON and YAML writers) and as compact text.
codec::Value ExplanationValue(const Explanation& e);
std::string ExplanationJson(const Explanation& e);

// Reads the JSON form. Every member must be an object with "value", a known "source" and a
// text "at"; "considered", when present, an array of objects of three texts. Other keys are
// ignored. Errors name the leaf path.
Result<Explanation> DecodeExplanation(std::string_view text);

// The debug form, ending in a newline when not empty.
std::string ExplanationDebug(const Explanation& e);

}  // namespace varnhold::datasources
