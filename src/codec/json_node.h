// A parsed JSON text kept flat (JsonDoc) and read-only views of its values (JsonNode): the form
// the typed JSON decoder reads records from.
//
// The parser writes one 16-byte token per value and per object key, in text order, and copies
// every string and number text into one byte buffer. A container's token holds the number of its
// children and the index just past its last token, so a value of any size is skipped in one step
// and nothing on the way is allocated per value. Only fields that hold a free-form value build
// one (JsonNode::ToValue).
//
// What the text held is kept as it was: numbers as their exact text, strings with escapes decoded
// (an escape that is not UTF-8, such as a lone "\udc00", repaired to U+FFFD), and duplicate keys
// in text order; the readers treat the last of equal keys as the one that counts, as Value does.
//
// Thread-safety: a JsonDoc is a plain value; concurrent reads through nodes are safe. A node
// points into its document and must not outlive it or a change to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/value.h"

namespace varnhold::codec {

class JsonNode;

class JsonDoc {
 public:
  enum class Tok : std::uint8_t { kNull, kFalse, kTrue, kNumber, kString, kKey, kArray, kObject };
  struct Token {
    Tok kind;
    // Texts: their length. Containers: the number of items or members.
    std::uint32_t n;
    // Texts: their offset in the byte buffer. Containers: the index just past their last token.
    std::size_t a;
  };

  // The document's first value; the document must not be empty.
  JsonNode root() const;
  // The value or key whose token is at `index`.
  JsonNode NodeAt(std::size_t index) const;
  bool empty() const { return tokens_.empty(); }

  // The same values as `v`, with no keys repeated (Value keeps its keys unique). Built without
  // recursion, so any nesting that a Value can hold is copied.
  static JsonDoc FromValue(const Value& v);

  // Used by the parser and FromValue.
  void Clear() {
    tokens_.clear();
    bytes_.clear();
    external_ = nullptr;
  }
  void AddLeaf(Tok kind) { tokens_.push_back({kind, 0, 0}); }
  void AddText(Tok kind, std::string_view text);
  // Takes a copy of `text` as the document's bytes, to be parsed in place; returns where it
  // starts. Until the parse ends, texts are added only with AddTextInPlace (anything appended
  // could move the bytes under the parser).
  char* AdoptText(std::string_view text);
  // The document's texts lie in `text`, the caller's, which must outlive the document's use.
  void UseExternalText(const char* text) { external_ = text; }
  // A text that lies in the document's bytes (or the external text) already.
  void AddTextInPlace(Tok kind, std::string_view text) {
    tokens_.push_back({kind, static_cast<std::uint32_t>(text.size()),
                       static_cast<std::size_t>(text.data() - base())});
  }
  // Opens a container; returns its index for Close.
  std::size_t Open(Tok kind) {
    tokens_.push_back({kind, 0, 0});
    return tokens_.size() - 1;
  }
  void Close(std::size_t index, std::uint32_t count) {
    tokens_[index].n = count;
    tokens_[index].a = tokens_.size();
  }
  // Keeps only the first token (a streamed top-level object whose members are done with).
  void DropAfterRoot() {
    tokens_.resize(1);
    bytes_.clear();
  }
  std::size_t token_count() const { return tokens_.size(); }

 private:
  friend class JsonNode;
  const char* base() const { return external_ != nullptr ? external_ : bytes_.data(); }
  std::vector<Token> tokens_;
  std::string bytes_;
  const char* external_ = nullptr;  // where the texts lie when not in bytes_
};

// One value of a JsonDoc.
class JsonNode {
 public:
  Value::Kind kind() const;
  bool is_null() const { return tok().kind == JsonDoc::Tok::kNull; }
  bool is_bool() const {
    return tok().kind == JsonDoc::Tok::kTrue || tok().kind == JsonDoc::Tok::kFalse;
  }
  bool is_number() const { return tok().kind == JsonDoc::Tok::kNumber; }
  bool is_string() const { return tok().kind == JsonDoc::Tok::kString; }
  bool is_array() const { return tok().kind == JsonDoc::Tok::kArray; }
  bool is_object() const { return tok().kind == JsonDoc::Tok::kObject; }

  // Unchecked accessors: call only after checking the kind.
  bool as_bool() const { return tok().kind == JsonDoc::Tok::kTrue; }
  // The text of a string or a number.
  std::string_view text() const { return std::string_view(doc_->base() + tok().a, tok().n); }
  // Items of an array, members of an object (duplicates counted).
  std::size_t size() const { return tok().n; }

  // The last member with this key; absent for a missing key or a value that is not an object.
  std::optional<JsonNode> Find(std::string_view key) const;

  // fn(std::string_view key, JsonNode value) for each member in text order while it returns
  // true; objects only.
  template <class Fn>
  bool ForEachMember(Fn&& fn) const {
    std::size_t i = pos_ + 1;
    const std::size_t end = tok().a;
    while (i < end) {
      const JsonNode value(doc_, i + 1);
      if (!fn(JsonNode(doc_, i).text(), value)) return false;
      i = value.next();
    }
    return true;
  }
  // fn(JsonNode item) for each item while it returns true; arrays only.
  template <class Fn>
  bool ForEachItem(Fn&& fn) const {
    std::size_t i = pos_ + 1;
    const std::size_t end = tok().a;
    while (i < end) {
      const JsonNode item(doc_, i);
      if (!fn(item)) return false;
      i = item.next();
    }
    return true;
  }

  // The value as a free-form Value (objects sorted, the last of equal keys kept). Built without
  // recursion.
  Value ToValue() const;

 private:
  friend class JsonDoc;
  JsonNode(const JsonDoc* doc, std::size_t pos) : doc_(doc), pos_(pos) {}
  const JsonDoc::Token& tok() const { return doc_->tokens_[pos_]; }
  // Index of the token after this value.
  std::size_t next() const {
    const auto& t = tok();
    return t.kind == JsonDoc::Tok::kArray || t.kind == JsonDoc::Tok::kObject ? t.a : pos_ + 1;
  }

  friend class JsonKeyTable;
  const JsonDoc* doc_;
  std::size_t pos_;
};

// A fixed list of keys (a record type's JSON keys, one per slot), hashed once, for finding where
// each of them sits in an object in one pass over its members. Several slots may share a key
// (embedded parts with the same field): each of them is given the member.
class JsonKeyTable {
 public:
  // `keys` must outlive the table (the field tables' keys are static).
  JsonKeyTable(const std::string_view* keys, std::size_t n);
  JsonKeyTable(const JsonKeyTable&) = delete;
  JsonKeyTable& operator=(const JsonKeyTable&) = delete;

  // For each member of the object `obj` whose key is in the table, sets found[slot] to the token
  // index of the member's value; of repeated keys the last one counts. `found` holds one zero per
  // slot beforehand; zero stays "absent" (no value sits at index 0).
  void Locate(const JsonNode& obj, std::size_t* found) const;
  // The value at a token index that Locate gave for `obj`.
  static JsonNode ValueAt(const JsonNode& obj, std::size_t index) {
    return JsonNode(obj.doc_, index);
  }

 private:
  const std::string_view* keys_;
  std::size_t mask_ = 0;
  std::vector<std::uint32_t> heads_;  // by hash: the first slot with the key, + 1; 0 = free
  std::vector<std::uint32_t> next_;   // per slot: the next slot with the same key, + 1
};

inline JsonNode JsonDoc::root() const { return JsonNode(this, 0); }
inline JsonNode JsonDoc::NodeAt(std::size_t index) const { return JsonNode(this, index); }

}  // namespace varnhold::codec
