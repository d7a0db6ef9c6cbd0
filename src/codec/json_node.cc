/*
 * Stores parsed JSON as a flat token array plus one byte buffer, and gives read access through
 * JsonNode positions. FromValue builds such a document from a Value tree, and ToValue turns the
 * token range of one node back into a Value. Neither walks its input recursively. JsonKeyTable
 * hashes a fixed set of field keys once. Locate then matches all of an object's members against
 * them in a single pass over the members.
 */
#include "codec/json_node.h"

#include <iterator>
#include <utility>

namespace varnhold::codec {

void JsonDoc::AddText(Tok kind, std::string_view text) {
  // The offset is taken before the append, so it points at the first byte of this text.
  tokens_.push_back({kind, static_cast<std::uint32_t>(text.size()), bytes_.size()});
  bytes_.append(text);
}

char* JsonDoc::AdoptText(std::string_view text) {
  // Copies the text into the owned buffer, clears external_ and returns the start of the copy.
  bytes_.assign(text);
  external_ = nullptr;
  return bytes_.data();
}

// Uses an explicit stack of frames instead of recursion. Each frame holds its container, the next
// child to emit, and the index of its opening token. For [1,[2]], the inner array is closed with
// count 1 before the outer one is closed with count 2.
JsonDoc JsonDoc::FromValue(const Value& v) {
  JsonDoc doc;
  struct Frame {
    const Value* container;
    std::size_t next_child;
    std::size_t index;
  };
  std::vector<Frame> open;
  auto emit = [&doc, &open](const Value& x) {
    switch (x.kind()) {
      case Value::Kind::kNull:
        doc.AddLeaf(Tok::kNull);
        break;
      case Value::Kind::kBool:
        doc.AddLeaf(x.as_bool() ? Tok::kTrue : Tok::kFalse);
        break;
      case Value::Kind::kNumber:
        doc.AddText(Tok::kNumber, x.as_number().text);
        break;
      case Value::Kind::kString:
        doc.AddText(Tok::kString, x.as_string());
        break;
      case Value::Kind::kArray:
        open.push_back({&x, 0, doc.Open(Tok::kArray)});
        break;
      case Value::Kind::kObject:
        open.push_back({&x, 0, doc.Open(Tok::kObject)});
        break;
    }
  };
  emit(v);
  while (!open.empty()) {
    Frame& f = open.back();
    const std::size_t n =
        f.container->is_array() ? f.container->as_array().size() : f.container->as_object().size();
    // All children are emitted, so the count is written into the opening token and the frame is
    // dropped.
    if (f.next_child == n) {
      doc.Close(f.index, static_cast<std::uint32_t>(n));
      open.pop_back();
      continue;
    }
    // Advanced before emit runs, because emit may push a new frame and leave f dangling.
    const std::size_t child = f.next_child++;
    if (f.container->is_array()) {
      emit(f.container->as_array()[child]);  // may grow `open`: `f` is not used after this
    } else {
      // Reaches the child-th member by stepping forward from begin().
      const auto& member =
          *std::next(f.container->as_object().begin(), static_cast<std::ptrdiff_t>(child));
      // A key token always comes before its member's value tokens.
      doc.AddText(Tok::kKey, member.first);
      emit(member.second);
    }
  }
  return doc;
}

Value::Kind JsonNode::kind() const {
  switch (tok().kind) {
    case JsonDoc::Tok::kNull:
      return Value::Kind::kNull;
    case JsonDoc::Tok::kFalse:
    case JsonDoc::Tok::kTrue:
      return Value::Kind::kBool;
    case JsonDoc::Tok::kNumber:
      return Value::Kind::kNumber;
    case JsonDoc::Tok::kString:
    // Keys read as strings, so a JsonNode standing on a key behaves like a string value.
    case JsonDoc::Tok::kKey:
      return Value::Kind::kString;
    case JsonDoc::Tok::kArray:
      return Value::Kind::kArray;
    case JsonDoc::Tok::kObject:
      return Value::Kind::kObject;
  }
  // Reached only if the token kind is outside the enumerators.
  return Value::Kind::kNull;
}

namespace {

// Keys are short: a plain loop beats a call to memcmp.
bool SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

// Scans every member without stopping early, so with repeated keys the last one wins. Non-objects
// and missing keys give nullopt.
std::optional<JsonNode> JsonNode::Find(std::string_view key) const {
  if (!is_object()) return std::nullopt;
  std::optional<JsonNode> found;
  ForEachMember([&](std::string_view k, const JsonNode& v) {
    if (SameKey(k, key)) found = v;
    return true;
  });
  return found;
}

namespace {

// Field keys are short and differ in length or at their ends: the length and three of the bytes
// are enough, and cheaper than hashing every byte.
std::size_t HashKey(std::string_view key) {
  // All empty keys share hash 0.
  if (key.empty()) return 0;
  const auto byte = [&key](std::size_t i) {
    return static_cast<std::uint64_t>(static_cast<unsigned char>(key[i]));
  };
  // Length sits in the low bits, the first byte at 16, the middle byte at 24 and the last byte at
  // 32. The multiply's high 32 bits then spread them over the table.
  const std::uint64_t x = key.size() | byte(0) << 16 | byte(key.size() / 2) << 24 |
                          byte(key.size() - 1) << 32;
  return static_cast<std::size_t>((x * 0x9E3779B97F4A7C15ULL) >> 32);
}

}  // namespace

JsonKeyTable::JsonKeyTable(const std::string_view* keys, std::size_t n)
    : keys_(keys), next_(n, 0) {
  // The table size is a power of two, at least 8 and at least 2n, so n=5 gives 16. At most half
  // the slots fill, so probing always finds an empty head.
  std::size_t size = 8;
  while (size < 2 * n) size *= 2;
  heads_.assign(size, 0);
  mask_ = size - 1;
  for (std::size_t slot = 0; slot < n; ++slot) {
    std::size_t h = HashKey(keys[slot]) & mask_;
    while (heads_[h] != 0 && !SameKey(keys[heads_[h] - 1], keys[slot])) h = (h + 1) & mask_;
    const auto tag = static_cast<std::uint32_t>(slot + 1);
    if (heads_[h] == 0) {
      heads_[h] = tag;
      continue;
    }
    // A duplicate key is appended at the end of that key's chain in next_, so every slot sharing
    // the key is found from one head.
    std::size_t last = heads_[h] - 1;
    while (next_[last] != 0) last = next_[last] - 1;
    next_[last] = tag;
  }
}

// found must have one entry per key. Unknown member keys reach an empty head and are skipped.
// Entries whose key never appears keep the caller's value. A repeated member overwrites, so the
// last one wins.
void JsonKeyTable::Locate(const JsonNode& obj, std::size_t* found) const {
  obj.ForEachMember([&](std::string_view key, const JsonNode& value) {
    std::size_t h = HashKey(key) & mask_;
    while (heads_[h] != 0) {
      if (SameKey(keys_[heads_[h] - 1], key)) {
        // Writes the member's token position into every slot whose field has this key.
        for (std::uint32_t s = heads_[h]; s != 0; s = next_[s - 1]) found[s - 1] = value.pos_;
        break;
      }
      h = (h + 1) & mask_;
    }
    return true;
  });
}

// Rebuilds the Value for tokens pos_ to next(). A container token's a field gives the index where
// its children end.
Value JsonNode::ToValue() const {
  using Tok = JsonDoc::Tok;
  // Like a document stack: children of the open containers wait on two shared scratch stacks
  // and move into one exactly sized vector when their container ends.
  struct Open {
    std::size_t end;
    std::size_t first;
    bool is_object;
  };
  // Reused by every call on this thread (free-form fields come once per record); emptied first
  // in case an earlier call was ended by an exception.
  struct Scratch {
    std::vector<Open> open;
    Array items;
    std::vector<Object::Member> members;
  };
  // thread_local keeps the stacks' capacity between calls on the same thread.
  thread_local Scratch scratch;
  auto& open = scratch.open;
  auto& items = scratch.items;
  auto& members = scratch.members;
  // Cleared because an exception in an earlier call may have left entries behind.
  open.clear();
  items.clear();
  members.clear();
  Value root;
  // A value becomes the root when nothing is open. Inside an object it fills the member its key
  // opened. Inside an array it is pushed as the next item.
  auto add = [&](Value v) {
    if (open.empty()) {
      root = std::move(v);
    } else if (open.back().is_object) {
      members.back().second = std::move(v);  // the member opened by its key
    } else {
      items.push_back(std::move(v));
    }
  };
  const auto& toks = doc_->tokens_;
  const std::size_t end = next();
  std::size_t i = pos_;
  for (;;) {
    // Loops because several containers can end at the same index, as in [[1]]. The inner one
    // closes first and becomes an item of the outer one.
    while (!open.empty() && open.back().end == i) {
      const Open o = open.back();
      open.pop_back();
      if (o.is_object) {
        // first is the scratch size recorded when this container opened, so the tail holds exactly
        // its own children.
        auto first = members.begin() + static_cast<std::ptrdiff_t>(o.first);
        std::vector<Object::Member> own(std::make_move_iterator(first),
                                        std::make_move_iterator(members.end()));
        members.erase(first, members.end());
        add(Value(Object::FromMembers(std::move(own))));
      } else {
        auto first = items.begin() + static_cast<std::ptrdiff_t>(o.first);
        Array own(std::make_move_iterator(first), std::make_move_iterator(items.end()));
        items.erase(first, items.end());
        add(Value(std::move(own)));
      }
    }
    // Checked after the closing loop, so containers ending at end are built before the loop
    // leaves.
    if (i == end) break;
    const JsonDoc::Token& t = toks[i];
    const JsonNode here(doc_, i);
    switch (t.kind) {
      case Tok::kNull:
        add(Value());
        break;
      case Tok::kFalse:
      case Tok::kTrue:
        add(Value(t.kind == Tok::kTrue));
        break;
      case Tok::kNumber:
        add(Value(Number{std::string(here.text())}));
        break;
      case Tok::kString:
        add(Value(std::string(here.text())));
        break;
      case Tok::kKey:
        // The member starts as null, and the next value that add receives replaces it.
        members.emplace_back(std::string(here.text()), Value());
        break;
      case Tok::kArray:
        // t.a is the end index that the closing loop compares with i.
        open.push_back({t.a, items.size(), false});
        break;
      case Tok::kObject:
        open.push_back({t.a, members.size(), true});
        break;
    }
    ++i;
  }
  // A huge value must not keep its scratch space alive for the rest of the thread.
  constexpr std::size_t kKeep = 4096;
  // Swapping with an empty vector frees capacity above 4096 elements, which clear() alone would
  // keep.
  if (items.capacity() > kKeep) Array().swap(items);
  if (members.capacity() > kKeep) std::vector<Object::Member>().swap(members);
  return root;
}

}  // namespace varnhold::codec
