/*
 * Turns an explained record into a free-form value or compact JSON, reads that JSON back with
 * checks on every leaf, and renders the debug text. It also builds the masked text that replaces a
 * secret. Decoding fails on the first bad leaf with an error naming its path. Encoding walks the
 * map in key order.
 */
#include "datasources/explain.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "codec/json.h"

namespace varnhold::datasources {
namespace {

// DecodeExplanation rejects any source outside this list.
constexpr std::array<std::string_view, 6> kSources = {kSourceNetBox,        kSourceVault,
                                                      kSourceLicences,      kSourceServer,
                                                      kSourceWouldGenerate, kSourceWouldIssue};

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), i.e. code points: "aé" is 3
// bytes but counts 2.
std::size_t CodePoints(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

Error Bad(std::string_view path, std::string_view what) {
  return Error::New(fmt::format("explained leaf \"{}\": {}", path, what));
}

// Fails when the key is missing or holds a non-text value; the error names the leaf path and the
// key.
Result<std::string> TextMember(const codec::Object& obj, std::string_view key,
                               std::string_view path) {
  const codec::Value* v = obj.Find(key);
  if (v == nullptr || !v->is_string()) {
    return Fail(Bad(path, fmt::format("\"{}\" is missing or not text", key)));
  }
  return v->as_string();
}

}  // namespace

std::string MaskedSecret(const codec::Value& value) {
  // A non-text value is measured by its compact JSON: true gives "true", so "<secret: 4 chars>".
  const std::size_t n =
      value.is_string() ? CodePoints(value.as_string()) : CodePoints(codec::ToJson(value, false));
  return fmt::format("<secret: {} chars>", n);
}

codec::Value ExplanationValue(const Explanation& e) {
  // Members follow the map's ascending key order, which fixes the output order.
  std::vector<codec::Object::Member> members;
  members.reserve(e.size());
  for (const auto& [path, leaf] : e) {
    codec::Object obj;
    obj.Set("value", leaf.value);
    obj.Set("source", leaf.source);
    obj.Set("at", leaf.at);
    // An empty list is left out rather than written as [], and decoding that back again gives an
    // empty vector.
    if (!leaf.considered.empty()) {
      codec::Array levels;
      for (const ExplainLevel& l : leaf.considered) {
        codec::Object level;
        level.Set("level", l.level);
        level.Set("at", l.at);
        level.Set("held", l.held);
        levels.emplace_back(std::move(level));
      }
      obj.Set("considered", std::move(levels));
    }
    members.emplace_back(path, std::move(obj));
  }
  return codec::Object::FromMembers(std::move(members));
}

std::string ExplanationJson(const Explanation& e) {
  return codec::ToJson(ExplanationValue(e), /*indent=*/false);
}

Result<Explanation> DecodeExplanation(std::string_view text) {
  auto parsed = codec::ParseJson(text);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->is_object()) return Fail(Error::New("the explained record is not a JSON object"));
  Explanation out;
  // If the parsed object repeated a path, emplace below would keep the first leaf.
  for (const auto& [path, member] : parsed->as_object()) {
    if (!member.is_object()) return Fail(Bad(path, "not an object"));
    const codec::Object& obj = member.as_object();
    ExplainLeaf leaf;
    const codec::Value* value = obj.Find("value");
    // Only presence is checked: any JSON value, null included, is accepted.
    if (value == nullptr) return Fail(Bad(path, "\"value\" is missing"));
    leaf.value = *value;
    auto source = TextMember(obj, "source", path);
    if (!source) return Fail(source.error());
    if (std::find(kSources.begin(), kSources.end(), *source) == kSources.end()) {
      return Fail(Bad(path, fmt::format("unknown source \"{}\"", *source)));
    }
    leaf.source = std::move(*source);
    auto at = TextMember(obj, "at", path);
    if (!at) return Fail(at.error());
    leaf.at = std::move(*at);
    if (const codec::Value* levels = obj.Find("considered")) {
      if (!levels->is_array()) return Fail(Bad(path, "\"considered\" is not an array"));
      for (const codec::Value& l : levels->as_array()) {
        if (!l.is_object()) return Fail(Bad(path, "a considered level is not an object"));
        ExplainLevel level;
        // Reads the three texts into the level's fields in turn; the first missing or non-text one
        // fails the whole decode.
        for (auto [key, field] : {std::pair{"level", &level.level}, std::pair{"at", &level.at},
                                  std::pair{"held", &level.held}}) {
          auto t = TextMember(l.as_object(), key, path);
          if (!t) return Fail(t.error());
          *field = std::move(*t);
        }
        leaf.considered.push_back(std::move(level));
      }
    }
    out.emplace(path, std::move(leaf));
  }
  return out;
}

std::string ExplanationDebug(const Explanation& e) {
  std::string out;
  for (const auto& [path, leaf] : e) {
    // E.g. a leaf "vault.x" from vault at "a/b" holding the string "s" prints as: vault.x = "s"
    // <- vault a/b.
    out += fmt::format("{} = {}   <- {} {}\n", path, codec::ToJson(leaf.value, false), leaf.source,
                       leaf.at);
    for (const ExplainLevel& l : leaf.considered) {
      // Each level line is indented six spaces, with the level name left-aligned in a 12-wide
      // column.
      out += fmt::format("      {:<12} {}: {}\n", l.level, l.at, l.held);
    }
  }
  return out;
}

}  // namespace varnhold::datasources
