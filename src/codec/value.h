// Value: the free-form "any value" of JSON (custom fields, config contexts, pillars, minion
// options). Numbers keep the exact text they were read with (12345678901234567890 and 0.1 come
// back as written, never rounded through a double). Objects keep their members sorted by key in
// ascending byte order with unique keys, so output is deterministic and lookups are binary
// searches.
//
// Thread-safety: a Value is a plain value type; concurrent reads are safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace varnhold::codec {

class Value;
using Array = std::vector<Value>;

// Members sorted by key (byte order), keys unique.
class Object {
 public:
  using Member = std::pair<std::string, Value>;
  using const_iterator = std::vector<Member>::const_iterator;
  using iterator = std::vector<Member>::iterator;

  Object() = default;
  // Takes members in any order; on duplicate keys the last one wins.
  static Object FromMembers(std::vector<Member> members);

  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  // Inserts or replaces.
  void Set(std::string key, Value v);
  bool Erase(std::string_view key);

  // Defined below Value: clang instantiates the vector's constexpr members at once, and they
  // need the complete member type.
  std::size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;
  iterator begin();
  iterator end();

  friend bool operator==(const Object&, const Object&);

 private:
  friend class Value;
  std::vector<Member> members_;
};

// A JSON number held as its text, e.g. "-12", "0.1", "1e5".
struct Number {
  std::string text;
  friend bool operator==(const Number&, const Number&) = default;
};

class Value {
 public:
  enum class Kind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

  Value() = default;                            // null
  Value(std::nullptr_t) {}                      // NOLINT: implicit on purpose, like a JSON literal
  Value(bool b) : v_(b) {}                      // NOLINT
  Value(Number n) : v_(std::move(n)) {}         // NOLINT
  Value(std::string s) : v_(std::move(s)) {}    // NOLINT
  Value(const char* s) : v_(std::string(s)) {}  // NOLINT
  Value(Array a) : v_(std::move(a)) {}          // NOLINT
  Value(Object o) : v_(std::move(o)) {}         // NOLINT
  // Copying, comparing and destroying use explicit stacks instead of recursion, so that a
  // hostile, deeply nested tree cannot exhaust the call stack.
  Value(const Value& other);
  Value(Value&&) noexcept = default;
  Value& operator=(const Value& other);
  Value& operator=(Value&&) noexcept = default;
  ~Value();
  static Value Int(std::int64_t i);
  static Value Uint(std::uint64_t u);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_number() const { return kind() == Kind::kNumber; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }

  // Unchecked accessors: call only after checking the kind.
  bool as_bool() const { return std::get<bool>(v_); }
  const Number& as_number() const { return std::get<Number>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Member lookup on an object; nullptr when this is not an object or the key is missing.
  const Value* Find(std::string_view key) const;

  // "null", "bool", "number", "string", "array", "object".
  static std::string_view KindName(Kind k);

  friend bool operator==(const Value&, const Value&);

 private:
  std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
};

inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }

// Lexicographic byte order of keys (unsigned bytes), the order objects keep their members in.
inline bool KeyLess(std::string_view a, std::string_view b) { return a < b; }

// Free-form maps as records hold them: absent (JSON null) is distinct from empty ({}).
using AnyMap = std::optional<Object>;

}  // namespace varnhold::codec
