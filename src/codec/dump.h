// Debug dumper: renders any value as text with its type and nesting, for debug log entries.
//
//   (command.Args) {
//    DataService: (string) (len=3) "inv",
//    Server: (*string) <nil>,
//    SearchPtrn: (command.SearchPtrn) {
//     Pattern: (string) (len=4) "web*"
//    }
//   }
//
// One space of indentation per level. Records are walked through their field tables
// (codec/record.h); types with a text form (codec/hooks.h) show their MarshalText; std::string,
// integers, floating point, bool, enums (as numbers), std::optional and Box (shown as "*T",
// "<nil>" when absent), std::vector, std::map, std::variant (the active alternative only) and
// the free-form Value/Object are understood; anything else prints "<opaque>".
//
// Masking: a field tagged `secret` never shows its value: text and byte values show
// "<masked: N bytes>", everything else "<masked>"; an absent optional shows "<nil>". A caller
// can mask more, per dump, with DumpOptions::MaskField: a predicate over a record type that sees
// the whole record and the field's name, so it can decide by a sibling field. For example, every
// "data" payload of a socket response shown only by its length:
//
//   codec::DumpOptions opts;
//   opts.MaskField<socketmsg::FieldValuePair>(
//       [](const socketmsg::FieldValuePair& p, std::string_view field) {
//         return field == "Value" && MarshalText(p.Name) == "data";
//       });
//   log.Debug("client.SocketClient.GetMinion: Response:\n{}", codec::Dump(resp, opts));
//
// The predicate runs for every record of that type wherever it sits in the dumped value, so no
// copy of the value is needed to hide parts of it.
//
// Thread-safety: pure functions over const values; DumpOptions may be shared once built.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "codec/box.h"
#include "codec/hooks.h"
#include "codec/record.h"
#include "codec/value.h"
#include "codec/walk.h"

namespace varnhold::codec {

class DumpOptions {
 public:
  // Masks field `field` of a record of type R whenever pred(record, field) is true.
  template <class R>
  requires IsRecord<R> DumpOptions& MaskField(
      std::function<bool(const R&, std::string_view)> pred) {
    preds_.emplace_back(std::type_index(typeid(R)),
                        [p = std::move(pred)](const void* rec, std::string_view field) {
                          return p(*static_cast<const R*>(rec), field);
                        });
    return *this;
  }

  // Shows fields tagged secret in clear. Only for output the user asked for (the "debug"
  // result format), never for log entries.
  DumpOptions& ShowSecrets(bool show = true) {
    show_secrets_ = show;
    return *this;
  }
  bool show_secrets() const { return show_secrets_; }

  // True when a predicate registered for `type` masks `field` of the record at `rec`.
  bool Masked(std::type_index type, const void* rec, std::string_view field) const {
    for (const auto& [t, pred] : preds_) {
      if (t == type && pred(rec, field)) return true;
    }
    return false;
  }

 private:
  std::vector<std::pair<std::type_index, std::function<bool(const void*, std::string_view)>>>
      preds_;
  bool show_secrets_ = false;
};

namespace dump_detail {

std::string Demangled(const std::type_info& ti);
void AppendQuoted(std::string& out, std::string_view s);
void AppendValue(std::string& out, const Value& v, int depth);
void AppendObject(std::string& out, const Object& o, int depth);
inline constexpr int kMaxDepth = 256;


template <class T>
constexpr bool kIsBytes =
    std::is_same_v<T, std::vector<std::uint8_t>> || std::is_same_v<T, std::vector<std::byte>>;

// Joins texts; spelled out instead of operator+ chains, which GCC 12 at -O3 misreports as
// overlapping copies (-Wrestrict).
std::string Concat(std::initializer_list<std::string_view> parts);

template <class T>
std::string TypeName() {
  if constexpr (IsRecord<T>) {
    return std::string(Record<T>::kTypeName);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<T>) {
    return Concat({std::is_signed_v<T> ? "int" : "uint", std::to_string(sizeof(T) * 8)});
  } else if constexpr (std::is_floating_point_v<T>) {
    return Concat({"float", std::to_string(sizeof(T) * 8)});
  } else if constexpr (std::is_same_v<T, Value>) {
    return "any";
  } else if constexpr (std::is_same_v<T, Object>) {
    return "map[string]any";
  } else if constexpr (walk::Nullable<T>) {
    return Concat({"*", TypeName<std::remove_cvref_t<decltype(*std::declval<const T&>())>>()});
  } else if constexpr (walk::IsVector<T>::value) {
    return Concat({"[]", TypeName<typename T::value_type>()});
  } else if constexpr (walk::Map<T>) {
    return Concat(
        {"map[", TypeName<typename T::key_type>(), "]", TypeName<typename T::mapped_type>()});
  } else {
    return Demangled(typeid(T));
  }
}

// The byte length of a text-like value, for "<masked: N bytes>"; nullopt for other kinds.
template <class T>
std::optional<std::size_t> SecretLength(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                kIsBytes<T>) {
    return v.size();
  } else if constexpr (requires { { v.Size() } -> std::convertible_to<std::size_t>; } &&
                       HasTextForm<T>) {
    return v.Size();  // byte strings with a text form: no copy of a large payload
  } else if constexpr (HasTextForm<T>) {
    return MarshalText(v).size();
  } else {
    return std::nullopt;
  }
}

class Dumper {
 public:
  Dumper(std::string& out, const DumpOptions& opts) : out_(out), opts_(opts) {}

  template <class T>
  void Typed(const T& v, int depth) {
    if constexpr (walk::Variant<T>) {
      std::visit([&](const auto& alt) { Typed(alt, depth); }, v);
    } else {
      out_ += '(';
      out_ += TypeName<T>();
      out_ += ") ";
      Body(v, depth);
    }
  }

 private:
  void Indent(int depth) { out_.append(static_cast<std::size_t>(depth), ' '); }

  template <class T>
  void Masked(const T& v) {
    if constexpr (walk::Nullable<T>) {
      if (!v.has_value()) {
        out_ += "<nil>";
        return;
      }
      Masked(*v);
    } else if (auto n = SecretLength(v)) {
      out_ += "<masked: " + std::to_string(*n) + " bytes>";
    } else {
      out_ += "<masked>";
    }
  }

  template <class T>
  void Body(const T& v, int depth) {
    if (depth > kMaxDepth) {
      out_ += "<too deep>";
      return;
    }
    if constexpr (HasTextForm<T>) {
      AppendQuoted(out_, MarshalText(v));
    } else if constexpr (IsRecord<T>) {
      RecordBody(v, depth);
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
      out_ += "(len=" + std::to_string(v.size()) + ") ";
      AppendQuoted(out_, v);
    } else if constexpr (std::is_same_v<T, bool>) {
      out_ += v ? "true" : "false";
    } else if constexpr (std::is_integral_v<T> || std::is_floating_point_v<T>) {
      out_ += ScalarText(v);
    } else if constexpr (std::is_enum_v<T>) {
      out_ += ScalarText(static_cast<std::underlying_type_t<T>>(v));
    } else if constexpr (std::is_same_v<T, Value>) {
      AppendValue(out_, v, depth);
    } else if constexpr (std::is_same_v<T, Object>) {
      AppendObject(out_, v, depth);
    } else if constexpr (walk::Nullable<T>) {
      if (!v.has_value()) {
        out_ += "<nil>";
      } else {
        Body(*v, depth);
      }
    } else if constexpr (kIsBytes<T>) {
      out_ += "(len=" + std::to_string(v.size()) + ") ";
      AppendQuoted(out_, std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
    } else if constexpr (walk::IsVector<T>::value) {
      out_ += "(len=" + std::to_string(v.size()) + ") {";
      std::size_t i = 0;
      for (const auto& item : v) {
        out_ += i++ == 0 ? "\n" : ",\n";
        Indent(depth + 1);
        Typed(item, depth + 1);
      }
      Close(!v.empty(), depth);
    } else if constexpr (walk::Map<T>) {
      out_ += "(len=" + std::to_string(v.size()) + ") {";
      std::size_t i = 0;
      for (const auto& [key, item] : v) {
        out_ += i++ == 0 ? "\n" : ",\n";
        Indent(depth + 1);
        Body(key, depth + 1);
        out_ += ": ";
        Typed(item, depth + 1);
      }
      Close(!v.empty(), depth);
    } else if constexpr (walk::Variant<T>) {
      std::visit([&](const auto& alt) { Typed(alt, depth); }, v);
    } else {
      out_ += "<opaque>";
    }
  }

  template <class T>
  void RecordBody(const T& rec, int depth) {
    out_ += '{';
    bool first = true;
    ForEachField<T>([&](const auto& f) {
      out_ += first ? "\n" : ",\n";
      first = false;
      Indent(depth + 1);
      out_ += f.name;
      out_ += ": ";
      const auto& member = rec.*(f.ptr);
      using M = std::remove_cvref_t<decltype(member)>;
      if ((f.tag.secret && !opts_.show_secrets()) ||
          opts_.Masked(std::type_index(typeid(T)), &rec, f.name)) {
        out_ += '(';
        out_ += TypeName<M>();
        out_ += ") ";
        Masked(member);
      } else {
        Typed(member, depth + 1);
      }
    });
    Close(!first, depth);
  }

  void Close(bool had_items, int depth) {
    if (had_items) {
      out_ += '\n';
      Indent(depth);
    }
    out_ += '}';
  }

  template <class N>
  static std::string ScalarText(N n) {
    if constexpr (std::is_floating_point_v<N>) {
      return FloatText(static_cast<double>(n));
    } else if constexpr (std::is_signed_v<N>) {
      return std::to_string(static_cast<long long>(n));
    } else {
      return std::to_string(static_cast<unsigned long long>(n));
    }
  }
  static std::string FloatText(double d);

  std::string& out_;
  const DumpOptions& opts_;
};

}  // namespace dump_detail

template <class T>
std::string Dump(const T& v, const DumpOptions& opts = {}) {
  std::string out;
  dump_detail::Dumper(out, opts).Typed(v, 0);
  return out;
}

template <class T>
void Dump(std::ostream& os, const T& v, const DumpOptions& opts = {}) {
  os << Dump(v, opts);
}

}  // namespace varnhold::codec
