// TOML reader for settings records: fills a record from a parsed toml++ table through the
// record's field table.
//
//   - each field is read under its `toml` key (blank = the field name, "-" = never read); the
//     keys of an embedded part sit at the level of the containing record;
//   - a key that is missing leaves the field as it was (defaults set beforehand survive);
//     keys the table does not name are ignored;
//   - strings, booleans, integers (range-checked against the field's type), floating point,
//     optional/Box, lists (TOML arrays), std::map<std::string, V> (a TOML table), free-form
//     Value/Object (tables become objects, numbers keep a JSON number text, dates and times
//     become their ISO 8601 text), types with a JSON decoder (from a TOML table or array, as
//     the free-form value it becomes) and types with a text form (read from a TOML string);
//   - a value of the wrong kind fails with an error naming the dotted key path, e.g.
//     `toml: key "vault.port": expected integer, got string`. Values never appear in errors:
//     settings hold secrets.
//
// Header-only, so that only the library side that parses TOML pulls in toml++.
// Thread-safety: reentrant; the table is only read.
#pragma once

#include <toml++/toml.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "codec/hooks.h"
#include "codec/record.h"
#include "codec/value.h"
#include "codec/walk.h"
#include "platform/error.h"

namespace varnhold::codec {

template <class T>
Status FromToml(const toml::table& table, T& v);

// ---- implementation ----

namespace toml_detail {

inline std::string_view KindName(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "date-time";
    default:
      return "nothing";
  }
}

inline Error WrongKind(const std::string& path, std::string_view want, const toml::node& n) {
  return Error::New("toml: key \"" + path + "\": expected " + std::string(want) + ", got " +
                    std::string(KindName(n)));
}

inline std::string Join(const std::string& path, std::string_view key) {
  if (path.empty()) return std::string(key);
  return path + "." + std::string(key);
}

inline std::string FloatText(double d) {
  char b[32];
  auto r = std::to_chars(b, b + sizeof b, d);
  std::string s(b, r.ptr);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

inline Value ToValue(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::table: {
      std::vector<Object::Member> members;
      for (auto&& [k, e] : *n.as_table()) members.emplace_back(std::string(k.str()), ToValue(e));
      return Value(Object::FromMembers(std::move(members)));
    }
    case toml::node_type::array: {
      Array a;
      for (auto&& e : *n.as_array()) a.push_back(ToValue(e));
      return Value(std::move(a));
    }
    case toml::node_type::string:
      return Value(std::string(n.as_string()->get()));
    case toml::node_type::integer:
      return Value::Int(n.as_integer()->get());
    case toml::node_type::floating_point: {
      double d = n.as_floating_point()->get();
      // JSON has no infinity or NaN: keep TOML's spelling as text.
      if (std::isnan(d)) return Value("nan");
      if (std::isinf(d)) return Value(d < 0 ? "-inf" : "inf");
      return Value(Number{FloatText(d)});
    }
    case toml::node_type::boolean:
      return Value(n.as_boolean()->get());
    case toml::node_type::date: {
      std::ostringstream os;
      os << *n.as_date();
      return Value(os.str());
    }
    case toml::node_type::time: {
      std::ostringstream os;
      os << *n.as_time();
      return Value(os.str());
    }
    case toml::node_type::date_time: {
      std::ostringstream os;
      os << *n.as_date_time();
      return Value(os.str());
    }
    default:
      return Value();
  }
}

template <class T>
Status ReadNode(const toml::node& n, T& v, const std::string& path);

template <class T>
Status ReadFields(const toml::table& t, T& v, const std::string& path, bool& matched) {
  Status st;
  ForEachField<T>([&](const auto& f) {
    if (!st) return;
    auto& m = v.*(f.ptr);
    using M = std::remove_cvref_t<decltype(m)>;
    if (f.tag.toml == "-") return;
    if (f.tag.embedded) {
      if constexpr (walk::Optional<M>) {
        using I = std::remove_cvref_t<decltype(*m)>;
        if constexpr (IsRecord<I>) {
          I part{};
          if (m) part = *m;
          bool hit = false;
          st = ReadFields(t, part, path, hit);
          if (st && hit) {
            m = std::move(part);
            matched = true;
          }
        }
      } else if constexpr (IsRecord<M>) {
        st = ReadFields(t, m, path, matched);
      }
      return;
    }
    std::string_view key = f.tag.toml.empty() ? f.name : f.tag.toml;
    const toml::node* n = t.get(key);
    if (n == nullptr) return;
    matched = true;
    st = ReadNode(*n, m, Join(path, key));
  });
  return st;
}

namespace hook {
void DecodeJson() = delete;
template <class T>
Status CallDecodeJson(T& out, Value& in) {
  return DecodeJson(out, in);
}
}  // namespace hook

template <class T>
Status ReadNode(const toml::node& n, T& v, const std::string& path) {
  if constexpr (HasJsonDecoder<T>) {
    // A type that reads itself from JSON also reads a TOML table or array, as the free-form
    // value it becomes (Salt minion options written as a TOML table).
    if (n.is_table() || n.is_array()) {
      Value in = ToValue(n);
      if (auto st = hook::CallDecodeJson(v, in); !st) {
        return Fail(Error::Wrap(st.error(), "toml: key \"" + path + "\": " + st.error().Text()));
      }
      return {};
    }
  }
  if constexpr (HasTextForm<T>) {
    const auto* s = n.as_string();
    if (s == nullptr) return Fail(WrongKind(path, "string", n));
    if (auto st = UnmarshalText(v, s->get()); !st) {
      return Fail(Error::Wrap(st.error(), "toml: key \"" + path + "\": " + st.error().Text()));
    }
    return {};
  } else if constexpr (std::is_same_v<T, Value>) {
    v = ToValue(n);
    return {};
  } else if constexpr (std::is_same_v<T, Object>) {
    if (!n.is_table()) return Fail(WrongKind(path, "table", n));
    v = ToValue(n).as_object();
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    const auto* s = n.as_string();
    if (s == nullptr) return Fail(WrongKind(path, "string", n));
    v = s->get();
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    const auto* b = n.as_boolean();
    if (b == nullptr) return Fail(WrongKind(path, "boolean", n));
    v = b->get();
    return {};
  } else if constexpr (walk::Integer<T> || std::is_enum_v<T>) {
    const auto* i = n.as_integer();
    if (i == nullptr) return Fail(WrongKind(path, "integer", n));
    std::int64_t x = i->get();
    using U = typename std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>,
                                          std::type_identity<T>>::type;
    bool fits;
    if constexpr (std::is_signed_v<U>) {
      fits = x >= static_cast<std::int64_t>(std::numeric_limits<U>::min()) &&
             x <= static_cast<std::int64_t>(std::numeric_limits<U>::max());
    } else {
      fits = x >= 0 && static_cast<std::uint64_t>(x) <= std::numeric_limits<U>::max();
    }
    if (!fits) {
      return Fail(Error::New("toml: key \"" + path + "\": integer out of range"));
    }
    v = static_cast<T>(static_cast<U>(x));
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    if (const auto* f = n.as_floating_point()) {
      v = static_cast<T>(f->get());
    } else if (const auto* i = n.as_integer()) {
      v = static_cast<T>(i->get());
    } else {
      return Fail(WrongKind(path, "float", n));
    }
    return {};
  } else if constexpr (walk::Optional<T>) {
    if (!v) v.emplace();
    return ReadNode(n, *v, path);
  } else if constexpr (walk::List<T>) {
    const auto* a = n.as_array();
    if (a == nullptr) return Fail(WrongKind(path, "array", n));
    T out;
    std::size_t i = 0;
    for (auto&& e : *a) {
      typename T::value_type item{};
      if (auto st = ReadNode(e, item, path + "[" + std::to_string(i++) + "]"); !st) return st;
      if constexpr (requires { out.push_back(std::move(item)); }) {
        out.push_back(std::move(item));
      } else {
        out.insert(std::move(item));
      }
    }
    v = std::move(out);
    return {};
  } else if constexpr (walk::Map<T>) {
    static_assert(std::is_same_v<typename T::key_type, std::string>, "TOML tables have text keys");
    const auto* t = n.as_table();
    if (t == nullptr) return Fail(WrongKind(path, "table", n));
    T out;
    for (auto&& [k, e] : *t) {
      typename T::mapped_type item{};
      if (auto st = ReadNode(e, item, Join(path, k.str())); !st) return st;
      out.insert_or_assign(std::string(k.str()), std::move(item));
    }
    v = std::move(out);
    return {};
  } else if constexpr (IsRecord<T>) {
    const auto* t = n.as_table();
    if (t == nullptr) return Fail(WrongKind(path, "table", n));
    bool matched = false;
    return ReadFields(*t, v, path, matched);
  } else if constexpr (HasJsonDecoder<T>) {
    return Fail(WrongKind(path, "table or array", n));  // the other kinds are read above
  } else {
    static_assert(sizeof(T) == 0, "FromToml: no TOML form for this type");
  }
}

}  // namespace toml_detail

template <class T>
Status FromToml(const toml::table& table, T& v) {
  bool matched = false;
  return toml_detail::ReadFields(table, v, "", matched);
}

}  // namespace varnhold::codec
