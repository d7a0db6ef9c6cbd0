// Struct validator: checks a record against the `validate` rule text of its field table and
// descends into nested records (also through std::optional and Box when present).
//
// Rule text: comma-separated tags, checked in order; a field stops at its first failing tag.
// A tag may list alternatives with "|" and passes when any of them does.
//   required            not the zero value (non-empty text or collection, non-zero number, true,
//                       present optional)
//   omitempty           skip the remaining tags when the value is the zero value
//   oneof=a b c         text equal to one of the words (numbers: equal to one of them)
//   gt=N lt=N gte=N lte=N min=N max=N len=N
//                       numbers by value; text by its count of UTF-8 characters; collections
//                       by their length
//   unix_addr           a path that fits a Unix socket address
//   hostname_rfc1123    labels of letters, digits and "-", each starting with a letter or digit
//   ip                  an IPv4 or IPv6 address
//   url                 scheme ":" and a host, an opaque part or a fragment
//   http_url            a url with the scheme http or https and a host
//   hostname_port       host ":" port, the port 1-65535, the host empty or an RFC 1123 name
//   uuid                8-4-4-4-12 hexadecimal digits
//   -                   the field is not validated (nor descended into)
// Tags on a nested record are ignored and the validator descends into it, unless
// `required_struct` is set: then "required" fails for a record whose fields are all zero (and the
// validator does not descend into it).
//
// Failures read like
//   Key: 'Args.SearchPtrn.Pattern' Error:Field validation for 'Pattern' failed on the 'required'
//   tag
// one line per failing field, joined with "\n". An unknown tag is reported as an error, too.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "codec/box.h"
#include "codec/hooks.h"
#include "codec/record.h"
#include "codec/value.h"
#include "codec/walk.h"
#include "platform/error.h"

namespace varnhold::codec {

struct ValidateOptions {
  bool required_struct = false;
};

// One failing field, for callers that word their own errors (a settings reader naming the key as
// the user wrote it). `ns` is the record path ("Client.AppRole"), `tag` the failing tag as
// written in the rules ("uuid", "gte=1"); `unknown_tag` marks a rule the validator does not know.
struct FieldFailure {
  std::string ns;
  std::string field;
  std::string tag;
  bool unknown_tag = false;
};

namespace validate_detail {

// What the rules see of a field's value.
struct Scalar {
  enum class Kind : std::uint8_t { kAbsent, kString, kInt, kUint, kFloat, kBool, kLen, kOther };
  Kind kind = Kind::kOther;
  std::string str{};
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  bool b = false;
  std::size_t len = 0;
};

// Checks `rules` against `v`; appends one failure (or an unknown-tag error) to `errs`.
void CheckField(std::string_view ns, std::string_view field, std::string_view rules,
                const Scalar& v, std::vector<FieldFailure>& errs);
bool HasTag(std::string_view rules, std::string_view tag);

inline Scalar AbsentScalar() {
  Scalar s;
  s.kind = Scalar::Kind::kAbsent;
  return s;
}

template <class T>
concept Sized = requires(const T& c) {
  { c.size() } -> std::convertible_to<std::size_t>;
  c.begin();
};

template <class T>
Scalar ToScalar(const T& v) {
  Scalar s;
  using K = Scalar::Kind;
  if constexpr (HasTextForm<T>) {
    s.kind = K::kString;
    s.str = MarshalText(v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    s.kind = K::kString;
    s.str = std::string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    s.kind = K::kBool;
    s.b = v;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    s.kind = K::kInt;
    s.i = v;
  } else if constexpr (std::is_integral_v<T>) {
    s.kind = K::kUint;
    s.u = v;
  } else if constexpr (std::is_enum_v<T>) {
    return ToScalar(static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    s.kind = K::kFloat;
    s.f = static_cast<double>(v);
  } else if constexpr (walk::Nullable<T>) {
    if (!v.has_value()) {
      s.kind = K::kAbsent;
      return s;
    }
    return ToScalar(*v);
  } else if constexpr (std::is_same_v<T, Value>) {
    if (v.is_null()) s.kind = K::kAbsent;
    if (v.is_string()) return ToScalar(v.as_string());
    if (v.is_bool()) return ToScalar(v.as_bool());
    if (v.is_array()) return ToScalar(v.as_array());
    if (v.is_object()) return ToScalar(v.as_object());
  } else if constexpr (Sized<T>) {
    s.kind = K::kLen;
    s.len = v.size();
  }
  return s;
}

template <class T>
bool IsZero(const T& v) {
  if constexpr (IsRecord<T> && !HasTextForm<T>) {
    bool zero = true;
    ForEachField<T>([&](const auto& f) { zero = zero && IsZero(v.*(f.ptr)); });
    return zero;
  } else if constexpr (std::equality_comparable<T> && std::is_default_constructible_v<T>) {
    return v == T{};
  } else {
    Scalar s = ToScalar(v);
    using K = Scalar::Kind;
    return s.kind == K::kAbsent || (s.kind == K::kString && s.str.empty()) ||
           (s.kind == K::kLen && s.len == 0);
  }
}

template <class T>
void Walk(const T& rec, const std::string& ns, const ValidateOptions& opts,
          std::vector<FieldFailure>& errs, int depth);

template <class M>
void WalkMember(const M& member, std::string_view name, std::string_view rules,
                const std::string& ns, const ValidateOptions& opts, std::vector<FieldFailure>& errs,
                int depth) {
  if (rules == "-") return;
  if constexpr (IsRecord<M> && !HasTextForm<M>) {
    if (opts.required_struct && HasTag(rules, "required") && IsZero(member)) {
      CheckField(ns, name, "required", AbsentScalar(), errs);
      return;
    }
    Walk(member, ns + "." + std::string(name), opts, errs, depth + 1);
  } else if constexpr (walk::Nullable<M>) {
    using Inner = std::remove_cvref_t<decltype(*member)>;
    if constexpr (IsRecord<Inner> && !HasTextForm<Inner>) {
      if (!member.has_value()) {
        if (HasTag(rules, "required")) {
          CheckField(ns, name, "required", AbsentScalar(), errs);
        }
        return;
      }
      WalkMember(*member, name, rules, ns, opts, errs, depth);
    } else {
      if (!rules.empty()) CheckField(ns, name, rules, ToScalar(member), errs);
    }
  } else {
    if (!rules.empty()) CheckField(ns, name, rules, ToScalar(member), errs);
  }
}

template <class T>
void Walk(const T& rec, const std::string& ns, const ValidateOptions& opts,
          std::vector<FieldFailure>& errs, int depth) {
  if (depth > 64) return;  // field tables cannot nest deeper unless a Box loops back
  ForEachField<T>([&](const auto& f) {
    WalkMember(rec.*(f.ptr), f.name, f.tag.validate, ns, opts, errs, depth);
  });
}

Status Join(const std::vector<FieldFailure>& errs);

}  // namespace validate_detail

// Every failing field of `rec`, in field order; empty when it is valid.
template <class T>
requires IsRecord<T> std::vector<FieldFailure> FieldFailures(const T& rec,
                                                             const ValidateOptions& opts = {}) {
  std::vector<FieldFailure> errs;
  validate_detail::Walk(rec, std::string(ShortTypeName(Record<T>::kTypeName)), opts, errs, 0);
  return errs;
}

template <class T>
requires IsRecord<T> Status Validate(const T& rec, const ValidateOptions& opts = {}) {
  return validate_detail::Join(FieldFailures(rec, opts));
}

// The single-value checks, for reuse (settings readers, the socket client).
bool IsUnixAddr(std::string_view s);
bool IsHostnameRFC1123(std::string_view s);
bool IsIP(std::string_view s);
bool IsURL(std::string_view s);
bool IsHttpURL(std::string_view s);
bool IsHostnamePort(std::string_view s);
bool IsUUID(std::string_view s);

}  // namespace varnhold::codec
