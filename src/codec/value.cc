/*
 * Implements the JSON-like Value and its Object. An Object keeps its members sorted by KeyLess
 * with unique keys, so Find, Set and Erase use binary search, and equality walks two objects
 * member by member. Copying, destruction and deep comparison use explicit work stacks instead of
 * recursion, so nesting depth is bounded by heap memory rather than by the call stack. Shell makes
 * the empty containers that the copy then fills, and DetachNested feeds the destructor's stack.
 */
#include "codec/value.h"

#include <algorithm>
#include <string>
#include <utility>

namespace varnhold::codec {

namespace {

// Orders members by key alone, so a stable sort leaves equal keys in their input order.
bool MemberLess(const Object::Member& a, const Object::Member& b) {
  return KeyLess(a.first, b.first);
}

// Only non-empty arrays and objects count, since an empty one has no children whose destruction
// could recurse.
bool IsNonEmptyContainer(const Value& v) {
  return (v.is_array() && !v.as_array().empty()) || (v.is_object() && !v.as_object().empty());
}

// Moves every non-empty container child of `parent` onto `pending`, leaving `parent` with
// scalar or empty children only, whose destruction does not recurse.
void DetachNested(Value& parent, std::vector<Value>& pending) {
  if (parent.is_array()) {
    for (Value& child : parent.as_array()) {
      if (IsNonEmptyContainer(child)) pending.push_back(std::move(child));
    }
  } else if (parent.is_object()) {
    for (auto& member : parent.as_object()) {
      if (IsNonEmptyContainer(member.second)) pending.push_back(std::move(member.second));
    }
  }
}

// Lets the destructor skip its work stack when no child holds a further container.
bool HasNestedContainer(const Value& v) {
  if (v.is_array()) {
    return std::any_of(v.as_array().begin(), v.as_array().end(), IsNonEmptyContainer);
  }
  if (v.is_object()) {
    return std::any_of(v.as_object().begin(), v.as_object().end(),
                       [](const Object::Member& m) { return IsNonEmptyContainer(m.second); });
  }
  return false;
}

// Called only once both kinds match, so each case reads the same kind from both sides; null always
// equals null, and containers are handled by DeepEqual itself.
bool ScalarEqual(const Value& a, const Value& b) {
  switch (a.kind()) {
    case Value::Kind::kNull:
      return true;
    case Value::Kind::kBool:
      return a.as_bool() == b.as_bool();
    case Value::Kind::kNumber:
      return a.as_number() == b.as_number();
    case Value::Kind::kString:
      return a.as_string() == b.as_string();
    case Value::Kind::kArray:
    case Value::Kind::kObject:
      break;
  }
  return true;
}

// Structural equality without recursion: deep trees compare in constant stack space.
bool DeepEqual(const Value& left, const Value& right) {
  std::vector<std::pair<const Value*, const Value*>> todo;
  todo.emplace_back(&left, &right);
  while (!todo.empty()) {
    // Pairs are popped last-in first-out, so the comparison goes depth first and returns at the
    // first mismatch found anywhere.
    auto [a, b] = todo.back();
    todo.pop_back();
    if (a->kind() != b->kind()) return false;
    if (a->is_array()) {
      const Array& x = a->as_array();
      const Array& y = b->as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) todo.emplace_back(&x[i], &y[i]);
    } else if (a->is_object()) {
      const Object& x = a->as_object();
      const Object& y = b->as_object();
      if (x.size() != y.size()) return false;
      // Both objects are sorted with unique keys, so matching positions must hold equal keys; a
      // differing key at any position means the key sets differ.
      for (auto ix = x.begin(), iy = y.begin(); ix != x.end(); ++ix, ++iy) {
        if (ix->first != iy->first) return false;
        todo.emplace_back(&ix->second, &iy->second);
      }
    } else if (!ScalarEqual(*a, *b)) {
      return false;
    }
  }
  return true;
}

}  // namespace

Object Object::FromMembers(std::vector<Member> members) {
  Object o;
  // Generated JSON usually arrives sorted already; only sort when it does not.
  bool sorted_unique = true;
  for (std::size_t i = 1; i < members.size(); ++i) {
    if (!KeyLess(members[i - 1].first, members[i].first)) {
      sorted_unique = false;
      break;
    }
  }
  if (!sorted_unique) {
    if (members.size() <= 32) {
      // Small objects, the common case: insertion sort, stable and without a temporary buffer.
      for (std::size_t i = 1; i < members.size(); ++i) {
        for (std::size_t j = i; j > 0 && MemberLess(members[j], members[j - 1]); --j) {
          std::swap(members[j], members[j - 1]);
        }
      }
    } else {
      std::stable_sort(members.begin(), members.end(), MemberLess);
    }
    // Keep the last of each run of equal keys: input order decides among duplicates.
    std::size_t out = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
      // Skips an entry whose key equals the next one: from b:1, a:2, b:3, stably sorted to a:2,
      // b:1, b:3, only a:2 and b:3 survive, moved toward the front.
      if (i + 1 < members.size() && members[i].first == members[i + 1].first) continue;
      if (out != i) members[out] = std::move(members[i]);
      ++out;
    }
    members.erase(members.begin() + static_cast<std::ptrdiff_t>(out), members.end());
  }
  o.members_ = std::move(members);
  return o;
}

// The binary search relies on members_ staying sorted, which FromMembers and Set both maintain; a
// missing key yields nullptr.
const Value* Object::Find(std::string_view key) const {
  auto it =
      std::lower_bound(members_.begin(), members_.end(), key,
                       [](const Member& m, std::string_view k) { return KeyLess(m.first, k); });
  return it != members_.end() && it->first == key ? &it->second : nullptr;
}

// Reuses the const search and casts the constness back off, which is valid because *this is
// non-const here.
Value* Object::Find(std::string_view key) {
  return const_cast<Value*>(std::as_const(*this).Find(key));
}

void Object::Set(std::string key, Value v) {
  auto it =
      std::lower_bound(members_.begin(), members_.end(), key,
                       [](const Member& m, std::string_view k) { return KeyLess(m.first, k); });
  // An existing key is overwritten in place; otherwise inserting at the lower bound keeps the
  // order without a re-sort.
  if (it != members_.end() && it->first == key) {
    it->second = std::move(v);
  } else {
    members_.emplace(it, std::move(key), std::move(v));
  }
}

bool Object::Erase(std::string_view key) {
  auto it =
      std::lower_bound(members_.begin(), members_.end(), key,
                       [](const Member& m, std::string_view k) { return KeyLess(m.first, k); });
  if (it == members_.end() || it->first != key) return false;
  members_.erase(it);
  return true;
}

bool operator==(const Object& a, const Object& b) {
  if (a.size() != b.size()) return false;
  // Members are compared in order, which matches them key by key because both sides are sorted and
  // unique.
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first || !DeepEqual(ia->second, ib->second)) return false;
  }
  return true;
}

// Tearing down iteratively keeps a deeply nested tree from recursing once per level through the
// member destructors.
Value::~Value() {
  if (!HasNestedContainer(*this)) return;
  std::vector<Value> pending;
  DetachNested(*this, pending);
  while (!pending.empty()) {
    // Each popped child hands its own nested containers to pending before it is destroyed at the
    // end of the iteration, so every level is torn down from this loop.
    Value cur = std::move(pending.back());
    pending.pop_back();
    DetachNested(cur, pending);
  }
}

namespace {

// An empty container of the same kind as `src` with room for its children, or a copy of a scalar.
Value Shell(const Value& src) {
  if (src.is_array()) {
    Array a;
    a.reserve(src.as_array().size());
    return Value(std::move(a));
  }
  if (src.is_object()) return Value(Object());
  switch (src.kind()) {
    case Value::Kind::kBool:
      return Value(src.as_bool());
    case Value::Kind::kNumber:
      return Value(src.as_number());
    case Value::Kind::kString:
      return Value(src.as_string());
    default:
      return Value();
  }
}

}  // namespace

// Scalars are copied directly; containers are rebuilt level by level through a work stack, so deep
// trees do not recurse.
Value::Value(const Value& other) : v_() {
  if (!other.is_array() && !other.is_object()) {
    v_ = other.v_;
    return;
  }
  *this = Shell(other);
  // Each pending pair is a container copied as an empty shell whose children are still to come.
  // Children vectors are reserved to their final size first, so pointers into them stay valid.
  std::vector<std::pair<const Value*, Value*>> pending{{&other, this}};
  while (!pending.empty()) {
    auto [src, dst] = pending.back();
    pending.pop_back();
    if (src->is_array()) {
      Array& out = dst->as_array();
      for (const Value& child : src->as_array()) {
        out.push_back(Shell(child));
        // &out.back() stays valid because later pushes fit into the capacity Shell reserved for
        // exactly the source's child count.
        if (child.is_array() || child.is_object()) pending.emplace_back(&child, &out.back());
      }
    } else {
      auto& out = dst->as_object().members_;
      // Object shells come from Object() without reserved room, so the reserve happens here,
      // before any pointer into out is taken.
      out.reserve(src->as_object().size());
      for (const auto& [key, child] : src->as_object()) {
        out.emplace_back(key, Shell(child));
        if (child.is_array() || child.is_object()) pending.emplace_back(&child, &out.back().second);
      }
    }
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // Copying first and then moving in leaves *this unchanged if the copy throws; the guard skips
    // the copy on self-assignment.
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// Numbers are held as their decimal text; for example, Int(-5) stores "-5".
Value Value::Int(std::int64_t i) { return Value(Number{std::to_string(i)}); }
Value Value::Uint(std::uint64_t u) { return Value(Number{std::to_string(u)}); }

const Value* Value::Find(std::string_view key) const {
  return is_object() ? as_object().Find(key) : nullptr;
}

std::string_view Value::KindName(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "unknown";
}

bool operator==(const Value& a, const Value& b) { return DeepEqual(a, b); }

}  // namespace varnhold::codec
