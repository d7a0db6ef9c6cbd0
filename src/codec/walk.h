// Type classification shared by every walker of the field tables (JSON reader and writer, YAML
// writer, XML reader and writer, TOML reader, debug dumper, validator): which C++ shapes count
// as optional, list, map or variant, what "empty" means for omit-when-empty, and the key a field
// gets in a format when its table leaves the key blank.
//
// Thread-safety: stateless functions and traits only.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "codec/box.h"
#include "codec/hooks.h"
#include "codec/record.h"
#include "codec/value.h"

namespace varnhold::codec::walk {

template <class T>
struct IsStdOptional : std::false_type {};
template <class T>
struct IsStdOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsBox : std::false_type {};
template <class T>
struct IsBox<Box<T>> : std::true_type {};
template <class T>
struct IsUniquePtr : std::false_type {};
template <class T>
struct IsUniquePtr<std::unique_ptr<T>> : std::true_type {};
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
// optional<T> and Box<T>: a value that may be absent.
template <class T>
concept Nullable = IsStdOptional<T>::value || IsBox<T>::value;
// Those and the smart pointers: "absent or one T".
template <class T>
concept Optional = Nullable<T> || IsUniquePtr<T>::value || IsSharedPtr<T>::value;

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsSet : std::false_type {};
template <class T, class C, class A>
struct IsSet<std::set<T, C, A>> : std::true_type {};
template <class T>
concept List = (IsVector<T>::value || IsSet<T>::value) && !std::is_same_v<T, std::vector<bool>>;

// Lists of bytes, whose text forms are their own (base64, PEM...).
template <class T>
struct IsByteVector : std::false_type {};
template <class A>
struct IsByteVector<std::vector<std::uint8_t, A>> : std::true_type {};
template <class A>
struct IsByteVector<std::vector<std::byte, A>> : std::true_type {};
template <class T>
inline constexpr bool kIsByteVector = IsByteVector<T>::value;

template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};
template <class T>
concept Map = IsMap<T>::value;
// A map keyed by text, kept in key order: a JSON object.
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
struct IsVariant : std::false_type {};
template <class... Ts>
struct IsVariant<std::variant<Ts...>> : std::true_type {};
template <class T>
concept Variant = IsVariant<T>::value;

template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <class T>
concept Text = std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>;

// Empty for omit-when-empty, in every format: absent optional, zero number,
// false, empty text, list or map, a null Value, a variant holding monostate, and any type whose
// empty() says so. Records are never empty.
template <class T>
bool IsEmpty(const T& v) {
  if constexpr (IsStdOptional<T>::value) {
    // An optional list or map stands for one that may be null: like a plain one, it is empty
    // when it has no items. Any other optional is empty only when absent.
    using U = typename T::value_type;
    if constexpr (std::is_same_v<U, Object> || List<U> || Map<U>) {
      return !v || v->empty();
    } else {
      return !v;
    }
  } else if constexpr (Optional<T>) {
    return !static_cast<bool>(v);
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.is_null();
  } else if constexpr (std::is_same_v<T, Object> || Text<T> || List<T> || Map<T>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<std::underlying_type_t<T>>(v) == 0;
  } else if constexpr (Variant<T>) {
    return std::visit(
        [](const auto& a) {
          return std::is_same_v<std::remove_cvref_t<decltype(a)>, std::monostate>;
        },
        v);
  } else if constexpr (requires {
                         { v.empty() } -> std::convertible_to<bool>;
                       }) {
    return v.empty();  // e.g. a wrapper around a map with its own encoders
  } else {
    return false;
  }
}

}  // namespace varnhold::codec::walk
