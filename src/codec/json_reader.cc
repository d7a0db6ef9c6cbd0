#include "codec/json_reader.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <charconv>
#include <cmath>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "codec/json_utf8.h"

namespace varnhold::codec {

namespace {

// Builds the Value tree from the reader's events without recursion. Like a document stack, the
// children of every open container wait on two shared scratch stacks (array items, object
// members); a container's end moves its children into one exactly sized vector.
class TreeBuilder {
 public:
  using Ch = char;

  bool Null() { return Add(Value()); }
  bool Bool(bool b) { return Add(Value(b)); }
  // With numbers kept as text the reader reports every number through RawNumber.
  bool Int(int i) { return Add(Value::Int(i)); }
  bool Uint(unsigned u) { return Add(Value::Uint(u)); }
  bool Int64(std::int64_t i) { return Add(Value::Int(i)); }
  bool Uint64(std::uint64_t u) { return Add(Value::Uint(u)); }
  bool Double(double) { return false; }
  bool RawNumber(const char* s, rapidjson::SizeType len, bool) {
    return Add(Value(Number{std::string(s, len)}));
  }
  bool String(const char* s, rapidjson::SizeType len, bool) {
    return Add(Value(Text(std::string_view(s, len))));
  }
  bool Key(const char* s, rapidjson::SizeType len, bool) {
    members_.emplace_back(Text(std::string_view(s, len)), Value());
    return true;
  }
  bool StartObject() { return Open(true); }
  bool StartArray() { return Open(false); }
  bool EndObject(rapidjson::SizeType count) {
    if (sink_ != nullptr && open_.size() == 1) {  // the streamed top level: members are gone
      open_.pop_back();
      root_ = Value(Object());
      return true;
    }
    open_.pop_back();
    auto first = members_.end() - static_cast<std::ptrdiff_t>(count);
    std::vector<Object::Member> members(std::make_move_iterator(first),
                                        std::make_move_iterator(members_.end()));
    members_.erase(first, members_.end());
    return Add(Value(Object::FromMembers(std::move(members))));
  }
  bool EndArray(rapidjson::SizeType count) {
    open_.pop_back();
    auto first = items_.end() - static_cast<std::ptrdiff_t>(count);
    Array items(std::make_move_iterator(first), std::make_move_iterator(items_.end()));
    items_.erase(first, items_.end());
    return Add(Value(std::move(items)));
  }

  bool too_deep() const { return too_deep_; }
  Value TakeRoot() { return std::move(root_); }

  // Members of the top-level object go to `sink` instead of into the tree.
  void StreamTopMembers(const MemberSink* sink) { sink_ = sink; }
  const Error& sink_error() const { return sink_error_; }

 private:
  // Escapes such as a lone "\udc00" decode to bytes that are not UTF-8; repair them so that
  // every string in a Value is valid UTF-8.
  static std::string Text(std::string_view s) {
    return ValidUtf8(s) ? std::string(s) : ReplaceInvalidUtf8(s);
  }

  bool Open(bool is_object) {
    if (open_.size() >= kJsonMaxDepth) {
      too_deep_ = true;
      return false;
    }
    open_.push_back(is_object);
    return true;
  }

  bool Add(Value v) {
    if (sink_ != nullptr && open_.size() == 1 && open_.back()) {
      Object::Member m = std::move(members_.back());
      members_.pop_back();
      if (auto st = (*sink_)(std::move(m.first), std::move(v)); !st) {
        sink_error_ = st.error();
        return false;
      }
      return true;
    }
    if (open_.empty()) {
      root_ = std::move(v);
    } else if (open_.back()) {
      members_.back().second = std::move(v);  // the member opened by Key
    } else {
      items_.push_back(std::move(v));
    }
    return true;
  }

  std::vector<bool> open_;  // kinds of the open containers, innermost last; true = object
  Array items_;
  std::vector<Object::Member> members_;
  Value root_;
  bool too_deep_ = false;
  const MemberSink* sink_ = nullptr;
  Error sink_error_;
};

std::string DescribeByte(unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
  return std::string("'\\x") + kHex[c >> 4] + kHex[c & 0xf] + "'";
}

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

Error SyntaxError(std::string text, std::size_t offset) {
  return Error(std::make_shared<JsonSyntaxError>(std::move(text), offset));
}

// Per-thread key path of the value being decoded.
struct PathSegment {
  std::string_view key;
  std::size_t index;
  bool is_index;
};
thread_local std::vector<PathSegment> tls_path;

std::string PathText() {
  std::string out;
  for (const PathSegment& seg : tls_path) {
    if (seg.is_index) {
      out += '[';
      out += std::to_string(seg.index);
      out += ']';
    } else {
      if (!out.empty()) out += '.';
      out += seg.key;
    }
  }
  return out;
}

}  // namespace

namespace {

Status RunParser(std::string_view text, TreeBuilder& builder) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Fail(SyntaxError("unexpected end of JSON input", text.size()));
  }
  constexpr unsigned kFlags = rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag;
  rapidjson::Reader reader;
  rapidjson::MemoryStream ms(text.data(), text.size());
  // The parser's own encoding check goes character by character and costs a third of the
  // parse. One pass over the whole text is far cheaper; only text that fails it is parsed with
  // the check on, so that errors keep their order and offsets.
  rapidjson::ParseResult ok =
      ValidUtf8(text) ? reader.Parse<kFlags>(ms, builder)
                      : reader.Parse<kFlags | rapidjson::kParseValidateEncodingFlag>(ms, builder);
  if (ok) return {};
  if (builder.sink_error()) return Fail(builder.sink_error());

  const std::size_t offset = ok.Offset();
  if (builder.too_deep()) {
    return Fail(SyntaxError("JSON nesting deeper than " + std::to_string(kJsonMaxDepth) +
                                " levels at offset " + std::to_string(offset),
                            offset));
  }
  if (offset >= text.size()) return Fail(SyntaxError("unexpected end of JSON input", offset));
  const auto byte = static_cast<unsigned char>(text[offset]);
  std::string what;
  switch (ok.Code()) {
    case rapidjson::kParseErrorStringInvalidEncoding:
      what = "invalid UTF-8 in string";
      break;
    case rapidjson::kParseErrorDocumentRootNotSingular:
      what = "invalid character " + DescribeByte(byte) + " after top-level value";
      break;
    default:
      what = "invalid character " + DescribeByte(byte) + " (" +
             LowerFirst(rapidjson::GetParseError_En(ok.Code())) + ")";
      break;
  }
  return Fail(SyntaxError(what + " at offset " + std::to_string(offset), offset));
}

}  // namespace

Result<Value> ParseJson(std::string_view text) {
  TreeBuilder builder;
  if (auto st = RunParser(text, builder); !st) return Fail(st.error());
  return builder.TakeRoot();
}

Result<bool> ParseJsonMembers(std::string_view text, const MemberSink& on_member) {
  TreeBuilder builder;
  builder.StreamTopMembers(&on_member);
  if (auto st = RunParser(text, builder); !st) return Fail(st.error());
  Value root = builder.TakeRoot();
  if (root.is_null()) return false;
  if (!root.is_object()) return Fail(json_detail::WrongKind("object", root));
  return true;
}

namespace json_detail {

PathScope::PathScope(std::string_view key) {
  tls_path.push_back({key, 0, false});
  ok_ = tls_path.size() <= kJsonMaxDecodeDepth;
}

PathScope::PathScope(std::size_t index) {
  tls_path.push_back({{}, index, true});
  ok_ = tls_path.size() <= kJsonMaxDecodeDepth;
}

PathScope::~PathScope() { tls_path.pop_back(); }

Error DecodeError(std::string_view what) {
  std::string path = PathText();
  std::string text = "json: cannot decode ";
  text += path.empty() ? std::string("value") : "\"" + path + "\"";
  text += ": ";
  text += what;
  return Error(std::make_shared<JsonDecodeError>(std::move(path), std::move(text)));
}

Error WrongKind(std::string_view expected, const Value& got) {
  return DecodeError("expected " + std::string(expected) + ", got " +
                     std::string(Value::KindName(got.kind())));
}

Error TooDeep() {
  // The path itself would be as long as the nesting; leave it out.
  std::string text = "json: cannot decode value: nesting deeper than " +
                     std::to_string(kJsonMaxDecodeDepth) + " levels";
  return Error(std::make_shared<JsonDecodeError>(std::string(), std::move(text)));
}

namespace {

// Integer targets take only integer literals: "1.0" and "1e5" are rejected, as is anything
// outside the target's range. The number's text is kept out of the message.
bool IsIntegerLiteral(std::string_view s) {
  return s.find_first_of(".eE") == std::string_view::npos;
}

}  // namespace

Status DecodeSigned(const Value& in, std::int64_t min, std::int64_t max, std::string_view type,
                    std::int64_t& out) {
  if (!in.is_number()) return Fail(WrongKind("number", in));
  const std::string& s = in.as_number().text;
  if (!IsIntegerLiteral(s)) {
    return Fail(
        DecodeError("number with a fraction or exponent does not fit " + std::string(type)));
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < min || v > max) {
    return Fail(DecodeError("number out of range for " + std::string(type)));
  }
  out = v;
  return {};
}

Status DecodeUnsigned(const Value& in, std::uint64_t max, std::string_view type,
                      std::uint64_t& out) {
  if (!in.is_number()) return Fail(WrongKind("number", in));
  const std::string& s = in.as_number().text;
  if (!IsIntegerLiteral(s)) {
    return Fail(
        DecodeError("number with a fraction or exponent does not fit " + std::string(type)));
  }
  if (!s.empty() && s[0] == '-') {
    return Fail(DecodeError("negative number does not fit " + std::string(type)));
  }
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v > max) {
    return Fail(DecodeError("number out of range for " + std::string(type)));
  }
  out = v;
  return {};
}

Status DecodeDouble(const Value& in, double& out) {
  if (!in.is_number()) return Fail(WrongKind("number", in));
  const std::string& s = in.as_number().text;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) {
    return Fail(DecodeError("number out of range for float64"));
  }
  out = v;
  return {};
}

}  // namespace json_detail

}  // namespace varnhold::codec
